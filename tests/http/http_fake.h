#pragma once

// A scripted HTTP server for the client's edge cases: it answers each request it reads
// with the next reply of its script and records the exact bytes it received.

#include <arpa/inet.h>

#include <csignal>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "frontend/fe_settings.h"
#include "frontend/fe_ui.h"
#include "http/http.h"
#include "net/debug_trace.h"
#include "test_util.h"

/// One request as the server read it: the head (through the empty line) and the body
/// with anything sent after it (the client adds a CR LF after a body).
struct raw_request {
    std::string head;
    std::string body;
};

/// Reads a request; false when the connection closed before a whole head arrived.
inline bool read_request(int fd, raw_request& r) {
    r = raw_request{};
    for (;;) {
        std::string line = peer_read_line(fd);
        if (line.empty() || line.back() != '\n') return false;
        r.head += line;
        if (line == "\r\n") break;
    }
    std::size_t cl = r.head.find("Content-Length: ");
    if (cl != std::string::npos) {
        std::size_t n = std::strtoul(r.head.c_str() + cl + 16, nullptr, 10);
        r.body = peer_read_bytes(fd, n + 2);  // the body and its trailing CR LF
    }
    return true;
}

/// Marker replies: close the connection without answering / after answering.
const std::string DROP = "<drop>";
constexpr const char* CLOSE_AFTER = "<close-after>";

/// Answers the requests in order with replies; a reply of DROP closes the connection
/// instead, a reply that starts with CLOSE_AFTER is sent (without the marker) and then the
/// connection is closed. Serves up to max_connections connections one after another.
class script_server {
public:
    /// conn is the client's connection to the server, closed by finish.
    script_server(http_connection& conn, std::vector<std::string> replies, int max_connections = 4)
        : conn_(conn),
          replies_(std::move(replies)),
          peer_([this](int fd, int) { serve(fd); }, max_connections) {}
    // The client's kept-alive connection would hold the server thread: close it first.
    ~script_server() { finish(); }
    int port() const { return peer_.port(); }
    /// Closes the client's connection and waits for the server to finish.
    void finish() {
        if (conn_.connected) http_close(conn_);
        // A connection opened ahead (http limit) would hold the server thread as well.
        http_drop_ahead(conn_);
        peer_.join();
    }
    std::vector<raw_request> requests() {
        finish();
        std::lock_guard<std::mutex> lock(m_);
        return got_;
    }
    /// All request bytes, in order.
    std::string received() {
        std::string all;
        for (auto& r : requests()) all += r.head + r.body;
        return all;
    }
    int connections() {
        finish();
        return connections_;
    }
    /// The connections that carried at least one request.
    int used_connections() {
        finish();
        return used_connections_;
    }

private:
    void serve(int fd) {
        ++connections_;
        raw_request r;
        bool used = false;
        while (read_request(fd, r)) {
            if (!used) ++used_connections_;
            used = true;
            std::string reply;
            {
                std::lock_guard<std::mutex> lock(m_);
                got_.push_back(r);
                reply = next_ < replies_.size() ? replies_[next_++] : DROP;
            }
            if (reply == DROP) return;
            if (reply.rfind(CLOSE_AFTER, 0) == 0) {
                peer_write(fd, reply.substr(std::string(CLOSE_AFTER).size()));
                return;
            }
            peer_write(fd, reply);
        }
    }

    http_connection& conn_;
    std::vector<std::string> replies_;
    std::size_t next_ = 0;
    std::mutex m_;
    std::vector<raw_request> got_;
    std::atomic<int> connections_{0};
    std::atomic<int> used_connections_{0};
    loopback_peer peer_;  // last: its thread uses the members above
};

/// Points the connection conn at 127.0.0.1:port (as the server, or as a proxy for the named
/// server), without a connection yet and without the OPTIONS probe.
inline void http_target(http_connection& conn, int port,
                        const host_spec* server_through_proxy = nullptr) {
    if (conn.connected) http_close(conn);
    quiet = 1;  // no progress dots in the test output
    // As in the program: a write to a connection the peer closed fails instead of killing.
    ::signal(SIGPIPE, SIG_IGN);
    (void)net_resolve("127.0.0.1", conn.addrs);
    conn.events.transfer_progress = ui_transfer_progress;
    conn.conn_port = port;
    if (server_through_proxy) {
        conn.server_host = *server_through_proxy;
        conn.proxy_host = host_spec{"127.0.0.1", port, "", ""};
        conn.use_proxy = 1;
    } else {
        conn.server_host = host_spec{"127.0.0.1", port, "fred", "secret"};
        conn.use_proxy = 0;
    }
    conn.mkdir_method = 0;
    conn.dav_class1 = 0;
    conn.auth_active = 0;
    auth_setup(conn.sess, conn.server_host.username, conn.server_host.password);
}

/// Closes the test's connection and puts the shared test settings back after a test.
inline void http_reset(http_connection& conn) {
    if (conn.connected) http_close(conn);
    http_drop_ahead(conn);
    conn.close_each = 0;
    debug_mask = 0;
    quiet = 0;
}

inline std::string http_reply(const std::string& status, const std::string& headers = "",
                              const std::string& body = "") {
    return "HTTP/1.1 " + status + "\r\n" + headers +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}
