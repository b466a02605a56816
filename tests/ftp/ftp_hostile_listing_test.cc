// Fetch followed by synchronize against a server whose listing tries to name places outside
// the site: nothing may be written outside the site's local directory.

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "ftp/ftp.h"
#include "ftp_fake_server.h"
#include "sites/engine.h"
#include "sites/site.h"
#include "sites/sites_fixture.h"
#include "test_util.h"

namespace {

// Builds one long-format listing line; kind is the type character, 'd' for a directory or '-' for
// a file. The size is 8 whatever the name, so it does not match the bodies served later:
// "remote:/www/good.txt" is 20 bytes.
std::string entry(char kind, const std::string& name) {
    return std::string(1, kind) + "rw-r--r--    1 1000     1000            8 Jan 01 12:00 " + name +
           "\r\n";
}

// A server that answers every command sensibly, lists `listing`, and sends "remote:"
// followed by the path for every RETR.
void serve_everything(int fd, command_log& log, const std::string& listing) {
    if (!fake_login(fd, log)) return;
    std::unique_ptr<fake_data_port> data;
    for (;;) {
        std::string c = fake_read_command(fd, log);
        if (c.empty()) return;
        if (c == "PASV") {
            // Each PASV opens a fresh listener and closes the previous one, so a transfer needs
            // its own PASV first; data is null until then.
            data = std::make_unique<fake_data_port>();
            peer_write(fd, data->reply());
        } else if (c.rfind("LIST", 0) == 0 || c.rfind("RETR ", 0) == 0) {
            int dfd = data->accept_one();
            peer_write(fd, "150 Here it comes\r\n");
            // Dropping the five characters of "RETR " leaves the path, so each downloaded file's
            // content shows which remote path was asked for.
            peer_write(dfd, c[0] == 'L' ? listing : "remote:" + c.substr(5));
            ::close(dfd);
            peer_write(fd, "226 Done\r\n");
        } else if (c.rfind("MDTM ", 0) == 0) {
            peer_write(fd, "213 20240102030405\r\n");
        } else if (c == "PWD") {
            peer_write(fd, "257 \"/\"\r\n");
        } else if (c == "QUIT") {
            peer_write(fd, "221 Bye\r\n");
            return;
        } else {
            // CWD ends up here too, so the server accepts any directory and refusing a bad path is
            // left to the client.
            peer_write(fd, "200 OK\r\n");
        }
    }
}

TEST(FtpHostileListing, FetchThenSynchronizeStaysInsideTheSite) {
    // Only sub, good.txt and sub/inner.txt are legitimate. The rest climb out through an entry's
    // name or a section header; the blank line before each header is what lets the parser
    // recognise it.
    const std::string listing =
        entry('d', "sub") + entry('-', "good.txt") + entry('-', "../escape.txt") +
        entry('-', "..") + entry('d', "..") + entry('d', "../../up") + "\r\n" + "/www/sub:\r\n" +
        entry('-', "inner.txt") + "\r\n" + "/www/..:\r\n" + entry('-', "parent.txt") + "\r\n" +
        "/www//sub/../..:\r\n" + entry('-', "grandparent.txt") + "\r\n" + "/etc:\r\n" +
        entry('-', "passwd") + "\r\n" + "/www/sub/../../tmp:\r\n" + entry('-', "tmpfile") + "\r\n";
    command_log log;
    loopback_peer peer([&](int fd, int) { serve_everything(fd, log, listing); }, 2);

    fake_guard guard;
    temp_dir outer;
    temp_dir state;
    // The site sits one level below outer, so a stray "../escape.txt" would land in outer and show
    // up in the snapshot. State has its own directory to stay out of that comparison.
    std::filesystem::create_directories(outer / "site");
    auto s = std::make_unique<site>();
    s->name = "hostile";
    s->server = "127.0.0.1";
    s->port = peer.port();
    s->username = "fred";
    s->password = "secret";
    s->driver = &ftp_ops;
    s->local_root = outer / "site/";
    s->remote_root = "/www/";
    s->state_path = state.path() + "/hostile";

    ASSERT_EQ(ENGINE_OK, engine_fetch(*s, guard.ui));
    ASSERT_EQ(ENGINE_OK, engine_synchronize(*s, guard.ui));
    peer.join();
    // The whole tree must match, so a missing legitimate file fails the test just as an extra one
    // does.
    EXPECT_EQ(
        (std::map<std::string, std::string>{{"site/", ""},
                                            {"site/good.txt", "remote:/www/good.txt"},
                                            {"site/sub/", ""},
                                            {"site/sub/inner.txt", "remote:/www/sub/inner.txt"}}),
        tree_snapshot(outer.path()));
}

}  // namespace
