// The WebDAV driver against real servers: Apache (Basic and Digest), nginx, and Apache
// through tinyproxy, which drops the client connection after every response.

#include <gtest/gtest.h>

#include <csignal>

#include "dav/dav.h"
#include "frontend/fe_settings.h"
#include "http/http.h"
#include "http/http_fake.h"
#include "peers/http_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"

namespace {

// Runs the WebDAV driver against live servers and checks both the returned status and the files
// that appear below the server's document root. Most tests obtain a shared server and pass the
// fixture's connection to exercise(), which builds a tree, changes it, reads it back and removes
// it again. Checks on conn.sess come after that run because they read the state it left behind.
// The two-session test goes through webdav_ops instead and leaves the fixture's connection alone.
struct DavRealServer : ::testing::Test {
    http_connection conn;
    std::string apache_why, nginx_why, proxy_why;
    running_server* apache() { return shared_server(peer_apache, apache_why); }
    running_server* nginx() { return shared_server(peer_nginx, nginx_why); }
    running_server* proxy() { return shared_server(peer_tinyproxy, proxy_why); }
    // A write to a socket the peer has already closed would raise SIGPIPE and end the whole test
    // process; with the signal ignored, the write just fails with an error.
    void SetUp() override {
        quiet = 1;
        ::signal(SIGPIPE, SIG_IGN);  // as in the program
    }
    // gtest calls this even when a fatal assertion ended the test early, so the connection is
    // finished on that path too.
    void TearDown() override {
        http_finish(conn);
        http_reset(conn);
    }
};

// Returns a fresh spec by value with the valid login, so a test can overwrite the password in its
// copy without touching other callers.
host_spec server_of(const running_server& s) {
    return host_spec{"127.0.0.1", s.port, DAV_USER, DAV_PASSWORD};
}

// Names that must arrive unchanged: blanks, escapes, fragment marks, UTF-8.
const std::vector<std::string> AWKWARD = {"plain.txt", "with space.html", "per%25cent#hash?.txt",
                                          "\xc3\xbc"
                                          "tf-8 \xc3\xa9.txt",
                                          "+plus&amp;=.bin"};

// Gives each index its own length and bytes, so swapped files show up. Index 0 is text only; index
// 1 is 17 bytes of text plus 3000 bytes starting 1, 8, 15. Since 7 is odd, the pattern runs
// through all 256 byte values, NUL included, and the mixed line endings reveal any text
// conversion.
std::string content_for(std::size_t i) {
    std::string c = "file " + std::to_string(i) + "\r\nline two\n";
    for (std::size_t k = 0; k < 3000 * i; ++k) c.push_back(static_cast<char>((k * 7 + i) & 0xff));
    return c;
}

// Runs every driver operation below remote_root (which maps to disk_root on the server).
void exercise(http_connection& conn, const std::string& remote_root, const std::string& disk_root, const host_spec& server,
              const host_spec* via) {
    // The ASSERT macros return from this function only; a calling test still goes on to its own
    // checks after a fatal failure here.
    temp_dir local;
    ASSERT_EQ(0, dav_init(conn, remote_root, server, via)) << conn.last_error;
    ASSERT_EQ(0, dav_create_collection(conn, remote_root)) << conn.last_error;
    // Paths are given to the driver unescaped. The "%41" in the inner name must reach the disk as
    // those three characters and not as "A", which the key in expect checks.
    const std::string sub = remote_root + "sub dir #1/";
    const std::string inner = sub + "\xc3\xb1 %41/";
    ASSERT_EQ(0, dav_create_collection(conn, sub)) << conn.last_error;
    ASSERT_EQ(0, dav_create_collection(conn, inner)) << conn.last_error;
    // Mirrors the form of tree_snapshot(): paths relative to disk_root, directories with a
    // trailing slash and an empty value, files with their content.
    std::map<std::string, std::string> expect;
    for (std::size_t i = 0; i < AWKWARD.size(); ++i) {
        write_file(local / AWKWARD[i], content_for(i));
        EXPECT_EQ(0, dav_put(conn, local / AWKWARD[i], sub + AWKWARD[i], 0))
            << AWKWARD[i] << ": " << conn.last_error;
        expect["sub dir #1/" + AWKWARD[i]] = content_for(i);
    }
    expect["sub dir #1/"] = "";
    expect["sub dir #1/\xc3\xb1 %41/"] = "";
    // Far more requests than a server keeps one connection for.
    ASSERT_EQ(0, dav_create_collection(conn, remote_root + "many")) << conn.last_error;
    // The collection was created without a trailing slash, unlike the two above, yet the snapshot
    // key has one.
    expect["many/"] = "";
    write_file(local / "small", "small\n");
    for (int i = 0; i < 110; ++i) {
        std::string name = "many/f" + std::to_string(i);
        ASSERT_EQ(0, dav_put(conn, local / "small", remote_root + name, 0))
            << i << ": " << conn.last_error;
        expect[name] = "small\n";
    }
    EXPECT_EQ(expect, tree_snapshot(disk_root));

    // Move into the inner collection, then fetch it back.
    EXPECT_EQ(0, dav_move(conn, sub + AWKWARD[2], inner + AWKWARD[2])) << conn.last_error;
    // Copy before erase: with the order reversed, operator[] would insert an empty entry and the
    // expected content would be lost.
    expect["sub dir #1/\xc3\xb1 %41/" + AWKWARD[2]] = expect["sub dir #1/" + AWKWARD[2]];
    expect.erase("sub dir #1/" + AWKWARD[2]);
    EXPECT_EQ(expect, tree_snapshot(disk_root));
    // The target already exists, so the download has to replace old content completely.
    write_file(local / "back", "old local");
    EXPECT_EQ(0, dav_get(conn, local / "back", inner + AWKWARD[2], 0, 0)) << conn.last_error;
    EXPECT_EQ(content_for(2), read_file(local / "back"));
    EXPECT_NE(0, dav_get(conn, local / "back", sub + "missing", 0, 0));
    // The failed download must leave the local file as it was, still holding the 6017 bytes of the
    // earlier one.
    EXPECT_EQ(content_for(2), read_file(local / "back"));

    // Tear everything down again.
    for (std::size_t i = 0; i < AWKWARD.size(); ++i) {
        // Only index 2 was moved into the inner collection; the other names are still directly in
        // sub.
        std::string path = (i == 2 ? inner : sub) + AWKWARD[i];
        EXPECT_EQ(0, dav_delete(conn, path)) << path << ": " << conn.last_error;
    }
    for (int i = 0; i < 110; ++i)
        EXPECT_EQ(0, dav_delete(conn, remote_root + "many/f" + std::to_string(i)));
    // Deepest first: inner lies inside sub, and each call must find its own collection still
    // there.
    EXPECT_EQ(0, dav_rmdir(conn, inner)) << conn.last_error;
    EXPECT_EQ(0, dav_rmdir(conn, sub)) << conn.last_error;
    EXPECT_EQ(0, dav_rmdir(conn, remote_root + "many")) << conn.last_error;
    EXPECT_EQ((std::map<std::string, std::string>{}), tree_snapshot(disk_root));
    // sub is already gone, so removing it again has to report failure.
    EXPECT_NE(0, dav_rmdir(conn, sub));
}

TEST_F(DavRealServer, ApacheBasic) {
    REQUIRE_SERVER(apache(), apache_why);
    exercise(conn, "/basic/site/", apache()->docroot + "/basic/site", server_of(*apache()), nullptr);
    EXPECT_EQ(1, conn.dav_class1);
    EXPECT_EQ(auth_basic, conn.sess.scheme);
}

TEST_F(DavRealServer, ApacheDigest) {
    REQUIRE_SERVER(apache(), apache_why);
    exercise(conn, "/digest/site/", apache()->docroot + "/digest/site", server_of(*apache()), nullptr);
    EXPECT_EQ(auth_digest, conn.sess.scheme);
    EXPECT_EQ(qop_auth, conn.sess.qop);
    // The 110 small uploads and their 110 deletions alone make 220 requests. A count above 200
    // shows that the nonce stayed in use through the run, reconnects included.
    EXPECT_GT(conn.sess.nonce_count, 200u);
    // Apache proves it knows the password too; the proof is checked.
    temp_dir local;
    write_file(local / "f", "proof");
    // Switched on only after the long run, so the captured trace covers a single upload on the
    // session that is already authenticated.
    debug_mask = DBG_HTTP | DBG_AUTH;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, dav_put(conn, local / "f", "/digest/f", 0));
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(std::string::npos, trace.find("Matched: OH YES!")) << trace;
    EXPECT_NE(std::string::npos, trace.find("Response authenticated okay.")) << trace;
    // Even with authentication tracing on, the password must not appear in the output.
    EXPECT_EQ(std::string::npos, trace.find(DAV_PASSWORD));
}

TEST_F(DavRealServer, Nginx) {
    REQUIRE_SERVER(nginx(), nginx_why);
    exercise(conn, "/site/", nginx()->docroot + "/site", server_of(*nginx()), nullptr);
}

TEST_F(DavRealServer, ApacheDigestThroughTinyproxy) {
    REQUIRE_SERVER(apache(), apache_why);
    REQUIRE_SERVER(proxy(), proxy_why);
    host_spec via{"127.0.0.1", proxy()->port, "proxyuser", "proxypass"};
    // The proxy has a login of its own, separate from the origin's, while the snapshots still read
    // Apache's disk directly.
    exercise(conn, "/digest/proxied/", apache()->docroot + "/digest/proxied", server_of(*apache()), &via);
}

// Two sessions to Apache at once, one under Digest and one under Basic, one keeping its
// connection and one closing it after every request, their requests alternating: each
// keeps its own connection, credentials state, settings and error text.
TEST_F(DavRealServer, TwoSessionsOpenAtOnceDoNotDisturbEachOther) {
    REQUIRE_SERVER(apache(), apache_why);
    temp_dir local;
    write_file(local / "a", "from a\n");
    write_file(local / "b", "from b\n");
    auto open = [&](const std::string& root, int limit, std::unique_ptr<remote_session>& out) {
        session_params params;
        params.remote_root = root;
        params.server = server_of(*apache());
        // Session a passes 0 and keeps its connection; session b passes 1 and closes after each
        // request.
        params.http_limit = limit;
        return webdav_ops.open(params, net_callbacks{}, out);
    };
    std::unique_ptr<remote_session> a, b;
    ASSERT_EQ(0, open("/digest/", 0, a));
    ASSERT_EQ(0, open("/basic/", 1, b));
    const std::string ra = "/digest/two-a/", rb = "/basic/two-b/";
    ASSERT_EQ(0, a->dir_create(ra)) << a->last_error();
    ASSERT_EQ(0, b->dir_create(rb)) << b->last_error();
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const std::string n = std::to_string(round);
        EXPECT_EQ(0, a->dir_create(ra + n)) << a->last_error();
        EXPECT_EQ(0, b->dir_create(rb + n)) << b->last_error();
        EXPECT_EQ(0, a->file_upload(local / "a", ra + n + "/f", 0)) << a->last_error();
        EXPECT_EQ(0, b->file_upload(local / "b", rb + n + "/f", 0)) << b->last_error();
        // Provokes an error on b alone. The same text is read again after a's successful move,
        // which would overwrite it if the sessions shared an error buffer.
        EXPECT_NE(0, b->file_delete(rb + n + "/missing"));
        EXPECT_EQ("HTTP/1.1 404 Not Found", b->last_error());
        EXPECT_EQ(0, a->file_move(ra + n + "/f", ra + n + "/g")) << a->last_error();
        EXPECT_EQ("HTTP/1.1 404 Not Found", b->last_error());
        // rfind with position 0 can match only at the start, so this is a prefix test. The status
        // line is kept on success too, and 201 means the move created a new target.
        EXPECT_EQ(0u, a->last_error().rfind("HTTP/1.1 201", 0)) << a->last_error();
    }
    const std::string docroot = apache()->docroot;
    std::map<std::string, std::string> want_a, want_b;
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        want_a[n + "/"] = "";
        // Session a renamed each f to g, while b's file kept its name.
        want_a[n + "/g"] = "from a\n";
        want_b[n + "/"] = "";
        want_b[n + "/f"] = "from b\n";
    }
    EXPECT_EQ(want_a, tree_snapshot(docroot + "/digest/two-a"));
    EXPECT_EQ(want_b, tree_snapshot(docroot + "/basic/two-b"));
    for (int round = 0; round < 3; ++round) {
        const std::string n = std::to_string(round);
        EXPECT_EQ(0, b->file_delete(rb + n + "/f")) << b->last_error();
        EXPECT_EQ(0, a->file_delete(ra + n + "/g")) << a->last_error();
        EXPECT_EQ(0, b->dir_remove(rb + n)) << b->last_error();
        EXPECT_EQ(0, a->dir_remove(ra + n)) << a->last_error();
    }
    EXPECT_EQ(0, a->dir_remove(ra)) << a->last_error();
    EXPECT_EQ(0, b->dir_remove(rb)) << b->last_error();
    EXPECT_EQ(0, a->finish());
    EXPECT_EQ(0, b->finish());
}

TEST_F(DavRealServer, WrongPasswordFailsWithTheStatusLine) {
    REQUIRE_SERVER(apache(), apache_why);
    temp_dir local;
    write_file(local / "g", "x");
    for (const char* area : {"/basic/", "/digest/"}) {
        host_spec bad = server_of(*apache());
        bad.password = "wrong";
        // Initialisation is expected to succeed even with the wrong password; the refusal shows
        // only at the upload.
        ASSERT_EQ(0, dav_init(conn, area, bad, nullptr));
        EXPECT_EQ(-1, dav_put(conn, local / "g", std::string(area) + "g", 0));
        EXPECT_EQ("HTTP/1.1 401 Unauthorized", conn.last_error) << area;
        EXPECT_FALSE(path_exists(apache()->docroot + area + "g"));
        // The same conn serves both areas, so the Basic session is ended before the next pass sets
        // up Digest.
        http_finish(conn);
    }
}

}  // namespace
