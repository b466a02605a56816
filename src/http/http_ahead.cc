// Connections opened ahead of their requests. With http limit every request has a
// connection of its own, and making one costs a round trip (two with TLS) before the
// request can go: made while the request before it is in flight, that time overlaps.

#include <openssl/ssl.h>
#include <pthread.h>

#include <csignal>
#include <utility>

#include "http/http.h"
#include "net/debug_trace.h"
#include "net/net_signal.h"

namespace {

// How many connections are opened ahead. Each request takes about one round trip, so a
// connection that takes one (TCP) is ready after one request, and one that takes two (TCP
// and a resumed TLS handshake) after two. More would only leave more unused at the end.
std::size_t ahead_depth(const http_connection& c) { return c.tls ? 2 : 1; }

}  // namespace

http_early_connection::http_early_connection(const http_connection& c)
    : shadow_(std::make_unique<http_connection>()) {
    http_connection& s = *shadow_;
    s.server_host = c.server_host;
    s.proxy_host = c.proxy_host;
    s.use_proxy = c.use_proxy;
    s.addrs = c.addrs;
    s.conn_port = c.conn_port;
    s.tls = c.tls;
    // A copy of its own: OpenSSL may mark the session it is handed while the session's
    // owner goes on offering it elsewhere.
    if (c.tls_resume) s.tls_resume.reset(SSL_SESSION_dup(c.tls_resume.get()));
    s.tls_group = c.tls_group;
    s.site_name = c.site_name;
    s.events.connection_status = [this](int stage) {
        notes_.push_back({note_stage, stage, std::string()});
    };
    s.events.warning = [this](const std::string& text) {
        notes_.push_back({note_warning, 0, text});
    };
    // The termination signals stay with the threads that wait on them: one delivered here
    // would not interrupt the request's wait. This thread sees a caught signal through the
    // flag as its creator does, and gives up at its next wait.
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_BLOCK, &all, &saved);
    const std::atomic<bool>* grace = signal_grace;
    thread_ = std::thread([this, grace] {
        signal_grace = grace;
        run();
    });
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

http_early_connection::~http_early_connection() {
    if (thread_.joinable()) thread_.join();
    // Never used: no request went over it, so nothing is waited for.
    if (conn_) (void)conn_->close_now();
}

void http_early_connection::run() {
    debug_capture capture([this](const std::string& text) {
        notes_.push_back({note_trace, 0, text});
    });
    conn_ = http_open(*shadow_);
}

std::unique_ptr<net_transport> http_early_connection::take(http_connection& c) {
    if (thread_.joinable()) thread_.join();
    // A server may give up on a connection that waited too long for its request.
    if (!conn_ || conn_->peer_closed()) {
        conn_.reset();
        return nullptr;
    }
    for (const note& n : notes_) {
        if (n.kind == note_trace) {
            debug_emit(n.text);
        } else if (n.kind == note_stage) {
            if (c.events.connection_status) c.events.connection_status(n.stage);
        } else if (c.events.warning) {
            c.events.warning(n.text);
        }
    }
    if (shadow_->tls_group != 0) c.tls_group = shadow_->tls_group;
    return std::move(conn_);
}

void http_open_ahead(http_connection& c) {
    if (!c.close_each || (c.tls && c.use_proxy)) return;
    // The first connection of a session brings the session to resume; one opened before
    // it would be a full handshake.
    if (c.tls && !c.tls_resume) return;
    while (c.ahead.size() < ahead_depth(c))
        c.ahead.push_back(std::make_unique<http_early_connection>(c));
}

void http_drop_ahead(http_connection& c) { c.ahead.clear(); }
