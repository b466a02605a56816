#pragma once

// SFTP version 3 packets: building the client's requests and reading the server's
// replies. Every reply comes from the server, so every length in it is checked against
// what the packet really holds; a packet that does not add up is refused as a whole.
//
// On the wire a packet is a 4-byte big-endian length, then that many bytes: a type byte,
// a 4-byte request id (except for INIT and VERSION), and the type's fields.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Packet types.
constexpr std::uint8_t SSH_FXP_INIT = 1;
constexpr std::uint8_t SSH_FXP_VERSION = 2;
constexpr std::uint8_t SSH_FXP_OPEN = 3;
constexpr std::uint8_t SSH_FXP_CLOSE = 4;
constexpr std::uint8_t SSH_FXP_READ = 5;
constexpr std::uint8_t SSH_FXP_WRITE = 6;
constexpr std::uint8_t SSH_FXP_LSTAT = 7;
constexpr std::uint8_t SSH_FXP_FSTAT = 8;
constexpr std::uint8_t SSH_FXP_SETSTAT = 9;
constexpr std::uint8_t SSH_FXP_FSETSTAT = 10;
constexpr std::uint8_t SSH_FXP_OPENDIR = 11;
constexpr std::uint8_t SSH_FXP_READDIR = 12;
constexpr std::uint8_t SSH_FXP_REMOVE = 13;
constexpr std::uint8_t SSH_FXP_MKDIR = 14;
constexpr std::uint8_t SSH_FXP_RMDIR = 15;
constexpr std::uint8_t SSH_FXP_REALPATH = 16;
constexpr std::uint8_t SSH_FXP_STAT = 17;
constexpr std::uint8_t SSH_FXP_RENAME = 18;
constexpr std::uint8_t SSH_FXP_READLINK = 19;
constexpr std::uint8_t SSH_FXP_SYMLINK = 20;
constexpr std::uint8_t SSH_FXP_STATUS = 101;
constexpr std::uint8_t SSH_FXP_HANDLE = 102;
constexpr std::uint8_t SSH_FXP_DATA = 103;
constexpr std::uint8_t SSH_FXP_NAME = 104;
constexpr std::uint8_t SSH_FXP_ATTRS = 105;
constexpr std::uint8_t SSH_FXP_EXTENDED = 200;
constexpr std::uint8_t SSH_FXP_EXTENDED_REPLY = 201;

// Status codes. Version 3 stops at 8; proftpd answers a RENAME onto an existing file with
// the later versions' FILE_ALREADY_EXISTS even to a version 3 client.
constexpr std::uint32_t SSH_FX_OK = 0;
constexpr std::uint32_t SSH_FX_EOF = 1;
constexpr std::uint32_t SSH_FX_NO_SUCH_FILE = 2;
constexpr std::uint32_t SSH_FX_PERMISSION_DENIED = 3;
constexpr std::uint32_t SSH_FX_FAILURE = 4;
constexpr std::uint32_t SSH_FX_BAD_MESSAGE = 5;
constexpr std::uint32_t SSH_FX_NO_CONNECTION = 6;
constexpr std::uint32_t SSH_FX_CONNECTION_LOST = 7;
constexpr std::uint32_t SSH_FX_OP_UNSUPPORTED = 8;
constexpr std::uint32_t SSH_FX_FILE_ALREADY_EXISTS = 11;

// Attribute flags.
constexpr std::uint32_t SSH_FILEXFER_ATTR_SIZE = 0x1;
constexpr std::uint32_t SSH_FILEXFER_ATTR_UIDGID = 0x2;
constexpr std::uint32_t SSH_FILEXFER_ATTR_PERMISSIONS = 0x4;
constexpr std::uint32_t SSH_FILEXFER_ATTR_ACMODTIME = 0x8;
constexpr std::uint32_t SSH_FILEXFER_ATTR_EXTENDED = 0x80000000;

// Open flags.
constexpr std::uint32_t SSH_FXF_READ = 0x1;
constexpr std::uint32_t SSH_FXF_WRITE = 0x2;
constexpr std::uint32_t SSH_FXF_APPEND = 0x4;
constexpr std::uint32_t SSH_FXF_CREAT = 0x8;
constexpr std::uint32_t SSH_FXF_TRUNC = 0x10;
constexpr std::uint32_t SSH_FXF_EXCL = 0x20;

/// The largest packet accepted from a server. OpenSSH's own limit is 256 KiB; a length
/// above this is a broken or hostile stream, and buffering it would only waste memory.
constexpr std::uint32_t SFTP_MAX_PACKET = 256 * 1024 + 1024;
/// Bytes per WRITE or READ when the server names no limits of its own: every server
/// takes 32 KiB, the size the draft promises.
constexpr std::uint32_t SFTP_DEFAULT_CHUNK = 32 * 1024;

/// A file's attributes; only the fields whose flag is set mean anything.
struct sftp_attrs {
    std::uint32_t flags = 0;
    std::uint64_t size = 0;
    std::uint32_t uid = 0;
    std::uint32_t gid = 0;
    std::uint32_t permissions = 0;  // the stat mode word: type and permission bits
    std::uint32_t atime = 0;
    std::uint32_t mtime = 0;
};

/// The attributes that set a file's permission bits, and nothing else.
inline sftp_attrs sftp_mode_attrs(unsigned mode) {
    sftp_attrs a;
    a.flags = SSH_FILEXFER_ATTR_PERMISSIONS;
    a.permissions = mode & 0777;
    return a;
}

/// One name of a NAME reply.
struct sftp_name {
    std::string filename;
    std::string longname;
    sftp_attrs attrs;
};

/// One reply from the server; which fields are set depends on type.
struct sftp_reply {
    std::uint8_t type = 0;
    std::uint32_t id = 0;
    std::uint32_t status = 0;  // STATUS
    std::string message;       // STATUS
    std::string handle;        // HANDLE
    std::string data;          // DATA; EXTENDED_REPLY: the bytes after the id
    std::vector<sftp_name> names;  // NAME
    sftp_attrs attrs;              // ATTRS
    std::uint32_t version = 0;     // VERSION
    std::vector<std::pair<std::string, std::string>> extensions;  // VERSION
};

/// What limits@openssh.com reports; 0 means "no limit named".
struct sftp_limits {
    std::uint64_t max_packet = 0;
    std::uint64_t max_read = 0;
    std::uint64_t max_write = 0;
    std::uint64_t max_open_handles = 0;
};

// Results of sftp_frame and sftp_parse.
constexpr int SFTP_PARSE_OK = 0;
constexpr int SFTP_PARSE_NEED_MORE = 1;
constexpr int SFTP_PARSE_BAD = -1;

/// Looks at the start of a received stream. SFTP_PARSE_OK with *total set to the bytes of
/// the first whole packet (length field included), SFTP_PARSE_NEED_MORE when it has not
/// all arrived yet, SFTP_PARSE_BAD when its length is 0 or above SFTP_MAX_PACKET.
[[nodiscard]] int sftp_frame(std::string_view stream, std::size_t* total);

/// Reads one packet's body (the bytes after its length field) into out. SFTP_PARSE_OK, or
/// SFTP_PARSE_BAD when the body is short, has bytes left over, or is not a reply type.
[[nodiscard]] int sftp_parse(std::string_view body, sftp_reply& out);

/// Reads the body of limits@openssh.com's EXTENDED_REPLY (reply.data). False when short.
[[nodiscard]] bool sftp_parse_limits(std::string_view data, sftp_limits& out);

/// One request being built: the length is filled in by finish(). The id, when the type
/// has one, is the first field after the type.
class sftp_packet {
public:
    explicit sftp_packet(std::uint8_t type);
    sftp_packet& u8(std::uint8_t v);
    sftp_packet& u32(std::uint32_t v);
    sftp_packet& u64(std::uint64_t v);
    sftp_packet& str(std::string_view v);
    sftp_packet& attrs(const sftp_attrs& a);
    /// The finished packet, length field included.
    const std::string& finish();
    std::uint8_t type() const { return type_; }

private:
    std::string bytes_;
    std::uint8_t type_;
};

/// The text for a status code ("No such file"), for error messages.
const char* sftp_status_text(std::uint32_t status);
