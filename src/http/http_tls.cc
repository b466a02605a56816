// HTTPS: TLS to the server on every connection, through a proxy's CONNECT tunnel when the
// site names a proxy. The proxy then sees only where the connection goes, never a request.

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
    c.tls.reset();
    c.site_name = params.site_name;
    if (params.tls_mode == 0) return 0;
    std::string error;
    if (tls_context::create(params.tls, c.tls, error) != TLS_OK) {
        report(c, error);
        return DRIVER_CONNECT_FAILED;
    }
    return 0;
}

int http_read_connect_answer(http_connection& c, net_transport& conn) {
    std::string line;
    if (conn.read_line(line, HTTP_LINE_MAX) < 0) {
        c.last_error = "no answer to CONNECT";
        return -1;
    }
    debug_trace(DBG_HTTP, "[CONNECT] < %s", line.c_str());
    const std::string status = without_line_end(line);
    c.last_error = status;
    // "HTTP/1.x 2xx ...": tinyproxy answers with HTTP/1.0, squid with HTTP/1.1.
    const std::size_t sp = status.find(' ');
    const bool ok = status.compare(0, 5, "HTTP/") == 0 && sp != std::string::npos &&
                    sp + 3 <= status.size() && status[sp + 1] == '2' &&
                    is_digit(status[sp + 2]) && is_digit(status[sp + 3]) &&
                    (sp + 4 == status.size() || status[sp + 4] == ' ');
    if (!ok) return -1;
    // The header fields end at the empty line; what follows it is the server's.
    for (;;) {
        const int n = conn.read_line(line, HTTP_LINE_MAX);
        if (n < 0) {
            c.last_error = "the answer to CONNECT was cut short (" + status + ")";
            return -1;
        }
        debug_trace(DBG_HTTP, "[CONNECT] < %s", line.c_str());
        if (line == "\r\n" || line == "\n") return 0;
    }
}

int http_proxy_tunnel(http_connection& c, net_transport& conn) {
    // The authority form always carries the port, and an IPv6 address in brackets.
    const std::string& host = c.server_host.hostname;
    std::string target = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    target += ":" + std::to_string(c.server_host.port);
    const std::string request = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target +
                                "\r\nUser-Agent: " + HTTP_PRODUCT + "\r\n\r\n";
    debug_trace(DBG_HTTP, "Asking the proxy for a tunnel to %s\n", target.c_str());
    if (conn.write_all(request) != 0) {
        c.last_error = "the proxy closed the connection";
        return -1;
    }
    return http_read_connect_answer(c, conn);
}

int http_tls_open(http_connection& c, std::unique_ptr<net_transport>& conn) {
    if (!c.tls) return 0;
    if (c.use_proxy && http_proxy_tunnel(c, *conn) != 0) {
        conn.reset();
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
        c.events.warning(tls_noverify_warning(c.tls->settings().host, c.site_name));
    return 0;
}
