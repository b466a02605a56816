// Feeds arbitrary bytes to the request engine as a server's response: status line,
// interim responses, header fields with continuation lines, length-delimited, chunked
// and until-close bodies, chunked trailers, challenges, Authentication-Info and
// Retry-After. Every third input is first read as a proxy's answer to CONNECT (status line
// and header fields); of the others, every third is first a proxy that may ask for a login
// before it opens a tunnel (challenges, a refusal's body), and every fifth input goes
// through a proxy with credentials, so that its 407 challenges are answered.

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "dav/dav.h"
#include "http/http.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    http_connection conn;
    if (size > 60000) return 0;  // must fit the socket buffer: nobody reads concurrently
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    int bufsize = 1 << 20;
    ::setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
    ::setsockopt(fds[0], SOL_SOCKET, SO_RCVBUF, &bufsize, sizeof bufsize);
    if (::write(fds[1], data, size) != static_cast<ssize_t>(size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);

    // Any reconnection (a retry) fails at once: nothing listens on port 1.
    conn.server_host = host_spec{"127.0.0.1", 1, "user", "pass"};
    (void)net_resolve("127.0.0.1", conn.addrs);
    conn.conn_port = 1;
    conn.use_proxy = 0;
    conn.sock = net_adopt(unique_fd(fds[0]));
    conn.connected = 1;
    conn.reused = 0;
    conn.auth_active = 0;
    conn.busy_wait_max_s = 0;  // a Retry-After is still obeyed, without the wait
    auth_setup(conn.sess, "user", "pass");

    if (size % 3 == 0) (void)http_read_connect_answer(conn, *conn.sock);
    if (size % 3 == 1 || size % 5 == 0) {
        conn.use_proxy = 1;
        conn.proxy_host = host_spec{"127.0.0.1", 1, "puser", "ppass"};
    }
    if (size % 3 == 1) {
        // A refusal that closes the connection makes the tunnel dial again, which fails.
        (void)http_proxy_tunnel(conn, conn.sock);
        conn.connected = conn.sock ? 1 : 0;
        conn.use_proxy = size % 5 == 0 ? 1 : 0;
    }

    http_req req;
    http_req_init(conn, req, size % 2 ? "GET" : "PUT", "/a b/c");
    std::string seen;
    req.body_reader = [&seen](void*, const char* block, std::size_t len) {
        seen.append(block, len);
    };
    req.header_handler = [&seen](const std::string& n, const std::string& v) { seen += n + v; };
    if (size % 2 == 0) {
        req.body_kind = body_in_buffer;
        req.body_buffer = "body";
    }
    (void)http_req_perform(conn, req);
    http_req_end(req);
    // The status line kept as the error text, read again by the idempotent operations.
    (void)http_error_status(conn);
    if (conn.connected) http_close(conn);
    ::close(fds[1]);
    return 0;
}
