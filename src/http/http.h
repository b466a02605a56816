#pragma once

// The HTTP/1.1 client under the WebDAV driver: a persistent connection (direct or through
// a proxy) held in an http_connection, a request engine, and Basic and Digest
// authentication.

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "net/net_events.h"
#include "net/net_socket.h"
#include "net/net_tls.h"
#include "net/net_transport.h"
#include "sites/driver.h"

// ---- Text operations (challenges, Authentication-Info, the DAV header) ----

/// Cuts text at every separator character outside a quoted run. A run starts at any
/// character of quotes and ends at the next same character (or the end); it stays in the
/// item with its quotes. Characters of blanks are dropped at the ends of every item.
/// An empty text gives one empty item.
std::vector<std::string> text_split(const std::string& text, char separator,
                                    const std::string& quotes, const std::string& blanks);

struct text_pair {
    std::string key;
    std::optional<std::string> value;  // none when the item has no assigner
};
/// text_split, then each item cut at its first assigner into key and value.
std::vector<text_pair> text_pairs(const std::string& text, char separator, char assigner,
                                  const std::string& quotes, const std::string& blanks);
/// text without one leading and one trailing c (each only when present).
std::string text_unwrap(const std::string& text, char c);

// ---- Encodings ----

/// Base64 (RFC 2045, '=' padding) of the bytes, taken as unsigned values.
std::string base64_encode(const std::string& bytes);

/// A running MD5 (RFC 1321) computation; copyable so a half-done digest can be saved.
struct md5_state {
    md5_state();
    md5_state(const md5_state& other);
    md5_state& operator=(const md5_state& other);
    /// Starts afresh.
    void reset();
    void feed(const void* data, std::size_t len);
    void feed(const std::string& text) { feed(text.data(), text.size()); }
    /// The 32 lowercase hex digits of the digest so far (the state itself stays usable).
    std::string hex() const;

    struct ctx_free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, ctx_free> ctx;
};

/// Lowercase hex MD5 of a text.
std::string md5_hex(const std::string& text);
/// Lowercase hex MD5 of an open file from its current position to its end; "" on a
/// read error.
std::string md5_hex_fd(int fd);

// ---- Authentication ----

enum { auth_basic = 0, auth_digest = 1, auth_none = 2 };
enum { qop_none = 0, qop_auth = 1, qop_auth_int = 2 };
enum { alg_md5 = 0, alg_md5_sess = 1, alg_unknown = 2 };

/// Basic or Digest state for the server's credentials.
struct auth_session {
    int scheme = auth_basic;
    std::string username;
    std::string password;
    std::string uri;     // the current request's escaped path
    std::string method;  // the current request's method
    int has_body = 0;
    int body_stream = -1;                      // the request body's descriptor, or -1
    const std::string* body_buffer = nullptr;  // the request body in memory, or none
    std::optional<std::string> basic;
    std::optional<std::string> unq_realm;
    std::optional<std::string> unq_nonce;
    std::optional<std::string> unq_cnonce;
    std::optional<std::string> opaque;  // exactly as received, quotes kept
    int qop = qop_none;
    int alg = alg_md5;
    unsigned nonce_count = 0;
    std::string h_a1;  // MD5-sess only
    md5_state body_hash;
    md5_state stored_digest;
};

void auth_setup(auth_session& sess, const std::string& username, const std::string& password);
void auth_teardown(auth_session& sess);
void auth_release(auth_session& sess);
void auth_begin_request(auth_session& sess, const std::string& method, const std::string& uri,
                        const std::string* body_buffer, int body_stream);
/// The Authorization value ending in CR LF, or none when no scheme is in use.
std::optional<std::string> auth_request(auth_session& sess);
/// 1 when one of the challenges in the WWW-Authenticate value was accepted, else 0.
int auth_take_challenge(auth_session& sess, const std::string& value);
void auth_feed_body(auth_session& sess, const char* block, std::size_t len);
/// 1 when the Authentication-Info value is acceptable, else 0.
int auth_check_info(auth_session& sess, const std::string& value);
/// A fresh client nonce from the system's random source.
std::string auth_new_cnonce();

// ---- Connection ----

class http_early_connection;

/// The connection state of one WebDAV session, set up by http_init.
struct http_connection {
    host_spec server_host;
    host_spec proxy_host;
    int use_proxy = 0;
    std::vector<net_address> addrs;  // of the server or the proxy, in the resolver's order
    int conn_port = 0;
    std::unique_ptr<net_transport> sock;
    int connected = 0;
    /// The open connection has carried a response already, so its peer may have
    /// closed it meanwhile.
    int reused = 0;
    int auth_active = 0;
    // The proxy's own challenge and answer, apart from the server's: Proxy-Authorization
    // goes to the proxy with plain requests and with CONNECT, never inside a tunnel.
    auth_session proxy_sess;
    int proxy_auth_active = 0;
    int proxy_login_refused = 0;  // the proxy answered 407 to its credentials, or had none
    int dav_class1 = 0;
    int mkdir_method = 0;  // 0 unknown, 1 MKDIR, -1 MKCOL only
    // The status line of a server that answered MKREF with 501 or 405: it keeps no
    // references, and no later link of the session is asked for.
    std::optional<std::string> links_refused;
    auth_session sess;
    std::string last_error;
    net_callbacks events;  // progress and connection status
    int close_each = 0;    // a new connection for every request (the site's http limit)
    // HTTPS: none for plain HTTP. Through a proxy the connection is a CONNECT tunnel to
    // the server, and the requests inside it name their path only. Shared with the
    // connections being opened ahead.
    std::shared_ptr<tls_context> tls;
    // The session of the last connection, offered by the next one (http limit opens one per
    // request; servers close kept-alive connections when they like).
    tls_session_ptr tls_resume;
    int tls_group = 0;  // the key-exchange group the server chose, offered first next time
    std::string site_name;  // named by the warning of a site that does not check its server
    long busy_wait_max_s = 30;  // the longest wait a 429 or 503 with Retry-After gets
    // With http limit: the connections being opened for the requests to come, oldest
    // first. Last, so that they are given up before anything they were made from.
    std::deque<std::unique_ptr<http_early_connection>> ahead;
};

/// One connection being opened on a thread of its own, for a request still to come, by a
/// session with http limit: its connect (and TLS handshake) overlaps the request in flight
/// instead of following it. Nothing of it reaches the user before a request takes it: what
/// opening it traced, warned and told the front end is kept in order and given out then,
/// so the trace reads as if it had been opened on the spot. One that is never taken, or
/// failed, goes silently; the request then connects the usual way, reporting as usual.
class http_early_connection {
public:
    /// Starts opening a connection as c would: its addresses, TLS context and session.
    explicit http_early_connection(const http_connection& c);
    /// Waits for the thread; a connection never taken is dropped without a word.
    ~http_early_connection();
    http_early_connection(const http_early_connection&) = delete;
    http_early_connection& operator=(const http_early_connection&) = delete;

    /// Waits for the opening to end. The open connection, with its trace, warnings and
    /// stages given out through c; or nullptr when it failed or the server has closed it
    /// since (nothing given out).
    std::unique_ptr<net_transport> take(http_connection& c);

private:
    enum { note_trace = 0, note_stage = 1, note_warning = 2 };
    struct note {
        int kind;
        int stage;
        std::string text;
    };
    void run();

    std::unique_ptr<http_connection> shadow_;  // the thread's own copy of what it needs
    std::vector<note> notes_;
    std::unique_ptr<net_transport> conn_;
    std::thread thread_;
};

constexpr const char* HTTP_PRODUCT = "parvolen/0.8.4";

/// 0, -2 the host did not resolve, -4 no connection.
int http_init(http_connection& c, const std::string& remote_root, const host_spec& server,
              const host_spec* proxy);
int http_finish(http_connection& c);
/// 0, or -4. Takes the oldest connection opened ahead when there is a usable one.
int http_connect(http_connection& c);
/// A new connection, traced and reported as it is made (the proxy's tunnel and the TLS
/// handshake included), or nullptr with the reason reported.
std::unique_ptr<net_transport> http_open(http_connection& c);
/// With http limit: starts opening the connections of the next requests, so that each is
/// ready (or nearly) when its request is due. Not through a proxy's tunnel (its login
/// belongs to the session), and over TLS only once there is a session to resume.
void http_open_ahead(http_connection& c);
/// Drops the connections opened ahead, silently.
void http_drop_ahead(http_connection& c);
/// A new TCP connection to the server or the proxy, or nullptr.
std::unique_ptr<net_transport> http_dial(http_connection& c);
/// Takes the proxy's challenge (every Proxy-Authenticate value of one answer, joined by
/// ", ") when the site names a proxy user. 1 when the next request can answer it, else 0.
int http_proxy_challenge(http_connection& c, const std::string& value);
/// The Proxy-Authorization value (ending in CR LF) for a request of method to target, or
/// none when the proxy has not asked. Traced with the secret as x characters.
std::optional<std::string> http_proxy_credentials(http_connection& c, const std::string& method,
                                                  const std::string& target,
                                                  const std::string* body_buffer = nullptr,
                                                  int body_stream = -1);
/// Marks the proxy's refusal of the login (407) and warns once, naming the proxy and the
/// user; status is the proxy's status line.
void http_proxy_refused(http_connection& c, const std::string& status);
int http_close(http_connection& c);

// ---- TLS (HTTPS) ----

struct session_params;
/// Sets up the TLS context of an HTTPS site (nothing for plain HTTP): 0, or -4 when its
/// authorities cannot be loaded (reported as a warning).
int http_tls_init(http_connection& c, const session_params& params);
/// On a fresh connection of an HTTPS site: the proxy's tunnel when there is a proxy, then
/// the handshake with the server. 0 (also for plain HTTP), or -4 with conn gone and the
/// reason reported once.
int http_tls_open(http_connection& c, std::unique_ptr<net_transport>& conn);
/// Asks the proxy on conn for a tunnel to the server, answering its challenge (407) once
/// when the site names a proxy user; conn is replaced by a new connection when the proxy
/// closed the first one. 0 when the proxy opened the tunnel, -1 with the reason in
/// c.last_error (and c.proxy_login_refused set for a refused login).
int http_proxy_tunnel(http_connection& c, std::unique_ptr<net_transport>& conn);
/// Reads the proxy's answer to CONNECT (status line and header fields). 0 for a 2xx, -1
/// otherwise, with the status line or the reason in c.last_error.
int http_read_connect_answer(http_connection& c, net_transport& conn);
/// "https://" for an HTTPS site, else "http://".
const char* http_scheme(const http_connection& c);

// ---- Requests ----

enum { body_in_buffer = 0, body_from_file = 1, no_body = 2 };

constexpr std::size_t HTTP_LINE_MAX = 5120;   // response lines: at most 5119 bytes with CR LF
constexpr std::size_t HTTP_BLOCK_MAX = 5120;  // response body blocks: at most 5119 bytes
constexpr int HTTP_MAX_ATTEMPTS = 3;

// Results of http_req_perform.
constexpr int HTTP_OK = 0;
constexpr int HTTP_FAILED = -1;
constexpr int HTTP_CONNECT_FAILED = -4;

struct http_req {
    std::string method;
    std::string uri;      // escaped path
    std::string headers;  // header lines, each ending in CR LF
    int body_kind = no_body;
    int body_stream = -1;  // the caller's descriptor for body_from_file
    std::string body_buffer;
    /// Every response header field the engine does not interpret itself.
    std::function<void(const std::string& name, const std::string& value)> header_handler;
    /// The body of a 2xx final response, block by block, then once with length 0.
    std::function<void(void* userdata, const char* block, std::size_t len)> body_reader;
    int resp_chunked = 0;
    long long resp_length = -1;
    long long resp_left = 0;
    long long chunk_left = 0;
    void* reader_userdata = nullptr;
    long long body_length = 0;
    int status = 0;
    int status_class = 0;
};

void http_req_init(http_connection& c, http_req& req, const std::string& method,
                   const std::string& path);
/// 0 exchange completed (look at status_class), -1 failed, -4 could not reconnect.
[[nodiscard]] int http_req_perform(http_connection& c, http_req& req);
void http_req_end(http_req& req);
/// 0, or -1 when the body could not be sent whole.
int http_req_sendbody(http_connection& c, http_req& req);

/// Escapes every byte but letters, digits, - _ . ! ~ * ' ( ) and / as %xx (lowercase).
std::string uri_escape(const std::string& path);
/// Appends host (an IPv6 address in brackets), and ":port" unless the port is 80.
void http_host_port(const host_spec& host, std::string& out);
/// 0 when line is a status line; sets status, status_class and last_error.
int http_parse_status(http_connection& c, http_req& req, const std::string& line);
/// Body bytes read into buf (NUL-terminated), 0 at the end of the body, -1 on failure.
long http_read_block(http_connection& c, http_req& req, char* buf, std::size_t size);
