#include "config/site_check.h"

#include <sys/stat.h>

#include "config/netrc.h"
#include "config/site_secrets.h"
#include "config/startup_paths.h"
#include "net/debug_trace.h"
#include "net/net_socket.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "sites/site_service.h"

std::optional<std::string> netrc_password(const std::string& host, const std::string& user) {
    // Only the first entry that applies counts, even when its login is not ours and a
    // later entry for the same machine would match.
    const netrc_entry* e = netrc_find(netrc_entries, host);
    if (e == nullptr || e->login != user) return std::nullopt;
    return e->password;
}

int site_check(site& s) {
    if (!s.server) return site_no_server;
    if (!s.username) return site_no_username;
    // A password named by password-env or password-file comes before the netrc file,
    // which only answers for a site that gives its password no other way.
    if (int code = site_check_secrets(s); code != 0) return code;
    // An SFTP site may log in with a key alone: its password is only one more way in.
    const bool password_optional = s.protocol == proto_sftp;
    if (!s.password && !netrc_present && !password_optional) return site_no_password;
    if (!s.password && netrc_present) {
        debug_trace(DBG_RCFILE, "Checking netrc for password for %s@%s...", s.username->c_str(),
                    s.server->c_str());
        std::optional<std::string> pw = netrc_password(*s.server, *s.username);
        if (!pw) {
            debug_trace(DBG_RCFILE, "none found.\n");
            if (!password_optional) return site_no_password;
        } else {
            debug_trace(DBG_RCFILE, "found!\n");
            s.password = std::move(pw);
        }
    }
    if (!s.remote_root_given) return site_no_remote;
    if (!s.local_root_given) return site_no_local;
    if (s.local_home_rel && !home_dir) return site_no_home;

    // "~/dir/" is relative to the login directory: the drivers get "dir/", and "~/"
    // alone becomes the empty root, the login directory itself.
    const std::string& remote = *s.remote_root_given;
    if (s.remote_home_rel) {
        s.remote_root = remote.size() >= 2 ? remote.substr(2) : std::string();
    } else {
        s.remote_root = remote;
    }
    const std::string& local = *s.local_root_given;
    if (s.local_home_rel) {
        s.local_root = *home_dir + (local.empty() ? std::string() : local.substr(1));
    } else {
        s.local_root = local;
    }

    // The root ends in "/", so root + "." names the directory itself and fails unless
    // the root is an existing directory.
    struct stat st;
    if (::stat((s.local_root + ".").c_str(), &st) != 0) return site_local_unreadable;

    if (s.protocol == proto_ftp && s.symlinks == sym_maintain) return site_no_symlinks;
    if (s.protocol == proto_dav && s.remote_home_rel) return site_no_relative_remote;
    if (s.protocol == proto_dav && s.perms != perms_ignore) return site_unsupported;

    // The TLS forms share their protocol's limits (above). A TLS setting on a clear
    // site would otherwise be ignored in silence, and the user would believe the
    // connection is checked.
    if (s.tls == tls_off) {
        if (s.tls_ca) return site_tls_ca_without_tls;
        if (!s.tls_pins.empty()) return site_tls_pin_without_tls;
        if (s.tls_noverify) return site_tls_noverify_without_tls;
    }

    // The FTP driver connects to its server directly: a proxy the user believes in would
    // otherwise be passed by in silence. A proxy without its port would be tried on port 0
    // and fail as if the server were down.
    if (s.proxy_server) {
        if (s.protocol != proto_dav) return site_proxy_without_dav;
        if (s.proxy_port < 1 || s.proxy_port > 65535) return site_proxy_without_port;
    }
    // Host keys and login keys only mean something to SFTP; elsewhere they would be
    // ignored in silence.
    if (s.protocol != proto_sftp &&
        (s.ssh_known_hosts || !s.ssh_hostkey_pins.empty() || s.ssh_accept_new || s.ssh_key ||
         s.ssh_key_passphrase_env))
        return site_ssh_without_sftp;

    // The driver, chosen by the caller from the protocol, knows its service and port; a
    // TLS form may have its own.
    if (s.port == 0 && s.driver) {
        const site_service service = site_default_service(s);
        debug_trace(DBG_RCFILE, "No port specified... lookup by name %s\n", service.name);
        s.port = net_service_port(service.name);
        if (s.port == 0) {
            s.port = service.fallback_port;
            debug_trace(DBG_RCFILE, "Could not find retrieve port by name, using fallback: %d\n",
                        s.port);
        } else {
            debug_trace(DBG_RCFILE, "Assigned default port: %d\n", s.port);
        }
    }
    return 0;
}
