/*
 * Feeds run-control text to the reader and compares the sites, status, line number and error text
 * that come out. The fixture turns a string into a temporary stream, has rc_read_stream fill a
 * vector of sites, and copies the reader's global line number and error text into a result of its
 * own. Accepted texts are checked field by field on the site, and refused ones by the line at
 * which reading stopped. Some tests go round the fixture's helpers: one calls the connection count
 * check directly, and one reads real files from a temporary directory. The trace tests set
 * debug_mask and compare what arrives on stderr.
 */
#include "config/rc_file.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "config/startup_paths.h"
#include "config_test_util.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "test_util.h"

namespace {

// What one run of the reader left behind. The status starts at -1, so a result whose stream could
// not be made does not compare equal to the 0 of an accepted text.
struct rc_result {
    int status = -1;
    std::vector<std::unique_ptr<site>> sites;
    int line = 0;
    std::string context;
};

class RcFileTest : public ::testing::Test {
protected:
    // Ends in a slash because the site name is put straight after it: "/store/" and "web" give
    // "/store/web". A test that needs another directory sets this before it calls parse().
    std::string storage_dir = "/store/";

    // Runs the reader over the text. The line number and error text are globals that the next run
    // changes, so they are copied at once; that lets a test hold two results side by side, as the
    // CR LF test does.
    rc_result parse(const std::string& text) {
        rc_result r;
        unique_file f = stream_of(text);
        // ADD_FAILURE records the failure but does not leave the function, so the early return is
        // what keeps the reader from being given a null stream.
        if (!f) {
            ADD_FAILURE() << "no temporary stream";
            return r;
        }
        r.status = rc_read_stream(f.get(), storage_dir, r.sites);
        r.line = rc_line;
        r.context = rc_error_context;
        return r;
    }

    // The single site that text defines; fails the test when the text is not accepted.
    std::unique_ptr<site> one_site(const std::string& text) {
        rc_result r = parse(text);
        EXPECT_EQ(0, r.status) << "line " << r.line << ": " << r.context;
        EXPECT_EQ(1u, r.sites.size());
        // The expectations above have already marked the test as failed. A blank site is returned
        // instead of null because callers use the pointer without checking it.
        if (r.status != 0 || r.sites.size() != 1) return std::make_unique<site>();
        return std::move(r.sites[0]);
    }

    // Several tests set debug_mask, and each run of the reader changes rc_line and
    // rc_error_context. gtest builds a new fixture for each test, so this member lives exactly as
    // long as one test.
    config_globals_guard guard_;
};

TEST_F(RcFileTest, BlankAndCommentOnlyFilesGiveNoSites) {
    // The last text is a lone "#" with no line feed, so a comment that ends with the file is
    // covered too. The third mixes blanks, a tab and a carriage return, none of which may count as
    // a keyword.
    for (const char* text : {"", "\n\n\n", "# only a comment\n   # indented\n\t \r\n", "#"}) {
        rc_result r = parse(text);
        EXPECT_EQ(0, r.status) << text;
        EXPECT_TRUE(r.sites.empty()) << text;
    }
}

TEST_F(RcFileTest, NewSiteGetsItsDefaults) {
    auto s = one_site("site web\n");
    EXPECT_EQ("web", s->name);
    EXPECT_EQ("/store/web", s->state_path);
    EXPECT_EQ(proto_ftp, s->protocol);
    // A null driver is part of what the reader promises: it records the protocol and leaves the
    // choice of driver open.
    EXPECT_EQ(nullptr, s->driver);  // chosen by the caller from the protocol
    EXPECT_EQ(1, s->ftp_pasv);
    EXPECT_EQ(sym_follow, s->symlinks);
    EXPECT_EQ(perms_ignore, s->perms);
    EXPECT_EQ(0, s->port);
    EXPECT_EQ(0, s->nodelete);
    EXPECT_EQ(0, s->checkmoved);
    EXPECT_EQ(0, s->nooverwrite);
    EXPECT_EQ(0, s->safe_upload);
    EXPECT_EQ(1, s->connections);
    EXPECT_FALSE(s->server);
    EXPECT_FALSE(s->username);
    EXPECT_FALSE(s->password);
    // Unset is kept apart from empty here: the given roots are optionals without a value until a
    // remote or local line supplies one.
    EXPECT_FALSE(s->remote_root_given);
    EXPECT_FALSE(s->local_root_given);
    EXPECT_TRUE(s->excludes.empty());
    EXPECT_EQ(0, s->ascii_count);
    EXPECT_EQ(nullptr, s->files);
}

TEST_F(RcFileTest, EveryKeywordFillsItsField) {
    // Gives the basic keywords once each, with values that differ from the defaults wherever the
    // default is known from the test above. The keywords for locks, password sources, TLS and SSH
    // have tests of their own further down.
    auto s = one_site(
        "site full\n"
        "  server ftp.example.org\n"
        "  port 2121\n"
        "  username fred\n"
        "  password s3cret\n"
        "  proxy-server proxy.local\n"
        "  proxy-port 3128\n"
        "  proxy-username pu\n"
        "  proxy-password pp\n"
        "  url http://www.example.org/\n"
        "  remote /htdocs\n"
        "  local ~/web\n"
        "  permissions all\n"
        "  symlinks maintain\n"
        "  exclude *.bak\n"
        "  ascii *.txt\n"
        "  protocol http\n"
        "  ftp nopasv\n"
        "  http noexpect\n"
        "  http limit\n"
        "  nodelete\n"
        "  checkmoved\n"
        "  nooverwrite\n"
        "  safe-upload\n"
        "  connections 4\n");
    // value_or("-") turns an unset field into a plain mismatch that gtest can print. Reading an
    // empty optional directly would be undefined behaviour.
    EXPECT_EQ("ftp.example.org", s->server.value_or("-"));
    EXPECT_EQ(2121, s->port);
    EXPECT_EQ("fred", s->username.value_or("-"));
    EXPECT_EQ("s3cret", s->password.value_or("-"));
    EXPECT_EQ("proxy.local", s->proxy_server.value_or("-"));
    EXPECT_EQ(3128, s->proxy_port);
    EXPECT_EQ("pu", s->proxy_username.value_or("-"));
    EXPECT_EQ("pp", s->proxy_password.value_or("-"));
    EXPECT_EQ("http://www.example.org/", s->url.value_or("-"));
    // The reader adds the closing slash: "/htdocs" is stored as "/htdocs/". The "~" of the local
    // directory stays in the text, and local_home_rel records that it was there.
    EXPECT_EQ("/htdocs/", s->remote_root_given.value_or("-"));
    EXPECT_EQ(0, s->remote_home_rel);
    EXPECT_EQ("~/web/", s->local_root_given.value_or("-"));
    EXPECT_EQ(1, s->local_home_rel);
    EXPECT_EQ(perms_all, s->perms);
    EXPECT_EQ(sym_maintain, s->symlinks);
    ASSERT_EQ(1u, s->excludes.size());
    EXPECT_EQ("*.bak", s->excludes[0].pattern);
    EXPECT_EQ(1, s->ascii_count);
    EXPECT_EQ("*.txt", s->ascii_patterns[0]);
    // The word in the file is "http", the constant is proto_dav.
    EXPECT_EQ(proto_dav, s->protocol);
    EXPECT_EQ(0, s->ftp_pasv);
    EXPECT_EQ(1, s->http_noexpect);
    EXPECT_EQ(1, s->http_limit);
    EXPECT_EQ(1, s->nodelete);
    EXPECT_EQ(1, s->checkmoved);
    EXPECT_EQ(1, s->nooverwrite);
    EXPECT_EQ(1, s->safe_upload);
    EXPECT_EQ(4, s->connections);
    // Nothing is resolved yet: that is the site checks' work.
    EXPECT_EQ("", s->remote_root);
    EXPECT_EQ("", s->local_root);
}

TEST_F(RcFileTest, WordsOfTheModeKeywords) {
    struct mode_case {
        const char* line;
        // A pointer to member lets one table cover different fields, as long as each of them is an
        // int. A field of another type would need a table of its own.
        int site::*field;
        int expected;
    };
    // The row with two ftp lines switches pipelining on first, so its 0 has to come from
    // "nopipeline" and not from a field that was never touched.
    const mode_case cases[] = {
        {"permissions ignore", &site::perms, perms_ignore},
        {"permissions exec", &site::perms, perms_exec},
        {"permissions all", &site::perms, perms_all},
        {"symlinks ignore", &site::symlinks, sym_ignore},
        {"symlinks follow", &site::symlinks, sym_follow},
        {"symlinks maintain", &site::symlinks, sym_maintain},
        {"protocol ftp", &site::protocol, proto_ftp},
        {"protocol http", &site::protocol, proto_dav},
        {"ftp nopasv", &site::ftp_pasv, 0},
        {"ftp pipeline", &site::ftp_pipeline, 1},
        {"ftp pipeline\nftp nopipeline", &site::ftp_pipeline, 0},
        {"http noexpect", &site::http_noexpect, 1},
        {"http limit", &site::http_limit, 1},
    };
    for (const mode_case& c : cases) {
        // Set the opposite first, to see the line itself take effect.
        auto s = one_site(std::string("site m\npermissions all\nsymlinks ignore\nprotocol http\n") +
                          c.line + "\n");
        // The pointer is dereferenced first because std::unique_ptr has no ->* operator.
        EXPECT_EQ(c.expected, (*s).*c.field) << c.line;
    }
}

TEST_F(RcFileTest, PortValuesAreTakenLikeAtoi) {
    // Digits are read up to the first other character, so "12abc" gives 12 and "abc" gives 0.
    // Neither is an error and no range is applied: "-5" is stored as -5. Connection counts, in
    // contrast, are checked strictly.
    const std::pair<const char*, int> cases[] = {
        {"21", 21}, {"8021", 8021}, {"abc", 0}, {"-5", -5}, {"12abc", 12}, {"+7", 7}, {"0", 0},
    };
    for (const auto& [value, expected] : cases) {
        auto s = one_site(std::string("site p\nport ") + value + "\nproxy-port " + value + "\n");
        EXPECT_EQ(expected, s->port) << value;
        EXPECT_EQ(expected, s->proxy_port) << value;
    }
}

TEST_F(RcFileTest, ConnectionCounts) {
    // The quotes and the comment are gone before the number is checked, which is why "\"12\"" and
    // "3 # note" pass although the check itself takes nothing but digits. Leading zeros are
    // allowed.
    const std::pair<const char*, int> cases[] = {
        {"1", 1}, {"2", 2}, {"8", 8}, {"16", 16}, {"04", 4}, {"\"12\"", 12}, {"3 # note", 3},
    };
    for (const auto& [value, expected] : cases) {
        auto s = one_site(std::string("site c\nconnections ") + value + "\n");
        EXPECT_EQ(expected, s->connections) << value;
    }
    // The last line wins, as for every keyword.
    EXPECT_EQ(2, one_site("site c\nconnections 9\nconnections 2\n")->connections);
}

// Calls the check without a file, so blanks and an empty text reach it directly. The result 0
// means refused, which works because 0 is no valid count itself.
TEST(RcConnectionsValue, OnlyPlainDigitsInRange) {
    // Two of the large values catch particular mistakes. "160" starts with the valid 16, so a
    // check that stops early would take it. 4294967300 is 2 to the power of 32 plus 4, so a sum
    // that wraps at 32 bits would end at 4 and be accepted.
    const std::pair<const char*, int> cases[] = {
        {"1", 1},  {"16", 16}, {"0016", 16}, {"0", 0},  {"17", 0},  {"", 0},    {" 1", 0},
        {"1 ", 0}, {"+1", 0},  {"-1", 0},    {"1.", 0}, {"0x8", 0}, {"160", 0}, {"4294967300", 0},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(expected, rc_connections_value(text)) << text;
}

TEST_F(RcFileTest, LockKeywords) {
    // A site with remote-state alone keeps lock at 0 and already has the default of 10 minutes for
    // a stale lock.
    auto s = one_site("site l\nremote-state\n");
    EXPECT_EQ(0, s->lock);
    EXPECT_EQ(10, s->lock_stale_minutes);
    s = one_site("site l\nlock\nlock-stale 3\n");
    EXPECT_EQ(1, s->lock);
    // The value of "lock" is optional, unlike that of the flag keywords, which refuse one. Without
    // a value the lock is on and the path stays unset, so code that uses the path has to handle
    // both forms.
    EXPECT_FALSE(s->lock_path.has_value());
    EXPECT_EQ(3, s->lock_stale_minutes);
    s = one_site("site l\nlock private/web.lock\n");
    EXPECT_EQ("private/web.lock", s->lock_path.value_or("-"));
    for (const char* line : {"lock-stale 0", "lock-stale 10m", "lock-stale -1", "lock-stale 10081",
                             "lock-stale"}) {
        rc_result r = parse(std::string("site a\n") + line + "\n");
        EXPECT_EQ(rc_corrupt, r.status) << line;
        EXPECT_EQ(2, r.line) << line;
    }
}

// Each case is a file that must be refused at a given line, whose text (without its
// line feed) must be what is reported.
TEST_F(RcFileTest, CorruptLinesAreReportedWithNumberAndText) {
    struct bad_case {
        // A std::string and not a char pointer, because the last row carries a NUL in the middle.
        // Its length is given as 17 for the same reason: built from the literal alone, the text
        // would end after "server".
        std::string text;
        int line;
        std::string context;
    };
    const std::string twenty_ascii = [] {
        std::string t;
        for (int i = 0; i < MAX_ASCII_PATTERNS; ++i) t += "ascii *." + std::to_string(i) + "\n";
        return t;
    }();
    // Hiding a password replaces each character that is not a blank, quotes included: "\"p w\" x"
    // becomes "xx xx x". The keyword stays readable, so the user can still find the line. In rows
    // with two bad lines the first one is reported, because reading stops there.
    const bad_case cases[] = {
        // Statements before the first site.
        {"server h\nsite a\n", 1, "server h"},
        {"# comment\n\nnodelete\nsite a\n", 3, "nodelete"},
        {"site\n", 1, "site"},
        // Keywords are case-sensitive and cannot be quoted.
        {"site a\nServer h\n", 2, "Server h"},
        {"site a\n\"server\" h\n", 2, "\"server\" h"},
        {"site a\nbogus value # note\n", 2, "bogus value # note"},
        // Missing values, values where none belongs, second values.
        {"site a\nserver\n", 2, "server"},
        {"site a\nserver   # no value\n", 2, "server   # no value"},
        {"site a\nsite\n", 2, "site"},
        {"site a\nusername \"\"\n", 2, "username \"\""},
        {"site a\nnodelete yes\n", 2, "nodelete yes"},
        {"site a\nsafe-upload yes\n", 2, "safe-upload yes"},
        {"safe-upload\nsite a\n", 1, "safe-upload"},
        {"site a\nusername a b\n", 2, "username a b"},
        {"site a\nusername \"a\"b\n", 2, "username \"a\"b"},
        {"site a\nusername x \"y\n", 2, "username x \"y"},
        {"site a\nsite b c\n", 2, "site b c"},
        // A "#" inside a keyword cuts it short.
        {"site a\nserv#er h\n", 2, "serv#er h"},
        // Unknown words after the mode keywords, each at its own line.
        {"site a\npermissions rwx\n", 2, "permissions rwx"},
        {"site a\nsymlinks keep\n", 2, "symlinks keep"},
        {"site a\nprotocol scp\n", 2, "protocol scp"},
        {"site a\nprotocol FTP\n", 2, "protocol FTP"},
        {"site a\nftp passive\nftp active\n", 2, "ftp passive"},
        {"site a\nftp nopasv\nhttp limit\nhttp fast\n", 4, "http fast"},
        // A connection count outside 1 to 16, or not written in plain digits.
        {"site a\nconnections 0\n", 2, "connections 0"},
        {"site a\nconnections 17\n", 2, "connections 17"},
        {"site a\nconnections -1\n", 2, "connections -1"},
        {"site a\nconnections +4\n", 2, "connections +4"},
        {"site a\nconnections 4x\n", 2, "connections 4x"},
        {"site a\nconnections four\n", 2, "connections four"},
        {"site a\nconnections 99999999999999999999\n", 2, "connections 99999999999999999999"},
        // "~" must be followed by "/".
        {"site a\nremote ~\n", 2, "remote ~"},
        {"site a\nremote ~user/x\n", 2, "remote ~user/x"},
        {"site a\nlocal ~x\n", 2, "local ~x"},
        // The ASCII pattern table is full after twenty.
        {"site a\n" + twenty_ascii + "ascii *.21\n", 22, "ascii *.21"},
        // The line is shown to the user: a password on it is hidden, blanks kept.
        {"site a\npassword my secret\n", 2, "password xx xxxxxx"},
        {"site a\nproxy-password \"p w\" x\n", 2, "proxy-password xx xx x"},
        // A carriage return stays in the reported text; a NUL ends it.
        {"site a\r\nServer h\r\n", 2, "Server h\r"},
        {std::string("site a\nserver\0 h\n", 17), 2, "server"},
    };
    for (const bad_case& c : cases) {
        rc_result r = parse(c.text);
        EXPECT_EQ(rc_corrupt, r.status) << c.text;
        EXPECT_EQ(c.line, r.line) << c.text;
        EXPECT_EQ(c.context, r.context) << c.text;
    }
}

TEST_F(RcFileTest, ReadingStopsAtTheCorruptLineKeepingEarlierSites) {
    rc_result r = parse("site a\nserver h\nsite b\nport\nsite c\n");
    EXPECT_EQ(rc_corrupt, r.status);
    EXPECT_EQ(4, r.line);
    ASSERT_EQ(2u, r.sites.size());
    EXPECT_EQ("a", r.sites[0]->name);
    EXPECT_EQ("h", r.sites[0]->server.value_or("-"));
    EXPECT_EQ("b", r.sites[1]->name);
}

TEST_F(RcFileTest, TwentyAsciiPatternsFitInOrder) {
    std::string text = "site a\n";
    for (int i = 0; i < MAX_ASCII_PATTERNS; ++i) text += "ascii *." + std::to_string(i) + "\n";
    auto s = one_site(text);
    // An assertion that ends the test, since the loop below uses the same limit to index the
    // pattern table.
    ASSERT_EQ(MAX_ASCII_PATTERNS, s->ascii_count);
    for (int i = 0; i < MAX_ASCII_PATTERNS; ++i)
        EXPECT_EQ("*." + std::to_string(i), s->ascii_patterns[static_cast<std::size_t>(i)]);
}

// The value that a username line carries, for the tokenizer's corners.
TEST_F(RcFileTest, TokenizerValues) {
    // A backslash is an escape only inside quotes: "\"a\\\\b\"" loses one, while the unquoted
    // C:\dir keeps its own. A "#" ends an unquoted word, so in "a#b c" the c belongs to the
    // comment and is no second value. A quote in the middle of an unquoted word is an ordinary
    // character. Pairs of std::string are needed for the row with a NUL, whose length of 25 covers
    // the bytes behind it.
    const std::pair<std::string, std::string> cases[] = {
        {"username plain", "plain"},
        {"\t username \t plain \t", "plain"},
        {"username \"say \\\"hi\\\"\"", "say \"hi\""},
        {"username \"a b\"", "a b"},
        {"username \"a\\\\b\"", "a\\b"},
        {"username \"\\x\"", "x"},
        {"username \"a#b\"", "a#b"},
        {"username a#b", "a"},
        {"username a#b c", "a"},
        {"username \"a b\"#c", "a b"},
        {"username ab\"c", "ab\"c"},
        {"username C:\\dir", "C:\\dir"},
        {"username \xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},
        // An empty quoted second value is no second value.
        {"username x \"\"", "x"},
        {"username \"x\" \"\" trailing", "x"},
        {"username x \"\" # c", "x"},
        // The second value ends at its closing quote; the rest of the line is ignored.
        {"username x \"\"y", "x"},
        // A quote never closed takes the rest of the line, its line feed included.
        {"username \"open to the end", "open to the end\n"},
        {"username \"open \\\"", "open \"\n"},
        // Bytes after a NUL are not part of the line.
        {std::string("username ab\0 second value", 25), "ab"},
    };
    for (const auto& [line, expected] : cases) {
        // The line feed added here is the one that shows up in the values whose quote is never
        // closed.
        auto s = one_site("site t\n" + line + "\n");
        EXPECT_EQ(expected, s->username.value_or("<none>")) << line;
    }
}

TEST_F(RcFileTest, FlagKeywordsTakeNoValue) {
    // An empty quoted value counts as no value, and the word after it is not looked at. The same
    // rule makes username "" an error elsewhere, since that keyword needs a value. The row ending
    // in a carriage return shows that it counts as a blank.
    for (const char* line : {"nodelete", "nodelete \"\"", "nodelete # comment", "nodelete\t\r",
                             "nodelete \"\" ignored"}) {
        auto s = one_site(std::string("site f\n") + line + "\n");
        EXPECT_EQ(1, s->nodelete) << line;
    }
}

TEST_F(RcFileTest, DirectoryValues) {
    struct dir_case {
        const char* value;
        const char* given;
        int home_rel;
    };
    // A slash is added only where none ends the value, so "/" and "~/" stay as they are. Only a
    // leading "~/" makes a directory relative to the home directory; in "a~/b" the tilde is part
    // of a name.
    const dir_case cases[] = {
        {"~/www", "~/www/", 1},         {"~/www/", "~/www/", 1}, {"~/", "~/", 1},
        {"/var/www/", "/var/www/", 0},  {"/var/www", "/var/www/", 0}, {"rel", "rel/", 0},
        {"a~/b", "a~/b/", 0},           {"/", "/", 0},
    };
    for (const dir_case& c : cases) {
        // Both keywords get the same value in one text, so the rules for remote and local cannot
        // drift apart unnoticed.
        auto s = one_site(std::string("site d\nremote ") + c.value + "\nlocal " + c.value + "\n");
        EXPECT_EQ(c.given, s->remote_root_given.value_or("-")) << c.value;
        EXPECT_EQ(c.home_rel, s->remote_home_rel) << c.value;
        EXPECT_EQ(c.given, s->local_root_given.value_or("-")) << c.value;
        EXPECT_EQ(c.home_rel, s->local_home_rel) << c.value;
    }
}

TEST_F(RcFileTest, RepeatedKeywordsReplaceExcludesAndAsciiAccumulate) {
    auto s = one_site(
        "site r\nserver one\nserver two\nremote ~/a\nremote /b\n"
        "exclude *.o\nexclude cache/*\nexclude \"my file\"\n"
        "ascii *.txt\nascii *.html\n");
    EXPECT_EQ("two", s->server.value_or("-"));
    EXPECT_EQ("/b/", s->remote_root_given.value_or("-"));
    // The second remote line has to clear the mark as well as replace the path. Otherwise "/b/"
    // would still count as relative to the home directory because of the earlier "~/a".
    EXPECT_EQ(0, s->remote_home_rel);
    ASSERT_EQ(3u, s->excludes.size());
    // Excludes come out newest first: "my file" is the last line in the text and index 0 here.
    // ASCII patterns keep the order of the file. Code that depends on which exclude is met first
    // has to allow for this.
    EXPECT_EQ("my file", s->excludes[0].pattern);
    EXPECT_EQ(0, s->excludes[0].has_slash);
    EXPECT_EQ("cache/*", s->excludes[1].pattern);
    EXPECT_EQ(1, s->excludes[1].has_slash);
    EXPECT_EQ("*.o", s->excludes[2].pattern);
    EXPECT_EQ(0, s->excludes[2].has_slash);
    ASSERT_EQ(2, s->ascii_count);
    EXPECT_EQ("*.txt", s->ascii_patterns[0]);
    EXPECT_EQ("*.html", s->ascii_patterns[1]);
}

TEST_F(RcFileTest, KeywordsApplyToTheLatestSite) {
    // The second "site a" does not reopen the first one. It starts a third site with fresh
    // defaults, which is why that site has no server although the first has "ha".
    rc_result r = parse("site a\nserver ha\nsite b\nserver hb\nnodelete\nsite a\n");
    ASSERT_EQ(0, r.status);
    ASSERT_EQ(3u, r.sites.size());
    EXPECT_EQ("ha", r.sites[0]->server.value_or("-"));
    EXPECT_EQ(0, r.sites[0]->nodelete);
    EXPECT_EQ("hb", r.sites[1]->server.value_or("-"));
    EXPECT_EQ(1, r.sites[1]->nodelete);
    EXPECT_FALSE(r.sites[2]->server);
    // Same name, same state file.
    EXPECT_EQ("/store/a", r.sites[0]->state_path);
    EXPECT_EQ(r.sites[0]->state_path, r.sites[2]->state_path);
    // After a successful read the line number is that of the last line read, not 0, so it says
    // nothing about whether there was an error.
    EXPECT_EQ(6, r.line);
}

TEST_F(RcFileTest, StatePathUsesTheNameAsItStands) {
    storage_dir = "/home/u/.parvolen/";
    // The slash inside the name is neither refused nor replaced, so it becomes a directory
    // separator in the path of the state file.
    auto s = one_site("site \"my site/v2\"\n");
    EXPECT_EQ("my site/v2", s->name);
    EXPECT_EQ("/home/u/.parvolen/my site/v2", s->state_path);
}

TEST_F(RcFileTest, CrLfFileReadsLikeLfFile) {
    const std::string lf =
        "# sites\nsite a\n  server h\n  remote ~/w\n  exclude \"x y\"\n  nodelete\n\nsite b\n";
    std::string crlf;
    // Puts a carriage return before each line feed. The one behind the closing quote of "x y"
    // matters most: if it did not count as a blank, it would be a second value and the line would
    // be refused.
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    rc_result a = parse(lf);
    rc_result b = parse(crlf);
    ASSERT_EQ(0, a.status);
    ASSERT_EQ(0, b.status);
    ASSERT_EQ(2u, b.sites.size());
    // Equal line numbers show that a CR LF pair ends one line and not two.
    EXPECT_EQ(a.line, b.line);
    EXPECT_EQ("h", b.sites[0]->server.value_or("-"));
    EXPECT_EQ("~/w/", b.sites[0]->remote_root_given.value_or("-"));
    EXPECT_EQ("x y", b.sites[0]->excludes.at(0).pattern);
    EXPECT_EQ(1, b.sites[0]->nodelete);
    EXPECT_EQ("b", b.sites[1]->name);
}

// fgets into RC_LINE_MAX bytes: a line of RC_LINE_MAX - 1 bytes with its line feed is
// whole; anything longer arrives in pieces that are statements and lines of their own.
TEST_F(RcFileTest, LongLinesArriveInCountedPieces) {
    // fgets keeps one byte of its buffer for the closing NUL, so this is the most it can deliver
    // in one call.
    const std::size_t piece = RC_LINE_MAX - 1;
    const std::string url_key = "url ";
    {
        // Line feed included, exactly one piece: read whole.
        const std::string value(piece - url_key.size() - 1, 'u');
        rc_result r = parse("site a\n" + url_key + value + "\nbogus\n");
        EXPECT_EQ(rc_corrupt, r.status);
        EXPECT_EQ(3, r.line);
        ASSERT_EQ(1u, r.sites.size());
        EXPECT_EQ(value, r.sites[0]->url.value_or("-"));
    }
    {
        // One byte more: the line feed alone is a second, empty line.
        const std::string value(piece - url_key.size(), 'u');
        rc_result r = parse("site a\n" + url_key + value + "\nbogus\n");
        EXPECT_EQ(rc_corrupt, r.status);
        EXPECT_EQ(4, r.line);
        ASSERT_EQ(1u, r.sites.size());
        EXPECT_EQ(value, r.sites[0]->url.value_or("-"));
    }
    {
        // The tail of a long line is read as a statement of its own.
        const std::string value(piece - url_key.size(), 'u');
        rc_result r = parse("site a\n" + url_key + value + "server\nsite b\n");
        EXPECT_EQ(rc_corrupt, r.status);
        EXPECT_EQ(3, r.line);
        EXPECT_EQ("server", r.context);
    }
    {
        // A tail that is a valid statement applies to the current site.
        const std::string value(piece - url_key.size(), 'u');
        rc_result r = parse("site a\n" + url_key + value + "  checkmoved\nsite b\nbogus\n");
        EXPECT_EQ(rc_corrupt, r.status);
        EXPECT_EQ(5, r.line);
        ASSERT_EQ(2u, r.sites.size());
        EXPECT_EQ(1, r.sites[0]->checkmoved);
    }
    {
        // Even a comment: its tail is no comment any more.
        const std::string comment = "#" + std::string(piece - 1, 'c');
        // The comment fills one piece exactly. Its tail passes here only because it starts a
        // comment of its own; without that "#", as in the next text, it is taken for a keyword.
        rc_result ok = parse("site a\n" + comment + "  # tail\nbogus\n");
        EXPECT_EQ(4, ok.line);
        EXPECT_EQ("bogus", ok.context);
        rc_result bad = parse("site a\n" + comment + "tail\nsite b\n");
        EXPECT_EQ(rc_corrupt, bad.status);
        EXPECT_EQ(3, bad.line);
        EXPECT_EQ("tail", bad.context);
    }
    {
        // Three pieces, each a statement; the reported text is the piece, not the line.
        const std::string first = url_key + std::string(piece - url_key.size(), 'u');
        // The keyword with its two leading blanks is 10 bytes long. Blanks fill up the rest of the
        // piece, so "checkmoved" starts a new one; a different spelling here needs a different
        // number.
        const std::string second = "  nodelete" + std::string(piece - 10, ' ');
        rc_result r = parse("site a\n" + first + second + "  checkmoved\nbogus\n");
        EXPECT_EQ(rc_corrupt, r.status);
        EXPECT_EQ(5, r.line);
        EXPECT_EQ("bogus", r.context);
        ASSERT_EQ(1u, r.sites.size());
        EXPECT_EQ(1, r.sites[0]->nodelete);
        EXPECT_EQ(1, r.sites[0]->checkmoved);
        // The reported text is the first piece alone: "bogus" and as many x as fit. The rest is
        // never read, because the first piece is already refused.
        rc_result long_bad = parse("site a\nbogus" + std::string(piece, 'x') + "\n");
        EXPECT_EQ(2, long_bad.line);
        EXPECT_EQ(piece, long_bad.context.size());
    }
}

TEST_F(RcFileTest, TraceHidesPasswords) {
    debug_mask = DBG_RCFILE;
    ::testing::internal::CaptureStderr();
    // The last line is an error because the password has a blank but no quotes, so its second half
    // arrives as a second value. That half is part of the secret and has to be hidden too.
    rc_result r = parse(
        "site a\npassword \"pa ss\"\nproxy-password pp\nusername fred\n"
        "password my secret\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc_corrupt, r.status);
    // The trace shows tokens, not the raw line: "pa ss" has lost its quotes and its blank is
    // hidden as well, giving five x. The error text, in contrast, keeps the blanks. The refused
    // line is traced too, so printing comes before the check for a second value.
    EXPECT_EQ(
        "Key [site] Value: [a] Value2: []\n"
        "Key [password] Value: [xxxxx] Value2: []\n"
        "Key [proxy-password] Value: [xx] Value2: []\n"
        "Key [username] Value: [fred] Value2: []\n"
        "Key [password] Value: [xx] Value2: [xxxxxx]\n",
        err);
    EXPECT_EQ(std::string::npos, err.find("secret"));
}

// The other password sources are names, not secrets: stored as written, for the site
// checks to read, and marked apart from a password written in the file itself.
TEST_F(RcFileTest, PasswordSourcesAreStoredAsWritten) {
    // Neither path is changed: the "~" is not expanded, and no slash is added as it would be for a
    // directory.
    auto s = one_site(
        "site a\n  password-env DEPLOY_PW\n  password-file ~/secrets/pw\n"
        "  proxy-password-env PROXY_PW\n  proxy-password-file \"/run/proxy pw\"\n");
    EXPECT_EQ("DEPLOY_PW", s->password_env.value_or("-"));
    EXPECT_EQ("~/secrets/pw", s->password_file.value_or("-"));
    EXPECT_EQ("PROXY_PW", s->proxy_password_env.value_or("-"));
    EXPECT_EQ("/run/proxy pw", s->proxy_password_file.value_or("-"));
    EXPECT_FALSE(s->password);
    EXPECT_FALSE(s->proxy_password);
    // These marks tell a password in the file from one named by its source. They stay 0 here and
    // become 1 only for the plain keywords in the second text.
    EXPECT_EQ(0, s->password_in_rc);
    EXPECT_EQ(0, s->proxy_password_in_rc);

    auto written = one_site("site b\n  password pw\n  proxy-password pp\n");
    EXPECT_EQ(1, written->password_in_rc);
    EXPECT_EQ(1, written->proxy_password_in_rc);

    // "~user" is no more supported for a password file than for a directory.
    for (const char* line : {"password-file ~root/pw", "proxy-password-file ~", "password-env"}) {
        rc_result r = parse("site a\n" + std::string(line) + "\n");
        EXPECT_EQ(rc_corrupt, r.status) << line;
        EXPECT_EQ(2, r.line) << line;
    }
}

TEST_F(RcFileTest, TraceShowsEveryLineIncludingBlankOnes) {
    debug_mask = DBG_RCFILE;
    ::testing::internal::CaptureStderr();
    // The comment line gives a trace line with three empty fields, so the trace can be matched to
    // the file line by line. The refused second line is still shown, with the value that caused
    // the error.
    rc_result r = parse("# c\nsite a b\n");
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc_corrupt, r.status);
    EXPECT_EQ(
        "Key [] Value: [] Value2: []\n"
        "Key [site] Value: [a] Value2: [b]\n",
        err);
}

TEST_F(RcFileTest, ReadSitesOpensTheRcFile) {
    temp_dir dir("rc");
    std::optional<std::string> rcfile_path = dir / "rc";
    std::vector<std::unique_ptr<site>> sites;
    // The temporary directory exists but the file in it does not yet, so this is the case of a
    // missing run-control file. It has a status of its own, apart from that of a corrupt one.
    EXPECT_EQ(rc_open_failed, rc_read_sites(rcfile_path, storage_dir, sites));
    EXPECT_TRUE(sites.empty());

    write_file(*rcfile_path, "site one\n  server h\nsite two\n");
    EXPECT_EQ(0, rc_read_sites(rcfile_path, storage_dir, sites));
    ASSERT_EQ(2u, sites.size());
    EXPECT_EQ("two", sites[1]->name);
    EXPECT_EQ(3, rc_line);

    write_file(*rcfile_path, "site one\n  sever h\n");
    sites.clear();
    EXPECT_EQ(rc_corrupt, rc_read_sites(rcfile_path, storage_dir, sites));
    EXPECT_EQ(2, rc_line);
    // The leading blanks are kept: the error text is the line as written, without its line feed.
    EXPECT_EQ("  sever h", rc_error_context);

    // A directory opens but cannot be read: that is no empty run-control file.
    rcfile_path = dir.path();
    // Emptied first, so that the check below shows what this call adds and not sites left over
    // from an earlier read.
    sites.clear();
    // fgets returns null both at the end of a file and on a read error. Unless the reader tells
    // the two apart, a directory would pass as a file without sites and give status 0.
    EXPECT_EQ(rc_open_failed, rc_read_sites(rcfile_path, storage_dir, sites));
    EXPECT_TRUE(sites.empty());
}

}  // namespace

namespace {

// A pin is the prefix "sha256//", 8 characters long, followed by 43 base64 digits and one "=", the
// length that a 32-byte hash takes. The refused pins further down are cut from this one by
// position, so a replacement must have the same form.
const char* const PIN_A = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";
const char* const PIN_B = "sha256//YhKJKSzoTt2b5FP18fvpHo7fJYqQCjAa3HWY3tvRMwE=";

// The TLS forms of the protocols keep their protocol and say how TLS is
// used; a later plain protocol line turns TLS off again.
TEST_F(RcFileTest, TlsProtocolsAndSettings) {
    struct tls_case {
        const char* lines;
        int protocol;
        int tls;
    };
    // A protocol line sets both fields, whatever was there before. The rows with two lines check
    // this: after "https", a plain "ftp" must bring TLS back to off and not only change the
    // protocol.
    const tls_case cases[] = {
        {"protocol ftps\n", proto_ftp, tls_explicit},
        {"protocol ftps-implicit\n", proto_ftp, tls_implicit},
        {"protocol https\n", proto_dav, tls_implicit},
        {"protocol https\nprotocol ftp\n", proto_ftp, tls_off},
        {"protocol ftps\nprotocol http\n", proto_dav, tls_off},
        {"protocol ftps-implicit\nprotocol ftps\n", proto_ftp, tls_explicit},
    };
    for (const tls_case& c : cases) {
        auto s = one_site(std::string("site t\n") + c.lines);
        EXPECT_EQ(c.protocol, s->protocol) << c.lines;
        EXPECT_EQ(c.tls, s->tls) << c.lines;
    }

    auto plain = one_site("site p\n");
    EXPECT_EQ(tls_off, plain->tls);
    EXPECT_FALSE(plain->tls_ca);
    EXPECT_TRUE(plain->tls_pins.empty());
    EXPECT_EQ(0, plain->tls_noverify);

    // Pins accumulate in file order; the authorities given last win.
    auto s = one_site(std::string("site t\nprotocol https\ntls-ca /etc/first.pem\n") + "tls-pin " +
                      PIN_A + "\ntls-ca \"/etc/my certs/\"\ntls-pin " + PIN_B + "\ntls noverify\n");
    EXPECT_EQ("/etc/my certs/", s->tls_ca.value_or("-"));
    // Comparing whole vectors checks the number of pins and their order together. The tls-ca line
    // between the two pins must not disturb the list.
    EXPECT_EQ((std::vector<std::string>{PIN_A, PIN_B}), s->tls_pins);
    EXPECT_EQ(1, s->tls_noverify);
}

// A pin that could never match is refused where the user wrote it.
TEST_F(RcFileTest, TlsLinesThatAreRefused) {
    const std::string pin = PIN_A;
    // The row with "V=" has the right length and alphabet. The 43 digits hold 258 bits and a hash
    // only 256, so the last two bits must be 0. That is true of U, which has the value 20, but not
    // of V with 21, so no hash could ever be written that way.
    const std::string bad_lines[] = {
        "protocol FTPS",
        "protocol ftps-explicit",
        "protocol SFTP",
        "tls verify",
        "tls noverify yes",
        "tls-ca",
        "tls-pin " + pin.substr(8),                             // no "sha256//"
        "tls-pin sha1//" + pin.substr(8),                       // another hash
        "tls-pin " + pin.substr(0, pin.size() - 1),             // without its "="
        "tls-pin " + pin.substr(0, pin.size() - 1) + "==",      // too long
        "tls-pin " + pin.substr(0, pin.size() - 2) + "V=",      // unused bits set
        "tls-pin " + pin.substr(0, 20) + "*" + pin.substr(21),  // not a base64 digit
        "tls-pin " + pin + ";" + PIN_B,                         // one pin a line
        "tls-pin " + pin + " " + PIN_B,
    };
    for (const std::string& line : bad_lines) {
        rc_result r = parse("site a\nprotocol ftps\n" + line + "\n");
        EXPECT_EQ(rc_corrupt, r.status) << line;
        EXPECT_EQ(3, r.line) << line;
        EXPECT_EQ(line, r.context);
    }
}

// The SFTP keywords: pins accumulate like tls-pin, accept-new is a word of the same
// keyword, and a fingerprint that could never match is refused where it is written.
TEST_F(RcFileTest, SftpProtocolAndSshKeywords) {
    const std::string fp = "SHA256:Y4XFUv6OeyC5Xowchp1mNBRWfGD4rw3CWBE/2hInHSA";
    // The 42 zero digits end in Q, whose value 16 leaves the two unused bits at 0, so this made-up
    // fingerprint is well formed.
    const std::string fp2 = "SHA256:" + std::string(42, 'A') + "Q";
    // Stands between the two fingerprints on purpose: accept-new sets its flag, adds nothing to
    // the list and does not drop the pin before it. The sftp line also has to undo the TLS mode
    // that ftps set.
    auto s = one_site("site t\nprotocol ftps\nprotocol sftp\nssh-hostkey " + fp +
                      "\nssh-hostkey accept-new\nssh-hostkey " + fp2 +
                      "\nssh-known-hosts \"/etc/my hosts\"\nssh-key ~/.ssh/deploy\n"
                      "ssh-key-passphrase-env DEPLOY_PHRASE\n");
    EXPECT_EQ(proto_sftp, s->protocol);
    EXPECT_EQ(tls_off, s->tls);
    EXPECT_EQ((std::vector<std::string>{fp, fp2}), s->ssh_hostkey_pins);
    EXPECT_EQ(1, s->ssh_accept_new);
    EXPECT_EQ("/etc/my hosts", s->ssh_known_hosts.value_or("-"));
    EXPECT_EQ("~/.ssh/deploy", s->ssh_key.value_or("-"));
    EXPECT_EQ("DEPLOY_PHRASE", s->ssh_key_passphrase_env.value_or("-"));

    // Fingerprints follow other rules than TLS pins: the closing "=" that a tls-pin must have is
    // an error here. The last digit is checked alike: A has the value 0 and passes, B has 1 and
    // sets an unused bit. "accept" is neither the word accept-new nor a fingerprint.
    const std::string bad_lines[] = {
        "ssh-hostkey " + fp.substr(7),                        // no "SHA256:"
        "ssh-hostkey sha256:" + fp.substr(7),                 // the prefix is case-sensitive
        "ssh-hostkey MD5:" + fp.substr(7),
        "ssh-hostkey " + fp + "=",                            // padded
        "ssh-hostkey " + fp.substr(0, fp.size() - 1),         // short
        "ssh-hostkey " + fp.substr(0, fp.size() - 1) + "B",   // unused bits set
        "ssh-hostkey " + fp.substr(0, 12) + "*" + fp.substr(13),
        "ssh-hostkey accept",
        "ssh-hostkey",
        "ssh-key",
    };
    for (const std::string& line : bad_lines) {
        rc_result r = parse("site a\nprotocol sftp\n" + line + "\n");
        EXPECT_EQ(rc_corrupt, r.status) << line;
        EXPECT_EQ(3, r.line) << line;
    }
}

}  // namespace
