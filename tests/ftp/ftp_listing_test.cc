#include <gtest/gtest.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "ftp/ftp.h"
#include "ftp_fake_server.h"
#include "test_util.h"

namespace {

using lines = std::vector<std::string>;

// "dir/name" for a file, "dir/name/" for a directory, with the size of files: the
// listing's entries in a form easy to compare.
std::vector<std::string> parse(const std::string& root, const lines& listing) {
    ftp_listing_parser p;
    p.root = root;
    for (const auto& l : listing) ftp_listing_line(p, l + "\r\n");
    std::vector<listing_entry> out;
    ftp_listing_take(p, out);
    std::vector<std::string> got;
    // Appended rather than " " + std::to_string(): g++ 12 at -O3 reports a false overlap
    // (-Wrestrict) inside the inlined operator+.
    for (const auto& e : out)
        got.push_back(
            e.directory + e.filename +
            (e.dir ? std::string("/")
                   : std::string(" ").append(std::to_string(static_cast<long long>(e.size)))));
    return got;
}

const char* const DOT = "drwxr-xr-x    3 1000     1000         4096 Jan 01 12:00 .";
const char* const DOTDOT = "drwxr-xr-x    3 1000     1000         4096 Jan 01 12:00 ..";

std::string file_line(const std::string& name, int size = 5) {
    return "-rw-r--r--    1 1000     1000     " + std::to_string(size) + " Jan 01 12:00 " + name;
}
std::string dir_line(const std::string& name) {
    return "drwxr-xr-x    2 1000     1000         4096 Jan 01 12:00 " + name;
}

TEST(FtpListing, OrderFilesReversedThenDirectories) {
    EXPECT_EQ(
        (lines{"b 5", "a 5", "sub/"}),
        parse("/www/", {"total 3", DOT, DOTDOT, dir_line("sub"), file_line("a"), file_line("b")}));
    EXPECT_EQ((lines{}), parse("/www/", {"total 0", DOT, DOTDOT}));
}

// The same tree as three servers list it: proftpd writes the subdirectory headers under
// the root as given, vsftpd and pure-ftpd with a doubled slash, and vsftpd also starts
// with a header for the root itself before any blank line.
TEST(FtpListing, ServerHeaderStylesGiveTheSamePaths) {
    const lines expected{"a/b/deep.txt 5", "a/in-a.txt 5", "top.html 5", "a/", "a/b/"};
    const lines proftpd{DOT, DOTDOT, dir_line("a"),        file_line("top.html"), "", "/www/a:",
                        DOT, DOTDOT, dir_line("b"),        file_line("in-a.txt"), "", "/www/a/b:",
                        DOT, DOTDOT, file_line("deep.txt")};
    const lines vsftpd{"/www/:",     DOT, DOTDOT, dir_line("a"),        file_line("top.html"), "",
                       "/www//a:",   DOT, DOTDOT, dir_line("b"),        file_line("in-a.txt"), "",
                       "/www//a/b:", DOT, DOTDOT, file_line("deep.txt")};
    const lines pureftpd{
        DOT, DOTDOT, dir_line("a"),        file_line("top.html"), "", "/www//a:",   "",
        DOT, DOTDOT, dir_line("b"),        file_line("in-a.txt"), "", "/www//a/b:", "",
        DOT, DOTDOT, file_line("deep.txt")};
    EXPECT_EQ(expected, parse("/www/", proftpd));
    EXPECT_EQ(expected, parse("/www/", vsftpd));
    EXPECT_EQ(expected, parse("/www/", pureftpd));
    // A root given without its slash, the server root, and a relative root.
    EXPECT_EQ(expected, parse("/www", vsftpd));
    lines at_top = vsftpd;
    for (auto& l : at_top)
        if (l.rfind("/www/", 0) == 0) l = l.substr(4);
    EXPECT_EQ(expected, parse("/", at_top));
    lines relative = proftpd;
    for (auto& l : relative)
        if (l.rfind("/www/", 0) == 0) l = l.substr(1);
    EXPECT_EQ(expected, parse("www/", relative));
}

// Names and headers come from the server: nothing it lists may name a place outside the
// site once it is joined to the local root.
TEST(FtpListing, HostileNamesAndHeadersAreSkipped) {
    EXPECT_EQ((lines{"ok 5", "sub/"}),
              parse("/www/", {dir_line("sub"), file_line("../../etc/passwd"), file_line(".."),
                              dir_line("a/b"), dir_line(".."), file_line("x/y"), file_line("ok")}));
    // Entries under a header that is not below the root, or climbs out of it, are dropped
    // with it; a good header afterwards applies again.
    EXPECT_EQ((lines{"sub/good 5", "sub/"}),
              parse("/www/", {dir_line("sub"), "", "/etc:", file_line("passwd"), "", "/www/../etc:",
                              file_line("shadow"), "", "/www/sub/../..:", file_line("x"), "",
                              "/wwwx/a:", file_line("y"), "", "/www/sub:", file_line("good")}));
}

TEST(FtpListing, UnusualLines) {
    EXPECT_EQ((lines{"plain 7", "exe 9", "with  spaces.txt 11"}),
              parse("/www/", {"/www:",  // before any blank line: not a header, not an entry
                              file_line("with  spaces.txt", 11), file_line("exe*", 9),
                              "lrwxrwxrwx 1 u g 4 Jan 01 12:00 link -> plain",
                              "crw-r--r-- 1 u g 4 Jan 01 12:00 dev", "-rw-r--r-- 1 u g", "d",
                              "-rw-r--r-- 1 u g notanumber Jan 01 12:00 odd",
                              "-rw-r--r-- 1 u g 5 Jan 01 12:00 *", file_line("plain", 7)}));
    // After the first blank line any line ending in ":" is a header; this one is not below
    // the root, so what follows it is dropped.
    EXPECT_EQ((lines{}), parse("/www/", {"", file_line("odd:"), file_line("x", 1)}));
    // Sizes beyond 32 bits are kept.
    EXPECT_EQ((lines{"big 5000000000"}),
              parse("/www/", {"-rw-r--r-- 1 u g 5000000000 Jan 01 2024 big"}));
}

// One fetch against a scripted server: the listing over a data connection, then one MDTM
// per file; a file without a usable time fails the whole fetch.
TEST(FtpFetch, ListingThenModificationTimes) {
    ftp_state conn;
    struct fetch_case {
        const char* name;
        std::string mdtm_reply;
        int result;
    };
    for (const fetch_case& c : {fetch_case{"ok", "213 20240102030405\r\n", 0},
                                fetch_case{"fraction", "213 20240102030405.5\r\n", -1},
                                fetch_case{"unsupported", "500 Unknown command\r\n", -1}}) {
        SCOPED_TRACE(c.name);
        command_log log;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            fake_data_port data;
            if (fake_until(fd, log, "PASV").empty()) return;
            peer_write(fd, data.reply());
            int dfd = data.accept_one();
            fake_read_command(fd, log);
            peer_write(fd, "150 Here comes the listing\r\n");
            peer_write(dfd, "total 2\r\n" + file_line("a.html", 3) + "\r\n" + dir_line("img") +
                                "\r\n\r\n/www/img:\r\n" + file_line("logo.png", 9) + "\r\n");
            ::close(dfd);
            peer_write(fd, "226 Done\r\n");
            for (;;) {
                std::string cmd = fake_read_command(fd, log);
                if (cmd.empty()) return;
                peer_write(fd, c.mdtm_reply);
            }
        });
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        std::vector<listing_entry> out;
        EXPECT_EQ(c.result, ftp_fetch_listing(conn, "/www/", out));
        conn.control.reset();
        conn.connected = false;
        peer.join();
        if (c.result == 0) {
            ASSERT_EQ(3u, out.size());
            EXPECT_EQ("img/", out[0].directory);
            EXPECT_EQ("logo.png", out[0].filename);
            EXPECT_EQ(9, out[0].size);
            EXPECT_EQ(1704164645, out[0].mtime);
            EXPECT_EQ("a.html", out[1].filename);
            EXPECT_EQ(1, out[2].dir);
            EXPECT_EQ((lines{"USER fred", "PASS secret", "PASV", "LIST -laR /www/",
                             "MDTM /www/img/logo.png", "MDTM /www/a.html"}),
                      log.lines());
        } else {
            // The walk stops at the first file without a time.
            EXPECT_EQ("MDTM /www/img/logo.png", log.lines().back());
        }
    }
}

TEST(FtpFetch, ListingWithoutFinalReplyOrRefusedFails) {
    ftp_state conn;
    for (std::string final_reply : {"426 Aborted\r\n", ""}) {
        command_log log;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            fake_data_port data;
            if (fake_until(fd, log, "PASV").empty()) return;
            peer_write(fd, data.reply());
            int dfd = data.accept_one();
            fake_read_command(fd, log);
            peer_write(fd, "150 Listing\r\n");
            peer_write(dfd, file_line("a") + "\r\n");
            ::close(dfd);
            peer_write(fd, final_reply);
        });
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        std::vector<listing_entry> out;
        EXPECT_EQ(-1, ftp_fetch_listing(conn, "/www/", out));
        conn.control.reset();
        conn.connected = false;
        peer.join();
    }
}

}  // namespace
