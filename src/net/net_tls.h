#pragma once

// TLS for the transports: a client context built from a site's settings, and a transport
// that speaks TLS over a connected descriptor. The certificate check is done here, once
// per connection, before the connection is handed to a protocol client: a server that
// fails it never sees a user name or a password.

#include <openssl/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/net_events.h"
#include "net/net_transport.h"
#include "net/unique_fd.h"

// <openssl/ssl.h> declares it too; the whole header is not needed here.
typedef struct ssl_session_st SSL_SESSION;

// Results of tls_context::create and tls_transport::open.
constexpr int TLS_OK = 0;
constexpr int TLS_SETUP_FAILED = -1;      // the trusted authorities could not be loaded
constexpr int TLS_HANDSHAKE_FAILED = -2;  // no TLS connection (the peer, the network, a signal)
constexpr int TLS_NOT_TRUSTED = -3;       // a connection, but the certificate was refused

// How long close() waits for the peer's close_notify after sending its own.
constexpr int TLS_CLOSE_WAIT = 5;  // seconds

/// What a site says about checking its server.
struct tls_settings {
    std::string host;               // `server` as written: a DNS name or an IP address
    std::optional<std::string> ca;  // tls-ca: a file or a directory; none: the system's store
    std::vector<std::string> pins;  // tls-pin values, "sha256//BASE64"
    int noverify = 0;               // tls noverify: neither signer nor names (pins still count)
};

struct ssl_ctx_free {
    void operator()(SSL_CTX* c) const;
};
struct ssl_session_free {
    void operator()(SSL_SESSION* s) const;
};
struct ssl_free {
    void operator()(SSL* s) const;
};
/// A TLS session kept to be resumed by a later connection to the same server.
using tls_session_ptr = std::unique_ptr<SSL_SESSION, ssl_session_free>;

/// The client side of TLS for one site: trusted authorities, the lowest protocol version
/// (TLS 1.2) and how the server's certificate is judged. Every connection of the site
/// shares it.
class tls_context {
public:
    /// TLS_OK with out set, or TLS_SETUP_FAILED with the reason in error.
    [[nodiscard]] static int create(const tls_settings& settings, std::unique_ptr<tls_context>& out,
                                    std::string& error);
    tls_context(const tls_context&) = delete;
    tls_context& operator=(const tls_context&) = delete;
    class token {
        friend class tls_context;
        token() = default;
    };
    /// Only create() makes one (the token is its own).
    explicit tls_context(token) {}

    const tls_settings& settings() const { return settings_; }
    /// For a caller that must narrow the context further (the tests pin a protocol version).
    SSL_CTX* get() const { return ctx_.get(); }

private:
    tls_settings settings_;
    std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx_;
};

/// The warning printed for every connection of a site with tls noverify. pinned: the site
/// has tls-pin lines, which still decide (only the signer and the names go unchecked).
std::string tls_noverify_warning(const std::string& host, const std::string& site_name,
                                 bool pinned);

/// The pin of a DER-encoded SubjectPublicKeyInfo: "sha256//" and its base64 hash.
std::string tls_pin_of_key(const unsigned char* der, std::size_t len);

/// Another connection to keep an eye on while a handshake waits for its peer: the FTP
/// control connection, on which the server may refuse the transfer instead of ever taking
/// part in the data connection's handshake. When fd turns readable, check is called once:
/// true goes on with the handshake (no longer watching), false gives the handshake up.
struct tls_watch {
    int fd = -1;
    std::function<bool()> check;
};

/// Turns a plain connection into a TLS one (tls_transport::open over its descriptor): the
/// FTP control connection after AUTH TLS, FTP data connections, a proxy's tunnel. conn
/// is replaced on success and gone on failure. Same results as tls_transport::open.
/// group: see tls_transport::open.
[[nodiscard]] int tls_wrap(std::unique_ptr<net_transport>& conn, const tls_context& ctx,
                           SSL_SESSION* resume, std::string& error,
                           const tls_watch* watch = nullptr, int group = 0);

/// The session of conn to offer when connecting to the same server again, so that the next
/// handshake is an abbreviated one: none when conn is not TLS or its session cannot be
/// resumed. With TLS 1.3 the server's ticket comes after the handshake, so the later the
/// session is taken (after a reply was read), the better. The session is a copy, kept
/// whatever becomes of conn.
tls_session_ptr tls_resumable_session(const net_transport* conn);

/// A TLS connection over a connected descriptor. Reads come from TLS records, never from
/// the socket directly; sending a file reads it and writes it through TLS.
class tls_transport final : public net_transport {
public:
    /// Shakes hands over fd (owned from now on, closed on failure) and judges the server's
    /// certificate. resume: a session of an earlier connection to offer to the server
    /// (FTPS data connections must reuse the control connection's). TLS_OK with out set;
    /// TLS_HANDSHAKE_FAILED or TLS_NOT_TRUSTED with one message for the user in error.
    /// watch: see tls_watch. group: the key-exchange group (an OpenSSL NID) the server chose
    /// on an earlier connection, offered first: a server that wants another group than the
    /// one offered first asks again, which costs a round trip on every connection (vsftpd
    /// takes P-256 only). 0: the usual order.
    [[nodiscard]] static int open(unique_fd fd, const tls_context& ctx, SSL_SESSION* resume,
                                  std::unique_ptr<tls_transport>& out, std::string& error,
                                  const tls_watch* watch = nullptr, int group = 0);
    /// Without close(), the connection is dropped without close_notify: the peer must not
    /// take an interrupted transfer for a complete one.
    ~tls_transport() override;
    class token {
        friend class tls_transport;
        token() = default;
    };
    /// Only open() makes one (the token is its own).
    explicit tls_transport(token) {}

    int read_line(std::string& line, std::size_t max) override;
    long read_some(void* buf, std::size_t len) override;
    int peek(char& c) override;
    int write_all(const void* buf, std::size_t len) override;
    using net_transport::write_all;
    long send_file(int fd, long length, const net_callbacks* events) override;
    int waiting() override;
    bool peer_closed() override;
    int end_output() override;
    int close() override;
    int close_now() override;
    int fd() const override { return fd_.get(); }

    /// The session to resume on a later connection (it may change after the handshake:
    /// with TLS 1.3 the server sends its tickets later, read along with the first replies).
    tls_session_ptr session() const;
    /// True when the server accepted the session offered to open.
    bool session_reused() const;
    /// The key-exchange group of the handshake (an OpenSSL NID), 0 when none is known.
    int group() const;
    /// True once the peer ended its stream with close_notify (not merely by closing).
    bool clean_end() const { return clean_end_; }

private:
    // Fills the read buffer from TLS records. >0 bytes added, 0 the peer's close_notify,
    // -1 failure or an end without close_notify, -2 silence.
    long fill();
    // One TLS read of up to len bytes into dst, waiting as the readers do. Same results
    // as fill().
    long receive(void* dst, std::size_t len);
    // Waits for what SSL asked for (err is SSL_ERROR_WANT_READ or _WANT_WRITE). 1 ready,
    // 0 time-out, -1 failure or signal.
    int wait_for(int err, int seconds);

    unique_fd fd_;
    std::unique_ptr<SSL, ssl_free> ssl_;
    std::string buf_;  // received bytes not yet handed out, from buf_pos_ on
    std::size_t buf_pos_ = 0;
    bool clean_end_ = false;
    bool broken_ = false;  // a fatal TLS error: no close_notify may follow
    int output_ended_ = 0;  // end_output's result once it ran: 1 sent, -1 failed, 0 not yet
};
