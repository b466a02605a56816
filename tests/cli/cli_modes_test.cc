// The built program's operation modes on a real local tree (no server needed).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_util.h"

namespace {

const std::string HEAD_AT = " site `web' (on ftp.example.org in /www/)\n";
// Built from HEAD_AT when the program starts. Strings at this level are constructed in the order
// they are defined, so HEAD_AT has to stay above this line.
const std::string LIST_HEAD = "parvolen: Showing changes to" + HEAD_AT;
const std::string NEEDS = "parvolen: The remote site needs updating.\n";
const std::string NO_NEED = "parvolen: The remote site does not need updating.\n";
const std::string CAUGHT_UP =
    "parvolen: All the files and and directories are marked as updated remotely.\n";

// The tree that every test starts from: a file at the root and one in a directory.
class CliModes : public testing::Test {
protected:
    // Runs before each test. A test that needs other site options calls write_rc again, which
    // replaces this definition: the url line is then gone, and the flat list starts with a bare
    // "sitestart|web".
    void SetUp() override {
        h.make_store();
        h.write_rc(cli_site("web", "ftp.example.org", "  url http://www.example.org/\n"));
        // The contents matter for their length: "hello" is the 5 and "png" the 3 that the state
        // file records. Both files get the default time of local_file, which the tests expect as
        // 1000000000.
        h.local_file("index.html", "hello");
        h.local_file("img/logo.png", "png");
    }
    // Tells whether the state file was replaced by a new one between two calls. It returns 0 when
    // the file cannot be examined, so two missing files would compare equal; a caller has to know
    // by other means that the file exists.
    ino_t state_inode() const {
        struct stat st {};
        if (::stat(h.state("web").c_str(), &st) != 0) return 0;
        return st.st_ino;
    }
    // googletest builds a new fixture object for each test, so no test sees the home directory
    // object of another.
    cli_home h;
};

TEST_F(CliModes, ListAndFlatListOfANewSite) {
    run_result r = h.run({"web"});
    // The whole output is compared, so order counts too: files come first, sorted by path, and
    // directories follow with the prefix "dir:".
    EXPECT_EQ(LIST_HEAD +
                  "* These items have been added since the last update:\n"
                  "/img/logo.png, /index.html, dir:/img\n" +
                  NEEDS,
              r.out);
    // The status answers the question as well: 1 when the site has changes to send, 0 when it has
    // none.
    EXPECT_EQ(1, r.status);
    EXPECT_FALSE(path_exists(h.state("web")));  // listing never writes

    // The form for programs: one item to a line, the url as the third field of the first line, and
    // a directory marked by a trailing slash ("/img/") instead of the "dir:" of the readable list.
    const std::string flat =
        "sitestart|web|http://www.example.org/\n"
        "sectstart|added\nitem|/img/logo.png\nitem|/index.html\nitem|/img/\nsectend|added\n"
        "siteend|changed\n";
    // The list option given twice means the flat list, wherever the two stand and in long or short
    // form. Only the first element names its type; the loop takes the type from it, and the plain
    // braces that follow are converted to it.
    for (auto args : {std::vector<std::string>{"-ll", "web"},
                      {"-l", "web", "-l"},
                      {"--list", "--list", "web"},
                      {"-l", "--flatlist", "web"}}) {
        r = h.run(args);
        EXPECT_EQ(flat, r.out) << args[0];
        EXPECT_EQ(1, r.status) << args[0];
    }
}

TEST_F(CliModes, CatchUpThenChanges) {
    // The steps build on one another: catch-up records the tree, the next runs find nothing to do,
    // and the edits at the end are measured against that record.
    run_result r = h.run({"-c", "web"});
    EXPECT_EQ("parvolen: Catching up" + HEAD_AT + CAUGHT_UP, r.out);
    EXPECT_EQ(0, r.status);
    std::string state = read_file(h.state("web"));
    // A file's record is path, time and size, separated by tabs. The newline in the searched text
    // also shows that no hash follows the size, as one does under the checksum option. A directory
    // has the word "dir" and neither time nor size.
    EXPECT_NE(std::string::npos, state.find("/index.html\t1000000000\t5\n")) << state;
    EXPECT_NE(std::string::npos, state.find("/img/logo.png\t1000000000\t3\n")) << state;
    EXPECT_NE(std::string::npos, state.find("/img\tdir\n")) << state;

    r = h.run({"web"});
    EXPECT_EQ(LIST_HEAD + NO_NEED, r.out);
    EXPECT_EQ(0, r.status);
    r = h.run({"-ll", "web"});
    EXPECT_EQ("sitestart|web|http://www.example.org/\nsiteend|unchanged\n", r.out);
    EXPECT_EQ(0, r.status);

    // Nothing to upload or download: the state file is left alone.
    ino_t before = state_inode();
    for (const char* mode : {"-u", "-s"}) {
        r = h.run({mode, "web"});
        // A failed connection would give 2 here, so 0 fits a run that ends before it needs the
        // server.
        EXPECT_EQ(0, r.status) << mode;
        EXPECT_NE(std::string::npos, r.out.find("parvolen: Nothing to do - no changes found.\n"))
            << mode;
    }
    // Inode and text are compared together: a new file with equal text moved into place would
    // change only the inode, and a rewrite in place could change only the text.
    EXPECT_EQ(before, state_inode());
    EXPECT_EQ(state, read_file(h.state("web")));

    // The time is the same default as before, so the size alone, 11 bytes instead of 5, marks this
    // file as changed.
    h.local_file("index.html", "hello world");
    ::unlink(h.path("site/img/logo.png").c_str());
    h.local_file("new.html", "new");
    r = h.run({"web"});
    // One item for each kind of change. The directory /img is now empty but still there, so only
    // the file in it counts as deleted.
    EXPECT_EQ(LIST_HEAD +
                  "* These items have been added since the last update:\n/new.html\n"
                  "* These items have been changed since the last update:\n/index.html\n"
                  "* These items have been deleted since the last update:\n/img/logo.png\n" +
                  NEEDS,
              r.out);
    EXPECT_EQ(1, r.status);
}

TEST_F(CliModes, MovedFilesAndKeptDeletions) {
    h.write_rc(cli_site("web", "ftp.example.org", "  checkmoved\n  nodelete\n"));
    h.local_file("old.html", "old");
    ASSERT_EQ(0, h.run({"-c", "web"}).status);
    // A rename keeps the file's time and size, so what is found at /img/index.html agrees with the
    // record of /index.html. It is then expected as one move, not as an addition and a deletion.
    ASSERT_EQ(0,
              ::rename(h.path("site/index.html").c_str(), h.path("site/img/index.html").c_str()));
    ::unlink(h.path("site/old.html").c_str());
    run_result r = h.run({"web"});
    EXPECT_EQ(LIST_HEAD +
                  "* These items have been deleted, but will be left on the server:\n/old.html\n"
                  "* These items have been moved since the last update:\n/index.html->/img/\n" +
                  NEEDS,
              r.out);
    r = h.run({"-ll", "web"});
    // The flat list puts the new path first and the old one second, the reverse of the readable
    // "/index.html->/img/", which names just the target directory. The kept file stands under
    // plain "deleted": nodelete shows only in the readable heading.
    EXPECT_EQ(
        "sitestart|web\n"
        "sectstart|deleted\nitem|/old.html\nsectend|deleted\n"
        "sectstart|moved\nitem|/img/index.html|/index.html\nsectend|moved\n"
        "siteend|changed\n",
        r.out);
}

TEST_F(CliModes, InitializeMarksEverythingNew) {
    // Catching up first gives the site a record, so that there is something for the initialize to
    // wipe.
    ASSERT_EQ(0, h.run({"-c", "web"}).status);
    run_result r = h.run({"--initialize", "web"});
    EXPECT_EQ("parvolen: Initializing" + HEAD_AT +
                  "parvolen: All the files and directories are marked as NOT updated remotely.\n",
              r.out);
    EXPECT_EQ(0, r.status);
    // The state file is emptied, not removed. With no records left, the next listing takes the
    // whole tree for new and returns 1.
    EXPECT_TRUE(path_exists(h.state("web")));
    EXPECT_EQ("", read_file(h.state("web")));
    r = h.run({"web"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("dir:/img\n"));
}

TEST_F(CliModes, ViewListsEveryDefinition) {
    h.write_rc(cli_site() + "site broken\n  remote www\n  local /nowhere\n  ftp nopasv\n");
    // Only web is named, yet both sites are shown. The one without a server gets a message in
    // front of the view and "(none)" in it, and the status stays 0. Remote and local directories
    // are printed with a slash at the end even where the definition has none: "www" becomes
    // "www/".
    run_result r = h.run({"-v", "web"});
    EXPECT_EQ(
        "parvolen: Server not specified in site `broken'.\n"
        "Site: web\n\tServer: ftp.example.org  Port: 21\n"
        "\tProtocol: FTP\n\tUsername: fred\n"
        "\tRemote directory: /www/\n\tLocal directory: ~/site/\n"
        "\tPermissions: Ignored     Symlinks: Followed\n"
        "Site: broken\n\tServer: (none)  Port: ftp\n"
        "\tProtocol: FTP\n\tUsername: (none)\n"
        "\tPassive mode FTP will not be used.\n"
        "\tRemote directory: www/\n\tLocal directory: /nowhere/\n"
        "\tPermissions: Ignored     Symlinks: Followed\n",
        r.out);
    EXPECT_EQ(0, r.status);
}

TEST_F(CliModes, FailedConnectionStillWritesTheState) {
    int port = pick_free_port();  // nothing listens there
    h.write_rc(cli_site("web", "127.0.0.1", "  port " + std::to_string(port) + "\n"));
    run_result r = h.run({"-u", "web"});
    EXPECT_EQ(
        "parvolen: Updating site `web' (on 127.0.0.1 in /www/)\n"
        "parvolen: Error: Could not connect to remote host.\n",
        r.out);
    // Status 2 stands for a connection that failed, apart from the 1 for changes found. SetUp
    // creates no state file, so the one found below comes from this run.
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(path_exists(h.state("web")));
}

TEST_F(CliModes, FirstSynchronizeNeedsARecordOfTheServer) {
    int port = pick_free_port();  // nothing listens there
    h.write_rc(cli_site("web", "127.0.0.1", "  port " + std::to_string(port) + "\n"));
    // Taken before the first run, and compared after both refusals to show that the local tree was
    // not touched.
    const auto before = tree_snapshot(h.path("site"));
    run_result r = h.run({"-s", "web"});
    EXPECT_EQ(
        "parvolen: Error: Site `web' has no record of the server yet: run fetch (-f) or "
        "catch-up (-c) first.\n",
        r.out);
    // Nothing listens on the port, so a run that had tried to connect would report that error and
    // return 2. The message and the 1 show that the refusal comes first.
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(before, tree_snapshot(h.path("site")));
    EXPECT_FALSE(path_exists(h.state("web")));

    // Initialize writes an empty state file: no record of the server either, and a
    // synchronize over it would delete the whole local tree.
    ASSERT_EQ(0, h.run({"-i", "web"}).status);
    // Makes sure that the second refusal is about a state file that exists but is empty; the first
    // was about a missing one.
    ASSERT_TRUE(path_exists(h.state("web")));
    r = h.run({"-s", "web"});
    EXPECT_EQ(
        "parvolen: Error: Site `web' has no record of the server yet: run fetch (-f) or "
        "catch-up (-c) first.\n",
        r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_EQ(before, tree_snapshot(h.path("site")));
}

TEST_F(CliModes, WideTreesAreReadWhole) {
    // Makes the directories from `from` up to but not including `to`, with one file in each: (0,
    // 450) gives d0 to d449, and (450, 600) adds the 150 from d450 to d599.
    auto add_dirs = [&](int from, int to) {
        for (int i = from; i < to; ++i) h.local_file("d" + std::to_string(i) + "/f.html", "x");
    };
    auto count = [](const std::string& text, const std::string& what) {
        int n = 0;
        for (std::size_t at = text.find(what); at != std::string::npos;
             at = text.find(what, at + 1))
            ++n;
        return n;
    };
    // Caught up at 450 directories, then 150 more: every one is read, and none of the
    // recorded files is taken for deleted.
    add_dirs(0, 450);
    ASSERT_EQ(0, h.run({"-c", "web"}).status);
    add_dirs(450, 600);
    run_result r = h.run({"-ll", "web"});
    // Counts the files alone: a directory's line ends in a slash, as in "item|/d450/", and never
    // matches. The 150 is 600 less the 450 already recorded.
    EXPECT_EQ(150, count(r.out, "/f.html\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("sectstart|deleted")) << r.out;
    EXPECT_EQ("", r.err);

    // 600 sibling directories from scratch: all 600 files are listed.
    ::unlink(h.state("web").c_str());
    // Without a state file everything is new again. The file /index.html is listed too but does
    // not contain "/f.html", so the count is exactly 600.
    r = h.run({"-ll", "web"});
    EXPECT_EQ(600, count(r.out, "/f.html\n"));
}

TEST_F(CliModes, LinkModesInTheListAndTheStateFile) {
    // The target is relative to the link's own directory, so it leads to the site's index.html.
    ASSERT_EQ(0, ::symlink("index.html", h.path("site/home.html").c_str()));
    h.write_rc(cli_site("web", "ftp.example.org", "  symlinks ignore\n"));
    run_result r = h.run({"-ll", "web"});
    EXPECT_EQ(std::string::npos, r.out.find("home.html")) << r.out;

    h.write_rc(cli_site("web", "ftp.example.org", "  symlinks follow\n"));
    r = h.run({"-ll", "web"});
    EXPECT_NE(std::string::npos, r.out.find("item|/home.html\n")) << r.out;

    // Maintained (WebDAV), the link is recorded with its target.
    h.write_rc(cli_site("web", "ftp.example.org", "  protocol http\n  symlinks maintain\n"));
    ASSERT_EQ(0, h.run({"-c", "web"}).status);
    // A link's record is its path, the word "link" and the target as it was given to symlink, not
    // a resolved path. It has no time and no size.
    EXPECT_NE(std::string::npos, read_file(h.state("web")).find("/home.html\tlink\tindex.html\n"));
}

// Fetch and verify are offered over WebDAV as over FTP: they go to the server, and a
// server that cannot be reached leaves the state file alone.
TEST_F(CliModes, FetchAndVerifyOverWebdavGoToTheServer) {
    const int port = pick_free_port();
    h.write_rc(cli_site("web", "127.0.0.1",
                        "  protocol http\n  port " + std::to_string(port) + "\n"));
    const std::string at = " site `web' (on 127.0.0.1 in /www/)\n";
    run_result r = h.run({"-f", "web"});
    EXPECT_EQ("parvolen: Fetching" + at + "parvolen: Error: Could not connect to remote host.\n",
              r.out);
    EXPECT_EQ(2, r.status);
    r = h.run({"--verify", "web"});
    EXPECT_EQ("parvolen: Verifying" + at + "parvolen: Error: Could not connect to remote host.\n",
              r.out);
    EXPECT_EQ(2, r.status);
    // Unlike an update, which leaves a state file even when the connection fails, neither of these
    // two modes creates one.
    EXPECT_FALSE(path_exists(h.state("web")));
}

TEST_F(CliModes, UnwritableStateFileIsAnError) {
    // A directory in the state file's place cannot be replaced by a file (even by root).
    write_file(h.state("web") + "/keep", "");
    run_result r = h.run({"-c", "web"});
    // A find that returns 0 means the output starts with this text. The catch-up message is
    // printed before the write fails, so the error line and the status are what tell the caller
    // that nothing was recorded.
    EXPECT_EQ(0u, r.out.find("parvolen: Catching up" + HEAD_AT + CAUGHT_UP +
                             "parvolen: Error: Could not write state file: "))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find(h.state("web"))) << r.out;
    EXPECT_EQ(255, r.status);
}

TEST_F(CliModes, LastSiteGivesTheStatus) {
    // Excluding * leaves "same" with nothing to list, so it is up to date even without a state
    // file, while "changed" alone would return 1. The order of the two matters: swapped, the last
    // site would give 1.
    h.write_rc(cli_site("changed") + cli_site("same", "ftp.example.org", "  exclude *\n"));
    run_result r = h.run({"changed", "same"});
    EXPECT_EQ(0, r.status);
    r = h.run({"-a", "-ll"});
    EXPECT_EQ(0, r.status);
    // With -a the sites follow one another in the order of the run-control file, each with its own
    // start and end lines.
    EXPECT_NE(std::string::npos,
              r.out.find("siteend|changed\nsitestart|same\nsiteend|unchanged\n"));
}

// Records without a hash (as a fetch writes them) get one from the first update, even one
// with nothing to send: otherwise a later edit that keeps the file's size would pass for
// no change on every run.
TEST_F(CliModes, ChecksumHashesLearntWithNothingToDoAreKept) {
    h.write_rc(cli_site("web", "ftp.example.org", "  checksum\n"));
    // Written by hand to match the tree of SetUp in time and size, so the update has nothing to
    // send and the hashes are all it can add.
    write_file(h.state("web"), "/index.html\t1000000000\t5\n/img\tdir\n/img/logo.png\t1000000000\t3\n");
    set_mtime(h.state("web"), 1500000000);
    run_result r = h.run({"-u", "web"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("parvolen: Nothing to do - no changes found.\n"));
    std::string state = read_file(h.state("web"));
    // The hash is a fourth field after the size, marked with the name of its method.
    EXPECT_NE(std::string::npos, state.find("/index.html\t1000000000\t5\tsha256:")) << state;
    EXPECT_NE(std::string::npos, state.find("/img/logo.png\t1000000000\t3\tsha256:")) << state;

    // The same size, another time (a new checkout), other content: only the kept hash can
    // tell.
    h.local_file("index.html", "HELLO", 1000000500);
    r = h.run({"-ll", "web"});
    EXPECT_EQ(1, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("sectstart|changed\nitem|/index.html\nsectend"))
        << r.out;
}

}  // namespace
