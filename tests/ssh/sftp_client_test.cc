#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/sftp_client.h"

namespace {

std::string be32(std::uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
    return s;
}
std::string str(const std::string& v) { return be32(static_cast<std::uint32_t>(v.size())) + v; }
std::string framed(const std::string& body) {
    return be32(static_cast<std::uint32_t>(body.size())) + body;
}
std::string status(std::uint32_t id, std::uint32_t code, const std::string& msg = "") {
    return framed(std::string(1, static_cast<char>(SSH_FXP_STATUS)) + be32(id) + be32(code) +
                  str(msg) + str("en"));
}
std::string version(const std::vector<std::string>& extensions) {
    std::string body = std::string(1, static_cast<char>(SSH_FXP_VERSION)) + be32(3);
    for (const auto& e : extensions) body += str(e) + str("1");
    return framed(body);
}

// The server's side as a script: what it will send, handed out a few bytes at a time (a
// reply may arrive in pieces), and what the client sent.
class script_transport final : public sftp_transport {
public:
    std::string to_client;
    std::string sent;
    std::size_t piece = 7;
    int send(std::string_view bytes) override {
        sent.append(bytes);
        return 0;
    }
    long receive(char* buf, std::size_t len, int) override {
        if (to_client.empty()) return closed_ ? -1 : 0;
        std::size_t n = std::min({len, piece, to_client.size()});
        to_client.copy(buf, n);
        to_client.erase(0, n);
        return static_cast<long>(n);
    }
    std::string error() const override { return "closed"; }
    void close() { closed_ = true; }

private:
    bool closed_ = false;
};

sftp_packet stat_request(std::uint32_t id, const std::string& path) {
    sftp_packet p(SSH_FXP_STAT);
    p.u32(id).str(path);
    return p;
}

// The limits extension sets the write size; then replies to three requests in flight come
// back in another order and each is found under its own id.
TEST(SftpClient, LimitsThenRepliesInAnyOrder) {
    script_transport t;
    const std::string limits = be32(0) + be32(262144) + be32(0) + be32(100000) + be32(0) +
                               be32(200000) + be32(0) + be32(64);
    t.to_client = version({"limits@openssh.com", "posix-rename@openssh.com"}) +
                  framed(std::string(1, static_cast<char>(SSH_FXP_EXTENDED_REPLY)) + be32(1) + limits);
    sftp_client c(t);
    ASSERT_EQ(0, c.start()) << c.error();
    EXPECT_TRUE(c.has_extension("posix-rename@openssh.com"));
    EXPECT_EQ(200000u, c.write_chunk());
    EXPECT_EQ(100000u, c.read_chunk());
    EXPECT_EQ(64u, c.max_handles());
    // INIT (version 3), then the limits request.
    EXPECT_EQ(framed(std::string(1, static_cast<char>(SSH_FXP_INIT)) + be32(3)),
              t.sent.substr(0, 9));

    std::vector<std::uint32_t> ids;
    for (const char* path : {"/a", "/b", "/c"}) {
        std::uint32_t id = c.next_id();
        sftp_packet p = stat_request(id, path);
        c.queue(p, id);
        ids.push_back(id);
    }
    EXPECT_EQ(3u, c.awaited());
    t.to_client = status(ids[2], SSH_FX_OK) + status(ids[0], SSH_FX_NO_SUCH_FILE, "gone") +
                  status(ids[1], SSH_FX_PERMISSION_DENIED);
    sftp_reply r;
    ASSERT_EQ(0, c.wait(ids[1], r));
    EXPECT_EQ(SSH_FX_PERMISSION_DENIED, r.status);
    EXPECT_TRUE(c.has_reply(ids[0]));
    EXPECT_TRUE(c.has_reply(ids[2]));
    ASSERT_EQ(0, c.wait(ids[0], r));
    EXPECT_EQ("gone", r.message);
    ASSERT_EQ(0, c.wait(ids[2], r));
    EXPECT_EQ(SSH_FX_OK, r.status);
    EXPECT_EQ(0u, c.awaited());
}

// What ends a conversation: a reply nobody asked for, a hostile length, a malformed
// packet, the stream closing while a reply is owed. Each is reported once and every later
// call fails too.
TEST(SftpClient, BrokenStreamsEndTheConversation) {
    struct broken_case {
        const char* what;
        std::string stream;
        const char* error;
    };
    const broken_case cases[] = {
        {"unasked id", status(99, SSH_FX_OK), "A reply to no request from the server"},
        {"hostile length", be32(SFTP_MAX_PACKET + 1) + "xxxx", "Bad packet length from the server"},
        {"malformed", framed(std::string(1, static_cast<char>(SSH_FXP_HANDLE)) + be32(1) + be32(50)),
         "Malformed packet from the server"},
        {"closed", "", "closed"},
    };
    for (const auto& bc : cases) {
        script_transport t;
        t.to_client = version({});
        sftp_client c(t);
        ASSERT_EQ(0, c.start()) << bc.what;
        t.to_client = bc.stream;
        t.close();
        std::uint32_t id = c.next_id();
        sftp_packet p = stat_request(id, "/x");
        sftp_reply r;
        EXPECT_EQ(SFTP_LOST, c.call(p, id, r)) << bc.what;
        EXPECT_EQ(bc.error, c.error()) << bc.what;
        std::uint32_t id2 = c.next_id();
        sftp_packet p2 = stat_request(id2, "/y");
        EXPECT_EQ(SFTP_LOST, c.call(p2, id2, r)) << bc.what;
    }
}

// Without the limits extension, the sizes every server takes.
TEST(SftpClient, DefaultChunksWithoutLimits) {
    script_transport t;
    t.to_client = version({"posix-rename@openssh.com"});
    sftp_client c(t);
    ASSERT_EQ(0, c.start());
    EXPECT_EQ(SFTP_DEFAULT_CHUNK, c.write_chunk());
    EXPECT_EQ(SFTP_DEFAULT_CHUNK, c.read_chunk());
    EXPECT_FALSE(c.has_extension("limits@openssh.com"));
}

}  // namespace
