#include "net/net_tls.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/net_socket.h"

void ssl_ctx_free::operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
void ssl_session_free::operator()(SSL_SESSION* s) const { SSL_SESSION_free(s); }
void ssl_free::operator()(SSL* s) const { SSL_free(s); }

namespace {

// Blocks received per TLS read into the line buffer: one whole record at most.
constexpr std::size_t TLS_READ_BLOCK = 16384;

struct x509_store_ctx_free {
    void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct general_names_free {
    void operator()(GENERAL_NAMES* n) const { GENERAL_NAMES_free(n); }
};

// OpenSSL's reason for the latest failure of this thread, and the queue cleared, so that
// an old error never shows up as the reason of a later one.
std::string ssl_error_text() {
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        std::array<char, 256> buf{};
        ERR_error_string_n(code, buf.data(), buf.size());
        // "error:0A000086:SSL routines::certificate verify failed": the reason is the
        // part after the last colon.
        text = buf.data();
        std::size_t colon = text.rfind(':');
        if (colon != std::string::npos && colon + 1 < text.size()) text = text.substr(colon + 1);
    }
    ERR_clear_error();
    return text;
}

bool is_ip_address(const std::string& host) {
    std::array<unsigned char, 16> addr{};
    return ::inet_pton(AF_INET, host.c_str(), addr.data()) == 1 ||
           ::inet_pton(AF_INET6, host.c_str(), addr.data()) == 1;
}

long now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// As net_wait_readable, for either direction and in milliseconds, and with a second
// descriptor to watch for reading (none when other is negative): the termination signals
// stay blocked between the look at the flag and the wait, which unblocks them atomically.
// 1 fd ready (an error or hang-up counts), 2 other readable, 0 time-out, -1 failure or signal.
int wait_ready_or(int fd, short events, int other, long ms) {
    sigset_t stop_signals, saved;
    sigemptyset(&stop_signals);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGABRT}) sigaddset(&stop_signals, sig);
    ::sigprocmask(SIG_BLOCK, &stop_signals, &saved);
    const long deadline = now_ms() + ms;
    int r;
    struct pollfd p[2] = {{fd, events, 0}, {other, POLLIN, 0}};
    for (;;) {
        if (signal_pending()) {
            errno = EINTR;
            r = -1;
            break;
        }
        long left = std::max(0L, deadline - now_ms());
        struct timespec ts = {left / 1000, (left % 1000) * 1000000};
        r = ::ppoll(p, 2, &ts, &saved);
        if (!(r < 0 && errno == EINTR)) break;
    }
    if (r > 0) r = p[0].revents != 0 ? 1 : 2;
    int saved_errno = errno;
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = saved_errno;
    return r;
}

int wait_ready(int fd, short events, long ms) { return wait_ready_or(fd, events, -1, ms); }

// The client sends a key share for the first group of its list only; group goes first,
// the usual ones after it.
void offer_group_first(SSL* ssl, int group) {
    std::array<int, 6> groups{group};
    std::size_t n = 1;
    for (int g : {NID_X25519, NID_X9_62_prime256v1, NID_secp384r1, NID_secp521r1, NID_X448}) {
        if (g != group) groups[n++] = g;
    }
    if (SSL_set1_groups(ssl, groups.data(), static_cast<int>(n)) != 1) ERR_clear_error();
}

int load_ca_file(X509_STORE* store, const std::string& path) {
    if (X509_STORE_load_file(store, path.c_str()) == 1) return 1;
    ERR_clear_error();
    return 0;
}

// A directory of authorities is read file by file: users drop certificates into it
// without the hash-named links OpenSSL's own directory lookup needs. The lookup is added
// too, for a directory prepared the OpenSSL way.
int load_ca(X509_STORE* store, const std::string& path, std::string& error) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        error = "tls-ca " + path + ": " + std::strerror(errno);
        return TLS_SETUP_FAILED;
    }
    int loaded = 0;
    if (S_ISDIR(st.st_mode)) {
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(path.c_str()), ::closedir);
        if (!dir) {
            error = "tls-ca " + path + ": " + std::strerror(errno);
            return TLS_SETUP_FAILED;
        }
        std::vector<std::string> names;
        while (struct dirent* e = ::readdir(dir.get())) {
            if (e->d_name[0] != '.') names.emplace_back(e->d_name);
        }
        // In name order, so that which file wins a duplicate does not depend on the
        // directory's order.
        std::sort(names.begin(), names.end());
        const std::string prefix = path.back() == '/' ? path : path + "/";
        for (const std::string& name : names) {
            struct stat fst;
            const std::string file = prefix + name;
            if (::stat(file.c_str(), &fst) == 0 && S_ISREG(fst.st_mode))
                loaded += load_ca_file(store, file);
        }
        if (X509_STORE_load_path(store, path.c_str()) != 1) ERR_clear_error();
    } else {
        loaded = load_ca_file(store, path);
    }
    if (loaded == 0) {
        error = "tls-ca " + path + ": no certificate could be read from it";
        return TLS_SETUP_FAILED;
    }
    return TLS_OK;
}

// The certificate's subject, one line, as OpenSSL prints it ("C = DE, CN = example.org").
std::string subject_text(X509* cert) {
    std::unique_ptr<BIO, int (*)(BIO*)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio) return std::string();
    X509_NAME_print_ex(bio.get(), X509_get_subject_name(cert), 0,
                       XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio.get(), &data);
    return len > 0 ? std::string(data, static_cast<std::size_t>(len)) : std::string();
}

// The DNS names and IP addresses the certificate is for ("DNS:example.org, IP:::1").
std::string names_text(X509* cert) {
    std::unique_ptr<GENERAL_NAMES, general_names_free> names(static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
    std::string text;
    const int count = names ? sk_GENERAL_NAME_num(names.get()) : 0;
    for (int i = 0; i < count; ++i) {
        const GENERAL_NAME* n = sk_GENERAL_NAME_value(names.get(), i);
        std::string one;
        if (n->type == GEN_DNS) {
            const ASN1_STRING* s = n->d.dNSName;
            one = "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                       static_cast<std::size_t>(ASN1_STRING_length(s)));
        } else if (n->type == GEN_IPADD) {
            const ASN1_STRING* s = n->d.iPAddress;
            const int len = ASN1_STRING_length(s);
            std::array<char, INET6_ADDRSTRLEN> buf{};
            const int family = len == 4 ? AF_INET : len == 16 ? AF_INET6 : 0;
            if (family != 0 &&
                ::inet_ntop(family, ASN1_STRING_get0_data(s), buf.data(), buf.size()) != nullptr)
                one = std::string("IP:") + buf.data();
        }
        if (one.empty()) continue;
        if (!text.empty()) text += ", ";
        text += one;
    }
    return text.empty() ? "(none)" : text;
}

std::string pin_of_cert(X509* cert) {
    const int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), nullptr);
    if (len <= 0) return std::string();
    std::vector<unsigned char> der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert), &p);
    return tls_pin_of_key(der.data(), der.size());
}

// The chain the server sent, checked against the context's authorities and for the host
// as the user wrote it. X509_V_OK or the first problem found.
int verify_chain(SSL* ssl, X509* leaf, const std::string& host) {
    std::unique_ptr<X509_STORE_CTX, x509_store_ctx_free> vc(X509_STORE_CTX_new());
    if (!vc) return X509_V_ERR_OUT_OF_MEM;
    X509_STORE* store = SSL_CTX_get_cert_store(SSL_get_SSL_CTX(ssl));
    if (X509_STORE_CTX_init(vc.get(), store, leaf, SSL_get_peer_cert_chain(ssl)) != 1) {
        ERR_clear_error();
        return X509_V_ERR_UNSPECIFIED;
    }
    X509_STORE_CTX_set_default(vc.get(), "ssl_server");
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(vc.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (is_ip_address(host))
        X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str());
    else
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    const int ok = X509_verify_cert(vc.get());
    ERR_clear_error();
    return ok == 1 ? X509_V_OK : X509_STORE_CTX_get_error(vc.get());
}

std::string verify_reason(int code, const std::string& host) {
    switch (code) {
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            return "the certificate is not for " + host;
        case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
        case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
        case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
        case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
            return std::string("it is not signed by a trusted authority (") +
                   X509_verify_cert_error_string(code) + ")";
        default:
            return X509_verify_cert_error_string(code);
    }
}

// Decides whether the server may be talked to. TLS_OK, or TLS_NOT_TRUSTED with the
// message for the user in error.
int judge_server(SSL* ssl, const tls_settings& settings, std::string& error) {
    X509* leaf = SSL_get0_peer_certificate(ssl);
    if (leaf == nullptr) {
        error = "TLS: the server " + settings.host + " sent no certificate.";
        return TLS_NOT_TRUSTED;
    }
    const std::string subject = subject_text(leaf);
    const std::string pin = pin_of_cert(leaf);
    debug_trace(DBG_SOCKET, "TLS: certificate subject: %s\n", subject.c_str());
    const int code = verify_chain(ssl, leaf, settings.host);
    const std::string reason = code == X509_V_OK ? "verified" : verify_reason(code, settings.host);
    // Pins decide on their own: a matching key is accepted whatever signed its certificate
    // and whatever names it holds (self-signed and shared-host certificates), and a site
    // that pins its server's key does not accept another one because an authority signed it.
    // tls noverify gives up only the signer and the names, which a pinned key never needed:
    // it must not turn the pins off.
    std::string refusal;
    if (!settings.pins.empty()) {
        if (std::find(settings.pins.begin(), settings.pins.end(), pin) != settings.pins.end()) {
            debug_trace(DBG_SOCKET, "TLS: certificate accepted by its pin %s\n", pin.c_str());
            return TLS_OK;
        }
        refusal = "its public key matches no tls-pin of the site";
    } else if (settings.noverify) {
        debug_trace(DBG_SOCKET, "TLS: certificate not checked (tls noverify): %s\n",
                    reason.c_str());
        return TLS_OK;
    } else if (code == X509_V_OK) {
        debug_trace(DBG_SOCKET, "TLS: certificate verified for %s\n", settings.host.c_str());
        return TLS_OK;
    } else {
        refusal = reason;
    }
    debug_trace(DBG_SOCKET, "TLS: certificate refused: %s\n", refusal.c_str());
    error = "TLS: the server " + settings.host + " is not trusted: " + refusal +
            ".\n  Certificate subject: " + subject + "\n  Certificate names: " + names_text(leaf) +
            "\n  Public-key pin: " + pin +
            "\n  To accept this key whatever signed it, add to the site:\n    tls-pin " + pin;
    return TLS_NOT_TRUSTED;
}

}  // namespace

std::string tls_pin_of_key(const unsigned char* der, std::size_t len) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int md_len = 0;
    if (EVP_Digest(der, len, md.data(), &md_len, EVP_sha256(), nullptr) != 1) return std::string();
    std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> b64{};
    const int n = EVP_EncodeBlock(b64.data(), md.data(), static_cast<int>(md_len));
    return "sha256//" +
           std::string(reinterpret_cast<const char*>(b64.data()), static_cast<std::size_t>(n));
}

std::string tls_noverify_warning(const std::string& host, const std::string& site_name,
                                 bool pinned) {
    const std::string head =
        "the certificate of " + host + " is not checked (tls noverify in site `" + site_name + "')";
    if (pinned)
        return head +
               ", but its public key is: only a key named by the site's tls-pin is accepted.";
    return head + ": the connection may be read or changed by others.";
}

int tls_context::create(const tls_settings& settings, std::unique_ptr<tls_context>& out,
                        std::string& error) {
    auto c = std::make_unique<tls_context>(token());
    c->settings_ = settings;
    c->ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!c->ctx_) {
        error = "TLS: " + ssl_error_text();
        return TLS_SETUP_FAILED;
    }
    SSL_CTX* ctx = c->ctx_.get();
    SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
    // The certificate is judged after the handshake (judge_server), so that a refusal can
    // say everything about the certificate, and a pin can accept what the chain does not.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    if (settings.ca) {
        if (int r = load_ca(SSL_CTX_get_cert_store(ctx), *settings.ca, error); r != TLS_OK)
            return r;
    } else if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
        error = "TLS: the system's certificate authorities: " + ssl_error_text();
        return TLS_SETUP_FAILED;
    }
    out = std::move(c);
    return TLS_OK;
}

int tls_transport::open(unique_fd fd, const tls_context& ctx, SSL_SESSION* resume,
                        std::unique_ptr<tls_transport>& out, std::string& error,
                        const tls_watch* watch, int group) {
    const tls_settings& settings = ctx.settings();
    auto t = std::make_unique<tls_transport>(token());
    t->fd_ = std::move(fd);
    const int flags = ::fcntl(t->fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(t->fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
        error = std::string("fcntl: ") + std::strerror(errno);
        return TLS_HANDSHAKE_FAILED;
    }
    ERR_clear_error();
    t->ssl_.reset(SSL_new(ctx.get()));
    SSL* ssl = t->ssl_.get();
    if (!ssl || SSL_set_fd(ssl, t->fd_.get()) != 1) {
        error = "TLS: " + ssl_error_text();
        return TLS_HANDSHAKE_FAILED;
    }
    // Server name indication carries DNS names only: an address is not a name.
    if (!is_ip_address(settings.host)) SSL_set_tlsext_host_name(ssl, settings.host.c_str());
    if (resume) SSL_set_session(ssl, resume);
    if (group != 0) offer_group_first(ssl, group);
    int watched = watch && watch->check ? watch->fd : -1;
    for (;;) {
        const int r = SSL_connect(ssl);
        if (r == 1) break;
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            const short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
            const int w =
                wait_ready_or(t->fd_.get(), events, watched, NET_READ_TIMEOUT * 1000L);
            if (w == 2) {
                watched = -1;
                if (watch->check()) continue;
                t->broken_ = true;
                error = "TLS handshake with " + settings.host + ": given up";
                return TLS_HANDSHAKE_FAILED;
            }
            if (w > 0) continue;
            error = "TLS handshake with " + settings.host + ": " +
                    (w == 0 ? "no answer" : std::strerror(errno));
            return TLS_HANDSHAKE_FAILED;
        }
        std::string why = ssl_error_text();
        if (why.empty())
            why = errno != 0 ? std::strerror(errno) : "the server closed the connection";
        t->broken_ = true;
        error = "TLS handshake with " + settings.host + " failed: " + why;
        return TLS_HANDSHAKE_FAILED;
    }
    debug_trace(DBG_SOCKET, "TLS: %s, cipher %s%s\n", SSL_get_version(ssl),
                SSL_get_cipher_name(ssl), SSL_session_reused(ssl) ? ", session resumed" : "");
    if (int r = judge_server(ssl, settings, error); r != TLS_OK) return r;
    out = std::move(t);
    return TLS_OK;
}

tls_transport::~tls_transport() = default;

int tls_transport::wait_for(int err, int seconds) {
    const short events = err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN;
    return wait_ready(fd_.get(), events, static_cast<long>(seconds) * 1000);
}

long tls_transport::fill() {
    std::array<char, TLS_READ_BLOCK> block;
    const long n = receive(block.data(), block.size());
    if (n > 0) {
        if (buf_pos_ == buf_.size()) {
            buf_.clear();
            buf_pos_ = 0;
        }
        buf_.append(block.data(), static_cast<std::size_t>(n));
    }
    return n;
}

long tls_transport::receive(void* dst, std::size_t len) {
    if (clean_end_) return 0;
    if (broken_ || !ssl_) return -1;
    const int want = static_cast<int>(std::min<std::size_t>(len, INT_MAX));
    for (;;) {
        if (signal_pending()) return -1;
        const int n = SSL_read(ssl_.get(), dst, want);
        if (n > 0) return n;
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_ZERO_RETURN) {
            clean_end_ = true;
            return 0;
        }
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            const int w = wait_for(err, NET_READ_TIMEOUT);
            if (w > 0) continue;
            if (w == 0) return -2;
            if (!signal_pending()) std::fprintf(stderr, "read: %s\n", std::strerror(errno));
            return -1;
        }
        // The stream broke off: a peer that closes without close_notify may have been cut
        // short, so what came is not known to be all.
        broken_ = true;
        std::string why = ssl_error_text();
        if (err == SSL_ERROR_SYSCALL && errno != 0) why = std::strerror(errno);
        if (!signal_pending() && !why.empty()) std::fprintf(stderr, "TLS read: %s\n", why.c_str());
        return -1;
    }
}

int tls_transport::read_line(std::string& line, std::size_t max) {
    line.clear();
    if (max == 0) return -1;
    for (;;) {
        const std::size_t avail = buf_.size() - buf_pos_;
        const std::size_t room = max - 1 - line.size();
        const char* start = buf_.data() + buf_pos_;
        const void* lf = std::memchr(start, '\n', std::min(avail, room));
        if (lf != nullptr) {
            const std::size_t take =
                static_cast<std::size_t>(static_cast<const char*>(lf) - start) + 1;
            line.append(start, take);
            buf_pos_ += take;
            return static_cast<int>(line.size());
        }
        const std::size_t take = std::min(avail, room);
        line.append(start, take);
        buf_pos_ += take;
        if (line.size() >= max - 1) return -2;
        if (fill() <= 0) return -1;
    }
}

long tls_transport::read_some(void* buf, std::size_t len) {
    if (len == 0) return 0;
    // A bulk read with nothing buffered goes straight into the caller's buffer.
    if (buf_pos_ == buf_.size() && len >= TLS_READ_BLOCK) {
        const long n = receive(buf, len);
        return n == -2 ? 0 : n;
    }
    if (buf_pos_ == buf_.size()) {
        const long n = fill();
        if (n == -2 || n == 0) return 0;
        if (n < 0) return -1;
    }
    const std::size_t take = std::min(len, buf_.size() - buf_pos_);
    std::memcpy(buf, buf_.data() + buf_pos_, take);
    buf_pos_ += take;
    return static_cast<long>(take);
}

int tls_transport::write_all(const void* buf, std::size_t len) {
    if (broken_ || !ssl_) return -1;
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        if (signal_pending()) return -1;
        const int want = static_cast<int>(std::min<std::size_t>(len, INT_MAX));
        const int n = SSL_write(ssl_.get(), p, want);
        if (n > 0) {
            p += n;
            len -= static_cast<std::size_t>(n);
            continue;
        }
        const int err = SSL_get_error(ssl_.get(), n);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            const int w = wait_for(err, NET_READ_TIMEOUT);
            if (w > 0) continue;
            if (!signal_pending())
                std::fprintf(stderr, "write: %s\n", w == 0 ? "timed out" : std::strerror(errno));
            return -1;
        }
        broken_ = true;
        std::string why = ssl_error_text();
        if (err == SSL_ERROR_SYSCALL && errno != 0) why = std::strerror(errno);
        if (!signal_pending()) std::fprintf(stderr, "write: %s\n", why.c_str());
        return -1;
    }
    return 0;
}

long tls_transport::send_file(int fd, long length, const net_callbacks* events) {
    // The same progress a plain socket's sendfile shows: one report before each NET_CHUNK
    // block, however the bytes are read and written.
    const long chunk = static_cast<long>(NET_CHUNK);
    std::vector<char> block(NET_CHUNK * NET_COPY_BLOCKS);
    long sent = 0;
    long next_report = 0;
    while (sent < length) {
        const long want = std::min(static_cast<long>(block.size()), length - sent);
        for (; next_report < sent + want; next_report += chunk) {
            if (events && events->transfer_progress) events->transfer_progress(next_report, length);
        }
        long n;
        do {
            n = signal_pending() ? (errno = EINTR, -1)
                                 : ::read(fd, block.data(), static_cast<std::size_t>(want));
        } while (n < 0 && errno == EINTR && !signal_pending());
        if (n < 0) {
            if (!signal_pending()) std::fprintf(stderr, "read: %s\n", std::strerror(errno));
            return -1;
        }
        if (n == 0) break;  // the file is shorter than it was
        if (write_all(block.data(), static_cast<std::size_t>(n)) != 0) return -1;
        sent += n;
    }
    return sent;
}

int tls_transport::peek(char& c) {
    if (buf_pos_ == buf_.size()) {
        const long n = fill();
        if (n == -2 || n == 0) return 0;
        if (n < 0) return -1;
    }
    c = buf_[buf_pos_];
    return 1;
}

int tls_transport::waiting() {
    if (buf_pos_ < buf_.size()) return 1;
    if (broken_ || clean_end_ || !ssl_) return -1;
    if (SSL_pending(ssl_.get()) > 0) return 1;
    struct pollfd p = {fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return 0;
    // Something arrived. The socket does not block, so one read takes what is there: a
    // TLS 1.3 session ticket alone leaves nothing to hand out and is no sign of a closed
    // connection; data is kept in the buffer for the next reader.
    char block[TLS_READ_BLOCK];
    const int n = SSL_read(ssl_.get(), block, sizeof block);
    if (n > 0) {
        buf_.erase(0, buf_pos_);
        buf_pos_ = 0;
        buf_.append(block, static_cast<std::size_t>(n));
        return 1;
    }
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 0;
    if (err == SSL_ERROR_ZERO_RETURN)
        clean_end_ = true;
    else
        broken_ = true;
    ERR_clear_error();
    return -1;
}

bool tls_transport::peer_closed() {
    if (buf_pos_ < buf_.size() || broken_ || clean_end_ || !ssl_) return true;
    if (SSL_pending(ssl_.get()) > 0) return true;
    struct pollfd p = {fd_.get(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) return false;
    // Something arrived: a TLS 1.3 session ticket is no reason to drop the connection,
    // anything else (data, close_notify, the end of the stream) is.
    char c;
    const int n = SSL_peek(ssl_.get(), &c, 1);
    if (n > 0) return true;
    const int err = SSL_get_error(ssl_.get(), n);
    if (err == SSL_ERROR_WANT_READ) return false;
    if (err == SSL_ERROR_ZERO_RETURN)
        clean_end_ = true;
    else
        broken_ = true;
    ERR_clear_error();
    return true;
}

int tls_transport::end_output() {
    if (output_ended_ != 0) return output_ended_ > 0 ? 0 : -1;
    if (!fd_ || !ssl_ || broken_) return 0;
    // close_notify tells the peer that everything was sent: without it a server may take an
    // upload for a cut one. It is one small record, which the socket takes at once.
    const long deadline = now_ms() + TLS_CLOSE_WAIT * 1000L;
    SSL* ssl = ssl_.get();
    output_ended_ = -1;
    for (;;) {
        const int r = SSL_shutdown(ssl);
        if (r >= 0) {
            output_ended_ = 1;
            // The end of the TCP stream follows at once, as a plain stream's close would
            // send it: some servers (vsftpd) answer an upload only once they see it, and
            // leaving it to close() would hold that answer for a round trip. Reading goes on.
            ::shutdown(fd_.get(), SHUT_WR);
            break;
        }
        const int err = SSL_get_error(ssl, r);
        if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
            wait_ready(fd_.get(), err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                       deadline - now_ms()) <= 0)
            break;
    }
    ERR_clear_error();
    return output_ended_ > 0 ? 0 : -1;
}

int tls_transport::close() {
    if (!fd_) return 0;
    int result = 0;
    if (ssl_ && !broken_) {
        // close_notify (unless end_output sent it already), then the peer's own, waited for
        // a bounded time: a server closing first may otherwise be reset while it still reads.
        const bool sent = end_output() == 0;
        if (!sent) result = -1;
        const long deadline = now_ms() + TLS_CLOSE_WAIT * 1000L;
        SSL* ssl = ssl_.get();
        std::array<char, TLS_READ_BLOCK> discard;
        while (sent && !clean_end_) {
            const int n = SSL_read(ssl, discard.data(), static_cast<int>(discard.size()));
            if (n > 0) continue;
            const int err = SSL_get_error(ssl, n);
            if (err == SSL_ERROR_ZERO_RETURN) {
                clean_end_ = true;
            } else if ((err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) ||
                       wait_ready(fd_.get(), err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN,
                                  deadline - now_ms()) <= 0) {
                break;
            }
        }
        ERR_clear_error();
    }
    ssl_.reset();
    if (fd_.close() != 0) result = -1;
    return result;
}

int tls_transport::close_now() {
    if (!fd_) return 0;
    // Sent, close_notify keeps the session resumable: OpenSSL forgets the session of a
    // connection dropped without it.
    int result = ssl_ && !broken_ ? end_output() : 0;
    ssl_.reset();
    if (fd_.close() != 0) result = -1;
    return result;
}

tls_session_ptr tls_transport::session() const {
    return tls_session_ptr(ssl_ ? SSL_get1_session(ssl_.get()) : nullptr);
}

bool tls_transport::session_reused() const { return ssl_ && SSL_session_reused(ssl_.get()) == 1; }

int tls_transport::group() const {
    if (!ssl_) return 0;
    const int nid = SSL_get_negotiated_group(ssl_.get());
    return nid > 0 ? nid : 0;
}

int tls_wrap(std::unique_ptr<net_transport>& conn, const tls_context& ctx, SSL_SESSION* resume,
             std::string& error, const tls_watch* watch, int group) {
    auto* plain = dynamic_cast<tcp_transport*>(conn.get());
    unique_fd fd = plain ? plain->release() : unique_fd();
    conn.reset();
    if (!fd) {
        // Bytes sent before the handshake could be anyone's (an attacker's injected reply
        // would otherwise be read as the server's first protected one).
        error = "TLS with " + ctx.settings().host + ": the server sent data before the handshake";
        return TLS_HANDSHAKE_FAILED;
    }
    std::unique_ptr<tls_transport> tls;
    const int r = tls_transport::open(std::move(fd), ctx, resume, tls, error, watch, group);
    if (r == TLS_OK) conn = std::move(tls);
    return r;
}

tls_session_ptr tls_resumable_session(const net_transport* conn) {
    const auto* t = dynamic_cast<const tls_transport*>(conn);
    if (!t) return tls_session_ptr();
    tls_session_ptr s = t->session();
    if (!s || SSL_SESSION_is_resumable(s.get()) != 1) return tls_session_ptr();
    // A copy: OpenSSL marks a connection's own session as not to be resumed when the
    // connection is dropped without close_notify (a lost FTP control connection), but the
    // session was sound when it was taken.
    return tls_session_ptr(SSL_SESSION_dup(s.get()));
}
