#include "config/netrc.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config_test_util.h"
#include "test_util.h"

namespace {

struct netrc_result {
    std::vector<netrc_entry> entries;
    std::string warnings;
};

// Parses text as the file "N" (the name only appears in warnings).
netrc_result parse(const std::string& text) {
    netrc_result r;
    unique_file f = stream_of(text);
    if (!f) {
        ADD_FAILURE() << "no temporary stream";
        return r;
    }
    ::testing::internal::CaptureStderr();
    r.entries = netrc_parse_stream(f.get(), "N");
    r.warnings = ::testing::internal::GetCapturedStderr();
    return r;
}

// "machine:login:password" per entry, "*" for a default entry, "-" for no password.
std::string describe(const std::vector<netrc_entry>& entries) {
    std::string out;
    for (const netrc_entry& e : entries) {
        if (!out.empty()) out += " ";
        out += e.machine.value_or("*") + ":" + e.login + ":" + e.password.value_or("-");
    }
    return out;
}

TEST(NetrcParse, EntriesInFileOrder) {
    struct parse_case {
        std::string text;
        std::string entries;
    };
    const parse_case cases[] = {
        {"machine a login ua password pa\nmachine b\nlogin ub\n", "a:ua:pa b:ub:-"},
        // Keywords and their values may be split over lines, and aliases work.
        {"machine\na\nuser\nu\npasswd\np\n", "a:u:p"},
        {"default login anon password me@\nmachine a login u password p\n",
         "*:anon:me@ a:u:p"},
        // Entries without a login are dropped wherever they stand.
        {"machine a password p\nmachine a login u password q\n", "a:u:q"},
        {"machine a login u\nmachine b password p\n", "a:u:-"},
        {"default password p\n", ""},
        // A later value replaces an earlier one; account is read and ignored.
        {"machine a login u login v password p account acct password q\n", "a:v:q"},
        // A keyword that ends the file without its value is dropped.
        {"machine a login u password\n", "a:u:-"},
        {"machine a login u machine\n", "a:u:-"},
        // Quoted stretches keep blanks and lose their quotes; no escapes.
        {"machine a login u password \"p w\"\n", "a:u:p w"},
        {"machine a login u password 'p \"w'\n", "a:u:p \"w"},
        {"machine a login u password pa\"s s\"wd\n", "a:u:pas swd"},
        {"machine a login u password \"\"\n", "a:u:"},
        {"machine a login u password \"to the end   \n", "a:u:to the end"},
        {"machine a login u password \"a\\\"b\n", "a:u:a\\b"},
        // "#" starts a comment only at the start of a token.
        {"machine a login u#1 password p # comment login v\n", "a:u#1:p"},
        {"# machine x login y\nmachine a login u\n", "a:u:-"},
        {"machine a #login u\n", ""},
        {"machine a login \"#u\"\n", "a:#u:-"},
        // Whitespace: CR LF ends, tabs, form feeds; bytes above 127 are not blanks.
        {"machine a\r\nlogin u\r\npassword p\r\n", "a:u:p"},
        {"machine\ta\vlogin\fu password p\xa0q\n", "a:u:p\xa0q"},
        // A NUL ends the line's text.
        {std::string("machine a login u password p\0 q\n", 32), "a:u:p"},
        // Nothing usable.
        {"", ""},
        {"# only\n\n   \n# comments\n", ""},
    };
    for (const parse_case& c : cases) {
        netrc_result r = parse(c.text);
        EXPECT_EQ(c.entries, describe(r.entries)) << c.text;
    }
}

TEST(NetrcParse, WarningsNameFileLineAndWord) {
    struct warn_case {
        std::string text;
        std::string warnings;
        std::string entries;
    };
    const warn_case cases[] = {
        {"login fred\nmachine a login u\n",
         "N:1: warning: found \"login\" before any host names\n", "a:u:-"},
        {"\nuser fred passwd pw account x\n",
         "N:2: warning: found \"login\" before any host names\n"
         "N:2: warning: found \"password\" before any host names\n"
         "N:2: warning: found \"account\" before any host names\n",
         ""},
        {"machine a login u\nport 21\n",
         "N:2: warning: unknown token \"port\"\nN:2: warning: unknown token \"21\"\n", "a:u:-"},
        {"Machine a\n", "N:1: warning: unknown token \"Machine\"\nN:1: warning: unknown token \"a\"\n",
         ""},
        // The value of a pending keyword is taken even when it looks like a keyword.
        {"machine login login machine\n", "", "login:machine:-"},
    };
    for (const warn_case& c : cases) {
        netrc_result r = parse(c.text);
        EXPECT_EQ(c.warnings, r.warnings) << c.text;
        EXPECT_EQ(c.entries, describe(r.entries)) << c.text;
    }
}

TEST(NetrcParse, LongLinesAreCountedInPieces) {
    // 5119 bytes fill the first piece; the rest of the line is line 2.
    netrc_result r = parse(std::string(5119, 'x') + " port\nbogus\n");
    EXPECT_EQ("N:1: warning: unknown token \"" + std::string(5119, 'x') +
                  "\"\nN:2: warning: unknown token \"port\"\n"
                  "N:3: warning: unknown token \"bogus\"\n",
              r.warnings);
}

TEST(NetrcParse, MacroBodiesAreSkippedUpToAnEmptyLine) {
    struct macro_case {
        std::string text;
        std::string entries;
        std::string warnings;
    };
    const macro_case cases[] = {
        // The conventional form: the name beside macdef, the body below. Body lines are
        // FTP commands; "user" in them must not become a login.
        {"machine a login u password p\n"
         "macdef init\n"
         "user fred secret\n"
         "machine evil login bad\n"
         "\n"
         "machine b login v\n",
         "a:u:p b:v:-", ""},
        // macdef ending its line: the lines below are skipped, and the next word after
        // the empty line is not taken as the macro's name.
        {"machine a login u\n"
         "macdef\n"
         "init\n"
         "cd /x\n"
         "\n"
         "machine b login v\n",
         "a:u:- b:v:-", ""},
        // A line holding only blanks ends the body too.
        {"machine a login u\nmacdef m\nput x\n \t \nmachine b login v\n", "a:u:- b:v:-", ""},
        // A body running to the end of the file.
        {"machine a login u\nmacdef m\nmachine b login v\n", "a:u:-", ""},
        // Before any machine: the warning, and the body is still skipped.
        {"macdef m\nlogin x\n\nmachine a login u\n",
         "a:u:-", "N:1: warning: found \"macdef\" before any host names\n"},
    };
    for (const macro_case& c : cases) {
        netrc_result r = parse(c.text);
        EXPECT_EQ(c.entries, describe(r.entries)) << c.text;
        EXPECT_EQ(c.warnings, r.warnings) << c.text;
    }
}

TEST(NetrcParse, UnreadableFileGivesNoEntries) {
    temp_dir dir("netrc");
    EXPECT_TRUE(netrc_parse(dir / "missing").empty());
    EXPECT_TRUE(netrc_parse(dir.path()).empty());
    write_file(dir / "netrc", "machine h login u password p\n");
    EXPECT_EQ("h:u:p", describe(netrc_parse(dir / "netrc")));
}

TEST(NetrcParse, WarningsUseTheFilePath) {
    temp_dir dir("netrc");
    write_file(dir / "netrc", "machine h login u\nfoo\n");
    ::testing::internal::CaptureStderr();
    std::vector<netrc_entry> e = netrc_parse(dir / "netrc");
    EXPECT_EQ(dir / "netrc" + ":2: warning: unknown token \"foo\"\n",
              ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(1u, e.size());
}

TEST(NetrcFind, FirstEntryThatAppliesWins) {
    netrc_result r = parse(
        "machine a password p\n"
        "machine a login u1 password p1\n"
        "machine a login u2 password p2\n"
        "machine B login ub\n"
        "default login anon\n"
        "machine c login uc\n");
    ASSERT_EQ(5u, r.entries.size());
    // The entry without login was dropped, so the first kept one for a answers.
    const netrc_entry* a = netrc_find(r.entries, "a");
    ASSERT_NE(nullptr, a);
    EXPECT_EQ("u1", a->login);
    // Names are compared byte for byte; anything unknown falls to the default entry,
    // which also hides the entry for c written after it.
    for (const char* host : {"b", "c", "zzz", ""}) {
        const netrc_entry* e = netrc_find(r.entries, host);
        ASSERT_NE(nullptr, e) << host;
        EXPECT_FALSE(e->machine) << host;
        EXPECT_EQ("anon", e->login);
    }
    EXPECT_EQ("ub", netrc_find(r.entries, "B")->login);
}

TEST(NetrcFind, NothingWithoutDefault) {
    netrc_result r = parse("machine a login u\n");
    EXPECT_EQ(nullptr, netrc_find(r.entries, "b"));
    EXPECT_EQ(nullptr, netrc_find({}, "a"));
}

}  // namespace
