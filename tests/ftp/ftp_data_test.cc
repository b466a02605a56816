#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "ftp/ftp.h"
#include "ftp_fake_server.h"
#include "test_util.h"

namespace {

using lines = std::vector<std::string>;

void disconnect(ftp_state& conn) {
    conn.control.reset();
    conn.data.reset();
    conn.connected = false;
}

// Serves one STOR through a passive port announced under host_bytes; returns what arrived.
void serve_passive_stor(int fd, command_log& log, const std::string& host_bytes,
                        std::string& received) {
    fake_data_port data;
    if (fake_until(fd, log, "PASV").empty()) return;
    peer_write(fd, data.reply(host_bytes));
    int dfd = data.accept_one();
    if (fake_read_command(fd, log).empty()) return;  // STOR
    peer_write(fd, "150 Go ahead\r\n");
    received = fake_read_all(dfd);
    ::close(dfd);
    peer_write(fd, "226 Done\r\n");
}

// Whatever address the 227 reply names, the data connection goes to the control
// connection's peer: here the fake server on 127.0.0.1 gets the file although its reply
// pointed elsewhere.
TEST(FtpPassive, ConnectsToTheControlPeerNotTheNamedAddress) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "f", "payload\n");
    for (std::string host : {"127,0,0,1", "10,0,0,1", "192,0,2,7", "0,0,0,0"}) {
        SCOPED_TRACE(host);
        command_log log;
        std::string received;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            serve_passive_stor(fd, log, host, received);
            fake_read_all(fd);
        });
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        EXPECT_EQ(0, ftp_upload_file(conn, dir / "f", "/www/f", 0));
        disconnect(conn);
        peer.join();
        EXPECT_EQ("payload\n", received);
        EXPECT_EQ((lines{"USER fred", "PASS secret", "TYPE I", "PASV", "STOR /www/f"}),
                  log.lines());
    }
}

TEST(FtpPassive, RefusedOrUnreadablePasvFailsWithoutPort) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "f", "x");
    for (std::string reply : {"500 No passive\r\n", "227 Entering Passive Mode 127,0,0,1,4,1\r\n",
                              "227 (127,0,0)\r\n"}) {
        SCOPED_TRACE(reply);
        command_log log;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            while (!fake_until(fd, log, "PASV").empty()) peer_write(fd, reply);
        });
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        EXPECT_EQ(FTPR_NO_PASV, ftp_start_transfer(conn, "STOR /www/f"));
        EXPECT_EQ(-1, ftp_upload_file(conn, dir / "f", "/www/f", 0));
        reply.resize(reply.size() - 2);
        EXPECT_EQ(reply, conn.error_text);
        disconnect(conn);
        peer.join();
        for (const auto& l : log.lines()) {
            EXPECT_EQ(std::string::npos, l.find("PORT"));
            EXPECT_EQ(std::string::npos, l.find("STOR"));
        }
    }
}

// A server short of data ports for a moment refuses passive mode or the data connection;
// the same transfer is asked for again after a short pause, a bounded number of times.
TEST(FtpPassive, ExhaustedDataPortsAreRetriedBriefly) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "f", "payload\n");
    struct {
        const char* refusal;
        int refusals;
        int result;
        std::size_t pasv_asked;
    } cases[] = {
        {"425 Passive mode refused\r\n", 2, 0, 3},
        {"421 Passive mode refused. Try again later\r\n", 1, 0, 2},
        {"425 Can't open data connection\r\n", 50, -1, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal);
        command_log log;
        std::string received;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            for (int i = 0; i < c.refusals; ++i) {
                if (fake_until(fd, log, "PASV").empty()) return;
                peer_write(fd, c.refusal);
            }
            serve_passive_stor(fd, log, "127,0,0,1", received);
            fake_read_all(fd);
        });
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        EXPECT_EQ(c.result, ftp_upload_file(conn, dir / "f", "/www/f", 0));
        disconnect(conn);
        peer.join();
        EXPECT_EQ(c.result == 0 ? "payload\n" : "", received);
        std::size_t asked = 0;
        for (const auto& l : log.lines()) asked += l == "PASV";
        EXPECT_EQ(c.pasv_asked, asked);
    }
}

// With passive mode off the client announces its end of the control connection and
// accepts the server's connection only after the 150.
TEST(FtpActive, PortAnnouncesTheControlAddressAndAcceptsAfter150) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "page.html", std::string(20000, 'a'));
    command_log log;
    std::string received;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        std::string port_cmd = fake_until(fd, log, "PORT ");
        int h1, h2, h3, h4, p1, p2;
        if (std::sscanf(port_cmd.c_str(), "PORT %d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1, &p2) !=
            6)
            return;
        peer_write(fd, "200 PORT ok\r\n");
        fake_read_command(fd, log);  // STOR
        peer_write(fd, "150 Connecting\r\n");
        int dfd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(p1 << 8 | p2));
        char host[64];
        std::snprintf(host, sizeof host, "%d.%d.%d.%d", h1, h2, h3, h4);
        ::inet_pton(AF_INET, host, &sa.sin_addr);
        if (::connect(dfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0)
            received = fake_read_all(dfd);
        ::close(dfd);
        peer_write(fd, "226 Done\r\n");
        fake_read_all(fd);
    });
    conn.use_passive = 0;
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(0, ftp_upload_file(conn, dir / "page.html", "/www/page.html", 0));
    conn.use_passive = 1;
    disconnect(conn);
    peer.join();
    EXPECT_EQ(std::string(20000, 'a'), received);
    auto got = log.lines();
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(0u, got[3].rfind("PORT 127,0,0,1,", 0));
    EXPECT_EQ("STOR /www/page.html", got[4]);
}

TEST(FtpActive, RefusedPortOrCommandEndsTheTransfer) {
    ftp_state conn;
    for (bool refuse_port : {true, false}) {
        command_log log;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            fake_until(fd, log, "PORT ");
            if (refuse_port) {
                peer_write(fd, "500 No PORT\r\n");
            } else {
                peer_write(fd, "200 PORT ok\r\n");
                fake_read_command(fd, log);
                peer_write(fd, "550 No such file\r\n");
            }
            fake_read_all(fd);
        });
        conn.use_passive = 0;
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        EXPECT_EQ(refuse_port ? FTPR_ERROR : FTPR_UNAVAILABLE, ftp_start_transfer(conn, "RETR /x"));
        conn.use_passive = 1;
        EXPECT_EQ(refuse_port ? "500 No PORT" : "550 No such file", conn.error_text);
        disconnect(conn);
        peer.join();
    }
}

// TYPE goes out only when the wanted type changes, and again after a refused one.
TEST(FtpUpload, TypeSelectionAndAsciiLineEnds) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "a.txt", "one\ntwo\n");
    write_file(dir / "b.bin", "one\ntwo\n");
    command_log log;
    std::vector<std::string> received;
    bool refused = false;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        for (;;) {
            std::string c = fake_read_command(fd, log);
            if (c.empty()) return;
            if (c == "TYPE I" && !refused) {
                refused = true;
                peer_write(fd, "500 No type I today\r\n");
            } else if (c.rfind("TYPE", 0) == 0) {
                peer_write(fd, "200 OK\r\n");
            } else if (c == "PASV") {
                fake_data_port data;
                peer_write(fd, data.reply());
                int dfd = data.accept_one();
                fake_read_command(fd, log);
                peer_write(fd, "150 Go\r\n");
                received.push_back(fake_read_all(dfd));
                ::close(dfd);
                peer_write(fd, "226 Done\r\n");
            } else {
                peer_write(fd, "221 Bye\r\n");
                return;
            }
        }
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(0, ftp_upload_file(conn, dir / "a.txt", "/a1", 1));
    EXPECT_EQ(0, ftp_upload_file(conn, dir / "a.txt", "/a2", 1));
    EXPECT_EQ(-1, ftp_upload_file(conn, dir / "b.bin", "/b1", 0));
    EXPECT_EQ("500 No type I today", conn.error_text);
    EXPECT_EQ(0, ftp_upload_file(conn, dir / "b.bin", "/b2", 0));
    EXPECT_EQ(0, ftp_driver_finish(conn));
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "TYPE A", "PASV", "STOR /a1", "PASV", "STOR /a2",
                     "TYPE I", "TYPE I", "PASV", "STOR /b2", "QUIT"}),
              log.lines());
    EXPECT_EQ((lines{"one\r\ntwo\r\n", "one\r\ntwo\r\n", "one\ntwo\n"}), received);
}

TEST(FtpUpload, RefusedStorAndMissingLocalFile) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "f", "x");
    command_log log;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        {
            fake_data_port data;
            fake_until(fd, log, "PASV");
            peer_write(fd, data.reply());
            fake_read_command(fd, log);
            peer_write(fd, "550 Permission denied\r\n");
        }
        fake_data_port data;
        fake_until(fd, log, "PASV");
        peer_write(fd, data.reply());
        int dfd = data.accept_one();
        fake_read_command(fd, log);
        peer_write(fd, "150 Go\r\n");
        fake_read_all(dfd);
        ::close(dfd);
        peer_write(fd, "226 Done\r\n");
        fake_read_all(fd);
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(-1, ftp_upload_file(conn, dir / "f", "/f", 0));
    EXPECT_EQ("550 Permission denied", conn.error_text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-1, ftp_upload_file(conn, dir / "missing", "/m", 0));
    ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0u, conn.error_text.rfind("Error sending file: ", 0));
    disconnect(conn);
}

// A passive upload writes its bytes as soon as the data connection is up: this server
// reads the whole file before it says a word on the control connection, which a client
// waiting for the 150 would never get past. A download or listing reads what comes first,
// here the data before the 150.
TEST(FtpPassiveOrder, DataMovesBeforeTheMark) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "up", "early bytes\n");
    command_log log;
    std::string received;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        {
            fake_data_port data;
            if (fake_until(fd, log, "PASV").empty()) return;
            peer_write(fd, data.reply());
            int dfd = data.accept_one();
            fake_read_command(fd, log);  // STOR
            received = fake_read_all(dfd);
            ::close(dfd);
            peer_write(fd, "150 Go\r\n226 Done\r\n");
        }
        fake_data_port data;
        if (fake_until(fd, log, "PASV").empty()) return;
        peer_write(fd, data.reply());
        int dfd = data.accept_one();
        fake_read_command(fd, log);  // RETR
        peer_write(dfd, "down bytes\n");
        ::close(dfd);
        peer_write(fd, "150 Go\r\n226 Done\r\n");
        fake_read_all(fd);
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(0, ftp_upload_file(conn, dir / "up", "/www/up", 0)) << conn.error_text;
    EXPECT_EQ(0, ftp_download_file(conn, dir / "down", "/www/down", 11, 0)) << conn.error_text;
    EXPECT_EQ("down bytes\n", read_file(dir / "down"));
    disconnect(conn);
    peer.join();
    EXPECT_EQ("early bytes\n", received);
    EXPECT_EQ((lines{"USER fred", "PASS secret", "TYPE I", "PASV", "STOR /www/up", "TYPE I", "PASV",
                     "RETR /www/down"}),
              log.lines());
}

// A refused STOR fails cleanly whether or not bytes already went out: a small file is
// written before the refusal arrives and thrown away, a large one waits for the 1xx and
// sends nothing. A server that drops the data connection in the middle of an upload
// fails it too. After each, the next transfer on the same connection gets its own replies.
TEST(FtpPassiveOrder, RefusalsAndEarlyCloseFailCleanly) {
    // As the program does at start: a write to a connection the server dropped fails
    // instead of ending the process.
    ::signal(SIGPIPE, SIG_IGN);
    struct {
        const char* name;
        std::size_t size;
        const char* reply;  // the server's answer to STOR
        bool accepts;       // the server takes the data connection, then drops it
        bool bytes_sent;    // the client wrote before it knew
        const char* error;
    } cases[] = {
        {"small refused", 100, "553 Could not create file.\r\n", false, true,
         "553 Could not create file."},
        {"large refused", 300000, "550 Permission denied\r\n", false, false,
         "550 Permission denied"},
        {"small, data dropped", 100, "150 Go\r\n426 Failure writing\r\n", true, true,
         "426 Failure writing"},
        {"large, data dropped", 4000000, "150 Go\r\n426 Failure writing\r\n", true, true,
         "426 Failure writing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ftp_state conn;
        temp_dir dir;
        write_file(dir / "f", std::string(c.size, 'x'));
        write_file(dir / "next", "next\n");
        command_log log;
        std::string thrown_away, next;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            {
                fake_data_port data;
                if (fake_until(fd, log, "PASV").empty()) return;
                peer_write(fd, data.reply());
                fake_read_command(fd, log);  // STOR
                int dfd = data.accept_one();
                if (c.accepts) {
                    ::close(dfd);
                    peer_write(fd, c.reply);
                } else {
                    peer_write(fd, c.reply);
                    // What the client wrote before it read the refusal, never stored.
                    thrown_away = fake_read_all(dfd);
                    ::close(dfd);
                }
            }
            serve_passive_stor(fd, log, "127,0,0,1", next);
            fake_read_all(fd);
        });
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        EXPECT_EQ(-1, ftp_upload_file(conn, dir / "f", "/www/f", 0));
        EXPECT_EQ(c.error, conn.error_text);
        EXPECT_FALSE(conn.data);
        EXPECT_EQ(0, ftp_upload_file(conn, dir / "next", "/www/next", 0)) << conn.error_text;
        disconnect(conn);
        peer.join();
        EXPECT_EQ("next\n", next);
        if (!c.accepts) {
            EXPECT_EQ(c.bytes_sent ? c.size : 0u, thrown_away.size());
        }
    }
}

// A refused RETR never sends data, and the server may keep the data connection open: the
// refusal on the control connection ends the wait at once.
TEST(FtpPassiveOrder, RefusedRetrDoesNotWaitForData) {
    ftp_state conn;
    temp_dir dir;
    command_log log;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        fake_data_port data;
        if (fake_until(fd, log, "PASV").empty()) return;
        peer_write(fd, data.reply());
        int dfd = data.accept_one();
        fake_read_command(fd, log);
        peer_write(fd, "550 Failed to open file.\r\n");
        fake_read_all(fd);
        ::close(dfd);
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(-1, ftp_download_file(conn, dir / "f", "/www/f", 1, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(NET_READ_TIMEOUT / 2));
    EXPECT_EQ("550 Failed to open file.", conn.error_text);
    EXPECT_TRUE(tree_snapshot(dir.path()).empty());
    disconnect(conn);
    peer.join();
}

// Pipelining: the next PASV goes out as soon as a data connection is closed, and its reply
// is expected right after the transfer's 226. Replies in any other order end pipelining
// and are never taken for each other: a 227 is only ever a port, a 226 after a refusal is
// the transfer's end. A permanent refusal of the file keeps pipelining, a transfer broken
// off ends it (the queued command may have disturbed it). PORT2 in a script stands for
// the 227 announcing the second port.
TEST(FtpPipeline, QueuedPasvAndRepliesOutOfOrder) {
    struct {
        const char* name;
        const char* replies;  // after the first upload's data and the queued PASV
        int first;            // the first upload's result
        lines commands;       // after the login and TYPE I
    } cases[] = {
        {"in order", "226 Done\r\nPORT2", 0,
         {"PASV", "STOR /a", "PASV", "STOR /b", "PASV"}},
        {"port before the end", "PORT2226 Done\r\n", 0,
         {"PASV", "STOR /a", "PASV", "PASV", "STOR /b"}},
        {"refused PASV before the end", "500 Not now\r\n226 Done\r\n", 0,
         {"PASV", "STOR /a", "PASV", "PASV", "STOR /b"}},
        {"refused PASV after the end", "226 Done\r\n425 Passive mode refused\r\n", 0,
         {"PASV", "STOR /a", "PASV", "PASV", "STOR /b"}},
        {"refused upload", "553 Could not create file.\r\nPORT2", -1,
         {"PASV", "STOR /a", "PASV", "STOR /b", "PASV"}},
        {"broken-off upload", "426 Failure reading network stream.\r\nPORT2", -1,
         {"PASV", "STOR /a", "PASV", "STOR /b"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ftp_state conn;
        conn.pipeline = 1;
        temp_dir dir;
        write_file(dir / "a", "first\n");
        write_file(dir / "b", "second\n");
        command_log log;
        std::string got_b;
        loopback_peer peer([&](int fd, int) {
            if (!fake_login(fd, log)) return;
            fake_data_port d1, d2, d3;
            if (fake_until(fd, log, "PASV").empty()) return;
            peer_write(fd, d1.reply());
            fake_read_command(fd, log);  // STOR /a
            int dfd = d1.accept_one();
            peer_write(fd, "150 Go\r\n");
            fake_read_all(dfd);
            ::close(dfd);
            fake_read_command(fd, log);  // the queued PASV
            std::string replies = c.replies;
            if (std::size_t at = replies.find("PORT2"); at != std::string::npos)
                replies.replace(at, 5, d2.reply());
            peer_write(fd, replies);
            std::string cmd = fake_read_command(fd, log);
            if (cmd == "PASV") {
                peer_write(fd, d2.reply());
                fake_read_command(fd, log);  // STOR /b
            }
            dfd = d2.accept_one();
            peer_write(fd, "150 Go\r\n");
            got_b = fake_read_all(dfd);
            ::close(dfd);
            peer_write(fd, "226 Done\r\n");
            while (!(cmd = fake_read_command(fd, log)).empty())
                peer_write(fd, cmd == "PASV" ? d3.reply() : "200 OK\r\n");
        });
        ASSERT_EQ(0, fake_connect(conn, peer.port()));
        EXPECT_EQ(c.first, ftp_upload_file(conn, dir / "a", "/a", 0)) << conn.error_text;
        EXPECT_EQ(0, ftp_upload_file(conn, dir / "b", "/b", 0)) << conn.error_text;
        EXPECT_EQ("226 Done", conn.error_text);
        disconnect(conn);
        peer.join();
        EXPECT_EQ("second\n", got_b);
        lines expected{"USER fred", "PASS secret", "TYPE I"};
        expected.insert(expected.end(), c.commands.begin(), c.commands.end());
        EXPECT_EQ(expected, log.lines());
    }
}

// Serves RETRs: each (reply to RETR, data sent, final reply).
struct retr_step {
    std::string first, data, last;
};

void serve_retrs(int fd, command_log& log, const std::vector<retr_step>& steps) {
    for (const auto& s : steps) {
        fake_data_port data;
        if (fake_until(fd, log, "PASV").empty()) return;
        peer_write(fd, data.reply());
        int dfd = data.accept_one();
        fake_read_command(fd, log);
        peer_write(fd, s.first);
        if (s.first.rfind("150", 0) == 0) {
            peer_write(dfd, s.data);
            ::shutdown(dfd, SHUT_WR);
            fake_read_all(dfd);
            peer_write(fd, s.last);
        }
        ::close(dfd);
    }
    fake_read_all(fd);
}

// A download replaces the local file only when it completed: a refused RETR or a transfer
// the server reports as aborted keeps the old file, and leaves no temporary file behind.
TEST(FtpDownload, OnlyACompleteTransferReplacesTheFile) {
    ftp_state conn;
    temp_dir dir;
    write_file(dir / "keep.html", "old content");
    command_log log;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        serve_retrs(fd, log,
                    {{"550 No such file\r\n", "", ""},
                     {"150 Go\r\n", "partial", "426 Connection closed; transfer aborted\r\n"},
                     {"150 Go\r\n", "new\r\ncontent\r\n", "226 Done\r\n"},
                     {"150 Go\r\n", "text\r\nlines\r\nbare\rcr\r", "226 Done\r\n"}});
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(-1, ftp_download_file(conn, dir / "keep.html", "/www/keep.html", 11, 0));
    EXPECT_EQ("550 No such file", conn.error_text);
    EXPECT_EQ(-1, ftp_download_file(conn, dir / "keep.html", "/www/keep.html", 11, 0));
    EXPECT_EQ("old content", read_file(dir / "keep.html"));
    EXPECT_EQ((std::map<std::string, std::string>{{"keep.html", "old content"}}),
              tree_snapshot(dir.path()));
    // The recorded size is only a hint: the file is read to the end of the data. An image
    // download keeps every byte, an ASCII one turns CR LF back into LF.
    EXPECT_EQ(0, ftp_download_file(conn, dir / "keep.html", "/www/keep.html", 3, 0));
    EXPECT_EQ("new\r\ncontent\r\n", read_file(dir / "keep.html"));
    EXPECT_EQ(0, ftp_download_file(conn, dir / "keep.html", "/www/keep.html", 3, 1));
    EXPECT_EQ("text\nlines\nbare\rcr\r", read_file(dir / "keep.html"));
    EXPECT_EQ(1u, tree_snapshot(dir.path()).size());
    disconnect(conn);
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "TYPE I", "PASV", "RETR /www/keep.html", "TYPE I",
                     "PASV", "RETR /www/keep.html", "TYPE I", "PASV", "RETR /www/keep.html",
                     "TYPE A", "PASV", "RETR /www/keep.html"}),
              log.lines());
}

TEST(FtpDownload, UncreatableLocalFileFailsBeforeTheTransfer) {
    ftp_state conn;
    temp_dir dir;
    command_log log;
    loopback_peer peer([&](int fd, int) {
        if (!fake_login(fd, log)) return;
        fake_until(fd, log, "PASV");
        fake_read_all(fd);
    });
    ASSERT_EQ(0, fake_connect(conn, peer.port()));
    EXPECT_EQ(-1, ftp_download_file(conn, dir / "no/such/dir/f", "/f", 1, 0));
    EXPECT_EQ(0u, conn.error_text.rfind("Could not create local file: ", 0));
    disconnect(conn);
    peer.join();
    EXPECT_EQ((lines{"USER fred", "PASS secret", "TYPE I"}), log.lines());
}

}  // namespace
