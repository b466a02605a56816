// Feeds arbitrary bytes, in blocks of a size the input picks, to the PROPFIND answer reader
// and checks that no entry it keeps could name a place outside the remote root or break a
// state-file line, and that no path comes twice.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "dav/dav_propfind.h"

namespace {

bool plain(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string("/\t\n\r\0", 5)) == std::string::npos;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::size_t block = data[0] % 64 + 1;
    const char* body = reinterpret_cast<const char*>(data + 1);
    const std::size_t len = size - 1;
    propfind_parser p("/site/", (data[0] & 0x40) ? "/site/sub/" : "/site/");
    int result = PROPFIND_OK;
    for (std::size_t pos = 0; pos < len && result == PROPFIND_OK; pos += block)
        result = p.feed(body + pos, len - pos < block ? len - pos : block);
    if (result == PROPFIND_OK) (void)p.finish();
    std::unordered_set<std::string> seen;
    for (const listing_entry& e : p.entries()) {
        if (!plain(e.filename)) __builtin_trap();
        std::size_t start = 0;
        while (start < e.directory.size()) {
            std::size_t slash = e.directory.find('/', start);
            if (slash == std::string::npos) __builtin_trap();  // must end with '/'
            if (!plain(e.directory.substr(start, slash - start))) __builtin_trap();
            start = slash + 1;
        }
        if (!seen.insert(e.directory + e.filename).second) __builtin_trap();
        if (e.size < 0) __builtin_trap();
    }
    return 0;
}
