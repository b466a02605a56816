// The WebDAV operations that read the server's tree: the listing behind fetch and verify
// (PROPFIND, one collection at a time), and the checks that let a change the server has
// already carried out count as done.

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "dav/dav.h"
#include "dav/dav_propfind.h"
#include "net/debug_trace.h"

namespace {

// Only the three properties a listing needs: asking for allprop would make the server
// compute every dead and live property of every member.
constexpr const char* PROPFIND_BODY =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
    "<propfind xmlns=\"DAV:\"><prop>"
    "<resourcetype/><getcontentlength/><getlastmodified/>"
    "</prop></propfind>\r\n";

// The path for a warning, with control bytes shown as '?' so a server cannot drive the
// user's terminal.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& ch : out) {
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) ch = '?';
    }
    return out;
}

std::string parent_of(const std::string& path) {
    std::string p = path;
    while (!p.empty() && p.back() == '/') p.pop_back();
    std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string("/") : p.substr(0, slash + 1);
}

std::string with_slash(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

struct propfind_answer {
    int result = 0;  // the request engine's result, or -1
    int status = 0;
    int parsed = PROPFIND_OK;
};

// One PROPFIND of the given depth on collection, read into parser.
propfind_answer propfind(http_connection& c, const std::string& collection, const char* depth,
                         propfind_parser& parser) {
    propfind_answer a;
    http_req req;
    http_req_init(c, req, "PROPFIND", collection);
    req.headers += std::string("Depth: ") + depth +
                   "\r\nContent-Type: application/xml; charset=\"utf-8\"\r\n";
    req.body_kind = body_in_buffer;
    req.body_buffer = PROPFIND_BODY;
    req.body_reader = [&a, &parser](void*, const char* block, std::size_t len) {
        if (len == 0) return;  // the end of the body: finish() below judges it
        if (a.parsed == PROPFIND_OK) a.parsed = parser.feed(block, len);
    };
    a.result = http_req_perform(c, req);
    a.status = req.status;
    http_req_end(req);
    if (a.result == HTTP_OK && req.status == 207 && a.parsed == PROPFIND_OK)
        a.parsed = parser.finish();
    return a;
}

// Why a collection could not be listed, from the status line the server answered with.
// Apache answers PROPFIND on a collection that holds its DirectoryIndex page (index.html)
// with 405: it takes the request for one on that page.
std::string refusal_text(const std::string& collection, int status, const std::string& line) {
    std::string text =
        "Could not list the collection " + collection + ": the server answered \"" + line + "\"";
    if (status == 405)
        text +=
            " (Apache refuses PROPFIND on a collection holding its index page: set "
            "\"DirectoryIndex disabled\" in the WebDAV area of its configuration)";
    return text;
}

}  // namespace

int dav_list_tree(http_connection& c, const std::string& remote_root,
                  std::vector<listing_entry>& out) {
    out.clear();
    std::vector<listing_entry> dirs;
    // Breadth first: each collection is listed after the one that holds it, so the
    // directories come out parents first. Depth: infinity is refused by Apache and nginx
    // alike (403), so every collection is asked about on its own.
    std::deque<std::string> pending{with_slash(remote_root)};
    while (!pending.empty()) {
        const std::string collection = pending.front();
        pending.pop_front();
        propfind_parser parser(with_slash(remote_root), collection);
        propfind_answer a = propfind(c, collection, "1", parser);
        if (a.result != HTTP_OK) {
            c.last_error = "Could not list the collection " + collection + ": " + c.last_error;
            return a.result;
        }
        if (a.status != 207) {
            c.last_error = refusal_text(collection, a.status, c.last_error);
            return -1;
        }
        if (a.parsed != PROPFIND_OK) {
            c.last_error = "Could not read the listing of " + collection + ": " + parser.error();
            return -1;
        }
        for (const propfind_dropped& d : parser.dropped()) {
            if (d.reason == propfind_refused) {
                debug_trace(DBG_XML, "PROPFIND: %s refused by the server, left out\n",
                            printable(d.path).c_str());
            } else if (c.events.warning) {
                c.events.warning("Warning: skipping remote entry " + printable(d.path) +
                                 (d.reason == propfind_outside_root ? ": outside the remote root"
                                                                    : ": not a plain name"));
            }
        }
        for (listing_entry& e : parser.entries()) {
            if (e.dir) {
                pending.push_back(with_slash(remote_root) + e.directory + e.filename + "/");
                dirs.push_back(std::move(e));
            } else {
                out.push_back(std::move(e));
            }
        }
    }
    for (listing_entry& d : dirs) out.push_back(std::move(d));
    return 0;
}

int dav_collection_present(http_connection& c, const std::string& remote_root,
                           const std::string& path) {
    // Asked with Depth 0, the answer describes the path itself: read as a member of its
    // parent, it says whether the server holds a collection there (and not a file).
    std::string saved = c.last_error;
    propfind_parser parser(with_slash(remote_root), parent_of(path));
    propfind_answer a = propfind(c, with_slash(path), "0", parser);
    c.last_error = saved;
    if (a.result != HTTP_OK || a.status != 207 || a.parsed != PROPFIND_OK) return 0;
    for (const listing_entry& e : parser.entries())
        if (e.dir) return 1;
    return 0;
}

int dav_delete_gone(http_connection& c, const std::string& path, int collection) {
    http_req req;
    http_req_init(c, req, "DELETE", collection ? with_slash(path) : path);
    int ret = http_req_perform(c, req);
    const int status = req.status;
    http_req_end(req);
    if (ret != HTTP_OK) return ret;
    // 207 Multi-Status: something inside could not be deleted.
    if (req.status_class == 2 && status != 207) return 0;
    if (status == 404 || status == 410) {
        // The server no longer has it: what the deletion was for is already true.
        debug_trace(DBG_HTTP, "%s is already gone (%d): deletion counts as done.\n",
                    path.c_str(), status);
        return 0;
    }
    return -1;
}

int dav_move_idempotent(http_connection& c, const std::string& from, const std::string& to,
                        int (*move)(http_connection&, const std::string&, const std::string&)) {
    if (int ret = move(c, from, to); ret != -1 || http_error_status(c) != 404) return ret;
    // Nothing at the old name: the move may have been carried out just before this
    // program was stopped. It is done when a file is at the new name.
    const std::string refusal = c.last_error;
    http_req req;
    http_req_init(c, req, "HEAD", to);
    int ret = http_req_perform(c, req);
    const bool there = ret == HTTP_OK && req.status_class == 2;
    http_req_end(req);
    c.last_error = refusal;
    if (!there) return -1;
    debug_trace(DBG_HTTP, "%s is already at %s: the move counts as done.\n", from.c_str(),
                to.c_str());
    return 0;
}

int dav_path_stat(http_connection& c, const std::string& remote_root, const std::string& path,
                  int dir, remote_stat& out) {
    out = remote_stat{};
    // Read as a member of its parent, the answer describes the path itself.
    const std::string saved = c.last_error;
    propfind_parser parser(with_slash(remote_root), parent_of(path));
    propfind_answer a = propfind(c, dir ? with_slash(path) : path, "0", parser);
    c.last_error = saved;
    if (a.result != HTTP_OK) return -1;
    if (a.status == 404 || a.status == 410) return 0;
    // A collection asked for without its '/' may be answered with a redirection to it.
    if (!dir && (a.status == 301 || a.status == 302)) return dav_path_stat(c, remote_root, path, 1, out);
    if (a.status != 207 || a.parsed != PROPFIND_OK) return -1;
    for (const listing_entry& e : parser.entries()) {
        out.exists = 1;
        out.dir = e.dir;
        out.size = e.dir ? -1 : e.size;
        return 0;
    }
    return -1;
}
