// Basic and Digest authentication (RFC 2617; RFC 2069 behaviour when the server sends
// no qop). One auth_session serves the server, another the proxy.

#include <fcntl.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "http/http.h"
#include "net/debug_trace.h"
#include "net/unique_fd.h"

namespace {

// Both sets go to text_pairs and text_split alike, so challenges, the info header and the quoted
// qop list are all cut by the same rules.
const char* const AUTH_QUOTES = "\"'";
const char* const AUTH_BLANKS = " \r\n\t";
// MD5 of no bytes: the entity hash of a body-less request under auth-int.
const char* const EMPTY_BODY_MD5 = "d41d8cd98f00b204e9800998ecf8427e";

bool same_text(const std::string& a, const char* b) { return ::strcasecmp(a.c_str(), b) == 0; }

// Callers end the prefix with a space ("digest "), so a longer scheme name that merely begins the
// same way does not match.
bool starts_with_nocase(const std::string& text, const char* prefix) {
    return ::strncasecmp(text.c_str(), prefix, std::strlen(prefix)) == 0;
}

enum { scheme_basic, scheme_digest, scheme_unknown };

// One challenge as parsed, before any choice is made. A single header may carry several, and the
// session takes nothing from them until accept_digest or accept_basic agrees to one.
struct auth_offer {
    int scheme = scheme_unknown;
    // Held raw, with any quotes the server sent. accept_digest unwraps realm and nonce, while
    // opaque stays as it came because digest_value echoes it without adding quotes. An unset
    // optional means the directive was absent, which differs from an empty value.
    std::optional<std::string> realm, nonce, opaque;
    int stale = 0;
    // A challenge without an algorithm directive counts as MD5. alg_unknown arises only from a
    // directive that names something else.
    int algorithm = alg_md5;
    int has_qop = 0;
    int offers_auth = 0;
    int offers_auth_int = 0;
};

void release_one(std::optional<std::string>& field, const char* name) {
    if (field) {
        field.reset();
        debug_trace(DBG_AUTH, "Freeing sess->%s\n", name);
    } else {
        debug_trace(DBG_AUTH, "Not freeing sess->%s\n", name);
    }
}

// qop_none also yields "auth" here, so callers test for qop_none first.
const char* qop_name(int qop) { return qop == qop_auth_int ? "auth-int" : "auth"; }
const char* alg_name(int alg) { return alg == alg_md5_sess ? "MD5-sess" : "MD5"; }

// Every refusal comes before the first write to sess, so a rejected offer leaves the session as it
// was and the next one can be tried.
bool accept_digest(auth_session& sess, const auth_offer& o) {
    if (o.algorithm == alg_unknown) {
        debug_trace(DBG_AUTH, "Unknown algorithm.\n");
        return false;
    }
    // MD5-sess mixes the client nonce into H(A1), and digest_value sends that nonce only along
    // with a qop. Without one the server could not repeat the calculation.
    if (o.algorithm == alg_md5_sess && !(o.offers_auth || o.offers_auth_int)) {
        debug_trace(DBG_AUTH, "Server did not give qop with MD5-session alg.\n");
        return false;
    }
    if (!o.realm || !o.nonce) {
        debug_trace(DBG_AUTH, "Challenge missing nonce or realm.\n");
        return false;
    }
    debug_trace(DBG_AUTH, "In digest challenge.\n");
    sess.alg = o.algorithm;
    sess.scheme = auth_digest;
    sess.unq_realm = text_unwrap(*o.realm, '"');
    sess.unq_nonce = text_unwrap(*o.nonce, '"');
    // One client nonce serves all requests made under this challenge: auth_check_info compares the
    // server's echo with it, and the MD5-sess key below is bound to it.
    sess.unq_cnonce = auth_new_cnonce();
    if (o.opaque) sess.opaque = *o.opaque;
    if (o.has_qop) {
        debug_trace(DBG_AUTH, "Got qop directive.\n");
        // The count belongs to the nonce, so it restarts with a new one. digest_value increments
        // before formatting, which makes the first request send 00000001.
        sess.nonce_count = 0;
        // auth-int wins when both are offered: "auth,auth-int" selects qop_auth_int, and the
        // request body is then hashed too.
        sess.qop = o.offers_auth_int ? qop_auth_int : qop_auth;
    } else {
        sess.qop = qop_none;
    }
    // Calculated once, from the nonce of the challenge. A nextnonce taken later replaces unq_nonce
    // but leaves this key unchanged.
    if (sess.alg == alg_md5_sess) {
        debug_trace(DBG_AUTH, "Calculating H(A1) for session.\n");
        std::string inner = md5_hex(sess.username + ":" + *sess.unq_realm + ":" + sess.password);
        sess.h_a1 = md5_hex(inner + ":" + *sess.unq_nonce + ":" + *sess.unq_cnonce);
    }
    debug_trace(DBG_AUTH, "I like this Digest challenge.\n");
    return true;
}

// The realm must be present but is not kept, since the credentials do not depend on it. They are
// encoded once and reused for each request: user and pass give dXNlcjpwYXNz.
bool accept_basic(auth_session& sess, const auth_offer& o) {
    if (!o.realm) return false;
    debug_trace(DBG_AUTH, "Got Basic challenge with realm [%s]\n", o.realm->c_str());
    sess.scheme = auth_basic;
    sess.basic = base64_encode(sess.username + ":" + sess.password);
    return true;
}

// Builds the header value from the request noted by auth_begin_request. Realm and nonce must be
// set, which auth_request checks. With a qop each call uses up a nonce count, so call it once per
// request sent; it also leaves stored_digest behind for auth_check_info.
std::string digest_value(auth_session& sess) {
    std::string nc;
    if (sess.qop != qop_none) {
        ++sess.nonce_count;
        std::array<char, 16> buf{};
        // Eight hex digits, padded with zeros: a count of 10 becomes 0000000a. The same text is
        // hashed and sent, so the two cannot differ.
        std::snprintf(buf.data(), buf.size(), "%08x", sess.nonce_count);
        nc = buf.data();
        debug_trace(DBG_AUTH, "Nonce count is %u, nc is [%s]\n", sess.nonce_count, nc.c_str());
    }
    const std::string& realm = *sess.unq_realm;
    const std::string& nonce = *sess.unq_nonce;
    const std::string& cnonce = sess.unq_cnonce ? *sess.unq_cnonce : std::string();
    std::string h_a1 = sess.alg == alg_md5_sess
                           ? sess.h_a1
                           : md5_hex(sess.username + ":" + realm + ":" + sess.password);

    md5_state a2;
    a2.feed(sess.method + ":" + sess.uri);
    // Under auth-int A2 becomes method:uri:H(body). The body comes from one of three places: none
    // at all, an open descriptor, or a buffer in memory.
    if (sess.qop == qop_auth_int) {
        std::string body;
        if (!sess.has_body) {
            debug_trace(DBG_AUTH, "Digesting empty entity-body.\n");
            body = EMPTY_BODY_MD5;
        } else if (sess.body_stream >= 0) {
            debug_trace(DBG_AUTH, "Digesting body stream.\n");
            // Hashing reads the descriptor forward, hence the seek back to offset 0 right after
            // it.
            body = md5_hex_fd(sess.body_stream);
            ::lseek(sess.body_stream, 0, SEEK_SET);
        } else {
            debug_trace(DBG_AUTH, "Digesting body buffer.\n");
            body = md5_hex(sess.body_buffer ? *sess.body_buffer : std::string());
        }
        debug_trace(DBG_AUTH, "H(entity-body) is [%s]\n", body.c_str());
        a2.feed(":" + body);
    }
    std::string h_a2 = a2.hex();
    debug_trace(DBG_AUTH, "H(A2): %s\n", h_a2.c_str());

    debug_trace(DBG_AUTH, "Calculating Request-Digest.\n");
    // With a qop the hashed text is H(A1):nonce:nc:cnonce:qop:H(A2); without one it is
    // H(A1):nonce:H(A2).
    md5_state rd;
    rd.feed(h_a1 + ":" + nonce + ":");
    if (sess.qop != qop_none) {
        debug_trace(DBG_AUTH, "Have qop directive, digesting: [%s:%s:%s]\n", nc.c_str(),
                    cnonce.c_str(), qop_name(sess.qop));
        rd.feed(nc + ":" + cnonce + ":");
        // Saved before the qop goes in. The server's rspauth shares the text up to this point,
        // then continues with its own qop and an A2 that has no method.
        sess.stored_digest = rd;
        rd.feed(std::string(qop_name(sess.qop)) + ":");
    } else {
        sess.stored_digest = rd;
    }
    rd.feed(h_a2);
    std::string response = rd.hex();

    std::string value = "Digest username=\"" + sess.username + "\", realm=\"" + realm +
                        "\", nonce=\"" + nonce + "\", uri=\"" + sess.uri + "\", response=\"" +
                        response + "\", algorithm=" + alg_name(sess.alg);
    // No quotes are added, as the stored text still has those the server sent.
    if (sess.opaque) value += ", opaque=" + *sess.opaque;
    if (sess.qop != qop_none) {
        value += ", cnonce=\"" + cnonce + "\", nc=" + nc + ", qop=" + qop_name(sess.qop);
    }
    // The line end is part of the value, so code that wants the bare text has to take two
    // characters off, as the trace below does.
    value += "\r\n";
    debug_trace(DBG_AUTH, "Calculated length of buffer: %zu\n", value.size());
    // The response is as good as the password to an offline guesser: traced as x only.
    if (debug_on(DBG_AUTH)) {
        std::string shown(value.size() - 2, 'x');
        debug_trace(DBG_AUTH, "Digest header field value:\n%s\r\n\n", shown.c_str());
    }
    debug_trace(DBG_AUTH, "Calculated length: %zu, actual length: %zu\n", value.size(),
                value.size());
    return value;
}

}  // namespace

std::string auth_new_cnonce() {
    // The client nonce must be unpredictable: a guessable one lets a third party who
    // controls the server's nonce precompute responses.
    std::array<unsigned char, 16> raw{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop goes on from what it has. An
    // interrupted call is repeated; another error, or no bytes, ends the loop and leaves the
    // remainder to /dev/urandom.
    while (got < raw.size()) {
        long n = ::getrandom(raw.data() + got, raw.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < raw.size()) {
        unique_fd fd{::open("/dev/urandom", O_RDONLY | O_CLOEXEC)};
        while (fd && got < raw.size()) {
            long n = ::read(fd.get(), raw.data() + got, raw.size() - got);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    std::string out;
    static const char digits[] = "0123456789abcdef";
    for (unsigned char b : raw) {
        // High half first, so byte 0xa7 becomes "a7" and the 16 bytes give 32 characters.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

void auth_setup(auth_session& sess, const std::string& username, const std::string& password) {
    // Assigning a fresh session drops the scheme, nonces and hashes of the previous login, so it
    // has to come before the new credentials are stored.
    sess = auth_session{};
    sess.username = username;
    sess.password = password;
}

// Clears only what a challenge brought or led to. The user name and password stay, because
// auth_take_challenge calls this first and then needs them to answer.
void auth_release(auth_session& sess) {
    release_one(sess.basic, "basic");
    release_one(sess.unq_realm, "unq_realm");
    release_one(sess.unq_nonce, "unq_nonce");
    release_one(sess.unq_cnonce, "unq_cnonce");
    release_one(sess.opaque, "opaque");
}

void auth_teardown(auth_session& sess) {
    // auth_release leaves the scheme alone, so it is reset here and auth_request then returns no
    // value.
    sess.scheme = auth_none;
    auth_release(sess);
}

// Has to run before auth_request, which hashes the method and URI noted here. Only the pointer to
// the body buffer is kept, so the buffer must outlive the digest calculation.
void auth_begin_request(auth_session& sess, const std::string& method, const std::string& uri,
                        const std::string* body_buffer, int body_stream) {
    sess.method = method;
    sess.uri = uri;
    sess.body_buffer = body_buffer;
    sess.body_stream = body_stream;
    // A negative descriptor means no stream, and 0 counts as one. An empty buffer is still a body,
    // unlike a null pointer.
    sess.has_body = body_buffer != nullptr || body_stream >= 0;
    // Otherwise the response body of the previous request would be mixed into the hash that
    // auth_check_info uses.
    sess.body_hash.reset();
}

std::optional<std::string> auth_request(auth_session& sess) {
    switch (sess.scheme) {
        case auth_basic:
            // The scheme can outlast its material: a challenge that names no scheme makes
            // auth_take_challenge return 0 after releasing the fields, with the scheme still set.
            // No header is sent then, and the Digest case checks for the same reason.
            if (!sess.basic) return std::nullopt;
            return "Basic " + *sess.basic + "\r\n";
        case auth_digest:
            if (!sess.unq_realm || !sess.unq_nonce) return std::nullopt;
            return digest_value(sess);
        default:
            return std::nullopt;
    }
}

// Works in two passes: the header is first sorted into offers, then the best usable one is taken.
// Returns 1 when an offer was accepted and 0 otherwise. The credentials must already be in the
// session, since accepting an offer hashes or encodes them.
int auth_take_challenge(auth_session& sess, const std::string& value) {
    debug_trace(DBG_AUTH, "Got new auth challenge: %s\n", value.c_str());
    auth_release(sess);
    std::vector<auth_offer> offers;
    for (const text_pair& p : text_pairs(value, ',', '=', AUTH_QUOTES, AUTH_BLANKS)) {
        std::string name = p.key;
        std::size_t space = name.find(' ');
        // A space inside a key marks the start of a challenge, because the scheme name is joined
        // to its first parameter. From Digest realm="a", nonce="b" come the keys "Digest realm"
        // and "nonce".
        if (space != std::string::npos) {
            debug_trace(DBG_AUTH, "New challenge.\n");
            auth_offer o;
            if (starts_with_nocase(name, "basic ")) {
                debug_trace(DBG_AUTH, "Basic scheme.\n");
                o.scheme = scheme_basic;
            } else if (starts_with_nocase(name, "digest ")) {
                debug_trace(DBG_AUTH, "Digest scheme.\n");
                o.scheme = scheme_digest;
            } else {
                debug_trace(DBG_AUTH, "Unknown scheme.\n");
            }
            // Unknown schemes are added as well, so that their parameters land on them and not on
            // the offer before.
            offers.push_back(o);
            std::size_t start = name.find_first_not_of(AUTH_BLANKS, space);
            // Leaves the parameter name alone, "Digest realm" becoming "realm", so the first pair
            // goes through the same comparisons as the others.
            name = start == std::string::npos ? std::string() : name.substr(start);
        }
        if (offers.empty() || !p.value) continue;
        auth_offer& o = offers.back();
        const std::string& raw = *p.value;
        std::string unq = text_unwrap(raw, '"');
        debug_trace(DBG_AUTH, "Got pair: [%s] = [%s]\n", name.c_str(), raw.c_str());
        debug_trace(DBG_AUTH, "Unquoted pair is: [%s]\n", unq.c_str());
        if (same_text(name, "realm")) {
            o.realm = raw;
        } else if (same_text(name, "nonce")) {
            o.nonce = raw;
        } else if (same_text(name, "opaque")) {
            o.opaque = raw;
        } else if (same_text(name, "stale")) {
            if (same_text(unq, "true")) o.stale = 1;
        } else if (same_text(name, "algorithm")) {
            o.algorithm = same_text(unq, "MD5")        ? alg_md5
                          : same_text(unq, "md5-sess") ? alg_md5_sess
                                                       : alg_unknown;
        } else if (same_text(name, "qop")) {
            o.has_qop = 1;
            // The list arrives as a single value: "auth,auth-int" is unwrapped first, then split,
            // and sets both flags. Other names in it are ignored.
            for (const std::string& q : text_split(unq, ',', AUTH_QUOTES, AUTH_BLANKS)) {
                if (same_text(q, "auth")) o.offers_auth = 1;
                if (same_text(q, "auth-int")) o.offers_auth_int = 1;
            }
        }
    }
    if (offers.empty()) return 0;
    debug_trace(DBG_AUTH, "Finished parsing parameters.\n");
    debug_trace(DBG_AUTH, "Looking for Digest challenges.\n");
    // Digest is tried first wherever it stands in the header, because Basic sends the password
    // merely encoded.
    for (const auth_offer& o : offers) {
        if (o.scheme == scheme_digest && accept_digest(sess, o)) return 1;
    }
    debug_trace(DBG_AUTH, "No good Digest challenges, looking for Basic.\n");
    for (const auth_offer& o : offers) {
        if (o.scheme == scheme_basic && accept_basic(sess, o)) return 1;
    }
    debug_trace(DBG_AUTH, "Did not understand any challenges.\n");
    sess.scheme = auth_none;
    return 0;
}

// Blocks must arrive in the order of the body. They are hashed under every qop, though
// auth_check_info reads the result only for auth-int.
void auth_feed_body(auth_session& sess, const char* block, std::size_t len) {
    if (sess.scheme != auth_digest) return;
    debug_trace(DBG_AUTH, "Digesting %zu bytes of response body.\n", len);
    sess.body_hash.feed(block, len);
}

// Checks the server's own proof against the last request. It reads the URI, nonce count, stored
// digest and body hash, so it belongs after the whole response body was fed and before the next
// request begins. Returns 1 when satisfied.
int auth_check_info(auth_session& sess, const std::string& value) {
    if (sess.scheme != auth_digest) {
        debug_trace(DBG_AUTH,
                    "Found Auth-Info header not in response to Digest credentials - dodgy.\n");
        return 0;
    }
    std::optional<std::string> qop_raw, nextnonce, rspauth, cnonce;
    int qop_kind = qop_none;
    bool has_nc = false;
    // Stays -1 if the value cannot be scanned, which no nonce count equals, so the comparison
    // below fails.
    long long nc = -1;
    for (const text_pair& p : text_pairs(value, ',', '=', AUTH_QUOTES, AUTH_BLANKS)) {
        if (!p.value) continue;
        const std::string& raw = *p.value;
        if (same_text(p.key, "qop")) {
            qop_raw = raw;
            std::string unq = text_unwrap(raw, '"');
            qop_kind = same_text(unq, "auth-int") ? qop_auth_int
                       : same_text(unq, "auth")   ? qop_auth
                                                  : qop_none;
        } else if (same_text(p.key, "nextnonce")) {
            nextnonce = text_unwrap(raw, '"');
        } else if (same_text(p.key, "rspauth")) {
            rspauth = text_unwrap(raw, '"');
        } else if (same_text(p.key, "cnonce")) {
            cnonce = text_unwrap(raw, '"');
        } else if (same_text(p.key, "nc")) {
            has_nc = true;
            unsigned long long n = 0;
            // The count is hexadecimal, as digest_value wrote it: 0000000a reads back as 10.
            if (std::sscanf(raw.c_str(), "%llx", &n) == 1) {
                nc = static_cast<long long>(n);
                debug_trace(DBG_AUTH, "Got nonce_count: %lld\n", nc);
            } else {
                debug_trace(DBG_AUTH, "Couldn't scan [%s] for nonce count.\n", raw.c_str());
            }
        }
    }
    int okay = 0;
    if (qop_kind == qop_none) {
        debug_trace(DBG_AUTH, "No qop directive, auth okay.\n");
        okay = 1;
    } else if (!rspauth || !cnonce || !has_nc) {
        debug_trace(DBG_AUTH, "Missing rspauth, cnonce or nc with qop.\n");
    } else if (!sess.unq_cnonce || *cnonce != *sess.unq_cnonce) {
        debug_trace(DBG_AUTH, "Response cnonce doesn't match.\n");
    } else if (nc != static_cast<long long>(sess.nonce_count)) {
        debug_trace(DBG_AUTH, "Response nonce count doesn't match.\n");
    } else {
        debug_trace(DBG_AUTH, "Calculating response-digest.\n");
        md5_state a2;
        // A response has no method, so its A2 starts with the colon.
        a2.feed(":" + sess.uri);
        if (qop_kind == qop_auth_int) {
            std::string body = sess.body_hash.hex();
            debug_trace(DBG_AUTH, "Digested [:%s]\n", body.c_str());
            a2.feed(":" + body);
        }
        debug_trace(DBG_AUTH, "Digesting qop-value [%s:].\n", qop_raw->c_str());
        // Continues from the text that digest_value hashed up to the client nonce. Only the qop
        // and H(A2) are still to be added.
        md5_state rd = sess.stored_digest;
        rd.feed(*qop_raw + ":" + a2.hex());
        std::string expected = rd.hex();
        debug_trace(DBG_AUTH, "Calculated response-digest of: [%s]\n", expected.c_str());
        debug_trace(DBG_AUTH, "Given response-digest of:      [%s]\n", rspauth->c_str());
        okay = *rspauth == expected ? 1 : 0;
        debug_trace(DBG_AUTH, "Matched: %s\n", okay ? "OH YES!" : "nope.");
    }
    if (nextnonce) {
        debug_trace(DBG_AUTH, "Found nextnonce of [%s].\n", nextnonce->c_str());
        // Stored without quotes, like the nonce of a challenge, because digest_value puts its own
        // around it.
        sess.unq_nonce = *nextnonce;
    }
    return okay;
}
