// The parvolen binary against real SFTP servers: whole sites updated, fetched, verified and
// synchronized; host key checks; the ways of logging in; a server that refuses to set
// times.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "peers/ssh_servers.h"
#include "sites/site_lock.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

const char* const TEST_TZ = "TZ=Asia/Kolkata";

// How a site logs in and trusts the server.
struct site_setup {
    bool key = true;         // ssh-key with the plain test key
    bool password = false;   // the server's password in the run-control file
    bool known_host = true;  // the server's key in ~/.ssh/known_hosts
    std::string host = "127.0.0.1";
};

// One site on a real server: a temporary HOME with its run-control file and ~/.ssh, a
// local tree and a fresh remote directory.
struct sftp_site {
    ssh_server& server;
    temp_dir home{"home"};
    std::string local;
    std::string remote;
    std::string served;  // the server's copy, as a local path

    sftp_site(ssh_server& s, const std::string& extra, const site_setup& how = {}) : server(s) {
        local = home / "site";
        fs::create_directories(local);
        fs::create_directories(home / ".parvolen");
        fs::create_directories(home / ".ssh");
        remote = server.make_area("e2e", &served);
        if (how.known_host) write_file(home / ".ssh/known_hosts", server.known_hosts_line(how.host));
        std::string rc = "site s\n  protocol sftp\n  server " + how.host + "\n  port " +
                         std::to_string(server.port) + "\n  username " + server.user +
                         "\n  remote " + remote + "\n  local " + local + "\n";
        std::string why;
        if (how.key) rc += "  ssh-key " + ssh_test_keys(&why)->plain + "\n";
        if (how.password) rc += "  password " + server.password + "\n";
        write_file(home / ".parvolenrc", rc + extra);
        ::chmod((home / ".parvolenrc").c_str(), 0600);
    }

    run_result run(const std::vector<std::string>& args, std::vector<std::string> env = {}) {
        std::vector<std::string> argv{PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        env.insert(env.begin(), {"HOME=" + home.path(), TEST_TZ, "SSH_AUTH_SOCK="});
        return run_program(argv, env);
    }

    void expect_same_trees() { EXPECT_EQ(tree_snapshot(local), tree_snapshot(served)); }
};

std::string binary_content(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((i * 7 + n) & 0xff));
    return s;
}

struct stat stat_of(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

class SftpEndToEnd : public ::testing::TestWithParam<std::string> {
protected:
    // rclone and proftpd log in by password here, OpenSSH (which cannot check passwords
    // when not root) by key.
    site_setup setup() const {
        site_setup how;
        if (GetParam() != "openssh") {
            how.key = false;
            how.password = true;
        }
        return how;
    }
};

// A site's whole life: first upload (a file larger than many WRITEs, times kept), changes
// with a moved file, a fetch whose records match, verify, and a synchronize that repairs
// local damage.
TEST_P(SftpEndToEnd, UpdateFetchVerifySynchronize) {
    SSH_SERVER_OR_SKIP(server, GetParam());
    sftp_site site(*server, "  checkmoved\n", setup());
    write_file(site.local + "/index.html", "<html>\n</html>\n");
    write_file(site.local + "/img/logo.bin", binary_content(3 * 1024 * 1024 + 17));
    write_file(site.local + "/empty.txt", "");
    write_file(site.local + "/docs/deep/page.html", "deep page\n");
    set_mtime(site.local + "/docs/deep/page.html", 1600000000);

    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Remote site updated successfully")) << r.out;
    site.expect_same_trees();
    EXPECT_EQ(1600000000, stat_of(site.served + "/docs/deep/page.html").st_mtime);
    EXPECT_EQ(stat_of(site.local + "/img/logo.bin").st_mtime,
              stat_of(site.served + "/img/logo.bin").st_mtime);

    // Change, add, delete, and move a file to another directory.
    write_file(site.local + "/index.html", "<html>changed</html>\n");
    write_file(site.local + "/new.html", "new\n");
    fs::remove(site.local + "/empty.txt");
    fs::rename(site.local + "/docs/deep/page.html", site.local + "/img/page.html");
    fs::remove(site.local + "/docs/deep");
    r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Moving docs/deep/page.html->img/")) << r.out;
    site.expect_same_trees();
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;

    // What fetch learns is what the server holds: the list afterwards finds nothing, and
    // verify finds the server as recorded.
    fs::remove(site.home / ".parvolen/s");
    r = site.run({"-f", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Fetch completed successfully")) << r.out;
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_TRUE(has(r.out, "does not need updating")) << r.out;
    r = site.run({"--verify", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;

    // Local damage, then synchronize puts the local tree back as the server has it.
    write_file(site.local + "/index.html", "damaged\n");
    fs::remove(site.local + "/img/logo.bin");
    write_file(site.local + "/junk/stray.txt", "stray\n");
    r = site.run({"-s", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Synchronize completed successfully")) << r.out;
    site.expect_same_trees();
}

// Safe uploads rename over the old copy; nooverwrite deletes it first. Both leave the new
// content and no temporary file.
TEST_P(SftpEndToEnd, SafeUploadAndNooverwriteReplaceOldCopies) {
    SSH_SERVER_OR_SKIP(server, GetParam());
    for (const char* flag : {"  safe-upload\n", "  nooverwrite\n"}) {
        sftp_site site(*server, flag, setup());
        write_file(site.local + "/a.html", "first\n");
        write_file(site.local + "/d/b.html", "first b\n");
        ASSERT_EQ(0, site.run({"-u", "s"}).status) << flag;
        write_file(site.local + "/a.html", "second version\n");
        write_file(site.local + "/d/b.html", "second b\n");
        run_result r = site.run({"-u", "s"});
        ASSERT_EQ(0, r.status) << flag << r.out << r.err;
        site.expect_same_trees();
    }
}

// Several connections, each its own SSH login, share the work of one update.
TEST_P(SftpEndToEnd, FourConnections) {
    SSH_SERVER_OR_SKIP(server, GetParam());
    sftp_site site(*server, "  connections 4\n", setup());
    for (int i = 0; i < 40; ++i)
        write_file(site.local + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt",
                   binary_content(100 + i * 301));
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
    for (int i = 0; i < 40; i += 2) fs::remove(site.local + "/d" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".txt");
    r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
}

// Permissions go with each file's own requests, many files in flight: the modes arrive.
TEST_P(SftpEndToEnd, PermissionsWithManyFilesInFlight) {
    SSH_SERVER_OR_SKIP(server, GetParam());
    sftp_site site(*server, "  permissions all\n", setup());
    for (int i = 0; i < 12; ++i) {
        const std::string rel = "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
        write_file(site.local + rel, binary_content(100 + i));
        ::chmod((site.local + rel).c_str(), i % 2 ? 0640 : 0604);
    }
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
    // rclone keeps no permissions: it answers OK to a mode and leaves its own.
    if (GetParam() == "rclone") return;
    for (int i = 0; i < 12; ++i) {
        const std::string rel = "/d" + std::to_string(i % 3) + "/f" + std::to_string(i) + ".txt";
        EXPECT_EQ(i % 2 ? 0640u : 0604u, stat_of(site.served + rel).st_mode & 07777) << rel;
    }
}

// A lock another run holds stops the update, even on a server whose MKDIR succeeds over
// an existing directory (rclone): the holder's owner file is left as it was.
TEST_P(SftpEndToEnd, LockHeldByAnotherRunStops) {
    SSH_SERVER_OR_SKIP(server, GetParam());
    sftp_site site(*server, "  lock\n", setup());
    write_file(site.local + "/a.html", "a\n");
    lock_owner other;
    other.token = "elsewhere.4242.1.feed";
    other.host = "build-7";
    other.pid = 4242;
    other.started = other.heartbeat = static_cast<long long>(std::time(nullptr));
    const std::string dir = site.served + "/" + LOCK_NAME;
    const std::string owner_file = dir + "/" + LOCK_OWNER_NAME;
    write_file(owner_file, lock_owner_text(other));
    struct stat area = stat_of(site.served);
    ASSERT_EQ(0, ::chown(dir.c_str(), area.st_uid, area.st_gid));
    ASSERT_EQ(0, ::chown(owner_file.c_str(), area.st_uid, area.st_gid));
    run_result r = site.run({"-u", "s"});
    EXPECT_EQ(8, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "is locked by another run")) << r.out;
    EXPECT_FALSE(fs::exists(site.served + "/a.html"));
    EXPECT_EQ(lock_owner_text(other), read_file(owner_file));
}

// The state kept on the server and the lock over SFTP: a first publish finds no copy (the
// server's "no such file", not an unreadable one), a runner without local state then sends
// only what changed, and no lock is left behind.
TEST_P(SftpEndToEnd, StateOnTheServerAndTheLock) {
    SSH_SERVER_OR_SKIP(server, GetParam());
    sftp_site site(*server, "  checksum\n  remote-state\n  lock\n", setup());
    write_file(site.local + "/index.html", "<html>\n</html>\n");
    write_file(site.local + "/d/a.txt", "same size 1\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "No state on the server for site `s'")) << r.out;
    EXPECT_TRUE(fs::exists(site.served + "/.htparvolen-state"));
    EXPECT_FALSE(fs::exists(site.served + "/.htparvolen-lock"));

    // A new runner: no local state, every time new, one edit that keeps the size.
    fs::remove(site.home / ".parvolen/s");
    write_file(site.local + "/d/a.txt", "same size 2\n");
    set_mtime(site.local + "/index.html", 1700000000);
    r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(1u, count(r.out, "Uploading")) << r.out;
    EXPECT_TRUE(has(r.out, "Uploading d/a.txt")) << r.out;
    EXPECT_FALSE(fs::exists(site.served + "/.htparvolen-lock"));
    EXPECT_EQ("same size 2\n", read_file(site.served + "/d/a.txt"));
}

INSTANTIATE_TEST_SUITE_P(Servers, SftpEndToEnd, ::testing::Values("openssh", "rclone", "proftpd"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             return p.param == "openssh"  ? std::string("OpenSsh")
                                    : p.param == "rclone" ? std::string("Rclone")
                                                          : std::string("Proftpd");
                         });

TEST(SftpOpenSsh, PermissionsLinksAndIpv6) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    site_setup how;
    if (server->ipv6) how.host = "::1";
    sftp_site site(*server, "  permissions all\n  symlinks maintain\n", how);
    write_file(site.local + "/run.cgi", "#!/bin/sh\n");
    ::chmod((site.local + "/run.cgi").c_str(), 0750);
    write_file(site.local + "/page.html", "page\n");
    ::chmod((site.local + "/page.html").c_str(), 0604);
    fs::create_symlink("page.html", site.local + "/alias.html");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(0750u, stat_of(site.served + "/run.cgi").st_mode & 07777);
    EXPECT_EQ(0604u, stat_of(site.served + "/page.html").st_mode & 07777);
    std::error_code ec;
    EXPECT_EQ("page.html", fs::read_symlink(site.served + "/alias.html", ec).string());

    fs::remove(site.local + "/alias.html");
    fs::create_symlink("run.cgi", site.local + "/alias.html");
    r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ("run.cgi", fs::read_symlink(site.served + "/alias.html", ec).string());
}

// A server whose only host key is RSA is reached (rsa-sha2), its key checked like any.
TEST(SftpHostKey, RsaOnlyServer) {
    SSH_SERVER_OR_SKIP(server, "openssh-rsa");
    sftp_site site(*server, "");
    write_file(site.local + "/a.html", "a\n");
    run_result r = site.run({"-d", "64", "-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "SSH: host key ssh-rsa " + ssh_fingerprint(server->host_key_file))) << r.err;
    site.expect_same_trees();
}

// A "~/" site lives below the login directory (rclone's is the root it serves).
TEST(SftpRclone, HomeRelativeRemote) {
    SSH_SERVER_OR_SKIP(server, "rclone");
    site_setup how;
    how.key = false;
    how.password = true;
    sftp_site site(*server, "", how);
    std::string rc = read_file(site.home / ".parvolenrc");
    rc.replace(rc.find("remote /"), 8, "remote ~/");
    write_file(site.home / ".parvolenrc", rc);
    write_file(site.local + "/x.html", "x\n");
    write_file(site.local + "/sub/y.html", "y\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
    fs::remove(site.home / ".parvolen/s");
    r = site.run({"-f", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    r = site.run({"-l", "s"});
    EXPECT_TRUE(has(r.out, "does not need updating")) << r.out;
}

// The host key decides before any login is offered: unknown and changed keys stop the
// run (the server's log shows no login attempt), the other ways of trusting it let it go on.
TEST(SftpHostKey, UnknownChangedPinnedHashedAcceptNew) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    const std::string fp = ssh_fingerprint(server->host_key_file);
    ASSERT_FALSE(fp.empty());
    temp_dir other("otherkey");
    run_result made = run_program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", other / "k"});
    ASSERT_EQ(0, made.status);
    std::string other_pub = read_file(other / "k.pub");
    other_pub = other_pub.substr(0, other_pub.rfind(' '));

    struct host_case {
        const char* name;
        std::string known_hosts;  // ~/.ssh/known_hosts ("" none)
        std::string extra;        // more site lines
        int status;
        std::vector<std::string> says;
    };
    const std::string line = server->known_hosts_line();
    const std::vector<host_case> cases = {
        {"unknown", "", "", 2,
         {"is not known: ssh-ed25519 " + fp, "  ssh-hostkey " + fp,
          "  [127.0.0.1]:" + std::to_string(server->port) + " ssh-ed25519 ",
          "Could not connect to remote host"}},
        {"changed", "[127.0.0.1]:" + std::to_string(server->port) + " " + other_pub + "\n", "", 2,
         {"HAS CHANGED", fp}},
        {"pinned", "", "  ssh-hostkey " + fp + "\n", 0, {}},
        {"pin beats known_hosts", line, "  ssh-hostkey SHA256:" + std::string(42, 'A') + "A\n", 2,
         {"matches no ssh-hostkey"}},
        {"known", line, "", 0, {}},
        {"other file", "", "  ssh-known-hosts KH\n", 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site_setup how;
        how.known_host = false;
        sftp_site site(*server, "", how);
        std::string extra = c.extra;
        if (auto at = extra.find("KH"); at != std::string::npos) {
            write_file(site.home / "elsewhere", line);
            extra.replace(at, 2, site.home / "elsewhere");
        }
        write_file(site.home / ".parvolenrc", read_file(site.home / ".parvolenrc") + extra);
        if (!c.known_hosts.empty()) write_file(site.home / ".ssh/known_hosts", c.known_hosts);
        write_file(site.local + "/a.html", "a\n");
        const std::size_t logins_before = count(read_file(server->log), "publickey");
        run_result r = site.run({"-u", "s"});
        EXPECT_EQ(c.status, r.status) << r.out << r.err;
        for (const auto& text : c.says) EXPECT_TRUE(has(r.out + r.err, text)) << text << "\n" << r.out << r.err;
        if (c.status != 0) {
            EXPECT_EQ(logins_before, count(read_file(server->log), "publickey"));
            EXPECT_FALSE(path_exists(site.served + "/a.html"));
        } else {
            site.expect_same_trees();
        }
    }

    // Hashed known_hosts entries are found.
    {
        sftp_site site(*server, "");
        run_result h = run_program({"ssh-keygen", "-H", "-f", site.home / ".ssh/known_hosts"});
        ASSERT_EQ(0, h.status) << h.err;
        ASSERT_FALSE(has(read_file(site.home / ".ssh/known_hosts"), "127.0.0.1"));
        write_file(site.local + "/a.html", "a\n");
        run_result r = site.run({"-u", "s"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
    }
    // accept-new writes an unknown key and goes on; the key is then known.
    {
        site_setup how;
        how.known_host = false;
        sftp_site site(*server, "  ssh-hostkey accept-new\n", how);
        write_file(site.local + "/a.html", "a\n");
        run_result r = site.run({"-u", "s"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "Added the host key")) << r.err;
        EXPECT_TRUE(has(read_file(site.home / ".ssh/known_hosts"), server->host_key.substr(12)));
        write_file(site.local + "/b.html", "b\n");
        r = site.run({"-u", "s"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_FALSE(has(r.err, "Added the host key")) << r.err;
    }
    // ...but never a changed one.
    {
        site_setup how;
        how.known_host = false;
        sftp_site site(*server, "  ssh-hostkey accept-new\n", how);
        write_file(site.home / ".ssh/known_hosts",
                   "[127.0.0.1]:" + std::to_string(server->port) + " " + other_pub + "\n");
        write_file(site.local + "/a.html", "a\n");
        run_result r = site.run({"-u", "s"});
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.err, "HAS CHANGED")) << r.err;
    }
}

// An encrypted key opens with the passphrase from the named variable; a wrong one, or
// none, does not log in.
TEST(SftpLogin, EncryptedKeyPassphraseFromEnvironment) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    std::string why;
    const ssh_client_keys* keys = ssh_test_keys(&why);
    ASSERT_TRUE(keys) << why;
    // An RSA key in PEM form, and an ed25519 key in OpenSSH's own format.
    for (const std::string& key : {keys->encrypted, keys->encrypted_openssh}) {
        SCOPED_TRACE(key);
        site_setup how;
        how.key = false;
        sftp_site site(*server, "  ssh-key " + key + "\n  ssh-key-passphrase-env PV_PHRASE\n",
                       how);
        write_file(site.local + "/a.html", "a\n");
        run_result r = site.run({"-d", "64", "-u", "s"}, {"PV_PHRASE=zq-bad-phrase"});
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Could not authorise user on server")) << r.out;
        EXPECT_FALSE(has(r.err, "zq-bad-phrase")) << r.err;
        r = site.run({"-d", "64", "-u", "s"}, {std::string("PV_PHRASE=") + SSH_TEST_PASSPHRASE});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_FALSE(has(r.err, SSH_TEST_PASSPHRASE)) << r.err;
        EXPECT_TRUE(has(r.err, ": accepted")) << r.err;
        site.expect_same_trees();
    }
}

// A server that takes the password only by keyboard-interactive (PAM's prompt).
TEST(SftpLogin, KeyboardInteractive) {
    SSH_SERVER_OR_SKIP(server, "proftpd-kbdint");
    site_setup how;
    how.key = false;
    how.password = true;
    sftp_site site(*server, "", how);
    write_file(site.local + "/a.html", "a\n");
    run_result r = site.run({"-d", "64", "-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "SSH: the server takes keyboard-interactive\n")) << r.err;
    EXPECT_TRUE(has(r.err, "keyboard-interactive: accepted")) << r.err;
    EXPECT_FALSE(has(r.err, server->password)) << r.err;
    site.expect_same_trees();
}

// proftpd checks keys its own way (RFC 4716 authorized keys, RSA signatures with SHA-2).
TEST(SftpLogin, KeysOnProftpd) {
    SSH_SERVER_OR_SKIP(server, "proftpd");
    std::string why;
    const ssh_client_keys* keys = ssh_test_keys(&why);
    ASSERT_TRUE(keys) << why;
    for (const std::string& key : {keys->plain, keys->encrypted}) {
        site_setup how;
        how.key = false;
        sftp_site site(*server, "  ssh-key " + key + "\n  ssh-key-passphrase-env PV_PHRASE\n", how);
        write_file(site.local + "/a.html", "a\n");
        run_result r = site.run({"-d", "64", "-u", "s"}, {std::string("PV_PHRASE=") + SSH_TEST_PASSPHRASE});
        EXPECT_EQ(0, r.status) << key << r.out << r.err;
        EXPECT_TRUE(has(r.err, "SSH: key " + key + ": accepted")) << r.err;
        site.expect_same_trees();
    }
}

// Without ssh-key, the keys come from ssh-agent, or from the IdentityFile that
// ~/.ssh/config names for a Host alias (whose HostName is then the server).
TEST(SftpLogin, AgentAndSshConfigKeys) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    std::string why;
    const ssh_client_keys* keys = ssh_test_keys(&why);
    ASSERT_TRUE(keys) << why;
    site_setup how;
    how.key = false;
    sftp_site site(*server, "", how);
    write_file(site.local + "/a.html", "a\n");

    // No key anywhere: refused.
    run_result r = site.run({"-u", "s"});
    EXPECT_EQ(2, r.status) << r.out << r.err;

    // The agent's key.
    temp_dir agent_dir("agent");
    const std::string sock = agent_dir / "sock";
    child_process agent({find_program("ssh-agent"), "-D", "-a", sock});
    for (int i = 0; i < 100 && !path_exists(sock); ++i) ::usleep(20000);
    run_result added = run_program({"ssh-add", keys->plain}, {"SSH_AUTH_SOCK=" + sock});
    ASSERT_EQ(0, added.status) << added.err;
    r = site.run({"-d", "64", "-u", "s"}, {"SSH_AUTH_SOCK=" + sock});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "keys of ssh-agent and ssh_config: accepted")) << r.err;
    site.expect_same_trees();

    // A Host alias of ~/.ssh/config with its own key.
    write_file(site.home / ".ssh/config", "Host pvalias\n  HostName 127.0.0.1\n  IdentityFile " +
                                              keys->plain + "\n");
    std::string rc = read_file(site.home / ".parvolenrc");
    rc.replace(rc.find("server 127.0.0.1"), 16, "server pvalias");
    write_file(site.home / ".parvolenrc", rc);
    write_file(site.local + "/b.html", "b\n");
    r = site.run({"-u", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
}

// A ProxyCommand of ~/.ssh/config carries the connection (here a relay written in Python).
TEST(SftpOpenSsh, ProxyCommandOfSshConfig) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    const std::string python = find_program("python3");
    if (python.empty()) GTEST_SKIP() << "no python3";
    sftp_site site(*server, "");
    write_file(site.home / "relay.py",
               "import os, select, socket, sys\n"
               "s = socket.create_connection((sys.argv[1], int(sys.argv[2])))\n"
               "while True:\n"
               "    r, _, _ = select.select([0, s], [], [])\n"
               "    if 0 in r:\n"
               "        d = os.read(0, 65536)\n"
               "        if not d: break\n"
               "        s.sendall(d)\n"
               "    if s in r:\n"
               "        d = s.recv(65536)\n"
               "        if not d: break\n"
               "        os.write(1, d)\n");
    write_file(site.home / ".ssh/config", "Host 127.0.0.1\n  ProxyCommand " + python + " " +
                                              site.home / "relay.py" + " %h %p\n");
    write_file(site.local + "/a.html", "a\n");
    run_result r = site.run({"-d", "64", "-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "connecting through ProxyCommand")) << r.err;
    site.expect_same_trees();
}

TEST(SftpLogin, PasswordAndRefusedPassword) {
    SSH_SERVER_OR_SKIP(server, "rclone");
    site_setup how;
    how.key = false;
    how.password = true;
    sftp_site site(*server, "", how);
    write_file(site.local + "/a.html", "a\n");
    run_result r = site.run({"-d", "64", "-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "password: accepted")) << r.err;
    EXPECT_FALSE(has(r.err, server->password)) << r.err;
    site.expect_same_trees();

    write_file(site.home / ".parvolenrc", read_file(site.home / ".parvolenrc") + "site bad\n  protocol sftp\n  server 127.0.0.1\n  port " +
                                              std::to_string(server->port) + "\n  username " + server->user +
                                              "\n  password nope\n  remote /\n  local " + site.local + "\n");
    r = site.run({"-u", "bad"});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Could not authorise user on server")) << r.out;
}

// A server that refuses SETSTAT and posix-rename: the update still succeeds, with one
// warning for the whole run, and safe uploads fall back to RENAME.
TEST(SftpRestricted, RefusedTimesWarnOnceAndSafeUploadStillReplaces) {
    SSH_SERVER_OR_SKIP(server, "openssh-restricted");
    sftp_site site(*server, "  safe-upload\n");
    for (int i = 0; i < 5; ++i) write_file(site.local + "/f" + std::to_string(i) + ".html", "v1\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(1u, count(r.err, "does not set modification times")) << r.err;
    site.expect_same_trees();
    // New files follow the server's umask of 027.
    EXPECT_EQ(0640u, stat_of(site.served + "/f0.html").st_mode & 07777);
    for (int i = 0; i < 5; ++i) write_file(site.local + "/f" + std::to_string(i) + ".html", "version 2\n");
    r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    site.expect_same_trees();
}

}  // namespace
