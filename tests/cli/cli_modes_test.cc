// The built program's operation modes on a real local tree (no server needed).

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "cli_util.h"

namespace {

const std::string HEAD_AT = " site `web' (on ftp.example.org in /www/)\n";
const std::string LIST_HEAD = "parvolen: Showing changes to" + HEAD_AT;
const std::string NEEDS = "parvolen: The remote site needs updating.\n";
const std::string NO_NEED = "parvolen: The remote site does not need updating.\n";
const std::string CAUGHT_UP =
    "parvolen: All the files and and directories are marked as updated remotely.\n";

// The tree that every test starts from: a file at the root and one in a directory.
class CliModes : public testing::Test {
protected:
    void SetUp() override {
        h.make_store();
        h.write_rc(cli_site("web", "ftp.example.org", "  url http://www.example.org/\n"));
        h.local_file("index.html", "hello");
        h.local_file("img/logo.png", "png");
    }
    ino_t state_inode() const {
        struct stat st {};
        if (::stat(h.state("web").c_str(), &st) != 0) return 0;
        return st.st_ino;
    }
    cli_home h;
};

TEST_F(CliModes, ListAndFlatListOfANewSite) {
    run_result r = h.run({"web"});
    EXPECT_EQ(LIST_HEAD +
                  "* These items have been added since the last update:\n"
                  "/img/logo.png, /index.html, dir:/img\n" +
                  NEEDS,
              r.out);
    EXPECT_EQ(1, r.status);
    EXPECT_FALSE(path_exists(h.state("web")));  // listing never writes

    const std::string flat =
        "sitestart|web|http://www.example.org/\n"
        "sectstart|added\nitem|/img/logo.png\nitem|/index.html\nitem|/img/\nsectend|added\n"
        "siteend|changed\n";
    for (auto args : {std::vector<std::string>{"-ll", "web"},
                      {"-l", "web", "-l"},
                      {"--list", "--list", "web"},
                      {"-u", "--flatlist", "web"}}) {
        r = h.run(args);
        EXPECT_EQ(flat, r.out) << args[0];
        EXPECT_EQ(1, r.status) << args[0];
    }
}

TEST_F(CliModes, CatchUpThenChanges) {
    run_result r = h.run({"-c", "web"});
    EXPECT_EQ("parvolen: Catching up" + HEAD_AT + CAUGHT_UP, r.out);
    EXPECT_EQ(0, r.status);
    std::string state = read_file(h.state("web"));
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
        EXPECT_EQ(0, r.status) << mode;
        EXPECT_NE(std::string::npos, r.out.find("parvolen: Nothing to do - no changes found.\n"))
            << mode;
    }
    EXPECT_EQ(before, state_inode());
    EXPECT_EQ(state, read_file(h.state("web")));

    h.local_file("index.html", "hello world");
    ::unlink(h.path("site/img/logo.png").c_str());
    h.local_file("new.html", "new");
    r = h.run({"web"});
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
    EXPECT_EQ(
        "sitestart|web\n"
        "sectstart|deleted\nitem|/old.html\nsectend|deleted\n"
        "sectstart|moved\nitem|/img/index.html|/index.html\nsectend|moved\n"
        "siteend|changed\n",
        r.out);
}

TEST_F(CliModes, InitializeMarksEverythingNew) {
    ASSERT_EQ(0, h.run({"-c", "web"}).status);
    run_result r = h.run({"--initialize", "web"});
    EXPECT_EQ("parvolen: Initializing" + HEAD_AT +
                  "parvolen: All the files and directories are marked as NOT updated remotely.\n",
              r.out);
    EXPECT_EQ(0, r.status);
    EXPECT_TRUE(path_exists(h.state("web")));
    EXPECT_EQ("", read_file(h.state("web")));
    r = h.run({"web"});
    EXPECT_EQ(1, r.status);
    EXPECT_NE(std::string::npos, r.out.find("dir:/img\n"));
}

TEST_F(CliModes, ViewListsEveryDefinition) {
    h.write_rc(cli_site() + "site broken\n  remote www\n  local /nowhere\n  ftp nopasv\n");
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
    EXPECT_EQ(2, r.status);
    EXPECT_TRUE(path_exists(h.state("web")));
}

TEST_F(CliModes, FetchIsNotOfferedOverWebdav) {
    h.write_rc(cli_site("web", "ftp.example.org", "  protocol http\n"));
    run_result r = h.run({"-f", "web"});
    EXPECT_EQ("parvolen: Fetching" + HEAD_AT + "parvolen: Fetch mode unsupported for WebDAV.\n",
              r.out);
    EXPECT_EQ(255, r.status);
    EXPECT_FALSE(path_exists(h.state("web")));
}

TEST_F(CliModes, UnwritableStateFileIsAnError) {
    // A directory in the state file's place cannot be replaced by a file (even by root).
    write_file(h.state("web") + "/keep", "");
    run_result r = h.run({"-c", "web"});
    EXPECT_EQ(0u, r.out.find("parvolen: Catching up" + HEAD_AT + CAUGHT_UP +
                             "parvolen: Error: Could not write state file: "))
        << r.out;
    EXPECT_NE(std::string::npos, r.out.find(h.state("web"))) << r.out;
    EXPECT_EQ(255, r.status);
}

TEST_F(CliModes, LastSiteGivesTheStatus) {
    h.write_rc(cli_site("changed") + cli_site("same", "ftp.example.org", "  exclude *\n"));
    run_result r = h.run({"changed", "same"});
    EXPECT_EQ(0, r.status);
    r = h.run({"-a", "-ll"});
    EXPECT_EQ(0, r.status);
    EXPECT_NE(std::string::npos,
              r.out.find("siteend|changed\nsitestart|same\nsiteend|unchanged\n"));
}

}  // namespace
