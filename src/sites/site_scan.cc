// The scan of the local tree: which of the recorded entries are still there, changed or
// not, and which entries are new.

#include "sites/site_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "sites/site.h"

namespace {

struct dir_closer {
    void operator()(DIR* d) const { ::closedir(d); }
};
using unique_dir = std::unique_ptr<DIR, dir_closer>;

// A name with one of these would break its state-file line apart (TAB separates the
// fields, LF the lines) and could read back as another path; CR goes with LF.
bool name_breaks_lines(const char* name) {
    for (const char* p = name; *p; ++p) {
        if (*p == '\t' || *p == '\n' || *p == '\r') return true;
    }
    return false;
}

// Fills in filename and directory from the path relative to the root ("/a/b/c.txt" gives
// "c.txt" and "a/b/").
void split_rel(site_entry& e, const std::string& rel, bool tracing) {
    std::size_t last_slash = rel.rfind('/');
    e.filename.assign(rel, last_slash + 1);
    long dir_length = static_cast<long>(rel.size() - e.filename.size() - 1);
    if (tracing) debug_trace(DBG_FILES, "dir_length = %ld\n", dir_length);
    e.directory.assign(rel, 1, static_cast<std::size_t>(dir_length));
    if (tracing) debug_trace(DBG_FILES, "directory = %s\n", e.directory.c_str());
}

}  // namespace

int site_excluded(const std::string& name, const std::string& rel, const site& s) {
    const bool tracing = debug_on(DBG_FILES);
    if (tracing) debug_trace(DBG_FILES, "\nChecking excludes:\n");
    for (const site_exclude& ex : s.excludes) {
        if (tracing) debug_trace(DBG_FILES, "%s ", ex.pattern.c_str());
        // A pattern with a '/' names a place in the tree: it must match the whole relative
        // path, component by component. Without one it names files anywhere.
        int matched = ex.has_slash ? ::fnmatch(ex.pattern.c_str(), rel.c_str(), FNM_PATHNAME)
                                   : ::fnmatch(ex.pattern.c_str(), name.c_str(), 0);
        if (matched == 0) {
            if (tracing) debug_trace(DBG_FILES, "- matched\n");
            return 1;
        }
    }
    if (tracing) debug_trace(DBG_FILES, "... not matched.\n");
    return 0;
}

int site_is_ascii(const std::string& rel, const site& s) {
    const bool tracing = debug_on(DBG_FILES);
    if (tracing) debug_trace(DBG_FILES, "\nChecking ASCII list:\n");
    for (int i = 0; i < s.ascii_count; ++i) {
        const std::string& pattern = s.ascii_patterns[static_cast<std::size_t>(i)];
        if (tracing) debug_trace(DBG_FILES, "%s ", pattern.c_str());
        if (::fnmatch(pattern.c_str(), rel.c_str(), 0) == 0) {
            if (tracing) debug_trace(DBG_FILES, "- matched\n");
            return 1;
        }
    }
    if (tracing) debug_trace(DBG_FILES, "... not matched.\n");
    return 0;
}

int site_scan_local(site& s, const scan_warning& warn) {
    const bool tracing = debug_on(DBG_FILES);

    // Every local entry is looked up among the records by its relative path. The first
    // record with a path is the one that counts, as a walk from the head would find.
    std::unordered_map<std::string_view, site_entry*> index;
    std::size_t records = 0;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) ++records;
    index.reserve(records);
    for (site_entry* e = s.files.get(); e; e = e->next.get()) index.emplace(e->rel_local, e);

    std::vector<std::string> pending;
    pending.push_back(s.local_root);
    std::string rel;
    std::string name;
    while (!pending.empty()) {
        if (signal_pending()) return 0;
        std::string dir_path = std::move(pending.back());
        pending.pop_back();
        if (tracing) debug_trace(DBG_FILES, "Dir: %s\n", dir_path.c_str());
        unique_dir dir{::opendir(dir_path.c_str())};
        if (!dir) continue;
        // The relative path keeps the root's final '/'.
        const std::string rel_prefix = dir_path.substr(s.local_root.size() - 1);

        while (const dirent* de = ::readdir(dir.get())) {
            if (signal_pending()) return 0;
            const char* raw = de->d_name;
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
            if (tracing) debug_trace(DBG_FILES, "Item: %s - ", raw);
            struct stat st;
            // Relative to the open directory: the same entry as the full path names, and
            // the kernel need not walk the whole path again for each entry.
            if (::fstatat(::dirfd(dir.get()), raw, &st, 0) != 0) continue;
            name.assign(raw);
            rel.assign(rel_prefix);
            rel += name;
            if (site_excluded(name, rel, s)) continue;
            if (name_breaks_lines(raw)) {
                if (warn) {
                    warn("Warning: skipping " + dir_path + name +
                         ": name holds a tab or line break");
                }
                continue;
            }
            auto found = index.find(rel);
            site_entry* e = found == index.end() ? nullptr : found->second;

            if (S_ISREG(st.st_mode)) {
                if (tracing) debug_trace(DBG_FILES, "file - ");
                if (e) {
                    e->local_mtime = st.st_mtime;
                    e->local_size = st.st_size;
                    --s.count_deleted;
                    // An older copy of the same size counts as unchanged: the time only
                    // tells that the local file was touched after the upload.
                    if (e->local_mtime > e->remote_mtime || e->local_size != e->remote_size) {
                        e->diff = file_changed;
                        e->mode = st.st_mode;
                        ++s.count_changed;
                        if (tracing) {
                            debug_trace(DBG_FILES, "changed (%ld -> %ld)\n",
                                        static_cast<long>(e->local_mtime),
                                        static_cast<long>(e->remote_mtime));
                        }
                    } else {
                        e->diff = file_unchanged;
                        e->updated = 1;
                        ++s.count_unchanged;
                        if (tracing) debug_trace(DBG_FILES, "unchanged.\n");
                    }
                } else {
                    if (tracing) debug_trace(DBG_FILES, "new - ");
                    ++s.count_new;
                    e = entry_prepend(s);
                    split_rel(*e, rel, tracing);
                    entry_set_paths(*e, s);
                    e->local_mtime = st.st_mtime;
                    e->local_size = st.st_size;
                    e->diff = file_new;
                    e->mode = st.st_mode;
                    e->dir = 0;
                    index.emplace(e->rel_local, e);
                }
                e->ascii = site_is_ascii(rel, s);
            } else if (S_ISDIR(st.st_mode)) {
                if (tracing) debug_trace(DBG_FILES, "directory - ");
                if (pending.size() < SCAN_MAX_PENDING_DIRS) {
                    std::string sub = dir_path;
                    sub += name;
                    sub += '/';
                    pending.push_back(std::move(sub));
                }
                if (e) {
                    --s.count_deleted;
                    ++s.count_unchanged;
                    e->diff = file_unchanged;
                    e->updated = 1;
                    if (tracing) debug_trace(DBG_FILES, "existing.\n");
                } else {
                    ++s.count_new;
                    // Directories go to the tail, after the directory that holds them, so
                    // that walking from the head creates parents first.
                    e = entry_append(s);
                    std::size_t last_slash = rel.rfind('/');
                    e->filename.assign(rel, last_slash + 1);
                    e->directory.assign(rel, 1, last_slash);
                    entry_set_paths(*e, s);
                    e->dir = 1;
                    e->diff = file_new;
                    e->mode = st.st_mode;
                    e->local_size = st.st_size;
                    index.emplace(e->rel_local, e);
                    if (tracing) debug_trace(DBG_FILES, "new.\n");
                }
            } else {
                if (tracing) debug_trace(DBG_FILES, "something else.\n");
            }
        }
    }
    return 0;
}
