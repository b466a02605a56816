/*
 * Pairs deleted records with new ones through site_find_moved and checks the list order, diff
 * numbers and counters that come out. Most tests build the list by hand, while the last goes
 * through site_read_state with a real tree and state file. The search is run both with and without
 * DBG_FILES in the global debug_mask, which must go back to 0 after each traced call because it
 * outlives the test.
 */
#include <gtest/gtest.h>

#include <random>

#include "net/debug_trace.h"
#include "sites/site.h"
#include "sites/site_scan.h"
#include "sites/site_state.h"
#include "sites/sites_fixture.h"

namespace {

// A record as the scan leaves it: new ones carry local values, deleted ones remote ones.
site_entry& entry(site& s, const std::string& rel, int diff, long size = 10, long mtime = 500,
                  int dir = 0) {
    site_entry& e = add_entry(s, rel, diff, dir);
    // Whatever is not file_new lands in the deleted branch, so callers pass only file_new or
    // file_deleted.
    if (diff == file_new) {
        e.local_size = size;
        e.local_mtime = mtime;
        // The counters are kept by hand because a pairing later takes one off the new and one off
        // the deleted count.
        ++s.count_new;
    } else {
        e.remote_size = size;
        e.remote_mtime = mtime;
        ++s.count_deleted;
    }
    return e;
}

}  // namespace

TEST(SiteFindMoved, PairingRules) {
    struct {
        const char* what;
        std::vector<std::tuple<const char*, int, long, long, int>>
            records;  // rel diff size mtime dir
        // Expected records in list order as path and diff: 2 is still new, 3 still deleted, 4
        // moved, with the old path after '<'. The paired deleted record leaves the list, so the
        // first case shrinks from two records to one.
        std::vector<std::string> expected;
    } cases[] = {
        {"moved unchanged",
         {{"/a/x.html", file_deleted, 10, 500, 0}, {"/b/x.html", file_new, 10, 500, 0}},
         {"/b/x.html:4</a/x.html"}},
        {"renamed in place is not a move",
         {{"/a/x.html", file_deleted, 10, 500, 0}, {"/a/y.html", file_new, 10, 500, 0}},
         {"/a/x.html:3", "/a/y.html:2"}},
        {"moved and edited (size)",
         {{"/a/x.html", file_deleted, 10, 500, 0}, {"/b/x.html", file_new, 11, 500, 0}},
         {"/a/x.html:3", "/b/x.html:2"}},
        {"moved and edited (time)",
         {{"/a/x.html", file_deleted, 10, 500, 0}, {"/b/x.html", file_new, 10, 501, 0}},
         {"/a/x.html:3", "/b/x.html:2"}},
        {"two new, one deleted: the one nearer the head wins",
         {{"/c/x.html", file_new, 10, 500, 0},
          {"/a/x.html", file_deleted, 10, 500, 0},
          {"/b/x.html", file_new, 10, 500, 0}},
         {"/c/x.html:4</a/x.html", "/b/x.html:2"}},
        {"one new, two deleted: the candidate nearer the head is taken",
         {{"/b/x.html", file_deleted, 10, 500, 0},
          {"/a/x.html", file_deleted, 10, 500, 0},
          {"/c/x.html", file_new, 10, 500, 0}},
         {"/a/x.html:3", "/c/x.html:4</b/x.html"}},
        {"directories never pair",
         {{"/a/x", file_deleted, 10, 500, 0}, {"/b/x", file_new, 10, 500, 1}},
         {"/a/x:3", "/b/x:2"}},
        {"a deleted directory is no candidate",
         {{"/a/x", file_deleted, 10, 500, 1}, {"/b/x", file_new, 10, 500, 0}},
         {"/a/x:3", "/b/x:2"}},
    };
    // Tracing must not change the outcome, so the whole table runs once without it and once with
    // it.
    for (bool traced : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + (traced ? " (traced)" : ""));
            site s;
            for (const auto& [rel, diff, size, mtime, dir] : c.records) {
                entry(s, rel, diff, size, mtime, dir);
            }
            int before_new = s.count_new, before_deleted = s.count_deleted;
            debug_mask = traced ? DBG_FILES : 0;
            testing::internal::CaptureStderr();
            site_find_moved(s);
            // The text is not checked here, but the capture has to be ended before gtest can start
            // the next one.
            testing::internal::GetCapturedStderr();
            debug_mask = 0;
            EXPECT_EQ(c.expected, list_summary(s));
            int moved = 0;
            // Pairs are counted from the list itself, which gives the three counters something
            // independent to agree with. With two new and one deleted, one pair leaves new at 1
            // and deleted at 0.
            for (const auto& text : list_summary(s)) moved += text.find(":4<") != std::string::npos;
            EXPECT_EQ(moved, s.count_moved);
            EXPECT_EQ(before_new - moved, s.count_new);
            EXPECT_EQ(before_deleted - moved, s.count_deleted);
        }
    }
}

TEST(SiteFindMoved, TraceShowsEveryCandidateCompared) {
    site s;
    entry(s, "/a/y.html", file_deleted);
    entry(s, "/a/x.html", file_deleted);
    // The directory must not show up among the compared candidates. /a/x.html is also absent from
    // the second search, because the first one has already paired it.
    entry(s, "/d", file_deleted, 0, 0, 1);
    entry(s, "/b/x.html", file_new);
    entry(s, "/b/z.html", file_new);
    debug_mask = DBG_FILES;
    testing::internal::CaptureStderr();
    site_find_moved(s);
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
    EXPECT_EQ(
        "Checking for moved files...\n"
        "- New file: /b/x.html\nComparing: /a/y.html /a/x.html - matched!\n"
        "- New file: /b/z.html\nComparing: /a/y.html - No match found.\n"
        "Finished checking for moved files.\n",
        err);
}

TEST(SiteFindMoved, FastPairingAgreesWithTheTracedWalk) {
    // Many same-named files in few sizes and times: every pairing rule is exercised.
    std::mt19937 rng(7);
    for (int round = 0; round < 20; ++round) {
        site fast, traced;
        for (int i = 0; i < 60; ++i) {
            // Five directories and three names give only 15 paths for 60 records, so repeated
            // paths and rival candidates are certain.
            std::string rel = "/d" + std::to_string(rng() % 5) + "/f" + std::to_string(rng() % 3);
            int diff = rng() % 2 ? file_new : file_deleted;
            long size = rng() % 2, mtime = rng() % 2;
            int dir = rng() % 8 == 0;
            // Each site gets its own copy of the records, since the pairing changes the list it
            // works on.
            entry(fast, rel, diff, size, mtime, dir);
            entry(traced, rel, diff, size, mtime, dir);
        }
        site_find_moved(fast);
        debug_mask = DBG_FILES;
        testing::internal::CaptureStderr();
        site_find_moved(traced);
        testing::internal::GetCapturedStderr();
        debug_mask = 0;
        ASSERT_EQ(list_summary(traced), list_summary(fast)) << "round " << round;
    }
}

TEST(SiteFindMoved, ReadStatePairsOnlyWithCheckmoved) {
    temp_dir root("root"), state("state");
    write_file(root / "b/x.html", "0123456789");
    set_mtime(root / "b/x.html", 500);
    // The record has the time 500 and size 10 of the file now under b/, so only the directory
    // differs.
    write_file(state / "site", "/a\tdir\n/a/x.html\t500\t10\n");
    for (int checkmoved : {0, 1}) {
        SCOPED_TRACE(checkmoved);
        auto s = make_site(root, state);
        s->checkmoved = checkmoved;
        site_read_state(*s, {});
        EXPECT_EQ(checkmoved, s->count_moved);
        // The directories a/ and b/ never pair, so one new and one deleted record remain even when
        // x.html is matched.
        EXPECT_EQ(checkmoved ? 1 : 2, s->count_new);      // b/ and maybe x.html
        EXPECT_EQ(checkmoved ? 1 : 2, s->count_deleted);  // a/ and maybe a/x.html
        EXPECT_EQ(1, s->needs_update);
    }
}
