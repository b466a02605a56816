#include "sites/driver.h"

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

    // Only the proxy's address is handed on: no driver logs in to a proxy.
    if (s.proxy_server) {
        host_spec proxy;
        proxy.hostname = *s.proxy_server;
        proxy.port = s.proxy_port;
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
        default:
            // A driver that claims success without a session has connected nowhere.
            return out ? ENGINE_OK : ENGINE_CONNECT_FAILED;
    }
}

int connect_site(site& s, const net_callbacks& events, std::unique_ptr<remote_session>& out) {
    return connect_result(open_site_session(s, events, out), out);
}
