/*
 * Runs real web servers and proxies as child processes for the tests. Each start function looks
 * for its program, makes a temporary directory, picks a port, writes a configuration there and
 * passes the half-filled record to launch, which starts the process and waits until the port
 * answers. Failure is reported as a null pointer with the text in why, so a test can skip instead
 * of crash. shared_server sits on top and remembers the outcome per kind, failures included, so
 * that a server is tried once per process.
 */
#include "peers/http_servers.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "http/http.h"

namespace {

const char* const APACHE_MODULES = "/usr/lib/apache2/modules/";
const char* const NGINX_DAV_EXT = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

// When the suite runs as root the servers hand their work to an unprivileged user, who
// must be able to reach and write the document tree.
void give_to(const std::string& path, const char* user) {
    // Without root the servers stay under the test's own user, who already owns these files, and
    // the configurations then name no other user.
    if (::geteuid() != 0) return;
    struct passwd* pw = ::getpwnam(user);
    if (!pw) return;
    // The iterator yields what lies below path but not path itself, hence the separate chown after
    // the loop. It throws if path does not exist, so callers create the tree first.
    for (auto& e : std::filesystem::recursive_directory_iterator(path)) {
        (void)::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

// Takes over the record and gives it back only when the port answers within 20 seconds. On a
// timeout s is destroyed on return and its directory goes with it, so the log text is copied into
// why first.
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

std::unique_ptr<running_server> start_apache_dav(std::string& why) {
    std::string apache = find_program("apache2");
    // Only mod_dav_fs is looked for in advance. If another listed module is absent, Apache fails
    // to start and its log ends up in why.
    if (apache.empty() || !path_exists(std::string(APACHE_MODULES) + "mod_dav_fs.so")) {
        why = "apache2 with mod_dav_fs not installed";
        return nullptr;
    }
    auto s = std::make_unique<running_server>();
    s->dir = std::make_unique<temp_dir>("apache");
    // Mode 0755 lets the www-data workers pass through this directory to the document tree and the
    // lock directory.
    const std::string t = s->dir->path();
    ::chmod(t.c_str(), 0755);
    s->port = pick_free_port();
    s->docroot = t + "/htdocs";
    s->log = t + "/server.log";
    // These directories must exist before give_to runs, because it changes the owner of what it
    // finds at that moment.
    std::filesystem::create_directories(s->docroot + "/basic");
    std::filesystem::create_directories(s->docroot + "/digest");
    std::filesystem::create_directories(s->docroot + "/indexed");
    std::filesystem::create_directories(t + "/run");
    std::filesystem::create_directories(t + "/lock");
    give_to(s->docroot, "www-data");
    give_to(t + "/lock", "www-data");
    std::string basic = run_program({find_program("htpasswd"), "-nbm", DAV_USER, DAV_PASSWORD}).out;
    // htpasswd -n prints the user:hash line followed by an empty one, and only the first is kept,
    // newline included. If there was no output, find gives npos, npos + 1 wraps to 0 and the file
    // is empty.
    write_file(t + "/htpasswd", basic.substr(0, basic.find('\n') + 1));
    // A digest file line is user:realm:MD5(user:realm:password). The realm is part of the hash, so
    // it must equal the AuthName of /digest below, or no login would match.
    write_file(t + "/htdigest",
               std::string(DAV_USER) + ":" + DAV_DIGEST_REALM + ":" +
                   md5_hex(std::string(DAV_USER) + ":" + DAV_DIGEST_REALM + ":" + DAV_PASSWORD) +
                   "\n");
    std::string conf;
    // dav stands before dav_fs, which builds on it. The entry "dav_fs", for example, becomes
    // "LoadModule dav_fs_module /usr/lib/apache2/modules/mod_dav_fs.so".
    for (const char* m :
         {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic",
          "auth_digest", "dav", "dav_fs", "mime", "dir", "autoindex"}) {
        conf += std::string("LoadModule ") + m + "_module " + APACHE_MODULES + "mod_" + m + ".so\n";
    }
    // The pid file, runtime directory and error log are all redirected into the temporary
    // directory, so this instance does not collide with an Apache installed on the machine.
    conf += "ServerRoot " + t +
            "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(s->port) +
            "\nListen [::1]:" + std::to_string(s->port) + "\nPidFile " +
            t + "/run/httpd.pid\nDefaultRuntimeDir " + t + "/run\nErrorLog " + s->log +
            "\nLogLevel warn\nTypesConfig /etc/mime.types\n";
    // Must name the same user that give_to used above, otherwise uploads and the lock database
    // could not be written.
    if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
    // DavLockDB is a file name inside the lock directory, where mod_dav_fs creates its database,
    // so that directory has to be writable too. Apache merges Location sections after Directory
    // sections, so "Require valid-user" replaces "Require all granted" below /basic and /digest.
    conf += "DocumentRoot " + s->docroot + "\nDavLockDB " + t + "/lock/DavLock\n" + "<Directory " +
            s->docroot +
            ">\n  Dav On\n  Options Indexes\n  DirectoryIndex disabled\n  AllowOverride None\n"
            "  Require all granted\n</Directory>\n"
            // Apache's own default: a collection holding index.html answers PROPFIND with 405.
            "<Directory " + s->docroot + "/indexed>\n  DirectoryIndex index.html\n</Directory>\n"
            "<Location /basic>\n  AuthType Basic\n  AuthName \"" +
            DAV_BASIC_REALM +
            "\"\n"
            "  AuthBasicProvider file\n  AuthUserFile " +
            t +
            "/htpasswd\n  Require valid-user\n"
            "</Location>\n"
            "<Location /digest>\n  AuthType Digest\n  AuthName \"" +
            DAV_DIGEST_REALM +
            "\"\n"
            "  AuthDigestProvider file\n  AuthUserFile " +
            t +
            "/htdigest\n  Require valid-user\n"
            "</Location>\n";
    write_file(t + "/httpd.conf", conf);
    // -DFOREGROUND keeps Apache from detaching, so the process held in proc is the server itself
    // and stopping it stops the server.
    return launch(std::move(s), {apache, "-f", t + "/httpd.conf", "-DFOREGROUND"}, why);
}

std::unique_ptr<running_server> start_nginx_dav(std::string& why) {
    std::string nginx = find_program("nginx");
    if (nginx.empty() || !path_exists(NGINX_DAV_EXT)) {
        why = "nginx with the dav-ext module not installed";
        return nullptr;
    }
    auto s = std::make_unique<running_server>();
    s->dir = std::make_unique<temp_dir>("nginx");
    const std::string t = s->dir->path();
    s->port = pick_free_port();
    s->docroot = t + "/root";
    s->log = t + "/server.log";
    std::filesystem::create_directories(s->docroot);
    // nginx creates the last part of each temporary path (body, proxy and so on) but not its
    // parent, so tmp must be there already.
    std::filesystem::create_directories(t + "/tmp");
    // load_module has to come first, before the events block. With daemon and master_process off,
    // one process listens and serves under the user that started it, so the tree needs no give_to.
    // The built-in dav_methods lack PROPFIND, which the extra module adds, and a
    // client_max_body_size of 0 lifts the upload limit.
    std::string conf =
        std::string("load_module ") + NGINX_DAV_EXT + ";\n" +
        "daemon off;\nmaster_process off;\npid " + t + "/nginx.pid;\nerror_log " + s->log +
        " warn;\nevents { worker_connections 64; }\nhttp {\n"
        "  access_log off;\n  client_body_temp_path " +
        t +
        "/tmp/body;\n"
        "  proxy_temp_path " +
        t + "/tmp/proxy;\n  fastcgi_temp_path " + t + "/tmp/fcgi;\n  uwsgi_temp_path " + t +
        "/tmp/uwsgi;\n  scgi_temp_path " + t +
        "/tmp/scgi;\n  server {\n    listen 127.0.0.1:" + std::to_string(s->port) +
        ";\n    listen [::1]:" + std::to_string(s->port) + ";\n    root " +
        s->docroot +
        ";\n    client_max_body_size 0;\n"
        "    location / {\n      dav_methods PUT DELETE MKCOL COPY MOVE;\n"
        "      dav_ext_methods PROPFIND OPTIONS;\n      dav_access user:rw group:r all:r;\n"
        "      autoindex on;\n    }\n  }\n}\n";
    write_file(t + "/nginx.conf", conf);
    // The log path is read before s is moved: the order in which a call's arguments are
    // evaluated is unspecified (clang moves s first).
    const std::string log = s->log;
    // -e names the log that nginx uses before it has read the configuration, so even a syntax
    // error shows up in the text launch reports.
    return launch(std::move(s), {nginx, "-e", log, "-p", t, "-c", t + "/nginx.conf"}, why);
}

std::unique_ptr<running_server> start_tinyproxy(std::string& why) {
    std::string proxy = find_program("tinyproxy");
    if (proxy.empty()) {
        why = "tinyproxy not installed";
        return nullptr;
    }
    auto s = std::make_unique<running_server>();
    s->dir = std::make_unique<temp_dir>("tinyproxy");
    const std::string t = s->dir->path();
    s->port = pick_free_port();
    s->log = t + "/server.log";
    // Idle connections may last 600 seconds, so a slow test is not cut off by the proxy.
    std::string conf = "Port " + std::to_string(s->port) +
                       "\nListen 127.0.0.1\nTimeout 600\nMaxClients 20\nAllow 127.0.0.1\n"
                       "LogLevel Warning\nDisableViaHeader Yes\n";
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    write_file(t + "/tinyproxy.conf", conf);
    // -d keeps tinyproxy in the foreground, as the child that proc controls.
    return launch(std::move(s), {proxy, "-d", "-c", t + "/tinyproxy.conf"}, why);
}

std::unique_ptr<running_server> start_squid(bool digest, std::string& why) {
    const std::string squid = find_program("squid");
    const std::string helpers = "/usr/lib/squid/";
    // The chosen helper decides the rest: with digest true this is
    // /usr/lib/squid/digest_file_auth, and the credentials file below is written in the form that
    // helper reads.
    const std::string helper = helpers + (digest ? "digest_file_auth" : "basic_ncsa_auth");
    if (squid.empty() || !path_exists(helper)) {
        why = "squid with its " + helper + " helper not installed";
        return nullptr;
    }
    auto s = std::make_unique<running_server>();
    s->dir = std::make_unique<temp_dir>("squid");
    const std::string t = s->dir->path();
    ::chmod(t.c_str(), 0755);
    s->port = pick_free_port();
    s->log = t + "/server.log";
    std::string conf = "http_port 127.0.0.1:" + std::to_string(s->port) + "\npid_filename " + t +
                       "/squid.pid\ncache_log " + t +
                       "/cache.log\naccess_log none\ncache deny all\ncache_mem 8 MB\n"
                       "coredump_dir " +
                       t +
                       "\npinger_enable off\nvisible_hostname parvolen-test\n"
                       // Nothing leaves the loopback interface, not even a name lookup.
                       "dns_nameservers 127.0.0.1\nudp_incoming_address 127.0.0.1\n"
                       "shutdown_lifetime 0 seconds\n";
    if (digest) {
        // The helper's -c form takes H(A1) = MD5(user:realm:password) per user.
        write_file(t + "/digest",
                   std::string(PROXY_USER) + ":" + PROXY_REALM + ":" +
                       md5_hex(std::string(PROXY_USER) + ":" + PROXY_REALM + ":" + PROXY_PASSWORD) +
                       "\n");
        conf += "auth_param digest program " + helper + " -c " + t + "/digest\n" +
                "auth_param digest realm " + PROXY_REALM + "\nauth_param digest children 2\n";
    } else {
        std::string line =
            run_program({find_program("htpasswd"), "-nbm", PROXY_USER, PROXY_PASSWORD}).out;
        write_file(t + "/passwd", line.substr(0, line.find('\n') + 1));
        conf += "auth_param basic program " + helper + " " + t + "/passwd\n" +
                "auth_param basic realm " + PROXY_REALM + "\nauth_param basic children 2\n";
    }
    // Any port may be tunnelled to: the test servers listen on high ports.
    conf += "acl login proxy_auth REQUIRED\nhttp_access allow login\nhttp_access deny all\n";
    if (::geteuid() == 0) conf += "cache_effective_user proxy\n";
    write_file(t + "/squid.conf", conf);
    // Comes after the last file is written, and covers the whole directory: squid and its login
    // helpers run as proxy and must read the credentials and create the pid file and cache log
    // here.
    give_to(t, "proxy");
    // -N keeps squid in the foreground as a single process instead of a daemon with a monitor.
    return launch(std::move(s), {squid, "-N", "-f", t + "/squid.conf"}, why);
}

running_server* shared_server(int kind, std::string& why) {
    struct slot {
        std::unique_ptr<running_server> server;
        std::string why;
        bool tried = false;
    };
    // One slot for each of the five peer_ values, 0 to 4. kind is used as the index without a
    // range check, so callers must pass one of them. The servers stop when these statics are
    // destroyed at exit.
    static slot slots[5];
    slot& s = slots[kind];
    // A failed start is not repeated: later calls get the stored reason at once instead of waiting
    // for the port again.
    if (!s.tried) {
        s.tried = true;
        switch (kind) {
            case peer_apache:
                s.server = start_apache_dav(s.why);
                break;
            case peer_nginx:
                s.server = start_nginx_dav(s.why);
                break;
            case peer_tinyproxy:
                s.server = start_tinyproxy(s.why);
                break;
            default:
                // Covers both squid kinds: peer_squid_basic gives false and peer_squid_digest
                // gives true.
                s.server = start_squid(kind == peer_squid_digest, s.why);
                break;
        }
    }
    // Written on success too, when the stored reason is empty, so an old text in the caller's
    // string is cleared.
    why = s.why;
    return s.server.get();
}
