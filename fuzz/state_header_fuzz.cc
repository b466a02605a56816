// Feeds arbitrary bytes to the reader of the server's copy of a state file: it must not
// crash, and whatever it accepts must be whole (the count and hash of its body agree with
// its header) and must belong to the site.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sites/site.h"
#include "sites/site_remote_state.h"
#include "sites/site_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    site s;
    s.server = "ftp.example.org";
    s.port = 21;
    s.remote_root = "/www/";
    s.local_root = "/l/";
    s.remote_state = 1;
    s.checksum = 1;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    state_header header;
    std::string_view body;
    if (remote_state_check(s, text, header, body) != rstate_ok) return 0;
    if (header.server.size() != s.server->size()) std::abort();
    if (header.port != 21 || header.root != "/www/") std::abort();
    if (body.size() >= text.size() || text.substr(text.size() - body.size()) != body) std::abort();
    // Written again at its own generation, the body gives back the header it came with.
    const std::string again = state_header_text(s, header.generation, body);
    state_header reread;
    std::string_view rebody;
    const std::string whole = again + std::string(body);
    if (state_header_split(whole, reread, rebody) != rstate_ok) std::abort();
    if (reread.records != header.records || !(reread.body_hash == header.body_hash)) std::abort();
    site_state_parse(s, body);
    return 0;
}
