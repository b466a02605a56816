// The parvolen binary on sites whose server has drifted from the state file, against real
// servers: changes the server has already carried out count as done, verify reports each
// kind of drift, safe uploads rename over the target, and WebDAV sites fetch.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "http/http.h"
#include "peers/ftp_servers.h"
#include "peers/http_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"
#include "test_util.h"

namespace fs = std::filesystem;

namespace {

// One site on a real server of either protocol: a temporary HOME with its run-control
// file and local tree, a fresh remote area, and that area as the server's disk shows it.
struct drift_site {
    temp_dir home{"drift"};
    std::string local;
    std::string served;
    std::string kind;
    uid_t uid = 0;
    gid_t gid = 0;

    std::string state_file() const { return home / ".parvolen/s"; }

    // extra: more site lines; password: a wrong one to test the refusal.
    void write_rc(const std::string& server_lines, const std::string& extra) {
        write_file(home / ".parvolenrc", "site s\n" + server_lines + "  local " + local + "\n" + extra);
        ::chmod((home / ".parvolenrc").c_str(), 0600);
    }

    run_result run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv{PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + home.path()});
    }

    // A change made behind the program's back, on the server's disk, owned as the server's
    // own files are so that it can delete them later.
    void server_write(const std::string& rel, const std::string& content) const {
        write_file(served + "/" + rel, content);
        for (fs::path p = served + "/" + rel; p.string().size() > served.size();
             p = p.parent_path())
            (void)::chown(p.c_str(), uid, gid);
    }
    void server_remove(const std::string& rel) const { fs::remove_all(served + "/" + rel); }
};

struct peer_case {
    const char* kind;  // "vsftpd", "pure-ftpd", "apache", "nginx"
};

std::string dav_area(running_server& server, const std::string& remote_root) {
    host_spec spec{"127.0.0.1", server.port, DAV_USER, DAV_PASSWORD};
    session_params params;
    params.remote_root = "/";
    params.server = spec;
    std::unique_ptr<remote_session> session;
    if (webdav_ops.open(params, {}, session) != 0) return "could not connect";
    int made = session->dir_create(remote_root);
    session->finish();
    return made == 0 ? "" : session->last_error();
}

class DriftCli : public ::testing::TestWithParam<peer_case> {
protected:
    // Sets up the site on the case's server; false (test skipped or failed) when the
    // server cannot run here.
    bool open_site(const std::string& extra = "", const std::string& password = "") {
        site.kind = GetParam().kind;
        site.local = site.home / "site";
        fs::create_directories(site.local);
        fs::create_directories(site.home / ".parvolen");
        static int serial = 0;
        const std::string tag = "drift" + std::to_string(++serial);
        if (site.kind == "vsftpd" || site.kind == "pure-ftpd") {
            std::string why;
            ftp_server* server = ftp_server_get(site.kind, &why);
            if (!server) return missing(why);
            std::string remote = server->make_area(tag, &site.served);
            site.uid = server->uid;
            site.gid = server->gid;
            site.write_rc("  server 127.0.0.1\n  port " + std::to_string(server->port) +
                              "\n  username " + server->user + "\n  password " +
                              (password.empty() ? server->password : password) +
                              "\n  remote " + remote + "\n",
                          extra);
            return true;
        }
        std::string why;
        running_server* server =
            shared_server(site.kind == "apache" ? peer_apache : peer_nginx, why);
        if (!server) return missing(why);
        const std::string root = site.kind == "apache" ? "/basic/" + tag + "/" : "/" + tag + "/";
        std::string made = dav_area(*server, root);
        EXPECT_EQ("", made);
        site.served = server->docroot + root;
        site.served.pop_back();
        struct stat st {};
        ::stat(site.served.c_str(), &st);
        site.uid = st.st_uid;
        site.gid = st.st_gid;
        site.write_rc("  server 127.0.0.1\n  port " + std::to_string(server->port) +
                          "\n  protocol http\n  username " + DAV_USER + "\n  password \"" +
                          (password.empty() ? DAV_PASSWORD : password) + "\"\n  remote " + root +
                          "\n",
                      extra);
        return true;
    }

    bool missing(const std::string& why) {
        if (peers_required()) {
            ADD_FAILURE() << GetParam().kind << ": " << why;
        } else {
            skipped = why;
        }
        return false;
    }

    void expect_same_trees(const char* step) {
        EXPECT_EQ(tree_snapshot(site.local), tree_snapshot(site.served)) << step;
    }

    drift_site site;
    std::string skipped;
};

#define OPEN_SITE(...)                                   \
    do {                                                 \
        if (!open_site(__VA_ARGS__)) {                   \
            if (!skipped.empty()) GTEST_SKIP() << skipped; \
            return;                                      \
        }                                                \
    } while (0)

bool has(const std::string& text, const std::string& what) {
    return text.find(what) != std::string::npos;
}

// A file the server lost (a colleague removed it) is deleted locally too, and a new page
// is added: the deletion counts as done and the new page is published on the first run.
// Then, with the state file lost, an update over the tree the server already holds
// (directories included) works.
TEST_P(DriftCli, ChangesAlreadyDoneCountAsDone) {
    OPEN_SITE();
    write_file(site.local + "/a.html", "<p>a</p>\n");
    write_file(site.local + "/b.html", "<p>b</p>\n");
    write_file(site.local + "/sub/c.html", "<p>c</p>\n");
    write_file(site.local + "/gone/d.html", "<p>d</p>\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;

    site.server_remove("a.html");
    site.server_remove("gone");
    fs::remove(site.local + "/a.html");
    fs::remove_all(site.local + "/gone");
    write_file(site.local + "/new.html", "<p>new</p>\n");
    r = site.run({"-u", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Deleting a.html: done.")) << r.out;
    EXPECT_TRUE(has(r.out, "Deleting gone/d.html: done.")) << r.out;
    EXPECT_TRUE(has(r.out, "Deleting gone/: done.")) << r.out;
    expect_same_trees("after the lost files");

    // -d shows why a refused deletion counted.
    site.server_remove("b.html");
    fs::remove(site.local + "/b.html");
    r = site.run({"-u", "-d", "24", "s"});  // the FTP and HTTP traces
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "already gone")) << r.err;

    fs::remove(site.state_file());
    r = site.run({"-u", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Creating sub/: done.")) << r.out;
    expect_same_trees("with the state file lost");
    r = site.run({"-l", "s"});
    EXPECT_EQ(0, r.status) << r.out;
}

// A deletion the server refuses while the file is still there stays a failure.
TEST_P(DriftCli, ARealRefusalStaysAFailure) {
    OPEN_SITE();
    write_file(site.local + "/locked/x.html", "x\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    // A directory of the file, not writable by the server's user (a server running as
    // root would not mind).
    if (site.uid == 0) GTEST_SKIP() << site.kind << " writes as root here";
    ::chmod((site.served + "/locked").c_str(), 0555);
    fs::remove_all(site.local + "/locked");
    run_result r = site.run({"-u", "s"});
    ::chmod((site.served + "/locked").c_str(), 0755);
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Deleting locked/x.html: failed:")) << r.out;
}

// Verify: in step after an update; then every kind of drift, in both forms of the
// report; and no connection gives 2.
TEST_P(DriftCli, VerifyReportsEachKindOfDrift) {
    OPEN_SITE();
    write_file(site.local + "/index.html", "<p>home</p>\n");
    write_file(site.local + "/keep.html", "keep\n");
    write_file(site.local + "/dir/lost.html", "lost\n");
    write_file(site.local + "/dir/grown.html", "grown\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    run_result r = site.run({"--verify", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "The remote site matches the state file.")) << r.out;

    site.server_write("stranger.html", "not ours\n");
    site.server_write("dir/parvolen-tmp.keep.html", "half");
    site.server_remove("dir/lost.html");
    site.server_write("dir/grown.html", "grown a lot more\n");
    const auto before = tree_snapshot(site.served);
    r = site.run({"--verify", "s"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "* These items are on the server but not in the state file:\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "/dir/parvolen-tmp.keep.html (left by an interrupted safe upload)"))
        << r.out;
    EXPECT_TRUE(has(r.out, "/stranger.html")) << r.out;
    EXPECT_TRUE(has(r.out, "* These items are in the state file but not on the server:\n"
                           "/dir/lost.html\n"))
        << r.out;
    EXPECT_TRUE(has(r.out, "/dir/grown.html (6 bytes recorded, 17 on the server)")) << r.out;
    EXPECT_TRUE(has(r.out, "The remote site does not match the state file.")) << r.out;

    r = site.run({"--verify", "-ll", "s"});
    EXPECT_EQ(1, r.status) << r.out << r.err;
    EXPECT_EQ(
        "sitestart|s\n"
        "sectstart|unrecorded\n"
        "item|/dir/parvolen-tmp.keep.html|leftover\n"
        "item|/stranger.html\n"
        "sectend|unrecorded\n"
        "sectstart|missing\n"
        "item|/dir/lost.html\n"
        "sectend|missing\n"
        "sectstart|sizediffers\n"
        "item|/dir/grown.html|6|17\n"
        "sectend|sizediffers\n"
        "siteend|outofstep\n",
        r.out);
    EXPECT_EQ(before, tree_snapshot(site.served)) << "verify changed the server";

    // The repair the manual gives for all three: fetch the server's tree into the state
    // file, then update, which makes the server equal the local tree again.
    r = site.run({"-f", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    r = site.run({"-u", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    expect_same_trees("repaired");
    r = site.run({"--verify", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

TEST_P(DriftCli, VerifyWithoutAConnectionIsTwo) {
    // The nginx peer takes anyone: only a closed port refuses there.
    if (std::string(GetParam().kind) == "nginx") {
        OPEN_SITE();
        std::string rc = read_file(site.home / ".parvolenrc");
        const std::size_t at = rc.find("  port ");
        rc.replace(at, rc.find('\n', at) - at, "  port " + std::to_string(pick_free_port()));
        write_file(site.home / ".parvolenrc", rc);
        write_file(site.local + "/index.html", "x\n");
        run_result r = site.run({"--verify", "s"});
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_TRUE(has(r.out, "Could not connect to remote host.")) << r.out;
        return;
    }
    OPEN_SITE("", "wrong-password");
    write_file(site.local + "/index.html", "x\n");
    run_result r = site.run({"--verify", "s"});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Could not authorise user on server.")) << r.out;
}

// Safe uploads: new and changed files arrive under their names and nothing else is left;
// a leftover of an earlier interrupted upload is replaced; nooverwrite still works.
TEST_P(DriftCli, SafeUploadRenamesOverTheTarget) {
    OPEN_SITE("  safe-upload\n");
    write_file(site.local + "/index.html", "<p>first</p>\n");
    write_file(site.local + "/sub/page.html", "<p>page</p>\n");
    run_result r = site.run({"-u", "s"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    expect_same_trees("first upload");

    site.server_write("sub/parvolen-tmp.page.html", "left over from a cut upload");
    write_file(site.local + "/index.html", "<p>second, longer</p>\n");
    write_file(site.local + "/sub/page.html", "<p>page 2</p>\n");
    r = site.run({"-u", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    expect_same_trees("over existing files and a leftover");
    EXPECT_EQ(0, site.run({"--verify", "s"}).status);
}

TEST_P(DriftCli, SafeUploadWithNooverwrite) {
    OPEN_SITE("  safe-upload\n  nooverwrite\n");
    write_file(site.local + "/index.html", "<p>first</p>\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    write_file(site.local + "/index.html", "<p>second, longer</p>\n");
    run_result r = site.run({"-u", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    expect_same_trees("changed under nooverwrite");
}

// Fetch reads the server's tree into the state file, on either protocol: afterwards the
// list of a local tree equal to the server's has nothing to upload, and a name that
// cannot be a local path is left out with a warning.
TEST_P(DriftCli, FetchRecordsTheServersTree) {
    OPEN_SITE();
    write_file(site.local + "/index.html", "<p>home</p>\n");
    write_file(site.local + "/a b/c.txt", "c\n");
    write_file(site.local + "/a b/deep/d.txt", "dd\n");
    ASSERT_EQ(0, site.run({"-u", "s"}).status);
    // The FTP listing has no way to carry a line break in a name; a PROPFIND answer has.
    const bool dav = site.kind == "apache" || site.kind == "nginx";
    if (dav) site.server_write("a b/line\nbreak.txt", "x");
    fs::remove(site.state_file());
    run_result r = site.run({"-f", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_TRUE(has(r.out, "Fetch completed successfully.")) << r.out;
    if (dav) {
        EXPECT_TRUE(has(r.err, "line?break.txt")) << r.err;
    }
    std::string state = read_file(site.state_file());
    for (const char* name : {"/index.html", "/a b/c.txt", "/a b/deep/d.txt", "/a b/deep"})
        EXPECT_TRUE(has(state, name)) << name << "\n" << state;
    EXPECT_FALSE(has(state, "break")) << state;
    r = site.run({"--verify", "s"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

const peer_case ALL_PEERS[] = {{"vsftpd"}, {"pure-ftpd"}, {"apache"}, {"nginx"}};

INSTANTIATE_TEST_SUITE_P(Peers, DriftCli, ::testing::ValuesIn(ALL_PEERS),
                         [](const ::testing::TestParamInfo<peer_case>& p) {
                             std::string name = p.param.kind;
                             for (char& c : name)
                                 if (c == '-') c = '_';
                             return name;
                         });

}  // namespace
