/*
 * Keeps a site's records in a doubly linked list: each record owns the next one, while prev and
 * files_last are plain pointers. Adding or unlinking a record updates both directions together, so
 * the list can be walked from either end. Records are matched by path, so rel_local must be filled
 * in before site_kind_changes runs.
 */
#include "sites/site.h"

#include <string_view>
#include <unordered_map>
#include <utility>

std::vector<std::unique_ptr<site>> all_sites;

site* site_find(const std::string& name) {
    for (auto& s : all_sites) {
        if (s->name == name) return s.get();
    }
    return nullptr;
}

site_entry* entry_prepend(site& s) {
    auto file = std::make_unique<site_entry>();
    site_entry* raw = file.get();
    if (s.files) {
        // Has to come before the move, which leaves s.files null.
        s.files->prev = raw;
        file->next = std::move(s.files);
    } else {
        s.files_last = raw;
    }
    s.files = std::move(file);
    return raw;
}

site_entry* entry_append(site& s) {
    auto file = std::make_unique<site_entry>();
    site_entry* raw = file.get();
    if (s.files_last) {
        file->prev = s.files_last;
        s.files_last->next = std::move(file);
    } else {
        s.files = std::move(file);
    }
    s.files_last = raw;
    return raw;
}

std::unique_ptr<site_entry> entry_unlink(site& s, site_entry* file) {
    // Whoever points forward at the record owns it.
    std::unique_ptr<site_entry>& owner = file->prev ? file->prev->next : s.files;
    std::unique_ptr<site_entry> taken = std::move(owner);
    // Moving next out of the taken record keeps its destructor from releasing the rest of the
    // list.
    owner = std::move(taken->next);
    if (owner) {
        owner->prev = taken->prev;
    } else {
        s.files_last = taken->prev;
    }
    taken->prev = nullptr;
    return taken;
}

void entry_set_paths(site_entry& file, const site& s) {
    file.rel_local.reserve(1 + file.directory.size() + file.filename.size());
    file.rel_local.clear();
    file.rel_local += '/';
    file.rel_local += file.directory;
    file.rel_local += file.filename;
    file.rel_remote = file.rel_local;
    file.full_local.reserve(s.local_root.size() + file.rel_local.size() - 1);
    file.full_local = s.local_root;
    // Starting at 1 drops the leading '/', as local_root already ends with one: "/srv/www/" and
    // "/a/b.txt" give "/srv/www/a/b.txt".
    file.full_local.append(file.rel_local, 1);
    file.full_remote.reserve(s.remote_root.size() + file.rel_local.size() - 1);
    file.full_remote = s.remote_root;
    file.full_remote.append(file.rel_local, 1);
}

void site_free_entries(site& s) {
    // A record's destructor releases the records after it one at a time, and its `old`.
    s.files.reset();
    s.files_last = nullptr;
}

std::vector<std::pair<site_entry*, site_entry*>> site_kind_changes(const site& s) {
    std::vector<std::pair<site_entry*, site_entry*>> pairs;
    // The keys are views into the records' rel_local, so no record may be freed or given new paths
    // while the map is in use.
    std::unordered_map<std::string_view, site_entry*> gone;
    for (site_entry* e = s.files.get(); e; e = e->next.get())
        if (e->diff == file_deleted && !e->uncertain && !e->updated) gone.emplace(e->rel_local, e);
    if (gone.empty()) return pairs;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->diff != file_new) continue;
        auto it = gone.find(e->rel_local);
        // A deleted file "/docs" and a new directory "/docs" differ in dir and make a pair; a new
        // plain file there would not.
        if (it != gone.end() && (it->second->dir != e->dir || it->second->link != e->link))
            pairs.emplace_back(e, it->second);
    }
    return pairs;
}
