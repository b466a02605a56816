// The state file: one line per file, directory and link the server holds, as this program
// last left it.
//
//   /index.html<TAB>1700000000<TAB>5120      a file: modification time, size
//   /index.html<TAB>1700000000<TAB>5120<TAB>sha256:<64 hex>
//                                            the same with its content's SHA-256
//                                            ("checksum" sites only; optional)
//   /img<TAB>dir                             a directory
//   /img/top<TAB>link<TAB>../index.html      a symbolic link and its target
//
// A record whose change was cut short (the server may hold the old copy, the new one, part
// of one or nothing) is written as a file line of size -1, which no local file can match,
// followed by what settles it:
//
//   /index.html<TAB>1700000100<TAB>-1<TAB>uncertain<TAB>6144
//       done if the server holds 6144 bytes there: then recorded as (1700000100, 6144)
//   /img<TAB>0<TAB>-1<TAB>uncertain<TAB>dir
//   /img/top<TAB>0<TAB>-1<TAB>uncertain<TAB>link
//   /img/parvolen-tmp.logo.png<TAB>0<TAB>-1<TAB>uncertain<TAB>-1
//       the temporary copy of a safe upload cut short: nothing settles it as done, so
//       the next update deletes it if the server holds it, and drops the line if not
//
// A reader that knows nothing of the marking still takes the line for a file that has
// changed since: it is sent again, or deleted when it is gone locally.

#include "sites/site_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/unique_fd.h"
#include "sites/site.h"
#include "sites/site_hash.h"
#include "sites/site_heap.h"
#include "sites/site_index.h"
#include "sites/site_remote_state.h"
#include "sites/site_safe_upload.h"
#include "sites/site_scan.h"

namespace {

// The reader takes lines in pieces of at most this many bytes less one (an fgets buffer):
// the rest of a longer line is read as a line of its own.
constexpr std::size_t STATE_LINE_MAX = 5120;

bool is_atol_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// What atol gives, without its undefined overflow: a number too big saturates.
long parse_long(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size() && is_atol_space(text[i])) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    unsigned long value = 0;
    const unsigned long limit = negative ? static_cast<unsigned long>(LONG_MAX) + 1 : LONG_MAX;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (value > (limit - digit) / 10) {
            value = limit;
            break;
        }
        value = value * 10 + digit;
    }
    if (negative) return value == limit ? LONG_MIN : -static_cast<long>(value);
    return static_cast<long>(value);
}

// The writer only ever writes "/" followed by names joined with "/". Anything else did not
// come from it; a path with "." or ".." in it would even lead synchronize outside the
// local tree.
bool path_is_sound(std::string_view path) {
    if (path.empty() || path[0] != '/') return false;
    std::size_t start = 1;
    while (true) {
        std::size_t end = path.find('/', start);
        std::string_view part = path.substr(
            start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part.empty() || part == "." || part == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

struct parsed_line {
    std::string_view path;
    int dir = 0;
    int link = 0;
    long mtime = 0;
    long size = 0;
    std::optional<std::string_view> link_target;
    std::optional<std::string_view> extra;  // what follows a file line's size
};

bool blank_only(std::string_view text) {
    for (char c : text)
        if (!is_atol_space(c)) return false;
    return true;
}

// Parses one piece of the file (through its LF when it has one). A field counts only once
// the TAB or LF that ends it is seen. False for a corrupt line.
bool parse_line(std::string_view line, parsed_line& out) {
    enum { in_path, in_kind, in_link, in_size, in_extra, done } state = in_path;
    std::size_t start = 0;
    bool have_tab = false;
    for (std::size_t i = 0; i < line.size() && state != done; ++i) {
        char c = line[i];
        switch (state) {
            case in_path:
                if (c == '\t') {
                    out.path = line.substr(0, i);
                    have_tab = true;
                    state = in_kind;
                    start = i + 1;
                }
                break;
            case in_kind:
                if (c == '\t' || c == '\n') {
                    std::string_view kind = line.substr(start, i - start);
                    if (kind.empty()) return false;
                    start = i + 1;
                    if (kind == "dir") {
                        out.dir = 1;
                        state = done;
                    } else if (kind == "link") {
                        out.link = 1;
                        state = c == '\t' ? in_link : done;
                    } else {
                        out.dir = 0;
                        out.mtime = parse_long(kind);
                        state = c == '\t' ? in_size : done;
                    }
                }
                break;
            case in_link:
                if (c == '\n') {
                    out.link_target = line.substr(start, i - start);
                    state = done;
                }
                break;
            case in_size:
                // Blanks and tabs before the number belong to it, as atol reads it; a TAB
                // after it starts the marking of an uncertain record.
                if (c == '\n' || (c == '\t' && !blank_only(line.substr(start, i - start)))) {
                    out.size = parse_long(line.substr(start, i - start));
                    start = i + 1;
                    state = c == '\t' ? in_extra : done;
                }
                break;
            case in_extra:
                if (c == '\n') {
                    out.extra = line.substr(start, i - start);
                    state = done;
                }
                break;
            case done:
                break;
        }
    }
    return have_tab;
}

constexpr std::string_view UNCERTAIN_MARK = "uncertain\t";

// A size that settles an uncertain record: decimal digits only, else none (-1).
off_t expected_size(std::string_view text) {
    if (text.empty() || text.size() > 18) return -1;
    for (char c : text)
        if (c < '0' || c > '9') return -1;
    return static_cast<off_t>(parse_long(text));
}

site_entry* add_record(site& s, const parsed_line& line) {
    site_entry& e = *entry_append(s);
    e.dir = line.dir;
    e.link = line.link;
    e.remote_mtime = line.mtime;
    e.remote_size = line.size;
    if (line.link_target) e.remote_link = std::string(*line.link_target);
    // Anything else after a size is ignored, as it always was.
    if (line.extra && line.extra->substr(0, UNCERTAIN_MARK.size()) == UNCERTAIN_MARK) {
        e.uncertain = 1;
        e.expect_mtime = line.mtime;
        e.remote_size = -1;
        std::string_view what = line.extra->substr(UNCERTAIN_MARK.size());
        if (what == "dir")
            e.dir = 1;
        else if (what == "link")
            e.link = 1;
        else
            e.expect_size = expected_size(what);
    } else if (line.extra && s.checksum) {
        // A content hash is whatever follows the last TAB; one that does not read as a
        // hash is no hash: the file is compared afresh.
        std::string_view hash = *line.extra;
        if (std::size_t tab = hash.rfind('\t'); tab != std::string_view::npos)
            hash = hash.substr(tab + 1);
        if (content_hash h; site_hash_parse(hash, h)) e.remote_hash.set() = h;
    }
    e.diff = file_deleted;
    std::size_t last_slash = line.path.rfind('/');
    e.filename = line.path.substr(last_slash + 1);
    e.directory = line.path.substr(1, last_slash);
    const bool tracing = debug_on(DBG_FILES);
    if (tracing) {
        debug_trace(DBG_FILES, "Split %.*s is: Dir [%s], name [%s]\n",
                    static_cast<int>(line.path.size()), line.path.data(), e.directory.c_str(),
                    e.filename.c_str());
    }
    ++s.count_deleted;
    entry_set_paths(e, s);
    if (tracing) {
        debug_trace(DBG_FILES, "Remote: [%s] - file: size: %ld  time: %ld\n", e.filename.c_str(),
                    static_cast<long>(e.remote_size), static_cast<long>(e.remote_mtime));
        debug_trace(DBG_FILES,
                    "Directory: [%s]  Filename: %s\nrel_local: %s  rel_remote: %s\n"
                    "full_local: %s  full_remote: %s\n",
                    e.directory.c_str(), e.filename.c_str(), e.rel_local.c_str(),
                    e.rel_remote.c_str(), e.full_local.c_str(), e.full_remote.c_str());
    }
    return &e;
}

// Reads the whole file; false when it cannot be opened.
bool read_whole_file(const std::string& path, std::string& out, std::time_t* written,
                     site_heap_growth& heap) {
    unique_fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) return false;
    struct stat st;
    if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
        out.reserve(st.st_size);
        heap.advise();  // before the text is written into it
        if (written) *written = st.st_mtime;
    }
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR && !signal_pending()) continue;  // a stop signal ends it
        if (n <= 0) break;  // a read error ends the text like the end of the file
        out.append(buf, static_cast<std::size_t>(n));
    }
    return true;
}

// ---- writing ----

// A record whose change was cut short, and what would settle it (see the top).
void uncertain_line(std::FILE* f, const std::string& path, const char* what, std::time_t mtime) {
    std::fprintf(f, "%s\t%ld\t-1\tuncertain\t%s\n", path.c_str(), static_cast<long>(mtime), what);
}

// The line that describes what the server holds for the record, if any.
void write_record_lines(std::FILE* f, const site_entry& e, int checksum) {
    auto dir_line = [f](const std::string& path) { std::fprintf(f, "%s\tdir\n", path.c_str()); };
    auto link_line = [f](const std::string& path, const record_text& target) {
        std::fprintf(f, "%s\tlink\t%s\n", path.c_str(), target ? target->c_str() : "");
    };
    auto file_line = [f, checksum](const std::string& path, std::time_t mtime, off_t size,
                                   const content_hash& hash) {
        if (checksum && hash.known) {
            std::fprintf(f, "%s\t%ld\t%ld\t%s\n", path.c_str(), static_cast<long>(mtime),
                         static_cast<long>(size), site_hash_text(hash).c_str());
        } else {
            std::fprintf(f, "%s\t%ld\t%ld\n", path.c_str(), static_cast<long>(mtime),
                         static_cast<long>(size));
        }
    };
    if (e.uncertain && !e.updated) {
        if (e.dir) {
            uncertain_line(f, e.rel_remote, "dir", 0);
        } else if (e.link) {
            uncertain_line(f, e.rel_remote, "link", 0);
        } else {
            const std::string size = std::to_string(static_cast<long long>(e.expect_size));
            uncertain_line(f, e.rel_remote, size.c_str(), e.expect_mtime);
            // A move cut short: the old place is as uncertain as the new one.
            if (e.diff == file_moved && e.old && e.old->uncertain) {
                const std::string old_size =
                    std::to_string(static_cast<long long>(e.old->expect_size));
                uncertain_line(f, e.old->rel_remote, old_size.c_str(), e.old->expect_mtime);
            }
        }
        return;
    }
    if (e.dir) {
        switch (e.diff) {
            case file_unchanged:
                dir_line(e.updated ? e.rel_local : e.rel_remote);
                break;
            case file_new:
                if (e.updated) dir_line(e.rel_local);
                break;
            case file_deleted:
                if (!e.updated) dir_line(e.rel_remote);
                break;
            default:
                break;
        }
    } else if (e.link) {
        switch (e.diff) {
            case file_unchanged:
            case file_changed:
                if (e.updated) {
                    link_line(e.rel_local, e.local_link);
                } else {
                    link_line(e.rel_remote, e.remote_link);
                }
                break;
            case file_new:
                if (e.updated) link_line(e.rel_local, e.local_link);
                break;
            case file_deleted:
                if (!e.updated) link_line(e.rel_remote, e.remote_link);
                break;
            default:
                break;
        }
    } else {
        switch (e.diff) {
            case file_unchanged:
                file_line(e.rel_remote, e.remote_mtime, e.remote_size, e.remote_hash.get());
                break;
            case file_changed:
            case file_new:
            case file_moved:
                if (e.updated) {
                    file_line(e.rel_local, e.local_mtime, e.local_size, e.local_hash.get());
                } else if (e.diff == file_changed) {
                    file_line(e.rel_remote, e.remote_mtime, e.remote_size, e.remote_hash.get());
                } else if (e.diff == file_moved && e.old) {
                    // The move did not happen: the server still has the file at its old place.
                    file_line(e.old->rel_remote, e.old->remote_mtime, e.old->remote_size,
                              e.old->remote_hash.get());
                }
                break;
            case file_deleted:
                if (!e.updated)
                    file_line(e.rel_remote, e.remote_mtime, e.remote_size, e.remote_hash.get());
                break;
            default:
                break;
        }
    }
}

// The record's lines, and the temporary copy of a safe upload it may have left: as an
// uncertain record that no size settles, it is removed from the server by the next update
// when it is still there, and dropped when it is not.
void write_record(std::FILE* f, const site_entry& e, int checksum) {
    write_record_lines(f, e, checksum);
    if (e.temp_left && !e.dir && !e.link)
        uncertain_line(f, safe_upload_temp_path(e.rel_remote), "-1", 0);
}

std::string system_error(const std::string& path, int err) {
    return path + ": " + std::strerror(err);
}

// The permission bits a plain fopen(path, "w") would leave: the old file's, or 0666 less
// the umask for a new one.
mode_t state_file_mode(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return st.st_mode & 07777;
    mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

// site_state_parse, marking the heap's growth as the records come.
void parse_state_text(site& s, std::string_view text, site_heap_growth& heap) {
    const bool tracing = debug_on(DBG_FILES);
    // A path the file already named is dropped: the scan matches only the first record of
    // a path, so a second one would stay "deleted" and an update would delete the file on
    // the server while the first record says it is there.
    // Sized once for every line, so that a large state file is never rehashed. A line too
    // long for a record is read on as the next one, so a text of few newlines can hold
    // more lines than it has newlines: each of those takes at least STATE_LINE_MAX - 1
    // bytes, and the table must never fill up.
    site_path_index seen(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) +
                         text.size() / (STATE_LINE_MAX - 1) + 1);
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t limit = std::min(text.size(), pos + STATE_LINE_MAX - 1);
        std::size_t lf = text.find('\n', pos);
        std::size_t end = (lf != std::string_view::npos && lf < limit) ? lf + 1 : limit;
        std::string_view line = text.substr(pos, end - pos);
        pos = end;
        // As with a C string, a NUL byte ends the text of the line.
        if (std::size_t nul = line.find('\0'); nul != std::string_view::npos) {
            line = line.substr(0, nul);
        }
        parsed_line parsed;
        if (!parse_line(line, parsed) || !path_is_sound(parsed.path) || seen.find(parsed.path)) {
            if (tracing) debug_trace(DBG_FILES, "Corrupt line.\n");
            continue;
        }
        seen.add(add_record(s, parsed));
        heap.advise();
    }
}

}  // namespace

void site_state_parse(site& s, std::string_view text) {
    site_heap_growth heap;
    parse_state_text(s, text, heap);
}

int site_state_read(site& s) {
    debug_trace(DBG_FILES, "Reading info file: %s\n", s.state_path.c_str());
    site_heap_growth heap;
    std::string text;
    if (!read_whole_file(s.state_path, text, &s.state_time, heap)) return 1;
    s.state_generation = 0;
    state_header header;
    std::string_view body;
    if (s.remote_state && state_header_split(text, header, body) == rstate_ok) {
        s.state_generation = header.generation;
        s.state_body_hash = header.body_hash;
    }
    // The header line, having no TAB, is dropped like any line that is not a record.
    parse_state_text(s, text, heap);
    return 0;
}

std::string site_state_text(const site& s) {
    char* data = nullptr;
    std::size_t size = 0;
    std::string body;
    {
        unique_file f{::open_memstream(&data, &size)};
        if (f) {
            for (const site_entry* e = s.files.get(); e; e = e->next.get())
                write_record(f.get(), *e, s.checksum);
        }
    }
    if (data) {
        body.assign(data, size);
        std::free(data);
    }
    if (!s.remote_state) return body;
    return state_header_text(s, s.state_generation, body) + body;
}

int site_write_state(const site& s, std::string* error_text) {
    const std::string& path = s.state_path;
    // The temporary file goes beside the state file (a site name may hold a '/', so the
    // storage directory itself is not necessarily the state file's directory): the
    // rename over the old file must stay on one file system to be atomic.
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string("./") : path.substr(0, slash + 1);
    std::string temp = dir + ".parvolen-state-XXXXXX";
    mode_t mode = state_file_mode(path);

    auto fail = [&](int err, bool remove_temp) {
        if (remove_temp) ::unlink(temp.c_str());
        if (error_text) *error_text = system_error(path, err);
        return -1;
    };

    int fd = ::mkstemp(temp.data());
    if (fd < 0) return fail(errno, false);
    unique_file f{::fdopen(fd, "w")};
    if (!f) {
        int err = errno;
        ::close(fd);
        return fail(err, true);
    }
    if (::fchmod(fd, mode) != 0) return fail(errno, true);
    std::setvbuf(f.get(), nullptr, _IOFBF, 1 << 16);

    errno = 0;
    if (s.remote_state) {
        // The header names the count and hash of the body, so the body is made first.
        const std::string text = site_state_text(s);
        std::fwrite(text.data(), 1, text.size(), f.get());
    } else {
        // Straight to the file: a copy of 100,000 records in memory (twice over while the
        // buffer grows) would be the largest thing a large run ever holds.
        for (const site_entry* e = s.files.get(); e; e = e->next.get())
            write_record(f.get(), *e, s.checksum);
    }
    if (std::fflush(f.get()) != 0 || std::ferror(f.get())) return fail(errno ? errno : EIO, true);
    if (::fsync(fd) != 0) return fail(errno, true);
    if (std::fclose(f.release()) != 0) return fail(errno, true);
    if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno, true);

    // Make the rename itself durable. Some file systems cannot sync a directory (EINVAL);
    // the new file is in place then all the same.
    unique_fd dir_fd{::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (dir_fd && ::fsync(dir_fd.get()) != 0 && errno != EINVAL) {
        if (error_text) *error_text = system_error(dir, errno);
        return -1;
    }
    return 0;
}

void site_count_changes(site& s) {
    s.count_new = s.count_changed = s.count_deleted = s.count_moved = s.count_unchanged = 0;
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        switch (e->diff) {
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
    }
    int total = s.count_changed + s.count_moved + s.count_new;
    if (!s.nodelete) total += s.count_deleted;
    s.needs_update = total > 0 ? 1 : 0;
}

int site_read_state(site& s, const scan_warning& warn) {
    // An empty state file (left by initialize, say) says nothing of the server either:
    // synchronize must not take it for a server that holds nothing.
    s.has_state = site_state_read(s) == 0 && s.files ? 1 : 0;
    site_state_scan(s, warn);
    return 0;
}

void site_state_scan(site& s, const scan_warning& warn) {
    site_scan_local(s, warn);
    // A directory whose creation or removal was cut short and that is here locally is made
    // again (creating a directory the server has counts as done): the record says nothing
    // for certain until then.
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->uncertain && e->dir && e->diff == file_unchanged) {
            e->diff = file_new;
            e->updated = 0;
            --s.count_unchanged;
            ++s.count_new;
        }
    }
    if (s.checkmoved) site_find_moved(s);
    int total = s.count_changed + s.count_moved + s.count_new;
    if (!s.nodelete) total += s.count_deleted;
    s.needs_update = total > 0 ? 1 : 0;
}
