// The TLS transport against the real TLS servers the suite runs: FTPS control and data
// connections (explicit and implicit, with the session reuse vsftpd demands), HTTPS from
// nginx, and HTTPS through a CONNECT tunnel. The conversations are spelt out here; the
// protocol clients build on what these show to work.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <array>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "net/net_tls.h"
#include "peers/ftp_servers.h"
#include "peers/tls_peers.h"
#include "test_util.h"

namespace {

unique_fd connect_to(int port) {
    unique_fd fd{::socket(AF_INET, SOCK_STREAM, 0)};
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) fd.reset();
    return fd;
}

std::unique_ptr<tls_context> test_context(int max_version) {
    tls_settings settings;
    settings.host = "127.0.0.1";
    settings.ca = tls_cert_file("ca");
    std::unique_ptr<tls_context> ctx;
    std::string error;
    if (tls_context::create(settings, ctx, error) != TLS_OK) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    if (max_version != 0) SSL_CTX_set_max_proto_version(ctx->get(), max_version);
    return ctx;
}

// The last line of an FTP reply ("230 ..." after any "230-" lines), line end included.
std::string ftp_reply(net_transport& t) {
    std::string line;
    do {
        if (t.read_line(line, 4096) < 0) return "";
    } while (line.size() < 4 || line[3] == '-');
    return line;
}

std::string ftp_command(net_transport& t, const std::string& cmd) {
    if (t.write_all(cmd + "\r\n") != 0) return "";
    return ftp_reply(t);
}

int pasv_port(const std::string& reply) {
    int h1, h2, h3, h4, p1, p2;
    const std::size_t open = reply.find('(');
    if (open == std::string::npos ||
        std::sscanf(reply.c_str() + open, "(%d,%d,%d,%d,%d,%d)", &h1, &h2, &h3, &h4, &p1, &p2) != 6)
        return -1;
    return p1 * 256 + p2;
}

// Logs in over a TLS control connection, stores a file over a TLS data connection that
// resumes the control connection's session, and lists it back the same way.
void ftps_round_trip(const std::string& kind, bool implicit, int max_version) {
    SCOPED_TRACE(kind + (max_version == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
    std::string why;
    ftp_server* server = ftp_server_get(kind, &why);
    if (!server) {
        if (peers_required()) FAIL() << kind << ": " << why;
        GTEST_SKIP() << kind << ": " << why;
    }
    std::unique_ptr<tls_context> ctx = test_context(max_version);
    ASSERT_TRUE(ctx);
    unique_fd fd = connect_to(server->port);
    ASSERT_TRUE(fd);
    if (!implicit) {
        std::string line;
        do line = peer_read_line(fd.get());
        while (line.size() >= 4 && line[3] == '-');
        ASSERT_EQ(0u, line.find("220")) << line;
        peer_write(fd.get(), "AUTH TLS\r\n");
        line = peer_read_line(fd.get());
        ASSERT_EQ(0u, line.find("234")) << line;
    }
    std::unique_ptr<tls_transport> control;
    std::string error;
    ASSERT_EQ(TLS_OK, tls_transport::open(std::move(fd), *ctx, nullptr, control, error)) << error;
    if (implicit) {
        ASSERT_EQ(0u, ftp_reply(*control).find("220"));
    }
    EXPECT_EQ(0u, ftp_command(*control, "USER " + server->user).find("331"));
    EXPECT_EQ(0u, ftp_command(*control, "PASS " + server->password).find("230"));
    EXPECT_EQ(0u, ftp_command(*control, "PBSZ 0").find("200"));
    EXPECT_EQ(0u, ftp_command(*control, "PROT P").find("200"));
    EXPECT_EQ(0u, ftp_command(*control, "TYPE I").find("200"));
    std::string local;
    const std::string area = server->make_area("tls", &local);
    const std::string body(70000, 'q');

    for (const char* step : {"STOR", "RETR", "LIST"}) {
        const std::string pasv = ftp_command(*control, "PASV");
        ASSERT_EQ(0u, pasv.find("227")) << pasv;
        unique_fd data_fd = connect_to(pasv_port(pasv));
        ASSERT_TRUE(data_fd);
        const std::string cmd = std::string(step) + " " + area + (step[0] != 'L' ? "up.bin" : "");
        ASSERT_EQ(0, control->write_all(cmd + "\r\n"));
        // The session is read now, after the login replies: with TLS 1.3 the server's
        // ticket only arrives after the handshake.
        tls_session_ptr session = control->session();
        std::unique_ptr<tls_transport> data;
        ASSERT_EQ(TLS_OK, tls_transport::open(std::move(data_fd), *ctx, session.get(), data, error))
            << error;
        // pure-ftpd accepts a fresh session too, and with TLS 1.3 it offers none to resume.
        if (kind.find("vsftpd") == 0) {
            EXPECT_TRUE(data->session_reused());
        }
        const std::string mark = ftp_reply(*control);
        ASSERT_TRUE(mark.find("150") == 0 || mark.find("125") == 0) << mark;
        if (step[0] == 'S') {
            ASSERT_EQ(0, data->write_all(body));
            EXPECT_EQ(0, data->close());
        } else if (step[0] == 'R') {
            // Reads as large as a download's go straight into the caller's buffer.
            std::string got;
            std::vector<char> buf(65536);
            long n;
            while ((n = data->read_some(buf.data(), buf.size())) > 0) got.append(buf.data(), n);
            EXPECT_EQ(0, n);
            EXPECT_TRUE(data->clean_end());
            EXPECT_EQ(body, got);
            EXPECT_EQ(0, data->close());
        } else {
            std::string listing;
            std::array<char, 4096> buf;
            long n;
            while ((n = data->read_some(buf.data(), buf.size())) > 0) listing.append(buf.data(), n);
            EXPECT_EQ(0, n);
            EXPECT_TRUE(data->clean_end());
            EXPECT_NE(std::string::npos, listing.find("up.bin")) << listing;
            EXPECT_EQ(0, data->close());
        }
        const std::string done = ftp_reply(*control);
        EXPECT_EQ(0u, done.find("226")) << step << ": " << done;
    }
    EXPECT_EQ(body, read_file(local + "/up.bin"));
    EXPECT_EQ(0u, ftp_command(*control, "QUIT").find("221"));
    EXPECT_EQ(0, control->close());
}

TEST(NetTlsPeers, FtpsExplicitAndImplicit) {
    std::string why;
    if (tls_cert_dir(why).empty()) GTEST_SKIP() << why;
    for (int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
        ftps_round_trip("vsftpd-ftps", false, version);
        ftps_round_trip("vsftpd-ftps-implicit", true, version);
        ftps_round_trip("pure-ftpd-ftps", false, version);
    }
}

// A data connection that does not resume the control connection's session is refused
// by vsftpd: the reason the transport offers sessions.
TEST(NetTlsPeers, VsftpdRefusesDataWithoutReuse) {
    std::string why;
    if (tls_cert_dir(why).empty()) GTEST_SKIP() << why;
    ftp_server* server = ftp_server_get("vsftpd-ftps-implicit", &why);
    if (!server) {
        if (peers_required()) FAIL() << why;
        GTEST_SKIP() << why;
    }
    std::unique_ptr<tls_context> ctx = test_context(0);
    ASSERT_TRUE(ctx);
    std::unique_ptr<tls_transport> control;
    std::string error;
    ASSERT_EQ(TLS_OK, tls_transport::open(connect_to(server->port), *ctx, nullptr, control, error));
    ASSERT_EQ(0u, ftp_reply(*control).find("220"));
    ASSERT_EQ(0u, ftp_command(*control, "USER " + server->user).find("331"));
    ASSERT_EQ(0u, ftp_command(*control, "PASS " + server->password).find("230"));
    ASSERT_EQ(0u, ftp_command(*control, "PBSZ 0").find("200"));
    ASSERT_EQ(0u, ftp_command(*control, "PROT P").find("200"));
    const std::string pasv = ftp_command(*control, "PASV");
    unique_fd data_fd = connect_to(pasv_port(pasv));
    ASSERT_EQ(0, control->write_all(std::string("LIST /\r\n")));
    std::unique_ptr<tls_transport> data;
    // The handshake itself passes (with TLS 1.3 the server judges the session only after
    // it); vsftpd then refuses the transfer on the control connection.
    const int opened = tls_transport::open(std::move(data_fd), *ctx, nullptr, data, error);
    std::string reply = ftp_reply(*control);
    data.reset();
    std::string reply2 = reply.find("150") == 0 ? ftp_reply(*control) : "";
    EXPECT_EQ(0u, reply2.find("522")) << opened << " " << error << "|" << reply << "|" << reply2;
}

TEST(NetTlsPeers, NginxAndTunnelThroughTheProxy) {
    std::string why;
    if (tls_cert_dir(why).empty()) GTEST_SKIP() << why;
    running_server* nginx = shared_tls_server(tls_peer_nginx, "server", why);
    REQUIRE_SERVER(nginx, why);
    running_server* proxy = shared_server(peer_tinyproxy, why);
    REQUIRE_SERVER(proxy, why);
    std::unique_ptr<tls_context> ctx = test_context(0);
    ASSERT_TRUE(ctx);
    for (bool tunnel : {false, true}) {
        unique_fd fd = connect_to(tunnel ? proxy->port : nginx->port);
        ASSERT_TRUE(fd);
        if (tunnel) {
            const std::string origin = "127.0.0.1:" + std::to_string(nginx->port);
            peer_write(fd.get(), "CONNECT " + origin + " HTTP/1.1\r\nHost: " + origin + "\r\n\r\n");
            const std::string status = peer_read_line(fd.get());
            ASSERT_EQ(0u, status.find("HTTP/1.0 200")) << status;
            while (peer_read_line(fd.get()).size() > 2) {
            }
        }
        std::unique_ptr<tls_transport> t;
        std::string error;
        ASSERT_EQ(TLS_OK, tls_transport::open(std::move(fd), *ctx, nullptr, t, error)) << error;
        ASSERT_EQ(0, t->write_all(std::string("PUT /t.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                              "Content-Length: 5\r\n\r\nhello")));
        std::string line;
        ASSERT_GT(t->read_line(line, 1024), 0);
        EXPECT_TRUE(line.find("HTTP/1.1 201") == 0 || line.find("HTTP/1.1 204") == 0) << line;
        EXPECT_EQ(0, t->close());
        EXPECT_EQ("hello", read_file(nginx->docroot + "/t.txt"));
    }
}

}  // namespace
