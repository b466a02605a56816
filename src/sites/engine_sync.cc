// Fetch (learn what the server holds from its listing), verify, catch-up and initialize.

#include <string>
#include <vector>

#include "config/site_check.h"
#include "net/net_signal.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/engine_parallel.h"
#include "sites/engine_ui.h"
#include "sites/remote_session.h"
#include "sites/site.h"
#include "sites/site_lock.h"
#include "sites/site_remote_state.h"
#include "sites/site_scan.h"
#include "sites/site_verify.h"

namespace {

bool is_plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    for (char c : name) {
        if (c == '/' || c == '\t' || c == '\n' || c == '\r') return false;
    }
    return true;
}

// A listed entry becomes a local path in a later synchronize and a line of the state file.
// The listing comes from the server, so it must name a place inside the tree, by names
// that survive a state-file line.
bool listing_entry_sound(const listing_entry& le) {
    if (!is_plain_name(le.filename)) return false;
    std::size_t start = 0;
    while (start < le.directory.size()) {
        std::size_t slash = le.directory.find('/', start);
        if (slash == std::string::npos) return false;  // must end with '/'
        if (!is_plain_name(le.directory.substr(start, slash - start))) return false;
        start = slash + 1;
    }
    return true;
}

// The path for a warning, with control bytes shown as '?' so a server cannot drive the
// user's terminal.
std::string printable(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

// Reads the server's tree through a new session, after before (if any) has used it.
// ENGINE_OK, a connection failure, or ENGINE_LISTING_FAILED after telling the user the
// session's reason (a refusal, a missing directory, a listing that could not be trusted).
int read_remote_tree(site& s, const engine_callbacks& ui, std::vector<listing_entry>& listing,
                     void (*before)(site&, remote_session&) = nullptr) {
    std::unique_ptr<remote_session> session;
    if (int ret = connect_site(s, ui.net, session); ret != ENGINE_OK) return ret;
    if (before) before(s, *session);
    int listed = session->fetch_list(s.remote_root, listing);
    // Taken before finish: the goodbye is an answer of its own.
    const std::string reason = listed != 0 ? session->last_error() : std::string();
    session->finish();
    if (signal_pending()) return ENGINE_LISTING_FAILED;
    if (listed != 0) {
        if (ui.net.warning && !reason.empty()) ui.net.warning(printable(reason));
        return ENGINE_LISTING_FAILED;
    }
    return ENGINE_OK;
}

// Leaves out what this program keeps on the server for itself: the copy of the state, its
// temporary name, and the lock directory with what is in it (and a lock being broken).
// Recorded, they would be deleted by the next update as files the local tree lacks.
void drop_own_entries(const site& s, std::vector<listing_entry>& listing) {
    std::vector<std::string> files;
    std::vector<std::string> dirs;
    if (s.remote_state) {
        files.push_back(remote_state_path(s));
        files.push_back(remote_state_temp_path(files.back()));
    }
    if (s.lock) dirs.push_back(lock_dir_path(s));
    if (files.empty() && dirs.empty()) return;
    std::erase_if(listing, [&](const listing_entry& le) {
        const std::string path = s.remote_root + le.directory + le.filename;
        for (const std::string& f : files)
            if (path == f) return true;
        for (const std::string& d : dirs) {
            if (path.compare(0, d.size(), d) != 0) continue;
            if (path.size() == d.size() || path[d.size()] == '/' ||
                path.compare(d.size(), 8, ".broken.") == 0)
                return true;
        }
        return false;
    });
}

}  // namespace

int engine_fetch(site& s, const engine_callbacks& ui) {
    if (!s.driver->can_fetch) return site_unsupported;
    std::vector<listing_entry> listing;
    // The records are replaced only from a listing that came whole.
    if (int ret = read_remote_tree(s, ui, listing); ret != ENGINE_OK) return ret;

    drop_own_entries(s, listing);
    site_free_entries(s);
    std::string rel;
    for (listing_entry& le : listing) {
        if (!listing_entry_sound(le)) {
            if (ui.net.warning) {
                ui.net.warning("Warning: skipping remote entry " + printable(le.directory) +
                               printable(le.filename) + ": not a plain name");
            }
            continue;
        }
        rel.clear();
        rel += '/';
        rel += le.directory;
        rel += le.filename;
        if (site_excluded(le.filename, rel, s)) continue;
        // Directories at the tail in listing order (parents first), files at the head.
        site_entry* e = le.dir ? entry_append(s) : entry_prepend(s);
        e->filename = std::move(le.filename);
        e->directory = std::move(le.directory);
        e->dir = le.dir;
        entry_set_paths(*e, s);
        e->diff = file_deleted;
        e->updated = 0;
        if (!le.dir) {
            e->remote_size = le.size;
            e->remote_mtime = le.mtime;
        }
        ui.listing_entry(*e);
    }
    return ENGINE_OK;
}

int engine_verify(site& s, const engine_callbacks& ui, verify_result& out) {
    out = verify_result{};
    if (!s.driver->can_fetch) return site_unsupported;
    std::vector<listing_entry> listing;
    // Records an interrupted run left uncertain are compared as the server settles them.
    auto settle = [](site& st, remote_session& session) { engine_settle_uncertain(st, session); };
    if (int ret = read_remote_tree(s, ui, listing, settle); ret != ENGINE_OK) return ret;
    drop_own_entries(s, listing);
    out = site_verify(s, listing);
    return ENGINE_OK;
}

void engine_catchup(site& s) {
    for (site_entry* e = s.files.get(); e; e = e->next.get()) e->updated = 1;
    s.needs_update = 0;
}

void engine_initialize(site& s) {
    site_entry* e = s.files.get();
    while (e) {
        site_entry* next = e->next.get();
        switch (e->diff) {
            case file_deleted:
                entry_unlink(s, e);  // released here
                --s.count_deleted;
                e = next;
                continue;
            case file_unchanged:
                --s.count_unchanged;
                ++s.count_new;
                break;
            case file_changed:
                --s.count_changed;
                ++s.count_new;
                break;
            case file_moved:
                e->old.reset();
                --s.count_moved;
                ++s.count_new;
                break;
            default:
                break;
        }
        e->diff = file_new;
        e->updated = 0;
        e = next;
    }
    s.needs_update = s.files ? 1 : 0;
}
