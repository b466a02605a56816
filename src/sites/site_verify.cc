#include "sites/site_verify.h"

#include <algorithm>
#include <map>

#include "sites/site.h"
#include "sites/site_safe_upload.h"
#include "sites/site_scan.h"

namespace {

// What the state file says the server holds at one path.
struct claim {
    int dir = 0;
    off_t size = 0;
    bool seen = false;  // the listing has it
};

// The scan never enters an excluded directory, so nothing below one is the site's either.
bool excluded(const listing_entry& le, const std::string& path, const site& s) {
    std::size_t start = 0;
    while (start < le.directory.size()) {
        const std::size_t slash = le.directory.find('/', start);
        if (slash == std::string::npos) break;
        if (site_excluded(le.directory.substr(start, slash - start),
                          "/" + le.directory.substr(0, slash), s))
            return true;
        start = slash + 1;
    }
    return site_excluded(le.filename, path, s) != 0;
}

// The record the state file had for an entry, or nullptr for an entry it did not have.
const site_entry* recorded(const site_entry& e) {
    switch (e.diff) {
        case file_unchanged:
        case file_changed:
        case file_deleted:
            return &e;
        case file_moved:
            return e.old.get();
        default:
            return nullptr;
    }
}

}  // namespace

verify_result site_verify(const site& s, const std::vector<listing_entry>& listing) {
    // Keyed by path and kind: a file where the state file has a directory (or the other
    // way round) is one thing missing and one thing unrecorded.
    std::map<std::pair<std::string, int>, claim> claims;
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        const site_entry* r = recorded(*e);
        if (!r || r->link) continue;
        claims[{r->rel_remote, r->dir}] = claim{r->dir, r->remote_size, false};
    }

    verify_result out;
    std::vector<verify_finding> unrecorded, missing, differs;
    std::string path;
    for (const listing_entry& le : listing) {
        path = "/" + le.directory + le.filename;
        auto it = claims.find({path, le.dir ? 1 : 0});
        if (it == claims.end()) {
            verify_finding f;
            f.kind = verify_unrecorded;
            f.dir = le.dir ? 1 : 0;
            f.leftover = !le.dir && safe_upload_is_temp_name(le.filename) ? 1 : 0;
            if (!f.leftover && excluded(le, path, s)) continue;
            f.path = path;
            unrecorded.push_back(std::move(f));
            continue;
        }
        it->second.seen = true;
        if (!le.dir && le.size != it->second.size) {
            verify_finding f;
            f.kind = verify_size_differs;
            f.path = path;
            f.recorded_size = it->second.size;
            f.remote_size = le.size;
            differs.push_back(std::move(f));
        }
    }
    for (const auto& [key, c] : claims) {
        if (c.seen) continue;
        verify_finding f;
        f.kind = verify_missing;
        f.path = key.first;
        f.dir = c.dir;
        missing.push_back(std::move(f));
    }

    auto by_path = [](const verify_finding& a, const verify_finding& b) { return a.path < b.path; };
    for (auto* part : {&unrecorded, &missing, &differs}) {
        std::stable_sort(part->begin(), part->end(), by_path);
        for (verify_finding& f : *part) {
            ++out.count[f.kind];
            out.findings.push_back(std::move(f));
        }
    }
    return out;
}
