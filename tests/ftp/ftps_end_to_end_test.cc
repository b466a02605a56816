// The parvolen binary over FTPS: whole sites kept on real servers with explicit and
// implicit TLS, and every refusal of a server ending the connection before any credential
// leaves the client (a scripted server records what it was sent).

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <filesystem>
#include <map>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ftp/ftp.h"
#include "ftp/ftp_fake_server.h"
#include "net/debug_trace.h"
#include "net/net_tls.h"
#include "peers/ftp_servers.h"
#include "peers/tls_peers.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

// The client's highest TLS version is set the way an administrator would: through the
// OpenSSL configuration the program reads at start.
std::string openssl_conf_for(const temp_dir& home, const std::string& max_version) {
    const std::string path = home / "openssl.cnf";
    write_file(path,
               "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
               "[sys]\nMaxProtocol = " +
                   max_version + "\n");
    return "OPENSSL_CONF=" + path;
}

// A site in a temporary HOME: its run-control file and local tree.
struct tls_site {
    temp_dir home{"ftpshome"};
    std::string local;
    std::vector<std::string> env;

    explicit tls_site(const std::string& rc) {
        local = home / "site";
        fs::create_directories(local);
        fs::create_directories(home / ".parvolen");
        write_file(home / ".parvolenrc", "site s\n  local " + local + "\n" + rc);
        ::chmod((home / ".parvolenrc").c_str(), 0600);
        env = {"HOME=" + home.path()};
    }
    run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, env);
    }
};

struct ftps_case {
    const char* kind;      // ftp_server_get's kind
    const char* protocol;  // the site's protocol
    bool passive;
    const char* max_version;  // the client's highest TLS version
    const char* host;
};

void PrintTo(const ftps_case& c, std::ostream* os) {
    *os << c.kind << (c.passive ? " passive " : " active ") << c.max_version << " " << c.host;
}

class FtpsEndToEnd : public ::testing::TestWithParam<ftps_case> {};

// Upload, list, fetch and synchronize over TLS, the server's tree equal to the local one
// after each step. The trace shows the TLS version, that data connections resume the
// control connection's session, and that nothing is sent in clear before the handshake.
TEST_P(FtpsEndToEnd, UpdateListFetchSynchronize) {
    const ftps_case& c = GetParam();
    FTP_SERVER_OR_SKIP(server, c.kind);
    if (std::string(c.host) == "::1") FTP_SERVER_IPV6_OR_SKIP(server);
    std::string served;
    const std::string remote = server->make_area("tls", &served);
    tls_site site("  server " + std::string(c.host) + "\n  port " + std::to_string(server->port) +
                  "\n  protocol " + c.protocol + "\n  tls-ca " + tls_cert_file("ca") +
                  "\n  username " + server->user + "\n  password " + server->password +
                  "\n  remote " + remote + "\n  ascii *.txt\n" + (c.passive ? "" : "  ftp nopasv\n"));
    site.env.push_back(openssl_conf_for(site.home, c.max_version));
    std::string big(200000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 13 % 251);
    write_file(site.local + "/index.html", "<html>\n</html>\n");
    write_file(site.local + "/notes.txt", "line one\nline two\n");
    write_file(site.local + "/img/big.bin", big);
    write_file(site.local + "/empty", "");

    run_result r = site.run({"-d", "1", "-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(tree_snapshot(site.local), tree_snapshot(served));
    EXPECT_NE(std::string::npos, r.err.find(std::string("TLS: ") + c.max_version + ", cipher"))
        << r.err;
    // vsftpd refuses data connections that do not resume (pure-ftpd does not offer to).
    if (std::string(c.kind).rfind("vsftpd", 0) == 0) {
        EXPECT_NE(std::string::npos, r.err.find("session resumed")) << r.err;
    }
    EXPECT_NE(std::string::npos, r.err.find("TLS: certificate verified for " + std::string(c.host)))
        << r.err;
    const bool implicit = std::string(c.protocol) == "ftps-implicit";
    const std::size_t user = r.err.find("> USER ");
    EXPECT_LT(r.err.find("TLS: certificate verified"), user) << r.err;
    if (!implicit) {
        EXPECT_LT(r.err.find("> AUTH TLS"), r.err.find("TLS: certificate verified"));
    }
    EXPECT_NE(std::string::npos, r.err.find("> PROT P")) << r.err;

    write_file(site.local + "/notes.txt", "line one\nline two\nline three\n");
    fs::remove(site.local + "/index.html");
    write_file(site.local + "/new.html", "new\n");
    r = site.run({"-l", "s"});
    EXPECT_NE(std::string::npos, r.out.find("/new.html")) << r.out << r.err;
    r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(tree_snapshot(site.local), tree_snapshot(served));

    // Fetch learns the server's state (a listing over TLS): nothing left to do afterwards.
    fs::remove(site.home / ".parvolen/s");
    r = site.run({"-f", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = site.run({"-l", "s"});
    EXPECT_NE(std::string::npos, r.out.find("does not need updating")) << r.out;

    // Downloads over TLS put the local tree back.
    write_file(site.local + "/notes.txt", "damaged\n");
    fs::remove(site.local + "/img/big.bin");
    r = site.run({"-s", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(tree_snapshot(served), tree_snapshot(site.local));
}

const ftps_case FTPS_CASES[] = {
    {"vsftpd-ftps", "ftps", true, "TLSv1.3", "127.0.0.1"},
    {"vsftpd-ftps", "ftps", false, "TLSv1.2", "127.0.0.1"},
    {"vsftpd-ftps-implicit", "ftps-implicit", true, "TLSv1.2", "127.0.0.1"},
    {"vsftpd-ftps-implicit", "ftps-implicit", false, "TLSv1.3", "127.0.0.1"},
    {"pure-ftpd-ftps", "ftps", true, "TLSv1.3", "127.0.0.1"},
    {"pure-ftpd-ftps", "ftps", false, "TLSv1.2", "127.0.0.1"},
    {"vsftpd-ftps", "ftps", true, "TLSv1.2", "::1"},
    {"vsftpd-ftps", "ftps", false, "TLSv1.3", "::1"},
};

std::string ftps_case_name(const ::testing::TestParamInfo<ftps_case>& p) {
    std::string n = p.param.kind;
    n += p.param.passive ? "_passive_" : "_active_";
    n += p.param.max_version;
    if (std::string(p.param.host) == "::1") n += "_ipv6";
    for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return n;
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpsEndToEnd, ::testing::ValuesIn(FTPS_CASES), ftps_case_name);

// A scripted FTPS server: greets, answers AUTH TLS with 234 (or refuses it), shakes hands
// with the given certificate, and records every line it receives, in clear and over TLS.
// A client that logs in gets "530" after PASS.
class fake_ftps_server {
public:
    fake_ftps_server(const std::string& cert, bool offers_tls)
        : peer_([this, offers_tls](int fd, int) { serve(fd, offers_tls); }) {
        ctx_.reset(SSL_CTX_new(TLS_server_method()));
        SSL_CTX_use_certificate_chain_file(ctx_.get(), tls_cert_file(cert).c_str());
        SSL_CTX_use_PrivateKey_file(ctx_.get(), tls_cert_file(cert, ".key").c_str(),
                                    SSL_FILETYPE_PEM);
        ready_ = true;
    }
    int port() const { return peer_.port(); }
    std::vector<std::string> received() {
        peer_.join();
        return log_.lines();
    }

private:
    void serve(int fd, bool offers_tls) {
        while (!ready_) std::this_thread::yield();
        peer_write(fd, "220 fake ready\r\n");
        const std::string auth = fake_read_command(fd, log_);
        if (auth.empty()) return;
        if (!offers_tls) {
            peer_write(fd, "500 AUTH not understood\r\n");
            // Whatever the client still says in clear is recorded.
            while (!fake_read_command(fd, log_).empty()) peer_write(fd, "530 Not logged in\r\n");
            return;
        }
        peer_write(fd, "234 Proceed with negotiation.\r\n");
        std::unique_ptr<SSL, ssl_free> ssl(SSL_new(ctx_.get()));
        SSL_set_fd(ssl.get(), fd);
        if (SSL_accept(ssl.get()) == 1) {
            std::string line;
            char ch;
            while (SSL_read(ssl.get(), &ch, 1) == 1) {
                line.push_back(ch);
                if (ch != '\n') continue;
                while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
                    line.pop_back();
                log_.add(line);
                const std::string reply = line.rfind("USER ", 0) == 0 ? "331 Password please\r\n"
                                                                       : "530 Login incorrect.\r\n";
                SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
                line.clear();
            }
        }
        ERR_clear_error();
    }
    std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx_;
    std::atomic<bool> ready_{false};
    command_log log_;
    loopback_peer peer_;
};

// A scripted FTPS server with implicit TLS whose sessions can be resumed on any of its
// connections (one context, one ticket key): a new control connection resumes the session
// of the last one, and says so in the trace.
TEST(FtpsResume, NewControlConnectionResumesTheSession) {
    std::unique_ptr<SSL_CTX, ssl_ctx_free> ctx(SSL_CTX_new(TLS_server_method()));
    SSL_CTX_use_certificate_chain_file(ctx.get(), tls_cert_file("server").c_str());
    SSL_CTX_use_PrivateKey_file(ctx.get(), tls_cert_file("server", ".key").c_str(),
                                SSL_FILETYPE_PEM);
    loopback_peer peer(
        [&](int fd, int) {
            std::unique_ptr<SSL, ssl_free> ssl(SSL_new(ctx.get()));
            SSL_set_fd(ssl.get(), fd);
            if (SSL_accept(ssl.get()) != 1) return;
            auto say = [&](const std::string& reply) {
                SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size()));
            };
            say("220 fake ready\r\n");
            std::string line;
            char ch;
            while (SSL_read(ssl.get(), &ch, 1) == 1) {
                line.push_back(ch);
                if (ch != '\n') continue;
                if (line.rfind("USER ", 0) == 0) say("331 Password please\r\n");
                else if (line.rfind("PASS ", 0) == 0) say("230 Logged in\r\n");
                else if (line.rfind("PWD", 0) == 0) say("257 \"/\" is the current directory\r\n");
                else if (line.rfind("QUIT", 0) == 0) say("221 Bye\r\n");
                else say("200 OK\r\n");
                line.clear();
            }
            ERR_clear_error();
        },
        3);
    session_params params;
    params.server = host_spec{"127.0.0.1", peer.port(), "fred", "secret"};
    params.tls_mode = 2;
    params.tls.host = "127.0.0.1";
    params.tls.ca = tls_cert_file("ca");
    ftp_state conn;
    ASSERT_EQ(DRIVER_OK, ftp_tls_init(conn, params));
    ASSERT_EQ(0, ftp_driver_init(conn, "/", params.server, nullptr)) << conn.error_text;
    for (int round = 0; round < 2; ++round) {
        conn.control.reset();
        conn.connected = false;
        debug_mask = DBG_SOCKET;
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(FTPR_OK, ftp_command(conn, "PWD")) << conn.error_text;
        const std::string trace = ::testing::internal::GetCapturedStderr();
        debug_mask = 0;
        EXPECT_NE(std::string::npos, trace.find(", session resumed")) << trace;
        EXPECT_NE(std::string::npos, trace.find("TLS: certificate verified")) << trace;
    }
    EXPECT_EQ(0, ftp_driver_finish(conn));
}

// The pin curl's documentation computes with the openssl program, so the check does not
// share the code under test.
std::string pin_by_openssl(const std::string& cert) {
    run_result r = run_program(
        {"bash", "-c",
         "openssl x509 -in \"$0\" -pubkey -noout | openssl pkey -pubin -outform der | "
         "openssl dgst -sha256 -binary | openssl enc -base64",
         cert});
    return "sha256//" + r.out.substr(0, r.out.find('\n'));
}

// Each certificate refused ends the update before USER (status 2, no connection) with one
// message; each accepted one leads to the login over TLS. AUTH TLS refused: nothing more
// is said in clear.
TEST(FtpsRefusals, CredentialsOnlyAfterAcceptedCertificate) {
    std::string why;
    if (tls_cert_dir(why).empty()) {
        if (peers_required()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    struct refusal_case {
        const char* tag;
        const char* cert;
        bool offers_tls;
        std::string settings;  // run-control lines
        bool accepted;
        std::string message;   // expected once on standard error
    };
    const std::string ca = "  tls-ca " + tls_cert_file("ca") + "\n";
    const refusal_case cases[] = {
        {"system store", "server", true, "", false, "is not signed by a trusted authority"},
        {"wrong name", "wrong", true, ca, false, "the certificate is not for 127.0.0.1"},
        {"expired", "expired", true, ca, false, "certificate has expired"},
        {"self-signed", "self", true, ca, false, "not signed by a trusted authority"},
        {"wrong pin", "self", true, "  tls-pin " + pin_by_openssl(tls_cert_file("server")) + "\n",
         false, "its public key matches no tls-pin of the site"},
        {"no AUTH TLS", "server", false, ca, false, "does not offer TLS (AUTH TLS refused)"},
        {"tls-ca", "server", true, ca, true, ""},
        {"right pin", "self", true, "  tls-pin " + pin_by_openssl(tls_cert_file("self")) + "\n",
         true, ""},
        {"noverify", "wrong", true, "  tls noverify\n", true,
         "the certificate of 127.0.0.1 is not checked (tls noverify in site `s'): the "
         "connection may be read or changed by others."},
        // noverify gives up the signer and the names; the pins still decide.
        {"wrong pin, noverify", "self", true,
         "  tls-pin " + pin_by_openssl(tls_cert_file("server")) + "\n  tls noverify\n", false,
         "its public key matches no tls-pin of the site"},
        {"right pin, noverify", "self", true,
         "  tls-pin " + pin_by_openssl(tls_cert_file("self")) + "\n  tls noverify\n", true,
         "the certificate of 127.0.0.1 is not checked (tls noverify in site `s'), but its "
         "public key is: only a key named by the site's tls-pin is accepted."},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.tag);
        fake_ftps_server server(c.cert, c.offers_tls);
        tls_site site("  server 127.0.0.1\n  port " + std::to_string(server.port()) +
                      "\n  protocol ftps\n  username fred\n  password s3cret\n  remote /www/\n" +
                      c.settings);
        write_file(site.local + "/a.html", "a\n");
        run_result r = site.run({"-u", "s"});
        const std::vector<std::string> got = server.received();
        ASSERT_FALSE(got.empty());
        EXPECT_EQ("AUTH TLS", got[0]);
        if (c.accepted) {
            ASSERT_GE(got.size(), 3u);
            EXPECT_EQ("USER fred", got[1]);
            EXPECT_EQ("PASS s3cret", got[2]);
            EXPECT_NE(std::string::npos, r.out.find("Could not authorise user")) << r.out;
        } else {
            EXPECT_EQ(1u, got.size()) << got.back();
            EXPECT_NE(std::string::npos, r.out.find("Could not connect to remote host")) << r.out;
            EXPECT_EQ(std::string::npos, (r.out + r.err).find("s3cret"));
        }
        EXPECT_EQ(2, r.status) << r.out << r.err;
        if (!c.message.empty()) {
            EXPECT_EQ(1u, occurrences(r.err, c.message)) << r.err;
        }
        if (!c.accepted && c.offers_tls) {
            EXPECT_NE(std::string::npos, r.err.find("Public-key pin: sha256//")) << r.err;
            EXPECT_NE(std::string::npos, r.err.find("tls-pin " + pin_by_openssl(tls_cert_file(c.cert))))
                << r.err;
        }
    }
}

}  // namespace
