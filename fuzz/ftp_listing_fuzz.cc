// Feeds arbitrary bytes to the "LIST -laR" parser, one line at a time, and checks that no
// entry it keeps could name a place outside the listed root.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ftp/ftp.h"

namespace {

bool climbs_out(const std::string& path) {
    std::size_t pos = 0;
    while (pos <= path.size()) {
        std::size_t slash = path.find('/', pos);
        if (slash == std::string::npos) slash = path.size();
        if (path.compare(pos, slash - pos, "..") == 0 && slash - pos == 2) return true;
        pos = slash + 1;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ftp_listing_parser p;
    p.root = "/www/";
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        ftp_listing_line(p, text.substr(pos, end - pos));
        pos = end;
    }
    std::vector<listing_entry> out;
    ftp_listing_take(p, out);
    for (const auto& e : out) {
        if (e.filename.empty() || e.filename == "." || e.filename == ".." ||
            e.filename.find('/') != std::string::npos)
            __builtin_trap();
        if (!e.directory.empty() && (e.directory[0] == '/' || e.directory.back() != '/'))
            __builtin_trap();
        if (climbs_out(e.directory) || e.directory.find("//") != std::string::npos)
            __builtin_trap();
    }
    return 0;
}
