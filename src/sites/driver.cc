#include "sites/driver.h"

#include "sites/engine.h"
#include "sites/site.h"

int ftp_use_passive = 1;
int http_close_each = 0;

int connect_site(site& s) {
    ftp_use_passive = s.ftp_pasv;
    http_close_each = s.http_limit;

    host_spec server;
    server.hostname = s.server.value_or("");
    server.port = s.port;
    server.username = s.username.value_or("");
    server.password = s.password.value_or("");

    // Only the proxy's address is handed on: no driver logs in to a proxy.
    host_spec proxy;
    const host_spec* proxy_ptr = nullptr;
    if (s.proxy_server) {
        proxy.hostname = *s.proxy_server;
        proxy.port = s.proxy_port;
        proxy_ptr = &proxy;
    }

    switch (s.driver->init(s.remote_root, server, proxy_ptr)) {
        case DRIVER_LOOKUP_FAILED:
            return ENGINE_LOOKUP_FAILED;
        case DRIVER_CONNECT_FAILED:
        case DRIVER_TOO_MANY:  // the server is full: no connection to work with
            return ENGINE_CONNECT_FAILED;
        case DRIVER_LOGIN_FAILED:
            return ENGINE_LOGIN_FAILED;
        default:
            return ENGINE_OK;
    }
}
