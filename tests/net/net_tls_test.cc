#include "net/net_tls.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_socket.h"
#include "peers/tls_peers.h"
#include "test_util.h"

namespace {

// Gives an empty descriptor when the connection is refused, so callers test the result itself. A
// failed socket() ends the same way, because connect() then fails on the invalid descriptor.
unique_fd connect_loopback(int port) {
    unique_fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
    return fd;
}

// The pin as curl's documentation computes it, with the openssl program: a check of the
// pin this code computes that does not share its code.
std::string pin_by_openssl(const std::string& cert) {
    // The certificate path is passed as an argument after the script, which bash exposes as $0. It
    // is therefore never parsed as shell text, and spaces or quotes in it do no harm.
    run_result r =
        run_program({"bash", "-c",
                     "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
                     "openssl dgst -sha256 -binary | openssl enc -base64",
                     cert});
    // A SHA-256 digest is 32 bytes, 44 characters in base64, which openssl prints on one line;
    // cutting at the first newline drops just the line end. If the pipeline printed nothing, the
    // pin is the bare prefix and the comparisons that use it fail.
    std::string b64 = r.out.substr(0, r.out.find('\n'));
    return "sha256//" + b64;
}

// FAIL and GTEST_SKIP work by returning from the enclosing function, so this has to stand directly
// in the test body; in a helper it would leave the helper and let the test run on. It also
// declares certs_why there, so it can be used once per scope.
#define CERTS_OR_SKIP()                            \
    std::string certs_why;                         \
    if (tls_cert_dir(certs_why).empty()) {         \
        if (peers_required()) FAIL() << certs_why; \
        GTEST_SKIP() << certs_why;                 \
    }

// The outcome of one open_tls call. The transport is set when status is TLS_OK; otherwise error
// holds the text the tests compare.
struct open_result {
    int status = -1;
    std::string error;
    std::unique_ptr<tls_transport> transport;
};

// The three steps stop at the first failure, and status and error come from the step that failed.
// The context is local and gone on return, so the transport handed back must keep working without
// it. A max_version of 0 leaves the context's own limit in place.
open_result open_tls(int port, const tls_settings& settings, int max_version = 0,
                     SSL_SESSION* resume = nullptr) {
    open_result r;
    std::unique_ptr<tls_context> ctx;
    r.status = tls_context::create(settings, ctx, r.error);
    if (r.status != TLS_OK) return r;
    // Has to come before the transport is opened: OpenSSL copies the version limits from the
    // context when a connection object is made, and later changes to the context do not reach it.
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx->get(), max_version);
    unique_fd fd = connect_loopback(port);
    if (!fd) {
        r.status = -100;
        r.error = "no TCP connection";
        return r;
    }
    r.status = tls_transport::open(std::move(fd), *ctx, resume, r.transport, r.error);
    return r;
}

// One HTTP request over the transport; the status line of the answer.
std::string http_status(tls_transport& t, const std::string& host) {
    // HEAD is used because its answer has no body: once the headers are read, nothing of this
    // answer is left over and the connection can be closed or used again. The loop stops at the
    // blank line, whose "\r\n" counts 2, and also on the negative results of a failed read.
    if (t.write_all("HEAD / HTTP/1.1\r\nHost: " + host + "\r\n\r\n") != 0) return "write failed";
    std::string line;
    if (t.read_line(line, 1024) < 0) return "read failed";
    std::string header;
    while (t.read_line(header, 1024) > 2) {
    }
    return line;
}

// A TLS server in a thread on 127.0.0.1, for what real servers will not do on request:
// accepts one connection with the test authority's server certificate and runs the
// handler on it.
class tls_script_peer {
public:
    using handler_fn = std::function<void(SSL*)>;
    // The thread's callback captures this and may run as soon as peer_ is constructed, which is
    // before the constructor body has filled ctx_. ready_ holds it back until then.
    tls_script_peer(handler_fn handler, int max_version = 0)
        : peer_([this, handler = std::move(handler)](int fd, int) { serve(fd, handler); }) {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate_chain_file(ctx_.get(), tls_cert_file("server").c_str());
        SSL_CTX_use_PrivateKey_file(ctx_.get(), tls_cert_file("server", ".key").c_str(),
                                    SSL_FILETYPE_PEM);
        if (max_version != 0) SSL_CTX_set_max_proto_version(ctx_.get(), max_version);
        // Must stay the last statement: the atomic store publishes the finished context to the
        // waiting thread.
        ready_ = true;
    }
    int port() const { return peer_.port(); }
    void join() { peer_.join(); }

private:
    // Runs in the peer's thread. The handler is called after a completed handshake; a failed one
    // just ends the connection, and the client side of the test sees the error. SSL_set_fd does
    // not hand over ownership, so freeing the SSL object leaves the descriptor open.
    void serve(int fd, const handler_fn& handler) {
        while (!ready_) std::this_thread::yield();
        std::unique_ptr<SSL, ssl_free> ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) == 1) handler(ssl.get());
        ERR_clear_error();
    }
    std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx_;
    std::atomic<bool> ready_{false};
    // Declared last so that it is constructed after ctx_ and ready_ and destroyed before them,
    // since its callback uses both.
    loopback_peer peer_;
};

// debug_mask is global to the process. Clearing it on both sides keeps one test's tracing out of
// the next, even when an assertion returns early.
class NetTls : public ::testing::Test {
protected:
    void SetUp() override { debug_mask = 0; }
    void TearDown() override { debug_mask = 0; }
};

// Every way a certificate is accepted or refused, against Apache serving each kind of
// certificate. A refusal names the host, the reason, the certificate and its pin, with the
// line that would accept it.
TEST_F(NetTls, ServerCertificatesAreJudged) {
    CERTS_OR_SKIP();
    const std::string ca = tls_cert_file("ca");
    temp_dir ca_dir("cadir");
    std::filesystem::copy_file(ca, ca_dir / "authority.crt");
    write_file(ca_dir / "notes.txt", "not a certificate\n");
    struct judge_case {
        const char* what;
        const char* cert;  // what the server presents
        const char* host;
        std::optional<std::string> ca;
        std::vector<std::string> pins;
        int noverify;
        int status;
        const char* reason;  // in the refusal
    };
    const std::string server_pin = pin_by_openssl(tls_cert_file("server"));
    const std::string self_pin = pin_by_openssl(tls_cert_file("self"));
    const judge_case cases[] = {
        {"authority file, address", "server", "127.0.0.1", ca, {}, 0, TLS_OK, nullptr},
        {"authority file, name", "server", "localhost", ca, {}, 0, TLS_OK, nullptr},
        {"authority directory", "server", "localhost", ca_dir.path(), {}, 0, TLS_OK, nullptr},
        {"system store",
         "server",
         "localhost",
         std::nullopt,
         {},
         0,
         TLS_NOT_TRUSTED,
         "it is not signed by a trusted authority (unable to get local issuer certificate)"},
        {"wrong name",
         "wrong",
         "localhost",
         ca,
         {},
         0,
         TLS_NOT_TRUSTED,
         "the certificate is not for localhost"},
        {"wrong address",
         "wrong",
         "127.0.0.1",
         ca,
         {},
         0,
         TLS_NOT_TRUSTED,
         "the certificate is not for 127.0.0.1"},
        {"expired", "expired", "localhost", ca, {}, 0, TLS_NOT_TRUSTED, "certificate has expired"},
        {"self-signed",
         "self",
         "localhost",
         ca,
         {},
         0,
         TLS_NOT_TRUSTED,
         "it is not signed by a trusted authority (self-signed certificate)"},
        {"self-signed, its pin", "self", "localhost", std::nullopt, {self_pin}, 0, TLS_OK, nullptr},
        {"self-signed, one of two pins",
         "self",
         "localhost",
         std::nullopt,
         {server_pin, self_pin},
         0,
         TLS_OK,
         nullptr},
        {"wrong name, its pin",
         "wrong",
         "localhost",
         std::nullopt,
         {pin_by_openssl(tls_cert_file("wrong"))},
         0,
         TLS_OK,
         nullptr},
        {"valid chain, other pin",
         "server",
         "localhost",
         ca,
         {self_pin},
         0,
         TLS_NOT_TRUSTED,
         "its public key matches no tls-pin of the site"},
        {"self-signed, other pin",
         "self",
         "localhost",
         std::nullopt,
         {server_pin},
         0,
         TLS_NOT_TRUSTED,
         "its public key matches no tls-pin of the site"},
        {"noverify, self-signed", "self", "localhost", std::nullopt, {}, 1, TLS_OK, nullptr},
        {"noverify, expired", "expired", "127.0.0.1", std::nullopt, {}, 1, TLS_OK, nullptr},
        // noverify gives up the signer and the names, never the pins.
        {"noverify, self-signed, its pin",
         "self",
         "localhost",
         std::nullopt,
         {self_pin},
         1,
         TLS_OK,
         nullptr},
        {"noverify, self-signed, other pin",
         "self",
         "localhost",
         std::nullopt,
         {server_pin},
         1,
         TLS_NOT_TRUSTED,
         "its public key matches no tls-pin of the site"},
        {"noverify, valid chain, other pin",
         "server",
         "localhost",
         ca,
         {self_pin},
         1,
         TLS_NOT_TRUSTED,
         "its public key matches no tls-pin of the site"},
    };
    for (const judge_case& c : cases) {
        std::string why;
        running_server* server = shared_tls_server(tls_peer_apache, c.cert, why);
        REQUIRE_SERVER(server, why);
        tls_settings settings;
        settings.host = c.host;
        settings.ca = c.ca;
        settings.pins = c.pins;
        settings.noverify = c.noverify;
        open_result r = open_tls(server->port, settings);
        ASSERT_EQ(c.status, r.status) << c.what << ": " << r.error;
        if (c.status == TLS_OK) {
            ASSERT_TRUE(r.transport) << c.what;
            EXPECT_EQ(0u, http_status(*r.transport, c.host).find("HTTP/1.1 ")) << c.what;
            EXPECT_EQ(0, r.transport->close()) << c.what;
            continue;
        }
        EXPECT_FALSE(r.transport) << c.what;
        const std::string pin = pin_by_openssl(tls_cert_file(c.cert));
        EXPECT_EQ(
            "TLS: the server " + std::string(c.host) + " is not trusted: " + c.reason +
                ".\n  Certificate subject: CN = parvolen " + c.cert + "\n  Certificate names: " +
                (std::string(c.cert) == "wrong" ? "DNS:wrong.invalid"
                                                : "DNS:localhost, IP:127.0.0.1, IP:::1") +
                "\n  Public-key pin: " + pin +
                "\n  To accept this key whatever signed it, add to the site:\n    tls-pin " + pin,
            r.error)
            << c.what;
    }
}

// Needs no server, since creating the context already fails. Together with the directory case
// above it fixes the rule: a stray file beside a good certificate is tolerated, but a source that
// yields no certificate at all is an error.
TEST_F(NetTls, AuthoritiesThatCannotBeReadStopTheSetUp) {
    temp_dir dir("badca");
    write_file(dir / "empty.pem", "no certificate here\n");
    std::filesystem::create_directories(dir / "nothing");
    struct setup_case {
        std::string ca;
        std::string error;
    };
    const setup_case cases[] = {
        {dir / "missing.pem", "tls-ca " + (dir / "missing.pem") + ": No such file or directory"},
        {dir / "empty.pem",
         "tls-ca " + (dir / "empty.pem") + ": no certificate could be read from it"},
        {dir / "nothing", "tls-ca " + (dir / "nothing") + ": no certificate could be read from it"},
    };
    for (const setup_case& c : cases) {
        tls_settings settings;
        settings.host = "localhost";
        settings.ca = c.ca;
        std::unique_ptr<tls_context> ctx;
        std::string error;
        EXPECT_EQ(TLS_SETUP_FAILED, tls_context::create(settings, ctx, error)) << c.ca;
        EXPECT_EQ(c.error, error);
        EXPECT_FALSE(ctx);
    }
}

// Both protocol versions a server may pick, and never one below TLS 1.2. The trace shows
// the version, the cipher, the subject and the verdict.
TEST_F(NetTls, VersionsAndTrace) {
    CERTS_OR_SKIP();
    std::string why;
    running_server* server = shared_tls_server(tls_peer_apache, "server", why);
    REQUIRE_SERVER(server, why);
    tls_settings settings;
    settings.host = "localhost";
    settings.ca = tls_cert_file("ca");
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        const std::string name = version == TLS1_2_VERSION ? "TLSv1.2" : "TLSv1.3";
        // Switched on just around the opening, so the captured text is the handshake's trace
        // alone. That lets the check below require the version line at position 0.
        debug_mask = DBG_SOCKET;
        ::testing::internal::CaptureStderr();
        open_result r = open_tls(server->port, settings, version);
        const std::string trace = ::testing::internal::GetCapturedStderr();
        debug_mask = 0;
        ASSERT_EQ(TLS_OK, r.status) << r.error;
        EXPECT_EQ(0u, trace.find("TLS: " + name + ", cipher ")) << trace;
        EXPECT_NE(std::string::npos, trace.find("\nTLS: certificate subject: CN = parvolen server\n"
                                                "TLS: certificate verified for localhost\n"))
            << trace;
        EXPECT_EQ(0u, http_status(*r.transport, "localhost").find("HTTP/1.1 "));
        EXPECT_EQ(0, r.transport->close());
    }
    // A client limited to TLS 1.1 finds nothing it may use.
    std::unique_ptr<tls_context> ctx;
    std::string error;
    ASSERT_EQ(TLS_OK, tls_context::create(settings, ctx, error));
    // Set on the context directly, under its TLS 1.2 minimum, which leaves an empty range of
    // versions.
    SSL_CTX_set_max_proto_version(ctx->get(), TLS1_1_VERSION);
    std::unique_ptr<tls_transport> t;
    EXPECT_EQ(TLS_HANDSHAKE_FAILED,
              tls_transport::open(connect_loopback(server->port), *ctx, nullptr, t, error));
    EXPECT_EQ(0u, error.find("TLS handshake with localhost failed: ")) << error;
}

// A second connection offered the first one's session resumes it (FTPS data connections
// depend on it); with TLS 1.3 the session is only known after the first reads.
TEST_F(NetTls, SessionsResume) {
    CERTS_OR_SKIP();
    std::string why;
    running_server* server = shared_tls_server(tls_peer_apache, "server", why);
    REQUIRE_SERVER(server, why);
    tls_settings settings;
    settings.host = "127.0.0.1";
    settings.ca = tls_cert_file("ca");
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        open_result first = open_tls(server->port, settings, version);
        ASSERT_EQ(TLS_OK, first.status) << first.error;
        EXPECT_FALSE(first.transport->session_reused());
        // The request is not only a check: its reads are what bring in the TLS 1.3 ticket, so it
        // must come before session() is asked for.
        EXPECT_EQ(0u, http_status(*first.transport, "localhost").find("HTTP/1.1 "));
        tls_session_ptr session = first.transport->session();
        ASSERT_TRUE(session);
        // open_tls builds a new context for this connection, so resumption can come only from the
        // session passed in, not from a cache shared with the first. The first connection stays
        // open meanwhile, as an FTPS control connection does beside its data connection.
        open_result second = open_tls(server->port, settings, version, session.get());
        ASSERT_EQ(TLS_OK, second.status) << second.error;
        EXPECT_TRUE(second.transport->session_reused()) << version;
        EXPECT_EQ(0u, http_status(*second.transport, "localhost").find("HTTP/1.1 "));
        EXPECT_EQ(0, second.transport->close());
        EXPECT_EQ(0, first.transport->close());
    }
}

// A file sent through TLS arrives whole, with one progress report per 5120-byte block
// started, as over a plain socket.
TEST_F(NetTls, SendFileReportsBlocksAndArrivesWhole) {
    CERTS_OR_SKIP();
    std::string why;
    running_server* server = shared_tls_server(tls_peer_apache, "server", why);
    REQUIRE_SERVER(server, why);
    temp_dir dir("tlsput");
    std::string body;
    // The 26-letter pattern does not divide the block size: 5120 % 26 is 24, so the second block
    // starts with 'y' and the third with 'w'. A block sent twice or out of order would therefore
    // show in the comparison.
    for (int i = 0; i < 12000; ++i) body += static_cast<char>('a' + i % 26);
    write_file(dir / "body", body);
    tls_settings settings;
    settings.host = "localhost";
    settings.ca = tls_cert_file("ca");
    open_result r = open_tls(server->port, settings);
    ASSERT_EQ(TLS_OK, r.status) << r.error;
    ASSERT_EQ(0, r.transport->write_all("PUT /sent.bin HTTP/1.1\r\nHost: localhost\r\n"
                                        "Content-Length: 12000\r\n\r\n"));
    unique_fd file{::open((dir / "body").c_str(), O_RDONLY)};
    std::vector<std::pair<long, long>> reports;
    net_callbacks events;
    events.transfer_progress = [&reports](long done, long total) {
        reports.emplace_back(done, total);
    };
    EXPECT_EQ(12000, r.transport->send_file(file.get(), 12000, &events));
    // 12000 bytes are blocks of 5120, 5120 and 1760. Each report gives the bytes done before its
    // block, hence 0, 5120 and 10240, and there is no closing report at 12000.
    const std::vector<std::pair<long, long>> expected = {{0, 12000}, {5120, 12000}, {10240, 12000}};
    EXPECT_EQ(expected, reports);
    std::string status;
    ASSERT_GT(r.transport->read_line(status, 1024), 0);
    // Reading the answer first also makes sure the server has finished with the upload before the
    // file is compared. 201 means the file was newly created, so the name must not exist in the
    // document root beforehand.
    EXPECT_EQ(0u, status.find("HTTP/1.1 201")) << status;
    EXPECT_EQ(0, r.transport->close());
    EXPECT_EQ(body, read_file(server->docroot + "/sent.bin"));
}

// The readers share one buffer: a line, then exact bytes, then whatever is left; a line
// longer than the limit comes back cut with -2.
TEST_F(NetTls, ReadersShareTheBuffer) {
    CERTS_OR_SKIP();
    tls_script_peer peer([](SSL* ssl) {
        // Sent with a single write, so what one reader leaves over must be kept for the next one.
        const std::string text = "first line\r\nEXACT" + std::string(20, 'x') + "\nrest";
        SSL_write(ssl, text.data(), static_cast<int>(text.size()));
        SSL_shutdown(ssl);
    });
    tls_settings settings;
    settings.host = "localhost";
    settings.ca = tls_cert_file("ca");
    open_result r = open_tls(peer.port(), settings);
    ASSERT_EQ(TLS_OK, r.status) << r.error;
    std::string line;
    // The count includes the line end: 10 characters and "\r\n".
    EXPECT_EQ(12, r.transport->read_line(line, 100));
    EXPECT_EQ("first line\r\n", line);
    char exact[5];
    EXPECT_EQ(0, r.transport->read_exact(exact, sizeof exact));
    EXPECT_EQ("EXACT", std::string(exact, sizeof exact));
    // A limit of 11 yields 10 characters. The rest of the line is not lost: the next call returns
    // the other 10 and the newline, 11 in all.
    EXPECT_EQ(-2, r.transport->read_line(line, 11));
    EXPECT_EQ(std::string(10, 'x'), line);
    EXPECT_EQ(11, r.transport->read_line(line, 100));
    std::array<char, 64> rest{};
    EXPECT_EQ(4, r.transport->read_some(rest.data(), rest.size()));
    EXPECT_EQ("rest", std::string(rest.data(), 4));
    // 0 stands for an orderly end, as the peer sent close_notify. read_line, which has no line to
    // give at that point, reports the same end as -1.
    EXPECT_EQ(0, r.transport->read_some(rest.data(), rest.size()));
    EXPECT_TRUE(r.transport->clean_end());
    EXPECT_EQ(-1, r.transport->read_line(line, 100));
    EXPECT_EQ(0, r.transport->close());
    peer.join();
}

// close() sends close_notify and waits for the peer's; dropping the transport without
// close() must not, so that the peer never takes a cut transfer for a whole one.
TEST_F(NetTls, CloseNotifyOnlyOnClose) {
    CERTS_OR_SKIP();
    for (bool orderly : {true, false}) {
        // Declared before the peer so that it outlives the thread that writes to it.
        std::atomic<int> end{0};  // 1 close_notify, 2 the stream just stopped
        tls_script_peer peer([&end](SSL* ssl) {
            std::array<char, 256> buf;
            int n;
            while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) {
            }
            // OpenSSL returns SSL_ERROR_ZERO_RETURN when close_notify arrived; a bare end of the
            // stream gives another error.
            end = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 1 : 2;
            // Answers the client's close_notify, which close() is waiting for.
            if (end == 1) SSL_shutdown(ssl);
        });
        tls_settings settings;
        settings.host = "localhost";
        settings.ca = tls_cert_file("ca");
        open_result r = open_tls(peer.port(), settings);
        ASSERT_EQ(TLS_OK, r.status) << r.error;
        ASSERT_EQ(0, r.transport->write_all("some data"));
        if (orderly) {
            EXPECT_EQ(0, r.transport->close());
            EXPECT_TRUE(r.transport->clean_end());
            EXPECT_EQ(-1, r.transport->fd());
        } else {
            r.transport.reset();
        }
        // The handler stores its verdict just before it ends, so end may be read only after the
        // join.
        peer.join();
        EXPECT_EQ(orderly ? 1 : 2, end.load()) << orderly;
    }
}

// end_output sends close_notify at once and waits for nothing: the peer sees the end of the
// data, and the end of the TCP stream (some servers answer only then), while the connection
// is still open. close() then waits for the peer's close_notify
// (and sends no second one); close_now() does not wait for it. A peer that holds its own
// close_notify back until told shows which one waited.
TEST_F(NetTls, EndOutputThenCloseWaitsOnlyWhenAsked) {
    CERTS_OR_SKIP();
    for (bool wait : {true, false}) {
        SCOPED_TRACE(wait ? "close" : "close_now");
        std::atomic<int> end{0};  // 1 close_notify, 2 the stream just stopped
        std::atomic<bool> stream_ended{false};
        std::atomic<bool> answer{false};
        std::atomic<int> after{0};  // what came after the client's close_notify: 1 nothing more
        tls_script_peer peer([&, wait](SSL* ssl) {
            std::array<char, 256> buf;
            int n;
            while ((n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()))) > 0) {
            }
            const int how = SSL_get_error(ssl, n) == SSL_ERROR_ZERO_RETURN ? 1 : 2;
            pollfd p{SSL_get_fd(ssl), POLLIN, 0};
            char peek;
            stream_ended = ::poll(&p, 1, 1000) == 1 && ::recv(p.fd, &peek, 1, MSG_PEEK) == 0;
            end = how;
            while (!answer) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            if (wait) SSL_shutdown(ssl);
            // A second close_notify would be a record after the first; the client's close
            // ends the stream (close_now may leave a ticket unread: then with a reset).
            char c;
            after = ::recv(SSL_get_fd(ssl), &c, 1, 0) > 0 ? 2 : 1;
        });
        tls_settings settings;
        settings.host = "localhost";
        settings.ca = tls_cert_file("ca");
        open_result r = open_tls(peer.port(), settings);
        ASSERT_EQ(TLS_OK, r.status) << r.error;
        ASSERT_EQ(0, r.transport->write_all("some data"));
        ASSERT_EQ(0, r.transport->end_output());
        for (int i = 0; i < 500 && end == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        EXPECT_EQ(1, end.load());
        EXPECT_TRUE(stream_ended.load());
        EXPECT_NE(-1, r.transport->fd());
        if (wait) {
            std::thread later([&answer] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                answer = true;
            });
            EXPECT_EQ(0, r.transport->close());
            // close() came back only once the peer had answered.
            EXPECT_TRUE(answer.load());
            EXPECT_TRUE(r.transport->clean_end());
            later.join();
        } else {
            EXPECT_EQ(0, r.transport->close_now());
            EXPECT_FALSE(answer.load());
            EXPECT_FALSE(r.transport->clean_end());
            answer = true;
        }
        EXPECT_EQ(-1, r.transport->fd());
        peer.join();
        EXPECT_EQ(1, after.load());
    }
}

// A stream that stops without close_notify may have been cut: the read fails instead of
// looking like the end of the data.
TEST_F(NetTls, EndWithoutCloseNotifyIsAFailure) {
    CERTS_OR_SKIP();
    tls_script_peer peer([](SSL* ssl) {
        SSL_write(ssl, "partial", 7);
        ::shutdown(SSL_get_fd(ssl), SHUT_RDWR);
    });
    tls_settings settings;
    settings.host = "localhost";
    settings.ca = tls_cert_file("ca");
    open_result r = open_tls(peer.port(), settings);
    ASSERT_EQ(TLS_OK, r.status) << r.error;
    std::array<char, 64> buf{};
    EXPECT_EQ(7, r.transport->read_some(buf.data(), buf.size()));
    ::testing::internal::CaptureStderr();
    // The same call gives 0 after a close_notify. Stderr is captured around it so that a message
    // about the failure stays out of the test output.
    EXPECT_EQ(-1, r.transport->read_some(buf.data(), buf.size()));
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(r.transport->clean_end());
    EXPECT_TRUE(r.transport->peer_closed());
    peer.join();
}

// An idle connection is usable until the peer ends it; a TLS 1.3 session ticket arriving
// on it is not a reason to drop it.
TEST_F(NetTls, PeerClosedSeesTheEndButNotTickets) {
    CERTS_OR_SKIP();
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        std::atomic<bool> go_on{false};
        // The version is capped on the server here, while the client offers its full range. The
        // handler then stays silent until go_on, so nothing but tickets can reach the client.
        tls_script_peer peer(
            [&go_on](SSL* ssl) {
                while (!go_on) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                SSL_shutdown(ssl);
            },
            version);
        tls_settings settings;
        settings.host = "localhost";
        settings.ca = tls_cert_file("ca");
        open_result r = open_tls(peer.port(), settings);
        ASSERT_EQ(TLS_OK, r.status) << r.error;
        // Gives the TLS 1.3 tickets time to arrive. They make the socket readable, so a check that
        // looked at readability alone would report the connection as closed.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(r.transport->peer_closed()) << version;
        // Must precede the join, as the handler loops until it sees this.
        go_on = true;
        peer.join();
        bool closed = false;
        // The end may take a moment to become visible, so it is polled for up to 200 times 10 ms,
        // about two seconds.
        for (int i = 0; i < 200 && !closed; ++i) {
            closed = r.transport->peer_closed();
            if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(closed) << version;
    }
}

// A peer that does not speak TLS fails the handshake, it does not hang it.
TEST_F(NetTls, PlainPeerFailsTheHandshake) {
    CERTS_OR_SKIP();
    // The greeting arrives where the client expects the server's handshake message, so the client
    // can tell at once that this is not TLS.
    loopback_peer peer([](int fd, int) {
        peer_write(fd, "220 plain FTP here\r\n");
        peer_read_line(fd);
    });
    tls_settings settings;
    settings.host = "localhost";
    settings.ca = tls_cert_file("ca");
    open_result r = open_tls(peer.port(), settings);
    EXPECT_EQ(TLS_HANDSHAKE_FAILED, r.status);
    EXPECT_EQ(0u, r.error.find("TLS handshake with localhost failed: ")) << r.error;
    EXPECT_FALSE(r.transport);
    peer.join();
}

TEST(NetTlsText, NoverifyWarningNamesHostAndSite) {
    EXPECT_EQ(
        "the certificate of ftp.example.org is not checked (tls noverify in site `web'): the "
        "connection may be read or changed by others.",
        tls_noverify_warning("ftp.example.org", "web", false));
    EXPECT_EQ(
        "the certificate of ftp.example.org is not checked (tls noverify in site `web'), but its "
        "public key is: only a key named by the site's tls-pin is accepted.",
        tls_noverify_warning("ftp.example.org", "web", true));
}

}  // namespace

namespace {

// A server that takes P-256 only for the key exchange, as vsftpd does, asks again (a second
// ClientHello, one round trip more) when the client offers another group first. The group
// the server chose on one connection, offered first on the next, saves that round trip.
TEST(NetTlsGroup, TheServersGroupOfferedFirstSavesTheRetry) {
    CERTS_OR_SKIP();
    std::unique_ptr<SSL_CTX, ssl_ctx_free> server_ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(server_ctx.get(), tls_cert_file("server").c_str());
    SSL_CTX_use_PrivateKey_file(server_ctx.get(), tls_cert_file("server", ".key").c_str(),
                                SSL_FILETYPE_PEM);
    ASSERT_EQ(1, SSL_CTX_set1_groups_list(server_ctx.get(), "P-256"));
    std::atomic<int> hellos{0};
    SSL_CTX_set_client_hello_cb(
        server_ctx.get(),
        [](SSL*, int*, void* arg) {
            ++*static_cast<std::atomic<int>*>(arg);
            return SSL_CLIENT_HELLO_SUCCESS;
        },
        &hellos);
    loopback_peer peer(
        [&](int fd, int) {
            std::unique_ptr<SSL, ssl_free> ssl(SSL_new(server_ctx.get()));
            SSL_set_fd(ssl.get(), fd);
            if (SSL_accept(ssl.get()) == 1) SSL_shutdown(ssl.get());
            ERR_clear_error();
        },
        2);
    tls_settings settings;
    settings.host = "127.0.0.1";
    settings.ca = tls_cert_file("ca");
    std::unique_ptr<tls_context> ctx;
    std::string error;
    ASSERT_EQ(TLS_OK, tls_context::create(settings, ctx, error)) << error;
    std::unique_ptr<tls_transport> first, second;
    ASSERT_EQ(TLS_OK, tls_transport::open(connect_loopback(peer.port()), *ctx, nullptr, first,
                                          error))
        << error;
    EXPECT_EQ(2, hellos.load());
    EXPECT_EQ(NID_X9_62_prime256v1, first->group());
    ASSERT_EQ(TLS_OK, tls_transport::open(connect_loopback(peer.port()), *ctx, nullptr, second,
                                          error, nullptr, first->group()))
        << error;
    EXPECT_EQ(3, hellos.load());
    first.reset();
    second.reset();
    peer.join();
}

}  // namespace
