// A proxy that asks for a login (407 with Proxy-Authenticate): its credentials go to it on
// plain requests and on CONNECT, apart from the server's, and only after it asked.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/http_fake.h"
#include "net/debug_trace.h"

namespace {

// Kept apart from the server's fred login so that a mix-up of the two would show in the recorded
// requests.
const std::string PROXY_USER = "pu";
const std::string PROXY_PASSWORD = "proxy secret";
// Basic credentials of pu:proxy secret.
const std::string PROXY_BASIC = "Basic cHU6cHJveHkgc2VjcmV0";

// The extra argument must hold whole header lines, each ending in CR LF, because http_reply puts
// Content-Length straight after it. The body is 19 bytes, so the reply says Content-Length: 19 and
// the client can tell where the refusal ends.
std::string proxy_407(const std::string& challenge, const std::string& extra = "") {
    return http_reply("407 Proxy Authentication Required",
                      "Proxy-Authenticate: " + challenge + "\r\n" + extra, "<html>denied</html>");
}
// With a known length and no Connection: close, this refusal leaves the connection usable for the
// next attempt.
const std::string BASIC_407 = proxy_407("Basic realm=\"squid\"");

// The fixture owns conn because script_server keeps a reference to it and closes it in its
// destructor. A server local to the test body is gone before TearDown resets conn.
struct HttpProxyAuth : ::testing::Test {
    http_connection conn;
    host_spec server{"dav.example", 8080, "fred", "secret"};
    std::vector<std::string> warnings;
    void TearDown() override { http_reset(conn); }

    // Points conn at the scripted proxy for the server, with the proxy's credentials.
    void through(int port, const std::string& user = PROXY_USER) {
        // This has to come first: it replaces proxy_host as a whole, with an empty username and
        // password, and would wipe credentials set earlier.
        http_target(conn, port, &server);
        conn.proxy_host.username = user;
        conn.proxy_host.password = user.empty() ? "" : PROXY_PASSWORD;
        // http_target resets only the server's login state. The proxy's session and flags are
        // cleared here, so a test that calls through repeatedly starts each round as if the proxy
        // had never asked.
        auth_teardown(conn.proxy_sess);
        conn.proxy_auth_active = 0;
        conn.proxy_login_refused = 0;
        conn.events.warning = [this](const std::string& text) { warnings.push_back(text); };
    }

    // The result and the status are separate answers: a request that ends in 407 still returns
    // HTTP_OK, and only status tells of the refusal.
    int get(const std::string& path, int* status = nullptr) {
        http_req req;
        http_req_init(conn, req, "GET", path);
        int result = http_req_perform(conn, req);
        if (status) *status = req.status;
        http_req_end(req);
        return result;
    }
};

// The leading CR LF in the search ties the name to the start of a line, so "Authorization" is not
// found inside "Proxy-Authorization". A missing field and an empty one both give "".
std::string field(const std::string& head, const std::string& name) {
    std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "";
    // Skips the CR LF, the name, the colon and the space: 17 characters for "Authorization".
    at += name.size() + 4;
    return head.substr(at, head.find("\r\n", at) - at);
}

TEST_F(HttpProxyAuth, ChallengeIsAnsweredOnceThenCredentialsGoWithEveryRequest) {
    script_server proxy(conn, {BASIC_407, http_reply("200 OK"), http_reply("200 OK")});
    through(proxy.port());
    int status = 0;
    EXPECT_EQ(HTTP_OK, get("/a", &status));
    EXPECT_EQ(200, status);
    EXPECT_EQ(HTTP_OK, get("/b", &status));
    // requests() closes the client's connection and joins the server thread, so it comes after the
    // last get.
    auto reqs = proxy.requests();
    ASSERT_EQ(3u, reqs.size());
    // Nothing before the proxy asks; then the same connection carries the answer.
    EXPECT_EQ("", field(reqs[0].head, "Proxy-Authorization"));
    EXPECT_EQ(PROXY_BASIC, field(reqs[1].head, "Proxy-Authorization"));
    EXPECT_EQ(0u, reqs[1].head.find("GET http://dav.example:8080/a HTTP/1.1\r\n"));
    EXPECT_EQ(PROXY_BASIC, field(reqs[2].head, "Proxy-Authorization"));
    // The server's credentials are the server's: not offered to the proxy.
    for (const raw_request& r : reqs) EXPECT_EQ("", field(r.head, "Authorization"));
    // One connection for three requests shows that both the repeat after the 407 and the second
    // get reused it.
    EXPECT_EQ(1, proxy.connections());
}

TEST_F(HttpProxyAuth, SecondRefusalIsTheAnswer) {
    // The 200 is there to be left over: a client that tried a third time would receive it, and the
    // status check would fail.
    script_server proxy(conn, {BASIC_407, BASIC_407, http_reply("200 OK")});
    through(proxy.port());
    int status = 0;
    EXPECT_EQ(HTTP_OK, get("/a", &status));
    EXPECT_EQ(407, status);
    EXPECT_EQ("HTTP/1.1 407 Proxy Authentication Required", conn.last_error);
    EXPECT_EQ(2u, proxy.requests().size());
}

TEST_F(HttpProxyAuth, WithoutAProxyUserTheRefusalStands) {
    // The spare 200 would expose a repeated request, which has no credentials to add here.
    script_server proxy(conn, {BASIC_407, http_reply("200 OK")});
    through(proxy.port(), "");
    int status = 0;
    EXPECT_EQ(HTTP_OK, get("/a", &status));
    EXPECT_EQ(407, status);
    auto reqs = proxy.requests();
    ASSERT_EQ(1u, reqs.size());
    EXPECT_EQ("", field(reqs[0].head, "Proxy-Authorization"));
}

// The proxy's login first, then the server's: each answered with its own credentials,
// both sent from then on.
TEST_F(HttpProxyAuth, ProxyAndServerEachGetTheirOwn) {
    const std::string server_401 =
        http_reply("401 Unauthorized", "WWW-Authenticate: Basic realm=\"dav\"\r\n", "no");
    // One script plays both roles: request 0 gets the proxy's 407, request 1 with the proxy's
    // login gets the server's 401, and request 2 with both logins gets the 200.
    script_server proxy(conn, {BASIC_407, server_401, http_reply("200 OK")});
    through(proxy.port());
    int status = 0;
    EXPECT_EQ(HTTP_OK, get("/a", &status));
    EXPECT_EQ(200, status);
    auto reqs = proxy.requests();
    ASSERT_EQ(3u, reqs.size());
    EXPECT_EQ(PROXY_BASIC, field(reqs[1].head, "Proxy-Authorization"));
    EXPECT_EQ("", field(reqs[1].head, "Authorization"));
    EXPECT_EQ(PROXY_BASIC, field(reqs[2].head, "Proxy-Authorization"));
    EXPECT_EQ("Basic " + base64_encode("fred:secret"), field(reqs[2].head, "Authorization"));
}

// Digest for the proxy: the uri is the request target as the proxy received it, the
// absolute form. Offers in separate fields are weighed together, Digest first.
TEST_F(HttpProxyAuth, DigestChallengeInItsOwnField) {
    const std::string both =
        http_reply("407 Proxy Authentication Required",
                   "Proxy-Authenticate: Digest realm=\"p\", nonce=\"abc\", qop=\"auth\"\r\n"
                   "Proxy-Authenticate: Basic realm=\"p\"\r\n",
                   "");
    script_server proxy(conn, {both, http_reply("200 OK")});
    through(proxy.port());
    EXPECT_EQ(HTTP_OK, get("/a b"));
    auto reqs = proxy.requests();
    ASSERT_EQ(2u, reqs.size());
    const std::string value = field(reqs[1].head, "Proxy-Authorization");
    // Matching at position 0 pins the field order as well as the escaped space in the uri. The
    // response value is left unchecked, since with qop it also depends on a nonce the client
    // picks.
    EXPECT_EQ(0u, value.find("Digest username=\"pu\", realm=\"p\", nonce=\"abc\", "
                             "uri=\"http://dav.example:8080/a%20b\", response=\""))
        << value;
    EXPECT_NE(std::string::npos, value.find("nc=00000001, qop=auth")) << value;
}

TEST_F(HttpProxyAuth, TraceShowsTheCredentialsAsX) {
    script_server proxy(conn, {BASIC_407, http_reply("200 OK")});
    through(proxy.port());
    // Set after through and put back to 0 by http_reset in TearDown, so tracing does not leak into
    // other tests.
    debug_mask = DBG_HTTP | DBG_AUTH;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(HTTP_OK, get("/a"));
    const std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, trace.find("The proxy asks for a login: answering as pu.\n"))
        << trace;
    // One x stands for each character of the whole value, the scheme word included: 26 here.
    const std::string hidden = "Proxy-Authorization: " + std::string(PROXY_BASIC.size(), 'x');
    EXPECT_NE(std::string::npos, trace.find(hidden + "\n")) << trace;
    // Dropping the six characters of "Basic " searches for the encoded login alone, wherever it
    // might appear.
    EXPECT_EQ(std::string::npos, trace.find(PROXY_BASIC.substr(6))) << trace;
    EXPECT_EQ(std::string::npos, trace.find(PROXY_PASSWORD)) << trace;
}

// CONNECT: the tunnel asked for again on the same connection with the credentials, or on
// a new one when the proxy closes the first after its refusal.
TEST_F(HttpProxyAuth, TunnelAnswersTheChallenge) {
    // Written out instead of using http_reply, which would add a Content-Length: after a
    // successful CONNECT, what follows the empty line belongs to the tunnel.
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    struct tunnel_case {
        const char* what;
        std::string refusal;
        int connections;
    };
    // In the chunked case the script does not close the connection, so the expected second one
    // comes from the client giving up the first.
    const std::vector<tunnel_case> cases = {
        {"kept alive", BASIC_407, 1},
        {"closed",
         std::string(CLOSE_AFTER) + proxy_407("Basic realm=\"p\"", "Connection: close\r\n"), 2},
        {"chunked",
         "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
         "realm=\"p\"\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nnopes\r\n0\r\n\r\n",
         2},
    };
    for (const tunnel_case& c : cases) {
        // A fresh server each round restarts the script and the counters, while conn and warnings
        // carry over.
        script_server proxy(conn, {c.refusal, established});
        through(proxy.port());
        std::unique_ptr<net_transport> tunnel = http_dial(conn);
        ASSERT_TRUE(tunnel) << c.what;
        // The transport is passed as a unique_ptr variable, so the call can put a new connection
        // in its place, as the cases with two connections need.
        EXPECT_EQ(0, http_proxy_tunnel(conn, tunnel)) << c.what << ": " << conn.last_error;
        EXPECT_EQ(0, conn.proxy_login_refused) << c.what;
        // The test owns this transport, and finish() closes only what conn holds. Left open, it
        // would keep the server thread reading and requests() waiting in join.
        tunnel.reset();
        auto reqs = proxy.requests();
        ASSERT_EQ(2u, reqs.size()) << c.what;
        EXPECT_EQ(0u, reqs[0].head.find("CONNECT dav.example:8080 HTTP/1.1\r\n")) << c.what;
        EXPECT_EQ("", field(reqs[0].head, "Proxy-Authorization")) << c.what;
        EXPECT_EQ(PROXY_BASIC, field(reqs[1].head, "Proxy-Authorization")) << c.what;
        EXPECT_EQ(c.connections, proxy.connections()) << c.what;
        EXPECT_TRUE(warnings.empty()) << c.what;
    }
}

TEST_F(HttpProxyAuth, TunnelRefusedTwiceNamesTheProxyAndUser) {
    script_server proxy(conn, {BASIC_407, BASIC_407});
    through(proxy.port());
    std::unique_ptr<net_transport> tunnel = http_dial(conn);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(-1, http_proxy_tunnel(conn, tunnel));
    EXPECT_EQ(1, conn.proxy_login_refused);
    tunnel.reset();
    EXPECT_EQ(2u, proxy.requests().size());
    // Two refusals give a single warning, for the final one.
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(
        "The proxy 127.0.0.1 refused the login of user pu (HTTP/1.1 407 Proxy "
        "Authentication Required)",
        warnings[0]);
}

TEST_F(HttpProxyAuth, TunnelWithoutAProxyUserSaysWhatIsMissing) {
    script_server proxy(conn, {BASIC_407});
    through(proxy.port(), "");
    std::unique_ptr<net_transport> tunnel = http_dial(conn);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(-1, http_proxy_tunnel(conn, tunnel));
    tunnel.reset();
    // Without a user the first refusal is final, so CONNECT is not sent again.
    EXPECT_EQ(1u, proxy.requests().size());
    ASSERT_EQ(1u, warnings.size());
    EXPECT_EQ(
        "The proxy 127.0.0.1 asks for a login: give the site a proxy-username and a "
        "proxy password (HTTP/1.1 407 Proxy Authentication Required)",
        warnings[0]);
}

// Another refusal is no login question: the status line is the reason.
TEST_F(HttpProxyAuth, TunnelRefusedForAnotherReason) {
    script_server proxy(conn, {http_reply("403 Forbidden")});
    through(proxy.port());
    std::unique_ptr<net_transport> tunnel = http_dial(conn);
    ASSERT_TRUE(tunnel);
    EXPECT_EQ(-1, http_proxy_tunnel(conn, tunnel));
    // Credentials are set, yet a 403 leaves the flag at 0; the flag is what separates a refused
    // login from other failures, which return -1 too.
    EXPECT_EQ(0, conn.proxy_login_refused);
    EXPECT_EQ("HTTP/1.1 403 Forbidden", conn.last_error);
    tunnel.reset();
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
