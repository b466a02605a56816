/*
 * Exercises engine_synchronize, engine_fetch, engine_catchup and engine_initialize against a real
 * temporary directory and a fake driver that logs its calls. The tests share one order: build a
 * sync_fixture, create local files, call load to compare them with the recorded state, plant
 * failures or listings in the global fake, then run the operation. The outcome is read from the
 * tree on disk, from the in-memory entry list with its counts, and from fake.log. Several tests
 * then build a second site on the same root and state directories, so that what was persisted is
 * checked apart from what the first site holds in memory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "config/site_check.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/site.h"
#include "sites/site_state.h"
#include "sites/site_verify.h"
#include "sites/sites_fixture.h"

using log_t = std::vector<std::string>;

namespace {

// Members initialise in declaration order, so root and state must stay above s, whose initialiser
// uses both. Destruction runs backwards, so the site goes before its directories and the guard
// goes last.
struct sync_fixture {
    fake_guard guard;
    temp_dir root{"root"}, state{"state"};
    std::unique_ptr<site> s = make_site(root, state);

    // Reads the state file and scans the tree, as the front end does before an operation.
    void load(const std::string& state_text) {
        // Options that shape the scan, such as checkmoved, symlinks or excludes, must be set
        // before load, and so must the local files, because the comparison happens in the call
        // below.
        write_file(s->state_path, state_text);
        site_read_state(*s, guard.ui.net.warning);
    }
    // Returns the log without connection setup and local steps, leaving remote calls, "finish" and
    // the "listed" lines.
    log_t calls() const {
        log_t out;
        for (const auto& line : fake.log) {
            // rfind(prefix, 0) gives 0 only when the line starts with the prefix and npos
            // otherwise, so a nonzero result means "no match". "local" has no trailing space on
            // purpose: it drops both "local " and "local_end " lines.
            if (line.rfind("local", 0) && line.rfind("init ", 0)) out.push_back(line);
        }
        return out;
    }
};

// Gives whole seconds, or -1 when the path cannot be read, so a missing file fails a comparison
// instead of passing as time 0.
long mtime_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_mtime) : -1;
}

}  // namespace

TEST(EngineSynchronize, MakesTheLocalTreeMatchTheRecords) {
    sync_fixture f;
    write_file(f.root / "edited.html", "local edit");  // recorded, changed locally
    set_mtime(f.root / "edited.html", 2000);
    write_file(f.root / "stray.txt", "not recorded");
    write_file(f.root / "newdir/inner.txt", "not recorded");
    write_file(f.root / "same.txt", "abc");
    set_mtime(f.root / "same.txt", 100);
    // A file record is path, time and size, separated by tabs. The size 14 is the length of
    // "remote content", the text the fake download writes; with the restored time this lets the
    // later rescan count the files as unchanged. same.txt already agrees on both values (100 and
    // 3), so it must not be fetched.
    f.load(
        "/edited.html\t1000\t14\n/img\tdir\n/img/sub\tdir\n/img/sub/logo.png\t1500\t14\n"
        "/same.txt\t100\t3\n");
    ASSERT_EQ(1, f.s->needs_update);

    EXPECT_EQ(ENGINE_OK, engine_synchronize(*f.s, f.guard.ui));
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"edited.html", "remote content"},
                  {"img/", ""},
                  {"img/sub/", ""},
                  {"img/sub/logo.png", "remote content"},
                  {"same.txt", "abc"},
              }),
              tree_snapshot(f.root.path()));
    EXPECT_EQ(1000, mtime_of(f.root / "edited.html"));
    EXPECT_EQ(1500, mtime_of(f.root / "img/sub/logo.png"));
    struct stat st;
    ASSERT_EQ(0, ::stat((f.root / "img").c_str(), &st));
    // Clearing the group and other write bits makes the check accept 0755 as well as 0775.
    EXPECT_EQ(0755u, st.st_mode & 0777 & ~0022u);  // 0755 less a usual umask

    // Directories first (parents first), then files from the head, then removals from the
    // tail; nothing about the state changes.
    log_t local;
    for (const auto& line : fake.log) {
        // The trailing space keeps "local_end " result lines out, so the indexes below refer to
        // step starts only.
        if (line.rfind("local ", 0) == 0) local.push_back(line);
    }
    EXPECT_EQ("local /img/ deleted", local[0]);
    EXPECT_EQ("local /img/sub/ deleted", local[1]);
    EXPECT_EQ("local /newdir/ new", local.back());
    EXPECT_EQ("finish", fake.log.back());
    // The in-memory site still describes the scan made before the run; synchronizing does not
    // refresh it. Only a new site that scans again sees the repaired tree.
    EXPECT_EQ(1, f.s->needs_update);
    for (site_entry* e = f.s->files.get(); e; e = e->next.get()) {
        EXPECT_EQ(e->rel_local == "/same.txt" ? 1 : 0, e->updated) << e->rel_local;
    }

    // A second look finds nothing to do.
    auto again = make_site(f.root, f.state);
    site_read_state(*again, f.guard.ui.net.warning);
    EXPECT_EQ(0, again->needs_update);
}

TEST(EngineSynchronize, MovedFileGoesBackInsteadOfDownloading) {
    sync_fixture f;
    // Time 500 and size 10 equal those recorded for /a/x.html, which is what pairs the two paths
    // as a move.
    write_file(f.root / "b/x.html", "0123456789");
    set_mtime(f.root / "b/x.html", 500);
    f.s->checkmoved = 1;
    f.load("/a\tdir\n/a/x.html\t500\t10\n");
    ASSERT_EQ(1, f.s->count_moved);
    EXPECT_EQ(ENGINE_OK, engine_synchronize(*f.s, f.guard.ui));
    EXPECT_EQ((log_t{"finish"}), f.calls());
    // The original digits, not the fake's download text, show that the local file itself was
    // moved. Directory b, left empty, is gone too.
    EXPECT_EQ((std::map<std::string, std::string>{{"a/", ""}, {"a/x.html", "0123456789"}}),
              tree_snapshot(f.root.path()));
}

TEST(EngineSynchronize, DirectoryHoldingAnExcludedFileFails) {
    sync_fixture f;
    write_file(f.root / "newdir/keep.bak", "excluded");
    f.s->excludes.push_back({"*.bak", 0});
    f.load("");
    EXPECT_EQ(ENGINE_ERRORS, engine_synchronize(*f.s, f.guard.ui));
    // The excluded file is not in the list, so nothing deletes it and removing its directory
    // fails. The entry is second to last because "finish" closes the log.
    EXPECT_EQ("local_end /newdir/ new failed: Directory not empty", fake.log[fake.log.size() - 2]);
}

TEST(EngineSynchronize, FailedPassStopsLaterPassesButFinishes) {
    sync_fixture f;
    write_file(f.root / "stray.txt", "x");
    write_file(f.root / "newdir/f", "x");
    f.load("/a.txt\t1\t1\n/b.txt\t1\t1\n");
    // The key must equal the whole logged call: local path, remote path, size. The / operator
    // binds tighter than +, so the path is joined before the text around it is added.
    fake.failing.insert("download " + f.root / "b.txt" + " r/b.txt 1");
    EXPECT_EQ(ENGINE_ERRORS, engine_synchronize(*f.s, f.guard.ui));
    // Pass B goes on after the failure; pass C does not run.
    EXPECT_TRUE(path_exists(f.root / "a.txt"));
    // Stray files are deleted in the same pass as the downloads, while directories are removed in
    // the later one. That is why stray.txt is gone but newdir remains.
    EXPECT_FALSE(path_exists(f.root / "stray.txt"));
    EXPECT_TRUE(path_exists(f.root / "newdir"));
    EXPECT_EQ("finish", fake.log.back());
    EXPECT_NE(fake.log.end(), std::find(fake.log.begin(), fake.log.end(),
                                        "local_end /b.txt deleted failed: fake failure"));

    // A directory that cannot be made stops before any file is touched.
    sync_fixture g;
    write_file(g.root / "stray.txt", "x");
    write_file(g.root / "blocker", "a file where a directory should be");
    // blocker is a regular file, so creating /blocker/sub beneath it must fail. The log is global,
    // yet the check below expects only "finish": the new fixture starts with an empty log.
    g.load("/blocker/sub\tdir\n/blocker/sub/f\t1\t1\n");
    EXPECT_EQ(ENGINE_ERRORS, engine_synchronize(*g.s, g.guard.ui));
    EXPECT_EQ((log_t{"finish"}), g.calls());
    EXPECT_TRUE(path_exists(g.root / "stray.txt"));
}

TEST(EngineSynchronize, ConnectionFailureTouchesNothing) {
    sync_fixture f;
    write_file(f.root / "stray.txt", "x");
    f.load("");
    fake.init_result = -2;
    EXPECT_EQ(ENGINE_LOOKUP_FAILED, engine_synchronize(*f.s, f.guard.ui));
    // The single entry is the connection attempt. No "finish" follows, since no session was
    // opened.
    EXPECT_EQ(1u, fake.log.size());
    EXPECT_TRUE(path_exists(f.root / "stray.txt"));
}

TEST(EngineSynchronize, SignalStopsAfterTheCurrentStep) {
    sync_fixture f;
    f.load("/a.txt\t1\t1\n/b.txt\t1\t1\n/c.txt\t1\t1\n");
    fake.signal_at = "download " + f.root / "b.txt" + " r/b.txt 1";
    EXPECT_EQ(ENGINE_ERRORS, engine_synchronize(*f.s, f.guard.ui));
    // The signal arrives during the download of b.txt. That step completes, c.txt is never
    // started, the session is still closed, and the cut-short run is reported as ENGINE_ERRORS.
    EXPECT_EQ((log_t{"download " + f.root / "a.txt" + " r/a.txt 1",
                     "download " + f.root / "b.txt" + " r/b.txt 1", "finish"}),
              f.calls());
}

TEST(EngineFetch, ReplacesRecordsWithTheListing) {
    sync_fixture f;
    write_file(f.root / "local.txt", "x");
    f.load("/old.txt\t1\t1\n");
    int counts_before = f.s->count_new;
    // Added after load, so the scan did not see it; it is there to show that fetch itself filters
    // x.bak out of the listing.
    f.s->excludes.push_back({"*.bak", 0});
    fake.listing = {
        {"index.html", "", 0, 120, 1700000000},
        {"x.bak", "", 0, 1, 1},
        {"logo.png", "img/", 0, 5, 1600000000},
        {"img", "", 1, 4096, 99},
        {"sub", "img/", 1, 0, 0},
    };
    EXPECT_EQ(ENGINE_OK, engine_fetch(*f.s, f.guard.ui));
    // These lines follow the order of the listing, whereas the list checked next is sorted with
    // files ahead of directories. Nothing listed exists locally, so the entries come out as
    // deleted.
    EXPECT_EQ(
        (log_t{"fetch r/", "finish", "listed /index.html deleted", "listed /img/logo.png deleted",
               "listed /img/ deleted", "listed /img/sub/ deleted"}),
        f.calls());
    EXPECT_EQ((log_t{"/img/logo.png:3", "/index.html:3", "/img:3", "/img/sub:3"}),
              list_summary(*f.s));
    EXPECT_EQ(counts_before, f.s->count_new);     // the counts stay those of the scan
    EXPECT_EQ(0, f.s->files_last->remote_mtime);  // directories take no time
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error));
    EXPECT_EQ(
        "/img/logo.png\t1600000000\t5\n/index.html\t1700000000\t120\n/img\tdir\n/img/sub\tdir\n",
        read_file(f.s->state_path));
}

TEST(EngineFetch, RemoteNamesThatWouldLeaveTheTreeOrBreakLinesAreSkipped) {
    sync_fixture f;
    f.load("");
    fake.listing = {
        {"..", "", 1, 0, 0},
        {"passwd", "../../etc/", 0, 1, 1},
        {"a/b", "", 0, 1, 1},
        {"x\n/evil\tdir", "", 0, 1, 1},
        {"ok", "d//", 0, 1, 1},
        {"ok", "/abs/", 0, 1, 1},
        {"ok", "nodir", 0, 1, 1},
        {"", "", 0, 1, 1},
        {"caf\xc3\xa9", "d/", 0, 1, 1},
    };
    // Refused entries do not fail the fetch. A directory part must be empty or a relative path
    // ending in one slash, and a name may hold no slash. A newline matters because the state file
    // is line based: the rest of the name would be read back as another record.
    EXPECT_EQ(ENGINE_OK, engine_fetch(*f.s, f.guard.ui));
    // Bytes above 0x7f are not control bytes, so the UTF-8 name is kept as it is.
    EXPECT_EQ((log_t{"/d/caf\xc3\xa9:3"}), list_summary(*f.s));
    ASSERT_EQ(8u, fake.warnings.size());
    EXPECT_EQ("Warning: skipping remote entry ../../etc/passwd: not a plain name",
              fake.warnings[1]);
    // No control bytes reach the terminal.
    EXPECT_EQ("Warning: skipping remote entry x?/evil?dir: not a plain name", fake.warnings[3]);
}

TEST(EngineFetch, UnsupportedFailedAndUnconnected) {
    {
        sync_fixture f;
        f.load("/a\t1\t1\n");
        f.s->driver = &fake_ops_no_fetch;
        EXPECT_EQ(site_unsupported, engine_fetch(*f.s, f.guard.ui));
        EXPECT_TRUE(fake.log.empty());  // not even a connection
    }
    {
        sync_fixture f;
        f.load("/a\t1\t1\n");
        // The listing is filled in as well, so the unchanged list below shows that a failed fetch
        // discards whatever arrived.
        fake.failing.insert("fetch r/");
        fake.listing = {{"b", "", 0, 1, 1}};
        // The session's reason reaches the user, with the server's control bytes defused.
        fake.error_text = "Could not enter the remote directory r/: 550 \x1b[2Jgone";
        EXPECT_EQ(ENGINE_LISTING_FAILED, engine_fetch(*f.s, f.guard.ui));
        EXPECT_EQ("finish", fake.log.back());
        EXPECT_EQ((log_t{"/a:3"}), list_summary(*f.s));  // untouched
        const log_t reason{"Could not enter the remote directory r/: 550 ?[2Jgone"};
        EXPECT_EQ(reason, fake.warnings);
        verify_result found;
        EXPECT_EQ(ENGINE_LISTING_FAILED, engine_verify(*f.s, f.guard.ui, found));
        // The warnings accumulate over both operations, so the same reason appears once for fetch
        // and once for verify.
        EXPECT_EQ((log_t{reason[0], reason[0]}), fake.warnings);
        EXPECT_TRUE(found.findings.empty());
    }
    {
        sync_fixture f;
        f.load("");
        fake.init_result = -7;
        EXPECT_EQ(ENGINE_LOGIN_FAILED, engine_fetch(*f.s, f.guard.ui));
        EXPECT_EQ(1u, fake.log.size());
    }
}

TEST(EngineCatchup, AfterwardsNothingNeedsUpdating) {
    sync_fixture f;
    write_file(f.root / "new.txt", "n");
    write_file(f.root / "d/changed.txt", "longer now");
    write_file(f.root / "b/x.html", "0123456789");
    set_mtime(f.root / "b/x.html", 500);
    f.s->checkmoved = 1;
    // Covers the four differences at once: new.txt is new, d/changed.txt changed, gone.txt is
    // deleted, and x.html moved from a to b.
    f.load("/d\tdir\n/d/changed.txt\t1\t1\n/gone.txt\t1\t1\n/a/x.html\t500\t10\n");
    ASSERT_EQ(1, f.s->count_moved);
    engine_catchup(*f.s);
    EXPECT_EQ(0, f.s->needs_update);
    std::string error;
    // engine_catchup changes only the site in memory; without this write the second site would
    // read the old records.
    ASSERT_EQ(0, site_write_state(*f.s, &error));

    auto again = make_site(f.root, f.state);
    again->checkmoved = 1;
    site_read_state(*again, f.guard.ui.net.warning);
    EXPECT_EQ(0, again->needs_update);
    EXPECT_EQ(0, again->count_deleted);
    EXPECT_EQ(5, again->count_unchanged);  // new.txt, d, changed.txt, b, x.html
}

TEST(EngineInitialize, EverythingBecomesNewAndTheStateEmpty) {
    sync_fixture f;
    write_file(f.root / "same.txt", "abc");
    set_mtime(f.root / "same.txt", 100);
    write_file(f.root / "changed.txt", "abcd");
    write_file(f.root / "b/x.html", "0123456789");
    set_mtime(f.root / "b/x.html", 500);
    write_file(f.root / "new.txt", "n");
    f.s->checkmoved = 1;
    f.load("/same.txt\t100\t3\n/changed.txt\t1\t1\n/gone.txt\t1\t1\n/a/x.html\t500\t10\n");
    ASSERT_EQ(1, f.s->count_moved);
    engine_initialize(*f.s);
    EXPECT_EQ(1, f.s->needs_update);
    EXPECT_EQ(0, f.s->count_deleted + f.s->count_changed + f.s->count_moved + f.s->count_unchanged);
    // gone.txt has no local file, so its entry is dropped rather than turned into a new one.
    EXPECT_EQ(5, f.s->count_new);  // same, changed, x.html, new.txt, b/
    for (site_entry* e = f.s->files.get(); e; e = e->next.get()) {
        EXPECT_EQ(file_new, e->diff);
        EXPECT_EQ(0, e->updated);
        // The moved x.html must also lose its link to the former path, or it would still count as
        // a move.
        EXPECT_EQ(nullptr, e->old);
    }
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error));
    EXPECT_EQ("", read_file(f.s->state_path));

    // The next update sends everything again.
    auto again = make_site(f.root, f.state);
    site_read_state(*again, f.guard.ui.net.warning);
    EXPECT_EQ(5, again->count_new);
    EXPECT_EQ(ENGINE_OK, engine_update(*again, f.guard.ui, engine_options{}));
    int uploads = 0;
    for (const auto& line : fake.log) uploads += line.rfind("upload ", 0) == 0;
    // Of the five new entries, b/ is a directory and takes no upload, leaving four.
    EXPECT_EQ(4, uploads);
}

TEST(EngineInitialize, EmptyListNeedsNoUpdate) {
    sync_fixture f;
    f.load("/gone.txt\t1\t1\n");
    engine_initialize(*f.s);
    EXPECT_EQ(nullptr, f.s->files);
    // The tail pointer must be cleared together with the head, or it would keep pointing at the
    // removed entry.
    EXPECT_EQ(nullptr, f.s->files_last);
    EXPECT_EQ(0, f.s->needs_update);
}

TEST(EngineSynchronize, RecordedLinksComeBackAsLinks) {
    sync_fixture f;
    // The link target does not exist, so the test needs the link itself to be read, not what it
    // leads to.
    ASSERT_EQ(0, ::symlink("wrong", (f.root / "changed").c_str()));
    write_file(f.root / "target.html", "t");
    set_mtime(f.root / "target.html", 100);
    f.s->symlinks = sym_maintain;
    f.load("/target.html\t100\t1\n/gone\tlink\ttarget.html\n/changed\tlink\tright\n"
           "/bare\tlink\n");
    EXPECT_EQ(ENGINE_OK, engine_synchronize(*f.s, f.guard.ui));
    // readlink writes no terminator. Zero filling and passing one byte less than the buffer
    // guarantee one.
    char buf[64] = {};
    ASSERT_GT(::readlink((f.root / "gone").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ("target.html", buf);
    // Without clearing, the 5 letters of "right" would overwrite only the start of "target.html"
    // and leave "rightt.html".
    std::fill(std::begin(buf), std::end(buf), '\0');
    ASSERT_GT(::readlink((f.root / "changed").c_str(), buf, sizeof buf - 1), 0);
    EXPECT_STREQ("right", buf);
    // Without a recorded target the server's content is all there is to fetch.
    EXPECT_EQ((log_t{"download " + f.root / "bare" + " r/bare 0", "finish"}), f.calls());
}

// Synchronize never replaces a local file on the word of an uncertain record: it asks the
// server first, and one the server does not settle is skipped with a warning.
TEST(EngineSynchronize, UncertainRecordsAreSettledOrSkipped) {
    sync_fixture f;
    write_file(f.root / "a.txt", "local a");
    write_file(f.root / "b.txt", "local b");
    f.load("/a.txt\t200\t-1\tuncertain\t5\n/b.txt\t300\t-1\tuncertain\t9\n");
    fake.stat_fails.insert("r/a.txt");
    fake.remote["r/b.txt"] = remote_stat{1, 0, 9};
    EXPECT_EQ(ENGINE_OK, engine_synchronize(*f.s, f.guard.ui));
    // Both questions go out before the first download. a.txt gets no answer and stays as it was,
    // yet the run still returns ENGINE_OK; b.txt is fetched with size 9, and its time 300 comes
    // from the record.
    EXPECT_EQ((log_t{"stat r/a.txt", "stat r/b.txt",
                     "download " + f.root / "b.txt" + " r/b.txt 9", "finish"}),
              f.calls());
    EXPECT_EQ("local a", read_file(f.root / "a.txt"));
    EXPECT_EQ(300, mtime_of(f.root / "b.txt"));
    ASSERT_EQ(1u, fake.warnings.size());
    EXPECT_EQ("Warning: skipping /a.txt: its copy on the server is uncertain (a run was cut "
              "short while changing it)",
              fake.warnings[0]);
}

// A local entry of another kind than the server's record goes first: a file where the
// server has a directory, a directory (with what it holds) where it has a file.
TEST(EngineSynchronize, KindChangesRemoveTheLocalKindFirst) {
    sync_fixture f;
    write_file(f.root / "x", "a file here");
    write_file(f.root / "y/z", "in a directory here");
    f.load("/x\tdir\n/x/in\t100\t2\n/y\t100\t2\n");
    EXPECT_EQ(ENGINE_OK, engine_synchronize(*f.s, f.guard.ui));
    // x must stop being a file before the directory for x/in can be made, and y must be emptied
    // and removed before a file can take its name.
    EXPECT_EQ((log_t{"download " + f.root / "x/in" + " r/x/in 2",
                     "download " + f.root / "y" + " r/y 2", "finish"}),
              f.calls());
    EXPECT_EQ(fake.download_content, read_file(f.root / "x/in"));
    EXPECT_EQ(fake.download_content, read_file(f.root / "y"));
}
