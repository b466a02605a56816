// The parvolen binary keeping a WebDAV site through squid that asks for a login: Basic
// and Digest, plain HTTP and a CONNECT tunnel for HTTPS. A wrong or missing proxy login
// ends the run naming the proxy and the user, and no trace shows the proxy's password.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "peers/http_servers.h"
#include "peers/tls_peers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"

namespace {

constexpr int EVERY_TRACE = 1023;
const std::string REFUSED_LOGIN = "parvolen: Error: Could not authorise user on proxy.\n";

struct DavProxyAuthCli : ::testing::Test {
    temp_dir home{"proxyauth"};
    std::string why;

    std::string local() { return home / "site"; }

    run_result parvolen(const std::vector<std::string>& args, const std::string& proxy_password) {
        std::vector<std::string> argv = {PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + home.path(), "PARVOLEN_PROXY_PW=" + proxy_password});
    }

    // One WebDAV site on Apache's Basic area through the proxy; the proxy's password comes
    // from the environment. proxy_user empty: the site names none.
    void write_site(bool https, int port, const std::string& remote_root, int proxy_port,
                    const std::string& proxy_user = PROXY_USER) {
        std::string rc = "site web\n  server 127.0.0.1\n  port " + std::to_string(port) +
                         "\n  protocol " + (https ? "https" : "http") + "\n  username " + DAV_USER +
                         "\n  password \"" + DAV_PASSWORD + "\"\n  remote " + remote_root +
                         "\n  local " + local() + "\n  proxy-server 127.0.0.1\n  proxy-port " +
                         std::to_string(proxy_port) + "\n";
        if (!proxy_user.empty())
            rc += "  proxy-username " + proxy_user + "\n  proxy-password-env PARVOLEN_PROXY_PW\n";
        if (https) rc += "  tls-ca " + tls_cert_file("ca") + "\n";
        write_file(home / ".parvolenrc", rc);
        ::chmod((home / ".parvolenrc").c_str(), 0600);
        std::filesystem::create_directories(home / ".parvolen");
    }

    // The remote root, made directly (not through the proxy).
    void make_remote_root(bool https, int port, const std::string& remote_root) {
        session_params params;
        params.remote_root = "/";
        params.server = host_spec{"127.0.0.1", port, DAV_USER, DAV_PASSWORD};
        if (https) {
            params.tls_mode = 2;
            params.tls.host = "127.0.0.1";
            params.tls.ca = tls_cert_file("ca");
        }
        std::unique_ptr<remote_session> session;
        ASSERT_EQ(0, webdav_ops.open(params, {}, session));
        (void)session->dir_create(remote_root);
        session->finish();
    }
};

// The proxy's password in every form a careless program could print.
void expect_no_proxy_secret(const run_result& r, const std::string& what) {
    for (const std::string& form : {std::string(PROXY_PASSWORD), base64_encode(PROXY_PASSWORD),
                                    base64_encode(std::string(PROXY_USER) + ":" + PROXY_PASSWORD),
                                    base64_encode(std::string(DAV_USER) + ":" + DAV_PASSWORD)}) {
        EXPECT_EQ(std::string::npos, r.out.find(form))
            << what << ": standard output shows " << form;
        EXPECT_EQ(std::string::npos, r.err.find(form)) << what << ": standard error shows " << form;
    }
}

TEST_F(DavProxyAuthCli, UpdateThroughAProxyThatAsksForALogin) {
    struct proxy_case {
        const char* tag;
        int proxy_kind;
        bool https;
    };
    const proxy_case cases[] = {
        {"basic, plain", peer_squid_basic, false},
        {"digest, plain", peer_squid_digest, false},
        {"basic, tunnel", peer_squid_basic, true},
        {"digest, tunnel", peer_squid_digest, true},
    };
    for (const proxy_case& c : cases) {
        SCOPED_TRACE(c.tag);
        running_server* proxy = shared_server(c.proxy_kind, why);
        REQUIRE_SERVER(proxy, why);
        running_server* server = c.https ? shared_tls_server(tls_peer_apache, "server", why)
                                         : shared_server(peer_apache, why);
        REQUIRE_SERVER(server, why);
        const std::string area = std::string("/basic/proxy-") + (c.https ? "tls-" : "") +
                                 (c.proxy_kind == peer_squid_digest ? "digest/" : "basic/");
        std::filesystem::remove_all(local());
        std::filesystem::remove_all(home / ".parvolen");
        make_remote_root(c.https, server->port, area);
        if (HasFatalFailure()) return;
        write_site(c.https, server->port, area, proxy->port);
        write_file(local() + "/index.html", "<h1>through the proxy</h1>\n");
        write_file(local() + "/dir/a b.txt", "spaces\n");

        run_result r = parvolen({"-d", std::to_string(EVERY_TRACE), "-u", "web"}, PROXY_PASSWORD);
        EXPECT_EQ(0, r.status) << r.out << r.err.substr(0, 4000);
        EXPECT_EQ(tree_snapshot(local()), tree_snapshot(server->docroot + area));
        EXPECT_NE(std::string::npos, r.err.find("The proxy asks for a login: answering as wilma."))
            << r.err.substr(0, 4000);
        EXPECT_NE(std::string::npos, r.err.find("Proxy-Authorization: xxxx")) << c.tag;
        expect_no_proxy_secret(r, c.tag);

        // A change later: the proxy lets the known credentials through again.
        write_file(local() + "/index.html", "<h1>changed</h1>\n");
        r = parvolen({"-u", "web"}, PROXY_PASSWORD);
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(tree_snapshot(local()), tree_snapshot(server->docroot + area));
    }
}

// A wrong proxy password, and no proxy user at all: the run ends before anything reaches
// the server, with the proxy and the user named on standard error.
TEST_F(DavProxyAuthCli, RefusedProxyLoginEndsTheRun) {
    running_server* proxy = shared_server(peer_squid_basic, why);
    REQUIRE_SERVER(proxy, why);
    running_server* server = shared_server(peer_apache, why);
    REQUIRE_SERVER(server, why);
    running_server* tls_server = shared_tls_server(tls_peer_apache, "server", why);
    REQUIRE_SERVER(tls_server, why);
    const std::string refused =
        "parvolen: The proxy 127.0.0.1 refused the login of user wilma "
        "(HTTP/1.1 407 Proxy Authentication Required)\n";
    const std::string missing =
        "parvolen: The proxy 127.0.0.1 asks for a login: give the site a proxy-username and a "
        "proxy password (HTTP/1.1 407 Proxy Authentication Required)\n";
    struct refusal_case {
        const char* tag;
        bool https;
        std::string user;
        std::string message;
    };
    const refusal_case cases[] = {
        {"wrong password, plain", false, PROXY_USER, refused},
        {"wrong password, tunnel", true, PROXY_USER, refused},
        {"no proxy user, plain", false, "", missing},
        {"no proxy user, tunnel", true, "", missing},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.tag);
        const int port = c.https ? tls_server->port : server->port;
        write_site(c.https, port, "/basic/proxy-refused/", proxy->port, c.user);
        write_file(local() + "/a.html", "a\n");
        // The right password of the server, a wrong one for the proxy: the server's must
        // not show either.
        const std::string wrong = std::string(PROXY_PASSWORD) + "-wrong";
        run_result r = parvolen({"-d", std::to_string(EVERY_TRACE), "-u", "web"}, wrong);
        EXPECT_EQ(2, r.status) << r.out << r.err.substr(0, 4000);
        EXPECT_NE(std::string::npos, r.out.find(REFUSED_LOGIN)) << r.out;
        EXPECT_NE(std::string::npos, r.err.find(c.message)) << r.err.substr(0, 4000);
        EXPECT_EQ(std::string::npos, r.err.find("refused a tunnel")) << "said twice";
        EXPECT_EQ(std::string::npos, r.out.find(wrong));
        EXPECT_EQ(std::string::npos, r.err.find(wrong));
        EXPECT_EQ(std::string::npos,
                  r.err.find(base64_encode(std::string(PROXY_USER) + ":" + wrong)));
        expect_no_proxy_secret(r, c.tag);
        // Without the trace the user sees the two lines only.
        r = parvolen({"-u", "web"}, wrong);
        EXPECT_EQ(c.message, r.err);
    }
    EXPECT_FALSE(path_exists(server->docroot + "/basic/proxy-refused/a.html"));
}

}  // namespace
