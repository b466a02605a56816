// The lock updates hold on the server ("lock"), against real servers (vsftpd over FTP,
// Apache over WebDAV): racing runners publish one at a time, a holder that went silent is
// broken, and a run stopped by a signal leaves no lock behind.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/ftp_servers.h"
#include "peers/http_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"
#include "sites/site_lock.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* STATE_NAME = ".htparvolen-state";
constexpr const char* LOCK_DIR = ".htparvolen-lock";

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}

class PublishLock : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "vsftpd") {
            std::string why;
            ftp = ftp_server_get("vsftpd", &why);
            if (!ftp) {
                if (peers_required()) FAIL() << why;
                GTEST_SKIP() << why;
            }
            remote = ftp->make_area("lock", &served);
            server_lines = "  server 127.0.0.1\n  port " + std::to_string(ftp->port) +
                           "\n  username " + ftp->user + "\n  password " + ftp->password + "\n";
        } else {
            std::string why;
            const bool apache = GetParam() == "apache";
            running_server* dav = shared_server(apache ? peer_apache : peer_nginx, why);
            if (!dav) {
                if (peers_required()) FAIL() << why;
                GTEST_SKIP() << why;
            }
            static int area = 0;
            remote = std::string(apache ? "/basic" : "") + "/lock-" + std::to_string(++area) + "/";
            served = dav->docroot + remote;
            server_lines = "  server 127.0.0.1\n  port " + std::to_string(dav->port) +
                           "\n  protocol http\n  username " + DAV_USER + "\n  password \"" +
                           DAV_PASSWORD + "\"\n";
            session_params params;
            params.remote_root = "/";
            params.server = host_spec{"127.0.0.1", dav->port, DAV_USER, DAV_PASSWORD};
            std::unique_ptr<remote_session> session;
            ASSERT_EQ(0, webdav_ops.open(params, {}, session));
            ASSERT_EQ(0, session->dir_create(remote)) << session->last_error();
            session->finish();
        }
    }

    struct runner {
        std::unique_ptr<temp_dir> home = std::make_unique<temp_dir>("runner");
        std::string local() const { return *home / "site"; }
    };

    runner new_runner(const std::string& extra = "") {
        runner r;
        fs::create_directories(r.local());
        fs::create_directories(*r.home / ".parvolen");
        write_file(*r.home / ".parvolenrc",
                   "site web\n" + server_lines + "  remote " + remote + "\n  local " + r.local() +
                       "\n  checksum\n  remote-state\n  lock\n" + extra);
        ::chmod((*r.home / ".parvolenrc").c_str(), 0600);
        return r;
    }

    run_result run(const runner& r, std::vector<std::string> args) {
        std::vector<std::string> argv{PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + r.home->path()});
    }

    // The server's tree without the state copy; the lock must be gone.
    std::map<std::string, std::string> site_on_server() {
        auto tree = tree_snapshot(served);
        tree.erase(STATE_NAME);
        return tree;
    }

    static void generate(const runner& r, int files) {
        for (int i = 0; i < files; ++i)
            write_file(r.local() + "/d" + std::to_string(i % 4) + "/p" + std::to_string(i) +
                           ".html",
                       "page " + std::to_string(i) + " " + std::string(300 + i, 'x'));
    }

    // A lock as another run left it, its heartbeat the given seconds ago.
    void plant_lock(long long age) {
        lock_owner o;
        o.token = "elsewhere.4242.1.feed";
        o.host = "build-7";
        o.pid = 4242;
        o.started = static_cast<long long>(std::time(nullptr)) - age - 30;
        o.heartbeat = static_cast<long long>(std::time(nullptr)) - age;
        o.ci_url = "https://ci.example/jobs/1";
        write_file(served + "/" + LOCK_DIR + "/" + LOCK_OWNER_NAME, lock_owner_text(o));
        // The server's user must be able to remove it, as it could one it wrote itself.
        struct stat area {};
        ASSERT_EQ(0, ::stat(served.c_str(), &area));
        const std::string dir = served + "/" + LOCK_DIR;
        ASSERT_EQ(0, ::chown(dir.c_str(), area.st_uid, area.st_gid));
        ASSERT_EQ(0, ::chown((dir + "/" + LOCK_OWNER_NAME).c_str(), area.st_uid, area.st_gid));
    }

    ftp_server* ftp = nullptr;
    std::string remote, served, server_lines;
};

// Starts every runner at once (each a fresh machine with the same checkout) and collects
// their exit statuses and output.
std::vector<run_result> race(const std::vector<std::vector<std::string>>& argvs,
                             const std::vector<std::string>& homes) {
    std::vector<run_result> results(argvs.size());
    std::vector<pid_t> pids;
    std::vector<int> fds;
    int go[2];
    if (::pipe(go) != 0) return results;
    for (std::size_t i = 0; i < argvs.size(); ++i) {
        int out[2];
        if (::pipe(out) != 0) return results;
        pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            ::dup2(out[1], 2);
            ::close(out[0]);
            ::close(out[1]);
            ::close(go[1]);
            char c;
            (void)!::read(go[0], &c, 1);  // released together
            ::setenv("HOME", homes[i].c_str(), 1);
            std::vector<char*> argv;
            for (const auto& a : argvs[i]) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(out[1]);
        pids.push_back(pid);
        fds.push_back(out[0]);
    }
    ::close(go[0]);
    ::close(go[1]);  // end of file: every child goes
    for (std::size_t i = 0; i < pids.size(); ++i) {
        char buf[4096];
        ssize_t n;
        while ((n = ::read(fds[i], buf, sizeof buf)) > 0)
            results[i].out.append(buf, static_cast<std::size_t>(n));
        ::close(fds[i]);
        int status = 0;
        ::waitpid(pids[i], &status, 0);
        results[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return results;
}

// Eight runners with the same checkout and no local state start together. Without the lock
// every one of them would send the whole site; with it exactly one does and the others,
// once they have the lock, read its state from the server and find nothing to do.
TEST_P(PublishLock, EightRunnersWaitInTurn) {
    const int files = 30;
    std::vector<runner> runners;
    std::vector<std::vector<std::string>> argvs;
    std::vector<std::string> homes;
    for (int i = 0; i < 8; ++i) {
        runners.push_back(new_runner());
        generate(runners.back(), files);
        argvs.push_back({PARVOLEN_BINARY, "-u", "--lock-wait=300", "web"});
        homes.push_back(runners.back().home->path());
    }
    auto results = race(argvs, homes);
    std::size_t uploads = 0, publishers = 0;
    for (const auto& r : results) {
        EXPECT_EQ(0, r.status) << r.out;
        uploads += count(r.out, "Uploading");
        if (count(r.out, "Uploading") > 0) ++publishers;
    }
    EXPECT_EQ(1u, publishers);
    EXPECT_EQ(static_cast<std::size_t>(files), uploads);
    EXPECT_EQ(tree_snapshot(runners[0].local()), site_on_server());
}

// Without waiting, the runners that find the lock taken stop before changing anything with
// status 8 and name the holder; whoever got the lock publishes or (after the first) finds
// nothing to do.
TEST_P(PublishLock, EightRunnersWithoutWaitingStop) {
    const int files = 30;
    std::vector<runner> runners;
    std::vector<std::vector<std::string>> argvs;
    std::vector<std::string> homes;
    for (int i = 0; i < 8; ++i) {
        runners.push_back(new_runner());
        generate(runners.back(), files);
        argvs.push_back({PARVOLEN_BINARY, "-u", "web"});
        homes.push_back(runners.back().home->path());
    }
    auto results = race(argvs, homes);
    std::size_t uploads = 0, publishers = 0, stopped = 0;
    for (const auto& r : results) {
        ASSERT_TRUE(r.status == 0 || r.status == 8) << r.status << r.out;
        uploads += count(r.out, "Uploading");
        if (count(r.out, "Uploading") > 0) ++publishers;
        if (r.status == 8) {
            ++stopped;
            // The holder is named once its owner file is written; a racer that comes
            // between its directory and its owner file sees a run it cannot name yet.
            const std::string said =
                "parvolen: Error: Site `web' is locked by another run (" + remote + LOCK_DIR + "): ";
            EXPECT_TRUE(r.out.find(said + "host ") != std::string::npos ||
                        r.out.find(said + "an unknown run, ") != std::string::npos)
                << r.out;
            EXPECT_NE(std::string::npos, r.out.find("Nothing was changed; wait for it with "
                                                    "--lock-wait=SECONDS.\n"))
                << r.out;
            EXPECT_EQ(0u, count(r.out, "Uploading")) << r.out;
        }
    }
    EXPECT_EQ(1u, publishers);
    EXPECT_EQ(static_cast<std::size_t>(files), uploads);
    EXPECT_GE(stopped, 1u);
    EXPECT_EQ(tree_snapshot(runners[0].local()), site_on_server());
}

// A lock whose holder still beats stops the run and is left alone; once its heartbeat is
// older than lock-stale it is broken, the run publishes and leaves no lock behind.
TEST_P(PublishLock, LiveLockStopsStaleLockIsBroken) {
    runner r = new_runner("  lock-stale 5\n");
    generate(r, 6);
    plant_lock(30);
    const auto before = site_on_server();
    run_result res = run(r, {"-u", "web"});
    EXPECT_EQ(8, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos,
              res.out.find("is locked by another run (" + remote + LOCK_DIR +
                           "): host build-7, process 4242, started "))
        << res.out;
    EXPECT_NE(std::string::npos,
              res.out.find(" UTC, https://ci.example/jobs/1, last heard of 3"))
        << res.out;
    EXPECT_EQ(before, site_on_server());

    plant_lock(6 * 60);
    res = run(r, {"-u", "web"});
    EXPECT_EQ(0, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos,
              res.out.find("parvolen: Breaking the stale lock of site `web' (" + remote +
                           LOCK_DIR + "): host build-7, process 4242"))
        << res.out;
    EXPECT_NE(std::string::npos, res.out.find(", silent for 6 minutes.\n")) << res.out;
    EXPECT_EQ(tree_snapshot(r.local()), site_on_server());  // no lock, no broken leftovers

    // list and verify take no lock: a live one does not stop them. (Verify lists what the
    // server holds beyond the site, the lock among it, as it lists the state's copy.)
    plant_lock(0);
    run_result l = run(r, {"-l", "web"});
    EXPECT_EQ(0, l.status) << l.out;
    run_result v = run(r, {"--verify", "web"});
    EXPECT_NE(8, v.status) << v.out;
    EXPECT_EQ(std::string::npos, v.out.find("locked")) << v.out;
    EXPECT_NE(std::string::npos, v.out.find("Verifying site `web'")) << v.out;
}

// A run stopped by SIGTERM in the middle of its update releases its lock on the way out.
TEST_P(PublishLock, SignalReleasesTheLock) {
    runner r = new_runner();
    for (int i = 0; i < 300; ++i)
        write_file(r.local() + "/many/f" + std::to_string(i) + ".bin", std::string(20000, 'a'));
    int out[2];
    ASSERT_EQ(0, ::pipe(out));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", r.home->path().c_str(), 1);
        ::execl(PARVOLEN_BINARY, PARVOLEN_BINARY, "-u", "web", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string seen, owner;
    bool sent = false;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        seen.append(buf, static_cast<std::size_t>(n));
        if (!sent && count(seen, "] done.") >= 20) {
            owner = read_file(served + "/" + LOCK_DIR + "/" + LOCK_OWNER_NAME);
            ::kill(pid, SIGTERM);
            sent = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << seen;
    EXPECT_EQ(15, WEXITSTATUS(status)) << seen;
    lock_owner o;
    ASSERT_TRUE(lock_owner_parse(owner, o)) << owner;
    EXPECT_EQ(static_cast<long long>(pid), o.pid);
    EXPECT_FALSE(path_exists(served + "/" + LOCK_DIR)) << seen;
    // The next run takes the lock at once.
    run_result res = run(r, {"-u", "web"});
    EXPECT_EQ(0, res.status) << res.out << res.err;
    EXPECT_FALSE(path_exists(served + "/" + LOCK_DIR));
}

// The fields each event of the --json report carries, as readers are promised; a change
// is keyed by its result.
constexpr const char* REPORT_FIELDS = R"({
  "start": ["schema", "version", "site", "server", "remote", "mode", "connections",
            "protocol", "port", "url", "ci"],
  "lock": ["site", "action", "path"],
  "plan": ["site", "new", "changed", "deleted", "moved", "unchanged", "upload_bytes",
           "new_bytes", "changed_bytes", "deleted_bytes", "moved_bytes", "hashed"],
  "change/ok": ["site", "op", "path", "reason", "connection", "ms", "result"],
  "change/failed": ["site", "op", "path", "reason", "connection", "ms", "result", "reply",
                    "code"],
  "change/planned": ["site", "op", "path", "reason", "result"],
  "state": ["site", "generation"],
  "error": ["site", "kind", "message"],
  "summary": ["changes", "failed", "bytes", "ms", "exit_status"]
})";

// Parses every line of a report: what is wrong, a line each ("" when all is well). Besides
// the fields, a change's connection is one of the run's, and a reply code is the one its
// reply starts with (FTP "550 ...", HTTP "HTTP/1.1 409 ...").
std::string check_report(const std::string& report) {
    static const char* const script = R"(
import json, sys
need = json.loads(sys.argv[1])
bad, connections = [], 0
lines = sys.stdin.read().split('\n')
if lines[-1] != '': bad.append('no newline at the end')
for n, line in enumerate(lines[:-1], 1):
    try:
        o = json.loads(line)
    except ValueError as e:
        bad.append('%d: %s: %s' % (n, e, line))
        continue
    key = o.get('event')
    if key == 'change': key += '/' + str(o.get('result'))
    if key == 'start': connections = o['connections']
    missing = [k for k in need.get(key, ['(unknown event)']) if k not in o]
    if missing: bad.append('%d: %s lacks %s' % (n, key, missing))
    if 'connection' in o and not 1 <= o['connection'] <= connections:
        bad.append('%d: connection %s of %d' % (n, o['connection'], connections))
    if 'code' in o and not (o['reply'].startswith(str(o['code'])) or
                            o['reply'].startswith('HTTP/') and ' %d' % o['code'] in o['reply']):
        bad.append('%d: code %s, reply %s' % (n, o['code'], o['reply']))
print('\n'.join(bad), end='')
)";
    run_result r = run_program({"python3", "-c", script, REPORT_FIELDS}, {}, report);
    return r.status == 0 ? r.out : "python3: " + r.err;
}

// --json, on two connections: every line of an update with a failure parses and carries
// its fields, start comes first and summary last, the failure carries the server's reply
// and its code, and the text for people goes to standard error. The list after it plans
// what failed, and a run stopped by another's lock reports that as an error event.
TEST_P(PublishLock, JsonLinesOfAnUpdateWithFailures) {
    runner r = new_runner("  connections 2\n  url https://www.example.org/\n");
    generate(r, 8);
    write_file(r.local() + "/caf\xe9 \"q\".html", "odd name");
    // Older than the state file the update writes: the list below hashes only what it must.
    for (const auto& f : fs::recursive_directory_iterator(r.local()))
        fs::last_write_time(f.path(), fs::last_write_time(f.path()) - std::chrono::minutes(5));
    // Where the update must put a file the server holds a directory it cannot replace.
    write_file(served + "/d1/p1.html/keep", "x");
    struct stat area {};
    ASSERT_EQ(0, ::stat(served.c_str(), &area));
    ASSERT_EQ(0, ::chown((served + "/d1").c_str(), area.st_uid, area.st_gid));
    run_result res = run(r, {"-u", "-k", "--json", "web"});
    EXPECT_EQ(1, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos, res.err.find("parvolen: Updating site `web'")) << res.err;
    EXPECT_EQ("", check_report(res.out)) << res.out;
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < res.out.size();) {
        std::size_t nl = res.out.find('\n', at);
        ASSERT_NE(std::string::npos, nl) << res.out;
        lines.push_back(res.out.substr(at, nl - at));
        at = nl + 1;
    }
    ASSERT_GE(lines.size(), 5u) << res.out;
    EXPECT_EQ(0u, lines.front().find("{\"event\":\"start\",\"schema\":1,")) << lines.front();
    EXPECT_NE(std::string::npos, lines.front().find("\"connections\":2,")) << lines.front();
    EXPECT_NE(std::string::npos, lines.front().find("\"url\":\"https://www.example.org/\""))
        << lines.front();
    EXPECT_EQ(0u, lines.back().find("{\"event\":\"summary\",")) << lines.back();
    EXPECT_NE(std::string::npos, lines.back().find("\"failed\":1,")) << lines.back();
    EXPECT_NE(std::string::npos, lines.back().find("\"exit_status\":1}")) << lines.back();
    EXPECT_EQ(0u, lines[1].find("{\"event\":\"lock\",\"site\":\"web\",\"action\":\"taken\","))
        << lines[1];
    EXPECT_EQ(0u, lines[2].find("{\"event\":\"plan\",\"site\":\"web\",\"new\":13,")) << lines[2];
    // Nothing recorded yet: every file is new, and none needed hashing to tell.
    EXPECT_NE(std::string::npos, lines[2].find("\"hashed\":0}")) << lines[2];
    EXPECT_NE(std::string::npos, res.out.find("\"action\":\"taken\"")) << res.out;
    EXPECT_NE(std::string::npos, res.out.find("\"action\":\"released\"")) << res.out;
    EXPECT_NE(std::string::npos, res.out.find("{\"event\":\"state\",\"site\":\"web\",\"generation\":1}"))
        << res.out;
    EXPECT_NE(std::string::npos,
              res.out.find("\"op\":\"upload\",\"path\":\"/caf\\ufffd \\\"q\\\".html\",\"bytes\":8,"
                           "\"reason\":\"new\",\"connection\":"))
        << res.out;
    std::size_t failed = res.out.find("\"path\":\"/d1/p1.html\"");
    ASSERT_NE(std::string::npos, failed) << res.out;
    const std::string failure = res.out.substr(failed, res.out.find('\n', failed) - failed);
    EXPECT_NE(std::string::npos, failure.find("\"result\":\"failed\",\"reply\":\"")) << failure;
    EXPECT_NE(std::string::npos, failure.find("\"code\":")) << failure;

    // List mode: the plan and one planned change per item, made on no connection. A file
    // touched since the update is hashed to find it unchanged.
    const std::string touched = r.local() + "/d2/p2.html";
    struct timespec later[2] = {{std::time(nullptr) + 60, 0}, {std::time(nullptr) + 60, 0}};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, touched.c_str(), later, 0));
    run_result listed = run(r, {"-l", "--json", "web"});
    EXPECT_EQ("", check_report(listed.out)) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("\"new\":1,\"changed\":0,")) << listed.out;
    EXPECT_NE(std::string::npos, listed.out.find("\"hashed\":1}")) << listed.out;
    EXPECT_NE(std::string::npos,
              listed.out.find("\"path\":\"/d1/p1.html\",\"bytes\":308,\"reason\":\"new\","
                              "\"result\":\"planned\"}"))
        << listed.out;
    EXPECT_EQ(std::string::npos, listed.out.find("\"connection\"")) << listed.out;

    // Another run's live lock: the run stops, and says why in an error event.
    plant_lock(30);
    run_result stopped = run(r, {"-u", "--json", "web"});
    EXPECT_EQ(8, stopped.status) << stopped.out << stopped.err;
    EXPECT_EQ("", check_report(stopped.out)) << stopped.out;
    EXPECT_NE(std::string::npos,
              stopped.out.find("{\"event\":\"error\",\"site\":\"web\",\"kind\":\"lock\","
                               "\"message\":\"Site `web' is locked by another run ("))
        << stopped.out;
    EXPECT_NE(std::string::npos, stopped.out.find("\"exit_status\":8}\n")) << stopped.out;
}

// In a GitHub Actions job the update is a group of its own with one line per change (no
// dots: nobody watches the log grow), each failure an annotation, and the changes a table
// in the step's summary. Without the variable nothing of that is printed.
TEST_P(PublishLock, GithubActionsAnnotations) {
    runner r = new_runner();
    generate(r, 4);
    write_file(served + "/d1/p1.html/keep", "x");
    struct stat area {};
    ASSERT_EQ(0, ::stat(served.c_str(), &area));
    ASSERT_EQ(0, ::chown((served + "/d1").c_str(), area.st_uid, area.st_gid));
    const std::string summary = *r.home / "summary.md";
    run_result res = run_program({PARVOLEN_BINARY, "-u", "-k", "web"},
                                 {"HOME=" + r.home->path(), "GITHUB_ACTIONS=true",
                                  "GITHUB_STEP_SUMMARY=" + summary});
    EXPECT_EQ(1, res.status) << res.out << res.err;
    EXPECT_NE(std::string::npos,
              res.out.find("::group::parvolen: Updating site web\nparvolen: Updating site `web'"))
        << res.out;
    EXPECT_NE(std::string::npos, res.out.find("\n::endgroup::\n::error title=parvolen%3A upload "
                                              "failed::/d1/p1.html: "))
        << res.out;
    EXPECT_EQ(std::string::npos, res.out.find("...")) << res.out;
    EXPECT_NE(std::string::npos, res.out.find("\nd0/p0.html\n")) << res.out;
    const std::string table = read_file(summary);
    EXPECT_EQ(0u, table.find("### parvolen: site web\n\n7 changes made, 1 failed.\n")) << table;
    EXPECT_NE(std::string::npos, table.find("| upload | `/d0/p0.html` | 307 | ok |\n")) << table;

    run_result plain = run(r, {"-l", "web"});
    EXPECT_EQ(std::string::npos, plain.out.find("::")) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, PublishLock, ::testing::Values("vsftpd", "apache", "nginx"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             if (p.param == "vsftpd") return std::string("Vsftpd");
                             return p.param == "apache" ? std::string("ApacheDav")
                                                        : std::string("NginxDav");
                         });

}  // namespace
