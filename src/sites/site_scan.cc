// The scan of the local tree: which of the recorded entries are still there, changed or
// not, and which entries are new.

#include "sites/site_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/unique_fd.h"
#include "sites/site.h"
#include "sites/site_hash.h"
#include "sites/site_heap.h"
#include "sites/site_index.h"

namespace {

// One directory's entries, read with getdents64 into a buffer that serves the whole walk:
// opendir would allocate (and free) a buffer of its own for every directory, which in a
// tree of many small directories costs more than reading them.
class dir_reader {
public:
    explicit dir_reader(std::vector<char>& buf) : buf_(buf) {}
    /// 0, or -1 with errno set.
    int open(const std::string& path) {
        fd_ = unique_fd{::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
        pos_ = end_ = 0;
        return fd_ ? 0 : -1;
    }
    int fd() const { return fd_.get(); }
    /// The next name; nullptr at the end, or on failure with errno set (0 at the end).
    const char* next() {
        if (pos_ == end_) {
            ssize_t n;
            do {
                n = ::getdents64(fd_.get(), buf_.data(), buf_.size());
            } while (n < 0 && errno == EINTR && !signal_pending());
            if (n <= 0) {
                if (n == 0) errno = 0;
                return nullptr;
            }
            pos_ = 0;
            end_ = static_cast<std::size_t>(n);
        }
        const auto* de = reinterpret_cast<const struct dirent64*>(buf_.data() + pos_);
        pos_ += de->d_reclen;
        return de->d_name;
    }

private:
    std::vector<char>& buf_;
    unique_fd fd_;
    std::size_t pos_ = 0;
    std::size_t end_ = 0;
};

// Room for a few hundred entries per getdents64 call.
constexpr std::size_t SCAN_DIR_BUFFER = 32768;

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

namespace {

// A directory the walk has reached, and the one it was reached from: a link followed to
// one of its own ancestors would lead the walk round in a circle.
struct scan_dir {
    dev_t dev = 0;
    ino_t ino = 0;
    std::size_t parent = 0;  // index in the walk's list; the root is its own parent
};

struct pending_dir {
    std::string path;  // full local path, ending in '/'
    std::size_t node;  // its scan_dir
};

// A warning for the user, as "Warning: " and the formatted text without its line end.
[[gnu::format(printf, 2, 3)]] void warn_about(const scan_warning& warn, const char* format, ...) {
    if (!warn) return;
    std::va_list args;
    va_start(args, format);
    std::string text = vformat_text(format, args);
    va_end(args);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    warn("Warning: " + text);
}

bool leads_back(const std::vector<scan_dir>& dirs, std::size_t node, const struct stat& st) {
    for (std::size_t i = node;; i = dirs[i].parent) {
        if (dirs[i].dev == st.st_dev && dirs[i].ino == st.st_ino) return true;
        if (dirs[i].parent == i) return false;
    }
}

// Whether rel or one of the directories above it is among the places the scan did not
// look at ("" stands for the root).
bool below_unread(std::string_view rel, const std::unordered_set<std::string>& unread) {
    std::string key;
    for (;;) {
        key.assign(rel);
        if (unread.count(key)) return true;
        std::size_t slash = rel.rfind('/');
        if (slash == std::string_view::npos) return false;
        rel = rel.substr(0, slash);
    }
}

// What the scan could not look at (a directory it could not read, a link it leaves out) is
// not known to be gone: its records stay exactly as recorded, so that no pass deletes
// on the server what may well still be here.
void keep_unread(site& s, const std::unordered_set<std::string>& unread) {
    if (unread.empty()) return;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->diff != file_deleted || !below_unread(e->rel_local, unread)) continue;
        e->diff = file_unchanged;
        e->updated = 0;
        if (e->link) e->local_link = e->remote_link;
        --s.count_deleted;
        ++s.count_unchanged;
    }
}

// The link's target, or none when it cannot be read.
std::optional<std::string> read_link(int dir_fd, const char* name, off_t size_hint) {
    std::string target(static_cast<std::size_t>(size_hint > 0 ? size_hint : 64) + 1, '\0');
    for (;;) {
        ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < target.size()) {
            target.resize(static_cast<std::size_t>(n));
            return target;
        }
        target.resize(target.size() * 2);  // changed meanwhile: try again with more room
    }
}

}  // namespace

int site_scan_local(site& s, const scan_warning& warn) {
    const bool tracing = debug_on(DBG_FILES);
    s.count_hashed = 0;
    s.count_refreshed = 0;
    site_heap_growth heap;

    // Every local entry is looked up among the records by its relative path. The first
    // record with a path is the one that counts, as a walk from the head would find. The
    // walk reaches each relative path once, so the records it adds are never looked up:
    // the index holds the records read from the state file only, sized once.
    std::size_t records = 0;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) ++records;
    site_path_index index(records);
    for (site_entry* e = s.files.get(); e; e = e->next.get()) index.add(e);

    // Every directory found is read, however many wait: the list grows with the tree.
    std::vector<scan_dir> dirs(1);
    struct stat root_st;
    if (::stat(s.local_root.c_str(), &root_st) == 0) {
        dirs[0].dev = root_st.st_dev;
        dirs[0].ino = root_st.st_ino;
    }
    std::vector<pending_dir> pending;
    pending.push_back({s.local_root, 0});
    std::vector<char> dir_buffer(SCAN_DIR_BUFFER);
    std::unordered_set<std::string> unread;
    std::string rel;
    std::string name;
    while (!pending.empty()) {
        if (signal_pending()) return 0;
        pending_dir current = std::move(pending.back());
        pending.pop_back();
        const std::string& dir_path = current.path;
        // The relative path keeps the root's final '/'.
        const std::string rel_prefix = dir_path.substr(s.local_root.size() - 1);
        if (tracing) debug_trace(DBG_FILES, "Dir: %s\n", dir_path.c_str());
        dir_reader dir{dir_buffer};
        if (dir.open(dir_path) != 0) {
            warn_about(warn, "skipping directory %s: %s\n", dir_path.c_str(), std::strerror(errno));
            unread.insert(rel_prefix.substr(0, rel_prefix.size() - 1));
            continue;
        }

        for (;;) {
            heap.advise();
            const char* raw = dir.next();
            if (!raw) {
                if (errno != 0) {
                    warn_about(warn, "skipping the rest of directory %s: %s\n", dir_path.c_str(),
                                 std::strerror(errno));
                    unread.insert(rel_prefix.substr(0, rel_prefix.size() - 1));
                }
                break;
            }
            if (signal_pending()) return 0;
            if (raw[0] == '.' && (raw[1] == '\0' || (raw[1] == '.' && raw[2] == '\0'))) continue;
            if (tracing) debug_trace(DBG_FILES, "Item: %s - ", raw);
            struct stat st;
            // Relative to the open directory: the same entry as the full path names, and
            // the kernel need not walk the whole path again for each entry. The entry
            // itself first: what a link is taken for depends on the site.
            if (::fstatat(dir.fd(), raw, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                // Gone since the directory was read: nothing is there.
                if (errno == ENOENT) continue;
                warn_about(warn, "skipping %s%s: %s\n", dir_path.c_str(), raw, std::strerror(errno));
                unread.insert(rel_prefix + raw);
                continue;
            }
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
            std::optional<std::string> link_target;
            bool followed = false;
            if (S_ISLNK(st.st_mode)) {
                if (s.symlinks == sym_ignore) {
                    if (tracing) debug_trace(DBG_FILES, "link, ignored.\n");
                    unread.insert(rel);
                    continue;
                }
                if (s.symlinks == sym_maintain) {
                    link_target = read_link(dir.fd(), raw, st.st_size);
                    if (!link_target || link_target->empty()) {
                        warn_about(warn, "skipping link %s%s: %s\n", dir_path.c_str(), raw,
                                     link_target ? "empty target" : std::strerror(errno));
                        unread.insert(rel);
                        continue;
                    }
                } else {
                    if (::fstatat(dir.fd(), raw, &st, 0) != 0) {
                        warn_about(warn, "skipping link %s%s: %s\n", dir_path.c_str(), raw,
                                     std::strerror(errno));
                        continue;
                    }
                    followed = true;
                }
            }
            site_entry* e = index.find(rel);
            const int kind_dir = S_ISDIR(st.st_mode) ? 1 : 0;
            const int kind_link = link_target ? 1 : 0;
            if (e && (e->dir != kind_dir || e->link != kind_link)) {
                // Recorded as another kind of thing: the record stays, as deleted, and the
                // new entry gets a record of its own. An update removes the old kind on the
                // server before it makes the new one there.
                e = nullptr;
            }

            if (link_target) {
                if (tracing) debug_trace(DBG_FILES, "link - ");
                if (e) {
                    --s.count_deleted;
                    if (e->remote_link == link_target) {
                        e->diff = file_unchanged;
                        e->updated = 1;
                        ++s.count_unchanged;
                        if (tracing) debug_trace(DBG_FILES, "unchanged.\n");
                    } else {
                        e->diff = file_changed;
                        ++s.count_changed;
                        if (tracing) debug_trace(DBG_FILES, "changed.\n");
                    }
                } else {
                    ++s.count_new;
                    e = entry_prepend(s);
                    split_rel(*e, rel, tracing);
                    entry_set_paths(*e, s);
                    e->link = 1;
                    e->diff = file_new;
                    if (tracing) debug_trace(DBG_FILES, "new.\n");
                }
                e->local_link = std::move(link_target);
                e->mode = st.st_mode;
            } else if (S_ISREG(st.st_mode)) {
                if (tracing) debug_trace(DBG_FILES, "file - ");
                if (e) {
                    e->local_mtime = st.st_mtime;
                    e->local_size = st.st_size;
                    --s.count_deleted;
                    // An older copy of the same size counts as unchanged: the time only
                    // tells that the local file was touched after the upload. A checksum
                    // site asks the content instead (and traces why on its own).
                    if (s.checksum ? site_hash_changed(s, *e, tracing)
                                   : e->local_mtime > e->remote_mtime ||
                                         e->local_size != e->remote_size) {
                        e->diff = file_changed;
                        e->mode = st.st_mode;
                        ++s.count_changed;
                        if (tracing && !s.checksum) {
                            debug_trace(DBG_FILES, "changed (%ld -> %ld)\n",
                                        static_cast<long>(e->local_mtime),
                                        static_cast<long>(e->remote_mtime));
                        }
                    } else {
                        e->diff = file_unchanged;
                        e->updated = 1;
                        ++s.count_unchanged;
                        if (tracing && !s.checksum) debug_trace(DBG_FILES, "unchanged.\n");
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
                }
                e->ascii = site_is_ascii(rel, s);
            } else if (S_ISDIR(st.st_mode)) {
                if (tracing) debug_trace(DBG_FILES, "directory - ");
                if (followed && leads_back(dirs, current.node, st)) {
                    warn_about(warn, "skipping link %s%s: it leads back to a directory above it\n",
                                 dir_path.c_str(), raw);
                    if (tracing) debug_trace(DBG_FILES, "loop.\n");
                    continue;
                }
                dirs.push_back({st.st_dev, st.st_ino, current.node});
                std::string sub = dir_path;
                sub += name;
                sub += '/';
                pending.push_back({std::move(sub), dirs.size() - 1});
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
                    if (tracing) debug_trace(DBG_FILES, "new.\n");
                }
            } else {
                if (tracing) debug_trace(DBG_FILES, "something else.\n");
            }
        }
    }
    keep_unread(s, unread);
    return 0;
}
