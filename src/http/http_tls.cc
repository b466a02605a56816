// HTTPS: TLS to the server on every connection, through a proxy's CONNECT tunnel when the
// site names a proxy. The proxy then sees only where the connection goes, never a request.

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http.h"
#include "net/debug_trace.h"
#include "net/net_tls.h"
#include "sites/remote_session.h"

namespace {

// The user learns once why a connection could not be made; the front end only that it
// was not.
void report(http_connection& c, const std::string& message) {
    c.last_error = message;
    if (c.events.warning) c.events.warning(message);
}

std::string without_line_end(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

bool is_digit(char ch) { return ch >= '0' && ch <= '9'; }

}  // namespace

const char* http_scheme(const http_connection& c) { return c.tls ? "https://" : "http://"; }

int http_tls_init(http_connection& c, const session_params& params) {
    http_drop_ahead(c);
    c.tls.reset();
    c.site_name = params.site_name;
    if (params.tls_mode == 0) return 0;
    std::string error;
    std::unique_ptr<tls_context> ctx;
    if (tls_context::create(params.tls, ctx, error) != TLS_OK) {
        report(c, error);
        return DRIVER_CONNECT_FAILED;
    }
    c.tls = std::move(ctx);
    return 0;
}

namespace {

// The longest refusal body read to keep the connection for the answer to a challenge; a
// longer one costs a new connection instead. Squid's error pages are some 3 KiB.
constexpr long long CONNECT_BODY_MAX = 65536;

// What the proxy said to CONNECT, beyond its status line (in c.last_error).
struct connect_answer {
    int status = 0;
    std::string challenge;  // every Proxy-Authenticate value, joined by ", "
    long long length = -1;  // Content-Length; -1 none
    bool chunked = false;
    bool close = false;  // the proxy closes the connection after this answer
};

// The status code of "HTTP/1.x NNN ..." (tinyproxy answers with HTTP/1.0, squid with
// HTTP/1.1), or 0 for anything else.
int connect_status(const std::string& status) {
    const std::size_t sp = status.find(' ');
    if (status.compare(0, 5, "HTTP/") != 0 || sp == std::string::npos || sp + 4 > status.size())
        return 0;
    if (!is_digit(status[sp + 1]) || !is_digit(status[sp + 2]) || !is_digit(status[sp + 3]))
        return 0;
    if (sp + 4 != status.size() && status[sp + 4] != ' ') return 0;
    return (status[sp + 1] - '0') * 100 + (status[sp + 2] - '0') * 10 + (status[sp + 3] - '0');
}

bool field_is(const std::string& line, const char* name, std::string& value) {
    const std::size_t n = std::strlen(name);
    if (line.size() <= n || ::strncasecmp(line.c_str(), name, n) != 0 || line[n] != ':')
        return false;
    value = without_line_end(line.substr(n + 1));
    value.erase(0, value.find_first_not_of(" \t"));
    return true;
}

// Status line and header fields of the answer to CONNECT. 0 when the head was read whole.
int read_connect_head(http_connection& c, net_transport& conn, connect_answer& a) {
    std::string line;
    if (conn.read_line(line, HTTP_LINE_MAX) < 0) {
        c.last_error = "no answer to CONNECT";
        return -1;
    }
    debug_trace(DBG_HTTP, "[CONNECT] < %s", line.c_str());
    const std::string status = without_line_end(line);
    c.last_error = status;
    a.status = connect_status(status);
    // The header fields end at the empty line; after a 2xx what follows it is the server's.
    for (;;) {
        if (conn.read_line(line, HTTP_LINE_MAX) < 0) {
            c.last_error = "the answer to CONNECT was cut short (" + status + ")";
            return -1;
        }
        debug_trace(DBG_HTTP, "[CONNECT] < %s", line.c_str());
        if (line == "\r\n" || line == "\n") break;
        std::string value;
        if (field_is(line, "Proxy-Authenticate", value)) {
            if (!a.challenge.empty()) a.challenge += ", ";
            a.challenge += value;
        } else if (field_is(line, "Content-Length", value)) {
            a.length = std::strtoll(value.c_str(), nullptr, 10);
        } else if (field_is(line, "Transfer-Encoding", value)) {
            a.chunked = true;
        } else if (field_is(line, "Connection", value) ||
                   field_is(line, "Proxy-Connection", value)) {
            if (::strcasecmp(value.c_str(), "close") == 0) a.close = true;
        }
    }
    c.last_error = status;
    return 0;
}

// Reads the body of a refusal so that the connection can carry the next CONNECT. False
// when it cannot be kept: no length, chunked, too long, or closed by the proxy.
bool skip_refusal_body(net_transport& conn, const connect_answer& a) {
    if (a.close || a.chunked || a.length < 0 || a.length > CONNECT_BODY_MAX) return false;
    std::string body(static_cast<std::size_t>(a.length), '\0');
    return a.length == 0 || conn.read_exact(body.data(), body.size()) == 0;
}

}  // namespace

int http_read_connect_answer(http_connection& c, net_transport& conn) {
    connect_answer a;
    if (read_connect_head(c, conn, a) != 0) return -1;
    return a.status / 100 == 2 ? 0 : -1;
}

int http_proxy_tunnel(http_connection& c, std::unique_ptr<net_transport>& conn) {
    // The authority form always carries the port, and an IPv6 address in brackets.
    const std::string& host = c.server_host.hostname;
    std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    target += ":" + std::to_string(c.server_host.port);
    debug_trace(DBG_HTTP, "Asking the proxy for a tunnel to %s\n", target.c_str());
    // Two rounds at most: one to learn the proxy's challenge (or to meet a fresh nonce when
    // the credentials of an earlier connection went out), one to answer it.
    for (int round = 1;; ++round) {
        std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                              "\r\nUser-Agent: " + HTTP_PRODUCT + "\r\n";
        if (std::optional<std::string> value = http_proxy_credentials(c, "CONNECT", target))
            request += "Proxy-Authorization: " + *value;
        request += "\r\n";
        if (conn->write_all(request) != 0) {
            c.last_error = "the proxy closed the connection";
            return -1;
        }
        connect_answer a;
        if (read_connect_head(c, *conn, a) != 0) return -1;
        if (a.status / 100 == 2) return 0;
        if (a.status != 407) return -1;
        const std::string status = c.last_error;
        if (round >= 2 || a.challenge.empty() || !http_proxy_challenge(c, a.challenge)) {
            http_proxy_refused(c, status);
            return -1;
        }
        if (!skip_refusal_body(*conn, a)) {
            debug_trace(DBG_HTTP, "The proxy's refusal ends the connection: connecting again.\n");
            conn = http_dial(c);
            if (!conn) {
                c.last_error = "the proxy closed the connection";
                return -1;
            }
        }
    }
}

int http_tls_open(http_connection& c, std::unique_ptr<net_transport>& conn) {
    if (!c.tls) return 0;
    if (c.use_proxy && http_proxy_tunnel(c, conn) != 0) {
        conn.reset();
        // A refused login has been reported as such.
        if (!c.proxy_login_refused)
            report(c, "The proxy " + c.proxy_host.hostname + " refused a tunnel to " +
                          c.server_host.hostname + ": " + c.last_error);
        return DRIVER_CONNECT_FAILED;
    }
    std::string error;
    if (tls_wrap(conn, *c.tls, c.tls_resume.get(), error, nullptr, c.tls_group) != TLS_OK) {
        report(c, error);
        return DRIVER_CONNECT_FAILED;
    }
    if (auto* t = dynamic_cast<tls_transport*>(conn.get()); t && t->group() != 0)
        c.tls_group = t->group();
    if (c.tls->settings().noverify && c.events.warning)
        c.events.warning(tls_noverify_warning(c.tls->settings().host, c.site_name,
                                              !c.tls->settings().pins.empty()));
    return 0;
}
