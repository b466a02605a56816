#include <gtest/gtest.h>
#include <sys/socket.h>

#include <map>
#include <set>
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

// A directory listed as an entry whose own section never comes was not recursed into:
// vsftpd without ls_recurse_enable ignores -R, pure-ftpd stops at its depth limit.
TEST(FtpListing, DirectoriesWithoutTheirSectionAreFound) {
    auto unlisted = [](const lines& listing) {
        ftp_listing_parser p;
        p.root = "/www/";
        for (const auto& l : listing) ftp_listing_line(p, l + "\r\n");
        return ftp_listing_unlisted(p);
    };
    EXPECT_EQ((lines{}), unlisted({"/www/:", DOT, DOTDOT, dir_line("a"), file_line("top"), "",
                                   "/www//a:", DOT, DOTDOT, dir_line("b"), "", "/www//a/b:"}));
    EXPECT_EQ((lines{"a/", "c/"}),
              unlisted({DOT, DOTDOT, dir_line("a"), file_line("top"), dir_line("c")}));
    EXPECT_EQ((lines{"a/b/"}), unlisted({dir_line("a"), "", "/www//a:", dir_line("b")}));
    // Dropped names are no directories to look for.
    EXPECT_EQ((lines{}), unlisted({dir_line(".."), dir_line("x/y"), "", "/etc:", dir_line("z")}));
}

// A directory read on its own: its lines belong to it, and a section read again replaces
// what came the first time.
TEST(FtpListing, SectionsReadOnTheirOwn) {
    ftp_listing_parser p;
    p.root = "/www/";
    // Output that stopped inside a/ while the headers went on (pure-ftpd past its limit).
    for (const auto& l : {dir_line("a"), file_line("top"), std::string(), std::string("/www//a:"),
                          file_line("cut-"), std::string(), std::string("/www//a/b:"),
                          std::string()})
        ftp_listing_line(p, l);
    EXPECT_EQ((lines{"a/", "a/b/"}), ftp_listing_cut_sections(p));
    ftp_listing_drop_section(p, "a/");
    ftp_listing_drop_section(p, "a/b/");
    EXPECT_EQ((lines{"a/"}), ftp_listing_unlisted(p));
    ftp_listing_begin_section(p, "a/");
    for (const auto& l : {std::string("total 2"), std::string(DOT), file_line("whole", 9),
                          dir_line("b")})
        ftp_listing_line(p, l);
    EXPECT_EQ((lines{"a/b/"}), ftp_listing_unlisted(p));
    std::vector<listing_entry> out;
    ftp_listing_take(p, out);
    lines got;
    for (const auto& e : out) got.push_back(e.directory + e.filename + (e.dir ? "/" : ""));
    EXPECT_EQ((lines{"a/whole", "top", "a/", "a/b/"}), got);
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
            if (!fake_login(fd, log) || !fake_enter_root(fd, log)) return;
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
            EXPECT_EQ((lines{"USER fred", "PASS secret", "PWD", "CWD /www/", "CWD /", "PASV",
                             "LIST -laR /www/", "MDTM /www/img/logo.png", "MDTM /www/a.html"}),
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
            if (!fake_login(fd, log) || !fake_enter_root(fd, log)) return;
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

// The tree a fetch recorded: "dir/name" for files, "dir/name/" for directories.
lines fetched(const std::vector<listing_entry>& out) {
    lines got;
    for (const auto& e : out) got.push_back(e.directory + e.filename + (e.dir ? "/" : ""));
    return got;
}

lines list_commands(command_log& log) {
    lines got;
    for (const auto& l : log.lines())
        if (l.rfind("LIST", 0) == 0) got.push_back(l);
    return got;
}

std::string listing_text(const lines& listing) {
    std::string text;
    for (const auto& l : listing) text += l + "\r\n";
    return text;
}

// Listings that cannot be taken for the server's tree as they come: a root the server
// lacks (vsftpd lists it as nothing, with a 226), a directory it cannot open, a server
// that does not recurse (vsftpd's default) or cuts the listing short (pure-ftpd's
// LimitRecursion). Each ends either with the whole tree, read a directory at a time where
// needed, or with a failure that says what could not be read.
TEST(FtpFetch, ListingsThatCannotBeTakenAsTheyCome) {
    const std::string failed_to_open = "226 Transfer done (but failed to open directory).\r\n";
    const std::set<std::string> www{"/www/", "/www/img/", "/www/docs/", "/www/docs/deep/"};
    const std::string top = listing_text(
        {"total 3", DOT, DOTDOT, file_line("a.html"), dir_line("img"), dir_line("docs")});
    const std::map<std::string, fake_listing> one_by_one{
        {"LIST -la /www/", {top}},
        {"LIST -la /www/img/", {listing_text({DOT, DOTDOT, file_line("logo.png")})}},
        {"LIST -la /www/docs/", {listing_text({DOT, DOTDOT, dir_line("deep")})}},
        {"LIST -la /www/docs/deep/", {listing_text({DOT, DOTDOT, file_line("page.html")})}}};
    const lines whole_tree{"docs/deep/page.html", "img/logo.png", "a.html",
                           "img/",                "docs/",        "docs/deep/"};
    const lines lists_one_by_one{"LIST -laR /www/", "LIST -la /www/img/", "LIST -la /www/docs/",
                                 "LIST -la /www/docs/deep/"};
    auto with = [](std::map<std::string, fake_listing> m, const std::string& command,
                   fake_listing l) {
        m[command] = std::move(l);
        return m;
    };
    struct listing_case {
        const char* name;
        std::set<std::string> dirs;
        std::map<std::string, fake_listing> listings;
        int result;
        lines tree;       // when it succeeds
        std::string why;  // when it fails
        lines lists;      // the LIST commands sent
    };
    const listing_case cases[] = {
        {"missing root",
         {},
         {{"LIST -laR /www/", {"", failed_to_open}}},
         -1,
         {},
         "Could not enter the remote directory /www/: 550 Failed to change directory.",
         {}},
        {"root it cannot open",
         www,
         {{"LIST -laR /www/", {"", failed_to_open}}},
         -1,
         {},
         "Could not list /www/: 226 Transfer done (but failed to open directory).",
         {"LIST -laR /www/"}},
        {"-R ignored", www, with(one_by_one, "LIST -laR /www/", {top}), 0, whole_tree, "",
         lists_one_by_one},
        {"cut short, the sections after the cut empty",
         www,
         with(one_by_one, "LIST -laR /www/",
              {listing_text({DOT, DOTDOT, file_line("a.html"), dir_line("img"), dir_line("docs"),
                             "", "/www//img:", DOT, DOTDOT, file_line("logo.png"), "",
                             "/www//docs:", DOT, "", "/www//docs/deep:", ""}),
               "226-Options: -a -l -R\r\n226 Output truncated to 8 matches\r\n"}),
         0,
         whole_tree,
         "",
         {"LIST -laR /www/", "LIST -la /www/docs/", "LIST -la /www/docs/deep/"}},
        {"-R ignored, a directory it cannot open",
         www,
         with(with(one_by_one, "LIST -laR /www/", {top}), "LIST -la /www/docs/",
              {"", failed_to_open}),
         -1,
         {},
         "Could not list /www/docs/: 226 Transfer done (but failed to open directory).",
         {"LIST -laR /www/", "LIST -la /www/img/", "LIST -la /www/docs/"}},
        {"-R ignored, a directory refused",
         www,
         [&] {
             auto m = with(one_by_one, "LIST -laR /www/", {top});
             m.erase("LIST -la /www/docs/deep/");
             return m;
         }(),
         -1,
         {},
         "Could not list /www/docs/deep/: 550 No such directory",
         lists_one_by_one},
        {"-R ignored, a directory that lists as nothing and is gone",
         {"/www/", "/www/img/", "/www/docs/"},
         with(with(one_by_one, "LIST -laR /www/", {top}), "LIST -la /www/docs/deep/", {""}),
         -1,
         {},
         "Could not list /www/docs/deep/: nothing came, and it cannot be entered",
         lists_one_by_one},
        {"cut short by the server",
         www,
         with(one_by_one, "LIST -laR /www/",
              {listing_text({DOT, DOTDOT, file_line("a.html"), dir_line("img"), dir_line("docs"),
                             "", "/www//img:", DOT}),
               "226-Options: -a -l -R\r\n226 Output truncated to 7 matches\r\n"}),
         0,
         whole_tree,
         "",
         {"LIST -laR /www/", "LIST -la /www/img/", "LIST -la /www/docs/",
          "LIST -la /www/docs/deep/"}},
        {"cut short again when read on its own",
         www,
         with(with(one_by_one, "LIST -laR /www/", {top, "226 Output truncated to 5 matches\r\n"}),
              "LIST -la /www/", {top, "226 Output truncated to 5 matches\r\n"}),
         -1,
         {},
         "Could not list /www/: 226 Output truncated to 5 matches",
         {"LIST -laR /www/", "LIST -la /www/"}},
    };
    for (const listing_case& c : cases) {
        SCOPED_TRACE(c.name);
        command_log log;
        loopback_peer peer([&](int fd, int) { fake_serve_listings(fd, log, c.dirs, c.listings); });
        ftp_state conn;
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        std::vector<listing_entry> out;
        EXPECT_EQ(c.result, ftp_fetch_listing(conn, "/www/", out));
        if (c.result == 0)
            EXPECT_EQ(c.tree, fetched(out));
        else
            EXPECT_EQ(c.why, conn.error_text);
        EXPECT_EQ(0, ftp_driver_finish(conn));
        peer.join();
        EXPECT_EQ(c.lists, list_commands(log));
    }
}

// A site in the login directory ("~/"): nothing to enter first, and the directories read
// on their own are named relative to it.
TEST(FtpFetch, LoginDirectoryReadOneByOne) {
    command_log log;
    const std::map<std::string, fake_listing> listings{
        {"LIST -laR ", {listing_text({DOT, DOTDOT, dir_line("img")})}},
        {"LIST -la img/", {listing_text({DOT, DOTDOT, file_line("logo.png")})}}};
    loopback_peer peer([&](int fd, int) { fake_serve_listings(fd, log, {}, listings); });
    ftp_state conn;
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    std::vector<listing_entry> out;
    EXPECT_EQ(0, ftp_fetch_listing(conn, "", out)) << conn.error_text;
    EXPECT_EQ((lines{"img/logo.png", "img/"}), fetched(out));
    EXPECT_EQ(0, ftp_driver_finish(conn));
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "PASV", "LIST -laR ", "PASV", "LIST -la img/",
                     "MDTM img/logo.png", "QUIT"}),
              log.lines());
}

}  // namespace
