#include "ssh/sftp_codec.h"

namespace {

// Reads the fields of one packet body front to back. Any read past the end marks the
// reader bad and yields zeros, so a parser can read a whole layout and check once.
class body_reader {
public:
    explicit body_reader(std::string_view body) : rest_(body) {}
    bool ok() const { return ok_; }
    bool done() const { return rest_.empty(); }
    std::size_t left() const { return rest_.size(); }

    std::uint8_t u8() {
        if (!take(1)) return 0;
        return static_cast<std::uint8_t>(last_[0]);
    }
    std::uint32_t u32() {
        if (!take(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<std::uint8_t>(last_[i]);
        return v;
    }
    std::uint64_t u64() {
        std::uint64_t hi = u32();
        return (hi << 32) | u32();
    }
    // A length-prefixed string. The length is checked against what is left before
    // anything is copied: a hostile length costs nothing.
    std::string str() {
        std::uint32_t n = u32();
        if (!ok_ || n > rest_.size()) {
            ok_ = false;
            return {};
        }
        take(n);
        return std::string(last_);
    }
    sftp_attrs attrs() {
        sftp_attrs a;
        a.flags = u32();
        if (a.flags & SSH_FILEXFER_ATTR_SIZE) a.size = u64();
        if (a.flags & SSH_FILEXFER_ATTR_UIDGID) {
            a.uid = u32();
            a.gid = u32();
        }
        if (a.flags & SSH_FILEXFER_ATTR_PERMISSIONS) a.permissions = u32();
        if (a.flags & SSH_FILEXFER_ATTR_ACMODTIME) {
            a.atime = u32();
            a.mtime = u32();
        }
        if (a.flags & SSH_FILEXFER_ATTR_EXTENDED) {
            // Pairs of strings nobody here uses; each needs at least 8 bytes, which bounds
            // the loop by the packet rather than by the count the server claims.
            std::uint32_t count = u32();
            for (std::uint32_t i = 0; ok_ && i < count; ++i) {
                if (rest_.size() < 8) {
                    ok_ = false;
                    break;
                }
                (void)str();
                (void)str();
            }
        }
        return a;
    }

private:
    bool take(std::size_t n) {
        if (!ok_ || rest_.size() < n) {
            ok_ = false;
            last_ = {};
            return false;
        }
        last_ = rest_.substr(0, n);
        rest_.remove_prefix(n);
        return true;
    }

    std::string_view rest_;
    std::string_view last_;
    bool ok_ = true;
};

void put_u32(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v >> 24));
    out.push_back(static_cast<char>(v >> 16));
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v));
}

// The smallest possible NAME entry: two empty strings and a flags word.
constexpr std::size_t MIN_NAME_BYTES = 12;

}  // namespace

int sftp_frame(std::string_view stream, std::size_t* total) {
    if (stream.size() < 4) return SFTP_PARSE_NEED_MORE;
    body_reader r(stream.substr(0, 4));
    std::uint32_t len = r.u32();
    if (len == 0 || len > SFTP_MAX_PACKET) return SFTP_PARSE_BAD;
    if (stream.size() - 4 < len) return SFTP_PARSE_NEED_MORE;
    *total = 4 + static_cast<std::size_t>(len);
    return SFTP_PARSE_OK;
}

int sftp_parse(std::string_view body, sftp_reply& out) {
    out = sftp_reply{};
    body_reader r(body);
    out.type = r.u8();
    if (!r.ok()) return SFTP_PARSE_BAD;
    if (out.type == SSH_FXP_VERSION) {
        out.version = r.u32();
        while (r.ok() && !r.done()) {
            std::string name = r.str();
            std::string value = r.str();
            if (r.ok()) out.extensions.emplace_back(std::move(name), std::move(value));
        }
        return r.ok() ? SFTP_PARSE_OK : SFTP_PARSE_BAD;
    }
    out.id = r.u32();
    switch (out.type) {
        case SSH_FXP_STATUS:
            out.status = r.u32();
            // Some old servers end the packet after the code; the message and its
            // language tag are optional in practice.
            if (r.ok() && !r.done()) {
                out.message = r.str();
                if (r.ok() && !r.done()) (void)r.str();
            }
            break;
        case SSH_FXP_HANDLE:
            out.handle = r.str();
            // A handle is at most 256 bytes; a longer one is not a handle.
            if (out.handle.size() > 256) return SFTP_PARSE_BAD;
            break;
        case SSH_FXP_DATA:
            out.data = r.str();
            break;
        case SSH_FXP_NAME: {
            std::uint32_t count = r.u32();
            // The count is bounded by what the packet can hold before anything is stored.
            if (!r.ok() || count > r.left() / MIN_NAME_BYTES) return SFTP_PARSE_BAD;
            out.names.reserve(count);
            for (std::uint32_t i = 0; i < count && r.ok(); ++i) {
                sftp_name n;
                n.filename = r.str();
                n.longname = r.str();
                n.attrs = r.attrs();
                out.names.push_back(std::move(n));
            }
            break;
        }
        case SSH_FXP_ATTRS:
            out.attrs = r.attrs();
            break;
        case SSH_FXP_EXTENDED_REPLY: {
            std::string_view rest = body.substr(body.size() - r.left());
            out.data.assign(rest);
            return r.ok() ? SFTP_PARSE_OK : SFTP_PARSE_BAD;
        }
        default:
            return SFTP_PARSE_BAD;
    }
    return r.ok() && r.done() ? SFTP_PARSE_OK : SFTP_PARSE_BAD;
}

bool sftp_parse_limits(std::string_view data, sftp_limits& out) {
    body_reader r(data);
    out.max_packet = r.u64();
    out.max_read = r.u64();
    out.max_write = r.u64();
    out.max_open_handles = r.u64();
    return r.ok();
}

sftp_packet::sftp_packet(std::uint8_t type) : type_(type) {
    bytes_.reserve(64);
    bytes_.assign(4, '\0');
    bytes_.push_back(static_cast<char>(type));
}

sftp_packet& sftp_packet::u8(std::uint8_t v) {
    bytes_.push_back(static_cast<char>(v));
    return *this;
}

sftp_packet& sftp_packet::u32(std::uint32_t v) {
    put_u32(bytes_, v);
    return *this;
}

sftp_packet& sftp_packet::u64(std::uint64_t v) {
    put_u32(bytes_, static_cast<std::uint32_t>(v >> 32));
    put_u32(bytes_, static_cast<std::uint32_t>(v));
    return *this;
}

sftp_packet& sftp_packet::str(std::string_view v) {
    put_u32(bytes_, static_cast<std::uint32_t>(v.size()));
    bytes_.append(v);
    return *this;
}

sftp_packet& sftp_packet::attrs(const sftp_attrs& a) {
    // Extended attributes are never sent: the flag is dropped rather than sent empty.
    const std::uint32_t flags = a.flags & ~SSH_FILEXFER_ATTR_EXTENDED;
    u32(flags);
    if (flags & SSH_FILEXFER_ATTR_SIZE) u64(a.size);
    if (flags & SSH_FILEXFER_ATTR_UIDGID) u32(a.uid).u32(a.gid);
    if (flags & SSH_FILEXFER_ATTR_PERMISSIONS) u32(a.permissions);
    if (flags & SSH_FILEXFER_ATTR_ACMODTIME) u32(a.atime).u32(a.mtime);
    return *this;
}

const std::string& sftp_packet::finish() {
    const auto len = static_cast<std::uint32_t>(bytes_.size() - 4);
    std::string head;
    put_u32(head, len);
    bytes_.replace(0, 4, head);
    return bytes_;
}

const char* sftp_status_text(std::uint32_t status) {
    switch (status) {
        case SSH_FX_OK:
            return "Success";
        case SSH_FX_EOF:
            return "End of file";
        case SSH_FX_NO_SUCH_FILE:
            return "No such file";
        case SSH_FX_PERMISSION_DENIED:
            return "Permission denied";
        case SSH_FX_FAILURE:
            return "Failure";
        case SSH_FX_BAD_MESSAGE:
            return "Bad message";
        case SSH_FX_NO_CONNECTION:
            return "No connection";
        case SSH_FX_CONNECTION_LOST:
            return "Connection lost";
        case SSH_FX_OP_UNSUPPORTED:
            return "Operation unsupported";
        case SSH_FX_FILE_ALREADY_EXISTS:
            return "File already exists";
        default:
            return "Unknown error";
    }
}
