/*
 * Checks the header line that guards a state file kept on the server: its path, its text, the
 * reasons for refusing a copy, and its use in the local state file. state_header_text describes a
 * site and a body, and remote_state_check compares such a text with the site that wants to use it.
 * The tests therefore build a copy from one site object and check it against the same or a
 * slightly different one.
 */
#include "sites/site_remote_state.h"

#include <gtest/gtest.h>

#include <string>

#include "sites/site.h"
#include "sites/site_state.h"
#include "sites/sites_fixture.h"

namespace {

// Makes a new site object over the given directories on each call, so a test can play a second
// run, or another site, that shares the same state file. Server, port and root are the values the
// header names.
std::unique_ptr<site> remote_site(const temp_dir& root, const temp_dir& state) {
    auto s = make_site(root, state);
    s->server = "ftp.example.org";
    s->port = 21;
    s->remote_root = "/www/";
    s->remote_state = 1;
    return s;
}

// Two records, one file and one directory, which the header counts as records=2.
const std::string BODY = "/a.html\t1000\t3\n/d\tdir\n";

}  // namespace

TEST(RemoteStatePath, DefaultRelativeAndAbsolute) {
    temp_dir root("root"), state("state");
    auto s = remote_site(root, state);
    EXPECT_EQ("/www/.htparvolen-state", remote_state_path(*s));
    s->remote_state_path = "private/state";
    EXPECT_EQ("/www/private/state", remote_state_path(*s));
    s->remote_state_path = "/home/fred/web.state";
    EXPECT_EQ("/home/fred/web.state", remote_state_path(*s));
    // The temporary name stays in the directory of the state and keeps the state's own name at its
    // end.
    EXPECT_EQ("/home/fred/.htparvolen-tmp.web.state", remote_state_temp_path("/home/fred/web.state"));
}

TEST(RemoteStateHeader, WrittenAndReadBack) {
    temp_dir root("root"), state("state");
    auto s = remote_site(root, state);
    s->server = "ftp.example.org";
    // The space and the percent sign must be escaped, because spaces separate the header's fields.
    s->remote_root = "/my site/100%/";
    const std::string header = state_header_text(*s, 42, BODY);
    // The records in BODY are split by tabs, so a header without one cannot pass for a record.
    EXPECT_EQ(std::string::npos, header.find('\t'));
    // The first line feed is also the last character: the header is exactly one line.
    EXPECT_EQ(header.size() - 1, header.find('\n'));
    EXPECT_EQ(0u, header.find("parvolen-state 1 server=ftp.example.org port=21 "
                              "root=/my%20site/100%25/ generation=42 records=2 sha256="))
        << header;
    state_header h;
    // A view owns no text, so the checked copy is kept in a named string that lives as long as
    // body is used.
    std::string_view body;
    const std::string whole = header + BODY;
    ASSERT_EQ(rstate_ok, remote_state_check(*s, whole, h, body));
    EXPECT_EQ(BODY, body);
    EXPECT_EQ(42, h.generation);
    EXPECT_EQ(2, h.records);
    EXPECT_EQ("/my site/100%/", h.root);
    // Host names compare in any case.
    s->server = "FTP.Example.ORG";
    EXPECT_EQ(rstate_ok, remote_state_check(*s, whole, h, body));
    // An empty state is a valid copy too.
    const std::string empty = state_header_text(*s, 1, "");
    EXPECT_EQ(rstate_ok, remote_state_check(*s, empty, h, body));
    EXPECT_EQ("", body);
}

// Every way a copy can be wrong is told apart, and none of them is used.
TEST(RemoteStateHeader, Refusals) {
    temp_dir root("root"), state("state");
    auto s = remote_site(root, state);
    const std::string good = state_header_text(*s, 7, BODY) + BODY;
    // Builds the copy a different site would have written. Generation and records stay the same,
    // so the changed field alone must cause the refusal.
    auto other = [&](void (*change)(site&)) {
        auto o = remote_site(root, state);
        change(*o);
        return state_header_text(*o, 7, BODY) + BODY;
    };
    std::string bad_hash = good;
    // The fifth byte from the end is the tab in the last record, so "/d", tab, "dir" becomes
    // "/dXdir". Length and number of lines still agree, which leaves the hash to notice it.
    bad_hash[bad_hash.size() - 5] = 'X';  // same length and lines, other bytes
    struct {
        const char* what;
        std::string text;
        // Cut or lengthened bodies would fail the hash as well, but they are expected as torn: the
        // number of records is judged first. A first line with an unknown, missing, repeated or
        // badly escaped field is no header at all.
        int status;
    } cases[] = {
        {"plain state file", BODY, rstate_not_header},
        {"empty", "", rstate_not_header},
        {"cut inside the header", good.substr(0, 40), rstate_torn},
        {"cut at a line end", good.substr(0, good.size() - 6), rstate_torn},
        {"cut inside a line", good.substr(0, good.size() - 3), rstate_torn},
        {"a line too many", good + "/b\tdir\n", rstate_torn},
        {"bad body hash", bad_hash, rstate_corrupt},
        {"foreign server", other([](site& o) { o.server = "ftp.other.org"; }),
         rstate_foreign_site},
        {"foreign port", other([](site& o) { o.port = 2121; }), rstate_foreign_site},
        {"wrong root", other([](site& o) { o.remote_root = "/www/old/"; }), rstate_wrong_root},
        {"newer format", "parvolen-state 2 anything\n" + BODY, rstate_newer_format},
        {"unknown field", "parvolen-state 1 colour=blue\n", rstate_not_header},
        {"missing field",
         good.substr(0, good.find(" records=")) + good.substr(good.find(" sha256=")),
         rstate_not_header},
        {"field twice", "parvolen-state 1 port=21 port=21\n", rstate_not_header},
        {"bad escape", "parvolen-state 1 server=a%zz\n", rstate_not_header},
        {"escape cut short", "parvolen-state 1 server=a%2\n", rstate_not_header},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        state_header h;
        // A marker that a refused copy must leave alone, so a caller never gets records from it.
        std::string_view body = "unchanged";
        EXPECT_EQ(c.status, remote_state_check(*s, c.text, h, body));
        EXPECT_EQ("unchanged", body);
    }
}

// The local state file of a remote-state site carries the header too (with the generation);
// a site without the keyword skips it and reads the records as ever.
TEST(RemoteStateLocalFile, HeaderCarriesTheGeneration) {
    temp_dir root("root"), state("state");
    auto s = remote_site(root, state);
    site_state_parse(*s, BODY);
    // No scan runs, so the entries are marked by hand as matching their records.
    for (site_entry* e = s->files.get(); e; e = e->next.get()) e->diff = file_unchanged;
    s->state_generation = 9;
    ASSERT_EQ(0, site_write_state(*s, nullptr));
    const std::string written = read_file(state / "site");
    EXPECT_EQ(state_header_text(*s, 9, BODY) + BODY, written);

    auto again = remote_site(root, state);
    ASSERT_EQ(0, site_state_read(*again));
    EXPECT_EQ(9, again->state_generation);
    // Records are loaded as deleted and stay so until a scan finds their files. Only the state was
    // read here, so both still count.
    EXPECT_EQ(2, again->count_deleted);

    auto plain = make_site(root, state);
    ASSERT_EQ(0, site_state_read(*plain));
    // Skipping the header also means its generation 9 is not taken over.
    EXPECT_EQ(0, plain->state_generation);
    EXPECT_EQ(2, plain->count_deleted);
    for (site_entry* e = plain->files.get(); e; e = e->next.get()) e->diff = file_unchanged;
    // Replaces the file that both sites above were read from, so this has to come last. The header
    // is gone afterwards.
    ASSERT_EQ(0, site_write_state(*plain, nullptr));
    EXPECT_EQ(BODY, read_file(state / "site"));
}

TEST(RemoteStateAbsent, NotFoundRepliesOnly) {
    // Absent means the server clearly said so. A refusal, a timeout, a lost connection or an empty
    // reply leaves open whether a state exists, and must not be taken for a first run.
    EXPECT_TRUE(remote_state_absent("550 Failed to open file."));
    EXPECT_TRUE(remote_state_absent("HTTP/1.1 404 Not Found"));
    EXPECT_TRUE(remote_state_absent("HTTP/1.1 410 Gone"));
    EXPECT_FALSE(remote_state_absent("HTTP/1.1 403 Forbidden"));
    EXPECT_FALSE(remote_state_absent("421 Timeout."));
    EXPECT_FALSE(remote_state_absent("Could not read the file: connection reset"));
    EXPECT_FALSE(remote_state_absent(""));
}
