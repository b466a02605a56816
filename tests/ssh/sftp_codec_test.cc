/*
 * Pins the SFTP wire format by building packets from small byte helpers and comparing them with
 * what the codec writes, reads or refuses. Expected bytes are put together independently of the
 * encoder, so a mistake in sftp_packet can't cancel itself out. The parser takes a body without
 * its length prefix, while finish() and sftp_frame work on the framed form; passing one where the
 * other belongs shifts every field by four bytes. The tests share no state beyond these pure
 * helpers.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ssh/sftp_codec.h"

namespace {

// Takes the shifts 24, 16, 8, 0 and keeps the low byte of each, so 0x01020304 becomes the bytes 1,
// 2, 3, 4 whatever the host's byte order.
std::string be32(std::uint32_t v) {
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
    return s;
}
// The length counts only the bytes of v, so an empty string still takes four zero bytes.
std::string str(const std::string& v) { return be32(static_cast<std::uint32_t>(v.size())) + v; }
std::string byte(std::uint8_t b) { return std::string(1, static_cast<char>(b)); }
// A whole packet: its length, then the body.
std::string framed(const std::string& body) {
    return be32(static_cast<std::uint32_t>(body.size())) + body;
}

TEST(SftpCodec, RequestsEncodeBigEndianWithLength) {
    sftp_attrs a;
    // EXTENDED is set here but missing from the flags word expected below: no pairs are encoded,
    // and announcing them would make a reader look for a count that isn't there.
    a.flags = SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME |
              SSH_FILEXFER_ATTR_EXTENDED;
    a.permissions = 0644;
    a.atime = 1;
    a.mtime = 0x01020304;
    sftp_packet p(SSH_FXP_OPEN);
    p.u32(7).str("/a b").u32(SSH_FXF_WRITE | SSH_FXF_CREAT).attrs(a);
    const std::string body = byte(SSH_FXP_OPEN) + be32(7) + str("/a b") + be32(0x0a) +
                             be32(SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME) +
                             be32(0644) + be32(1) + be32(0x01020304);
    // The prefix doesn't count itself: this body has 33 bytes, so the packet has 37.
    EXPECT_EQ(framed(body), p.finish());

    sftp_packet w(SSH_FXP_WRITE);
    // A value above 32 bits shows the word order: the high word 1 goes first, then the low word 2.
    w.u32(1).str("h").u64(0x100000002ULL).str("xy");
    EXPECT_EQ(framed(byte(SSH_FXP_WRITE) + be32(1) + str("h") + be32(1) + be32(2) + str("xy")),
              w.finish());
}

// Each reply type read from its bytes, with the fields a caller uses.
TEST(SftpCodec, RepliesOfEveryType) {
    // One reply object takes every parse in turn, so fields are checked before the next parse.
    sftp_reply r;
    ASSERT_EQ(SFTP_PARSE_OK,
              sftp_parse(byte(SSH_FXP_VERSION) + be32(3) + str("posix-rename@openssh.com") +
                             str("1") + str("limits@openssh.com") + str("1"),
                         r));
    EXPECT_EQ(3u, r.version);
    ASSERT_EQ(2u, r.extensions.size());
    EXPECT_EQ("limits@openssh.com", r.extensions[1].first);

    ASSERT_EQ(SFTP_PARSE_OK, sftp_parse(byte(SSH_FXP_STATUS) + be32(9) + be32(2) +
                                            str("No such file") + str("en"),
                                        r));
    EXPECT_EQ(9u, r.id);
    EXPECT_EQ(SSH_FX_NO_SUCH_FILE, r.status);
    EXPECT_EQ("No such file", r.message);

    // Old servers end a STATUS after its code.
    ASSERT_EQ(SFTP_PARSE_OK, sftp_parse(byte(SSH_FXP_STATUS) + be32(4) + be32(0), r));
    EXPECT_EQ(SSH_FX_OK, r.status);

    ASSERT_EQ(SFTP_PARSE_OK, sftp_parse(byte(SSH_FXP_HANDLE) + be32(5) + str("\x01\x02"), r));
    EXPECT_EQ("\x01\x02", r.handle);

    ASSERT_EQ(SFTP_PARSE_OK, sftp_parse(byte(SSH_FXP_DATA) + be32(6) + str("payload"), r));
    EXPECT_EQ("payload", r.data);

    // The size is 64 bits wide, hence the zero word before 70000. The extended part is a count of
    // 1 and one pair, which the parser must step over for the next name to start in the right
    // place.
    const std::string attrs = be32(SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS |
                                   SSH_FILEXFER_ATTR_ACMODTIME | SSH_FILEXFER_ATTR_EXTENDED) +
                              be32(0) + be32(70000) + be32(0100644) + be32(10) + be32(1600000000) +
                              be32(1) + str("k") + str("v");
    ASSERT_EQ(SFTP_PARSE_OK, sftp_parse(byte(SSH_FXP_NAME) + be32(8) + be32(2) + str("a.html") +
                                            str("-rw-r--r-- a.html") + attrs + str("sub") +
                                            str("") + be32(0),
                                        r));
    ASSERT_EQ(2u, r.names.size());
    EXPECT_EQ("a.html", r.names[0].filename);
    EXPECT_EQ(70000u, r.names[0].attrs.size);
    EXPECT_EQ(0100644u, r.names[0].attrs.permissions);
    EXPECT_EQ(1600000000u, r.names[0].attrs.mtime);
    EXPECT_EQ("sub", r.names[1].filename);
    EXPECT_EQ(0u, r.names[1].attrs.flags);

    ASSERT_EQ(SFTP_PARSE_OK, sftp_parse(byte(SSH_FXP_ATTRS) + be32(3) + attrs, r));
    EXPECT_EQ(70000u, r.attrs.size);

    // Four 64-bit values, 32 bytes in all; cutting to 31 below leaves the last one incomplete.
    const std::string limits = be32(0) + be32(262144) + be32(0) + be32(261120) + be32(0) +
                               be32(261120) + be32(0) + be32(1000);
    ASSERT_EQ(SFTP_PARSE_OK, sftp_parse(byte(SSH_FXP_EXTENDED_REPLY) + be32(2) + limits, r));
    sftp_limits l;
    ASSERT_TRUE(sftp_parse_limits(r.data, l));
    EXPECT_EQ(262144u, l.max_packet);
    EXPECT_EQ(261120u, l.max_write);
    EXPECT_EQ(1000u, l.max_open_handles);
    EXPECT_FALSE(sftp_parse_limits(limits.substr(0, 31), l));
}

// Bodies a broken or hostile server might send: each is refused as a whole, and nothing
// it claims (a count, a length) is allocated before it is checked.
TEST(SftpCodec, RefusesMalformedBodies) {
    // Several bodies differ from a valid one in a single respect. The 300-byte handle is complete
    // and fails only on its size, while a length of 0xffffffff would wrap if added to a 32-bit
    // offset, so it has to be compared with the bytes that remain.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"empty", ""},
        {"request type", byte(SSH_FXP_OPEN) + be32(1) + str("x")},
        {"unknown type", byte(99) + be32(1)},
        {"short id", byte(SSH_FXP_STATUS) + "\x00\x00"},
        {"string past end", byte(SSH_FXP_DATA) + be32(1) + be32(100) + "abc"},
        {"huge string", byte(SSH_FXP_DATA) + be32(1) + be32(0xffffffff) + "abc"},
        {"bytes left over", byte(SSH_FXP_HANDLE) + be32(1) + str("h") + "x"},
        {"handle too long", byte(SSH_FXP_HANDLE) + be32(1) + str(std::string(300, 'h'))},
        {"name count too high", byte(SSH_FXP_NAME) + be32(1) + be32(0x7fffffff)},
        {"name cut short", byte(SSH_FXP_NAME) + be32(1) + be32(1) + str("a") + str("b")},
        {"attrs cut short", byte(SSH_FXP_ATTRS) + be32(1) + be32(SSH_FILEXFER_ATTR_SIZE) + be32(0)},
        {"extended count too high", byte(SSH_FXP_ATTRS) + be32(1) +
                                        be32(SSH_FILEXFER_ATTR_EXTENDED) + be32(0xffffffff)},
        {"version extension cut", byte(SSH_FXP_VERSION) + be32(3) + str("name")},
    };
    for (const auto& [what, body] : cases) {
        sftp_reply r;
        EXPECT_EQ(SFTP_PARSE_BAD, sftp_parse(body, r)) << what;
    }
}

TEST(SftpCodec, FramesWholePacketsOnly) {
    std::size_t total = 0;
    // A 9-byte body plus its prefix makes 13 bytes, the total expected below even when the next
    // packet's bytes follow.
    const std::string pkt = framed(byte(SSH_FXP_STATUS) + be32(1) + be32(0));
    EXPECT_EQ(SFTP_PARSE_NEED_MORE, sftp_frame("", &total));
    // Three bytes don't even complete the length field, whereas the next check has the length but
    // lacks the last body byte.
    EXPECT_EQ(SFTP_PARSE_NEED_MORE, sftp_frame(pkt.substr(0, 3), &total));
    EXPECT_EQ(SFTP_PARSE_NEED_MORE, sftp_frame(pkt.substr(0, pkt.size() - 1), &total));
    ASSERT_EQ(SFTP_PARSE_OK, sftp_frame(pkt + "next", &total));
    EXPECT_EQ(pkt.size(), total);
    // A zero length, and one beyond the largest packet, end the stream.
    EXPECT_EQ(SFTP_PARSE_BAD, sftp_frame(be32(0), &total));
    EXPECT_EQ(SFTP_PARSE_BAD, sftp_frame(be32(SFTP_MAX_PACKET + 1), &total));
    // The limit is inclusive: a header announcing exactly the maximum is accepted and waits for
    // its body.
    EXPECT_EQ(SFTP_PARSE_NEED_MORE, sftp_frame(be32(SFTP_MAX_PACKET), &total));
}

}  // namespace
