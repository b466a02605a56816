// Update: make the server match the local tree, in five passes over the site's list:
// create directories, delete files, upload and move files, maintain links, remove
// directories. Each record whose change succeeds is marked updated at once, so that the
// state file saved afterwards (or when a signal stops the run) records exactly what the
// server holds.

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/engine_parallel.h"
#include "sites/engine_ui.h"
#include "sites/remote_session.h"
#include "sites/site.h"
#include "sites/site_safe_upload.h"

namespace {

struct update_run {
    site& s;
    remote_session& session;
    const engine_callbacks& ui;
    const engine_options& opt;
    int errors = 0;
    bool stopped = false;        // a termination signal came: no further step
    bool links_refused = false;  // the server said it keeps no links; the user was told

    // Checked after every step: once a signal is pending the socket layer refuses to
    // block, so going on would only turn every later change into a failure.
    bool stop() {
        if (signal_pending()) stopped = true;
        return stopped;
    }

    /// Asks when prompting is on; true when the change should be made. A signal during
    /// the question counts as a no (and stops the run).
    bool confirmed(const site_entry& e) {
        if (!opt.prompting) return true;
        int yes = ui.confirm_change(e);
        return !stop() && yes != 0;
    }

    void failed(const site_entry& e) {
        ui.change_end(e, 0, &session.last_error());
        ++errors;
    }

    void succeeded(site_entry& e) {
        e.updated = 1;
        ui.change_end(e, 1, nullptr);
    }

    void finish_step(site_entry& e, int result) {
        if (result != 0) {
            failed(e);
        } else {
            succeeded(e);
        }
    }

    // The next pass runs only while nothing failed, unless the user asked to keep going.
    bool next_pass() const { return !stopped && (errors == 0 || opt.keep_going); }
};

// After a successful upload: give the remote copy the local permission bits when the site
// asks for that. The record is up to date only once both have succeeded.
void apply_permissions(update_run& run, site_entry& e) {
    const site& s = run.s;
    bool chmod_needed = s.perms == perms_all || (s.perms == perms_exec && (e.mode & 0100) != 0);
    if (chmod_needed) {
        if (run.stop()) return;
        if (run.session.file_chmod(e.full_remote, e.mode) != 0) {
            run.failed(e);
            return;
        }
    }
    run.succeeded(e);
}

// A safe upload: the file goes to its temporary name beside the target, gets its
// permissions there, and is renamed over the target only then, so the target is either the
// old copy or the whole new one. A failure at any step leaves the target as it was (a
// leftover temporary file is replaced by the next upload of the same file).
void safe_upload(update_run& run, site_entry& e) {
    const site& s = run.s;
    const std::string temp = safe_upload_temp_path(e.full_remote);
    if (run.session.file_upload(e.full_local, temp, e.ascii) != 0) {
        debug_trace(DBG_UPDATE, "file_upload of the temporary copy failed.\n");
        run.failed(e);
        return;
    }
    bool chmod_needed = s.perms == perms_all || (s.perms == perms_exec && (e.mode & 0100) != 0);
    if (chmod_needed && (run.stop() || run.session.file_chmod(temp, e.mode) != 0)) {
        if (!run.stopped) run.failed(e);
        return;
    }
    if (run.stop()) return;
    // A server that refuses to overwrite refuses to rename over a file too: the old copy
    // goes only now, when its replacement is complete on the server.
    if (s.nooverwrite && e.diff == file_changed) {
        if (run.session.file_delete(e.full_remote) != 0) {
            run.failed(e);
            // Cut short by a signal, the deletion may have happened: claim no old copy.
            if (run.stop()) e.diff = file_new;
            return;
        }
    }
    if (run.session.file_replace(temp, e.full_remote) != 0) {
        debug_trace(DBG_UPDATE, "Renaming the temporary copy failed.\n");
        run.failed(e);
        // A rename cut short by a signal may have happened or not: the state file must not
        // claim the old copy. The next update sends the file again as a new one.
        e.diff = file_new;
        return;
    }
    debug_trace(DBG_UPDATE, "safe upload success.\n");
    run.succeeded(e);
}

void upload(update_run& run, site_entry& e, bool trace) {
    run.ui.change_begin(e);
    if (run.s.safe_upload) {
        safe_upload(run, e);
        return;
    }
    const bool replacing = e.diff == file_changed;
    if (run.session.file_upload(e.full_local, e.full_remote, e.ascii) != 0) {
        if (trace) debug_trace(DBG_UPDATE, "file_upload failed.\n");
        run.failed(e);
    } else {
        if (trace) debug_trace(DBG_UPDATE, "file_upload success.\n");
        apply_permissions(run, e);
    }
    // Sent in place, the new copy overwrites the old one from its first byte: unless the
    // record is up to date now, the server holds neither copy for certain, so the state
    // file (saved even when a signal cut this upload short) must not claim the old one.
    // The next update sends the file again as a new one.
    if (replacing && !e.updated) e.diff = file_new;
}

// Pass 3: new, changed and moved files.
void update_files(update_run& run) {
    const site& s = run.s;
    debug_trace(DBG_UPDATE, "update_files entry.\n");
    for (site_entry* e = s.files.get(); e && !run.stopped; e = e->next.get()) {
        debug_trace(DBG_UPDATE, "loop start.\n");
        if (e->dir || e->link) continue;
        switch (e->diff) {
            case file_new:
                debug_trace(DBG_UPDATE, "file_new.\n");
                if (run.confirmed(*e)) upload(run, *e, true);
                break;
            case file_changed:
                debug_trace(DBG_UPDATE, "file_changed.\n");
                if (!run.confirmed(*e)) continue;
                // A safe upload replaces the old copy only once the new one is complete.
                if (s.nooverwrite && !s.safe_upload) {
                    // The server may refuse to overwrite: remove the old copy first. The
                    // callbacks show this step as the deletion it is.
                    e->diff = file_deleted;
                    run.ui.change_begin(*e);
                    int deleted = run.session.file_delete(e->full_remote);
                    if (deleted != 0) {
                        run.ui.change_end(*e, 0, &run.session.last_error());
                        ++run.errors;
                    } else {
                        run.ui.change_end(*e, 1, nullptr);
                    }
                    // Once the old copy is gone the server holds nothing at this path: the
                    // upload that follows is that of a new file, so that if it fails the
                    // state file no longer claims the old copy (the next update would try to
                    // delete it again, fail, and never upload). Shown the same either way.
                    e->diff = deleted == 0 ? file_new : file_changed;
                    if (deleted != 0 || run.stop()) break;
                }
                upload(run, *e, false);
                break;
            case file_moved:
                debug_trace(DBG_UPDATE, "file_moved.\n");
                if (run.opt.prompting) {
                    // A yes goes straight to the move: the question already named it.
                    if (!run.confirmed(*e)) break;
                } else {
                    run.ui.change_begin(*e);
                }
                if (e->old)
                    run.finish_step(*e, run.session.file_move(e->old->full_remote, e->full_remote));
                break;
            default:
                debug_trace(DBG_UPDATE, "file ignored.\n");
                break;
        }
        debug_trace(DBG_UPDATE, "loop end.\n");
        run.stop();
    }
    debug_trace(DBG_UPDATE, "update_files exit.\n");
}

}  // namespace

int engine_update(site& s, const engine_callbacks& ui, const engine_options& opt) {
    if (opt.connections > 1 && !opt.prompting) return engine_update_sessions(s, ui, opt);
    std::unique_ptr<remote_session> session;
    if (int ret = connect_site(s, ui.net, session); ret != ENGINE_OK) return ret;
    update_run run{s, *session, ui, opt, 0, false};

    // Pass 1: directories, parents first.
    for (site_entry* e = s.files.get(); e && !run.stop(); e = e->next.get()) {
        if (!e->dir || e->diff != file_new) continue;
        if (!run.confirmed(*e)) continue;
        run.ui.change_begin(*e);
        run.finish_step(*e, run.session.dir_create(e->full_remote));
    }

    // Pass 2: files deleted locally. Declining one deletion declines them all.
    if (run.next_pass() && !s.nodelete) {
        for (site_entry* e = s.files.get(); e && !run.stop(); e = e->next.get()) {
            if (e->diff != file_deleted || e->dir || e->link) continue;
            if (!run.confirmed(*e)) break;
            run.ui.change_begin(*e);
            run.finish_step(*e, run.session.file_delete(e->full_remote));
        }
    }

    if (run.next_pass()) update_files(run);

    // Pass 4: links, without asking. A link removed locally goes even under nodelete: it
    // only ever pointed somewhere.
    if (run.next_pass() && s.symlinks == sym_maintain) {
        for (site_entry* e = s.files.get(); e && !run.stop(); e = e->next.get()) {
            if (!e->link) continue;
            // A link is only ever made with the target read from the local tree: an empty
            // one would make the server refuse the request or keep a reference to nowhere.
            const bool has_target = e->local_link && !e->local_link->empty();
            if ((e->diff == file_new || e->diff == file_changed) && !has_target) continue;
            int result;
            switch (e->diff) {
                case file_new:
                    run.ui.change_begin(*e);
                    result = run.session.link_create(e->full_remote, *e->local_link);
                    break;
                case file_changed:
                    run.ui.change_begin(*e);
                    result = run.session.link_change(e->full_remote, *e->local_link);
                    break;
                case file_deleted:
                    run.ui.change_begin(*e);
                    result = run.session.link_delete(e->full_remote);
                    break;
                default:
                    continue;
            }
            run.finish_step(*e, result);
            if (result == DRIVER_NO_LINKS && !run.links_refused) {
                run.links_refused = true;
                if (ui.links_refused) ui.links_refused(s, run.session.last_error());
            }
        }
    }

    // Pass 5: directories removed locally, from the tail so that a directory goes after
    // the directories inside it.
    if (run.next_pass() && !s.nodelete) {
        for (site_entry* e = s.files_last; e && !run.stop(); e = e->prev) {
            if (!e->dir || e->diff != file_deleted) continue;
            if (!run.confirmed(*e)) continue;
            run.ui.change_begin(*e);
            run.finish_step(*e, run.session.dir_remove(e->full_remote));
        }
    }

    run.session.finish();
    if (run.errors != 0 || run.stopped) return ENGINE_ERRORS;
    s.needs_update = 0;
    return ENGINE_OK;
}
