/*
 * Checks the descriptor-level reading, copying and file transfer calls on Unix socket pairs and
 * temporary files, plus name and port lookup. Usually one end of a pair is filled before the call
 * under test reads the other, so the data must fit in the socket buffer. Closing the writing end
 * is what lets a reading loop finish.
 */
#include "net/net_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "net/net_hook.h"
#include "net/unique_fd.h"

namespace {

// Both ends stay empty if socketpair fails, and the calls that follow then fail on an invalid
// descriptor.
struct socket_pair {
    unique_fd a, b;
    socket_pair() {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            a.reset(fds[0]);
            b.reset(fds[1]);
        }
    }
    void send(const std::string& s) { ASSERT_EQ(static_cast<long>(s.size()), ::write(b.get(), s.data(), s.size())); }
    // Closes b first, since otherwise the loop would wait forever for an end of stream. Nothing
    // can be sent through the pair afterwards.
    std::string drain() {
        b.close();
        std::string out;
        char buf[4096];
        long n;
        while ((n = ::read(a.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

// Builds a name without creating the file. The process id keeps test programs running side by side
// apart.
std::string temp_path(const char* tag) {
    std::string p = ::testing::TempDir() + "net_" + tag + "_" + std::to_string(::getpid());
    return p;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(NetReadLine, ConsumesExactlyOneLine) {
    socket_pair p;
    p.send("200 OK\r\nrest");
    char buf[64];
    EXPECT_EQ(8, net_read_line(p.a.get(), buf, sizeof buf));
    EXPECT_STREQ("200 OK\r\n", buf);
    char rest[8] = {};
    // The bytes after the line must still be in the socket, so net_read_line can't read ahead and
    // keep them.
    EXPECT_EQ(4, ::read(p.a.get(), rest, sizeof rest));
    EXPECT_STREQ("rest", rest);
}

TEST(NetReadLine, BufferLimits) {
    char buf[8];
    socket_pair p;
    // Size 1 has room for the terminator alone. Nothing has been sent yet, so a call that tried to
    // read would hang here.
    EXPECT_EQ(-1, net_read_line(p.a.get(), buf, 1));
    p.send("123456\n");  // fills size - 1 bytes exactly: counts as full
    EXPECT_EQ(-2, net_read_line(p.a.get(), buf, sizeof buf));
}

// The 7 bytes that did arrive are not reported as a line.
TEST(NetReadLine, PeerClosingMidLineGivesMinusOne) {
    socket_pair p;
    p.send("partial");
    p.b.close();
    char buf[64];
    EXPECT_EQ(-1, net_read_line(p.a.get(), buf, sizeof buf));
}

TEST(NetCopy, ZeroLengthAndLengthLimit) {
    socket_pair p;
    // Length 0 means copy nothing, not copy until the end: the pair is empty and open, so a read
    // would block.
    EXPECT_EQ(0, net_copy(p.a.get(), p.b.get(), 0));
    socket_pair q;
    q.send("abcdef");
    socket_pair out;
    EXPECT_EQ(4, net_copy(q.a.get(), out.b.get(), 4));
    out.b.close();
    char buf[16] = {};
    EXPECT_EQ(4, ::read(out.a.get(), buf, sizeof buf));
    EXPECT_STREQ("abcd", buf);
}

TEST(NetSendFileText, LineEndsBecomeCrLfAndLongLinesSplit) {
    std::string path = temp_path("text");
    // 5121 characters are cut after 5118, which with CRLF makes 5120 bytes, and the other 3 become
    // a line of their own. The last line gets a CRLF though the file has none.
    std::string long_line(5118 + 3, 'x');
    {
        std::ofstream f(path, std::ios::binary);
        f << "a\nb\r\n" << long_line << "\nlast";
    }
    socket_pair p;
    EXPECT_EQ(0, net_send_file_text(p.b.get(), path));
    std::string got = p.drain();
    EXPECT_EQ("a\r\nb\r\n" + std::string(5118, 'x') + "\r\nxxx\r\nlast\r\n", got);
    std::remove(path.c_str());
}

TEST(NetSendFile, EmptyAndMissingFiles) {
    std::string path = temp_path("empty");
    { std::ofstream f(path); }
    socket_pair p;
    EXPECT_EQ(0, net_send_file(p.b.get(), path));
    EXPECT_EQ(-1, net_send_file(p.b.get(), path + ".missing"));
    std::remove(path.c_str());
}

// A stream that ends early gives 0 and leaves the 5 received bytes in the file. The full length
// gives 1, and a file that can't be created gives -1.
TEST(NetRecvFile, ReportsWhetherTheExpectedLengthArrived) {
    std::string path = temp_path("recv");
    socket_pair p;
    p.send("hello");
    p.b.close();
    EXPECT_EQ(0, net_recv_file(p.a.get(), path, 10));
    EXPECT_EQ("hello", slurp(path));
    socket_pair q;
    q.send("hello");
    // The writing end stays open, so the call has to stop by counting to 5.
    EXPECT_EQ(1, net_recv_file(q.a.get(), path, 5));
    EXPECT_EQ(-1, net_recv_file(q.a.get(), "/nonexistent-dir/x", 5));
    std::remove(path.c_str());
}

TEST(DownloadTarget, ReplacesTargetOnlyOnCommit) {
    std::string target = temp_path("target");
    { std::ofstream f(target); f << "good"; }
    std::string tmp;
    {
        download_target t(target);
        ASSERT_EQ(0, t.create());
        // Copied because t is gone when the check for the leftover file runs. Leaving the scope
        // without commit removes the temporary file and leaves the target alone.
        tmp = t.path();
        { std::ofstream f(tmp); f << "partial"; }
    }
    EXPECT_EQ("good", slurp(target));
    EXPECT_NE(0, ::access(tmp.c_str(), F_OK));
    {
        download_target t(target);
        ASSERT_EQ(0, t.create());
        { std::ofstream f(t.path()); f << "new"; }
        ASSERT_EQ(0, t.commit());
    }
    EXPECT_EQ("new", slurp(target));
    std::remove(target.c_str());
}

TEST(HostLookup, DottedAddressAndUnknownName) {
    in_addr_t a = 0;
    EXPECT_EQ(0, host_lookup("127.0.0.1", &a));
    // The address comes back in network byte order, while the port below is in host order.
    EXPECT_EQ(htonl(0x7f000001), a);
    EXPECT_EQ(-1, host_lookup("no-such-host.invalid", &a));
    EXPECT_EQ(21, net_service_port("ftp"));
    EXPECT_EQ(0, net_service_port("no-such-service"));
}

}  // namespace

namespace {

// One progress report per 5120-byte block, however the bytes were read.
TEST(NetCopy, OneProgressReportPerBlock) {
    // 15367 bytes make three full blocks and one of 7, hence four dots.
    std::string path = temp_path("blocks");
    { std::ofstream f(path, std::ios::binary); f << std::string(3 * 5120 + 7, 'z'); }
    socket_pair p;
    std::size_t received = 0;
    // Empties the socket while the file is sent, so the sender can't block on a full buffer.
    std::thread reader([&] {
        char buf[4096];
        long n;
        while ((n = ::read(p.a.get(), buf, sizeof buf)) > 0) received += static_cast<std::size_t>(n);
    });
    std::string dots;
    net_callbacks events;
    events.transfer_progress = [&](long, long) { dots += '.'; };
    {
        // Limits the callbacks to this block, so they are gone before events and dots are.
        net_hook_scope hook{events};
        EXPECT_EQ(0, net_send_file(p.b.get(), path));
    }
    // The reader ends when b closes, so joining first would hang. received is read after the join,
    // when the thread no longer writes it.
    p.b.close();
    reader.join();
    EXPECT_EQ(3u * 5120 + 7, received);
    EXPECT_EQ("....", dots);
    std::remove(path.c_str());
}

}  // namespace
