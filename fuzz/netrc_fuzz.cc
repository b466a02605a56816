// Feeds arbitrary bytes to the netrc parser. Its warnings go to standard error: run with
// -close_fd_mask=2 to keep them quiet.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "config/netrc.h"
#include "net/unique_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static unique_file stream{std::tmpfile()};
    if (!stream) return 0;
    std::FILE* f = stream.get();
    std::rewind(f);
    if (size > 0 && std::fwrite(data, 1, size, f) != size) return 0;
    std::fflush(f);
    if (::ftruncate(::fileno(f), static_cast<off_t>(size)) != 0) return 0;
    std::rewind(f);
    std::vector<netrc_entry> entries;
    int status = netrc_read_stream(f, "fuzz", entries);
    // Entries are never refused for the words around them.
    if (!entries.empty() && status == NETRC_UNPARSABLE) __builtin_trap();
    const netrc_entry* e = netrc_find(entries, "host");
    if (e != nullptr && e->machine && *e->machine != "host") __builtin_trap();
    return 0;
}
