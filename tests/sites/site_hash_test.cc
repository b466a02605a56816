/*
 * Checks the content hashes of a site, from reading and printing a single hash to their effect on
 * scans, moves, the state file and catch-up. The scan tests lay out files in a temporary root,
 * give the site its records from a state file or a string, set checksum before those records are
 * read, and then look entries up by path with find. Times are set after a file is written, because
 * writing sets its time to now. The contents "abc" and "abd" have equal size, so a hash is needed
 * to tell them apart.
 */
#include "sites/site_hash.h"

#include <gtest/gtest.h>

#include <string>

#include "net/debug_trace.h"
#include "sites/engine.h"
#include "sites/site.h"
#include "sites/site_scan.h"
#include "sites/site_state.h"
#include "sites/sites_fixture.h"

namespace {

// sha256 of "abc" and of "abd".
const char* const SHA_ABC = "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
const char* const SHA_ABD = "sha256:a52d159f262b2c6ddb724a61840befc36eb30c88877a4030b65cbe86298449c9";

// Walks the list from its head and returns the first entry with this path, or nullptr when there
// is none. The site keeps ownership, so the pointer must not outlive it.
site_entry* find(const site& s, const std::string& rel) {
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->rel_local == rel) return e;
    }
    return nullptr;
}

// Builds one state record with its fields separated by tabs. Without a hash the record ends after
// the size: ("/a.txt", 1000, 3) gives "/a.txt", "1000" and "3", then the line feed.
std::string line(const std::string& rel, long mtime, long size, const char* hash = nullptr) {
    std::string text = rel + "\t" + std::to_string(mtime) + "\t" + std::to_string(size);
    if (hash) text += std::string("\t") + hash;
    return text + "\n";
}

}  // namespace

TEST(SiteHash, FileTextAndParse) {
    temp_dir root("root");
    write_file(root / "abc", "abc");
    content_hash h;
    ASSERT_EQ(0, site_hash_file(root / "abc", h));
    EXPECT_EQ(SHA_ABC, site_hash_text(h));
    content_hash back;
    EXPECT_TRUE(site_hash_parse(SHA_ABC, back));
    EXPECT_EQ(h, back);
    std::string upper = SHA_ABC;
    // Starts behind the seven characters of "sha256:", so the prefix stays in lower case and just
    // the hex digits are raised.
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    EXPECT_TRUE(site_hash_parse(upper, back));
    EXPECT_EQ(h, back);
    // In order: no digits, one digit short (70 of 71 characters), one digit too many, another
    // prefix at the right total length (4 + 67), and a character that is no hex digit.
    for (std::string bad : {std::string("sha256:"), std::string(SHA_ABC).substr(0, 70),
                            std::string(SHA_ABC) + "0", "md5:" + std::string(SHA_ABC).substr(4),
                            std::string(SHA_ABC).replace(20, 1, "g")}) {
        EXPECT_FALSE(site_hash_parse(bad, back)) << bad;
        // back is still known from the parse above when the loop starts, so the first refusal has
        // to clear it and not merely return false.
        EXPECT_FALSE(back.known);
    }
    // h holds a good hash at this point. A failed read must clear it, or the caller would go on
    // with the hash of another file.
    EXPECT_NE(0, site_hash_file(root / "missing", h));
    EXPECT_FALSE(h.known);
}

// Which files are read, and what the scan makes of them. A file whose content differs from
// its record but which the fast path trusts shows that it was not read.
TEST(SiteHashScan, FastPathRacyCaseAndContent) {
    // The time given to the state file below. Rows at 1000 are older than it, rows at 5000 fall in
    // the same second, and rows at 9000 are newer.
    const long STATE_TIME = 5000;
    struct {
        const char* name;
        std::string content;
        long local_mtime;
        long recorded_mtime;
        long recorded_size;
        const char* recorded_hash;
        int diff;
        long mtime_after;  // the record's time once scanned
        // Null stands for a record that has no hash after the scan.
        const char* hash_after;
    } cases[] = {
        // Same size and time, older than the state file: not read (its bytes changed unseen).
        {"fast.txt", "abd", 1000, 1000, 3, SHA_ABC, file_unchanged, 1000, SHA_ABC},
        // Written in the state file's second: read, and the edit found.
        {"racy.txt", "abd", STATE_TIME, STATE_TIME, 3, SHA_ABC, file_changed, STATE_TIME, SHA_ABC},
        {"racy-same.txt", "abc", STATE_TIME, STATE_TIME, 3, SHA_ABC, file_unchanged, STATE_TIME,
         SHA_ABC},
        // A new time with the same content: unchanged, the time brought up to date.
        {"touched.txt", "abc", 9000, 1000, 3, SHA_ABC, file_unchanged, 9000, SHA_ABC},
        {"older.txt", "abc", 10, 1000, 3, SHA_ABC, file_unchanged, 10, SHA_ABC},
        // A same-size edit with a new time.
        {"edited.txt", "abd", 9000, 1000, 3, SHA_ABC, file_changed, 1000, SHA_ABC},
        // Another size: changed without reading.
        {"resized.txt", "abcd", 1000, 1000, 3, SHA_ABC, file_changed, 1000, SHA_ABC},
        // No hash recorded: the same size is trusted, the hash filled in.
        {"fetched.txt", "abd", 9000, 1000, 3, nullptr, file_unchanged, 9000, SHA_ABD},
        {"fetched-resized.txt", "abcd", 9000, 1000, 3, nullptr, file_changed, 1000, nullptr},
    };
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    s->checksum = 1;
    std::string text;
    for (const auto& c : cases) {
        write_file(root / c.name, c.content);
        set_mtime(root / c.name, c.local_mtime);
        text += line(std::string("/") + c.name, c.recorded_mtime, c.recorded_size, c.recorded_hash);
    }
    write_file(state / "site", text);
    // Must follow the write of the state file and come before the read that picks the time up.
    // With the current time left on it, the racy rows would count as older than the state file,
    // and the edit in racy.txt would be missed.
    set_mtime(state / "site", STATE_TIME);
    site_read_state(*s, {});
    EXPECT_EQ(STATE_TIME, s->state_time);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site_entry* e = find(*s, std::string("/") + c.name);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.diff, e->diff);
        EXPECT_EQ(c.mtime_after, e->remote_mtime);
        EXPECT_EQ(c.hash_after ? c.hash_after : "", e->remote_hash.known() ? site_hash_text(e->remote_hash.get()) : "");
    }
}

// Without a state file time (a state read from elsewhere), equal times prove nothing.
TEST(SiteHashScan, UnknownStateTimeReadsEveryFileOfEqualSize) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    s->checksum = 1;
    write_file(root / "a.txt", "abd");
    set_mtime(root / "a.txt", 1000);
    // Parsing from a string leaves the site without a state file time. Size 3 and time 1000 both
    // match the record, so the change can be found only by reading the file: "abd" does not have
    // the recorded hash.
    site_state_parse(*s, line("/a.txt", 1000, 3, SHA_ABC));
    site_scan_local(*s, {});
    EXPECT_EQ(file_changed, find(*s, "/a.txt")->diff);
}

TEST(SiteHashScan, TracesSayWhy) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    s->checksum = 1;
    write_file(root / "size.txt", "abcd");
    write_file(root / "content.txt", "abd");
    write_file(root / "same.txt", "abc");
    // This is the one trace below that prints times, so just this file needs a known one. The
    // other two carry the time of writing, which differs from the recorded 1.
    set_mtime(root / "same.txt", 7);
    // Each record says three bytes at time 1. size.txt has four bytes and is settled by its size;
    // the other two have three and are settled by their content.
    write_file(state / "site", line("/size.txt", 1, 3, SHA_ABC) + line("/content.txt", 1, 3, SHA_ABC) +
                                   line("/same.txt", 1, 3, SHA_ABC));
    debug_mask = DBG_FILES;
    testing::internal::CaptureStderr();
    site_read_state(*s, {});
    std::string trace = testing::internal::GetCapturedStderr();
    // The mask is global, so it is cleared again before later tests run.
    debug_mask = 0;
    EXPECT_NE(std::string::npos, trace.find("changed (size 3 -> 4)\n")) << trace;
    EXPECT_NE(std::string::npos, trace.find("changed (content differs)\n")) << trace;
    EXPECT_NE(std::string::npos, trace.find("unchanged (same content, time 1 -> 7)\n")) << trace;
}

TEST(SiteHashState, FourthFieldOnlyOnChecksumSites) {
    temp_dir root("root"), state("state");
    const std::string text = line("/a.txt", 1000, 3, SHA_ABC) + line("/b.txt", 1000, 3) +
                             line("/c.txt", 1000, 3, "sha256:nothex") + "/d\tdir\n";
    for (int checksum : {0, 1}) {
        SCOPED_TRACE(checksum);
        auto s = make_site(root, state);
        s->checksum = checksum;
        site_state_parse(*s, text);
        ASSERT_NE(nullptr, find(*s, "/c.txt"));  // a bad hash leaves the record valid
        // checksum is 0 or 1 and so serves as the expected answer as well: the same record yields
        // a hash on one site and none on the other.
        EXPECT_EQ(checksum, find(*s, "/a.txt")->remote_hash.known());
        EXPECT_FALSE(find(*s, "/b.txt")->remote_hash.known());
        EXPECT_FALSE(find(*s, "/c.txt")->remote_hash.known());
        // No scan runs here, so each record is given by hand the result a scan has for an entry
        // that matches.
        for (site_entry* e = s->files.get(); e; e = e->next.get()) {
            e->diff = file_unchanged;
        }
        ASSERT_EQ(0, site_write_state(*s, nullptr));
        // A site without the keyword writes exactly the old format.
        EXPECT_EQ(checksum ? text.substr(0, text.find("/c.txt")) + line("/c.txt", 1000, 3) + "/d\tdir\n"
                           : line("/a.txt", 1000, 3) + line("/b.txt", 1000, 3) +
                                 line("/c.txt", 1000, 3) + "/d\tdir\n",
                  read_file(state / "site"));
    }
}

TEST(SiteHashMoved, SameSizeAndContentIsAMoveWhateverNameAndTime) {
    struct {
        const char* what;
        int checksum;
        std::string content;
        bool moved;
    } cases[] = {
        {"same content", 1, "abc", true},
        {"other content", 1, "abd", false},
        {"without checksum", 0, "abc", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        temp_dir root("root"), state("state");
        auto s = make_site(root, state);
        s->checksum = c.checksum;
        s->checkmoved = 1;
        write_file(root / "new/renamed.txt", c.content);
        set_mtime(root / "new/renamed.txt", 9000);
        // /old.txt has a record but no file in the root, which makes it the deleted entry a move
        // can start from. The new file differs from it in name, directory and time.
        write_file(state / "site", line("/old.txt", 1000, 3, SHA_ABC));
        site_read_state(*s, {});
        site_entry* e = find(*s, "/new/renamed.txt");
        ASSERT_NE(nullptr, e);
        if (c.moved) {
            EXPECT_EQ(file_moved, e->diff);
            ASSERT_NE(nullptr, e->old);
            EXPECT_EQ("/old.txt", e->old->rel_local);
            EXPECT_EQ(1, s->count_moved);
            // The old record is now part of the move, so it no longer counts as deleted.
            EXPECT_EQ(0, s->count_deleted);
        } else {
            // Equal size is not enough: with another hash, or with hashes switched off, the pair
            // stays one new and one deleted file.
            EXPECT_EQ(file_new, e->diff);
            EXPECT_EQ(1, s->count_deleted);
        }
    }
}

// A site already on the server: catch-up records each file's hash, and a later checkout that
// gives every file a new time finds nothing to send.
TEST(SiteHashCatchup, RecordsHashesSoNewTimesSendNothing) {
    temp_dir root("root"), state("state");
    write_file(root / "a.txt", "abc");
    write_file(root / "d/b.txt", "abd");
    {
        auto s = make_site(root, state);
        s->checksum = 1;
        site_read_state(*s, {});
        // Comes after the scan that finds the files and ahead of catch-up and the write, since the
        // state file must end up with both hashes.
        site_hash_pending(*s);
        engine_catchup(*s);
        ASSERT_EQ(0, site_write_state(*s, nullptr));
    }
    std::string written = read_file(state / "site");
    EXPECT_NE(std::string::npos, written.find(std::string("/a.txt\t")) ) << written;
    EXPECT_NE(std::string::npos, written.find(SHA_ABC)) << written;
    EXPECT_NE(std::string::npos, written.find(SHA_ABD)) << written;
    // Neither file has its recorded time any more, so the times cannot prove them unchanged and
    // the recorded hashes have to.
    set_mtime(root / "a.txt", 2000000000);
    set_mtime(root / "d/b.txt", 2000000000);
    // A fresh site object, so what it knows about the files comes from the state file just
    // written.
    auto s = make_site(root, state);
    s->checksum = 1;
    site_read_state(*s, {});
    EXPECT_EQ(0, s->needs_update);
    // The two files and the directory /d.
    EXPECT_EQ(3, s->count_unchanged);
}
