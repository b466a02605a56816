/*
 * Runs httpd and nginx as WebDAV servers over TLS, with certificates that a shell script makes
 * once per process. A start function first makes sure that the certificates exist, then builds a
 * temporary directory and a config naming the chosen certificate, and passes its record to
 * launch(), which waits for the port. shared_tls_server() keeps the outcome for each pair of kind
 * and certificate, so tests asking for the same pair share one server.
 */
#include "peers/tls_peers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <utility>

#include "http/http.h"

namespace {

const char* const APACHE_MODULES = "/usr/lib/apache2/modules/";
const char* const NGINX_DAV_EXT = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

// Servers also listen on ::1 where the machine has IPv6 on loopback.
bool have_ipv6() { return path_exists("/proc/net/if_inet6"); }

// Does nothing without root, when the server runs as the user who created the files, or when the
// account does not exist. The loop leaves out path itself, which is why it is changed separately
// at the end.
void give_to(const std::string& path, const char* user) {
    if (::geteuid() != 0) return;
    struct passwd* pw = ::getpwnam(user);
    if (!pw) return;
    for (auto& e : std::filesystem::recursive_directory_iterator(path)) {
        (void)::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// Owns the record while the server comes up. If the port stays closed the record dies with this
// call, so the reason carries the log's contents and not just its path.
std::unique_ptr<running_server> launch(std::unique_ptr<running_server> s,
                                       const std::vector<std::string>& argv, std::string& why) {
    s->proc = child_process(argv, s->log);
    if (!wait_for_port(s->port, 20.0)) {
        why = argv[0] + " did not start; see " + s->log + ":\n" + read_file(s->log);
        return nullptr;
    }
    return s;
}

}  // namespace

// Exactly one of path and failure is filled by the first call, and both stay as they are
// afterwards, so an empty result means failure. why is overwritten on each call and is empty on
// success. The static dir keeps the files in place until the process ends.
const std::string& tls_cert_dir(std::string& why) {
    static std::unique_ptr<temp_dir> dir;
    static std::string path;
    static std::string failure;
    static bool tried = false;
    if (!tried) {
        tried = true;
        dir = std::make_unique<temp_dir>("certs");
        ::chmod(dir->path().c_str(), 0755);
        // After bash -c, the first argument following the command becomes $0 and the next one $1:
        // here the source directory and the target directory. Passing them this way, quoted in the
        // command, keeps paths with spaces whole. The && makes a script that cannot be sourced
        // count as a failure.
        run_result r = run_program(
            {"bash", "-c", "source \"$0\"/scripts/lib/tls-certs.sh && tls_certs_make \"$1\"",
             PARVOLEN_SOURCE_DIR, dir->path()});
        if (r.status == 0) {
            path = dir->path();
        } else {
            failure = "the test certificates could not be made: " + r.err +
                      read_file(*dir / "openssl.log");
        }
    }
    why = failure;
    return path;
}

// Drops the reason for a failure, and without certificates the result would be just "/server.pem".
// Call tls_cert_dir() first and stop if it is empty, as both start functions do.
std::string tls_cert_file(const std::string& name, const std::string& suffix) {
    std::string why;
    return tls_cert_dir(why) + "/" + name + suffix;
}

std::unique_ptr<running_server> start_apache_https(const std::string& cert, std::string& why) {
    std::string apache = find_program("apache2");
    if (apache.empty() || !path_exists(std::string(APACHE_MODULES) + "mod_ssl.so")) {
        why = "apache2 with mod_ssl not installed";
        return nullptr;
    }
    // Also fills why. Past this line the tls_cert_file() calls in the config only look up the
    // stored path.
    if (tls_cert_dir(why).empty()) return nullptr;
    auto s = std::make_unique<running_server>();
    s->dir = std::make_unique<temp_dir>("apache-tls");
    // Mode 0755 lets the www-data workers through to the document tree and the lock directory.
    const std::string t = s->dir->path();
    ::chmod(t.c_str(), 0755);
    s->port = pick_free_port();
    s->docroot = t + "/htdocs";
    s->log = t + "/server.log";
    std::filesystem::create_directories(s->docroot + "/basic");
    std::filesystem::create_directories(s->docroot + "/digest");
    std::filesystem::create_directories(t + "/run");
    std::filesystem::create_directories(t + "/lock");
    // Must follow the creation of basic and digest, so that they change owner too and uploads into
    // them succeed.
    give_to(s->docroot, "www-data");
    give_to(t + "/lock", "www-data");
    std::string basic = run_program({find_program("htpasswd"), "-nbm", DAV_USER, DAV_PASSWORD}).out;
    // Keeps the first line of the output, newline included; what htpasswd prints after it is not
    // part of the entry.
    write_file(t + "/htpasswd", basic.substr(0, basic.find('\n') + 1));
    // The third field is the MD5 of user, realm and password joined by colons. It holds for this
    // realm only, so the AuthName of /digest has to use the same constant.
    write_file(t + "/htdigest",
               std::string(DAV_USER) + ":" + DAV_DIGEST_REALM + ":" +
                   md5_hex(std::string(DAV_USER) + ":" + DAV_DIGEST_REALM + ":" + DAV_PASSWORD) +
                   "\n");
    std::string conf;
    // Beyond the WebDAV and login modules, ssl needs socache_shmcb here, because it provides the
    // shmcb store that SSLSessionCache names below.
    for (const char* m :
         {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic",
          "auth_digest", "dav", "dav_fs", "mime", "dir", "autoindex", "socache_shmcb", "ssl"}) {
        conf += std::string("LoadModule ") + m + "_module " + APACHE_MODULES + "mod_" + m + ".so\n";
    }
    const std::string port = std::to_string(s->port);
    conf += "ServerRoot " + t + "\nServerName localhost\nListen 127.0.0.1:" + port + "\n";
    // httpd refuses to start when it cannot bind one of its Listen addresses, so ::1 is added only
    // where IPv6 exists.
    if (have_ipv6()) conf += "Listen [::1]:" + port + "\n";
    conf += "PidFile " + t + "/run/httpd.pid\nDefaultRuntimeDir " + t + "/run\nErrorLog " + s->log +
            "\nLogLevel warn\nTypesConfig /etc/mime.types\n";
    if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    // These directives stand outside any virtual host, so they apply to each address listened on
    // and the port speaks nothing but TLS. For cert "expired" the files are expired.pem and
    // expired.key.
    conf += "SSLEngine on\nSSLCertificateFile " + tls_cert_file(cert) + "\nSSLCertificateKeyFile " +
            tls_cert_file(cert, ".key") + "\nSSLSessionCache shmcb:" + t +
            "/run/ssl_scache(512000)\n";
    conf += "DocumentRoot " + s->docroot + "\nDavLockDB " + t + "/lock/DavLock\n" + "<Directory " +
            s->docroot +
            ">\n  Dav On\n  Options Indexes\n  AllowOverride None\n"
            "  Require all granted\n</Directory>\n"
            "<Location /basic>\n  AuthType Basic\n  AuthName \"" +
            DAV_BASIC_REALM + "\"\n  AuthBasicProvider file\n  AuthUserFile " + t +
            "/htpasswd\n  Require valid-user\n</Location>\n"
            "<Location /digest>\n  AuthType Digest\n  AuthName \"" +
            DAV_DIGEST_REALM + "\"\n  AuthDigestProvider file\n  AuthUserFile " + t +
            "/htdigest\n  Require valid-user\n</Location>\n";
    write_file(t + "/httpd.conf", conf);
    return launch(std::move(s), {apache, "-f", t + "/httpd.conf", "-DFOREGROUND"}, why);
}

std::unique_ptr<running_server> start_nginx_https(const std::string& cert, std::string& why) {
    std::string nginx = find_program("nginx");
    if (nginx.empty() || !path_exists(NGINX_DAV_EXT)) {
        why = "nginx with the dav-ext module not installed";
        return nullptr;
    }
    if (tls_cert_dir(why).empty()) return nullptr;
    auto s = std::make_unique<running_server>();
    s->dir = std::make_unique<temp_dir>("nginx-tls");
    const std::string t = s->dir->path();
    s->port = pick_free_port();
    s->docroot = t + "/root";
    s->log = t + "/server.log";
    std::filesystem::create_directories(s->docroot);
    std::filesystem::create_directories(t + "/tmp");
    const std::string port = std::to_string(s->port);
    // In nginx TLS is switched on per listen address, so the IPv6 line needs its own ssl
    // parameter.
    std::string listen = "    listen 127.0.0.1:" + port + " ssl;\n";
    if (have_ipv6()) listen += "    listen [::1]:" + port + " ssl;\n";
    // Runs as a single foreground process with its scratch files below t. The listen lines go
    // inside the server block, followed by the certificate and key; the WebDAV settings let
    // through uploads of unlimited size.
    std::string conf =
        std::string("load_module ") + NGINX_DAV_EXT + ";\n" +
        "daemon off;\nmaster_process off;\npid " + t + "/nginx.pid;\nerror_log " + s->log +
        " warn;\nevents { worker_connections 64; }\nhttp {\n  access_log off;\n"
        "  client_body_temp_path " +
        t + "/tmp/body;\n  proxy_temp_path " + t + "/tmp/proxy;\n  fastcgi_temp_path " + t +
        "/tmp/fcgi;\n  uwsgi_temp_path " + t + "/tmp/uwsgi;\n  scgi_temp_path " + t +
        "/tmp/scgi;\n  server {\n" + listen + "    ssl_certificate " + tls_cert_file(cert) +
        ";\n    ssl_certificate_key " + tls_cert_file(cert, ".key") + ";\n    root " + s->docroot +
        ";\n    client_max_body_size 0;\n"
        "    location / {\n      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
        "      dav_ext_methods PROPFIND OPTIONS;\n      dav_access user:rw group:r all:r;\n"
        "      autoindex on;\n    }\n  }\n}\n";
    write_file(t + "/nginx.conf", conf);
    return launch(std::move(s), {nginx, "-e", s->log, "-p", t, "-c", t + "/nginx.conf"}, why);
}

// The certificate is part of the key, so httpd with "server" and httpd with "expired" are two
// servers, each on its own port. A kind other than tls_peer_apache gives nginx. The map owns the
// servers and callers only borrow the pointer.
running_server* shared_tls_server(int kind, const std::string& cert, std::string& why) {
    struct slot {
        std::unique_ptr<running_server> server;
        std::string why;
    };
    static std::map<std::pair<int, std::string>, slot> slots;
    auto key = std::make_pair(kind, cert);
    auto it = slots.find(key);
    if (it == slots.end()) {
        slot s;
        s.server = kind == tls_peer_apache ? start_apache_https(cert, s.why)
                                           : start_nginx_https(cert, s.why);
        // Stored even when the start failed, with a null server and the reason, so a later request
        // for the pair does not try again. The slot has to be moved because it holds a unique_ptr.
        it = slots.emplace(key, std::move(s)).first;
    }
    why = it->second.why;
    return it->second.server.get();
}
