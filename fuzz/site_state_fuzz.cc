// Feeds arbitrary bytes to the state-file reader: it must neither crash nor accept a path
// that leads outside the local tree, and an uncertain record must never pass for a settled
// one. The first byte chooses whether the site keeps content hashes, so the hash field is
// read too; a hash read back must write out as it was read.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sites/site.h"
#include "sites/site_hash.h"
#include "sites/site_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    site s;
    s.local_root = "/l/";
    s.remote_root = "r/";
    if (size > 0) {
        s.checksum = data[0] & 1;
        ++data;
        --size;
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    site_state_parse(s, text);
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        // Every accepted path is "/" and names: nothing that leads outside the tree.
        const std::string& rel = e->rel_local;
        if (rel.empty() || rel[0] != '/') std::abort();
        std::size_t start = 1;
        while (true) {
            std::size_t end = rel.find('/', start);
            std::string_view part(rel.data() + start,
                                  (end == std::string::npos ? rel.size() : end) - start);
            if (part.empty() || part == "." || part == "..") std::abort();
            if (end == std::string::npos) break;
            start = end + 1;
        }
        if (e->full_local != "/l/" + rel.substr(1)) std::abort();
        // An uncertain record never reads as one a local file could match.
        if (e->uncertain && (e->remote_size != -1 || e->expect_size < -1)) std::abort();
        if (e->remote_hash.known()) {
            if (!s.checksum || e->dir || e->link) std::abort();
            content_hash again;
            const std::string written = site_hash_text(e->remote_hash.get());
            if (!site_hash_parse(written, again) || !(again == e->remote_hash.get())) std::abort();
        }
    }
    return 0;
}
