// The parvolen binary with four connections against real FTP servers: vsftpd, and a
// pure-ftpd that lets in only two at once, so that the refusal of the others is met for
// real. After every run the server's tree equals the local one, each change was printed as
// one whole line and recorded once, and an update cut short by a signal is completed by
// the next run.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "peers/ftp_servers.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

struct parallel_site {
    ftp_server& server;
    temp_dir home{"home"};
    std::string local;
    std::string remote;
    std::string served;

    explicit parallel_site(ftp_server& s) : server(s) {
        local = home / "site";
        fs::create_directories(local);
        fs::create_directories(home / ".parvolen");
        remote = server.make_area("par", &served);
        write_file(home / ".parvolenrc",
                   "site s\n  server 127.0.0.1\n  port " + std::to_string(server.port) +
                       "\n  username " + server.user + "\n  password " + server.password +
                       "\n  remote " + remote + "\n  local " + local + "\n  connections 4\n");
        ::chmod((home / ".parvolenrc").c_str(), 0600);
    }

    run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + home.path()});
    }

    // Updates, and checks what every update must leave behind.
    run_result update(const char* step, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args = extra;
        args.insert(args.end(), {"-u", "s"});
        run_result r = run(args);
        EXPECT_EQ(0, r.status) << step << "\n" << r.out << r.err;
        EXPECT_EQ(tree_snapshot(local), tree_snapshot(served)) << step;
        expect_whole_lines(r.out, step);
        expect_recorded_once(step);
        return r;
    }

    // Each change is one line of its own, as with one connection: no two interleave.
    static void expect_whole_lines(const std::string& out, const char* step) {
        static const std::regex change(
            "(Creating|Deleting|Uploading|Moving) [^:\\[]+: (\\[\\.*\\] )?done\\.");
        std::istringstream lines(out);
        std::string line;
        while (std::getline(lines, line)) {
            if (line.rfind("parvolen: ", 0) == 0) continue;
            EXPECT_TRUE(std::regex_match(line, change)) << step << ": " << line;
        }
    }

    // The state file names every file and directory of the tree once.
    void expect_recorded_once(const char* step) {
        std::istringstream state(read_file(home / ".parvolen/s"));
        std::set<std::string> recorded;
        std::string line;
        while (std::getline(state, line)) {
            std::string path = line.substr(0, line.find('\t'));
            EXPECT_TRUE(recorded.insert(path).second) << step << ": twice: " << path;
        }
        std::set<std::string> local_paths;
        for (const auto& entry : fs::recursive_directory_iterator(local))
            local_paths.insert("/" + fs::relative(entry.path(), local).string());
        EXPECT_EQ(local_paths, recorded) << step;
    }
};

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

void write_tree(const std::string& local, int files, int bytes) {
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/d%d/e%d/f%03d.txt", i % 5, i % 3, i);
        write_file(local + name, std::string(static_cast<std::size_t>(bytes + i), 'a' + i % 26));
    }
}

// Runs an update and sends sig once `after` changes were printed.
run_result interrupt_update(parallel_site& site, int sig, std::size_t after) {
    int out[2];
    EXPECT_EQ(0, ::pipe(out));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", site.home.path().c_str(), 1);
        ::execl(PARVOLEN_BINARY, PARVOLEN_BINARY, "-u", "s", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    run_result r;
    bool sent = false;
    char buf[4096];
    long n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        r.out.append(buf, static_cast<std::size_t>(n));
        if (!sent && count(r.out, "] done.") >= after) {
            ::kill(pid, sig);
            sent = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

class FtpParallel : public ::testing::TestWithParam<std::string> {};

// A first upload, a one-percent change with deletions, and a removed directory.
TEST_P(FtpParallel, UpdatesMatchTheLocalTree) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    parallel_site site(*server);
    write_tree(site.local, 200, 3000);
    run_result first = site.update("first upload", {"-d", "1"});
    EXPECT_EQ(200u, count(first.out, "Uploading "));
    if (GetParam() == "pure-ftpd-capped") {
        // The server let two in; the third was refused and the work went on without it.
        EXPECT_NE(std::string::npos, first.err.find("going on with 2")) << first.err;
    }

    write_file(site.local + "/d0/e0/f000.txt", "changed\n");
    write_file(site.local + "/d1/new.txt", "new\n");
    fs::remove(site.local + "/d2/e2/f002.txt");
    run_result second = site.update("one percent");
    EXPECT_EQ(2u, count(second.out, "Uploading "));

    fs::remove_all(site.local + "/d4");
    site.update("a directory removed");
}

// A signal in the middle: every change recorded in the state file saved then was printed,
// as a whole line before the signal lines, and the next run does exactly the rest.
TEST_P(FtpParallel, SignalThenResume) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    parallel_site site(*server);
    write_tree(site.local, 300, 40000);
    run_result first = interrupt_update(site, SIGINT, 30);
    EXPECT_EQ(15, first.status) << first.out;
    const std::size_t cut = first.out.find("\n\nparvolen: Caught signal 2\n");
    ASSERT_NE(std::string::npos, cut) << first.out;
    EXPECT_NE(std::string::npos,
              first.out.find("parvolen: In site update, saving current progress... done.\n"))
        << first.out;
    const std::string before_signal = first.out.substr(0, cut);
    parallel_site::expect_whole_lines(before_signal, "interrupted");
    std::size_t done_first = count(first.out, "] done.");
    ASSERT_GE(done_first, 30u);
    ASSERT_LT(done_first, 300u);
    EXPECT_EQ(done_first, count(before_signal, "] done."));

    std::size_t file_lines = 0, dir_lines = 0;
    std::istringstream state(read_file(site.home / ".parvolen/s"));
    for (std::string line; std::getline(state, line);)
        ++(line.find("\tdir") != std::string::npos ? dir_lines : file_lines);
    EXPECT_EQ(done_first, file_lines) << first.out;
    EXPECT_EQ(count(before_signal, "Creating "), dir_lines) << first.out;

    run_result second = site.update("resumed");
    EXPECT_EQ(300 - done_first, count(second.out, "Uploading "));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpParallel, ::testing::Values("vsftpd", "pure-ftpd-capped"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "vsftpd" ? std::string("Vsftpd")
                                                        : std::string("PureFtpdCapped");
                         });

}  // namespace
