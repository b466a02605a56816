// Updates stopped by a signal at random points, against real vsftpd, Apache and sshd, with and
// without safe uploads, with deletions and moves among the changes. After every
// interruption the state file claims only what the server holds; after a final update the
// server's tree equals the local one and nothing is left to do.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "peers/ftp_servers.h"
#include "peers/http_servers.h"
#include "peers/ssh_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

struct kill_case {
    const char* server;  // "vsftpd", "apache" or "openssh"
    bool safe_upload;
    int connections;
};

constexpr int FILES = 240;
constexpr int DIRS = 8;
constexpr int MAX_ROUNDS = 6;
constexpr auto CASE_BUDGET = std::chrono::seconds(11);

std::string file_name(int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%03d.html", i);
    return name;
}

std::string dir_name(int d) { return "d" + std::to_string(d); }

// Starts an update, and once `after` change lines have begun, waits `delay_us` more and
// sends SIGTERM; returns the output. A run that ends by itself first is simply complete.
std::string interrupted_update(const std::string& home, std::size_t after, int delay_us) {
    int out[2];
    if (::pipe(out) != 0) return "pipe failed";
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", home.c_str(), 1);
        ::execl(PARVOLEN_BINARY, PARVOLEN_BINARY, "-u", "s", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    std::size_t begun = 0;
    bool sent = false;
    char buf[4096];
    long n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        for (long i = 0; i < n; ++i)
            if (buf[i] == ':' && i + 1 < n && buf[i + 1] == ' ') ++begun;
        text.append(buf, static_cast<std::size_t>(n));
        if (!sent && begun >= after) {
            ::usleep(static_cast<useconds_t>(delay_us));
            ::kill(pid, SIGTERM);
            sent = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return text;
}

// The paths on which two trees differ, one a line: what a failure should show, rather
// than both trees whole.
std::string tree_differences(const std::map<std::string, std::string>& local,
                             const std::map<std::string, std::string>& served) {
    std::string out;
    for (const auto& [path, content] : local) {
        auto it = served.find(path);
        if (it == served.end())
            out += "not on the server: " + path + "\n";
        else if (it->second != content)
            out += "another content on the server: " + path + "\n";
    }
    for (const auto& [path, content] : served)
        if (!local.count(path)) out += "only on the server: " + path + "\n";
    return out;
}

class KillAnywhere : public ::testing::TestWithParam<kill_case> {
protected:
    temp_dir home{"kill"};
    std::string local;
    std::string served;
    uid_t uid = 0;
    gid_t gid = 0;
    std::map<long, std::string> versions;  // content of every local version, by its mtime
    long next_mtime = 1600000000;
    std::mt19937 rng{std::random_device{}()};

    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }

    void write_version(const std::string& rel, int grow) {
        long mtime = ++next_mtime;
        std::string content = "<p>" + rel + " @" + std::to_string(mtime) + "</p>\n" +
                              std::string(static_cast<std::size_t>(200 + grow * 37 % 30000), 'x');
        write_file(local + "/" + rel, content);
        set_mtime(local + "/" + rel, mtime);
        versions[mtime] = content;
    }

    // The local files as paths below the root.
    std::vector<std::string> local_files() {
        std::vector<std::string> out;
        for (const auto& e : fs::recursive_directory_iterator(local))
            if (e.is_regular_file()) out.push_back(fs::relative(e.path(), local).string());
        return out;
    }

    // Changes, deletions, moves and new files, about a third of the tree, whatever became
    // of the file in the runs before: one whose upload was cut short is recorded as
    // uncertain, so that deleting or moving it locally still reaches the server.
    void change_tree() {
        std::vector<std::string> files = local_files();
        std::set<std::string> touched;
        for (int k = 0; k < 40 && !files.empty(); ++k) {
            const std::string& rel = files[static_cast<std::size_t>(pick(static_cast<int>(files.size())))];
            if (!touched.insert(rel).second) continue;
            switch (pick(4)) {
                case 0:
                    fs::remove(local + "/" + rel);
                    break;
                case 1: {
                    fs::path to = fs::path(dir_name(pick(DIRS))) / fs::path(rel).filename();
                    if (fs::exists(local + "/" + to.string())) break;
                    fs::rename(local + "/" + rel, local + "/" + to.string());
                    touched.insert(to.string());
                    break;
                }
                default:
                    write_version(rel, pick(100000));
                    break;
            }
        }
        for (int k = 0; k < 10; ++k) {
            std::string rel = dir_name(pick(DIRS)) + "/n" + std::to_string(next_mtime) + ".html";
            write_version(rel, pick(100000));
        }
    }

    // Every settled line of the state file is true, without exception: a file line names a
    // file the server holds, of that size and with the content of the local version it came
    // from; a directory line a directory. A change in flight when the signal came (an
    // upload, a deletion, a move) has its records marked uncertain, which claim nothing.
    void check_state(const std::string& out, int round) {
        std::string state = read_file(home / ".parvolen/s");
        std::size_t pos = 0;
        while (pos < state.size()) {
            std::size_t end = state.find('\n', pos);
            std::string line = state.substr(pos, end - pos);
            pos = end == std::string::npos ? state.size() : end + 1;
            std::vector<std::string> f;
            std::size_t a = 0;
            for (std::size_t b; (b = line.find('\t', a)) != std::string::npos; a = b + 1)
                f.push_back(line.substr(a, b - a));
            f.push_back(line.substr(a));
            ASSERT_GE(f.size(), 2u) << "round " << round << ": " << line;
            const std::string path = served + f[0];
            if (f[1] == "dir") {
                EXPECT_TRUE(fs::is_directory(path)) << "round " << round << ": " << line;
                continue;
            }
            ASSERT_GE(f.size(), 3u) << "round " << round << ": " << line;
            if (f[1] == "link") continue;
            if (f.size() == 5 && f[2] == "-1" && f[3] == "uncertain") continue;
            ASSERT_EQ(3u, f.size()) << "round " << round << ": " << line;
            const long mtime = std::stol(f[1]);
            ASSERT_TRUE(fs::is_regular_file(path)) << "round " << round << ": " << line << "\n"
                                                   << out.substr(out.size() > 600 ? out.size() - 600 : 0);
            EXPECT_EQ(std::stoull(f[2]), fs::file_size(path)) << "round " << round << ": " << line;
            EXPECT_EQ(versions[mtime], read_file(path)) << "round " << round << ": " << line;
        }
    }

    // The server's whole tree: a leftover of an interrupted safe upload is recorded as
    // uncertain, so that it goes even when its file was deleted or moved meanwhile.
    std::map<std::string, std::string> served_tree() { return tree_snapshot(served); }

    static std::string area_name() {
        return std::string("kill") + (GetParam().safe_upload ? "safe" : "") +
               std::to_string(GetParam().connections);
    }

    bool open_site(std::string& why) {
        local = home / "site";
        fs::create_directories(local);
        fs::create_directories(home / ".parvolen");
        std::string lines;
        if (std::string(GetParam().server) == "vsftpd") {
            ftp_server* server = ftp_server_get("vsftpd", &why);
            if (!server) return false;
            std::string remote = server->make_area(area_name(), &served);
            lines = "  server 127.0.0.1\n  port " + std::to_string(server->port) +
                    "\n  username " + server->user + "\n  password " + server->password +
                    "\n  remote " + remote + "\n";
        } else if (std::string(GetParam().server) == "openssh") {
            ssh_server* server = ssh_server_get("openssh", &why);
            const ssh_client_keys* keys = ssh_test_keys(&why);
            if (!server || !keys) return false;
            std::string remote = server->make_area(GetParam().safe_upload ? "killsafe" : "kill",
                                                   &served);
            write_file(home / ".ssh/known_hosts", server->known_hosts_line());
            lines = "  protocol sftp\n  server 127.0.0.1\n  port " + std::to_string(server->port) +
                    "\n  username " + server->user + "\n  ssh-key " + keys->plain +
                    "\n  remote " + remote + "\n";
        } else {
            running_server* server = shared_server(peer_apache, why);
            if (!server) return false;
            const std::string root = "/basic/" + area_name() + "/";
            host_spec spec{"127.0.0.1", server->port, DAV_USER, DAV_PASSWORD};
            session_params params;
            params.remote_root = "/";
            params.server = spec;
            std::unique_ptr<remote_session> session;
            if (webdav_ops.open(params, {}, session) != 0) return false;
            if (session->dir_create(root) != 0) return false;
            session->finish();
            served = server->docroot + root.substr(0, root.size() - 1);
            lines = "  server 127.0.0.1\n  port " + std::to_string(server->port) +
                    "\n  protocol http\n  username " + DAV_USER + "\n  password \"" +
                    DAV_PASSWORD + "\"\n  remote " + root + "\n";
        }
        write_file(home / ".parvolenrc",
                   "site s\n" + lines + "  local " + local + "\n  checkmoved\n" +
                       (GetParam().safe_upload ? "  safe-upload\n" : "") + "  connections " +
                       std::to_string(GetParam().connections) + "\n");
        ::chmod((home / ".parvolenrc").c_str(), 0600);
        return true;
    }
};

TEST_P(KillAnywhere, StateFileNeverClaimsWhatTheServerLacks) {
    std::string why;
    if (!open_site(why)) {
        if (peers_required()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    for (int i = 0; i < FILES; ++i) write_version(dir_name(i % DIRS) + "/" + file_name(i), i * 101);

    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < MAX_ROUNDS && std::chrono::steady_clock::now() - start < CASE_BUDGET;
         ++round) {
        if (round > 0) change_tree();
        // Twice per round: the second run starts from what the first one left.
        for (int cut = 0; cut < 2; ++cut) {
            std::string out = interrupted_update(home.path(), static_cast<std::size_t>(1 + pick(60)),
                                                 pick(4000));
            SCOPED_TRACE(out.substr(out.size() > 2000 ? out.size() - 2000 : 0));
            check_state(out, round);
            if (HasFatalFailure()) return;
        }
    }

    std::vector<std::string> argv{PARVOLEN_BINARY, "-u", "s"};
    run_result r = run_program(argv, {"HOME=" + home.path()});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("", tree_differences(tree_snapshot(local), served_tree())) << r.out;
    r = run_program({PARVOLEN_BINARY, "-l", "s"}, {"HOME=" + home.path()});
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

const kill_case KILL_CASES[] = {
    {"vsftpd", false, 1}, {"vsftpd", true, 1}, {"apache", false, 1}, {"apache", true, 1},
    {"vsftpd", false, 4}, {"vsftpd", true, 4}, {"apache", false, 4}, {"apache", true, 4},
    {"openssh", false, 1}, {"openssh", true, 4}};

INSTANTIATE_TEST_SUITE_P(Servers, KillAnywhere, ::testing::ValuesIn(KILL_CASES),
                         [](const ::testing::TestParamInfo<kill_case>& p) {
                             return std::string(p.param.server) +
                                    (p.param.safe_upload ? "_safe" : "_plain") + "_" +
                                    std::to_string(p.param.connections);
                         });

}  // namespace
