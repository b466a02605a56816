// The parvolen binary against real FTP servers: update, list, fetch and synchronize of
// whole sites, and an update cut short by a signal.

#include <fcntl.h>
#include <netdb.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "peers/ftp_servers.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Times from MDTM are UTC; running in a zone far from UTC shows any mix-up with local time.
const char* const TEST_TZ = "TZ=Asia/Kolkata";

// One site on a real server: a temporary HOME with its run-control file, a local tree and
// a fresh remote directory.
struct ftp_site {
    ftp_server& server;
    temp_dir home{"home"};
    std::string local;
    std::string remote;  // "/area/"
    std::string served;  // the server's copy, as a local path

    ftp_site(ftp_server& s, const std::string& extra, const std::string& host = "127.0.0.1")
        : server(s) {
        local = home / "site";
        fs::create_directories(local);
        fs::create_directories(home / ".parvolen");
        remote = server.make_area("e2e", &served);
        write_file(home / ".parvolenrc",
                   "site s\n  server " + host + "\n  port " + std::to_string(server.port) +
                       "\n  username " + server.user + "\n  password " + server.password +
                       "\n  remote " + remote + "\n  local " + local + "\n" + extra);
        ::chmod((home / ".parvolenrc").c_str(), 0600);
    }

    run_result run(const std::vector<std::string>& args) {
        std::vector<std::string> argv{PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + home.path(), TEST_TZ});
    }

    // The server's tree equals the local one, byte for byte.
    void expect_same_trees() { EXPECT_EQ(tree_snapshot(local), tree_snapshot(served)); }
};

std::string binary_content(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + n) & 0xff));
    return s;
}

mode_t server_mode(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

// Server kind, passive, and the server's name in the site: an IPv4 address, the IPv6
// loopback address, or a name that resolves to both.
using server_mode_param = std::tuple<std::string, bool, std::string>;

// True when the name resolves to ::1 first (and to 127.0.0.1 after it), as localhost does
// on a host whose /etc/hosts lists ::1 for it.
bool resolves_to_ipv6_first(const std::string& name) {
    struct addrinfo hints {};
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) return false;
    bool v6_first = res->ai_family == AF_INET6;
    bool v4_later = false;
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) v4_later |= ai->ai_family == AF_INET;
    ::freeaddrinfo(res);
    return v6_first && v4_later;
}

class FtpEndToEnd : public ::testing::TestWithParam<server_mode_param> {};

// A site's whole life: first upload with an ASCII pattern and permissions, changes with a
// moved file, a fetch whose result matches the local tree, and a synchronize that repairs
// local damage.
TEST_P(FtpEndToEnd, UpdateFetchListSynchronize) {
    FTP_SERVER_OR_SKIP(server, std::get<0>(GetParam()));
    const std::string host = std::get<2>(GetParam());
    const bool ipv6 = host != "127.0.0.1";
    if (ipv6) {
        FTP_SERVER_IPV6_OR_SKIP(server);
        if (host != "::1" && !resolves_to_ipv6_first(host))
            GTEST_SKIP() << host << " does not resolve to ::1 first here";
    }
    ftp_site site(*server,
                  std::string("  ascii *.txt\n  permissions exec\n  checkmoved\n") +
                      (std::get<1>(GetParam()) ? "" : "  ftp nopasv\n"),
                  host);
    write_file(site.local + "/index.html", "<html>\n</html>\n");
    write_file(site.local + "/notes.txt", "line one\nline two\n");
    write_file(site.local + "/img/logo.bin", binary_content(70000));
    write_file(site.local + "/cgi/run.cgi", "#!/bin/sh\necho hi\n");
    ::chmod((site.local + "/cgi/run.cgi").c_str(), 0755);
    write_file(site.local + "/docs/deep/page.html", "deep page\n");
    set_mtime(site.local + "/docs/deep/page.html", 1600000000);

    // The socket trace shows the data connections' dialect: PASV and PORT can only name
    // IPv4 addresses (vsftpd answers PASV over IPv6 with an unusable one).
    run_result r = site.run({"-d", "1", "-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Remote site updated successfully")) << r.out;
    const bool passive = std::get<1>(GetParam());
    const std::string used = ipv6 ? (passive ? "> EPSV\n" : "> EPRT |2|::1|") : (passive ? "> PASV\n" : "> PORT ");
    const std::string unused = ipv6 ? (passive ? "> PASV\n" : "> PORT ") : (passive ? "> EPSV\n" : "> EPRT ");
    EXPECT_NE(std::string::npos, r.err.find(used)) << r.err;
    EXPECT_EQ(std::string::npos, r.err.find(unused)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(ipv6 ? "Trying ::1 port " : "Trying 127.0.0.1 port "));
    site.expect_same_trees();
    EXPECT_EQ(0755u, server_mode(site.served + "/cgi/run.cgi"));
    EXPECT_EQ(0644u, server_mode(site.served + "/index.html"));

    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;

    // Change, add, delete, and move a file to another directory.
    write_file(site.local + "/notes.txt", "line one\nline two\nline three\n");
    write_file(site.local + "/new.html", "new\n");
    fs::remove(site.local + "/index.html");
    fs::rename(site.local + "/docs/deep/page.html", site.local + "/img/page.html");
    fs::remove(site.local + "/docs/deep");
    r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Moving docs/deep/page.html->img/")) << r.out;
    site.expect_same_trees();

    // What fetch learns is what the server holds: a list afterwards finds nothing to do.
    fs::remove(site.home / ".parvolen/s");
    r = site.run({"-f", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Fetch completed successfully")) << r.out;
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("does not need updating")) << r.out;

    // Local damage, then synchronize puts the local tree back as the server has it.
    write_file(site.local + "/notes.txt", "damaged\n");
    fs::remove(site.local + "/img/logo.bin");
    fs::remove_all(site.local + "/cgi");
    write_file(site.local + "/junk/stray.txt", "stray\n");
    r = site.run({"-s", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Synchronize completed successfully")) << r.out;
    site.expect_same_trees();
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;
}

std::string server_mode_name(const ::testing::TestParamInfo<server_mode_param>& p) {
    std::string n = std::get<0>(p.param) == "vsftpd" ? "Vsftpd" : "PureFtpd";
    n += std::get<1>(p.param) ? "Passive" : "Active";
    const std::string& host = std::get<2>(p.param);
    if (host == "::1") n += "Ipv6";
    if (host == "localhost") n += "Localhost";
    return n;
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpEndToEnd,
                         ::testing::Combine(::testing::Values("vsftpd", "pure-ftpd"),
                                            ::testing::Bool(), ::testing::Values("127.0.0.1")),
                         server_mode_name);
INSTANTIATE_TEST_SUITE_P(Ipv6, FtpEndToEnd,
                         ::testing::Combine(::testing::Values("vsftpd"), ::testing::Bool(),
                                            ::testing::Values("::1", "localhost")),
                         server_mode_name);

class FtpEndToEndSite : public ::testing::TestWithParam<std::string> {};

TEST_P(FtpEndToEndSite, NodeleteKeepsRemoteFiles) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "  nodelete\n");
    write_file(site.local + "/a.html", "a\n");
    write_file(site.local + "/old/b.html", "b\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    fs::remove_all(site.local + "/old");
    fs::remove(site.local + "/a.html");
    write_file(site.local + "/c.html", "c\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ((std::map<std::string, std::string>{
                  {"a.html", "a\n"}, {"c.html", "c\n"}, {"old/", ""}, {"old/b.html", "b\n"}}),
              tree_snapshot(site.served));
}

TEST_P(FtpEndToEndSite, NooverwriteDeletesBeforeUploading) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "  nooverwrite\n");
    write_file(site.local + "/a.html", "first\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    write_file(site.local + "/a.html", "second version\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    std::size_t del = r.out.find("Deleting a.html");
    std::size_t up = r.out.find("Uploading a.html");
    ASSERT_NE(std::string::npos, del) << r.out;
    EXPECT_LT(del, up) << r.out;
    site.expect_same_trees();
}

// One dot per 5120 bytes started, whichever way the bytes go: a small download shows one,
// and an ASCII upload counts the bytes sent (CRs included), not its lines.
TEST_P(FtpEndToEndSite, ProgressDotsPerBlockStarted) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "  ascii *.txt\n");
    write_file(site.local + "/small.bin", "0123456789");
    std::string lines;
    for (int i = 0; i < 3000; ++i) lines += "a\n";  // 6000 bytes, 9000 with CRs: two blocks
    write_file(site.local + "/lines.txt", lines);
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Uploading small.bin: [.] done.")) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("Uploading lines.txt: [..] done.")) << r.out;
    site.expect_same_trees();
    fs::remove(site.local + "/small.bin");
    fs::remove(site.local + "/lines.txt");
    r = site.run({"-s", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Downloading small.bin: [.] done.")) << r.out;
    site.expect_same_trees();
}

TEST_P(FtpEndToEndSite, PasswordFromNetrc) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "");
    // The same site without its password line: the netrc file supplies it.
    std::string rc = read_file(site.home / ".parvolenrc");
    rc.replace(rc.find("  password "),
               rc.find('\n', rc.find("  password ")) - rc.find("  password ") + 1, "");
    write_file(site.home / ".parvolenrc", rc);
    write_file(site.home / ".netrc", "machine 127.0.0.1\n  login " + server->user +
                                         "\n  password " + server->password + "\n");
    ::chmod((site.home / ".netrc").c_str(), 0600);
    write_file(site.local + "/a.html", "a\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
}

// A file that becomes a directory, and a directory (with what it holds) that becomes a
// file: the old kind goes from the server first, then the new one is made.
TEST_P(FtpEndToEndSite, KindChangesReplaceTheOldKind) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "");
    write_file(site.local + "/x", "a file\n");
    write_file(site.local + "/d/deep/in.html", "in\n");
    write_file(site.local + "/d/top.html", "top\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    fs::remove(site.local + "/x");
    write_file(site.local + "/x/y.html", "now a directory\n");
    fs::remove_all(site.local + "/d");
    write_file(site.local + "/d", "now a file\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
    EXPECT_LT(r.out.find("Deleting x: done."), r.out.find("Creating x/: done.")) << r.out;
    EXPECT_LT(r.out.find("Deleting d/: done."), r.out.find("Uploading d: [")) << r.out;
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;
}

// Quiet synchronize names every change by its path, and a change that failed the way a
// quiet update names it: a script that reads only failures must learn which file.
TEST_P(FtpEndToEndSite, QuietSynchronizeNamesAFailedDownload) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "");
    write_file(site.local + "/a.html", "a\n");
    write_file(site.local + "/b.html", "b\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    fs::remove(site.served + "/b.html");  // the state file still records it
    for (const char* level : {"-q", "-qq"}) {
        SCOPED_TRACE(level);
        fs::remove(site.local + "/a.html");
        fs::remove(site.local + "/b.html");
        run_result r = site.run({level, "-s", "s"});
        EXPECT_EQ(1, r.status) << r.out << r.err;
        const std::string failed = "/b.html\nFailed to update /b.html:\n";
        EXPECT_NE(std::string::npos, r.out.find(failed)) << r.out;
        EXPECT_NE(std::string::npos, r.out.find("/a.html\n")) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find("Failed to update /a.html")) << r.out;
        EXPECT_NE(std::string::npos,
                  r.out.find("parvolen: Errors occurred while synchronizing the local site.\n"))
            << r.out;
        EXPECT_EQ("a\n", read_file(site.local + "/a.html"));
        EXPECT_FALSE(fs::exists(site.local + "/b.html"));
    }
}

// Starts the binary with its standard output on a pipe, sends sig once `after` upload lines
// have shown, and collects the rest: what a user sees who presses Ctrl-C.
run_result interrupt_update(ftp_site& site, int sig, std::size_t after) {
    int out[2];
    EXPECT_EQ(0, ::pipe(out));
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(out[0]);
        ::close(out[1]);
        ::setenv("HOME", site.home.path().c_str(), 1);
        ::setenv("TZ", "Asia/Kolkata", 1);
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
        if (!sent && count(r.out, "Uploading") >= after) {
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

// A signal in the middle of an update saves what was done; the next run uploads only the
// rest.
TEST_P(FtpEndToEndSite, SignalDuringUpdateSavesProgress) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "");
    const int files = 300;
    for (int i = 0; i < files; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "/d%02d/f%03d.bin", i % 10, i);
        write_file(site.local + name, binary_content(20000 + i));
    }
    int sig = GetParam() == "vsftpd" ? SIGINT : SIGTERM;
    run_result first = interrupt_update(site, sig, 20);
    EXPECT_EQ(15, first.status) << first.out;
    EXPECT_NE(std::string::npos,
              first.out.find("\n\nparvolen: Caught signal " + std::to_string(sig) + "\n"))
        << first.out;
    EXPECT_NE(std::string::npos,
              first.out.find("parvolen: In site update, saving current progress... done.\n"))
        << first.out;
    EXPECT_NE(std::string::npos, first.out.find("parvolen: Terminating.\n")) << first.out;
    std::size_t done_first = count(first.out, "] done.");
    ASSERT_GE(done_first, 19u);
    ASSERT_LT(done_first, static_cast<std::size_t>(files));

    run_result second = site.run({"-u", "s"});
    ASSERT_EQ(0, second.status) << second.out << second.err;
    // The file in flight when the signal came may have completed without its "done".
    std::size_t uploads = count(second.out, "Uploading");
    EXPECT_LE(uploads, files - done_first);
    EXPECT_GE(uploads + 1, files - done_first);
    site.expect_same_trees();
}

// proftpd refuses to overwrite a file (AllowOverwrite off), so a nooverwrite site deletes
// the old copy first. An upload cut off midway leaves part of the new copy there: the
// record stays (uncertain), so the next update deletes the part before it sends the file
// again, and the file is published.
TEST(FtpEndToEndProftpd, CutUploadIsPublishedByTheNextUpdate) {
    FTP_SERVER_OR_SKIP(server, "proftpd");
    ftp_site site(*server, "  nooverwrite\n");
    write_file(site.local + "/big.bin", "first version\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    write_file(site.local + "/big.bin", binary_content(48 << 20));

    int out[2];
    ASSERT_EQ(0, ::pipe(out));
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
    std::string text;
    bool sent = false;
    char buf[4096];
    long n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) {
        text.append(buf, static_cast<std::size_t>(n));
        std::size_t at = text.find("Uploading big.bin: [");
        if (!sent && at != std::string::npos && count(text.substr(at), ".") >= 200) {
            ::kill(pid, SIGTERM);
            sent = true;
        }
    }
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(sent) << text.substr(0, 2000);
    ASSERT_EQ(15, WEXITSTATUS(status)) << text.substr(text.size() > 2000 ? text.size() - 2000 : 0);
    const std::string state = read_file(site.home / ".parvolen/s");
    EXPECT_NE(std::string::npos, state.find("\t-1\tuncertain\t" + std::to_string(48 << 20)))
        << state;

    run_result r = site.run({"-u", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_LT(r.out.find("Deleting big.bin: done."), r.out.find("Uploading big.bin: [")) << r.out;
    site.expect_same_trees();
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpEndToEndSite, ::testing::Values("vsftpd", "pure-ftpd"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "vsftpd" ? std::string("Vsftpd")
                                                        : std::string("PureFtpd");
                         });

// A server that does not recurse on "LIST -R" (vsftpd as Debian configures it) or stops
// partway (pure-ftpd past its LimitRecursion): fetch reads the directories it left out one
// by one and records the whole tree, which list and verify then find unchanged.
class FtpFetchPartialRecursion : public ::testing::TestWithParam<std::string> {};

TEST_P(FtpFetchPartialRecursion, FetchRecordsTheWholeTree) {
    FTP_SERVER_OR_SKIP(server, GetParam());
    ftp_site site(*server, "");
    write_file(site.local + "/index.html", "<html>\n</html>\n");
    write_file(site.local + "/img/logo.bin", binary_content(30));
    write_file(site.local + "/docs/notes.txt", "notes\n");
    write_file(site.local + "/docs/deep/er/page.html", "deep page\n");
    fs::create_directories(site.local + "/empty");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();

    fs::remove(site.home / ".parvolen/s");
    r = site.run({"-d", "16", "-f", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("Fetch completed successfully.")) << r.out;
    EXPECT_NE(std::string::npos, r.err.find("The server did not recurse into every directory"))
        << r.err;
    EXPECT_NE(std::string::npos, r.err.find("Listing " + site.remote + "docs/")) << r.err;
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("does not need updating")) << r.out;
    r = site.run({"--verify", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("The remote site matches the state file.")) << r.out;

    // What synchronize then does is nothing to the local tree.
    auto before = tree_snapshot(site.local);
    r = site.run({"-s", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(before, tree_snapshot(site.local));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpFetchPartialRecursion,
                         ::testing::Values("vsftpd-norecurse", "pure-ftpd-shallow"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "vsftpd-norecurse" ? std::string("VsftpdNoRecurse")
                                                                  : std::string("PureFtpdShallow");
                         });

// A mistyped remote directory: vsftpd lists it as nothing with a 226. Fetch and verify
// fail naming the directory and leave the state file as it was, so synchronize afterwards
// still works from the old record and deletes nothing.
TEST(FtpFetchMissingRoot, FailsAndKeepsTheStateFile) {
    FTP_SERVER_OR_SKIP(server, "vsftpd");
    ftp_site site(*server, "");
    write_file(site.local + "/index.html", "home\n");
    write_file(site.local + "/img/logo.bin", binary_content(300));
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    const std::string state = read_file(site.home / ".parvolen/s");
    const std::string missing = site.remote.substr(0, site.remote.size() - 1) + "-typo/";
    std::string rc = read_file(site.home / ".parvolenrc");
    rc.replace(rc.find("  remote " + site.remote), 9 + site.remote.size(), "  remote " + missing);
    write_file(site.home / ".parvolenrc", rc);

    const std::string reason = "parvolen: Could not enter the remote directory " + missing +
                               ": 550 Failed to change directory.\n";
    run_result r = site.run({"-f", "s"});
    EXPECT_NE(0, r.status) << r.out << r.err;
    EXPECT_EQ("parvolen: Fetching site `s' (on 127.0.0.1 in " + missing +
                  ")\nparvolen: Failed to fetch file listing.\n",
              r.out);
    EXPECT_EQ(reason, r.err);
    EXPECT_EQ(state, read_file(site.home / ".parvolen/s"));

    r = site.run({"--verify", "s"});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("parvolen: Failed to fetch file listing.\n")) << r.out;
    EXPECT_EQ(std::string::npos, r.out.find("matches")) << r.out;
    EXPECT_EQ(reason, r.err);

    auto before = tree_snapshot(site.local);
    r = site.run({"-s", "s"});
    EXPECT_EQ(before, tree_snapshot(site.local)) << r.out << r.err;
}

}  // namespace
