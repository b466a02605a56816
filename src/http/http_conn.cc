// The WebDAV driver's one persistent connection, direct or through a proxy.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "http/http.h"
#include "net/debug_trace.h"
#include "net/net_hook.h"
#include "net/net_socket.h"

http_connection http_conn;

int http_init(const std::string& /*remote_root*/, const host_spec& server, const host_spec* proxy) {
    http_conn.server_host = server;
    net_hook_status(conn_lookup);
    const host_spec* target = &server;
    if (proxy) {
        http_conn.proxy_host = *proxy;
        target = &http_conn.proxy_host;
        http_conn.use_proxy = 1;
    } else {
        http_conn.use_proxy = 0;
    }
    http_conn.conn_port = target->port;
    in_addr_t addr;
    if (host_lookup(target->hostname, &addr) != 0) return DRIVER_LOOKUP_FAILED;
    http_conn.addr = addr;

    // A previous site's connection must not carry over.
    http_conn.sock.reset();
    http_conn.connected = 0;
    http_conn.reused = 0;
    http_conn.mkdir_method = 0;
    http_conn.dav_class1 = 0;
    auth_setup(http_conn.sess, server.username, server.password);
    http_conn.auth_active = 0;

    if (int ret = http_connect(); ret != 0) return ret;
    return DRIVER_OK;
}

int http_finish() {
    debug_trace(DBG_HTTP, "http_finish called.\n");
    auth_teardown(http_conn.sess);
    if (http_conn.connected) http_close();
    return 0;
}

int http_connect() {
    if (http_conn.use_proxy) {
        debug_trace(DBG_SOCKET, "Connecting to proxy at %s:%d...\n",
                    http_conn.proxy_host.hostname.c_str(), http_conn.proxy_host.port);
    } else {
        debug_trace(DBG_SOCKET, "Connecting to server at %s:%d...\n",
                    http_conn.server_host.hostname.c_str(), http_conn.server_host.port);
    }
    net_hook_status(conn_connecting);
    int fd = net_connect(http_conn.addr, http_conn.conn_port);
    if (fd < 0) {
        debug_trace(DBG_SOCKET, "Could not connect: %s\n", std::strerror(errno));
        return DRIVER_CONNECT_FAILED;
    }
    // A request goes out as head, body and closing CR LF in separate writes. With Nagle's
    // algorithm each small write after the first waits for the server's delayed ACK
    // (40 ms on Linux), which would cap small uploads at some 25 a second.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    debug_trace(DBG_SOCKET, "Connected.\n");
    net_hook_status(conn_connected);
    http_conn.sock.reset(fd);
    http_conn.connected = 1;
    http_conn.reused = 0;
    return 0;
}

int http_close() {
    debug_trace(DBG_SOCKET, "Closing socket.\n");
    http_conn.sock.close();
    http_conn.connected = 0;
    http_conn.reused = 0;
    debug_trace(DBG_SOCKET, "Socket closed.\n");
    return 0;
}
