/*
 * Compares what the state file records for a site with a made-up server listing and checks the
 * drift that site_verify reports. Each case parses the same state text into a fresh site, adds
 * exclude patterns and local changes if the case asks for them, then turns its server lines into a
 * listing. The findings are flattened to short strings, so a case states its whole expected result
 * as text.
 */
#include "sites/site_verify.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sites/site.h"
#include "sites/site_state.h"

namespace {

using lines = std::vector<std::string>;

// What the state file says the server holds: two files, a directory and a link.
const char* const STATE =
    "/index.html\t1700000000\t100\n"
    "/img\tdir\n"
    "/img/logo.png\t1700000000\t2000\n"
    "/top\tlink\tindex.html\n";

// A listing from "path size" (a file) and "path/" (a directory) lines, paths relative to
// the remote root.
std::vector<listing_entry> listing_of(const lines& spec) {
    std::vector<listing_entry> out;
    for (const std::string& line : spec) {
        listing_entry e;
        std::string path = line;
        // The trailing slash has to go before the split below: "img/" becomes directory "" and
        // filename "img", not directory "img/" with an empty name. A spec line must not be empty,
        // because back() needs a character.
        if (path.back() == '/') {
            e.dir = 1;
            path.pop_back();
        } else {
            // Searching from the end lets a name contain spaces. A file line needs its size:
            // without a space, npos + 1 wraps to 0 and stol is handed the whole path.
            const std::size_t space = path.rfind(' ');
            e.size = std::stol(path.substr(space + 1));
            path.resize(space);
        }
        // "img/logo.png" splits into "img/" and "logo.png", with the slash kept on the directory;
        // a top-level name gets an empty directory.
        const std::size_t slash = path.rfind('/');
        e.directory = slash == std::string::npos ? "" : path.substr(0, slash + 1);
        e.filename = path.substr(slash == std::string::npos ? 0 : slash + 1);
        out.push_back(e);
    }
    return out;
}

site_entry& add_local(site& s, const std::string& directory, const std::string& name, int diff) {
    site_entry& e = *entry_append(s);
    e.directory = directory;
    e.filename = name;
    e.diff = diff;
    // Comes after directory and filename are set, because the paths are built from them.
    entry_set_paths(e, s);
    return e;
}

// The findings in a compact form: "U path" (unrecorded, "dir:" for a directory,
// " leftover" for a safe upload's), "M path" (missing), "S path recorded server".
lines show(const verify_result& r) {
    lines out;
    // Indexed by finding kind, so the kinds must have the values 0 to 2.
    int counted[3] = {0, 0, 0};
    for (const verify_finding& f : r.findings) {
        ++counted[f.kind];
        std::string line = f.kind == verify_unrecorded ? "U "
                           : f.kind == verify_missing  ? "M "
                                                       : "S ";
        if (f.dir) line += "dir:";
        line += f.path;
        if (f.leftover) line += " leftover";
        // Recorded size first, then the server's: "S /index.html 100 90" means 100 in the state
        // and 90 on the server.
        if (f.kind == verify_size_differs)
            line += " " + std::to_string(f.recorded_size) + " " + std::to_string(f.remote_size);
        out.push_back(line);
    }
    // Ties the result's own counters to its list, so a case fails if the two disagree even when
    // the text matches.
    for (int k = 0; k < 3; ++k) EXPECT_EQ(counted[k], r.count[k]);
    return out;
}

struct verify_case {
    const char* what;
    lines server;
    lines expected;
    std::vector<std::string> excludes = {};
    bool with_local_changes = false;
};

TEST(SiteVerify, FindsEveryKindOfDrift) {
    const std::vector<verify_case> cases = {
        {"in step; links are not compared", {"img/logo.png 2000", "index.html 100", "img/"}, {}},
        {"one of each kind, each kind sorted by path",
         {"new.html 1", "img/parvolen-tmp.logo.png 0", "old/x 3", "index.html 90", "old/", "img/"},
         {"U /img/parvolen-tmp.logo.png leftover", "U /new.html", "U dir:/old", "U /old/x",
          "M /img/logo.png", "S /index.html 100 90"}},
        {"an empty server lacks everything recorded",
         {},
         {"M dir:/img", "M /img/logo.png", "M /index.html"}},
        {"a directory where a file was recorded",
         {"img/logo.png 2000", "img/", "index.html/"},
         {"U dir:/index.html", "M /index.html"}},
        {"excluded names are not reported, leftovers always are",
         {"img/logo.png 2000", "index.html 100", "img/", "a.bak 1", "img/parvolen-tmp.a.bak 1",
          "cache/", "cache/c 1", "cache/d/", "cache/d/e 1"},
         {"U /img/parvolen-tmp.a.bak leftover"},
         {"*.bak", "/cache"}},
        {"a new local file is not recorded; a moved one is recorded at its old place",
         {"img/logo.png 2000", "index.html 100", "img/", "fresh.html 4", "b/x.html 5", "b/"},
         {"U dir:/b", "U /b/x.html", "U /fresh.html", "M /a/x.html"},
         {},
         true},
        {"a moved file still at its old place is in step",
         {"img/logo.png 2000", "index.html 100", "img/", "a/x.html 5", "a/", "b/"},
         {"U dir:/a", "U dir:/b"},
         {},
         true},
    };
    for (const verify_case& c : cases) {
        SCOPED_TRACE(c.what);
        site s;
        // The roots must be set before parsing, which already builds each record's full paths from
        // them.
        s.local_root = "/l/";
        s.remote_root = "/r/";
        // Parsed records start as file_deleted, and no local scan follows, so they stand for
        // things the server holds.
        site_state_parse(s, STATE);
        for (const std::string& pattern : c.excludes) {
            site_exclude ex;
            ex.pattern = pattern;
            // "/cache" gets 1 and "*.bak" gets 0. In the exclude case the former also hides what
            // lies below it, such as cache/d/e.
            ex.has_slash = pattern.find('/') != std::string::npos ? 1 : 0;
            s.excludes.push_back(ex);
        }
        if (c.with_local_changes) {
            add_local(s, "", "fresh.html", file_new);
            add_local(s, "b/", "", file_new).dir = 1;
            site_entry& moved = add_local(s, "b/", "x.html", file_moved);
            moved.old = std::make_unique<site_entry>();
            moved.old->directory = "a/";
            moved.old->filename = "x.html";
            moved.old->remote_size = 5;
            moved.old->diff = file_deleted;
            entry_set_paths(*moved.old, s);
        }
        // The comparison is order-sensitive, so it also checks grouping by kind and sorting by
        // path; the server lines themselves come unsorted, such as img/logo.png ahead of img/.
        EXPECT_EQ(c.expected, show(site_verify(s, listing_of(c.server))));
    }
}

}  // namespace
