// Fetch over FTP: one recursive long listing ("LIST -laR") of the remote root, parsed
// line by line, then one MDTM per listed file.
//
// Listing lines come from the server and become local paths when the listing is later
// synchronized, so a name or a directory header that could reach outside the site
// ("..", a "/" inside a name, a header that is not below the root) is dropped.

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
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
    if (line.compare(0, 6, "total ") == 0) {
        debug_trace(DBG_FTP, "Line ignored.\n");
        return;
    }
    if (line.back() == ':' && p.blank_seen) {
        std::string header = line.substr(0, line.size() - 1);
        p.current_ok = header_directory(p.root, header, p.current);
        if (p.current_ok) {
            debug_trace(DBG_FTP, "Now in directory: %s\n", p.current.c_str());
        } else {
            p.current.clear();
            debug_trace(DBG_FTP, "Directory outside the root ignored: %s\n", header.c_str());
        }
        return;
    }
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

void ftp_listing_take(ftp_listing_parser& p, std::vector<listing_entry>& out) {
    out.clear();
    out.reserve(p.files.size() + p.dirs.size());
    std::move(p.files.rbegin(), p.files.rend(), std::back_inserter(out));
    std::move(p.dirs.begin(), p.dirs.end(), std::back_inserter(out));
    p.files.clear();
    p.dirs.clear();
}

int ftp_read_listing(ftp_state& c, const std::string& root, std::vector<listing_entry>& out) {
    if (!ftp_path_ok(c, root)) return -1;
    if (ftp_start_transfer(c, "LIST -laR " + root) != FTPR_DATA_READY) return -1;
    ftp_listing_parser parser;
    parser.root = root;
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
        ftp_listing_line(parser, line);
    }
    debug_trace(DBG_FTP, "Fetch finished successfully.\n");
    int reply = ftp_end_transfer(c);
    if (cut_short) {
        ftp_set_error(c, "Listing line too long: listing refused");
        return FTPR_ERROR;
    }
    if (reply != FTPR_DATA_DONE) return FTPR_ERROR;
    ftp_listing_take(parser, out);
    return 0;
}

int ftp_collect_modtimes(ftp_state& c, const std::string& root, std::vector<listing_entry>& entries) {
    for (listing_entry& e : entries) {
        if (e.dir) continue;
        debug_trace(DBG_FTP, "File: %s%s%s\n", root.c_str(), e.directory.c_str(),
                    e.filename.c_str());
        if (ftp_command(c, "MDTM " + root + e.directory + e.filename) != FTPR_MODTIME) {
            debug_trace(DBG_FTP, "Didn't get modtime.\n");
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
