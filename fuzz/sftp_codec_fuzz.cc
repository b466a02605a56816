// Feeds arbitrary bytes to the SFTP reply reader as if a server had sent them on the
// channel: framing, then each whole packet's body, then the limits reply reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "ssh/sftp_codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view stream(reinterpret_cast<const char*>(data), size);
    sftp_limits limits;
    (void)sftp_parse_limits(stream, limits);
    while (!stream.empty()) {
        std::size_t total = 0;
        if (sftp_frame(stream, &total) != SFTP_PARSE_OK) break;
        if (total < 5 || total > stream.size()) __builtin_trap();
        sftp_reply reply;
        if (sftp_parse(stream.substr(4, total - 4), reply) == SFTP_PARSE_OK) {
            // Every name must have come out of the packet itself.
            if (reply.names.size() > total / 12) __builtin_trap();
            if (reply.type == SSH_FXP_EXTENDED_REPLY) (void)sftp_parse_limits(reply.data, limits);
        }
        stream.remove_prefix(total);
    }
    return 0;
}
