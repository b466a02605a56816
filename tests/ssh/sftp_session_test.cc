// The SFTP session's calls against a real OpenSSH server, below the command line: the
// batch upload that keeps many files in flight on one channel, and the idempotent calls.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peers/ssh_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"
#include "ssh/sftp_session.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// Gives the test's files to the server's user, who must be able to change them.
void chown_to_server(const ssh_server& server, const std::string& root) {
    ::chown(root.c_str(), server.uid, server.gid);
    for (auto& e : fs::recursive_directory_iterator(root))
        ::lchown(e.path().c_str(), server.uid, server.gid);
}

// A session on the server with the plain test key, the server's key known.
struct open_session {
    temp_dir home{"sftpsess"};
    std::unique_ptr<remote_session> session;
    std::vector<std::string> warnings;

    int open(ssh_server& server, const std::string& remote_root) {
        write_file(home / ".ssh/known_hosts", server.known_hosts_line());
        std::string why;
        session_params p;
        p.remote_root = remote_root;
        p.site_name = "s";
        p.server = {"127.0.0.1", server.port, server.user, server.password};
        p.ssh.ssh_dir = home / ".ssh";
        p.ssh.key = ssh_test_keys(&why)->plain;
        net_callbacks events;
        events.warning = [this](const std::string& w) { warnings.push_back(w); };
        return sftp_ops.open(p, events, session);
    }
    sftp_session* sftp() { return dynamic_cast<sftp_session*>(session.get()); }
};

// Many small files and one of several WRITEs in one batch, with a few jobs that must fail
// alone: a local file that is missing, a remote directory that is missing. Every job is
// reported once; the good ones hold their content and local time on the server.
TEST(SftpSession, BatchUploadReportsEachFileOnce) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    std::string served;
    const std::string remote = server->make_area("batch", &served);
    open_session s;
    ASSERT_EQ(DRIVER_OK, s.open(*server, remote)) << s.warnings.size();
    ASSERT_TRUE(s.sftp());

    temp_dir local("batchlocal");
    std::vector<sftp_upload_job> jobs;
    std::map<std::size_t, std::string> expected;  // index -> content
    for (int i = 0; i < 300; ++i) {
        std::string name = "f" + std::to_string(i) + ".dat";
        std::string content = std::string(static_cast<std::size_t>(i * 37 % 5000), 'a' + i % 26);
        write_file(local / name, content);
        set_mtime(local / name, 1500000000 + i);
        expected[jobs.size()] = content;
        jobs.push_back({local / name, remote + name});
    }
    std::string big;
    for (int i = 0; i < 3 * 1024 * 1024 + 5; ++i) big.push_back(static_cast<char>(i * 13));
    write_file(local / "big.bin", big);
    expected[jobs.size()] = big;
    jobs.push_back({local / "big.bin", remote + "big.bin"});
    const std::size_t missing_local = jobs.size();
    jobs.push_back({local / "absent", remote + "absent"});
    const std::size_t missing_dir = jobs.size();
    jobs.push_back({local / "f1.dat", remote + "no/such/dir/f1.dat"});

    std::map<std::size_t, int> results;
    std::map<std::size_t, std::string> reasons;
    int duplicates = 0;
    int r = s.sftp()->upload_batch(jobs, 64, [&](std::size_t i, int result, const std::string& why) {
        duplicates += results.count(i) ? 1 : 0;
        results[i] = result;
        reasons[i] = why;
    });
    ASSERT_EQ(0, r) << s.session->last_error();
    EXPECT_EQ(0, duplicates);
    ASSERT_EQ(jobs.size(), results.size());
    EXPECT_EQ(CHANGE_REFUSED, results[missing_local]);
    EXPECT_EQ("Could not open file.", reasons[missing_local]);
    EXPECT_EQ(CHANGE_REFUSED, results[missing_dir]);  // OPEN refused: nothing written
    EXPECT_FALSE(reasons[missing_dir].empty());
    for (const auto& [i, content] : expected) {
        EXPECT_EQ(0, results[i]) << jobs[i].remote << ": " << reasons[i];
        const std::string on_server = served + jobs[i].remote.substr(remote.size() - 1);
        EXPECT_EQ(content, read_file(on_server)) << jobs[i].remote;
        struct stat st {};
        ::stat(on_server.c_str(), &st);
        struct stat lst {};
        ::stat(jobs[i].local.c_str(), &lst);
        EXPECT_EQ(lst.st_mtime, st.st_mtime) << jobs[i].remote;
    }
    // The conversation goes on after the batch.
    EXPECT_EQ(0, s.session->file_delete(remote + "f0.dat"));
    EXPECT_FALSE(path_exists(served + "/f0.dat"));
    EXPECT_EQ(0, s.session->finish());
}

// Path changes of one batch, the idempotent ones among them, each reported once.
TEST(SftpSession, PathBatch) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    std::string served;
    const std::string remote = server->make_area("paths", &served);
    write_file(served + "/old.txt", "o");
    write_file(served + "/full/x", "x");
    write_file(served + "/plain", "p");
    fs::create_directories(served + "/exists");
    write_file(served + "/mode.txt", "m");
    chown_to_server(*server, served);
    open_session s;
    ASSERT_EQ(DRIVER_OK, s.open(*server, remote));
    const std::vector<sftp_path_job> jobs = {
        {sftp_mkdir, remote + "new", 0},     {sftp_mkdir, remote + "exists", 0},
        {sftp_mkdir, remote + "plain", 0},   {sftp_remove, remote + "old.txt", 0},
        {sftp_remove, remote + "gone", 0},   {sftp_rmdir, remote + "gone-dir", 0},
        {sftp_rmdir, remote + "full", 0},    {sftp_chmod, remote + "mode.txt", 0604},
        {sftp_chmod, remote + "absent", 0644},
    };
    // Each failure a refusal: the server holds what it held.
    const int no = CHANGE_REFUSED;
    const std::vector<int> want = {0, 0, no, 0, 0, 0, no, 0, no};
    std::vector<int> got(jobs.size(), 99);
    int r = s.sftp()->path_batch(jobs, 4, [&](std::size_t i, int result, const std::string&) {
        EXPECT_EQ(99, got[i]) << i;
        got[i] = result;
    });
    ASSERT_EQ(0, r);
    EXPECT_EQ(want, got);
    EXPECT_TRUE(fs::is_directory(served + "/new"));
    EXPECT_FALSE(path_exists(served + "/old.txt"));
    struct stat st {};
    ::stat((served + "/mode.txt").c_str(), &st);
    EXPECT_EQ(0604u, st.st_mode & 0777);
}

// The session's batch call, as the engine makes it: uploads and path changes mixed, each
// result under the change's own index, a refusal told apart from a change in doubt.
TEST(SftpSession, RunBatchReportsEachChangeUnderItsIndex) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    std::string served;
    const std::string remote = server->make_area("runbatch", &served);
    write_file(served + "/old.txt", "o");
    chown_to_server(*server, served);
    temp_dir local("runbatchlocal");
    write_file(local / "a.txt", "alpha");
    open_session s;
    ASSERT_EQ(DRIVER_OK, s.open(*server, remote));
    ASSERT_TRUE(s.session->prefers_batches());
    const std::vector<remote_change> changes = {
        {change_mkdir, "", remote + "d", "", 0},
        {change_upload, local / "a.txt", remote + "a.txt", "", 0},
        {change_delete, "", remote + "old.txt", "", 0},
        {change_upload, local / "a.txt", remote + "no/such/a.txt", "", 0},
        {change_rmdir, "", remote + "never", "", 0},
        {change_upload, local / "a.txt", remote + "d2.txt", "", 0},
    };
    const std::vector<int> want = {0, 0, 0, CHANGE_REFUSED, 0, 0};
    std::vector<int> got(changes.size(), 99);
    int r = s.session->run_batch(changes, [&](std::size_t i, int result, const std::string&) {
        ASSERT_LT(i, got.size());
        EXPECT_EQ(99, got[i]) << i;
        got[i] = result;
    });
    EXPECT_EQ(0, r) << s.session->last_error();
    EXPECT_EQ(want, got);
    EXPECT_TRUE(fs::is_directory(served + "/d"));
    EXPECT_EQ("alpha", read_file(served + "/a.txt"));
    EXPECT_EQ("alpha", read_file(served + "/d2.txt"));
    EXPECT_FALSE(path_exists(served + "/old.txt"));
    EXPECT_EQ(0, s.session->finish());
}

// A hostile listing cannot name a path outside the site: only plain names survive.
TEST(SftpListing, NamesThatCannotBeLocalPathsAreDropped) {
    auto name = [](const std::string& n, std::uint32_t mode, std::uint64_t size = 0) {
        sftp_name e;
        e.filename = n;
        e.attrs.flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_SIZE |
                        SSH_FILEXFER_ATTR_ACMODTIME;
        e.attrs.permissions = mode;
        e.attrs.size = size;
        e.attrs.mtime = 1600000000;
        return e;
    };
    std::vector<sftp_name> names = {
        name(".", S_IFDIR | 0755),      name("..", S_IFDIR | 0755),
        name("../up", S_IFREG | 0644),  name("a/b", S_IFREG | 0644),
        name("", S_IFREG | 0644),       name(std::string("n\0ul", 4), S_IFREG | 0644),
        name("..", S_IFREG | 0644),     name("link", S_IFLNK | 0777),
        name("sub", S_IFDIR | 0755),    name("page.html", S_IFREG | 0644, 70000),
        name("...", S_IFREG | 0644, 1),
    };
    sftp_name bare;  // no attributes: taken for a file
    bare.filename = "bare";
    names.push_back(bare);
    std::vector<listing_entry> files, dirs;
    std::vector<std::string> subdirs;
    sftp_take_names(names, "x/", files, dirs, subdirs);
    std::vector<std::string> got;
    for (const auto& f : files) got.push_back(f.directory + f.filename + " " + std::to_string(static_cast<long long>(f.size)));
    EXPECT_EQ((std::vector<std::string>{"x/page.html 70000", "x/... 1", "x/bare 0"}), got);
    ASSERT_EQ(1u, dirs.size());
    EXPECT_EQ("sub", dirs[0].filename);
    EXPECT_EQ("x/", dirs[0].directory);
    EXPECT_EQ(1, dirs[0].dir);
    EXPECT_EQ((std::vector<std::string>{"x/sub/"}), subdirs);
    EXPECT_EQ(1600000000, files[0].mtime);
}

// Deleting what is gone, and creating a directory that exists, are done; removing a
// directory that still holds files is not.
TEST(SftpSession, IdempotentCalls) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    std::string served;
    const std::string remote = server->make_area("idem", &served);
    open_session s;
    ASSERT_EQ(DRIVER_OK, s.open(*server, remote));
    EXPECT_EQ(0, s.session->file_delete(remote + "never-there"));
    EXPECT_EQ(0, s.session->dir_remove(remote + "never-there"));
    EXPECT_EQ(0, s.session->dir_create(remote + "d"));
    EXPECT_EQ(0, s.session->dir_create(remote + "d"));
    EXPECT_TRUE(fs::is_directory(served + "/d"));
    write_file(served + "/d/x", "x");
    EXPECT_NE(0, s.session->dir_remove(remote + "d"));
    EXPECT_FALSE(s.session->last_error().empty());
    // A file where a directory is wanted is not a directory made.
    write_file(served + "/plain", "p");
    EXPECT_NE(0, s.session->dir_create(remote + "plain"));
    // Refusals leave the server as it was: the engine keeps those records as they are.
    EXPECT_EQ(1, s.session->failure_left_server_unchanged());
}

// What a cut run's uncertain records are settled by: the kind and size at one path.
TEST(SftpSession, PathStatTellsWhatIsThere) {
    SSH_SERVER_OR_SKIP(server, "openssh");
    std::string served;
    const std::string remote = server->make_area("stat", &served);
    write_file(served + "/f", "12345");
    fs::create_directory(served + "/d");
    fs::create_symlink("f", served + "/l");
    fs::create_symlink("nowhere", served + "/dangling");
    chown_to_server(*server, served);
    open_session s;
    ASSERT_EQ(DRIVER_OK, s.open(*server, remote));
    struct {
        const char* name;
        remote_stat want;
    } cases[] = {
        {"f", {1, 0, 5}}, {"d", {1, 1, -1}},        {"l", {1, 0, -1}},
        {"dangling", {1, 0, -1}}, {"missing", {0, 0, -1}}, {"d/missing", {0, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        remote_stat got;
        got.size = 99;
        ASSERT_EQ(0, s.session->path_stat(remote + c.name, 0, got));
        EXPECT_EQ(c.want.exists, got.exists);
        EXPECT_EQ(c.want.dir, got.dir);
        EXPECT_EQ(c.want.size, got.size);
    }
}

}  // namespace
