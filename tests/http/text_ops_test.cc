/*
 * Compares string helpers with fixed results, without a connection. The first three tests follow
 * the way a field value is taken apart: cut at commas outside quotes, split into key and value
 * with the quotes kept, then unquoted. The rest check encodings and digests byte for byte.
 */
#include <gtest/gtest.h>

#include "http/http.h"

namespace {

const std::string QUOTES = "\"'";
const std::string BLANKS = " \r\n\t";

// There is one item more than there are cuts, so empty text gives one empty item and a trailing
// comma adds another. An unclosed quote shields everything up to the end.
TEST(TextSplit, CutsOutsideQuotesAndTrimsBlanks) {
    struct {
        std::string text;
        std::vector<std::string> items;
    } cases[] = {
        {"", {""}},
        {"a", {"a"}},
        {" 1, 2 ,\t<http://x/a,b>", {"1", "2", "<http://x/a", "b>"}},  // <> do not quote
        {"a,,b,", {"a", "", "b", ""}},
        {",a", {"", "a"}},
        {"x=\"a, b\", y='c,d'", {"x=\"a, b\"", "y='c,d'"}},
        {"x=\"it's, fine\",z", {"x=\"it's, fine\"", "z"}},  // the other quote is plain inside
        {"x=\"unterminated, still", {"x=\"unterminated, still"}},
        {"  \r\n", {""}},
    };
    for (auto& c : cases) {
        EXPECT_EQ(c.items, text_split(c.text, ',', QUOTES, BLANKS)) << c.text;
    }
}

TEST(TextPairs, CutsAtFirstAssigner) {
    auto pairs = text_pairs("Digest realm=\"a=b\", stale, qop=auth", ',', '=', QUOTES, BLANKS);
    ASSERT_EQ(3u, pairs.size());
    // Only commas separate pairs, so the scheme word stays in front of the first key.
    EXPECT_EQ("Digest realm", pairs[0].key);
    EXPECT_EQ("\"a=b\"", pairs[0].value.value_or("none"));
    EXPECT_EQ("stale", pairs[1].key);
    // A key without an assigner has no value at all, which differs from an empty one.
    EXPECT_FALSE(pairs[1].value);
    EXPECT_EQ("auth", pairs[2].value.value_or("none"));
}

TEST(TextUnwrap, RemovesOneOfEachEnd) {
    EXPECT_EQ("abc", text_unwrap("\"abc\"", '"'));
    EXPECT_EQ("abc", text_unwrap("\"abc", '"'));
    EXPECT_EQ("abc", text_unwrap("abc\"", '"'));
    EXPECT_EQ("\"x\"", text_unwrap("\"\"x\"\"", '"'));
    // A lone quote is both first and last character but is removed just once.
    EXPECT_EQ("", text_unwrap("\"", '"'));
    EXPECT_EQ("", text_unwrap("\"\"", '"'));
    EXPECT_EQ("", text_unwrap("", '"'));
}

TEST(UriEscape, KeepsUnreservedEscapesTheRest) {
    // Escapes use lower-case hex digits, and the slash stays as it is.
    EXPECT_EQ("/a%20b/%e9", uri_escape("/a b/\xe9"));
    EXPECT_EQ("/~user/x(1).html", uri_escape("/~user/x(1).html"));
    EXPECT_EQ("/A-Z_0.9!*'", uri_escape("/A-Z_0.9!*'"));
    // Bytes that could end a header, start a query or fragment, or look escaped already.
    EXPECT_EQ("/a%0d%0aX-Evil%3a%201%25%23%3f%2b%00",
              uri_escape(std::string("/a\r\nX-Evil: 1%#?+\0", 18)));
    EXPECT_EQ("/%c3%a9t%c3%a9", uri_escape("/\xc3\xa9t\xc3\xa9"));
}

TEST(Base64, EncodesUnsignedBytesWithPadding) {
    EXPECT_EQ("", base64_encode(""));
    EXPECT_EQ("Zg==", base64_encode("f"));
    EXPECT_EQ("Zm8=", base64_encode("fo"));
    EXPECT_EQ("Zm9v", base64_encode("foo"));
    EXPECT_EQ("QWxhZGRpbjpvcGVuIHNlc2FtZQ==", base64_encode("Aladdin:open sesame"));
    // The bits regroup into 63, 62, 59 and 63. Bytes taken as signed would spoil these values.
    EXPECT_EQ("/+7/", base64_encode("\xff\xee\xff"));
}

TEST(Md5, KnownDigestsAndSavedState) {
    EXPECT_EQ("d41d8cd98f00b204e9800998ecf8427e", md5_hex(""));
    EXPECT_EQ("9e107d9d372bb6826bd81d3542a419d6",
              md5_hex("The quick brown fox jumps over the lazy dog"));
    md5_state s;
    s.feed("The quick brown fox ");
    // A copy is independent: feeding one state leaves the other where it was.
    md5_state saved = s;
    s.feed("jumps over the lazy dog");
    saved.feed("jumps over the lazy dog");
    EXPECT_EQ(s.hex(), saved.hex());
    EXPECT_EQ(s.hex(), s.hex());  // hex() leaves the state usable
}

}  // namespace
