/*
 * Takes the SHA-256 of local files and uses it to tell whether a recorded file has changed.
 * site_hash_changed tries the size, then the time, and reads the file only when these leave the
 * question open. The hash stays in the entry's local_hash, so site_hash_pending need not take it
 * again. That second pass picks entries by their diff, which has to be settled before it runs.
 */
#include "sites/site_hash.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/unique_fd.h"

namespace {

// Reads of this size keep the system calls few for large files; one buffer serves every
// file of the run.
constexpr std::size_t HASH_BLOCK = 1 << 20;

struct md_ctx_free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

constexpr char HEX[] = "0123456789abcdef";

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// out is cleared first and marked known only once the digest is complete, so a failure at any step
// leaves it unknown.
int site_hash_file(const std::string& path, content_hash& out) {
    out = content_hash{};
    unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return -1;
    std::unique_ptr<EVP_MD_CTX, md_ctx_free> ctx{EVP_MD_CTX_new()};
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
        errno = ENOMEM;
        return -1;
    }
    // Static, so calls share the buffer and must not overlap in two threads.
    static std::vector<unsigned char> block(HASH_BLOCK);
    for (;;) {
        ssize_t n = ::read(fd.get(), block.data(), block.size());
        // An interrupted read is repeated unless signal_pending() is true; then the call ends with
        // -1 and errno still EINTR, without reading the rest of a large file.
        if (n < 0 && errno == EINTR && !signal_pending()) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), block.data(), static_cast<std::size_t>(n)) != 1) {
            errno = EIO;
            return -1;
        }
    }
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx.get(), out.bytes.data(), &length) != 1 ||
        length != out.bytes.size()) {
        out = content_hash{};
        errno = EIO;
        return -1;
    }
    out.known = 1;
    return 0;
}

std::string site_hash_text(const content_hash& h) {
    std::string text(HASH_PREFIX);
    for (unsigned char b : h.bytes) {
        text += HEX[b >> 4];
        text += HEX[b & 15];
    }
    return text;
}

bool site_hash_parse(std::string_view text, content_hash& out) {
    out = content_hash{};
    if (text.size() != HASH_TEXT_LENGTH || text.substr(0, HASH_PREFIX.size()) != HASH_PREFIX)
        return false;
    // Filled apart from out, so a bad digit halfway leaves out unknown. The length check above
    // keeps the last index, 7 + 2 * 31 + 1 = 70, inside the 71 characters.
    content_hash h;
    for (std::size_t i = 0; i < h.bytes.size(); ++i) {
        int hi = hex_value(text[HASH_PREFIX.size() + 2 * i]);
        int lo = hex_value(text[HASH_PREFIX.size() + 2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The digits "a7" give 10 << 4 | 7 = 167.
        h.bytes[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    h.known = 1;
    out = h;
    return true;
}

bool site_hash_changed(site& s, site_entry& e, bool tracing) {
    if (e.local_size != e.remote_size) {
        if (tracing) {
            debug_trace(DBG_FILES, "changed (size %ld -> %ld)\n", static_cast<long>(e.remote_size),
                        static_cast<long>(e.local_size));
        }
        return true;
    }
    // A file written in the same second as the state file (or later) may have changed
    // after the state was taken without its time showing it: only its content can tell.
    if (e.remote_hash.known() && e.local_mtime == e.remote_mtime && e.local_mtime < s.state_time) {
        // The time must be strictly older: with a state time of 1000, a file of 999 stops here and
        // one of 1000 is hashed.
        if (tracing) debug_trace(DBG_FILES, "unchanged.\n");
        return false;
    }
    if (site_hash_file(e.full_local, e.local_hash.set()) != 0) {
        if (tracing) debug_trace(DBG_FILES, "changed (cannot read it to compare)\n");
        return true;
    }
    ++s.count_hashed;
    if (!e.remote_hash.known()) {
        // A record without a hash (fetched, or written before the site had "checksum"):
        // the same size is taken for the same content, and the hash recorded from now on.
        if (tracing) debug_trace(DBG_FILES, "unchanged (same size, content now recorded)\n");
    } else if (e.local_hash.get() == e.remote_hash.get()) {
        if (tracing) {
            debug_trace(DBG_FILES, "unchanged (same content, time %ld -> %ld)\n",
                        static_cast<long>(e.remote_mtime), static_cast<long>(e.local_mtime));
        }
    } else {
        if (tracing) debug_trace(DBG_FILES, "changed (content differs)\n");
        return true;
    }
    // Reached only with equal sizes and either equal hashes or none recorded. A record of time 900
    // whose file now says 1000 takes over 1000.
    e.remote_hash.set() = e.local_hash.get();
    e.remote_mtime = e.local_mtime;
    ++s.count_refreshed;
    return false;
}

void site_hash_pending(site& s) {
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (signal_pending()) return;
        // Files hashed by site_hash_changed or while pairing moved files are not read twice.
        if (e->dir || e->link || e->local_hash.known()) continue;
        if (e->diff != file_new && e->diff != file_changed && e->diff != file_moved) continue;
        if (site_hash_file(e->full_local, e->local_hash.set()) != 0) {
            debug_trace(DBG_FILES, "Cannot hash %s\n", e->full_local.c_str());
        }
    }
}
