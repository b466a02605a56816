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
    http_drop_ahead(c);
    c.sock.reset();
    c.connected = 0;
    c.reused = 0;
    c.mkdir_method = 0;
    c.links_refused.reset();
    c.dav_class1 = 0;
    auth_setup(c.sess, server.username, server.password);
    c.auth_active = 0;
    // The proxy's credentials wait in proxy_host until the proxy asks for them.
    c.proxy_sess = auth_session{};
    c.proxy_auth_active = 0;
    c.proxy_login_refused = 0;

    if (int ret = http_connect(c); ret != 0) return ret;
    return DRIVER_OK;
}

int http_finish(http_connection& c) {
    debug_trace(DBG_HTTP, "http_finish called.\n");
    auth_teardown(c.sess);
    if (c.connected) http_close(c);
    http_drop_ahead(c);
    return 0;
}

int http_connect(http_connection& c) {
    std::unique_ptr<net_transport> conn;
    if (!c.ahead.empty()) {
        std::unique_ptr<http_early_connection> early = std::move(c.ahead.front());
        c.ahead.pop_front();
        conn = early->take(c);
    }
    // One opened ahead that failed is tried again here, so that its failure is reported
    // as any other.
    if (!conn) conn = http_open(c);
    if (!conn) return DRIVER_CONNECT_FAILED;
    c.sock = std::move(conn);
    c.connected = 1;
    c.reused = 0;
    return 0;
}

std::unique_ptr<net_transport> http_open(http_connection& c) {
    if (c.use_proxy) {
        debug_trace(DBG_SOCKET, "Connecting to proxy at %s:%d...\n", c.proxy_host.hostname.c_str(),
                    c.proxy_host.port);
    } else {
        debug_trace(DBG_SOCKET, "Connecting to server at %s:%d...\n",
                    c.server_host.hostname.c_str(), c.server_host.port);
    }
    if (c.events.connection_status) c.events.connection_status(conn_connecting);
    std::unique_ptr<net_transport> conn = http_dial(c);
    if (!conn) return nullptr;
    if (http_tls_open(c, conn) != 0) return nullptr;
    debug_trace(DBG_SOCKET, "Connected.\n");
    if (c.events.connection_status) c.events.connection_status(conn_connected);
    return conn;
}

std::unique_ptr<net_transport> http_dial(http_connection& c) {
    std::unique_ptr<net_transport> conn = net_connect(c.addrs, c.conn_port);
    if (!conn) {
        debug_trace(DBG_SOCKET, "Could not connect: %s\n", std::strerror(errno));
        return nullptr;
    }
    // A request goes out as head, body and closing CR LF in separate writes. With Nagle's
    // algorithm each small write after the first waits for the server's delayed ACK
    // (40 ms on Linux), which would cap small uploads at some 25 a second.
    int one = 1;
    ::setsockopt(conn->fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return conn;
}

int http_proxy_challenge(http_connection& c, const std::string& value) {
    // Without a proxy user there is nothing to answer with: the 407 stands, and the user
    // is told to give one.
    if (c.proxy_host.username.empty()) {
        debug_trace(DBG_AUTH, "The proxy asks for a login, and the site names no proxy user.\n");
        c.proxy_auth_active = 0;
        return 0;
    }
    debug_trace(DBG_AUTH, "The proxy asks for a login: answering as %s.\n",
                c.proxy_host.username.c_str());
    c.proxy_sess.username = c.proxy_host.username;
    c.proxy_sess.password = c.proxy_host.password;
    c.proxy_auth_active = auth_take_challenge(c.proxy_sess, value);
    return c.proxy_auth_active;
}

std::optional<std::string> http_proxy_credentials(http_connection& c, const std::string& method,
                                                  const std::string& target,
                                                  const std::string* body_buffer, int body_stream) {
    if (!c.proxy_auth_active) return std::nullopt;
    auth_begin_request(c.proxy_sess, method, target, body_buffer, body_stream);
    std::optional<std::string> value = auth_request(c.proxy_sess);
    if (value && debug_on(DBG_AUTH)) {
        // Basic is the password merely encoded, Digest a hash as good as it to a guesser.
        debug_trace(DBG_AUTH, "Proxy-Authorization: %s\n",
                    std::string(value->size() - 2, 'x').c_str());
    }
    return value;
}

void http_proxy_refused(http_connection& c, const std::string& status) {
    if (c.proxy_login_refused) return;
    c.proxy_login_refused = 1;
    std::string message;
    if (c.proxy_host.username.empty()) {
        message = "The proxy " + c.proxy_host.hostname +
                  " asks for a login: give the site a proxy-username and a proxy password (" +
                  status + ")";
    } else {
        message = "The proxy " + c.proxy_host.hostname + " refused the login of user " +
                  c.proxy_host.username + " (" + status + ")";
    }
    c.last_error = message;
    if (c.events.warning) c.events.warning(message);
}

int http_close(http_connection& c) {
    debug_trace(DBG_SOCKET, "Closing socket.\n");
    // The responses read on it brought a TLS 1.3 server's ticket along.
    if (tls_session_ptr s = tls_resumable_session(c.sock.get())) c.tls_resume = std::move(s);
    // Every exchange on it is over (a response read whole, or given up): waiting for a TLS
    // server's close_notify would only add a round trip to every connection.
    if (c.sock) (void)c.sock->close_now();
    c.sock.reset();
    c.connected = 0;
    c.reused = 0;
    debug_trace(DBG_SOCKET, "Socket closed.\n");
    return 0;
}
