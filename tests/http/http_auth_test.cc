/*
 * Plays both ends of HTTP authentication in memory: an auth_session gets credentials and a
 * challenge header, and the value it answers with is compared with fixed strings or with digests
 * built here from md5_hex. The calls follow the order of a real exchange: auth_setup,
 * auth_take_challenge, auth_begin_request for the method, URI and body, auth_request for the
 * header value, then auth_check_info on the server's reply. The session carries the nonce, the
 * request count and the client nonce from one call to the next, so later expectations in a test
 * depend on the earlier calls. Client nonces are random, so the Digest tests that compare whole
 * responses overwrite them with a known one.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "http/http.h"
#include "net/debug_trace.h"

namespace {

// RFC 2617, section 3.5.
const char* const RFC_CHALLENGE =
    "Digest realm=\"testrealm@host.com\", qop=\"auth,auth-int\", "
    "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
    "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"";

std::string field(const std::string& value, const std::string& name) {
    for (auto& p : text_pairs(value.substr(value.find(' ') + 1), ',', '=', "\"'", " \r\n\t")) {
        if (p.key == name && p.value) return *p.value;
    }
    return "<none>";
}

struct AuthDigest : ::testing::Test {
    auth_session sess;
    void SetUp() override { auth_setup(sess, "Mufasa", "Circle Of Life"); }
    // Accepts challenge and pins the client nonce, as the RFC's example does.
    void accept(const std::string& challenge, const std::string& cnonce = "0a4f113b") {
        ASSERT_EQ(1, auth_take_challenge(sess, challenge));
        sess.unq_cnonce = cnonce;
        // With MD5-sess the client nonce is hashed into h_a1, so replacing the nonce makes the
        // stored hash stale and it has to be computed again.
        if (sess.alg == alg_md5_sess) {
            sess.h_a1 = md5_hex(md5_hex("Mufasa:testrealm@host.com:Circle Of Life") + ":" +
                                *sess.unq_nonce + ":" + cnonce);
        }
    }
};

TEST_F(AuthDigest, RfcExampleResponse) {
    // Offers auth alone: with auth-int also on offer the session would choose that, and the
    // response would differ from the expected one.
    accept(
        "Digest realm=\"testrealm@host.com\", qop=\"auth\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"");
    auth_begin_request(sess, "GET", "/dir/index.html", nullptr, -1);
    std::string v = auth_request(sess).value_or("");
    EXPECT_EQ(
        "Digest username=\"Mufasa\", realm=\"testrealm@host.com\", "
        "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
        "response=\"6629fae49393a05397450978507c4ef1\", algorithm=MD5, "
        "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", cnonce=\"0a4f113b\", nc=00000001, "
        "qop=auth\r\n",
        v);
    // The same nonce counts on; the value never reaches the trace.
    debug_mask = DBG_AUTH;
    ::testing::internal::CaptureStderr();
    // No auth_begin_request in between: asking again for the same request is enough to raise nc
    // from 1 to 2.
    std::string second = auth_request(sess).value_or("");
    std::string trace = ::testing::internal::GetCapturedStderr();
    debug_mask = 0;
    EXPECT_EQ("00000002", field(second, "nc"));
    EXPECT_EQ(std::string::npos, trace.find(field(second, "response"))) << trace;
    // The trace shows one x for each character of the value; the 2 taken off are its closing CR
    // LF.
    EXPECT_NE(std::string::npos,
              trace.find("Digest header field value:\n" + std::string(second.size() - 2, 'x')));
}

TEST_F(AuthDigest, QopChoiceAndAlgorithm) {
    struct {
        std::string params;
        int qop;
        int alg;
    } cases[] = {
        {"qop=\"auth,auth-int\"", qop_auth_int, alg_md5},
        {"qop=\"auth\"", qop_auth, alg_md5},
        {"qop=\"other\"", qop_auth, alg_md5},
        {"", qop_none, alg_md5},
        {"qop=\"auth\", algorithm=MD5-sess", qop_auth, alg_md5_sess},
        {"algorithm=md5", qop_none, alg_md5},
    };
    // One session takes every row in turn, so a row also proves that the previous challenge leaves
    // nothing behind: the row without qop must return to qop_none after one that chose auth.
    for (auto& c : cases) {
        std::string ch = "Digest realm=\"r\", nonce=\"n\"";
        if (!c.params.empty()) ch += ", " + c.params;
        ASSERT_EQ(1, auth_take_challenge(sess, ch)) << ch;
        EXPECT_EQ(auth_digest, sess.scheme) << ch;
        EXPECT_EQ(c.qop, sess.qop) << ch;
        EXPECT_EQ(c.alg, sess.alg) << ch;
    }
}

TEST_F(AuthDigest, ChallengeSelection) {
    // Digest wins over Basic whatever the order.
    EXPECT_EQ(1, auth_take_challenge(sess, "Basic realm=\"b\", Digest realm=\"d\", nonce=\"n\""));
    EXPECT_EQ(auth_digest, sess.scheme);
    // MD5-sess without qop is refused; the Basic offer is taken instead.
    EXPECT_EQ(1,
              auth_take_challenge(
                  sess, "Digest realm=\"d\", nonce=\"n\", algorithm=MD5-sess, Basic realm=\"b\""));
    EXPECT_EQ(auth_basic, sess.scheme);
    EXPECT_EQ("Basic TXVmYXNhOkNpcmNsZSBPZiBMaWZl\r\n", auth_request(sess).value_or(""));
    // Refused: unknown algorithm, missing nonce, Basic without realm, unknown schemes.
    for (const char* bad :
         {"Digest realm=\"d\", nonce=\"n\", algorithm=SHA-256", "Digest realm=\"d\"",
          "Basic charset=\"UTF-8\"", "Negotiate", "Bearer realm=\"x\"", ""}) {
        // The session comes here with Basic accepted, so a refused challenge must also discard the
        // earlier scheme, or auth_request would still return a value.
        EXPECT_EQ(0, auth_take_challenge(sess, bad)) << bad;
        EXPECT_FALSE(auth_request(sess)) << bad;
    }
}

TEST_F(AuthDigest, AuthIntWithoutBodyAndMd5Sess) {
    accept(std::string(RFC_CHALLENGE) + ", algorithm=MD5-sess");
    ASSERT_EQ(qop_auth_int, sess.qop);
    auth_begin_request(sess, "MKCOL", "/new/", nullptr, -1);
    std::string v = auth_request(sess).value_or("");
    // auth-int adds the body's hash to the method and URI. A null body and descriptor -1 mean no
    // body, which hashes as the MD5 of empty input, the constant here.
    std::string h_a2 = md5_hex("MKCOL:/new/:d41d8cd98f00b204e9800998ecf8427e");
    std::string expect = md5_hex(
        sess.h_a1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth-int:" + h_a2);
    EXPECT_EQ("\"" + expect + "\"", field(v, "response"));
    EXPECT_EQ("MD5-sess", field(v, "algorithm"));
    EXPECT_EQ("auth-int", field(v, "qop"));
}

TEST_F(AuthDigest, AuthIntHashesTheBodyAndRewindsTheFile) {
    accept(RFC_CHALLENGE);
    char path[] = "/tmp/parvolen-authint-XXXXXX";
    int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(5, ::write(fd, "hello", 5));
    ::lseek(fd, 0, SEEK_SET);
    auth_begin_request(sess, "PUT", "/f", nullptr, fd);
    std::string v = auth_request(sess).value_or("");
    // Hashing reads the file to its end; the offset must be back at 0 or a later send from this
    // descriptor would find no bytes left.
    EXPECT_EQ(0, ::lseek(fd, 0, SEEK_CUR));
    std::string h_a1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
    std::string h_a2 = md5_hex("PUT:/f:" + md5_hex("hello"));
    EXPECT_EQ("\"" +
                  md5_hex(h_a1 + ":dcd98b7102dd2f0e8b11d0f600bfb0c093:00000001:0a4f113b:auth-int:" +
                          h_a2) +
                  "\"",
              field(v, "response"));
    ::close(fd);
    ::unlink(path);
}

TEST_F(AuthDigest, WithoutQopNoCounters) {
    accept("Digest realm=\"testrealm@host.com\", nonce=\"abc\"");
    auth_begin_request(sess, "GET", "/x", nullptr, -1);
    std::string v = auth_request(sess).value_or("");
    EXPECT_EQ(std::string::npos, v.find("nc="));
    EXPECT_EQ(std::string::npos, v.find("cnonce="));
    std::string h_a1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
    // Without qop the digest covers just h_a1, the nonce and the method and URI hash, with no
    // count or client nonce in between.
    EXPECT_EQ("\"" + md5_hex(h_a1 + ":abc:" + md5_hex("GET:/x")) + "\"", field(v, "response"));
    // Authentication-Info without qop is accepted unchecked.
    EXPECT_EQ(1, auth_check_info(sess, "rspauth=\"whatever\""));
}

TEST_F(AuthDigest, AuthenticationInfoCheck) {
    accept("Digest realm=\"testrealm@host.com\", qop=\"auth\", nonce=\"n1\"");
    auth_begin_request(sess, "GET", "/dir/index.html", nullptr, -1);
    // Building the request moves the count to 1, the value that the nc=00000001 below is checked
    // against.
    ASSERT_TRUE(auth_request(sess));
    std::string h_a1 = md5_hex("Mufasa:testrealm@host.com:Circle Of Life");
    // The server's proof is hashed like the request's response but with an empty method, hence the
    // leading colon before the URI.
    std::string good = md5_hex(h_a1 + ":n1:00000001:0a4f113b:auth:" + md5_hex(":/dir/index.html"));
    std::string info = "qop=auth, cnonce=\"0a4f113b\", nc=00000001, rspauth=\"" + good + "\"";
    EXPECT_EQ(1, auth_check_info(sess, info));
    struct {
        std::string value;
        const char* why;
    } bad[] = {
        {"qop=auth, cnonce=\"0a4f113b\", nc=00000001, rspauth=\"" + std::string(32, '0') + "\"",
         "wrong rspauth"},
        {"qop=auth, cnonce=\"other\", nc=00000001, rspauth=\"" + good + "\"", "wrong cnonce"},
        {"qop=auth, cnonce=\"0a4f113b\", nc=00000002, rspauth=\"" + good + "\"", "wrong nc"},
        {"qop=auth, cnonce=\"0a4f113b\", nc=zz, rspauth=\"" + good + "\"", "unreadable nc"},
        {"qop=auth, cnonce=\"0a4f113b\", rspauth=\"" + good + "\"", "no nc"},
    };
    // Each row spoils one part of the accepted value. The refusals must not disturb the session,
    // since the same good value has to pass again afterwards.
    for (auto& b : bad) EXPECT_EQ(0, auth_check_info(sess, b.value)) << b.why;
    // A nextnonce is used from the next request on, the count going on.
    EXPECT_EQ(1, auth_check_info(sess, info + ", nextnonce=\"n2\""));
    std::string v = auth_request(sess).value_or("");
    EXPECT_EQ("\"n2\"", field(v, "nonce"));
    EXPECT_EQ("00000002", field(v, "nc"));
    // Not after Basic.
    auth_take_challenge(sess, "Basic realm=\"x\"");
    // The value is the one accepted above, so it is the change of scheme that makes it fail.
    EXPECT_EQ(0, auth_check_info(sess, info));
}

TEST(AuthCnonce, RandomHex) {
    std::set<std::string> seen;
    for (int i = 0; i < 20; ++i) {
        std::string c = auth_new_cnonce();
        EXPECT_EQ(32u, c.size());
        EXPECT_EQ(std::string::npos, c.find_first_not_of("0123456789abcdef"));
        seen.insert(c);
    }
    // 32 hex digits hold 128 bits, so a repeat among 20 random values is practically impossible.
    EXPECT_EQ(20u, seen.size());
}

TEST(AuthBasic, HighBytesAreUnsigned) {
    auth_session sess;
    // As a signed char 0xf6 is -10, and its sign bits would spill into the neighbouring base64
    // digits. Taken unsigned, the bytes 6a f6 72 encode as avZy, the start of the expected value.
    auth_setup(sess, "j\xf6rg", "p\xe4ss");
    ASSERT_EQ(1, auth_take_challenge(sess, "Basic realm=\"r\""));
    EXPECT_EQ("Basic avZyZzpw5HNz\r\n", auth_request(sess).value_or(""));
}

}  // namespace
