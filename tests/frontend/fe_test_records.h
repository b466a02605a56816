#pragma once

// Hand-built site records for the report and callback tests.

#include <memory>
#include <string>

#include "sites/site.h"

/// A record for the relative path rel ("/a/b.html"), with directory and filename split
/// the way the engine does it, not on any list.
inline std::unique_ptr<site_entry> fe_make_entry(const std::string& rel, int diff, int dir = 0) {
    auto e = std::make_unique<site_entry>();
    std::size_t slash = rel.rfind('/');
    e->filename = rel.substr(slash + 1);
    e->directory = slash == 0 ? "" : rel.substr(1, slash);
    e->rel_local = rel;
    e->rel_remote = rel;
    e->full_local = "/local" + rel;
    e->full_remote = "/remote" + rel;
    e->diff = diff;
    e->dir = dir;
    return e;
}

/// Appends a record to the site's list and counts it; returns it.
inline site_entry* fe_add_entry(site& s, const std::string& rel, int diff, int dir = 0) {
    auto e = fe_make_entry(rel, diff, dir);
    site_entry* raw = e.get();
    raw->prev = s.files_last;
    if (s.files_last)
        s.files_last->next = std::move(e);
    else
        s.files = std::move(e);
    s.files_last = raw;
    switch (diff) {
        case file_new:
            ++s.count_new;
            break;
        case file_changed:
            ++s.count_changed;
            break;
        case file_deleted:
            ++s.count_deleted;
            break;
        case file_moved:
            ++s.count_moved;
            break;
        default:
            ++s.count_unchanged;
            break;
    }
    if (diff != file_unchanged && (diff != file_deleted || !s.nodelete)) s.needs_update = 1;
    return raw;
}

/// Appends a record for a file moved from old_rel to rel.
inline site_entry* fe_add_moved(site& s, const std::string& old_rel, const std::string& rel) {
    site_entry* e = fe_add_entry(s, rel, file_moved);
    e->old = fe_make_entry(old_rel, file_deleted);
    return e;
}
