// Feeds arbitrary bytes to the run-control file parser as if they were the user's file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "config/rc_file.h"
#include "net/unique_fd.h"
#include "sites/site.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unique_file stream{std::tmpfile()};
    if (!stream) return 0;
    // Reuse one temporary file: rewrite it with this input and cut it to that length.
    std::FILE* f = stream.get();
    std::rewind(f);
    if (size > 0 && std::fwrite(data, 1, size, f) != size) return 0;
    std::fflush(f);
    if (::ftruncate(::fileno(f), static_cast<off_t>(size)) != 0) return 0;
    std::rewind(f);
    std::vector<std::unique_ptr<site>> sites;
    (void)rc_read_stream(f, "/store/", sites);
    for (const auto& s : sites) {
        if (s->ascii_count < 0 || s->ascii_count > MAX_ASCII_PATTERNS) __builtin_trap();
        if (s->protocol != proto_ftp && s->protocol != proto_dav) __builtin_trap();
    }
    return 0;
}
