#include "net/net_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <chrono>
#include <csignal>
#include <vector>

#include "net/debug_trace.h"
#include "test_util.h"

#include "net/unique_fd.h"

namespace {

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
    std::string drain() {
        b.close();
        std::string out;
        char buf[4096];
        long n;
        while ((n = ::read(a.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

std::string temp_path(const char* tag) {
    std::string p = ::testing::TempDir() + "net_" + tag + "_" + std::to_string(::getpid());
    return p;
}

std::string fake_drain(int fd) {
    std::string out;
    char buf[4096];
    long n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The transport over one end of a socket pair.
std::unique_ptr<net_transport> over(unique_fd& end) { return net_adopt(std::move(end)); }

// Any reader takes over after any other: bytes read ahead for a line stay in the buffer.
TEST(TcpTransport, ReadersShareOneBuffer) {
    socket_pair p;
    p.send("200 OK\r\nab\r\ncdefgh");
    auto t = over(p.a);
    std::string line;
    EXPECT_EQ(8, t->read_line(line, 64));
    EXPECT_EQ("200 OK\r\n", line);
    char c = 0;
    EXPECT_EQ(1, t->peek(c));
    EXPECT_EQ('a', c);
    char two[2];
    EXPECT_EQ(0, t->read_exact(two, 2));
    EXPECT_EQ(std::string("ab"), std::string(two, 2));
    EXPECT_EQ(2, t->read_line(line, 64));
    EXPECT_EQ("\r\n", line);
    EXPECT_EQ(1, t->waiting());
    char rest[16] = {};
    EXPECT_EQ(6, t->read_some(rest, sizeof rest));
    EXPECT_STREQ("cdefgh", rest);
    EXPECT_EQ(0, t->waiting());
    EXPECT_FALSE(t->peer_closed());
    p.b.close();
    EXPECT_EQ(-1, t->waiting());
    EXPECT_TRUE(t->peer_closed());
    EXPECT_EQ(0, t->read_some(rest, sizeof rest));
    EXPECT_EQ(-1, t->read_exact(rest, 1));
    EXPECT_EQ(0, t->close());
    EXPECT_EQ(-1, t->fd());
}

TEST(TcpTransport, LineLimitsAndCutLines) {
    std::string line;
    socket_pair p;
    auto t = over(p.a);
    EXPECT_EQ(-1, t->read_line(line, 1));
    p.send("123456\n");  // fills max - 1 bytes exactly: counts as full
    EXPECT_EQ(-2, t->read_line(line, 8));
    EXPECT_EQ("123456\n", line);
    socket_pair q;
    q.send("partial");
    q.b.close();
    auto u = over(q.a);
    EXPECT_EQ(-1, u->read_line(line, 64));
}

// A write to a peer that is gone fails at once instead of passing for sent.
TEST(TcpTransport, FailedWriteIsReported) {
    ::signal(SIGPIPE, SIG_IGN);
    socket_pair p;
    auto t = over(p.a);
    EXPECT_EQ(0, t->write_all(std::string("hello")));
    p.b.close();
    EXPECT_EQ(-1, t->write_all(std::string(1 << 20, 'x')));
}

TEST(NetSendFileText, LineEndsBecomeCrLfAndLongLinesSplit) {
    std::string path = temp_path("text");
    std::string long_line(5118 + 3, 'x');
    {
        std::ofstream f(path, std::ios::binary);
        f << "a\nb\r\n" << long_line << "\nlast";
    }
    socket_pair p;
    auto t = over(p.b);
    EXPECT_EQ(0, net_send_file_text(*t, path, nullptr));
    t->close();
    std::string got = p.drain();
    EXPECT_EQ("a\r\nb\r\n" + std::string(5118, 'x') + "\r\nxxx\r\nlast\r\n", got);
    std::remove(path.c_str());
}

TEST(NetSendFile, EmptyAndMissingFiles) {
    std::string path = temp_path("empty");
    { std::ofstream f(path); }
    socket_pair p;
    auto t = over(p.b);
    EXPECT_EQ(0, net_send_file(*t, path, nullptr));
    EXPECT_EQ(-1, net_send_file(*t, path + ".missing", nullptr));
    std::remove(path.c_str());
}

TEST(NetRecvFile, ReportsWhetherTheExpectedLengthArrived) {
    std::string path = temp_path("recv");
    socket_pair p;
    p.send("hello");
    p.b.close();
    auto t = over(p.a);
    EXPECT_EQ(0, net_recv_file(*t, path, 10, nullptr));
    EXPECT_EQ("hello", slurp(path));
    socket_pair q;
    q.send("hello");
    auto u = over(q.a);
    EXPECT_EQ(1, net_recv_file(*u, path, 5, nullptr));
    EXPECT_EQ(-1, net_recv_file(*u, "/nonexistent-dir/x", 5, nullptr));
    std::remove(path.c_str());
}

TEST(DownloadTarget, ReplacesTargetOnlyOnCommit) {
    std::string target = temp_path("target");
    { std::ofstream f(target); f << "good"; }
    std::string tmp;
    {
        download_target t(target);
        ASSERT_EQ(0, t.create());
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

TEST(NetResolve, LiteralsOfBothFamiliesAndUnknownName) {
    struct resolve_case {
        const char* name;
        int family;
        const char* text;
    };
    const resolve_case cases[] = {
        {"127.0.0.1", AF_INET, "127.0.0.1"},
        {"::1", AF_INET6, "::1"},
        {"0:0:0:0:0:0:0:1", AF_INET6, "::1"},
    };
    for (const resolve_case& c : cases) {
        std::vector<net_address> addrs;
        ASSERT_EQ(0, net_resolve(c.name, addrs)) << c.name;
        ASSERT_EQ(1u, addrs.size()) << c.name;
        EXPECT_EQ(c.family, addrs[0].family()) << c.name;
        EXPECT_EQ(c.text, net_address_text(addrs[0])) << c.name;
    }
    std::vector<net_address> addrs;
    EXPECT_EQ(-1, net_resolve("no-such-host.invalid", addrs));
    EXPECT_TRUE(addrs.empty());
    EXPECT_EQ(21, net_service_port("ftp"));
    EXPECT_EQ(0, net_service_port("no-such-service"));
}

TEST(NetAddress, SameHostAcrossFamiliesAndPorts) {
    std::vector<net_address> v4, v6, mapped;
    ASSERT_EQ(0, net_resolve("127.0.0.1", v4));
    ASSERT_EQ(0, net_resolve("::1", v6));
    ASSERT_EQ(0, net_resolve("::ffff:127.0.0.1", mapped));
    net_set_port(v4[0], 2121);
    EXPECT_EQ(2121, net_address_port(v4[0]));
    EXPECT_TRUE(net_same_host(v4[0], mapped[0]));
    EXPECT_FALSE(net_same_host(v4[0], v6[0]));
    EXPECT_TRUE(net_same_host(v6[0], v6[0]));
}

// A listener on addr:port that accepts nothing more: its queue is full, so a further
// connect hangs (the kernel drops the SYN) instead of failing.
struct stalled_listener {
    unique_fd fd;
    std::vector<unique_fd> fillers;
    stalled_listener(const std::string& host, int port) {
        std::vector<net_address> a;
        if (net_resolve(host, a) != 0) return;
        net_set_port(a[0], port);
        fd.reset(::socket(a[0].family(), SOCK_STREAM, 0));
        int one = 1;
        ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a[0].sa), a[0].len) != 0 ||
            ::listen(fd.get(), 0) != 0) {
            fd.reset();
            return;
        }
        for (int i = 0; i < 3; ++i) {
            unique_fd c{::socket(a[0].family(), SOCK_STREAM | SOCK_NONBLOCK, 0)};
            (void)::connect(c.get(), reinterpret_cast<sockaddr*>(&a[0].sa), a[0].len);
            fillers.push_back(std::move(c));
        }
        ::usleep(100 * 1000);
    }
};

// Addresses are tried in order; one that does not answer holds the next back only for its
// head start, and one that refuses passes the turn on at once. Traces name each address.
TEST(NetConnect, RacesAddressesInOrderWithAHeadStart) {
    loopback_peer good([](int fd, int) { peer_write(fd, "hi\n"); });
    const int port = good.port();
    stalled_listener stalled("127.0.0.2", port);
    if (!stalled.fd) GTEST_SKIP() << "cannot listen on 127.0.0.2";
    std::vector<net_address> addrs, one;
    ASSERT_EQ(0, net_resolve("127.0.0.2", addrs));
    ASSERT_EQ(0, net_resolve("127.0.0.1", one));
    addrs.push_back(one[0]);

    debug_mask = DBG_SOCKET;
    testing::internal::CaptureStderr();
    auto started = std::chrono::steady_clock::now();
    auto t = net_connect(addrs, port);
    auto took = std::chrono::steady_clock::now() - started;
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
    ASSERT_TRUE(t);
    std::string line;
    EXPECT_EQ(3, t->read_line(line, 64));
    EXPECT_LT(took, std::chrono::seconds(5));
    EXPECT_GE(took, std::chrono::milliseconds(200));
    EXPECT_NE(std::string::npos, err.find("Trying 127.0.0.2 port " + std::to_string(port)));
    EXPECT_NE(std::string::npos, err.find("Trying 127.0.0.1 port " + std::to_string(port)));
    t->close();
    good.join();

    // Nothing listens on ::1 at this port: refused, and 127.0.0.1 follows at once.
    loopback_peer second([](int fd, int) { peer_write(fd, "hi\n"); });
    std::vector<net_address> both;
    ASSERT_EQ(0, net_resolve("::1", both));
    both.push_back(one[0]);
    started = std::chrono::steady_clock::now();
    t = net_connect(both, second.port());
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(200));
    ASSERT_TRUE(t);
    EXPECT_EQ(3, t->read_line(line, 64));
    t->close();
    second.join();
}

}  // namespace

namespace {

// One progress report (a dot at quiet level 0) per 5120-byte block, however the bytes
// were read.
TEST(NetSendFile, OneProgressReportPerBlockStarted) {
    std::string path = temp_path("blocks");
    { std::ofstream f(path, std::ios::binary); f << std::string(3 * 5120 + 7, 'z'); }
    socket_pair p;
    std::size_t received = 0;
    std::thread reader([&] {
        char buf[4096];
        long n;
        while ((n = ::read(p.a.get(), buf, sizeof buf)) > 0) received += static_cast<std::size_t>(n);
    });
    int reports = 0;
    net_callbacks events;
    events.transfer_progress = [&](long, long) { ++reports; };
    auto t = over(p.b);
    EXPECT_EQ(0, net_send_file(*t, path, &events));
    t->close();
    reader.join();
    EXPECT_EQ(3u * 5120 + 7, received);
    EXPECT_EQ(4, reports);
    std::remove(path.c_str());
}

// Downloads and ASCII uploads count blocks as binary uploads do: one report per 5120
// bytes started, none for the end of the stream, none for line ends.
TEST(NetTransfers, ProgressReportsFollowBytesNotReadsOrLines) {
    struct progress_case {
        const char* what;
        std::string content;
        int reports;
    };
    const progress_case cases[] = {
        {"empty", "", 0},
        {"ten bytes", "0123456789", 1},
        {"one block", std::string(5120, 'y'), 1},
        {"one block and a byte", std::string(5121, 'y'), 2},
        {"many short lines", [] {
             std::string s;
             for (int i = 0; i < 4000; ++i) s += "a\n";
             return s;
         }(), 0},
    };
    for (const progress_case& c : cases) {
        // Download: the peer sends the content and closes.
        {
            socket_pair p;
            std::thread writer([&] {
                peer_write(p.b.get(), c.content);
                p.b.close();
            });
            int reports = 0;
            net_callbacks events;
            events.transfer_progress = [&](long, long) { ++reports; };
            auto t = over(p.a);
            std::string path = temp_path("dl");
            EXPECT_EQ(static_cast<long>(c.content.size()), net_recv_file(*t, path, -1, &events));
            writer.join();
            EXPECT_EQ(c.content, slurp(path)) << c.what;
            long blocks = (static_cast<long>(c.content.size()) + 5119) / 5120;
            EXPECT_EQ(blocks, reports) << c.what << " (download)";
            std::remove(path.c_str());
        }
        // ASCII upload: counted by the bytes sent, CRs included.
        {
            std::string path = temp_path("asc");
            { std::ofstream f(path, std::ios::binary); f << c.content; }
            socket_pair p;
            std::string sent;
            std::thread reader([&] { sent = fake_drain(p.a.get()); });
            int reports = 0;
            net_callbacks events;
            events.transfer_progress = [&](long, long) { ++reports; };
            auto t = over(p.b);
            EXPECT_EQ(0, net_send_file_text(*t, path, &events));
            t->close();
            reader.join();
            long blocks = (static_cast<long>(sent.size()) + 5119) / 5120;
            EXPECT_EQ(blocks, reports) << c.what << " (ASCII upload of " << sent.size() << ")";
            std::remove(path.c_str());
        }
    }
}

}  // namespace
