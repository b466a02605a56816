#pragma once

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

#include "sites/site.h"

/// Records by relative path (rel_local), for the state-file reader and the scan, which
/// look up every line and every local entry among 100,000 records or more. Open
/// addressing in one table sized once (at most half full), each slot the path's hash and
/// its record: a look-up touches the slot and, on a hash match, the record's path, and
/// adding a record allocates nothing. The records must outlive the index.
class site_path_index {
public:
    /// An index for up to records records.
    explicit site_path_index(std::size_t records) {
        std::size_t size = 16;
        while (size < 2 * records) size *= 2;
        slots_.resize(size);
        mask_ = size - 1;
    }

    /// Adds e under its rel_local. The first record added for a path is the one found:
    /// false, and nothing added, when the index holds a record of that path already.
    bool add(site_entry* e) {
        const std::size_t h = hash_of(e->rel_local);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            slot& s = slots_[i];
            if (!s.entry) {
                s = {h, e};
                return true;
            }
            if (s.hash == h && s.entry->rel_local == e->rel_local) return false;
        }
    }

    /// The record of rel, or nullptr.
    site_entry* find(std::string_view rel) const {
        const std::size_t h = hash_of(rel);
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            const slot& s = slots_[i];
            if (!s.entry) return nullptr;
            if (s.hash == h && s.entry->rel_local == rel) return s.entry;
        }
    }

private:
    struct slot {
        std::size_t hash = 0;
        site_entry* entry = nullptr;
    };
    static std::size_t hash_of(std::string_view text) {
        return std::hash<std::string_view>{}(text);
    }
    std::vector<slot> slots_;
    std::size_t mask_ = 0;
};
