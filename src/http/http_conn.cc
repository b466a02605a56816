// A WebDAV session's persistent connection, direct or through a proxy.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "http/http.h"
#include "net/debug_trace.h"
#include "net/net_socket.h"

int http_init(http_connection& c, const std::string& /*remote_root*/, const host_spec& server,
              const host_spec* proxy) {
    c.server_host = server;
    if (c.events.connection_status) c.events.connection_status(conn_lookup);
    const host_spec* target = &server;
    if (proxy) {
        c.proxy_host = *proxy;
        target = &c.proxy_host;
        c.use_proxy = 1;
    } else {
        c.use_proxy = 0;
    }
    c.conn_port = target->port;
    if (net_resolve(target->hostname, c.addrs) != 0) return DRIVER_LOOKUP_FAILED;

    // A previous site's connection must not carry over.
    c.sock.reset();
    c.connected = 0;
    c.reused = 0;
    c.mkdir_method = 0;
    c.dav_class1 = 0;
    auth_setup(c.sess, server.username, server.password);
    c.auth_active = 0;

    if (int ret = http_connect(c); ret != 0) return ret;
    return DRIVER_OK;
}

int http_finish(http_connection& c) {
    debug_trace(DBG_HTTP, "http_finish called.\n");
    auth_teardown(c.sess);
    if (c.connected) http_close(c);
    return 0;
}

int http_connect(http_connection& c) {
    if (c.use_proxy) {
        debug_trace(DBG_SOCKET, "Connecting to proxy at %s:%d...\n", c.proxy_host.hostname.c_str(),
                    c.proxy_host.port);
    } else {
        debug_trace(DBG_SOCKET, "Connecting to server at %s:%d...\n",
                    c.server_host.hostname.c_str(), c.server_host.port);
    }
    if (c.events.connection_status) c.events.connection_status(conn_connecting);
    std::unique_ptr<net_transport> conn = net_connect(c.addrs, c.conn_port);
    if (!conn) {
        debug_trace(DBG_SOCKET, "Could not connect: %s\n", std::strerror(errno));
        return DRIVER_CONNECT_FAILED;
    }
    // A request goes out as head, body and closing CR LF in separate writes. With Nagle's
    // algorithm each small write after the first waits for the server's delayed ACK
    // (40 ms on Linux), which would cap small uploads at some 25 a second.
    int one = 1;
    ::setsockopt(conn->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (http_tls_open(c, conn) != 0) return DRIVER_CONNECT_FAILED;
    debug_trace(DBG_SOCKET, "Connected.\n");
    if (c.events.connection_status) c.events.connection_status(conn_connected);
    c.sock = std::move(conn);
    c.connected = 1;
    c.reused = 0;
    return 0;
}

int http_close(http_connection& c) {
    debug_trace(DBG_SOCKET, "Closing socket.\n");
    // The responses read on it brought a TLS 1.3 server's ticket along.
    if (tls_session_ptr s = tls_resumable_session(c.sock.get())) c.tls_resume = std::move(s);
    if (c.sock) (void)c.sock->close();
    c.sock.reset();
    c.connected = 0;
    c.reused = 0;
    debug_trace(DBG_SOCKET, "Socket closed.\n");
    return 0;
}
