/*
 * Runs the FTP driver against a scripted peer on the loopback and checks both sides of the talk:
 * what each operation returns, and which commands reached the peer. A test fills a table of
 * replies, the peer's callback serves it while logging each command, and the session opened on the
 * peer's port drives the exchange. The log is compared whole and in order, so an extra, missing or
 * reordered command fails the test. The peer is joined before its log is read.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "ftp/ftp.h"
#include "ftp_fake_server.h"
#include "test_util.h"

namespace {

using lines = std::vector<std::string>;

// Answers each command with the reply its verb is given in replies (default "250 OK").
struct reply_table {
    std::vector<std::pair<std::string, std::string>> replies;
    // The first entry that is a prefix of the command wins, so a specific entry must stand before
    // a general one: "MKD /www/exists" gets 550 only because it precedes "MKD".
    std::string reply_for(const std::string& command) const {
        for (const auto& [verb, reply] : replies)
            if (command.rfind(verb, 0) == 0) return reply;
        return "250 OK\r\n";
    }
};

// Handles the login first, then one reply per command. An empty command ends the loop unanswered,
// while QUIT is answered before the loop ends.
void serve_table(int fd, command_log& log, const reply_table& table) {
    if (!fake_login(fd, log)) return;
    for (;;) {
        std::string c = fake_read_command(fd, log);
        if (c.empty()) return;
        peer_write(fd, table.reply_for(c));
        if (c == "QUIT") return;
    }
}

TEST(FtpDriver, SingleCommandOperations) {
    command_log log;
    reply_table table{{{"MKD /www/exists", "550 Exists\r\n"},
                       {"MKD", "257 \"/www/new\" created\r\n"},
                       {"RNFR /www/gone", "550 No such file\r\n"},
                       {"RNFR", "350 Ready for RNTO\r\n"},
                       {"SITE CHMOD", "200 SITE CHMOD ok\r\n"},
                       {"QUIT", "221 Bye\r\n"}}};
    loopback_peer peer([&](int fd, int) { serve_table(fd, log, table); });
    std::unique_ptr<remote_session> session;
    ASSERT_EQ(0, fake_open(peer.port(), session));
    EXPECT_EQ(0, session->dir_create("/www/new"));
    EXPECT_EQ(-1, session->dir_create("/www/exists"));
    EXPECT_EQ("550 Exists", session->last_error());
    EXPECT_EQ(0, session->dir_remove("/www/old"));
    EXPECT_EQ(0, session->file_delete("/www/f"));
    // The 550 to RNFR ends the move: the log below holds no RNTO for this pair.
    EXPECT_EQ(-1, session->file_move("/www/gone", "/www/b/gone"));
    EXPECT_EQ("550 No such file", session->last_error());
    EXPECT_EQ(0, session->file_move("/www/a/x", "/www/b/x"));
    // Only the permission bits go out, three wide, padded with spaces.
    EXPECT_EQ(0, session->file_chmod("/www/run.cgi", S_IFREG | 04755));
    // 044 prints as " 44", hence the two spaces after CHMOD in the expected log.
    EXPECT_EQ(0, session->file_chmod("/www/ro", 044));
    EXPECT_EQ(0, session->finish());
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "MKD /www/new", "MKD /www/exists", "RMD /www/old",
                     "DELE /www/f", "RNFR /www/gone", "RNFR /www/a/x", "RNTO /www/b/x",
                     "SITE CHMOD 755 /www/run.cgi", "SITE CHMOD  44 /www/ro", "QUIT"}),
              log.lines());
}

TEST(FtpDriver, FinishWithoutGoodbyeFails) {
    command_log log;
    // 200 is a success code too, yet finish accepts it no more than an error: the other tests
    // answer QUIT with 221.
    reply_table table{{{"QUIT", "200 Whatever\r\n"}}};
    loopback_peer peer([&](int fd, int) { serve_table(fd, log, table); });
    std::unique_ptr<remote_session> session;
    ASSERT_EQ(0, fake_open(peer.port(), session));
    EXPECT_EQ(-1, session->finish());
    EXPECT_EQ(0, session->finish());  // nothing left to close: nothing is sent
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "QUIT"}), log.lines());
}

// A path with a line break would put a second command on the connection ("x\r\nDELE
// /important"): no operation writes it, each fails with an error text that says why.
TEST(FtpDriver, LineBreaksInPathsAreNeverSent) {
    temp_dir dir;
    write_file(dir / "f", "x");
    command_log log;
    reply_table table{{{"QUIT", "221 Bye\r\n"}}};
    loopback_peer peer([&](int fd, int) { serve_table(fd, log, table); });
    std::unique_ptr<remote_session> session;
    ASSERT_EQ(0, fake_open(peer.port(), session));
    std::vector<listing_entry> out;
    // Covers CR LF, a lone LF, and a lone CR at the very end.
    for (std::string bad : {"/www/x\r\nDELE /www/important", "/www/x\nRMD /www", "/www/x\r"}) {
        SCOPED_TRACE(bad);
        const std::string refused = "Path holds a line break: refused";
        EXPECT_EQ(-1, session->file_delete(bad));
        EXPECT_EQ(refused, session->last_error());
        EXPECT_EQ(-1, session->dir_create(bad));
        EXPECT_EQ(-1, session->dir_remove(bad));
        EXPECT_EQ(-1, session->file_chmod(bad, 0644));
        EXPECT_EQ(-1, session->file_move(bad, "/www/ok"));
        // The source is good here, so the check on the target must come before RNFR is sent, or
        // the log would show it.
        EXPECT_EQ(-1, session->file_move("/www/ok", bad));
        EXPECT_EQ(-1, session->file_upload(dir / "f", bad, 0));
        EXPECT_EQ(-1, session->file_download(dir / "g", bad, 1, 0));
        EXPECT_EQ(-1, session->fetch_list(bad, out));
        EXPECT_EQ(refused, session->last_error());
        // The refusal also comes before the local target is created.
        EXPECT_FALSE(path_exists(dir / "g"));
    }
    // The refusals leave the session usable: QUIT still goes out and gets its 221.
    EXPECT_EQ(0, session->finish());
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "QUIT"}), log.lines());
}

TEST(FtpDriver, TableFields) {
    EXPECT_STREQ("ftp", ftp_ops.service_name);
    EXPECT_EQ(21, ftp_ops.default_port);
    EXPECT_STREQ("FTP", ftp_ops.protocol_name);
    EXPECT_EQ(1, ftp_ops.can_fetch);
}

}  // namespace
