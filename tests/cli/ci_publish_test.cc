// Publishing the way a CI job does, against real servers (vsftpd over FTP, Apache over
// WebDAV): every run starts from a fresh checkout with new file times and no local state,
// the state lives on the server, and only changed content is sent.

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "peers/ftp_servers.h"
#include "peers/http_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"
#include "sites/site.h"
#include "sites/site_remote_state.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* STATE_NAME = ".htparvolen-state";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

// One server area and the site definition that publishes to it; each runner() is a
// machine of its own (a HOME with an empty store).
class PublishCi : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "vsftpd") {
            std::string why;
            ftp = ftp_server_get("vsftpd", &why);
            if (!ftp) {
                if (peers_required()) FAIL() << why;
                GTEST_SKIP() << why;
            }
            remote = ftp->make_area("ci", &served);
            server_lines = "  server 127.0.0.1\n  port " + std::to_string(ftp->port) +
                           "\n  username " + ftp->user + "\n  password " + ftp->password + "\n";
        } else {
            std::string why;
            running_server* apache = shared_server(peer_apache, why);
            if (!apache) {
                if (peers_required()) FAIL() << why;
                GTEST_SKIP() << why;
            }
            static int area = 0;
            remote = "/basic/ci-" + std::to_string(++area) + "/";
            served = apache->docroot + remote;
            server_lines = "  server 127.0.0.1\n  port " + std::to_string(apache->port) +
                           "\n  protocol http\n  username " + DAV_USER + "\n  password \"" +
                           DAV_PASSWORD + "\"\n";
            session_params params;
            params.remote_root = "/";
            params.server = host_spec{"127.0.0.1", apache->port, DAV_USER, DAV_PASSWORD};
            std::unique_ptr<remote_session> session;
            ASSERT_EQ(0, webdav_ops.open(params, {}, session));
            ASSERT_EQ(0, session->dir_create(remote)) << session->last_error();
            session->finish();
        }
    }

    // A fresh machine: its own HOME and checkout directory.
    struct runner {
        std::unique_ptr<temp_dir> home = std::make_unique<temp_dir>("runner");
        std::string local() const { return *home / "site"; }
    };

    runner new_runner(const std::string& extra = "  checksum\n  remote-state\n") {
        runner r;
        fs::create_directories(r.local());
        fs::create_directories(*r.home / ".parvolen");
        write_file(*r.home / ".parvolenrc",
                   "site web\n" + server_lines + "  remote " + remote + "\n  local " + r.local() +
                       "\n" + extra);
        ::chmod((*r.home / ".parvolenrc").c_str(), 0600);
        return r;
    }

    run_result run(const runner& r, std::vector<std::string> args) {
        std::vector<std::string> argv{PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + r.home->path()});
    }

    // The server's tree without the state copy.
    std::map<std::string, std::string> site_on_server() {
        auto tree = tree_snapshot(served);
        tree.erase(STATE_NAME);
        return tree;
    }

    // Replaces the server's copy with text, as the server's user would own it.
    void put_state(const std::string& text) {
        write_file(served + "/" + STATE_NAME, text);
        if (ftp) ftp_server_chown(*ftp, served);
    }

    // What a generator writes: the same bytes every build, except what was edited.
    static void generate(const runner& r, int files, const std::map<int, std::string>& edits = {}) {
        for (int i = 0; i < files; ++i) {
            auto edit = edits.find(i);
            std::string content = edit != edits.end() ? edit->second
                                                      : "page " + std::to_string(i) + " " +
                                                            std::string(200 + i % 50, 'x');
            write_file(r.local() + "/d" + std::to_string(i % 5) + "/p" + std::to_string(i) +
                           ".html",
                       content);
        }
    }

    ftp_server* ftp = nullptr;
    std::string remote, served, server_lines;
};

// The first publish from an empty runner sends everything and leaves the state on the
// server; a fresh checkout elsewhere with two same-size edits and one resized file sends
// exactly those three.
TEST_P(PublishCi, FreshCloneSendsOnlyChangedContent) {
    runner first = new_runner();
    generate(first, 40);
    run_result r = run(first, {"-u", "web"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("parvolen: No state on the server for site `web' (" + remote +
                         STATE_NAME + "): every file counts as new.\n"))
        << r.out;
    EXPECT_EQ(40u, count(r.out, "Uploading"));
    EXPECT_EQ(tree_snapshot(first.local()), site_on_server());
    const std::string copy = read_file(served + "/" + STATE_NAME);
    EXPECT_EQ(0u, copy.find("parvolen-state 1 server=127.0.0.1 ")) << copy;
    EXPECT_NE(std::string::npos, copy.find(" generation=1 records=45 ")) << copy;
    EXPECT_EQ(copy, read_file(*first.home / ".parvolen/web"));

    runner clone = new_runner();
    std::string same_size = "page 3 " + std::string(203, 'y');
    generate(clone, 40, {{3, same_size}, {17, "page 17 " + std::string(217, 'z')},
                         {22, "resized"}});
    r = run(clone, {"-u", "web"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(3u, count(r.out, "Uploading")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Uploading d3/p3.html")) << r.out;
    EXPECT_EQ(tree_snapshot(clone.local()), site_on_server());
    EXPECT_NE(std::string::npos, read_file(served + "/" + STATE_NAME).find(" generation=2 "));

    // The first runner's local state is behind now: the server's newer copy wins, and
    // with the same tree there is nothing to do.
    generate(first, 40, {{3, same_size}, {17, "page 17 " + std::string(217, 'z')},
                         {22, "resized"}});
    r = run(first, {"-u", "web"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Nothing to do - no changes found.")) << r.out;
    r = run(first, {"-l", "--remote", "web"});
    EXPECT_EQ(0, r.status) << r.out << r.err;

    // Fetch and verify leave the copy of the state out: recorded, it would pass for a file
    // the local tree lacks, and the next update would delete it.
    r = run(first, {"--verify", "web"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    r = run(first, {"-f", "web"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(std::string::npos, read_file(*first.home / ".parvolen/web").find(STATE_NAME));
    r = run(first, {"-u", "web"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0u, count(r.out, "Deleting")) << r.out;
    EXPECT_TRUE(fs::exists(served + "/" + STATE_NAME));
}

// A copy that cannot be trusted stops the run before anything changes, with status 6, and
// says what is wrong and what to do.
TEST_P(PublishCi, UnusableCopyStopsBeforeChanging) {
    runner first = new_runner();
    generate(first, 6);
    ASSERT_EQ(0, run(first, {"-u", "web"}).status);
    const std::string good = read_file(served + "/" + STATE_NAME);
    std::string bad_hash = good;
    bad_hash[bad_hash.size() - 4] = bad_hash[bad_hash.size() - 4] == '1' ? '2' : '1';
    std::string foreign = good;
    foreign.replace(foreign.find("server=127.0.0.1"), 16, "server=127.0.0.2");
    std::string wrong_root = good;
    wrong_root.replace(wrong_root.find(" root=") + 6, remote.size(), "/elsewhere/");
    struct {
        const char* what;
        std::string text;
        const char* message;
    } cases[] = {
        {"torn", good.substr(0, good.size() - 30), "is incomplete (cut short)"},
        {"bad body hash", bad_hash, "is corrupt (its records do not match its checksum)"},
        {"foreign site", foreign, "belongs to another server"},
        {"wrong root", wrong_root, "belongs to another remote directory"},
        {"not a state", "hello\n", "is not a state file written by this program"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        put_state(c.text);
        runner clone = new_runner();
        generate(clone, 6, {{1, "edited"}});
        const auto before = site_on_server();
        run_result r = run(clone, {"-u", "web"});
        EXPECT_EQ(6, r.status) << r.out << r.err;
        EXPECT_NE(std::string::npos,
                  r.out.find("parvolen: Error: The state on the server for site `web' (" +
                             remote + STATE_NAME + ") " + c.message + ".\n"))
            << r.out;
        EXPECT_NE(std::string::npos, r.out.find("Nothing was changed.")) << r.out;
        EXPECT_EQ(before, site_on_server());
        EXPECT_EQ(c.text, read_file(served + "/" + STATE_NAME));
        // Verify names the problem and says the server is not in step.
        r = run(clone, {"--verify", "web"});
        EXPECT_EQ(1, r.status) << r.out;
        EXPECT_NE(std::string::npos, r.out.find(c.message)) << r.out;
    }
    // Catch-up is the way out: it writes a good copy over the bad one.
    runner fixer = new_runner();
    generate(fixer, 6);
    run_result r = run(fixer, {"-c", "web"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = run(fixer, {"-u", "web"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Nothing to do")) << r.out;
}

// The local state file and the server's copy of the same generation must hold the same
// records: two different states under one number cannot be told apart, so neither is used.
TEST_P(PublishCi, SameGenerationWithOtherRecordsIsRefused) {
    runner first = new_runner();
    generate(first, 4);
    ASSERT_EQ(0, run(first, {"-u", "web"}).status);
    const std::string copy = read_file(served + "/" + STATE_NAME);
    const std::string header = copy.substr(0, copy.find('\n') + 1);
    std::string body = copy.substr(header.size());
    body.erase(0, body.find('\n') + 1);  // one record fewer
    site s;
    s.server = "127.0.0.1";
    s.port = std::stoi(header.substr(header.find(" port=") + 6));
    s.remote_root = remote;
    put_state(state_header_text(s, 1, body) + body);
    run_result r = run(first, {"-u", "web"});
    EXPECT_EQ(6, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("and the local state file are both generation 1 but differ.\n"))
        << r.out;
}

// A runner cut short by a signal has saved the state on the server at its last
// checkpoint; the next runner, starting empty, sends only what was not recorded there.
TEST_P(PublishCi, CheckpointThenSignalThenResume) {
    const int files = 700;
    runner first = new_runner();
    generate(first, files);
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", first.home->path().c_str(), 1);
        ::execl(PARVOLEN_BINARY, PARVOLEN_BINARY, "-u", "web", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    bool sent = false;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (!sent && count(seen, "] done.") >= 400) {
            ::kill(pid, SIGTERM);
            sent = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << seen;
    EXPECT_EQ(15, WEXITSTATUS(status)) << seen;
    const std::size_t done_first = count(seen, "] done.");
    ASSERT_LT(done_first, static_cast<std::size_t>(files)) << seen;
    // The checkpoint after 250 recorded changes is on the server.
    const std::string copy = read_file(served + "/" + STATE_NAME);
    EXPECT_NE(std::string::npos, copy.find(" generation=1 ")) << copy.substr(0, 200);

    runner next = new_runner();
    generate(next, files);
    run_result r = run(next, {"-u", "web"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::size_t uploads = count(r.out, "Uploading");
    // The checkpoint's 250 changes began with the 5 directories.
    EXPECT_LE(uploads, static_cast<std::size_t>(files - (250 - 5))) << r.out;
    EXPECT_GE(uploads + done_first, static_cast<std::size_t>(files));
    EXPECT_EQ(tree_snapshot(next.local()), site_on_server());
}

// Two runners publish at once: the one that saves second (at a checkpoint or at its end)
// finds the server's copy moved on, leaves it alone and ends with status 7; run again, it
// takes the other's copy and makes the server match its own tree.
TEST_P(PublishCi, GenerationConflictOfTwoRuns) {
    runner a = new_runner();
    generate(a, 5);
    ASSERT_EQ(0, run(a, {"-u", "web"}).status);
    runner b = new_runner();
    generate(b, 5, {{0, "b's edit"}});

    // A run of many new files, held in the middle while b publishes: its output goes to a
    // pipe of one page that this test stops reading, so it waits on its next line.
    for (int i = 0; i < 300; ++i)
        write_file(a.local() + "/many/f" + std::to_string(i) + ".bin", std::string(20000, 'a'));
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    ASSERT_LE(0, ::fcntl(out[0], F_SETPIPE_SZ, 4096));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", a.home->path().c_str(), 1);
        ::execl(PARVOLEN_BINARY, PARVOLEN_BINARY, "-u", "web", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen;
    bool b_ran = false;
    run_result rb;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (!b_ran && count(seen, "] done.") >= 5) {
            rb = run(b, {"-u", "web"});
            b_ran = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(b_ran);
    const int status_a = WEXITSTATUS(status);
    ASSERT_EQ(7, std::max(status_a, rb.status)) << seen << rb.out;
    ASSERT_EQ(0, std::min(status_a, rb.status)) << seen << rb.out;
    const runner& loser = status_a == 7 ? a : b;
    const std::string& said = status_a == 7 ? seen : rb.out;
    EXPECT_NE(std::string::npos, said.find("changed since this run read it (generation 1, now "))
        << said;
    EXPECT_NE(std::string::npos,
              said.find("another run has published meanwhile. It was not overwritten; run the "
                        "update again.\n"))
        << said;
    const std::string winner_copy = read_file(served + "/" + STATE_NAME);
    EXPECT_EQ(std::string::npos, winner_copy.find(" generation=1 "));
    run_result again = run(loser, {"-u", "web"});
    EXPECT_EQ(0, again.status) << again.out << again.err;
    EXPECT_EQ(tree_snapshot(loser.local()), site_on_server());
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishCi, ::testing::Values("vsftpd", "apache"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "vsftpd" ? std::string("Vsftpd")
                                                        : std::string("ApacheDav");
                         });

}  // namespace
