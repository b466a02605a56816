#include "sites/driver.h"

#include <cstdlib>

#include "config/startup_paths.h"

#include "sites/engine.h"
#include "sites/remote_session.h"
#include "sites/site.h"

namespace {

// The certificate is checked against the server's name as the user wrote it.
void fill_tls_params(const site& s, session_params& params) {
    params.tls_mode = s.tls;
    params.tls.host = s.server.value_or("");
    params.tls.ca = s.tls_ca;
    params.tls.pins = s.tls_pins;
    params.tls.noverify = s.tls_noverify;
}

// A key's passphrase comes from the variable the site names, else from the site's password
// (run-control or netrc), as the password would have been offered anyway.
void fill_ssh_params(const site& s, session_params& params) {
    ssh_settings& ssh = params.ssh;
    if (home_dir) ssh.ssh_dir = *home_dir + "/.ssh";
    ssh.known_hosts = s.ssh_known_hosts;
    ssh.hostkey_pins = s.ssh_hostkey_pins;
    ssh.accept_new = s.ssh_accept_new;
    ssh.key = s.ssh_key;
    if (s.ssh_key_passphrase_env) {
        if (const char* v = std::getenv(s.ssh_key_passphrase_env->c_str())) ssh.key_passphrase = v;
    } else if (s.password) {
        ssh.key_passphrase = s.password;
    }
}

}  // namespace

int open_site_session(const site& s, const net_callbacks& events,
                      std::unique_ptr<remote_session>& out) {
    session_params params;
    params.remote_root = s.remote_root;
    params.ftp_pasv = s.ftp_pasv;
    params.ftp_pipeline = s.ftp_pipeline;
    params.http_limit = s.http_limit;
    params.site_name = s.name;
    host_spec& server = params.server;
    server.hostname = s.server.value_or("");
    server.port = s.port;
    server.username = s.username.value_or("");
    server.password = s.password.value_or("");

    fill_tls_params(s, params);
    if (s.protocol == proto_sftp) fill_ssh_params(s, params);

    // The proxy's credentials are sent only when the proxy asks for them (407).
    if (s.proxy_server) {
        host_spec proxy;
        proxy.hostname = *s.proxy_server;
        proxy.port = s.proxy_port;
        proxy.username = s.proxy_username.value_or("");
        proxy.password = s.proxy_password.value_or("");
        params.proxy = proxy;
    }

    return s.driver->open(params, events, out);
}

int connect_result(int opened, const std::unique_ptr<remote_session>& out) {
    switch (opened) {
        case DRIVER_LOOKUP_FAILED:
            return ENGINE_LOOKUP_FAILED;
        case DRIVER_CONNECT_FAILED:
        case DRIVER_TOO_MANY:  // the server is full: no connection to work with
            return ENGINE_CONNECT_FAILED;
        case DRIVER_LOGIN_FAILED:
            return ENGINE_LOGIN_FAILED;
        case DRIVER_PROXY_LOGIN_FAILED:
            return ENGINE_PROXY_LOGIN_FAILED;
        default:
            // A driver that claims success without a session has connected nowhere.
            return out ? ENGINE_OK : ENGINE_CONNECT_FAILED;
    }
}

int connect_site(site& s, const net_callbacks& events, std::unique_ptr<remote_session>& out) {
    return connect_result(open_site_session(s, events, out), out);
}
