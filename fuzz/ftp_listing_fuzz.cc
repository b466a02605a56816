// Feeds arbitrary bytes to the "LIST -laR" parser, one line at a time, then the same bytes
// again as the listing of a directory it did not recurse into, and checks that no entry it
// keeps, and no directory it would list next, could name a place outside the listed root.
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

bool bad_directory(const std::string& dir) {
    return (!dir.empty() && (dir[0] == '/' || dir.back() != '/')) || climbs_out(dir) ||
           dir.find("//") != std::string::npos;
}

void feed(ftp_listing_parser& p, const std::string& text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t lf = text.find('\n', pos);
        std::size_t end = lf == std::string::npos ? text.size() : lf + 1;
        ftp_listing_line(p, text.substr(pos, end - pos));
        pos = end;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    ftp_listing_parser p;
    p.root = "/www/";
    feed(p, text);
    for (const auto& dir : ftp_listing_cut_sections(p)) {
        if (bad_directory(dir)) __builtin_trap();
        ftp_listing_drop_section(p, dir);
    }
    std::vector<std::string> unlisted = ftp_listing_unlisted(p);
    for (const auto& dir : unlisted)
        if (dir.empty() || bad_directory(dir)) __builtin_trap();
    if (!unlisted.empty()) {
        ftp_listing_begin_section(p, unlisted.front());
        feed(p, text);
        for (const auto& dir : ftp_listing_unlisted(p))
            if (dir.empty() || bad_directory(dir)) __builtin_trap();
    }
    std::vector<listing_entry> out;
    ftp_listing_take(p, out);
    for (const auto& e : out) {
        if (e.filename.empty() || e.filename == "." || e.filename == ".." ||
            e.filename.find('/') != std::string::npos)
            __builtin_trap();
        if (bad_directory(e.directory)) __builtin_trap();
    }
    return 0;
}
