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
    if (::geteuid() != 0) return;
    struct passwd* pw = ::getpwnam(user);
    if (!pw) return;
    for (auto& e : std::filesystem::recursive_directory_iterator(path)) {
        (void)::chown(e.path().c_str(), pw->pw_uid, pw->pw_gid);
    }
    (void)::chown(path.c_str(), pw->pw_uid, pw->pw_gid);
}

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
    if (apache.empty() || !path_exists(std::string(APACHE_MODULES) + "mod_dav_fs.so")) {
        why = "apache2 with mod_dav_fs not installed";
        return nullptr;
    }
    auto s = std::make_unique<running_server>();
    s->dir = std::make_unique<temp_dir>("apache");
    const std::string t = s->dir->path();
    ::chmod(t.c_str(), 0755);
    s->port = pick_free_port();
    s->docroot = t + "/htdocs";
    s->log = t + "/server.log";
    std::filesystem::create_directories(s->docroot + "/basic");
    std::filesystem::create_directories(s->docroot + "/digest");
    std::filesystem::create_directories(s->docroot + "/indexed");
    std::filesystem::create_directories(t + "/run");
    std::filesystem::create_directories(t + "/lock");
    give_to(s->docroot, "www-data");
    give_to(t + "/lock", "www-data");
    std::string basic = run_program({find_program("htpasswd"), "-nbm", DAV_USER, DAV_PASSWORD}).out;
    write_file(t + "/htpasswd", basic.substr(0, basic.find('\n') + 1));
    write_file(t + "/htdigest",
               std::string(DAV_USER) + ":" + DAV_DIGEST_REALM + ":" +
                   md5_hex(std::string(DAV_USER) + ":" + DAV_DIGEST_REALM + ":" + DAV_PASSWORD) +
                   "\n");
    std::string conf;
    for (const char* m :
         {"mpm_event", "authz_core", "authz_user", "authn_core", "authn_file", "auth_basic",
          "auth_digest", "dav", "dav_fs", "mime", "dir", "autoindex"}) {
        conf += std::string("LoadModule ") + m + "_module " + APACHE_MODULES + "mod_" + m + ".so\n";
    }
    conf += "ServerRoot " + t +
            "\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(s->port) +
            "\nListen [::1]:" + std::to_string(s->port) + "\nPidFile " +
            t + "/run/httpd.pid\nDefaultRuntimeDir " + t + "/run\nErrorLog " + s->log +
            "\nLogLevel warn\nTypesConfig /etc/mime.types\n";
    if (::geteuid() == 0) conf += "User www-data\nGroup www-data\n";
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
    std::filesystem::create_directories(t + "/tmp");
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
    std::string conf = "Port " + std::to_string(s->port) +
                       "\nListen 127.0.0.1\nTimeout 600\nMaxClients 20\nAllow 127.0.0.1\n"
                       "LogLevel Warning\nDisableViaHeader Yes\n";
    if (::geteuid() == 0) conf += "User nobody\nGroup nogroup\n";
    write_file(t + "/tinyproxy.conf", conf);
    return launch(std::move(s), {proxy, "-d", "-c", t + "/tinyproxy.conf"}, why);
}

running_server* shared_server(int kind, std::string& why) {
    struct slot {
        std::unique_ptr<running_server> server;
        std::string why;
        bool tried = false;
    };
    static slot slots[3];
    slot& s = slots[kind];
    if (!s.tried) {
        s.tried = true;
        s.server = kind == peer_apache  ? start_apache_dav(s.why)
                   : kind == peer_nginx ? start_nginx_dav(s.why)
                                        : start_tinyproxy(s.why);
    }
    why = s.why;
    return s.server.get();
}
