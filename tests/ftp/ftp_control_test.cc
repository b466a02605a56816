/*
 * Checks the FTP client's control connection: reading and classifying replies, taking addresses,
 * ports and times out of them, logging in, and coping with lost connections. Parsing tests pass
 * text directly or through a socket pair put in place of the connection. The others run the client
 * against a scripted loopback peer that logs the commands it gets, and compare the log after
 * joining the peer. Where a script goes on reading at its end, the test drops the control
 * connection before the join, so that the script can see the stream end. The outcome is read from
 * the return code and from ftp_state, which keeps the last error text and the parsed values.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "ftp/ftp.h"
#include "ftp_fake_server.h"
#include "net/debug_trace.h"
#include "test_util.h"

namespace {

using lines = std::vector<std::string>;

// Puts one end of a socket pair in place of conn's control connection; the test writes
// the server's side into the other end.
struct fake_control {
    // A reference, so the ftp_state has to outlive this object.
    ftp_state& conn;
    unique_fd server;
    explicit fake_control(ftp_state& c) : conn(c) {
        int fds[2];
        ::socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        conn.control = net_adopt(unique_fd(fds[0]));
        // Set by hand, as no login has run; the tests can then watch a reply clear it.
        conn.connected = true;
        server.reset(fds[1]);
    }
    // Leaves conn without a connection, so that the next fake_control can use the same state.
    ~fake_control() {
        conn.control.reset();
        conn.connected = false;
    }
    void send(const std::string& s) { peer_write(server.get(), s); }
};

// Sets TZ for one test and restores it afterwards.
struct scoped_tz {
    std::string old;
    // Tells a TZ that was not set from one that was set to an empty text.
    bool had;
    explicit scoped_tz(const char* tz) {
        // The value is copied before setenv runs, because setenv may invalidate the pointer that
        // getenv returned.
        const char* o = std::getenv("TZ");
        had = o != nullptr;
        if (had) old = o;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~scoped_tz() {
        if (had)
            ::setenv("TZ", old.c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
};

TEST(FtpReadReply, ClassifiesRepliesAndKeepsTheLastLine) {
    ftp_state conn;
    struct reply_case {
        const char* script;
        int result;
        const char* error_text;
    };
    // Three digits and a hyphen open a reply of several lines, and a later line with a code and a
    // space closes it; text in between is skipped. A known code is not enough where data must
    // follow: a 227 without parentheses or a 213 with a fraction is an error. Codes without a
    // class of their own, such as 299, are errors too.
    const reply_case cases[] = {
        {"220-Welcome\r\nplain text\r\n220 Ready\r\n", FTPR_OK, "220 Ready"},
        {"250-a\r\n250-b\r\n250 c\r\n", FTPR_OK, "250 c"},
        // The closing line need not repeat the first code: it classifies the reply.
        {"220-Welcome\r\n550 No\r\n", FTPR_UNAVAILABLE, "550 No"},
        // Short lines between replies are ignored.
        {"\r\n12\r\n200 OK\r\n", FTPR_OK, "200 OK"},
        {"2000 four digits\r\n", FTPR_ERROR, "2000 four digits"},
        // Only a CR is cut: a bare LF stays in the error text.
        {"500 Bad\n", FTPR_ERROR, "500 Bad\n"},
        {"421 Timeout\r\n", FTPR_SHUTDOWN, "421 Timeout"},
        {"331 Pass\r\n", FTPR_NEED_PASS, "331 Pass"},
        {"350 More\r\n", FTPR_PENDING, "350 More"},
        {"150 Go\r\n", FTPR_DATA_READY, "150 Go"},
        {"125 Go\r\n", FTPR_DATA_READY, "125 Go"},
        {"226 Done\r\n", FTPR_DATA_DONE, "226 Done"},
        {"257 \"/a\" created\r\n", FTPR_OK, "257 \"/a\" created"},
        {"227 Entering (10,0,0,1,4,1)\r\n", FTPR_PASV_READY, "227 Entering (10,0,0,1,4,1)"},
        {"227 Entering 10,0,0,1,4,1\r\n", FTPR_ERROR, "227 Entering 10,0,0,1,4,1"},
        {"213 20240102030405\r\n", FTPR_MODTIME, "213 20240102030405"},
        {"213 20240102030405.123\r\n", FTPR_ERROR, "213 20240102030405.123"},
        {"abc-not a reply\r\nxyz\r\n299 fine\r\n", FTPR_ERROR, "299 fine"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        // Each row gets a fresh socket pair, so bytes that one script leaves unread cannot be
        // taken for the next row's reply.
        fake_control fc{conn};
        fc.send(c.script);
        EXPECT_EQ(c.result, ftp_read_reply(conn));
        // The last line is kept for successful replies as well, not just for errors.
        EXPECT_EQ(c.error_text, conn.error_text);
    }
}

TEST(FtpReadReply, GoodbyeAndLostLinesClearTheConnection) {
    ftp_state conn;
    {
        fake_control fc{conn};
        fc.send("221 Bye\r\n");
        EXPECT_EQ(FTPR_GOODBYE, ftp_read_reply(conn));
        // The flag is cleared by the reply itself: the server's end is still open at this point.
        EXPECT_FALSE(conn.connected);
    }
    {
        fake_control fc{conn};
        fc.send("200 half a li");
        // No line end has arrived, so the fragment must not pass for a 200 reply although its code
        // is complete.
        fc.server.close();
        EXPECT_EQ(FTPR_LOST, ftp_read_reply(conn));
        EXPECT_FALSE(conn.connected);
        EXPECT_EQ("Could not read response line: Connection closed or silent", conn.error_text);
    }
    {
        // A line of 5119 bytes or more cannot be read into the reply buffer.
        fake_control fc{conn};
        // With the code, the space and the line end this makes FTP_LINE_MAX + 6 bytes, which is
        // too long whatever the limit is.
        fc.send("200 " + std::string(FTP_LINE_MAX, 'x') + "\r\n");
        EXPECT_EQ(FTPR_LOST, ftp_read_reply(conn));
        EXPECT_EQ("Could not read response line: Line too long", conn.error_text);
    }
}

TEST(FtpReplyPayload, PassiveAddressAndPort) {
    ftp_state conn;
    EXPECT_EQ(FTPR_PASV_READY,
              ftp_passive_address(conn, "227 Entering Passive Mode (10,0,0,1,4,1)"));
    EXPECT_EQ("10.0.0.1", conn.pasv_host);
    // The last two numbers are the port's high and low byte: 4 and 1 give 1025.
    EXPECT_EQ(4 * 256 + 1, conn.pasv_port);
    EXPECT_EQ(FTPR_ERROR, ftp_passive_address(conn, "227 Entering Passive Mode 10,0,0,1,4,1"));
    // Five numbers are one too few for a host and a port.
    EXPECT_EQ(FTPR_ERROR, ftp_passive_address(conn, "227 (10,0,0,1,4)"));
    EXPECT_EQ(FTPR_PASV_READY, ftp_passive_address(conn, "227 (999,-1,0,0,300,300)"));
    // 300 * 256 + 300 is 77100, and keeping the low 16 bits leaves 11564.
    EXPECT_EQ((300 << 8 | 300) & 0xffff, conn.pasv_port);
}

// 229 replies (RFC 2428): only the port counts; the delimiter is the server's choice.
TEST(FtpReplyPayload, ExtendedPassivePort) {
    ftp_state conn;
    struct epsv_case {
        const char* line;
        int result;
        int port;  // when FTPR_PASV_READY
    };
    // The port stands after three equal delimiters and before a fourth, inside parentheses, and
    // has to be from 1 to 65535. A digit cannot be the delimiter: "1116461" could otherwise be
    // read as port 646 between ones. The twenty-digit number checks that an overflowing value does
    // not wrap into the valid range.
    const epsv_case cases[] = {
        {"229 Entering Extended Passive Mode (|||6446|)\r\n", FTPR_PASV_READY, 6446},
        {"229 ok (!!!65535!)", FTPR_PASV_READY, 65535},
        {"229 ok (|||1|) trailing text", FTPR_PASV_READY, 1},
        {"229 no parenthesis |||6446|", FTPR_ERROR, 0},
        {"229 (||6446|)", FTPR_ERROR, 0},
        {"229 (|||6446)", FTPR_ERROR, 0},
        {"229 (|||65536|)", FTPR_ERROR, 0},
        {"229 (|||0|)", FTPR_ERROR, 0},
        {"229 (||||)", FTPR_ERROR, 0},
        {"229 (1116461)", FTPR_ERROR, 0},
        {"229 (|||99999999999999999999|)", FTPR_ERROR, 0},
        {"229 (", FTPR_ERROR, 0},
    };
    for (const epsv_case& c : cases) {
        // Cleared so that the port of an earlier row cannot make this one pass.
        conn.pasv_port = 0;
        EXPECT_EQ(c.result, ftp_extended_passive_port(conn, c.line)) << c.line;
        // After an error the port is left unchecked, so nothing is promised about its value then.
        if (c.result == FTPR_PASV_READY) {
            EXPECT_EQ(c.port, conn.pasv_port) << c.line;
        }
    }
    // Through the reply classifier, as the client sees it.
    EXPECT_EQ(FTPR_PASV_READY, ftp_classify_reply(conn, "229 (|||2121|)\r\n", 229));
    EXPECT_EQ(2121, conn.pasv_port);
}

TEST(FtpReplyPayload, ModificationTimesAreUtcWhateverTheZone) {
    ftp_state conn;
    // A zone with summer time, where a conversion by local time would be five hours off in January
    // and four in July.
    scoped_tz tz("America/New_York");
    EXPECT_EQ(FTPR_MODTIME, ftp_mdtm_time(conn, "213 20240102030405\r\n"));
    EXPECT_EQ(1704164645, conn.last_modtime);  // 2024-01-02 03:04:05 UTC
    EXPECT_EQ(FTPR_MODTIME, ftp_mdtm_time(conn, "213 20240702030405\r\n"));
    EXPECT_EQ(1719889445, conn.last_modtime);  // summer time makes no difference
    // Exactly 14 characters have to follow the code. These have 13, a fraction, 15, and 14 with a
    // trailing space.
    for (const char* bad : {"213 2024010203040", "213 20240102030405.5", "213 202401020304056",
                            "213 20240102030405 "}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(FTPR_ERROR, ftp_mdtm_time(conn, bad));
    }
    // Digits are not checked: a field that is no number counts as 0.
    EXPECT_EQ(FTPR_MODTIME, ftp_mdtm_time(conn, "213 1970010100xx00"));
    // The letters stand in the minutes field, which leaves midnight of 1970-01-01. The July time
    // from above was still stored, so the 0 shows that a new value was written.
    EXPECT_EQ(0, conn.last_modtime);
}

TEST(FtpReplyCode, LeadingDigits) {
    // A code is three or more leading digits with something after them: "22 x" is too short, and
    // "220" alone has nothing following, so both give 0.
    EXPECT_EQ(220, ftp_reply_code("220 x"));
    EXPECT_EQ(2201, ftp_reply_code("2201 x"));
    EXPECT_EQ(0, ftp_reply_code("22 x"));
    EXPECT_EQ(0, ftp_reply_code("220"));
    EXPECT_EQ(0, ftp_reply_code("x220 "));
    // Sixty nines do not fit an int; the result only has to stay positive, so that it is not
    // mistaken for "no code" or a negative value.
    EXPECT_GT(ftp_reply_code(std::string(60, '9')), 0);
}

TEST(FtpLogin, GreetingAndLoginVariants) {
    ftp_state conn;
    struct login_case {
        const char* name;
        // The first entry is the greeting, sent before any command is read.
        std::vector<std::string> script;  // server lines, one per client line read before
        int init_result;
        lines expected;
    };
    // USER answered with 230 logs in without PASS; 530 to PASS is a refused login; a
    // greeting that is not positive (120) refuses the connection; a 421 greeting or a 530
    // about too many connections is the server being full, which another try may get past.
    const login_case cases[] = {
        {"user230", {"220-Hello\r\n there\r\n220 Ready\r\n", "230 Welcome\r\n"}, 0, {"USER fred"}},
        {"pass530",
         {"220 Ready\r\n", "331 Pass\r\n", "530 No\r\n"},
         -7,
         {"USER fred", "PASS secret"}},
        {"user332", {"220 Ready\r\n", "332 Account\r\n"}, -7, {"USER fred"}},
        {"greeting421", {"421 Too many\r\n"}, -8, {}},
        {"pass530full",
         {"220 Ready\r\n", "331 Pass\r\n",
          "530 Sorry, the maximum number of clients is reached\r\n"},
         -8,
         {"USER fred", "PASS secret"}},
        {"greeting120", {"120 Later\r\n"}, -4, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        command_log log;
        loopback_peer peer([&](int fd, int) {
            peer_write(fd, c.script[0]);
            for (std::size_t i = 1; i < c.script.size(); ++i) {
                // An empty command ends the script early, so a client that gives up sooner than
                // expected does not leave the peer writing replies.
                if (fake_read_command(fd, log).empty()) return;
                peer_write(fd, c.script[i]);
            }
            fake_read_all(fd);
        });
        EXPECT_EQ(c.init_result, fake_connect(conn, peer.port()));
        if (c.init_result != 0) {
            // A failed opening must not leave a half-open control connection behind.
            EXPECT_FALSE(conn.control);
        }
        conn.control.reset();
        conn.connected = false;
        // The log is compared only after the join, when the peer can add nothing more to it.
        peer.join();
        EXPECT_EQ(c.expected, log.lines());
    }
}

TEST(FtpLogin, UnresolvableHostAndClosedPort) {
    ftp_state conn;
    host_spec server;
    // The .invalid domain is reserved and does not resolve, so this fails at the lookup, before
    // any connection is tried.
    server.hostname = "no-such-host.invalid";
    server.port = 21;
    EXPECT_EQ(-2, ftp_driver_init(conn, "/", server, nullptr));
    server.hostname = "127.0.0.1";
    // Nothing is expected to listen on this port, so the address is fine and the connecting itself
    // fails.
    server.port = pick_free_port();
    EXPECT_EQ(-4, ftp_driver_init(conn, "/", server, nullptr));
}

TEST(FtpLogin, RefusedLoginThenFreshConnection) {
    ftp_state conn;
    command_log log;
    loopback_peer peer(
        [&](int fd, int index) {
            // index counts the connections: the first has its login refused, the second is let in.
            if (index == 0) {
                peer_write(fd, "220 Ready\r\n");
                fake_read_command(fd, log);
                peer_write(fd, "331 Pass\r\n");
                fake_read_command(fd, log);
                peer_write(fd, "530 No\r\n");
                fake_read_all(fd);
                return;
            }
            if (!fake_login(fd, log)) return;
            fake_read_command(fd, log);
            peer_write(fd, "257 made\r\n");
            fake_read_all(fd);
        },
        2);
    EXPECT_EQ(-7, fake_connect(conn, peer.port()));
    // The refused login left no connection, so the operation opens one itself and logs in before
    // sending MKD, as the second USER and PASS in the log show.
    EXPECT_EQ(0, ftp_make_directory(conn, "/www/a"));
    conn.control.reset();
    conn.connected = false;
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "USER fred", "PASS secret", "MKD /www/a"}),
              log.lines());
}

TEST(FtpTrace, PasswordNeverShows) {
    ftp_state conn;
    command_log log;
    loopback_peer peer([&](int fd, int) {
        fake_login(fd, log);
        fake_read_all(fd);
    });
    // Tracing is on for the opening alone and is switched off before the captured text is fetched,
    // so later traffic is not traced.
    debug_mask = DBG_SOCKET | DBG_FTP;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, fake_connect(conn, peer.port()));
    debug_mask = 0;
    std::string err = ::testing::internal::GetCapturedStderr();
    conn.control.reset();
    conn.connected = false;
    peer.join();
    // Eight x's stand for a password of six letters, so the trace does not give away its length
    // either.
    EXPECT_NE(std::string::npos, err.find("> PASS xxxxxxxx\n"));
    EXPECT_NE(std::string::npos, err.find("> USER fred\n"));
    EXPECT_NE(std::string::npos, err.find("< 230 Logged in\r\n"));
    EXPECT_NE(std::string::npos, err.find("FTP: Logging in as fred...\n"));
    // Searches the whole trace, so the password may not turn up in the socket or the FTP messages.
    EXPECT_EQ(std::string::npos, err.find("secret"));
}

// The server drops the connection instead of answering: the command goes out again on a
// new connection, after the login and the type the client had selected.
TEST(FtpCommand, LostReplyReopensLogsInRestoresTypeAndResends) {
    ftp_state conn;
    command_log log;
    loopback_peer peer(
        [&](int fd, int index) {
            if (!fake_login(fd, log)) return;
            if (index == 0) {
                fake_read_command(fd, log);  // TYPE A
                peer_write(fd, "200 Type A\r\n");
                fake_read_command(fd, log);  // DELE: no answer, the connection drops
                return;
            }
            fake_read_command(fd, log);  // TYPE A again
            peer_write(fd, "200 Type A\r\n");
            fake_read_command(fd, log);
            peer_write(fd, "250 Deleted\r\n");
            fake_read_command(fd, log);
            peer_write(fd, "221 Bye\r\n");
        },
        2);
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    // The selected type belongs to the session on the server, so a new connection would start
    // without it. The client has to remember it and send TYPE A again before the repeated command.
    ASSERT_EQ(FTPR_OK, ftp_select_type(conn, 1));
    // The caller sees plain success; the lost reply shows only in the log, where DELE appears
    // twice.
    EXPECT_EQ(0, ftp_delete_file(conn, "/www/x"));
    EXPECT_EQ(0, ftp_driver_finish(conn));
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "TYPE A", "DELE /www/x", "USER fred",
                     "PASS secret", "TYPE A", "DELE /www/x", "QUIT"}),
              log.lines());
}

TEST(FtpCommand, SecondLossFailsAndFinishSendsNothing) {
    ftp_state conn;
    command_log log;
    loopback_peer peer(
        [&](int fd, int) {
            if (!fake_login(fd, log)) return;
            // The script returns after the command on both connections, so the repeated MKD is
            // lost as well. The client stops there instead of opening a third connection.
            fake_read_command(fd, log);
        },
        2);
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(-1, ftp_make_directory(conn, "/www/d"));
    // rfind with position 0 gives 0 only if the text starts with this prefix; what follows it
    // depends on how the loss was noticed.
    EXPECT_EQ(0u, conn.error_text.rfind("Could not read response line", 0));
    EXPECT_FALSE(conn.connected);
    // With the connection already marked as lost, finishing succeeds without a QUIT, and the log
    // ends at the second MKD.
    EXPECT_EQ(0, ftp_driver_finish(conn));
    peer.join();
    EXPECT_EQ(
        (lines{"USER fred", "PASS secret", "MKD /www/d", "USER fred", "PASS secret", "MKD /www/d"}),
        log.lines());
}

// A server that drops every login must not make the openings nest: the opening fails.
TEST(FtpCommand, LossDuringLoginEndsTheOpening) {
    ftp_state conn;
    command_log log;
    loopback_peer peer(
        [&](int fd, int) {
            peer_write(fd, "220 Ready\r\n");
            fake_read_command(fd, log);
        },
        4);
    // The peer would accept up to four connections, so nested openings would show up as further
    // USER lines in the log. A single one is expected.
    EXPECT_EQ(-7, fake_connect(conn, peer.port()));
    peer.join();
    EXPECT_EQ((lines{"USER fred"}), log.lines());
}

TEST(FtpCommand, ShutdownReplyFailsTheOperation) {
    ftp_state conn;
    command_log log;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        fake_read_command(fd, log);
        // Unlike a lost line this is a complete reply, so the command is not sent again: the
        // operation fails and the server's text is kept.
        peer_write(fd, "421 Timeout.\r\n");
        fake_read_all(fd);
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(-1, ftp_remove_directory(conn, "/www/d"));
    EXPECT_EQ("421 Timeout.", conn.error_text);
    // Locals are destroyed in reverse order, peer before conn, so the connection is dropped by
    // hand first and the script's last read can end.
    conn.control.reset();
    conn.connected = false;
}

TEST(FtpCommand, LongCommandIsCut) {
    ftp_state conn;
    command_log log;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        fake_read_command(fd, log);
        peer_write(fd, "250 OK\r\n");
        fake_read_all(fd);
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    std::string path = "/" + std::string(6000, 'p');
    // The cut command is still sent and answered, so the call reports success.
    EXPECT_EQ(0, ftp_delete_file(conn, path));
    conn.control.reset();
    conn.connected = false;
    peer.join();
    auto got = log.lines();
    // USER, PASS and one DELE: the part cut off must not reach the server as a command of its own.
    ASSERT_EQ(3u, got.size());
    // The limit covers the whole command, so the verb and its space take five characters away from
    // the path.
    EXPECT_EQ(("DELE " + path).substr(0, FTP_LINE_MAX - 1), got[2]);
}

}  // namespace
