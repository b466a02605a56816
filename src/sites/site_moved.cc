// Moved files: a new file with the same name, size and time as a deleted one is taken for
// that file moved to another directory, so that an update moves it on the server instead
// of uploading it again and deleting the old copy. A checksum site also pairs a new file
// with a deleted record of the same size and content, whatever its name or time.

#include <array>
#include <cstring>
#include <functional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/debug_trace.h"
#include "sites/site.h"
#include "sites/site_hash.h"
#include "sites/site_scan.h"

namespace {

// Links are never paired: a link has no size or time of its own to compare.
bool is_new_file(const site_entry& e) { return e.diff == file_new && !e.dir && !e.link; }
bool is_candidate(const site_entry& e) { return e.diff == file_deleted && !e.dir && !e.link; }

void pair_moved(site& s, site_entry& moved, site_entry* former) {
    moved.old = entry_unlink(s, former);
    moved.diff = file_moved;
    --s.count_deleted;
    --s.count_new;
    ++s.count_moved;
}

// The walk as the trace tells it: every candidate from the head until the first match.
// Quadratic, so used only while the trace is on.
void find_moved_traced(site& s) {
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (!is_new_file(*e)) continue;
        debug_trace(DBG_FILES, "- New file: %s\nComparing:", e->rel_local.c_str());
        site_entry* match = nullptr;
        for (site_entry* c = s.files.get(); c; c = c->next.get()) {
            if (!is_candidate(*c)) continue;
            debug_trace(DBG_FILES, " %s", c->rel_local.c_str());
            if (c->filename == e->filename && c->remote_size == e->local_size &&
                c->remote_mtime == e->local_mtime) {
                debug_trace(DBG_FILES, " - matched!\n");
                match = c;
                break;
            }
        }
        if (match) {
            pair_moved(s, *e, match);
        } else {
            debug_trace(DBG_FILES, " - No match found.\n");
        }
    }
}

struct move_key {
    std::string_view filename;
    off_t size;
    std::time_t mtime;
    bool operator==(const move_key&) const = default;
};

struct move_key_hash {
    std::size_t operator()(const move_key& k) const {
        std::size_t h = std::hash<std::string_view>{}(k.filename);
        h ^= std::hash<long long>{}(k.size) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h ^= std::hash<long long>{}(k.mtime) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        return h;
    }
};

// The candidates of one name, size and time, in list order; `taken` of them are paired.
struct candidate_queue {
    std::vector<site_entry*> entries;
    std::size_t taken = 0;
};

// The same pairing in one pass: the candidates are grouped by what must match, in list
// order, so each new file takes the first candidate of its group that is still free,
// which is the one a walk from the head would have met first.
void find_moved_fast(site& s) {
    std::unordered_map<move_key, candidate_queue, move_key_hash> candidates;
    for (site_entry* c = s.files.get(); c; c = c->next.get()) {
        if (is_candidate(*c)) {
            candidates[move_key{c->filename, c->remote_size, c->remote_mtime}].entries.push_back(c);
        }
    }
    if (candidates.empty()) return;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (!is_new_file(*e)) continue;
        auto found = candidates.find(move_key{e->filename, e->local_size, e->local_mtime});
        if (found == candidates.end()) continue;
        candidate_queue& queue = found->second;
        if (queue.taken == queue.entries.size()) continue;
        pair_moved(s, *e, queue.entries[queue.taken++]);
    }
}

struct hash_key {
    off_t size;
    std::array<unsigned char, 32> bytes;
    bool operator==(const hash_key&) const = default;
};

struct hash_key_hash {
    std::size_t operator()(const hash_key& k) const {
        std::size_t h;
        std::memcpy(&h, k.bytes.data(), sizeof h);  // already a good hash
        return h ^ std::hash<long long>{}(k.size);
    }
};

// Pairs the new files still unpaired with deleted records by size and content. Only a new
// file whose size some candidate has is read, so a site without moves hashes nothing.
void find_moved_by_hash(site& s) {
    const bool tracing = debug_on(DBG_FILES);
    std::unordered_map<hash_key, candidate_queue, hash_key_hash> candidates;
    std::unordered_map<off_t, int> sizes;
    for (site_entry* c = s.files.get(); c; c = c->next.get()) {
        if (!is_candidate(*c) || !c->remote_hash.known()) continue;
        candidates[hash_key{c->remote_size, c->remote_hash.get().bytes}].entries.push_back(c);
        ++sizes[c->remote_size];
    }
    if (candidates.empty()) return;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (!is_new_file(*e) || !sizes.count(e->local_size)) continue;
        if (!e->local_hash.known()) {
            if (site_hash_file(e->full_local, e->local_hash.set()) != 0) continue;
            ++s.count_hashed;
        }
        auto found = candidates.find(hash_key{e->local_size, e->local_hash.get().bytes});
        if (found == candidates.end()) continue;
        candidate_queue& queue = found->second;
        if (queue.taken == queue.entries.size()) continue;
        site_entry* match = queue.entries[queue.taken++];
        if (tracing) {
            debug_trace(DBG_FILES, "- New file: %s has the content of %s - matched!\n",
                        e->rel_local.c_str(), match->rel_local.c_str());
        }
        pair_moved(s, *e, match);
    }
}

}  // namespace

void site_find_moved(site& s) {
    debug_trace(DBG_FILES, "Checking for moved files...\n");
    if (debug_on(DBG_FILES)) {
        find_moved_traced(s);
    } else {
        find_moved_fast(s);
    }
    if (s.checksum) find_moved_by_hash(s);
    debug_trace(DBG_FILES, "Finished checking for moved files.\n");
}
