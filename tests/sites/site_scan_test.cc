/*
 * Checks how a scan compares the local tree with the recorded state and sorts entries into new,
 * changed, deleted, moved and unchanged. Records are loaded first and count as deleted; the scan
 * then matches what it finds on disk against them and adds entries for the rest. Most tests build
 * a temporary tree and a state file, run site_read_state, which does both steps, and compare
 * single entries or the site's totals. Tests that set debug_mask or caught_signal clear them
 * again, since those are shared by the whole process.
 */
#include "sites/site_scan.h"

#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "sites/engine.h"
#include "sites/site.h"
#include "sites/site_state.h"
#include "sites/sites_fixture.h"

namespace {

// Returns the first entry with this path, or nullptr. When a path has both a deleted and a new
// record, the later one in the list cannot be reached this way.
site_entry* find(const site& s, const std::string& rel) {
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->rel_local == rel) return e;
    }
    return nullptr;
}

// The totals of one scan in a form that can be compared at once. The braced values in the tests
// follow this order: new, changed, deleted, moved, unchanged.
struct counts {
    int fresh, changed, deleted, moved, unchanged;
    bool operator==(const counts&) const = default;
};
counts counts_of(const site& s) {
    return {s.count_new, s.count_changed, s.count_deleted, s.count_moved, s.count_unchanged};
}

// GoogleTest finds this by the namespace of its argument, so it must stay in the same namespace as
// counts. Without it a failed comparison would print raw bytes.
void PrintTo(const counts& c, std::ostream* os) {
    *os << "new " << c.fresh << " changed " << c.changed << " deleted " << c.deleted << " moved "
        << c.moved << " unchanged " << c.unchanged;
}

}  // namespace

namespace {
// Prints a scan warning the way the front end does.
void warn_on_stderr(const std::string& text) { std::fprintf(stderr, "parvolen: %s\n", text.c_str()); }
}  // namespace

TEST(SiteScan, NoStateFileGivesNewRecordsDirectoriesAtTailFilesAtHead) {
    temp_dir root("root"), state("state");
    write_file(root / "d/one.html", "1");
    write_file(root / "d/two.html", "22");
    auto s = make_site(root, state);
    // A missing state file is no error: the read succeeds and all that is on disk is new.
    EXPECT_EQ(0, site_read_state(*s, {}));
    EXPECT_EQ((counts{3, 0, 0, 0, 0}), counts_of(*s));
    EXPECT_EQ(1, s->needs_update);
    ASSERT_NE(nullptr, s->files_last);
    // Files go in at the head and directories at the tail, so the one directory is last although
    // it was found before the files inside it.
    EXPECT_EQ("/d", s->files_last->rel_local);
    EXPECT_EQ(1, s->files_last->dir);
    EXPECT_EQ(file_new, s->files_last->diff);
    EXPECT_TRUE(S_ISDIR(s->files_last->mode));

    site_entry* two = find(*s, "/d/two.html");
    ASSERT_NE(nullptr, two);
    // The directory part has no leading slash but keeps its trailing one, so directory and
    // filename join to "d/two.html".
    EXPECT_EQ("d/", two->directory);
    EXPECT_EQ("two.html", two->filename);
    EXPECT_EQ(root / "d/two.html", two->full_local);
    EXPECT_EQ("r/d/two.html", two->full_remote);
    EXPECT_EQ(2, two->local_size);
    // New on disk but not yet on the server.
    EXPECT_EQ(0, two->updated);
    EXPECT_TRUE(S_ISREG(two->mode));
}

TEST(SiteScan, ChangedUnchangedAndDeletedRules) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    // checksum is not set here, so size and time alone decide: newer.txt counts as changed
    // although its size is the same.
    struct {
        const char* name;
        long local_mtime;
        std::string content;
        long remote_mtime;
        long remote_size;
        int diff;
    } cases[] = {
        {"same.txt", 1000, "abc", 1000, 3, file_unchanged},
        {"older.txt", 900, "abc", 1000, 3, file_unchanged},  // older, same size
        {"newer.txt", 1001, "abc", 1000, 3, file_changed},
        {"resized.txt", 1000, "abcd", 1000, 3, file_changed},  // same time, other size
    };
    // Beside the table: a directory that is created below, and a file and a directory that do not
    // exist.
    std::string text = "/sub\tdir\n/gone.txt\t5\t5\n/gone\tdir\n";
    for (const auto& c : cases) {
        write_file(root / c.name, c.content);
        // Must follow the write, which sets the time to now.
        set_mtime(root / c.name, c.local_mtime);
        text += std::string("/") + c.name + "\t" + std::to_string(c.remote_mtime) + "\t" +
                std::to_string(c.remote_size) + "\n";
    }
    ::mkdir((root / "sub").c_str(), 0755);
    write_file(state / "site", text);

    site_read_state(*s, {});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site_entry* e = find(*s, std::string("/") + c.name);
        ASSERT_NE(nullptr, e);
        EXPECT_EQ(c.diff, e->diff);
        EXPECT_EQ(c.local_mtime, e->local_mtime);
        // An unchanged entry already matches the server and is marked as done; a changed one still
        // has to be sent.
        EXPECT_EQ(c.diff == file_unchanged ? 1 : 0, e->updated);
        EXPECT_EQ(c.diff == file_changed, S_ISREG(e->mode));  // mode only for changed ones
    }
    EXPECT_EQ(file_unchanged, find(*s, "/sub")->diff);
    EXPECT_EQ(1, find(*s, "/sub")->updated);
    EXPECT_EQ(file_deleted, find(*s, "/gone.txt")->diff);
    EXPECT_EQ(file_deleted, find(*s, "/gone")->diff);
    // Changed are newer.txt and resized.txt, deleted the two gone entries, unchanged same.txt,
    // older.txt and /sub.
    EXPECT_EQ((counts{0, 2, 2, 0, 3}), counts_of(*s));
    EXPECT_EQ(1, s->needs_update);
}

TEST(SiteScan, NodeleteWithOnlyDeletionsNeedsNoUpdate) {
    temp_dir root("root"), state("state");
    write_file(state / "site", "/gone.txt\t5\t5\n");
    auto s = make_site(root, state);
    s->nodelete = 1;
    site_read_state(*s, {});
    // The deletion is still counted; nodelete just keeps it from asking for an update.
    EXPECT_EQ((counts{0, 0, 1, 0, 0}), counts_of(*s));
    EXPECT_EQ(0, s->needs_update);
}

TEST(SiteScan, FirstRecordOfAPathIsTheOneMatched) {
    temp_dir root("root"), state("state");
    write_file(root / "a.txt", "abc");
    set_mtime(root / "a.txt", 50);
    auto s = make_site(root, state);
    // Two records of one path (the state reader never makes them; the scan must still
    // match only the first).
    for (int i = 0; i < 2; ++i) {
        site_entry& e = *entry_append(*s);
        e.filename = "a.txt";
        // Entered as a loaded record would be: deleted until found, and counted as such. The total
        // has to be raised with each entry, because the scan takes a matched one off it again.
        e.diff = file_deleted;
        e.remote_mtime = 50;
        e.remote_size = 3;
        // Works out the paths from the name, so filename must be set before this call.
        entry_set_paths(e, *s);
        ++s->count_deleted;
    }
    site_scan_local(*s, {});
    // The first record is matched and unchanged (0), the second stays deleted (3).
    ASSERT_EQ((std::vector<std::string>{"/a.txt:0", "/a.txt:3"}), list_summary(*s));
}

TEST(SiteExcluded, NamePatternsAnywherePathPatternsWholePath) {
    site s;
    // The second value tells how a pattern is used: 1 compares it with the whole path, 0 with the
    // name alone, at whatever depth.
    s.excludes.push_back({"/docs/*.html", 1});
    s.excludes.push_back({"*.bak", 0});
    s.excludes.push_back({"[Cc]ore", 0});
    struct {
        const char* name;
        const char* rel;
        int excluded;
    } cases[] = {
        {"x.bak", "/x.bak", 1},
        {"x.bak", "/deep/down/x.bak", 1},
        {"x.BAK", "/x.BAK", 0},  // case matters
        {"core", "/a/core", 1},
        {"index.html", "/docs/index.html", 1},
        {"index.html", "/docs/old/index.html", 0},  // '*' stops at '/'
        {"index.html", "/index.html", 0},
        {"docs", "/docs", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rel);
        EXPECT_EQ(c.excluded, site_excluded(c.name, c.rel, s));
    }
}

TEST(SiteExcluded, TraceNamesEachPatternTried) {
    site s;
    s.excludes.push_back({"*.bak", 0});
    s.excludes.push_back({"*.tmp", 0});
    debug_mask = DBG_FILES;
    testing::internal::CaptureStderr();
    // This call stops at the pattern that matches, after trying "*.bak". The next one runs through
    // the whole list and says that nothing matched.
    site_excluded("a.tmp", "/a.tmp", s);
    site_excluded("a.c", "/a.c", s);
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
    EXPECT_EQ(
        "\nChecking excludes:\n*.bak *.tmp - matched\n"
        "\nChecking excludes:\n*.bak *.tmp ... not matched.\n",
        err);
}

TEST(SiteIsAscii, StarCrossesDirectoriesAndOrderIsKept) {
    site s;
    s.ascii_patterns[0] = "*.txt";
    // Here "*" also matches "/", unlike in the path patterns for excludes, so this covers
    // /cgi/sub/run.pl as well.
    s.ascii_patterns[1] = "/cgi/*";
    s.ascii_count = 2;
    EXPECT_EQ(1, site_is_ascii("/docs/readme.txt", s));
    EXPECT_EQ(1, site_is_ascii("/cgi/sub/run.pl", s));
    EXPECT_EQ(0, site_is_ascii("/docs/readme.TXT", s));
    s.ascii_count = 0;  // patterns past the count are not used
    EXPECT_EQ(0, site_is_ascii("/docs/readme.txt", s));

    s.ascii_count = 1;
    // Switched on after the checks above, so that the trace holds one call.
    debug_mask = DBG_FILES;
    testing::internal::CaptureStderr();
    site_is_ascii("/a.txt", s);
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
    EXPECT_EQ("\nChecking ASCII list:\n*.txt - matched\n", err);
}

TEST(SiteScan, ExcludedEntriesAreSkippedAndNotEntered) {
    temp_dir root("root"), state("state");
    write_file(root / "keep.txt", "k");
    write_file(root / "x.bak", "b");
    write_file(root / "private/secret.txt", "s");
    write_file(root / "docs/readme.txt", "r");
    // Recorded before, excluded now: it becomes deleted.
    write_file(state / "site", "/x.bak\t1\t1\n");
    auto s = make_site(root, state);
    s->excludes.push_back({"private", 0});
    s->excludes.push_back({"*.bak", 0});
    s->ascii_patterns[0] = "*.txt";
    s->ascii_count = 1;
    site_read_state(*s, {});
    EXPECT_EQ(nullptr, find(*s, "/private"));
    // This name matches no pattern itself. It is missing because the scan never enters the
    // excluded directory.
    EXPECT_EQ(nullptr, find(*s, "/private/secret.txt"));
    EXPECT_EQ(file_deleted, find(*s, "/x.bak")->diff);
    EXPECT_EQ(1, find(*s, "/docs/readme.txt")->ascii);
    EXPECT_EQ(1, find(*s, "/keep.txt")->ascii);
    // New are /docs, /docs/readme.txt and /keep.txt; deleted is the record of /x.bak, though the
    // file still exists locally.
    EXPECT_EQ((counts{3, 0, 1, 0, 0}), counts_of(*s));
}

TEST(SiteScan, SymlinksAreFollowedAndOthersIgnored) {
    temp_dir root("root"), state("state");
    write_file(root / "real.txt", "real");
    ASSERT_EQ(0, ::symlink("real.txt", (root / "alias.txt").c_str()));
    ASSERT_EQ(0, ::symlink("nowhere", (root / "dangling").c_str()));
    ASSERT_EQ(0, ::mkfifo((root / "pipe").c_str(), 0600));
    auto s = make_site(root, state);
    site_read_state(*s, {});
    site_entry* alias = find(*s, "/alias.txt");
    ASSERT_NE(nullptr, alias);
    // With the fixture's default mode the link is treated as the file it leads to: no link flag,
    // and the four bytes of "real" as its size.
    EXPECT_EQ(0, alias->link);
    EXPECT_EQ(4, alias->local_size);
    EXPECT_EQ(nullptr, find(*s, "/dangling"));
    EXPECT_EQ(nullptr, find(*s, "/pipe"));
    // real.txt and alias.txt. The dangling link and the pipe leave no entry.
    EXPECT_EQ(2, s->count_new);
}

TEST(SiteScan, NamesWithTabOrLineBreakAreSkippedWithAWarning) {
    temp_dir root("root"), state("state");
    write_file(root / "fine.txt", "f");
    write_file(root / "tab\there.txt", "t");
    // Here the directory has the bad name. It is skipped as a whole, so one warning covers it and
    // inner.txt is not mentioned.
    write_file(root / "line\nbreak/inner.txt", "l");
    write_file(root / "cr\r.txt", "c");
    write_file(root / "caf\xc3\xa9.html", "u");
    auto s = make_site(root, state);
    std::vector<std::string> warnings;
    site_read_state(*s, [&](const std::string& text) { warnings.push_back(text); });
    // The order in which a directory lists its names is not fixed, so the warnings are sorted
    // before the comparison.
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ((std::vector<std::string>{
                  "Warning: skipping " + (root / "cr\r.txt") + ": name holds a tab or line break",
                  "Warning: skipping " + (root / "line\nbreak") + ": name holds a tab or line break",
                  "Warning: skipping " + (root / "tab\there.txt") + ": name holds a tab or line break",
              }),
              warnings);
    EXPECT_EQ((std::vector<std::string>{"/caf\xc3\xa9.html:2", "/fine.txt:2"}), [&] {
        auto v = list_summary(*s);
        std::sort(v.begin(), v.end());
        return v;
    }());

    // What is left reads back as itself: the state file cannot be steered by a name.
    for (site_entry* e = s->files.get(); e; e = e->next.get()) e->updated = 1;
    std::string error;
    ASSERT_EQ(0, site_write_state(*s, &error));
    // A second site with just the two paths it needs, reading what the first one wrote. No new or
    // deleted entry may appear.
    site again;
    again.local_root = s->local_root;
    again.state_path = s->state_path;
    site_read_state(again, {});
    EXPECT_EQ((counts{0, 0, 0, 0, 2}), counts_of(again));
}

TEST(SiteScan, EveryDirectoryIsReadHoweverManyWait) {
    temp_dir root("root"), state("state");
    const int dirs = 600;
    // All 600 directories lie directly in the root and hold one file each, so many are waiting
    // while the root is still being read. One left out would show in both totals.
    for (int i = 0; i < dirs; ++i) write_file(root / ("d" + std::to_string(i) + "/f"), "x");
    auto s = make_site(root, state);
    site_read_state(*s, {});
    int dir_records = 0, file_records = 0;
    for (site_entry* e = s->files.get(); e; e = e->next.get())
        (e->dir ? dir_records : file_records)++;
    EXPECT_EQ(dirs, dir_records);
    EXPECT_EQ(dirs, file_records);
}

// Takes away root's right to pass over permission bits while it lives, so that a
// directory with mode 000 cannot be opened whoever runs the tests. Capabilities belong to
// the thread, and the effective ones come back from the permitted set.
class without_dac_override {
public:
    without_dac_override() {
        // The kernel reads the version to know the layout of the data. Version 3 uses two data
        // elements, hence the arrays of two.
        header_.version = _LINUX_CAPABILITY_VERSION_3;
        // On failure active_ stays false, and the destructor then restores nothing.
        if (::syscall(SYS_capget, &header_, saved_) != 0) return;
        // A copy is changed, so saved_ keeps the original sets for the destructor.
        __user_cap_data_struct data[2] = {saved_[0], saved_[1]};
        // Both capabilities have numbers below 32 and therefore sit in the first element. Only the
        // effective set loses them; they stay permitted, which is what allows them to be raised
        // again.
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        active_ = ::syscall(SYS_capset, &header_, data) == 0;
    }
    ~without_dac_override() {
        if (active_) ::syscall(SYS_capset, &header_, saved_);
    }
    // A copy would put the capabilities back a second time, possibly while another guard still
    // needs them gone.
    without_dac_override(const without_dac_override&) = delete;
    without_dac_override& operator=(const without_dac_override&) = delete;

private:
    __user_cap_header_struct header_{};
    __user_cap_data_struct saved_[2]{};
    bool active_ = false;
};

TEST(SiteScan, UnreadableDirectoryKeepsItsRecordsWithAWarning) {
    temp_dir root("root"), state("state");
    write_file(root / "locked/a.txt", "a");
    write_file(root / "locked/sub/b.txt", "b");
    write_file(root / "open.txt", "o");
    set_mtime(root / "open.txt", 10);
    // The recorded time 5 is not the real time of the files below /locked. Had the scan reached
    // them, they would come out as changed, so "unchanged" shows that the records were kept
    // without a look.
    write_file(state / "site",
               "/locked\tdir\n/locked/sub\tdir\n/locked/a.txt\t5\t1\n/locked/sub/b.txt\t5\t1\n"
               "/locked/l\tlink\tthere\n/open.txt\t10\t1\n/gone.txt\t5\t1\n");
    // Done after the files are in place, since nothing can be created in the directory once its
    // mode is 0.
    ASSERT_EQ(0, ::chmod((root / "locked").c_str(), 0));
    auto s = make_site(root, state);
    testing::internal::CaptureStderr();
    {
        // Lives just for the scan, so the rights are back before the mode is restored and the
        // directories are cleaned up.
        without_dac_override guard;
        site_read_state(*s, warn_on_stderr);
    }
    std::string err = testing::internal::GetCapturedStderr();
    ::chmod((root / "locked").c_str(), 0755);
    // One warning for the whole subtree: /locked/sub is never reached and gets none of its own.
    EXPECT_EQ("parvolen: Warning: skipping directory " + root / "locked/" + ": Permission denied\n",
              err);
    // Nothing below it is deleted, and the state file gets back what it held.
    EXPECT_EQ((counts{0, 0, 1, 0, 6}), counts_of(*s));
    // With /locked itself and /open.txt these four make up the six unchanged entries. They are not
    // marked as updated, because the scan did not see them.
    for (const char* rel : {"/locked/a.txt", "/locked/sub", "/locked/sub/b.txt", "/locked/l"}) {
        SCOPED_TRACE(rel);
        EXPECT_EQ(file_unchanged, find(*s, rel)->diff);
        EXPECT_EQ(0, find(*s, rel)->updated);
    }
    EXPECT_EQ(file_deleted, find(*s, "/gone.txt")->diff);
    // Catch-up and the write after it must not drop the entries that were not seen, or the next
    // run would take their files for new.
    engine_catchup(*s);
    std::string error;
    ASSERT_EQ(0, site_write_state(*s, &error)) << error;
    std::string text = read_file(state / "site");
    for (const char* line : {"/locked/a.txt\t5\t1\n", "/locked/sub/b.txt\t5\t1\n",
                             "/locked/sub\tdir\n", "/locked/l\tlink\tthere\n"})
        EXPECT_NE(std::string::npos, text.find(line)) << line << text;

    // A root that cannot be read keeps every record.
    site again;
    // No such directory exists. Treating it as empty would mark all records as deleted and, on an
    // update, clear the server.
    again.local_root = root / "missing/";
    again.state_path = s->state_path;
    testing::internal::CaptureStderr();
    site_read_state(again, warn_on_stderr);
    EXPECT_EQ("parvolen: Warning: skipping directory " + root / "missing/" +
                  ": No such file or directory\n",
              testing::internal::GetCapturedStderr());
    EXPECT_EQ(0, again.count_deleted);
    EXPECT_EQ(0, again.needs_update);
}

TEST(SiteScan, LinkModes) {
    struct link_case {
        int mode;
        // The numbers are 0 for unchanged, 2 for new and 3 for deleted.
        std::vector<std::string> summary;  // "rel:diff", in any order
    };
    const link_case cases[] = {
        // Left out, and what was recorded where a link now is is not taken for deleted.
        {sym_ignore, {"/dir:0", "/dir/in.txt:0", "/gone:3", "/real.txt:0", "/was-file:0"}},
        // What the link leads to; a dangling link and a loop are skipped with a warning.
        {sym_follow,
         {"/alias.txt:2", "/dir:0", "/dir/in.txt:0", "/gone:3", "/real.txt:0", "/todir:2",
          "/todir/in.txt:2", "/was-file:0"}},
        // Links as links, with their targets; a file that became a link is deleted and the
        // link is new.
        {sym_maintain,
         {"/alias.txt:2", "/dangling:2", "/dir:0", "/dir/in.txt:0", "/dir/up:2", "/gone:3",
          "/real.txt:0", "/todir:2", "/was-file:2", "/was-file:3"}},
    };
    for (const link_case& c : cases) {
        SCOPED_TRACE(c.mode);
        temp_dir root("root"), state("state");
        write_file(root / "real.txt", "real");
        set_mtime(root / "real.txt", 10);
        write_file(root / "dir/in.txt", "in");
        set_mtime(root / "dir/in.txt", 10);
        ASSERT_EQ(0, ::symlink("real.txt", (root / "alias.txt").c_str()));
        ASSERT_EQ(0, ::symlink("nowhere", (root / "dangling").c_str()));
        ASSERT_EQ(0, ::symlink("dir", (root / "todir").c_str()));
        // Leads from dir back to the root, so following it would never end.
        ASSERT_EQ(0, ::symlink("..", (root / "dir/up").c_str()));
        // Recorded below as a file of four bytes at time 10. Followed, it reaches real.txt, which
        // has just that size and time, so it is unchanged; kept as a link, it is a new entry
        // beside the deleted file.
        ASSERT_EQ(0, ::symlink("real.txt", (root / "was-file").c_str()));
        write_file(state / "site",
                   "/real.txt\t10\t4\n/dir\tdir\n/dir/in.txt\t10\t2\n/was-file\t10\t4\n"
                   "/gone\tlink\tx\n");
            auto s = make_site(root, state);
        // Must be set before the scan, which decides by it what a link becomes.
        s->symlinks = c.mode;
        testing::internal::CaptureStderr();
        site_read_state(*s, warn_on_stderr);
        std::string err = testing::internal::GetCapturedStderr();
        auto summary = list_summary(*s);
        // Both lists are sorted, because the order of entries depends on the order the directory
        // is read in.
        std::sort(summary.begin(), summary.end());
        auto expected = c.summary;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(expected, summary);
        if (c.mode == sym_follow) {
            EXPECT_NE(std::string::npos,
                      err.find("parvolen: Warning: skipping link " + root / "dangling" +
                               ": No such file or directory\n"))
                << err;
            // The loop is met once for each way into dir.
            EXPECT_NE(std::string::npos,
                      err.find("parvolen: Warning: skipping link " + root / "dir/up" +
                               ": it leads back to a directory above it\n"))
                << err;
        } else {
            // Neither leaving links out nor keeping them as links looks at where they lead, so the
            // dangling one and the loop give no warning.
            EXPECT_EQ("", err);
        }
        if (c.mode == sym_maintain) {
            // The target is kept as the text of the link, not as a resolved path. With value_or a
            // missing target shows as a mismatch, where reading an empty optional would be
            // undefined.
            EXPECT_EQ("real.txt", find(*s, "/alias.txt")->local_link.value_or("?"));
            EXPECT_EQ(1, find(*s, "/alias.txt")->link);
            EXPECT_EQ("..", find(*s, "/dir/up")->local_link.value_or("?"));
        }
    }
}

TEST(SiteScan, RecordedLinkMeetsAnotherKindOfEntry) {
    temp_dir root("root"), state("state");
    write_file(root / "now-file", "f");
    write_file(root / "b", "b");
    write_file(root / "new-target", "n");
    ::mkdir((root / "now-dir").c_str(), 0755);
    // This link still has its recorded target "b", while /moved below is recorded with "old" and
    // now leads to "new-target".
    ASSERT_EQ(0, ::symlink("b", (root / "same").c_str()));
    ASSERT_EQ(0, ::symlink("new-target", (root / "moved").c_str()));
    write_file(state / "site",
               "/now-file\tlink\ta\n/now-dir\tlink\ta\n/same\tlink\tb\n/moved\tlink\told\n");
    // Nothing is written back, so both modes start from the same tree and the same records.
    for (int mode : {sym_follow, sym_maintain}) {
        SCOPED_TRACE(mode);
        auto s = make_site(root, state);
        s->symlinks = mode;
        site_read_state(*s, warn_on_stderr);
        // The link records stay, as deleted, beside new records of the new kind: an update
        // removes the link on the server before it puts the new kind there. No link is
        // ever made without a target.
        auto kinds_at = [&](const std::string& rel) {
            std::vector<std::string> out;
            for (site_entry* e = s->files.get(); e; e = e->next.get()) {
                if (e->rel_local != rel) continue;
                out.push_back(std::string(e->dir ? "dir" : e->link ? "link" : "file") + ":" +
                              std::to_string(e->diff));
            }
            return out;
        };
        // The order shows where new records go: a file in front of the old link record, a
        // directory behind it.
        EXPECT_EQ((std::vector<std::string>{"file:2", "link:3"}), kinds_at("/now-file"));
        EXPECT_EQ((std::vector<std::string>{"link:3", "dir:2"}), kinds_at("/now-dir"));
        for (site_entry* e = s->files.get(); e; e = e->next.get()) {
            if (e->link && (e->diff == file_new || e->diff == file_changed)) {
                EXPECT_FALSE(e->local_link.value_or("").empty()) << e->rel_local;
            }
        }
        if (mode == sym_maintain) {
            EXPECT_EQ(file_unchanged, find(*s, "/same")->diff);
            // Still a link on both sides, so a new target is a change of the one record and not a
            // pair of deleted and new.
            EXPECT_EQ(file_changed, find(*s, "/moved")->diff);
            EXPECT_EQ("new-target", *find(*s, "/moved")->local_link);
        }
        // Followed, the links at /same and /moved are files now: two more kinds change.
        EXPECT_EQ(mode == sym_maintain ? 2 : 4, s->count_deleted);
    }
}

TEST(SiteScan, Traces) {
    temp_dir root("root"), state("state");
    write_file(root / "a.txt", "abc");
    set_mtime(root / "a.txt", 100);
    write_file(state / "site", "/a.txt\t50\t3\n");
    auto s = make_site(root, state);
    // Loads the records before the trace is switched on, so the text below comes from the scan
    // alone.
    site_state_read(*s);
    write_file(root / "n.txt", "n");
    debug_mask = DBG_FILES;
    testing::internal::CaptureStderr();
    site_scan_local(*s, {});
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
    // With no patterns set, both lists print just their heading and the closing words.
    const std::string none = "\nChecking excludes:\n... not matched.\n";
    const std::string ascii = "\nChecking ASCII list:\n... not matched.\n";
    // The local time stands first and the recorded one second.
    std::string a = "Item: a.txt - " + none + "file - changed (100 -> 50)\n" + ascii;
    std::string n = "Item: n.txt - " + none + "file - new - dir_length = 0\ndirectory = \n" + ascii;
    std::string dir_line = "Dir: " + root.path() + "/\n";
    // Either file may be read first, so both orders are accepted.
    EXPECT_TRUE(err == dir_line + a + n || err == dir_line + n + a) << err;
}

TEST(SiteScan, SignalStopsTheScan) {
    temp_dir root("root"), state("state");
    write_file(root / "a/b.txt", "b");
    auto s = make_site(root, state);
    // Set by hand in place of a real signal. The scan has to notice it before it adds its first
    // entry, so the list stays empty although the root holds a directory and a file.
    caught_signal = SIGINT;
    site_scan_local(*s, {});
    // Left set, it would stop the scans of later tests too.
    caught_signal = 0;
    EXPECT_EQ(nullptr, s->files);
}
