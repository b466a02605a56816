// One HTTP/1.1 request and its response over the persistent connection.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "http/http.h"
#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/net_socket.h"

namespace {

bool same_text(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Name and value of a field line: the value loses its leading spaces and everything from
// the first CR or LF on. False for a line without ':'.
bool split_field(const std::string& line, std::string& name, std::string& value) {
    std::size_t colon = line.find(':');
    if (colon == std::string::npos) return false;
    name = line.substr(0, colon);
    std::size_t start = line.find_first_not_of(' ', colon + 1);
    value = start == std::string::npos ? std::string() : line.substr(start);
    std::size_t end = value.find_first_of("\r\n");
    if (end != std::string::npos) value.resize(end);
    debug_trace(DBG_HTTP, "Header Name: [%s], Value: [%s]\n", name.c_str(), value.c_str());
    return true;
}

// The head as the trace shows it: each credential value (from its start to its CR) as x.
std::string masked_head(const std::string& head, const std::vector<std::size_t>& secrets) {
    std::string copy = head;
    for (std::size_t start : secrets) {
        for (std::size_t i = start; i < copy.size() && copy[i] != '\r'; ++i) copy[i] = 'x';
    }
    return copy;
}

void set_cork(int fd, int on) { ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }

struct attempt_state {
    bool retry = false;
    bool close = false;
    std::optional<std::string> auth_info;
    long retry_after = -1;        // seconds a Retry-After field asked for; -1 none
    std::string proxy_challenge;  // every Proxy-Authenticate value, joined by ", "
};

// A server that is busy (503) or throttles this client (429) may say when to come back.
// That is worth waiting for, within bounds: a few times per request, and never long
// enough to look hung. Only the delta-seconds form is taken; a date is not worth trusting
// the two clocks for.
constexpr int HTTP_BUSY_TRIES = 3;
constexpr long HTTP_BUSY_MAX_WAIT_S = 30;  // also the most a value is read up to

long retry_after_seconds(const std::string& value) {
    std::size_t i = value.find_first_not_of(" \t");
    if (i == std::string::npos || !std::isdigit(static_cast<unsigned char>(value[i]))) return -1;
    long seconds = 0;
    for (; i < value.size() && std::isdigit(static_cast<unsigned char>(value[i])); ++i) {
        if (seconds < HTTP_BUSY_MAX_WAIT_S) seconds = seconds * 10 + (value[i] - '0');
    }
    return std::min(seconds, HTTP_BUSY_MAX_WAIT_S);
}

// Waits as the busy server asked, unless the run is being stopped; true when the request
// should be sent again.
bool wait_until_not_busy(const http_connection& c, const http_req& req, const attempt_state& st,
                         int& busy_tries) {
    if ((req.status != 429 && req.status != 503) || st.retry_after < 0) return false;
    if (busy_tries >= HTTP_BUSY_TRIES || signal_pending()) return false;
    ++busy_tries;
    const long wait_s = std::min(st.retry_after, c.busy_wait_max_s);
    debug_trace(DBG_HTTP, "Server busy (%d): trying again in %ld s.\n", req.status, wait_s);
    for (long waited_ms = 0; waited_ms < wait_s * 1000; waited_ms += 100) {
        if (signal_pending()) return false;
        struct timespec pause = {0, 100 * 1000000L};
        ::nanosleep(&pause, nullptr);
    }
    return !signal_pending();
}

int fail(attempt_state& st, const char* trace) {
    debug_trace(DBG_HTTP, "%s", trace);
    st.close = true;
    return HTTP_FAILED;
}

// Reads a status line, skipping interim (1xx) responses with their header lines.
int read_status(http_connection& c, http_req& req, attempt_state& st, net_transport& conn) {
    std::string line;
    for (;;) {
        int n = conn.read_line(line, HTTP_LINE_MAX);
        if (n < 0) {
            // Often a kept-alive connection that the server closed meanwhile: try afresh.
            st.retry = true;
            return fail(st, "Could not read status line.\n");
        }
        debug_trace(DBG_HTTP, "[Status Line] < %s", line.c_str());
        if (http_parse_status(c, req, line.c_str()) != 0)
            return fail(st, "Could not parse status line.\n");
        if (req.status_class != 1) return HTTP_OK;
        debug_trace(DBG_HTTP, "Got 1xx-class.\n");
        for (;;) {
            n = conn.read_line(line, HTTP_LINE_MAX);
            if (n < 0) return fail(st, "Could not read header.\n");
            debug_trace(DBG_HTTP, "[Ignored header] < %s", line.c_str());
            if (line == "\r\n") break;
        }
    }
}

int read_headers(http_connection& c, http_req& req, attempt_state& st, net_transport& conn) {
    std::string line;
    std::string cont;
    for (;;) {
        int n = conn.read_line(line, HTTP_LINE_MAX);
        if (n <= 0) {
            // A head cut short (or a line too long for the buffer) would leave the rest of
            // the head to be taken for the body: a broken response, not the end of the head.
            return fail(st, "Could not read header.\n");
        }
        debug_trace(DBG_HTTP, "[Header:%d] < %s", n, line.c_str());
        if (line == "\r\n") {
            debug_trace(DBG_HTTP, "CRLF: End of headers.\n");
            return HTTP_OK;
        }
        std::string cur = line;
        // Folded field lines: a line starting with a blank continues the previous one.
        for (;;) {
            char next = 0;
            if (conn.peek(next) < 1)
                return fail(st, "Couldn't peek at next line.\n");
            if (next != ' ' && next != '\t') break;
            int m = conn.read_line(cont, HTTP_LINE_MAX);
            if (m == -2) {
                debug_trace(DBG_HTTP, "Header line longer than buffer, skipped.\n");
                break;
            }
            if (m < 0) return fail(st, "Couldn't read next header line.\n");
            debug_trace(DBG_HTTP, "[Cont:%d] < %s", m, cont.c_str());
            while (!cur.empty() && (cur.back() == '\n' || cur.back() == '\r')) cur.pop_back();
            cur.push_back(' ');
            std::string rest = cont;
            rest.erase(0, rest.find_first_not_of(" \t"));
            debug_trace(DBG_HTTP, "[Continued] < %s", rest.c_str());
            if (cur.size() + rest.size() < HTTP_LINE_MAX) {
                cur += rest;
            } else {
                debug_trace(DBG_HTTP, "Exceeded header buffer space.\n");
            }
        }
        std::string name, value;
        if (!split_field(cur, name, value)) continue;
        if (same_text(name, "Content-Length")) {
            req.resp_length = std::strtoll(value.c_str(), nullptr, 10);
        } else if (same_text(name, "Transfer-Encoding")) {
            req.resp_chunked = same_text(value, "chunked") ? 1 : 0;
        } else if (same_text(name, "Connection")) {
            if (same_text(value, "close")) st.close = true;
        } else if (same_text(name, "WWW-Authenticate")) {
            c.auth_active = auth_take_challenge(c.sess, value);
        } else if (same_text(name, "Proxy-Authenticate")) {
            // A proxy may offer each scheme in a field of its own: all are weighed together
            // once the head is read, Digest before Basic.
            if (!st.proxy_challenge.empty()) st.proxy_challenge += ", ";
            st.proxy_challenge += value;
        } else if (same_text(name, "Authentication-Info")) {
            st.auth_info = value;
        } else if (same_text(name, "Retry-After")) {
            st.retry_after = retry_after_seconds(value);
        } else if (req.header_handler) {
            req.header_handler(name, value);
        }
    }
}

int read_body(http_connection& c, http_req& req, attempt_state& st, net_transport& conn) {
    if (req.method == "HEAD" || req.status == 204 || req.status == 304) {
        req.resp_length = 0;
    } else if (req.resp_chunked) {
        req.resp_length = -1;
    }
    if (req.resp_length == 0) return HTTP_OK;
    req.resp_left = req.resp_length;
    req.chunk_left = 0;
    std::array<char, HTTP_BLOCK_MAX> block;
    for (;;) {
        long n = http_read_block(c, req, block.data(), block.size());
        debug_trace(DBG_HTTP, "Read %ld bytes.\n", n);
        if (n < 0) return fail(st, "Block read error.\n");
        if (req.body_reader && req.status_class == 2) {
            req.body_reader(req.reader_userdata, block.data(), static_cast<std::size_t>(n));
        }
        auth_feed_body(c.sess, block.data(), static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    if (!req.resp_chunked) return HTTP_OK;
    std::string line;
    for (;;) {
        if (conn.read_line(line, HTTP_LINE_MAX) < 0)
            return fail(st, "Could not read trailer.\n");
        debug_trace(DBG_HTTP, "[Chunk trailer] %s", line.c_str());
        if (line == "\r\n") return HTTP_OK;
        std::string name, value;
        if (!split_field(line, name, value)) continue;
        if (same_text(name, "Authentication-Info")) {
            if (!st.auth_info) {
                st.auth_info = value;
            } else {
                debug_trace(DBG_HTTP, "Recieved TWO auth-info headers... ignoring second.\n");
            }
        }
    }
}

// One attempt after the head went out: body, status, header fields, response body.
int run_attempt(http_connection& c, http_req& req, attempt_state& st, bool reused) {
    net_transport& conn = *c.sock;
    if (req.body_kind != no_body) {
        debug_trace(DBG_HTTP, "Sending body...\n");
        if (http_req_sendbody(c, req) != 0) {
            // A server that keeps connections open only for one response (some proxies
            // do, without saying so) breaks the upload here; on a fresh connection it
            // goes through. Only when nothing was answered: a reply means the server
            // really refused the body.
            if (reused && conn.waiting() <= 0) st.retry = true;
            return fail(st, "Could not send body.\n");
        }
        debug_trace(DBG_HTTP, "Sending newline.\n");
        (void)net_send_line(conn, "");
        debug_trace(DBG_HTTP, "Body sent.\n");
    }
    set_cork(conn.fd(), 0);
    if (int ret = read_status(c, req, st, conn); ret != HTTP_OK) return ret;
    if (int ret = read_headers(c, req, st, conn); ret != HTTP_OK) return ret;
    // Only the proxy itself may ask for the proxy's credentials: inside a tunnel the answer
    // is the server's.
    if (req.status == 407 && c.use_proxy && !c.tls && !st.proxy_challenge.empty())
        (void)http_proxy_challenge(c, st.proxy_challenge);
    if (int ret = read_body(c, req, st, conn); ret != HTTP_OK) return ret;
    c.reused = 1;
    if (c.auth_active && st.auth_info) {
        bool ok = auth_check_info(c.sess, *st.auth_info) != 0;
        st.auth_info.reset();
        if (!ok) {
            debug_trace(DBG_HTTP, "Reponse authenticated as invalid.\n");
            c.last_error = "Server was not authenticated correctly.";
            return HTTP_FAILED;
        }
        debug_trace(DBG_HTTP, "Response authenticated okay.\n");
    }
    return HTTP_OK;
}

}  // namespace

std::string uri_escape(const std::string& path) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(path.size() * 3);
    for (char ch : path) {
        auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("-_.!~*'()/", c) != nullptr) {
            if (c != 0) {
                out.push_back(ch);
                continue;
            }
        }
        out.push_back('%');
        out.push_back(digits[c >> 4]);
        out.push_back(digits[c & 15]);
    }
    return out;
}

void http_host_port(const host_spec& host, std::string& out) {
    // An IPv6 address holds colons itself: the brackets keep the port apart (RFC 3986).
    if (host.hostname.find(':') != std::string::npos)
        out += "[" + host.hostname + "]";
    else
        out += host.hostname;
    if (host.port != 80) {
        out += ':';
        out += std::to_string(host.port);
    }
}

void http_req_init(http_connection& c, http_req& req, const std::string& method,
                   const std::string& path) {
    req = http_req{};
    debug_trace(DBG_HTTP, "Request starts.\n");
    req.headers =
        std::string("User-Agent: ") + HTTP_PRODUCT + "\r\nConnection: Keep-Alive\r\nHost: ";
    http_host_port(c.server_host, req.headers);
    req.headers += "\r\n";
    req.method = method;
    req.uri = uri_escape(path);
    req.body_kind = no_body;
}

void http_req_end(http_req& req) {
    req.uri.clear();
    debug_trace(DBG_HTTP, "Request ends.\n");
}

int http_parse_status(http_connection& c, http_req& req, const std::string& line) {
    debug_trace(DBG_HTTP, "HTTP response line: %s", line.c_str());
    c.last_error = line.substr(0, std::min(line.find('\r'), HTTP_LINE_MAX - 1));
    if (line.compare(0, 5, "HTTP/") != 0) return -1;
    std::size_t p = 5;
    auto number = [&] {
        long v = 0;
        while (p < line.size() && line[p] >= '0' && line[p] <= '9') {
            if (v < 100000000) v = v * 10 + (line[p] - '0');
            ++p;
        }
        return v;
    };
    long major = number();
    if (p >= line.size() || line[p] != '.') return -1;
    ++p;
    long minor = number();
    debug_trace(DBG_HTTP, "HTTP Version Major: %ld, Minor: %ld\n", major, minor);
    if (p >= line.size() || line[p] != ' ') return -1;
    ++p;
    if (p + 3 > line.size()) return -1;
    req.status = (line[p] - '0') * 100 + (line[p + 1] - '0') * 10 + (line[p + 2] - '0');
    req.status_class = line[p] - '0';
    debug_trace(DBG_HTTP, "HTTP status code: %d\n", req.status);
    return 0;
}

long http_read_block(http_connection& c, http_req& req, char* buf, std::size_t size) {
    if (size < 2) return -1;
    net_transport& conn = *c.sock;
    long long amount;
    const long long room = static_cast<long long>(size - 1);
    if (req.resp_chunked) {
        if (req.chunk_left == 0) {
            debug_trace(DBG_HTTP, "New chunk.\n");
            std::string line;
            if (conn.read_line(line, HTTP_LINE_MAX) < 0) {
                debug_trace(DBG_HTTP, "Could not read chunk size.\n");
                return -1;
            }
            debug_trace(DBG_HTTP, "[Chunk Size] < %s", line.c_str());
            // The size in hex; chunk extensions after it are ignored.
            const char* p = line.c_str();
            while (*p == ' ' || *p == '\t') ++p;
            long long chunk = 0;
            int digits = 0;
            for (; std::isxdigit(static_cast<unsigned char>(*p)); ++p, ++digits) {
                int d = *p <= '9' ? *p - '0' : (*p | 0x20) - 'a' + 10;
                if (chunk > (static_cast<long long>(1) << 58)) return -1;  // absurd size
                chunk = chunk * 16 + d;
            }
            if (digits == 0) {
                debug_trace(DBG_HTTP, "Couldn't read chunk size.\n");
                return -1;
            }
            debug_trace(DBG_HTTP, "Got chunk size: %lld\n", chunk);
            if (chunk == 0) {
                debug_trace(DBG_HTTP, "Zero-size chunk.\n");
                return 0;
            }
            req.chunk_left = chunk;
        }
        amount = std::min(req.chunk_left, room);
    } else if (req.resp_length > 0) {
        if (req.resp_left == 0) return 0;
        amount = std::min(req.resp_left, room);
    } else {
        amount = room;
    }
    debug_trace(DBG_HTTP, "Reading %lld bytes of response body.\n", amount);
    long n = conn.read_some(buf, static_cast<std::size_t>(amount));
    debug_trace(DBG_HTTP, "Got %ld bytes.\n", n);
    if (n < 0) {
        debug_trace(DBG_HTTP, "Could not read block.\n");
        return -1;
    }
    if (n == 0) {
        if (req.resp_chunked || req.resp_length > 0) {
            debug_trace(DBG_HTTP, "Socket closed before end of body.\n");
            return -1;
        }
        return 0;
    }
    buf[n] = '\0';
    debug_trace(DBG_HTTP, "Read block:\n%s\n", buf);
    if (req.resp_chunked) {
        req.chunk_left -= n;
        if (req.chunk_left == 0) {
            std::array<char, 2> crlf{};
            if (conn.read_exact(crlf.data(), crlf.size()) != 0) return -1;
            debug_trace(DBG_HTTP, "Read CRLF bytes.\n");
            if (crlf[0] != '\r' || crlf[1] != '\n') {
                debug_trace(DBG_HTTP, "CRLF bytes didn't contain CRLF!\n");
                return -1;
            }
        }
    } else if (req.resp_length > 0) {
        req.resp_left -= n;
    }
    return n;
}

int http_req_sendbody(http_connection& c, http_req& req) {
    net_transport& conn = *c.sock;
    switch (req.body_kind) {
        case body_in_buffer:
            debug_trace(DBG_HTTP, "Sending body:\n%s\n", req.body_buffer.c_str());
            return conn.write_all(req.body_buffer) == 0 ? 0 : -1;
        case body_from_file: {
            // From the start: an earlier attempt or the digest may have read the file.
            ::lseek(req.body_stream, 0, SEEK_SET);
            long long sent =
                conn.send_file(req.body_stream, static_cast<long>(req.body_length), &c.events);
            debug_trace(DBG_HTTP, "Sent %lld bytes.\n", sent);
            ::lseek(req.body_stream, 0, SEEK_SET);
            // A file that shrank meanwhile leaves the server waiting for the promised
            // length: that is as much a failure as a broken connection.
            return sent == -1 || sent != req.body_length ? -1 : 0;
        }
        default:
            debug_trace(DBG_HTTP, "Argh in http_req_sendbody!");
            return -1;
    }
}

int http_req_perform(http_connection& c, http_req& req) {
    debug_trace(DBG_HTTP, "Request started...\n");
    c.last_error = "Unknown error.";
    if (req.body_kind == body_in_buffer) {
        req.body_length = static_cast<long long>(req.body_buffer.size());
    } else if (req.body_kind == body_from_file) {
        struct stat st;
        if (::fstat(req.body_stream, &st) < 0) {
            debug_trace(DBG_HTTP, "Stat failed: %s\n", std::strerror(errno));
            return HTTP_FAILED;
        }
        req.body_length = static_cast<long long>(st.st_size);
    }
    if (req.body_kind == body_in_buffer || req.body_kind == body_from_file) {
        req.headers += "Content-Length: " + std::to_string(req.body_length) + "\r\n";
    }
    auth_begin_request(c.sess, req.method, req.uri,
                       req.body_kind == body_in_buffer ? &req.body_buffer : nullptr,
                       req.body_kind == body_from_file ? req.body_stream : -1);

    // Inside a tunnel the proxy forwards bytes only: the request is the server's.
    const bool to_proxy = c.use_proxy && !c.tls;
    std::string target = req.uri;
    if (to_proxy) {
        target = "http://";
        http_host_port(c.server_host, target);
        target += req.uri;
    }

    int attempt = 1, auth_attempt = 1, proxy_auth_attempt = 1, busy_tries = 0;
    int result;
    for (;;) {
        attempt_state st;
        std::string head = req.method + " " + target + " HTTP/1.1\r\n" + req.headers;
        std::vector<std::size_t> secrets;
        if (c.auth_active) {
            if (std::optional<std::string> value = auth_request(c.sess)) {
                head += "Authorization: ";
                secrets.push_back(head.size());
                head += *value;
            } else {
                debug_trace(DBG_HTTP, "auth_request returned NULL.\n");
            }
        }
        if (to_proxy) {
            if (std::optional<std::string> value = http_proxy_credentials(
                    c, req.method, target,
                    req.body_kind == body_in_buffer ? &req.body_buffer : nullptr,
                    req.body_kind == body_from_file ? req.body_stream : -1)) {
                head += "Proxy-Authorization: ";
                secrets.push_back(head.size());
                head += *value;
            }
        }
        head += "\r\n";

        // A kept-alive connection the server has closed since its last response is
        // replaced before anything is sent on it.
        if (c.connected && c.reused && c.sock->waiting() < 0) {
            debug_trace(DBG_HTTP, "Server closed the idle connection.\n");
            http_close(c);
        }
        if (!c.connected) {
            if (int ret = http_connect(c); ret != 0) return ret;
        }
        bool reused = c.reused != 0;
        if (debug_on(DBG_HTTP)) {
            debug_trace(DBG_HTTP, "Sending request headers:\n%s",
                        masked_head(head, secrets).c_str());
        }
        // Corked, head, body and closing CR LF leave in full segments, whatever the size of
        // the writes; the attempt uncorks once the request is out.
        set_cork(c.sock->fd(), 1);
        // A failed write shows in the attempt that follows, as a connection to retry.
        (void)c.sock->write_all(head);
        debug_trace(DBG_HTTP, "Request sent.\n");
        // With http limit the next request's connection is made while this one is served.
        http_open_ahead(c);

        result = run_attempt(c, req, st, reused);

        if (st.close) {
            debug_trace(DBG_HTTP, "Forced connection close.\n");
            http_close(c);
        } else if (c.close_each) {
            debug_trace(DBG_HTTP, "Limited connection close.\n");
            http_close(c);
            // The first response brought the TLS session the early connections resume.
            http_open_ahead(c);
        }
        if (st.retry && attempt + 1 <= HTTP_MAX_ATTEMPTS) {
            ++attempt;
            continue;
        }
        if (auth_attempt + 1 <= 2 && c.auth_active && req.status == 401) {
            ++auth_attempt;
            continue;
        }
        // The proxy's challenge is answered once per request, as the server's is: a second
        // 407 means it refuses these credentials.
        if (proxy_auth_attempt + 1 <= 2 && to_proxy && c.proxy_auth_active && req.status == 407) {
            ++proxy_auth_attempt;
            continue;
        }
        if (result == HTTP_OK && wait_until_not_busy(c, req, st, busy_tries)) continue;
        break;
    }
    debug_trace(DBG_HTTP, "Req ends, status %d class %dxx, status line:\n%s\n", req.status,
                req.status_class, c.last_error.c_str());
    return result;
}
