// The real parvolen binary keeping sites on real WebDAV servers: after every update the
// server's tree equals the local tree byte for byte, and synchronize repairs local damage.

#include <gtest/gtest.h>
#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "http/http.h"
#include "http/http_fake.h"
#include "peers/http_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"

namespace {

struct DavUpdateCli : ::testing::Test {
    temp_dir home{"davhome"};
    http_connection conn;
    std::string apache_why, nginx_why, proxy_why;
    running_server* apache() { return shared_server(peer_apache, apache_why); }
    running_server* nginx() { return shared_server(peer_nginx, nginx_why); }
    running_server* proxy() { return shared_server(peer_tinyproxy, proxy_why); }
    void TearDown() override { http_reset(conn); }

    std::string local() { return home / "site"; }

    // HOME points to the temporary directory, so the child finds the run-control file written here
    // and not the one of the user running the tests.
    run_result parvolen(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + home.path()});
    }

    // Writes the run-control file for one WebDAV site and creates its remote root.
    void define_site(const running_server& server, const std::string& remote_root,
                     const running_server* via = nullptr, const std::string& host = "127.0.0.1") {
        // The options belong to a single site block that ends with a newline, which lets
        // four_connections() append another option. The checkmoved option goes with round_trip(),
        // which expects a renamed file to be reported as moved.
        std::string rc = "site web\n  server " + host + "\n  port " + std::to_string(server.port) +
                         "\n  protocol http\n  username " + DAV_USER + "\n  password \"" +
                         DAV_PASSWORD + "\"\n  remote " + remote_root + "\n  local " + local() +
                         "\n  checkmoved\n";
        if (via) rc += "  proxy-server 127.0.0.1\n  proxy-port " + std::to_string(via->port) + "\n";
        // The file contains a password, so its mode is then narrowed to owner read and write.
        write_file(home / ".parvolenrc", rc);
        ::chmod((home / ".parvolenrc").c_str(), 0600);
        std::filesystem::create_directories(home / ".parvolen");
        host_spec spec{"127.0.0.1", server.port, DAV_USER, DAV_PASSWORD};
        session_params params;
        params.remote_root = "/";
        params.server = spec;
        std::unique_ptr<remote_session> session;
        ASSERT_EQ(0, webdav_ops.open(params, {}, session));
        ASSERT_EQ(0, session->dir_create(remote_root)) << session->last_error();
        session->finish();
    }

    // Runs one update and requires both trees to be equal afterwards. The output is returned
    // because equal trees do not show how the program got there, and callers check that in the
    // text.
    std::string update_matches(const std::string& disk_root, const char* step) {
        run_result r = parvolen({"-u", "web"});
        EXPECT_EQ(0, r.status) << step << "\n" << r.out << r.err;
        EXPECT_EQ(tree_snapshot(local()), tree_snapshot(disk_root)) << step << "\n" << r.out;
        return r.out;
    }

    // First upload, changes with a moved file, then local damage repaired by synchronize.
    void round_trip(const std::string& disk_root) {
        std::string big(300000, '\0');
        // The bytes repeat every 251 positions, a prime length, so a block lost or displaced by a
        // power of two changes the content. For example, index 9 gives 279 % 251 = 28.
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
        write_file(local() + "/index.html", "<h1>home</h1>\n");
        write_file(local() + "/with space.html", "spaces\n");
        write_file(local() + "/per%25cent #1?.txt", "percent, hash, question\n");
        write_file(local() +
                       "/\xc3\xbc"
                       "tf8 \xc3\xa9/\xc3\xb1.txt",
                   "utf-8\n");
        write_file(local() + "/dir a/b/c.bin", big);
        write_file(local() + "/move me/x.txt", "I move\n");
        write_file(local() + "/empty", "");
        // A rename keeps the modification time, so x.txt still carries this fixed value when it
        // turns up in its new directory.
        set_mtime(local() + "/move me/x.txt", 1500000000);
        update_matches(disk_root, "first upload");

        write_file(local() + "/index.html", "<h1>home, longer now</h1>\n");
        write_file(local() + "/new file.txt", "new\n");
        std::filesystem::remove(local() + "/per%25cent #1?.txt");
        std::filesystem::rename(local() + "/move me/x.txt", local() + "/dir a/x.txt");
        // remove() deletes a directory only when it is empty, so the file has to be renamed out of
        // it first.
        std::filesystem::remove(local() + "/move me");
        // The listing runs before the update and must not record the changes as done, since the
        // update still has to carry them out.
        run_result listing = parvolen({"-l", "web"});
        EXPECT_NE(std::string::npos, listing.out.find("x.txt")) << listing.out;
        std::string out = update_matches(disk_root, "changes");
        // Deleting and uploading again would give the same trees; only this line proves that the
        // file was moved.
        EXPECT_NE(std::string::npos, out.find("Moving move me/x.txt->dir a/: done.")) << out;

        // Taken before the damage, as the state to be restored. The three edits cover a changed, a
        // missing and an extra file.
        auto remote = tree_snapshot(disk_root);
        write_file(local() + "/with space.html", "damaged locally\n");
        std::filesystem::remove(local() + "/dir a/b/c.bin");
        write_file(local() + "/stray.txt", "not on the server\n");
        run_result r = parvolen({"-s", "web"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(remote, tree_snapshot(local())) << r.out;
        // Synchronizing works in one direction: the damage must not reach the server.
        EXPECT_EQ(remote, tree_snapshot(disk_root));
    }

    // Four connections: a first upload, a small change that removes a directory, and a
    // synchronize; every change printed as one whole line.
    void four_connections(const std::string& disk_root) {
        write_file(home / ".parvolenrc", read_file(home / ".parvolenrc") + "  connections 4\n");
        for (int i = 0; i < 120; ++i) {
            // Since 4 and 3 have no common factor, the files spread evenly over 12 directories,
            // ten in each. File 7 becomes d3/e1/f7.html with 1000 + 679 = 1679 bytes of 'h'.
            write_file(local() + "/d" + std::to_string(i % 4) + "/e" + std::to_string(i % 3) +
                           "/f" + std::to_string(i) + ".html",
                       std::string(static_cast<std::size_t>(1000 + 97 * i), 'a' + i % 26));
        }
        std::string out = update_matches(disk_root, "first upload");
        std::size_t lines = 0;
        // Each pass jumps to the next match and then steps one character on, so no match is
        // counted twice. The total must be exactly 120, one per file, so directory creation must
        // not add to it.
        for (std::size_t at = 0; (at = out.find("] done.\n", at)) != std::string::npos; ++at)
            ++lines;
        EXPECT_EQ(120u, lines) << out;
        EXPECT_EQ(std::string::npos, out.find("[Uploading")) << out;

        write_file(local() + "/d0/e0/f0.html", "changed\n");
        // Takes away 30 files in three subdirectories, so the update has to delete nested
        // collections along with their content.
        std::filesystem::remove_all(local() + "/d3");
        update_matches(disk_root, "changes");

        auto remote = tree_snapshot(disk_root);
        // Another 30 files and their directories must be fetched back over several connections.
        std::filesystem::remove_all(local() + "/d1");
        run_result r = parvolen({"-s", "web"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(remote, tree_snapshot(local())) << r.out;
    }
};

TEST_F(DavUpdateCli, ApacheBasic) {
    REQUIRE_SERVER(apache(), apache_why);
    define_site(*apache(), "/basic/cli/");
    round_trip(apache()->docroot + "/basic/cli");
}

// A file that becomes a collection and a collection (with what it holds) that becomes a
// file: the old kind goes first, then the new one is made, and the trees match.
TEST_F(DavUpdateCli, ApacheKindChanges) {
    REQUIRE_SERVER(apache(), apache_why);
    define_site(*apache(), "/basic/kinds/");
    const std::string disk = apache()->docroot + "/basic/kinds";
    write_file(local() + "/x", "a file\n");
    write_file(local() + "/d/deep/in.html", "in\n");
    update_matches(disk, "first upload");
    std::filesystem::remove(local() + "/x");
    write_file(local() + "/x/y.html", "now a collection\n");
    std::filesystem::remove_all(local() + "/d");
    write_file(local() + "/d", "now a file\n");
    std::string out = update_matches(disk, "kinds changed");
    EXPECT_LT(out.find("Deleting x: done."), out.find("Creating x/: done.")) << out;
    EXPECT_LT(out.find("Deleting d/: done."), out.find("Uploading d: [")) << out;
    EXPECT_EQ(0, parvolen({"-l", "web"}).status);
}

TEST_F(DavUpdateCli, ApacheDigest) {
    REQUIRE_SERVER(apache(), apache_why);
    define_site(*apache(), "/digest/cli/");
    round_trip(apache()->docroot + "/digest/cli");
}

TEST_F(DavUpdateCli, Nginx) {
    REQUIRE_SERVER(nginx(), nginx_why);
    define_site(*nginx(), "/cli/");
    round_trip(nginx()->docroot + "/cli");
}

TEST_F(DavUpdateCli, ApacheFourConnections) {
    REQUIRE_SERVER(apache(), apache_why);
    // Each test has its own remote directory, because the servers are shared and files stay there
    // after a test.
    define_site(*apache(), "/digest/par/");
    four_connections(apache()->docroot + "/digest/par");
}

TEST_F(DavUpdateCli, NginxFourConnections) {
    REQUIRE_SERVER(nginx(), nginx_why);
    define_site(*nginx(), "/par/");
    four_connections(nginx()->docroot + "/par");
}

TEST_F(DavUpdateCli, ApacheThroughTinyproxy) {
    REQUIRE_SERVER(apache(), apache_why);
    REQUIRE_SERVER(proxy(), proxy_why);
    // Only the program goes through the proxy; the trees are still compared on Apache's own disk.
    define_site(*apache(), "/digest/viaproxy/", proxy());
    round_trip(apache()->docroot + "/digest/viaproxy");
}

// The same servers on [::1]: by address and by a name that resolves to ::1 first, Basic
// and Digest, directly and through the proxy (which reaches the origin over IPv6). The
// servers refuse a request whose Host field is not bracketed.
TEST_F(DavUpdateCli, OverIpv6) {
    REQUIRE_SERVER(apache(), apache_why);
    REQUIRE_SERVER(nginx(), nginx_why);
    REQUIRE_SERVER(proxy(), proxy_why);
    struct ipv6_case {
        const char* tag;
        running_server* server;
        std::string area;  // below the server's root
        bool via_proxy;
    };
    const ipv6_case cases[] = {
        {"apache basic", apache(), "basic/v6", false},
        {"apache digest", apache(), "digest/v6", false},
        {"nginx", nginx(), "v6", false},
        {"apache digest through tinyproxy", apache(), "digest/v6proxy", true},
    };
    bool localhost_v6 = false;
    {
        struct addrinfo hints {};
        hints.ai_socktype = SOCK_STREAM;
        struct addrinfo* res = nullptr;
        // Only the first address counts. If that is not IPv6, the localhost pass is skipped and
        // the ::1 pass still runs.
        if (::getaddrinfo("localhost", nullptr, &hints, &res) == 0 && res) {
            localhost_v6 = res->ai_family == AF_INET6;
            ::freeaddrinfo(res);
        }
    }
    for (const char* host : {"::1", "localhost"}) {
        if (std::string(host) == "localhost" && !localhost_v6) continue;  // /etc/hosts lacks ::1
        for (const ipv6_case& c : cases) {
            SCOPED_TRACE(std::string(c.tag) + " at " + host);
            // Leftover files or recorded state would keep the next pass from being a true first
            // upload. On the first pass nothing exists yet, which remove_all() accepts.
            std::filesystem::remove_all(local());
            std::filesystem::remove_all(home / ".parvolen");
            // Keeps the two hosts apart on the server: basic/v6a for ::1 and basic/v6n for
            // localhost.
            std::string area = c.area + (std::string(host) == "::1" ? "a" : "n");
            define_site(*c.server, "/" + area + "/", c.via_proxy ? proxy() : nullptr, host);
            round_trip(c.server->docroot + "/" + area);
            // EXPECT failures do not leave round_trip() or this loop by themselves, so the test
            // stops here after the first failing case.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// symlinks maintain on servers that keep no references (MKREF answered 501 by Apache, 405 by
// nginx): every link is
// a failed change (status 1) with the server's answer, the files still go up, and the user
// is told once per run, with one connection or several, what to set instead.
TEST_F(DavUpdateCli, LinksOnServersWithoutReferences) {
    REQUIRE_SERVER(apache(), apache_why);
    REQUIRE_SERVER(nginx(), nginx_why);
    struct links_case {
        const char* tag;
        running_server* server;
        std::string root;
        int connections;
        std::string answer;
    };
    const links_case cases[] = {
        {"apache", apache(), "/basic/links/", 1, "HTTP/1.1 501 Not Implemented"},
        {"apache, 4 connections", apache(), "/digest/links4/", 4, "HTTP/1.1 501 Not Implemented"},
        {"nginx", nginx(), "/links/", 1, "HTTP/1.1 405 Not Allowed"},
        {"nginx, 4 connections", nginx(), "/links4/", 4, "HTTP/1.1 405 Not Allowed"},
    };
    for (const links_case& c : cases) {
        SCOPED_TRACE(c.tag);
        const std::string advice =
            "' cannot keep symbolic links: it answered \"" + c.answer + "\" to the first one.";
        std::filesystem::remove_all(local());
        std::filesystem::remove_all(home / ".parvolen");
        define_site(*c.server, c.root);
        write_file(home / ".parvolenrc",
                   read_file(home / ".parvolenrc") + "  symlinks maintain\n  connections " +
                       std::to_string(c.connections) + "\n");
        write_file(local() + "/index.html", "home\n");
        for (const char* name : {"a", "b", "c"})
            ASSERT_EQ(0, ::symlink("index.html", (local() + "/" + name).c_str()));
        for (int run = 0; run < 2; ++run) {
            run_result r = parvolen({"-u", "web"});
            EXPECT_EQ(1, r.status) << r.out << r.err;
            for (const char* name : {"a", "b", "c"}) {
                EXPECT_NE(std::string::npos,
                          r.out.find(std::string("Uploading ") + name + ": [] failed:\n" +
                                     c.answer + "\n"))
                    << name << "\n" << r.out;
            }
            std::size_t told = 0;
            for (std::size_t at = r.err.find(advice); at != std::string::npos;
                 at = r.err.find(advice, at + 1))
                ++told;
            EXPECT_EQ(1u, told) << r.err;
            EXPECT_EQ(0u, r.err.find("parvolen: the server of site `web" + advice)) << r.err;
            EXPECT_NE(std::string::npos,
                      r.err.find("Use `symlinks follow' (upload what each link points to) or "
                                 "`symlinks ignore' in the site; until then every link fails.\n"))
                << r.err;
            EXPECT_EQ("home\n", read_file(c.server->docroot + c.root + "index.html"));
        }
    }
}

// A wrong password is a refused login, as over FTP: one message, status 2, no change tried,
// with Basic and with Digest.
TEST_F(DavUpdateCli, WrongPasswordIsARefusedLogin) {
    REQUIRE_SERVER(apache(), apache_why);
    for (const char* area : {"basic", "digest"}) {
        SCOPED_TRACE(area);
        const std::string root = std::string("/") + area + "/badpw/";
        // Creating the remote root needs the valid login, so the password is spoiled only
        // afterwards. Each pass writes the file anew, which brings the valid password back.
        define_site(*apache(), root);
        std::string rc = read_file(home / ".parvolenrc");
        rc.replace(rc.find(DAV_PASSWORD), std::string(DAV_PASSWORD).size(), "wrong");
        write_file(home / ".parvolenrc", rc);
        write_file(local() + "/f.txt", "x\n");
        run_result r = parvolen({"-u", "web"});
        EXPECT_EQ(2, r.status) << r.out << r.err;
        // The whole standard output is compared, so a second message or any sign of an attempted
        // change fails the test.
        EXPECT_EQ("parvolen: Updating site `web' (on 127.0.0.1 in " + root +
                      ")\nparvolen: Error: Could not authorise user on server.\n",
                  r.out);
        // This is the password the program was given, and it must not show up in either output
        // stream.
        EXPECT_EQ(std::string::npos, (r.out + r.err).find("wrong")) << r.out << r.err;
        EXPECT_FALSE(path_exists(apache()->docroot + root + "f.txt"));
    }
}

// Apache's default DirectoryIndex answers PROPFIND on a collection holding index.html with
// 405: fetch and verify fail naming the collection and the answer, say what to change, and
// leave the state file as it was.
TEST_F(DavUpdateCli, DirectoryIndexRefusalIsExplained) {
    REQUIRE_SERVER(apache(), apache_why);
    define_site(*apache(), "/indexed/site/");
    write_file(local() + "/notes.txt", "notes\n");
    write_file(local() + "/about/index.html", "<h1>about</h1>\n");
    run_result r = parvolen({"-u", "web"});
    ASSERT_EQ(0, r.status) << r.out << r.err;
    const std::string state = read_file(home / ".parvolen/web");
    const std::string reason =
        "parvolen: Could not list the collection /indexed/site/about/: the server answered "
        "\"HTTP/1.1 405 Method Not Allowed\" (Apache refuses PROPFIND on a collection holding "
        "its index page: set \"DirectoryIndex disabled\" in the WebDAV area of its "
        "configuration)\n";
    r = parvolen({"-f", "web"});
    EXPECT_NE(0, r.status);
    EXPECT_EQ(
        "parvolen: Fetching site `web' (on 127.0.0.1 in /indexed/site/)\n"
        "parvolen: Failed to fetch file listing.\n",
        r.out);
    EXPECT_EQ(reason, r.err);
    EXPECT_EQ(state, read_file(home / ".parvolen/web"));
    r = parvolen({"--verify", "web"});
    EXPECT_EQ(2, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("parvolen: Failed to fetch file listing.\n")) << r.out;
    EXPECT_EQ(reason, r.err);
}

}  // namespace
