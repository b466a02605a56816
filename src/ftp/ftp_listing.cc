// Fetch over FTP: one recursive long listing ("LIST -laR") of the remote root, parsed
// line by line, then one MDTM per listed file. A server that does not recurse into every
// directory (vsftpd without ls_recurse_enable, pure-ftpd past its LimitRecursion) is made
// up for by listing those directories one at a time.
//
// Listing lines come from the server and become local paths when the listing is later
// synchronized, so a name or a directory header that could reach outside the site
// ("..", a "/" inside a name, a header that is not below the root) is dropped.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "ftp/ftp.h"
#include "net/debug_trace.h"
#include "net/net_socket.h"

namespace {

bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// Splits off the next run of non-blanks after any blanks, as sscanf's %s does.
bool next_word(const std::string& line, std::size_t& pos, std::string& word) {
    while (pos < line.size() && is_space(line[pos])) ++pos;
    std::size_t start = pos;
    while (pos < line.size() && !is_space(line[pos])) ++pos;
    word.assign(line, start, pos - start);
    return !word.empty();
}

struct long_entry {
    std::string perms;
    off_t size = 0;
    std::string name;
};

// Splits a long-listing line into its permission word, its size (the fifth field) and the
// name (the rest after the eighth field, up to the first "*", which some servers append to
// executables). False when the line lacks any of them.
bool split_long_line(const std::string& line, long_entry& e) {
    std::size_t pos = 0;
    std::string word;
    if (!next_word(line, pos, e.perms)) return false;
    for (int i = 0; i < 3; ++i)
        if (!next_word(line, pos, word)) return false;
    if (!next_word(line, pos, word)) return false;
    char* end = nullptr;
    errno = 0;
    long long size = std::strtoll(word.c_str(), &end, 10);
    if (end == word.c_str() || errno == ERANGE) return false;
    e.size = static_cast<off_t>(size);
    for (int i = 0; i < 3; ++i)
        if (!next_word(line, pos, word)) return false;
    while (pos < line.size() && is_space(line[pos])) ++pos;
    std::size_t star = line.find('*', pos);
    e.name = line.substr(pos, star == std::string::npos ? std::string::npos : star - pos);
    return !e.name.empty();
}

// A listed name that can safely be one path component below its directory.
bool safe_name(const std::string& name) {
    return name != "." && name != ".." && name.find('/') == std::string::npos &&
           name.find('\r') == std::string::npos;
}

// Turns a directory header (without its ":") into a path relative to the root: "" or
// "a/b/". Servers write the root's subdirectories as root + "a", or with a doubled slash
// as root + "/a" (vsftpd, pure-ftpd); both give "a/". False when the header does not lie
// below the root or holds a ".." component.
bool header_directory(const std::string& root, const std::string& header, std::string& dir) {
    std::string base = root;
    while (!base.empty() && base.back() == '/') base.pop_back();
    std::string rest;
    if (base.empty()) {
        rest = header;
    } else {
        if (header.compare(0, base.size(), base) != 0) return false;
        rest = header.substr(base.size());
        if (!rest.empty() && rest[0] != '/') return false;
    }
    if (rest.find('\r') != std::string::npos) return false;
    dir.clear();
    std::size_t pos = 0;
    while (pos <= rest.size()) {
        std::size_t slash = rest.find('/', pos);
        if (slash == std::string::npos) slash = rest.size();
        std::string part = rest.substr(pos, slash - pos);
        pos = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        dir += part;
        dir += '/';
    }
    return true;
}

}  // namespace

void ftp_listing_line(ftp_listing_parser& p, std::string line) {
    std::string::size_type cut = line.rfind('\n');
    if (cut != std::string::npos) line.resize(cut);
    cut = line.rfind('\r');
    if (cut != std::string::npos) line.resize(cut);
    debug_trace(DBG_FTP, "[ls] < %s\n", line.c_str());
    if (line.empty()) {
        debug_trace(DBG_FTP, "Blank line.\n");
        p.blank_seen = true;
        return;
    }
    // Output went on past every section before this one.
    auto filled = [&p] {
        if (p.current_ok) p.last_filled = p.current;
        p.empty_after.clear();
    };
    if (line.compare(0, 6, "total ") == 0) {
        debug_trace(DBG_FTP, "Line ignored.\n");
        filled();
        return;
    }
    if (line.back() == ':' && p.blank_seen) {
        std::string header = line.substr(0, line.size() - 1);
        p.current_ok = header_directory(p.root, header, p.current);
        if (p.current_ok) {
            p.sections.insert(p.current);
            p.empty_after.push_back(p.current);
            debug_trace(DBG_FTP, "Now in directory: %s\n", p.current.c_str());
        } else {
            p.current.clear();
            debug_trace(DBG_FTP, "Directory outside the root ignored: %s\n", header.c_str());
        }
        return;
    }
    filled();
    long_entry e;
    if (!split_long_line(line, e)) {
        debug_trace(DBG_FTP, "Ignoring: %s\n", line.c_str());
        return;
    }
    if (!p.current_ok || !safe_name(e.name)) {
        if (e.name != "." && e.name != "..")
            debug_trace(DBG_FTP, "Unsafe name ignored: %s\n", e.name.c_str());
        else
            debug_trace(DBG_FTP, "Ignoring: %s\n", e.name.c_str());
        return;
    }
    listing_entry entry;
    entry.filename = e.name;
    entry.directory = p.current;
    if (e.perms[0] == '-') {
        debug_trace(DBG_FTP, "File: %s, size %lld\n", e.name.c_str(),
                    static_cast<long long>(e.size));
        entry.size = e.size;
        p.files.push_back(std::move(entry));
    } else if (e.perms[0] == 'd') {
        debug_trace(DBG_FTP, "Subdir: %s\n", e.name.c_str());
        entry.dir = 1;
        p.dirs.push_back(std::move(entry));
    } else {
        debug_trace(DBG_FTP, "Ignoring: %s\n", e.name.c_str());
    }
}

std::vector<std::string> ftp_listing_unlisted(const ftp_listing_parser& p) {
    std::vector<std::string> out;
    std::set<std::string> seen;
    for (const listing_entry& d : p.dirs) {
        std::string path = d.directory + d.filename + "/";
        if (p.sections.count(path) == 0 && seen.insert(path).second) out.push_back(path);
    }
    return out;
}

std::vector<std::string> ftp_listing_cut_sections(const ftp_listing_parser& p) {
    std::vector<std::string> out{p.last_filled};
    for (const std::string& dir : p.empty_after)
        if (std::find(out.begin(), out.end(), dir) == out.end()) out.push_back(dir);
    return out;
}

void ftp_listing_begin_section(ftp_listing_parser& p, const std::string& dir) {
    p.current = dir;
    p.current_ok = true;
    p.blank_seen = false;
    p.sections.insert(dir);
    p.last_filled = dir;
    p.empty_after.clear();
}

void ftp_listing_drop_section(ftp_listing_parser& p, const std::string& dir) {
    auto in_dir = [&dir](const listing_entry& e) { return e.directory == dir; };
    p.files.erase(std::remove_if(p.files.begin(), p.files.end(), in_dir), p.files.end());
    p.dirs.erase(std::remove_if(p.dirs.begin(), p.dirs.end(), in_dir), p.dirs.end());
    p.sections.erase(dir);
}

void ftp_listing_take(ftp_listing_parser& p, std::vector<listing_entry>& out) {
    out.clear();
    out.reserve(p.files.size() + p.dirs.size());
    std::move(p.files.rbegin(), p.files.rend(), std::back_inserter(out));
    std::move(p.dirs.begin(), p.dirs.end(), std::back_inserter(out));
    p.files.clear();
    p.dirs.clear();
}

namespace {

bool contains_nocase(const std::string& text, const char* what) {
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return lower.find(what) != std::string::npos;
}

// How one LIST ended.
constexpr int LIST_WHOLE = 0;
constexpr int LIST_CUT = 1;  // the server says it stopped before the end

// Sends command (a LIST of path) and feeds every line of the answer to p, counting them
// in lines. LIST_WHOLE or LIST_CUT; -1 with the reason in the error text when the answer
// cannot be taken for the server's contents.
int list_lines(ftp_state& c, const std::string& command, const std::string& path,
               ftp_listing_parser& p, std::size_t& lines) {
    auto refuse = [&c, &path](const std::string& why) {
        ftp_set_error(c, "Could not list " + path + ": " + why);
        return -1;
    };
    lines = 0;
    if (ftp_start_transfer(c, command) != FTPR_DATA_READY) return refuse(c.error_text);
    std::string line;
    bool cut_short = false;
    for (;;) {
        int n = c.data->read_line(line, FTP_LINE_MAX);
        if (n == -2) {
            // A line longer than any path: the rest of the listing cannot be trusted, and a
            // partial listing must not pass for the server's state.
            cut_short = true;
            break;
        }
        if (n < 0) break;
        ++lines;
        ftp_listing_line(p, line);
    }
    // A listing cut off by someone closing the connection in the middle must not pass for
    // the whole of it.
    const bool complete = ftp_data_complete(c);
    debug_trace(DBG_FTP, "Fetch finished successfully.\n");
    int reply = ftp_end_transfer(c);
    if (cut_short) return refuse("Listing line too long: listing refused");
    if (!complete) return refuse("The listing ended without TLS close_notify: listing refused");
    if (reply != FTPR_DATA_DONE) return refuse(c.error_text);
    // vsftpd answers a directory it cannot open with nothing and "226 Transfer done (but
    // failed to open directory)."; taken as it comes, that would be an empty directory.
    if (contains_nocase(c.error_text, "failed to open")) return refuse(c.error_text);
    // pure-ftpd stops at its LimitRecursion and says so: "226 Output truncated to 10000
    // matches".
    if (contains_nocase(c.error_text, "truncated")) return LIST_CUT;
    return LIST_WHOLE;
}

// Lists each directory the recursive listing left out on its own, and the directories
// those hold, until every directory has its section. 0, or -1 with the error text set.
int list_one_by_one(ftp_state& c, const std::string& root, ftp_listing_parser& p,
                    std::vector<std::string> pending) {
    std::set<std::string> queued(pending.begin(), pending.end());
    for (std::size_t next = 0; next < pending.size(); ++next) {
        const std::string dir = pending[next];
        const std::string path = root + dir;
        // A server naming ever deeper directories would keep this going for good; no real
        // path comes near a command line's length.
        if (path.size() + 16 > FTP_LINE_MAX) {
            ftp_set_error(c, "Could not list " + path.substr(0, 200) + "...: path too long");
            return -1;
        }
        debug_trace(DBG_FTP, "Listing %s on its own.\n", path.c_str());
        const std::size_t known = p.dirs.size();
        ftp_listing_begin_section(p, dir);
        std::size_t lines = 0;
        int r = list_lines(c, path.empty() ? "LIST -la" : "LIST -la " + path, path, p, lines);
        if (r < 0) return -1;
        if (r == LIST_CUT) {
            ftp_set_error(c, "Could not list " + path + ": " + c.error_text);
            return -1;
        }
        // Not even "total 0" nor "." for a directory the server itself listed: some
        // servers answer a path they cannot read so.
        if (lines == 0 && !path.empty() && ftp_directory_state(c, path) != 1) {
            ftp_set_error(c, "Could not list " + path + ": nothing came, and it cannot be entered");
            return -1;
        }
        for (std::size_t i = known; i < p.dirs.size(); ++i) {
            std::string sub = p.dirs[i].directory + p.dirs[i].filename + "/";
            if (p.sections.count(sub) == 0 && queued.insert(sub).second) pending.push_back(sub);
        }
    }
    return 0;
}

}  // namespace

int ftp_read_listing(ftp_state& c, const std::string& root, std::vector<listing_entry>& out) {
    out.clear();
    if (!ftp_path_ok(c, root)) return -1;
    // A root the server lacks lists as nothing at all on vsftpd (an empty listing and a
    // 226), which would pass for an empty site; synchronize would then delete every local
    // file. The login directory ("~/") is always there.
    if (!root.empty() && ftp_directory_state(c, root) != 1) {
        ftp_set_error(c, "Could not enter the remote directory " + root + ": " + c.error_text);
        return -1;
    }
    ftp_listing_parser parser;
    parser.root = root;
    std::size_t lines = 0;
    int got = list_lines(c, "LIST -laR " + root, root, parser, lines);
    if (got < 0) return -1;
    std::vector<std::string> pending = ftp_listing_unlisted(parser);
    if (got == LIST_WHOLE && pending.empty()) {
        ftp_listing_take(parser, out);
        return 0;
    }
    debug_trace(DBG_FTP,
                "The server did not recurse into every directory (%s): listing them one by "
                "one.\n",
                got == LIST_CUT ? c.error_text.c_str() : "it ignores -R or limits the depth");
    if (got == LIST_CUT) {
        // Where the output stopped is not said: the section that had the last line may be
        // incomplete, and those begun after it are empty whatever the directories hold.
        // They are read again, before the directories that never had a section.
        std::vector<std::string> cut = ftp_listing_cut_sections(parser);
        for (const std::string& dir : cut) ftp_listing_drop_section(parser, dir);
        for (const std::string& dir : ftp_listing_unlisted(parser))
            if (std::find(cut.begin(), cut.end(), dir) == cut.end()) cut.push_back(dir);
        pending = std::move(cut);
    }
    if (list_one_by_one(c, root, parser, std::move(pending)) != 0) return -1;
    ftp_listing_take(parser, out);
    return 0;
}

int ftp_collect_modtimes(ftp_state& c, const std::string& root,
                         std::vector<listing_entry>& entries) {
    for (listing_entry& e : entries) {
        if (e.dir) continue;
        debug_trace(DBG_FTP, "File: %s%s%s\n", root.c_str(), e.directory.c_str(),
                    e.filename.c_str());
        const std::string path = root + e.directory + e.filename;
        if (ftp_command(c, "MDTM " + path) != FTPR_MODTIME) {
            debug_trace(DBG_FTP, "Didn't get modtime.\n");
            ftp_set_error(c, "Could not read the modification time of " + path + ": " +
                                 c.error_text);
            return FTPR_ERROR;
        }
        debug_trace(DBG_FTP, "Got modtime.\n");
        e.mtime = c.last_modtime;
    }
    debug_trace(DBG_FTP, "Walk finished ok.\n");
    return 0;
}

int ftp_fetch_listing(ftp_state& c, const std::string& root, std::vector<listing_entry>& out) {
    out.clear();
    if (ftp_read_listing(c, root, out) != 0) return -1;
    return ftp_collect_modtimes(c, root, out) == 0 ? 0 : -1;
}
