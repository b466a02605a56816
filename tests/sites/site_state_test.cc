#include "sites/site_state.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>

#include "net/debug_trace.h"
#include "sites/site.h"
#include "sites/sites_fixture.h"

namespace {

// One record as the reader left it, in a compact form.
std::string show(const site_entry& e) {
    return e.rel_local + "|" + e.directory + "|" + e.filename + "|dir=" + std::to_string(e.dir) +
           " link=" + std::to_string(e.link) + " mtime=" + std::to_string(e.remote_mtime) +
           " size=" + std::to_string(e.remote_size) +
           " link=" + (e.remote_link ? *e.remote_link : "(none)");
}

std::vector<std::string> parse(const std::string& text, site* out = nullptr) {
    site local;
    site& s = out ? *out : local;
    s.local_root = "/l/";
    s.remote_root = "r/";
    site_state_parse(s, text);
    std::vector<std::string> shown;
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        EXPECT_EQ(file_deleted, e->diff);
        EXPECT_EQ(0, e->updated);
        shown.push_back(show(*e));
    }
    EXPECT_EQ(static_cast<int>(shown.size()), s.count_deleted);
    return shown;
}

}  // namespace

TEST(SiteStateRead, LineForms) {
    struct {
        const char* text;
        std::vector<std::string> records;
    } cases[] = {
        {"/index.html\t1700000000\t5120\n",
         {"/index.html||index.html|dir=0 link=0 mtime=1700000000 size=5120 link=(none)"}},
        {"/img\tdir\n/img/a b.png\t-5\t+7\n",
         {"/img||img|dir=1 link=0 mtime=0 size=0 link=(none)",
          "/img/a b.png|img/|a b.png|dir=0 link=0 mtime=-5 size=7 link=(none)"}},
        // Everything after "dir" is ignored.
        {"/a\tdir\tmore text\n", {"/a||a|dir=1 link=0 mtime=0 size=0 link=(none)"}},
        // The target runs to the line end, TABs included.
        {"/a/l\tlink\t../x\ty\n", {"/a/l|a/|l|dir=0 link=1 mtime=0 size=0 link=../x\ty"}},
        // A link line cut off before its LF has no target.
        {"/l\tlink\t../x", {"/l||l|dir=0 link=1 mtime=0 size=0 link=(none)"}},
        // Not a number: 0. Leading blanks, then digits up to the first other byte.
        {"/a\tx\n", {"/a||a|dir=0 link=0 mtime=0 size=0 link=(none)"}},
        {"/a\t  12x\t\t 34 5\n", {"/a||a|dir=0 link=0 mtime=12 size=34 link=(none)"}},
        // Only a time: size 0. A time without its line end: nothing taken.
        {"/a\t99\n", {"/a||a|dir=0 link=0 mtime=99 size=0 link=(none)"}},
        {"/a\t99\t5", {"/a||a|dir=0 link=0 mtime=99 size=0 link=(none)"}},
        {"/a\tdir", {"/a||a|dir=0 link=0 mtime=0 size=0 link=(none)"}},
        // Numbers too big for the type saturate instead of wrapping.
        {"/a\t99999999999999999999999\t-99999999999999999999999\n",
         {"/a||a|dir=0 link=0 mtime=9223372036854775807 size=-9223372036854775808 link=(none)"}},
        // Names beyond ASCII are kept (café.html).
        {"/caf\xc3\xa9.html\t1\t2\n",
         {"/caf\xc3\xa9.html||caf\xc3\xa9.html|dir=0 link=0 mtime=1 size=2 link=(none)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.records, parse(c.text));
    }
}

TEST(SiteStateRead, CorruptLinesAreDroppedAndReadingGoesOn) {
    const std::string good = "/ok\t1\t2\n";
    const char* corrupt[] = {
        "\n",                      // empty line
        "/no-tab-at-all\n",        // no TAB
        "/a\t\t5\n",               // empty kind field
        "a/relative\t1\t2\n",      // not from the root
        "/\tdir\n",                // no name
        "/a/\t1\t2\n",             // empty last component
        "/a//b\t1\t2\n",           // empty component
        "/a/./b\t1\t2\n",          // "."
        "/../etc/passwd\t1\t2\n",  // ".." would lead outside the tree
        "/a/..\tdir\n",
        "\t1\t2\n",  // empty path
    };
    for (const char* line : corrupt) {
        SCOPED_TRACE(line);
        std::vector<std::string> got = parse(std::string(line) + good);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ("/ok||ok|dir=0 link=0 mtime=1 size=2 link=(none)", got[0]);
    }
}

// Only the first line of a path counts: a second one would stay "deleted" after the scan
// and an update would delete a file the first line says the server holds.
TEST(SiteStateRead, RepeatedPathKeepsTheFirstLine) {
    std::vector<std::string> got = parse("/ok\t1\t2\n/ok\t3\t4\n/ok\tdir\n");
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("/ok||ok|dir=0 link=0 mtime=1 size=2 link=(none)", got[0]);
}

TEST(SiteStateRead, LongLinesArriveInPiecesOf5119) {
    // 5119 bytes form the first piece; the rest of the line is read as a line of its own.
    std::string path = "/" + std::string(5113, 'a');  // 5114 bytes
    std::string line = path + "\t12345\t6\n";         // TAB at 5114, "12345" from 5115
    ASSERT_EQ(5114u + 9, line.size());
    std::vector<std::string> got = parse(line + "/b\t1\t1\n");
    // The first piece ends inside the kind field ("1234"): a file without a time. The rest,
    // "5\t6\n", is not a path from the root and is dropped.
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(path + "||" + path.substr(1) + "|dir=0 link=0 mtime=0 size=0 link=(none)", got[0]);

    std::string fits = "/" + std::string(5100, 'c') + "\t7\t8\n";
    EXPECT_EQ(1u, parse(fits).size());

    // Pieces of whole records with no newline at all: each is a record of its own, many
    // more than the text has lines.
    std::string pieces;
    for (int i = 0; i < 40; ++i) {
        std::string record = "/" + std::to_string(100 + i) + "\t1\t2";
        pieces += record.insert(4, 5119 - record.size(), 'x');
    }
    EXPECT_EQ(40u, parse(pieces).size());
}

TEST(SiteStateRead, NulEndsTheLineText) {
    std::string text("/a\t1\t2\0junk\n/b\t3\t4\n", 19);
    std::vector<std::string> got = parse(text);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("/a||a|dir=0 link=0 mtime=1 size=0 link=(none)", got[0]);
}

TEST(SiteStateRead, MissingFileIsEmptyStateAndTracesName) {
    temp_dir dir("state");
    site s;
    s.state_path = dir / "nothing";
    debug_mask = DBG_FILES;
    testing::internal::CaptureStderr();
    int r = site_state_read(s);
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
    EXPECT_EQ(1, r);
    EXPECT_EQ(nullptr, s.files);
    EXPECT_EQ("Reading info file: " + s.state_path + "\n", err);
}

TEST(SiteStateRead, Traces) {
    site s;
    s.local_root = "/l/";
    s.remote_root = "r/";
    debug_mask = DBG_FILES;
    testing::internal::CaptureStderr();
    site_state_parse(s, "/a/b.txt\t10\t20\nbad\n");
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
    EXPECT_EQ(
        "Split /a/b.txt is: Dir [a/], name [b.txt]\n"
        "Remote: [b.txt] - file: size: 20  time: 10\n"
        "Directory: [a/]  Filename: b.txt\nrel_local: /a/b.txt  rel_remote: /a/b.txt\n"
        "full_local: /l/a/b.txt  full_remote: r/a/b.txt\n"
        "Corrupt line.\n",
        err);
}

namespace {

std::string write_and_read(const site& s) {
    std::string error;
    EXPECT_EQ(0, site_write_state(s, &error)) << error;
    return read_file(s.state_path);
}

}  // namespace

TEST(SiteWriteState, EachKindDiffAndUpdatedFlag) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    auto file = [&](const char* rel, int diff, int updated) -> site_entry& {
        site_entry& e = add_entry(*s, rel, diff);
        e.updated = updated;
        e.remote_mtime = 100;
        e.remote_size = 10;
        e.local_mtime = 200;
        e.local_size = 20;
        return e;
    };
    auto dir = [&](const char* rel, int diff, int updated) {
        add_entry(*s, rel, diff, 1).updated = updated;
    };
    auto link = [&](const char* rel, int diff, int updated) {
        site_entry& e = add_entry(*s, rel, diff);
        e.link = 1;
        e.updated = updated;
        e.remote_link = "old";
        e.local_link = "new";
    };
    // Directories.
    dir("/d-unch-1", file_unchanged, 1);
    dir("/d-unch-0", file_unchanged, 0);
    dir("/d-new-1", file_new, 1);
    dir("/d-new-0", file_new, 0);
    dir("/d-del-1", file_deleted, 1);
    dir("/d-del-0", file_deleted, 0);
    dir("/d-chg-1", file_changed, 1);
    // Links.
    link("/l-unch-1", file_unchanged, 1);
    link("/l-chg-0", file_changed, 0);
    link("/l-new-1", file_new, 1);
    link("/l-new-0", file_new, 0);
    link("/l-del-1", file_deleted, 1);
    link("/l-del-0", file_deleted, 0);
    link("/l-mov-1", file_moved, 1);
    // Files.
    file("/f-unch-1", file_unchanged, 1);
    file("/f-unch-0", file_unchanged, 0);
    file("/f-chg-1", file_changed, 1);
    file("/f-chg-0", file_changed, 0);
    file("/f-new-1", file_new, 1);
    file("/f-new-0", file_new, 0);
    file("/f-del-1", file_deleted, 1);
    file("/f-del-0", file_deleted, 0);
    site_entry& moved_done = file("/b/f-mov-1", file_moved, 1);
    site_entry& moved_not = file("/b/f-mov-0", file_moved, 0);
    for (site_entry* m : {&moved_done, &moved_not}) {
        m->old = std::make_unique<site_entry>();
        m->old->rel_remote = "/a/" + m->filename;
        m->old->remote_mtime = 300;
        m->old->remote_size = 30;
    }
    EXPECT_EQ(
        "/d-unch-1\tdir\n"
        "/d-unch-0\tdir\n"
        "/d-new-1\tdir\n"
        "/d-del-0\tdir\n"
        "/l-unch-1\tlink\tnew\n"
        "/l-chg-0\tlink\told\n"
        "/l-new-1\tlink\tnew\n"
        "/l-del-0\tlink\told\n"
        "/f-unch-1\t100\t10\n"
        "/f-unch-0\t100\t10\n"
        "/f-chg-1\t200\t20\n"
        "/f-chg-0\t100\t10\n"
        "/f-new-1\t200\t20\n"
        "/f-del-0\t100\t10\n"
        "/b/f-mov-1\t200\t20\n"
        "/a/f-mov-0\t300\t30\n",
        write_and_read(*s));
}

TEST(SiteWriteState, RoundTripKeepsWhatTheServerHolds) {
    temp_dir root("root"), state("state");
    const std::string text =
        "/index.html\t1700000000\t5120\n/img\tdir\n/img/logo.png\t-3\t0\n"
        "/img/top\tlink\t../index.html\n/caf\xc3\xa9.html\t5\t6\n";
    write_file(state / "site", text);
    auto s = make_site(root, state);
    EXPECT_EQ(0, site_state_read(*s));
    EXPECT_EQ(5, s->count_deleted);
    // Nothing found locally and nothing done: the server still holds all of it.
    EXPECT_EQ(text, write_and_read(*s));
    // After initialize-like marking every record new and not updated: empty.
    for (site_entry* e = s->files.get(); e; e = e->next.get()) e->diff = file_new;
    EXPECT_EQ("", write_and_read(*s));
}

TEST(SiteWriteState, ReplacesAtomicallyKeepingMode) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    write_file(s->state_path, "/old\t1\t1\n");
    ASSERT_EQ(0, ::chmod(s->state_path.c_str(), 0640));
    struct stat before;
    ASSERT_EQ(0, ::stat(s->state_path.c_str(), &before));
    add_entry(*s, "/new", file_unchanged).remote_mtime = 7;
    EXPECT_EQ("/new\t7\t0\n", write_and_read(*s));
    struct stat after;
    ASSERT_EQ(0, ::stat(s->state_path.c_str(), &after));
    EXPECT_EQ(0640u, after.st_mode & 07777);
    EXPECT_NE(before.st_ino, after.st_ino);  // a new file took the old one's place
    // Nothing but the state file is left in the directory.
    int count = 0;
    for (auto& e : std::filesystem::directory_iterator(state.path())) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(1, count);
}

TEST(SiteWriteState, SiteNameWithSlashWritesBesideItsOwnFile) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    ::mkdir((state / "group").c_str(), 0700);
    s->state_path = state / "group/site";
    add_entry(*s, "/a", file_deleted, 1);
    EXPECT_EQ("/a\tdir\n", write_and_read(*s));
}

TEST(SiteWriteState, FailureKeepsOldFileAndNamesTheError) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    // A directory that does not exist: the temporary file cannot even be made.
    s->state_path = state / "missing/site";
    add_entry(*s, "/a", file_deleted, 1);
    std::string error;
    EXPECT_EQ(-1, site_write_state(*s, &error));
    EXPECT_EQ(s->state_path + ": No such file or directory", error);
}

TEST(SiteWriteState, WriteErrorMidwayKeepsOldFileAndLeavesNoTemporary) {
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    const std::string old_text = "/old\t1\t1\n";
    write_file(s->state_path, old_text);
    for (int i = 0; i < 2000; ++i) add_entry(*s, "/file" + std::to_string(i), file_deleted);

    // The file-size limit makes the write fail as a full disk would.
    struct rlimit saved;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &saved));
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    std::string error;
    int r = site_write_state(*s, &error);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, old_handler);

    EXPECT_EQ(-1, r);
    EXPECT_EQ(s->state_path + ": File too large", error);
    EXPECT_EQ(old_text, read_file(s->state_path));
    int count = 0;
    for (auto& e : std::filesystem::directory_iterator(state.path())) {
        (void)e;
        ++count;
    }
    EXPECT_EQ(1, count);
}

// Records whose change was cut short: a file line of size -1 (which no local file matches)
// and what settles it. They read back as uncertain, are written back unchanged while not
// settled, and the scan takes them for changes; any other field after a size is ignored
// as it always was.
TEST(SiteStateRead, UncertainRecordsReadAndWriteBack) {
    temp_dir root("root"), state("state");
    const std::string text =
        "/a.html\t1700000100\t-1\tuncertain\t6144\n"
        "/img\t0\t-1\tuncertain\tdir\n"
        "/img/top\t0\t-1\tuncertain\tlink\n"
        "/b.html\t1700000200\t-1\tuncertain\t-1\n"
        "/c.html\t5\t6\tsomething later\n";
    write_file(state / "site", text);
    auto s = make_site(root, state);
    EXPECT_EQ(0, site_state_read(*s));
    struct expected {
        const char* rel;
        int dir, link, uncertain;
        long expect_mtime, expect_size, remote_size;
    } want[] = {
        {"/a.html", 0, 0, 1, 1700000100, 6144, -1}, {"/img", 1, 0, 1, 0, -1, -1},
        {"/img/top", 0, 1, 1, 0, -1, -1},          {"/b.html", 0, 0, 1, 1700000200, -1, -1},
        {"/c.html", 0, 0, 0, 0, -1, 6},
    };
    const site_entry* e = s->files.get();
    for (const expected& w : want) {
        ASSERT_NE(nullptr, e) << w.rel;
        EXPECT_EQ(w.rel, e->rel_local);
        EXPECT_EQ(w.dir, e->dir) << w.rel;
        EXPECT_EQ(w.link, e->link) << w.rel;
        EXPECT_EQ(w.uncertain, e->uncertain) << w.rel;
        if (w.uncertain) {
            EXPECT_EQ(w.expect_mtime, e->expect_mtime) << w.rel;
            EXPECT_EQ(w.expect_size, e->expect_size) << w.rel;
        }
        EXPECT_EQ(w.remote_size, e->remote_size) << w.rel;
        e = e->next.get();
    }
    EXPECT_EQ(text.substr(0, text.rfind("/c.html")) + "/c.html\t5\t6\n", write_and_read(*s));

    // A local tree holding all of them: every uncertain one is a change to make.
    write_file(root / "a.html", "x");
    write_file(root / "b.html", "x");
    write_file(root / "c.html", "123456");
    set_mtime(root / "c.html", 5);
    ::mkdir((root / "img").c_str(), 0755);
    ::symlink("../a.html", (root / "img/top").c_str());
    s = make_site(root, state);
    s->symlinks = sym_maintain;
    site_read_state(*s, nullptr);
    EXPECT_EQ((std::vector<std::string>{"/a.html:1", "/img:2", "/img/top:1", "/b.html:1",
                                        "/c.html:0"}),
              list_summary(*s));
    EXPECT_EQ(1, s->needs_update);
}
