// Update and synchronize: one engine, on one session or several.
//
// The passes walk the site's list and hand each change, as a work item (the record's
// paths, borrowed, with a snapshot of its sizes and modes), to the run's executor. With
// one session the executor asks the user when prompting is on and carries the change out
// at once on the calling thread, the front end seeing each step live (the dots as the
// bytes go). With several, worker threads (each with a session of its own) carry the
// changes of a pass out at once, and record what the front end is to see; the calling
// thread (the coordinator) owns the records and alone calls the front end, replaying each
// change whole in the order the changes end.
// Either way the same code carries a change out (perform), shows it (change_view) and
// records its outcome (engine_run::settle).

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/engine_parallel.h"
#include "sites/site.h"
#include "sites/site_safe_upload.h"
#include "sites/site_state.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long the coordinator sleeps at most before it looks at the signal flag again.
constexpr auto COORDINATOR_TICK = std::chrono::milliseconds(100);
// Changes one worker takes as one batch at most: its session keeps them in flight together.
constexpr std::size_t MAX_BATCH = 256;
// After a signal, transfers in flight on several sessions get this long to finish and be
// recorded.
constexpr auto SIGNAL_GRACE = std::chrono::seconds(3);

enum work_op {
    op_mkdir,
    op_delete,
    op_upload,
    op_replace,  // nooverwrite: delete the old copy, then upload
    op_safe,     // safe-upload: to the temporary name, then renamed over the target
    op_move,
    op_link_create,
    op_link_change,
    op_link_delete,
    op_rmdir,
    op_download,
    // Synchronize's changes to the local tree, always made on the calling thread.
    op_local_mkdir,
    op_local_unlink,
    op_local_rename,
    op_local_link,  // a recorded link comes back (replacing the local file when changed)
    op_local_rmdir,
};

bool is_local(int op) { return op >= op_local_mkdir; }

// What a work item names when it has no such path.
const std::string no_path;

/// One change as the session carrying it out sees it. The paths are borrowed from the
/// records (the list's, or a moved record's `old`): nothing changes a record's paths or
/// frees a record while a run lasts, and the coordinator only ever writes other fields,
/// so a worker may read them while the coordinator records other changes. A copy of
/// every path of a large site would double what its records take.
struct work_item {
    std::size_t index = 0;  // the executor's record
    int op = op_upload;
    const std::string* remote = &no_path;
    const std::string* local = &no_path;
    const std::string* other = &no_path;  // op_move: the old remote path; links: the
                                          // target; rename: where to
    int ascii = 0;
    mode_t mode = 0;
    bool chmod = false;       // uploads: give the copy the local permissions
    bool delete_old = false;  // op_safe with nooverwrite: the old copy goes before the rename
    bool replace_local = false;  // op_local_link: a local file is in the way
    bool ask = true;             // asked about when prompting is on
    bool quiet_begin = false;    // shown by its end only (an accepted move)
    bool trace = false;          // the update's upload traces
    off_t size = 0;
    std::time_t mtime = 0;  // op_download: the recorded time the local copy gets
};

// The changes of a pass. A deque grows without copying what it holds, and gives its
// memory back as the sessions take the changes from the front: a pass of 100,000 uploads
// never holds its list twice over.
using work_list = std::deque<work_item>;

/// One step of a change as the front end sees it: its begin, the progress, its end.
struct shown_step {
    int as = -1;  // the diff state the record is shown in; -1: its own
    bool begun = false;
    bool ended = false;
    int result = 0;
    std::string error;
    std::vector<std::pair<long, long>> progress;
};

struct work_result {
    std::size_t index = 0;
    int op = op_upload;
    int result = 0;          // 0 success
    int deleted = -1;        // op_replace: result of removing the old copy
    bool uploaded = false;   // op_replace: the upload was tried
    bool cut_short = false;  // given up on after a signal: not shown
    // After a failure: the server may hold the old copy, the new one, part of one or
    // nothing (a step that changes it went out without a final answer, or only part of
    // the change was made). The record is kept in doubt.
    bool doubt = false;
    bool no_expectation = false;  // in doubt with no size that would settle it as done
    bool gone = false;            // the old copy was deleted: nothing is at the target
    bool temp_left = false;       // op_safe: the temporary copy may be on the server
    int failures = 0;             // steps that ended in failure
    int connection = 0;           // the session that carried it out: 1..N
    std::string error;
    std::vector<shown_step> steps;  // kept by a worker for the coordinator to show
    std::vector<std::string> warnings;
};

/// How a change shows its steps: live on the calling thread, or recorded on a worker for
/// the coordinator to replay.
class change_view {
public:
    /// A step starts, shown with the record in state as (-1: the record's own).
    virtual void begin(int as) = 0;
    virtual void end(int result, const std::string& error) = 0;

protected:
    ~change_view() = default;
};

std::string system_error_text(int err) {
    char buf[256];
    // The GNU strerror_r returns the text (in buf or a static string).
    return ::strerror_r(err, buf, sizeof buf);
}

int set_times(const std::string& path, std::time_t mtime) {
    struct timespec times[2];
    times[0].tv_sec = mtime;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0);
}

// The local part of synchronize: a system call, 0 or -1 with errno.
int perform_local(const work_item& item) {
    switch (item.op) {
        case op_local_mkdir:
            return ::mkdir(item.local->c_str(), 0755);
        case op_local_unlink:
            return ::unlink(item.local->c_str());
        case op_local_rename:
            return ::rename(item.local->c_str(), item.other->c_str());
        case op_local_link:
            if (item.replace_local && ::unlink(item.local->c_str()) != 0) return -1;
            return ::symlink(item.other->c_str(), item.local->c_str());
        case op_local_rmdir:
            return ::rmdir(item.local->c_str());
        default:
            errno = EINVAL;
            return -1;
    }
}

// Carries one change out. Between the steps of one change a pending signal ends it (on a
// worker in its grace the signal is not yet pending, so the change completes).
void perform(remote_session* session, const work_item& item, work_result& r,
             change_view& view) {
    r.index = item.index;
    r.op = item.op;
    static const std::string no_error;
    auto end_step = [&](int result, const std::string& error) {
        if (result != 0) ++r.failures;
        view.end(result, error);
    };
    auto fail_text = [&]() -> const std::string& {
        r.error = session->last_error();
        return r.error;
    };
    if (is_local(item.op)) {
        view.begin(-1);
        r.result = perform_local(item);
        if (r.result != 0) r.error = system_error_text(errno);
        end_step(r.result, r.error);
        return;
    }
    // After each step that changes the server: a failure may have changed it all the same,
    // unless the session knows it did not.
    auto changing = [&](int result) {
        if (result != 0 && !session->failure_left_server_unchanged()) r.doubt = true;
        return result;
    };
    if (item.op == op_replace) {
        // The old copy goes first, shown as the deletion it is; the upload that follows
        // is that of a file the server no longer holds.
        view.begin(file_deleted);
        r.deleted = changing(session->file_delete(*item.remote));
        r.result = r.deleted;
        end_step(r.deleted, r.deleted != 0 ? fail_text() : no_error);
        if (r.deleted != 0 || signal_pending()) return;
        r.gone = true;
        r.uploaded = true;
        view.begin(file_new);
    } else if (!item.quiet_begin) {
        view.begin(-1);
    }
    // Permissions given after the content: refused, the server holds the new content
    // with other permissions than the site wants, which no size tells apart.
    auto chmod_after = [&](const std::string& path, int result, bool target) {
        if (result != 0 || !item.chmod) return result;
        if (signal_pending()) return -1;
        int set = session->file_chmod(path, item.mode);
        if (set != 0 && target) {
            r.doubt = true;
            r.no_expectation = true;
        }
        return set;
    };
    switch (item.op) {
        case op_mkdir:
            r.result = changing(session->dir_create(*item.remote));
            break;
        case op_delete:
            r.result = changing(session->file_delete(*item.remote));
            break;
        case op_upload:
        case op_replace: {
            int sent = changing(session->file_upload(*item.local, *item.remote, item.ascii));
            if (item.trace)
                debug_trace(DBG_UPDATE, sent == 0 ? "file_upload success.\n"
                                                  : "file_upload failed.\n");
            r.result = chmod_after(*item.remote, sent, true);
            break;
        }
        case op_safe: {
            // The target is either the old copy or the whole new one, renamed over it only
            // once it is complete and has its permissions. A leftover temporary file is
            // replaced by the next upload of the same file; until the rename the target
            // is not touched.
            const std::string temp = safe_upload_temp_path(*item.remote);
            r.temp_left = true;
            r.result = session->file_upload(*item.local, temp, item.ascii);
            if (r.result != 0)
                debug_trace(DBG_UPDATE, "file_upload of the temporary copy failed.\n");
            r.result = chmod_after(temp, r.result, false);
            if (r.result == 0 && signal_pending()) r.result = -1;
            // A server that refuses to overwrite refuses to rename over a file too: the
            // old copy goes only now, when its replacement is complete on the server.
            if (r.result == 0 && item.delete_old) {
                r.result = changing(session->file_delete(*item.remote));
                if (r.result == 0) r.gone = true;
                if (r.result == 0 && signal_pending()) r.result = -1;
            }
            if (r.result == 0) {
                r.result = changing(session->file_replace(temp, *item.remote));
                if (r.result != 0)
                    debug_trace(DBG_UPDATE, "Renaming the temporary copy failed.\n");
                else
                    debug_trace(DBG_UPDATE, "safe upload success.\n");
            }
            // Renamed, the temporary name is free again.
            if (r.result == 0) r.temp_left = false;
            break;
        }
        case op_move:
            r.result = changing(session->file_move(*item.other, *item.remote));
            break;
        case op_link_create:
            r.result = changing(session->link_create(*item.remote, *item.other));
            break;
        case op_link_change:
            r.result = changing(session->link_change(*item.remote, *item.other));
            break;
        case op_link_delete:
            r.result = changing(session->link_delete(*item.remote));
            break;
        case op_rmdir:
            r.result = changing(session->dir_remove(*item.remote));
            break;
        case op_download:
            r.result = session->file_download(*item.local, *item.remote, item.size, item.ascii);
            if (r.result != 0) break;
            // The recorded time, so that the next scan finds the file unchanged.
            if (set_times(*item.local, item.mtime) != 0) {
                r.error = system_error_text(errno);
                r.result = -1;
                end_step(r.result, r.error);
                return;
            }
            break;
        default:
            r.result = -1;
            break;
    }
    end_step(r.result, r.result != 0 ? fail_text() : no_error);
}

/// The state of one update or synchronize, shared by its executor and its passes.
struct engine_run {
    engine_run(site& site_, const engine_callbacks& ui_, const engine_options& opt_, bool local_)
        : s(site_), ui(ui_), opt(opt_), local(local_) {}

    site& s;
    const engine_callbacks& ui;
    const engine_options& opt;
    bool local;  // synchronize: the changes are made to the local tree
    int errors = 0;
    long long bytes = 0;
    bool links_refused = false;  // the server said it keeps no links; the user was told
    std::unordered_set<const site_entry*> removed;  // synchronize: gone from the local tree

    // Records what a change that ended did. The front end has been shown it already
    // (unless it was cut short).
    void settle(site_entry& e, const work_result& r) {
        if (!r.cut_short) errors += r.failures;
        // Once per run, after the first refused link was shown: every link still fails as
        // a change of its own.
        if (r.result == DRIVER_NO_LINKS && !links_refused) {
            links_refused = true;
            if (ui.links_refused) ui.links_refused(s, r.error);
        }
        if (local) {
            if (r.op == op_download && r.result == 0) bytes += e.remote_size;
            // Removed already (for a change of kind): no later pass removes it again.
            if ((r.op == op_local_unlink || r.op == op_local_rmdir) && r.result == 0)
                removed.insert(&e);
            return;
        }
        if (r.op == op_replace) {
            // Once the old copy is gone the server holds nothing at this path: unless the
            // upload completes, the state file must no longer claim the old copy (the next
            // update would try to delete it again, fail, and never upload).
            e.diff = r.deleted == 0 ? file_new : file_changed;
            if (r.result == 0 && !r.uploaded) return;
        }
        // A temporary copy the server may keep is recorded in doubt of its own, so that a
        // later run removes it even when its file is deleted or moved meanwhile.
        if (r.op == op_safe) e.temp_left = r.temp_left ? 1 : 0;
        if (r.result == 0) {
            e.updated = 1;
            e.uncertain = 0;
            if (r.op == op_upload || r.op == op_replace || r.op == op_safe)
                bytes += static_cast<long long>(e.local_size);
            if (ui.recorded) ui.recorded(e);
            return;
        }
        if (r.doubt) {
            put_in_doubt(e, r);
            return;
        }
        // Failed before anything reached the server (or refused by it): the record stays
        // exactly as it was, unless the old copy is known to be gone.
        if (r.gone && e.diff == file_changed) e.diff = file_new;
    }

    // The change may have happened in part or whole: the records it concerns are written
    // as uncertain, with what would show it done.
    static void put_in_doubt(site_entry& e, const work_result& r) {
        const bool was_uncertain = e.uncertain != 0;
        e.uncertain = 1;
        if (e.dir || e.link) return;
        switch (r.op) {
            case op_upload:
            case op_replace:
            case op_safe:
                e.expect_mtime = e.local_mtime;
                e.expect_size = e.local_size;
                // An old copy the server may still hold, of the new copy's size, would
                // pass for the new one.
                if (r.no_expectation ||
                    (e.diff == file_changed && !r.gone && e.remote_size == e.local_size))
                    e.expect_size = -1;
                break;
            case op_move:
                if (e.old) {
                    e.expect_mtime = e.old->remote_mtime;
                    e.expect_size = e.old->remote_size;
                    e.old->uncertain = 1;
                    e.old->expect_mtime = e.old->remote_mtime;
                    e.old->expect_size = e.old->remote_size;
                }
                break;
            default:
                // A deletion: if the server still holds the recorded copy, the record is
                // what it was.
                if (!was_uncertain) {
                    e.expect_mtime = e.remote_mtime;
                    e.expect_size = e.remote_size;
                }
                break;
        }
    }
};

// Changes a session may take in a batch: each is one request (or one file's requests)
// with no later step that waits for its answer. An upload that goes under a temporary
// name or replaces a deleted copy takes its steps one at a time; its permissions go with
// the file's own requests.
bool batches_well(const work_item& item) {
    switch (item.op) {
        case op_upload:
            return item.ascii == 0;
        case op_delete:
        case op_mkdir:
        case op_rmdir:
            return true;
        default:
            return false;
    }
}

remote_change change_for(const work_item& item) {
    remote_change c;
    c.kind = item.op == op_upload   ? change_upload
             : item.op == op_delete ? change_delete
             : item.op == op_mkdir  ? change_mkdir
                                    : change_rmdir;
    c.local = *item.local;
    c.remote = *item.remote;
    c.mode = item.mode;
    c.with_mode = item.op == op_upload && item.chmod;
    return c;
}

// The outcome of a change of a batch, as perform would have recorded it: one step, begun
// and ended. Refused, the server holds what it held; otherwise a failure may have changed
// it.
work_result batch_result(const work_item& item, int result, const std::string& error) {
    work_result r;
    r.index = item.index;
    r.op = item.op;
    r.result = result == 0 ? 0 : -1;
    r.failures = result == 0 ? 0 : 1;
    r.doubt = result != 0 && result != CHANGE_REFUSED;
    // The new content with the wrong permissions: no size tells it from the right ones,
    // so the record stays in doubt until the file is sent again.
    if (result == CHANGE_MODE_REFUSED) r.no_expectation = true;
    if (result != 0) r.error = error;
    shown_step step;
    step.begun = true;
    step.ended = true;
    step.result = r.result;
    step.error = r.error;
    r.steps.push_back(std::move(step));
    if (item.trace && item.op == op_upload)
        debug_trace(DBG_UPDATE, result == 0 ? "file_upload success.\n" : "file_upload failed.\n");
    return r;
}

// Hands the items to session as one batch; on_result gets each result once, as its answer
// arrives. A change the session never reported is in doubt: its answer never came.
void run_batch(remote_session& session, const work_list& items,
               const std::function<void(work_result&)>& on_result) {
    std::vector<remote_change> changes;
    changes.reserve(items.size());
    for (const work_item& item : items) changes.push_back(change_for(item));
    std::vector<char> reported(items.size(), 0);
    (void)session.run_batch(changes, [&](std::size_t i, int result, const std::string& error) {
        if (i >= items.size() || reported[i]) return;
        reported[i] = 1;
        work_result r = batch_result(items[i], result, error);
        on_result(r);
    });
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (reported[i]) continue;
        work_result r = batch_result(items[i], CHANGE_IN_DOUBT, session.last_error());
        on_result(r);
    }
}

// The '/' in a record's directory count its depth: "" is the root level, "a/b/" is 2.
std::size_t depth_of(const site_entry& e) {
    return static_cast<std::size_t>(std::count(e.directory.begin(), e.directory.end(), '/'));
}

/// Shows the steps of a change to the front end as they come.
class live_view final : public change_view {
public:
    live_view(const engine_run& run, site_entry& e, int connection)
        : run_(run), e_(e), own_(e.diff), connection_(connection) {}
    void begin(int as) override {
        e_.diff = as >= 0 ? as : own_;
        if (run_.local) {
            run_.ui.local_begin(e_);
            return;
        }
        if (run_.ui.change_origin) run_.ui.change_origin(e_, connection_, own_);
        run_.ui.change_begin(e_);
    }
    void end(int result, const std::string& error) override {
        const std::string* text = result != 0 ? &error : nullptr;
        if (run_.local)
            run_.ui.local_end(e_, result == 0 ? 1 : 0, text);
        else
            run_.ui.change_end(e_, result == 0 ? 1 : 0, text);
        e_.diff = own_;
    }

private:
    const engine_run& run_;
    site_entry& e_;
    int own_;
    int connection_;  // 0 for the local changes of synchronize
};

// Shows a change that ended out of sight (on a worker, or in a batch) whole, as one line.
void show_whole(const engine_run& run, site_entry& e, const work_result& r) {
    if (r.cut_short) return;
    if (run.ui.whole_change) run.ui.whole_change(1);
    live_view view(run, e, r.connection);
    for (const shown_step& step : r.steps) {
        if (step.begun) view.begin(step.as);
        if (run.ui.net.transfer_progress)
            for (const auto& [done, total] : step.progress)
                run.ui.net.transfer_progress(done, total);
        if (step.ended) view.end(step.result, step.error);
    }
    if (run.ui.whole_change) run.ui.whole_change(0);
}

// The items of a pass of directories, a depth level at a time in the pass's order: the
// directories of one level never depend on each other.
std::vector<work_list> by_level(work_list items, const std::vector<site_entry*>& records,
                                bool deepest_first) {
    std::vector<work_list> levels;
    for (work_item& w : items) {
        std::size_t d = depth_of(*records[w.index]);
        if (levels.size() <= d) levels.resize(d + 1);
        levels[d].push_back(std::move(w));
    }
    if (deepest_first) std::reverse(levels.begin(), levels.end());
    return levels;
}

/// Keeps the steps of a change in its result, for the coordinator to replay.
class recording_view final : public change_view {
public:
    explicit recording_view(work_result& r) : r_(r) {}
    void begin(int as) override {
        shown_step step;
        step.as = as;
        step.begun = true;
        r_.steps.push_back(std::move(step));
    }
    void end(int result, const std::string& error) override {
        if (r_.steps.empty() || r_.steps.back().ended) r_.steps.emplace_back();
        shown_step& step = r_.steps.back();
        step.ended = true;
        step.result = result;
        step.error = error;
    }

private:
    work_result& r_;
};

// What a worker's session reports while the worker runs one item, kept on the worker's
// own thread until the result goes to the coordinator.
struct worker_sink {
    work_result* current = nullptr;
    std::vector<std::string> warnings;  // while no item runs (opening the session)
};
thread_local worker_sink* current_sink = nullptr;

/// Where the passes hand their changes.
class executor {
public:
    virtual ~executor() = default;
    /// One change of the pass under way. False when the user declined it.
    virtual bool offer(site_entry& e, work_item item) = 0;
    enum { order_list, order_largest_first, order_parents_first, order_deepest_first };
    /// The pass ends: returns once every change offered has ended.
    virtual void end_pass(int order) = 0;
    /// A signal stopped the run: no further change may start.
    virtual bool stopped() const = 0;
};

/// One session: every change at once, on the calling thread, shown live. A session that
/// takes batches gets the changes of a pass that batch well together at the pass's end,
/// each shown whole and recorded as its answer arrives; prompting asks about one change
/// at a time, so it never batches.
class one_session final : public executor {
public:
    one_session(engine_run& run, remote_session& session)
        : run_(run), session_(session),
          batching_(session.prefers_batches() && !run.opt.prompting) {}

    bool offer(site_entry& e, work_item item) override {
        if (batching_ && batches_well(item)) {
            item.index = records_.size();
            records_.push_back(&e);
            pending_.push_back(std::move(item));
            return true;
        }
        if (run_.opt.prompting && item.ask) {
            // A signal during the question counts as a no (and stops the run).
            int yes = run_.ui.confirm_change(e);
            if (signal_pending() || yes == 0) return false;
        }
        work_result r;
        live_view view(run_, e, 1);
        perform(&session_, item, r, view);
        run_.settle(e, r);
        return true;
    }
    void end_pass(int order) override {
        if (pending_.empty()) return;
        work_list items = std::move(pending_);
        pending_.clear();
        auto on_result = [this](work_result& r) {
            site_entry& e = *records_[r.index];
            r.connection = 1;
            // What a signal broke off is not shown, as with a change made alone.
            r.cut_short = r.result != 0 && signal_pending();
            show_whole(run_, e, r);
            run_.settle(e, r);
        };
        if (order != order_parents_first && order != order_deepest_first) {
            if (!stopped()) run_batch(session_, items, on_result);
        } else {
            for (const work_list& level :
                 by_level(std::move(items), records_, order == order_deepest_first)) {
                if (stopped()) break;
                run_batch(session_, level, on_result);
            }
        }
        records_.clear();
    }
    // Once a signal is pending the socket layer refuses to block, so going on would only
    // turn every later change into a failure.
    bool stopped() const override { return signal_pending(); }

private:
    engine_run& run_;
    remote_session& session_;
    const bool batching_;
    std::vector<site_entry*> records_;  // by work_item::index, for the pass under way
    work_list pending_;
};

/// Counts the changes of a run before it starts, for the status line.
class counter final : public executor {
public:
    int count = 0;
    bool offer(site_entry&, work_item) override {
        ++count;
        return true;
    }
    void end_pass(int) override {}
    bool stopped() const override { return false; }
};

// The signal handler only stores the signal: a second delivery of it to one thread just
// makes that thread's blocked call return. Without a handler (a test) the default action
// would end the process, so nothing is sent then.
void interrupt_thread(std::thread& t) {
    int sig = caught_signal;
    if (sig == 0) return;
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) return;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) return;
    ::pthread_kill(t.native_handle(), sig);
}

/// The workers and their sessions for one run. Sessions open one at a time, each on its
/// worker's thread so that the coordinator keeps answering, and only while queued work
/// outnumbers the idle workers.
class session_pool {
public:
    session_pool(const engine_callbacks& ui, int target, std::unique_ptr<remote_session> first,
                 const session_factory& open)
        : ui_(ui), events_(parallel_events(ui.net)), open_(open), target_(std::max(1, target)),
          connections_(target_) {
        ++live_;
        workers_.emplace_back(&session_pool::worker_main, this, std::move(first));
    }

    ~session_pool() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            quit_ = true;
        }
        work_cv_.notify_all();
        for (std::thread& t : workers_) t.join();
    }

    session_pool(const session_pool&) = delete;
    session_pool& operator=(const session_pool&) = delete;

    int total = 0;  // changes of the whole run, for the status line
    int done = 0;   // changes ended

    /// True once a signal stopped the run: no further pass may start.
    bool stopped() const { return stopping_; }

    /// Runs one pass: every item, on whatever sessions are free, handing each result to
    /// on_result on this thread; returns once all have ended. After a signal the items not
    /// started are dropped, those in flight get the grace, the rest are cut short.
    void run(work_list items, const std::function<void(work_result&)>& on_result,
             const long long& bytes) {
        if (items.empty() || stopping_) return;
        std::size_t remaining = items.size();
        {
            // The pass's list itself becomes the queue: the previous pass took or dropped
            // all of its own.
            std::lock_guard<std::mutex> lock(mutex_);
            queue_ = std::move(items);
        }
        work_cv_.notify_all();
        auto last_status = clock_type::now();
        while (remaining > 0) {
            maybe_open();
            std::deque<pool_event> events;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                done_cv_.wait_for(lock, COORDINATOR_TICK, [&] { return !events_in_.empty(); });
                events.swap(events_in_);
            }
            for (pool_event& ev : events) {
                if (ev.kind != event_result) {
                    session_opened(ev);
                    continue;
                }
                --remaining;
                for (const std::string& w : ev.result.warnings) {
                    if (ui_.net.warning) ui_.net.warning(w);
                }
                if (!ev.result.cut_short) ++done;
                on_result(ev.result);
                if (!ev.result.cut_short) {
                    show_status(bytes);
                    last_status = clock_type::now();
                }
            }
            if (signal_pending()) remaining -= stop_work();
            if (stopping_ && !cancel_.load() && clock_type::now() >= grace_end_) give_up();
            if (clock_type::now() - last_status >= std::chrono::milliseconds(250)) {
                show_status(bytes);
                last_status = clock_type::now();
            }
        }
    }

    void show_status(long long bytes) const {
        if (ui_.status && !signal_pending()) ui_.status(done, total, bytes, live_);
    }

private:
    enum { event_result, event_opened, event_refused, event_open_failed };
    struct pool_event {
        int kind = event_result;
        int open_result = 0;
        work_result result;
    };

    void post(pool_event ev) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            events_in_.push_back(std::move(ev));
        }
        done_cv_.notify_one();
    }

    void worker_main(std::unique_ptr<remote_session> session) {
        worker_sink sink;
        current_sink = &sink;
        if (!session) {
            pool_event ev;
            ev.open_result = open_(events_, session);
            ev.kind = ev.open_result == DRIVER_OK && session ? event_opened
                      : ev.open_result == DRIVER_TOO_MANY   ? event_refused
                                                            : event_open_failed;
            ev.result.warnings = std::move(sink.warnings);
            sink.warnings.clear();
            bool opened = ev.kind == event_opened;
            post(std::move(ev));
            if (!opened) return;
        }
        // Only a transfer under way deserves the grace; opening a session does not.
        signal_grace = &cancel_;
        const bool batching = session->prefers_batches();
        // Numbered as the sessions open, so that a session refused in between leaves no gap.
        const int connection = ++opened_;
        for (;;) {
            work_item item;
            work_list batch;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                work_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) break;
                item = std::move(queue_.front());
                queue_.pop_front();
                if (batching && batches_well(item)) {
                    // This session's share of what waits, so that the others find work too.
                    const std::size_t share = std::clamp<std::size_t>(
                        (queue_.size() + 1) / static_cast<std::size_t>(connections_), 1,
                        MAX_BATCH);
                    batch.push_back(std::move(item));
                    while (batch.size() < share && !queue_.empty() &&
                           batches_well(queue_.front())) {
                        batch.push_back(std::move(queue_.front()));
                        queue_.pop_front();
                    }
                }
            }
            if (!batch.empty()) {
                run_batch(*session, batch, [this, &sink, connection](work_result& r) {
                    pool_event ev;
                    ev.result = std::move(r);
                    ev.result.connection = connection;
                    // What the session warned of since the last answer goes with this one.
                    ev.result.warnings = std::move(sink.warnings);
                    sink.warnings.clear();
                    ev.result.cut_short = ev.result.result != 0 && cancel_.load();
                    post(std::move(ev));
                });
                continue;
            }
            pool_event ev;
            sink.current = &ev.result;
            recording_view view(ev.result);
            perform(session.get(), item, ev.result, view);
            ev.result.connection = connection;
            sink.current = nullptr;
            ev.result.cut_short = ev.result.result != 0 && cancel_.load();
            post(std::move(ev));
        }
        (void)session->finish();
        signal_grace = nullptr;
        current_sink = nullptr;
    }

    // Another session only when there is work waiting that no idle worker will take, and
    // never two openings at once: a server that caps connections answers one at a time.
    void maybe_open() {
        if (stopping_ || opening_ || live_ >= target_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (queue_.size() <= static_cast<std::size_t>(idle_)) return;
        }
        opening_ = true;
        debug_trace(DBG_SOCKET, "Opening connection %d of %d.\n", live_ + 1, target_);
        workers_.emplace_back(&session_pool::worker_main, this, nullptr);
    }

    void session_opened(pool_event& ev) {
        opening_ = false;
        for (const std::string& w : ev.result.warnings) {
            if (ui_.net.warning) ui_.net.warning(w);
        }
        if (ev.kind == event_opened) {
            ++live_;
            debug_trace(DBG_SOCKET, "Connection %d open.\n", live_);
            return;
        }
        // The work stays queued for the sessions that are open; asking again would only
        // meet the same refusal.
        target_ = live_;
        if (ev.kind == event_refused)
            debug_trace(DBG_SOCKET,
                        "Server refused another connection (too many); going on with %d.\n",
                        live_);
        else
            debug_trace(DBG_SOCKET,
                        "Another connection failed (result %d); going on with %d.\n",
                        ev.open_result, live_);
    }

    // Returns how many queued items were dropped.
    std::size_t stop_work() {
        if (stopping_) return 0;
        stopping_ = true;
        grace_end_ = clock_type::now() + SIGNAL_GRACE;
        std::size_t dropped;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            dropped = queue_.size();
            queue_.clear();
        }
        debug_trace(DBG_SOCKET, "Signal: no new work; letting transfers in flight finish.\n");
        return dropped;
    }

    void give_up() {
        debug_trace(DBG_SOCKET, "Signal: closing the transfers still in flight.\n");
        cancel_.store(true);
        for (std::thread& t : workers_) interrupt_thread(t);
    }

    const engine_callbacks& ui_;
    const net_callbacks events_;
    const session_factory& open_;
    int target_;
    const int connections_;  // as asked: read by the workers
    int live_ = 0;
    bool opening_ = false;
    bool stopping_ = false;
    clock_type::time_point grace_end_{};
    std::atomic<bool> cancel_{false};
    std::atomic<int> opened_{0};  // sessions open so far, for the connection numbers

    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    work_list queue_;                   // guarded by mutex_
    std::deque<pool_event> events_in_;  // guarded by mutex_
    int idle_ = 0;                      // guarded by mutex_
    bool quit_ = false;                 // guarded by mutex_
    std::vector<std::thread> workers_;  // coordinator only
};

/// Several sessions: the changes of a pass go to the pool and end together; the local
/// changes of synchronize are made at once on this thread.
class many_sessions final : public executor {
public:
    many_sessions(engine_run& run, int connections, std::unique_ptr<remote_session> first,
                  const session_factory& open, int total)
        : run_(run), pool_(run.ui, connections, std::move(first), open) {
        pool_.total = total;
    }

    bool offer(site_entry& e, work_item item) override {
        item.index = records_.size();
        records_.push_back(&e);
        if (is_local(item.op)) {
            work_result r;
            live_view view(run_, e, 0);
            perform(nullptr, item, r, view);
            run_.settle(e, r);
            ++pool_.done;
            pool_.show_status(run_.bytes);
            return true;
        }
        pending_.push_back(std::move(item));
        return true;
    }

    void end_pass(int order) override {
        work_list items = std::move(pending_);
        pending_.clear();
        auto on_result = [this](work_result& r) { replay(r); };
        if (order == order_largest_first) {
            // No long transfer should start last and leave the other sessions idle at the
            // end; otherwise the list's order. The items were numbered in that order, so a
            // sort in place that falls back on the number keeps it, without the buffer of
            // half the list a stable sort would take.
            std::sort(items.begin(), items.end(), [](const work_item& a, const work_item& b) {
                return a.size != b.size ? a.size > b.size : a.index < b.index;
            });
        }
        if (order != order_parents_first && order != order_deepest_first) {
            pool_.run(std::move(items), on_result, run_.bytes);
            return;
        }
        // Directories a level at a time, each level a pass with a barrier after it; as with
        // one session, a failed one does not keep the others of the pass from being tried.
        for (work_list& level :
             by_level(std::move(items), records_, order == order_deepest_first)) {
            if (stopped()) break;
            pool_.run(std::move(level), on_result, run_.bytes);
        }
    }

    bool stopped() const override { return pool_.stopped() || signal_pending(); }

private:
    // Shows a change that ended on a worker, whole, then records it.
    void replay(work_result& r) {
        site_entry& e = *records_[r.index];
        // Shown even during the grace after a signal: it is recorded.
        show_whole(run_, e, r);
        run_.settle(e, r);
    }

    engine_run& run_;
    session_pool pool_;
    std::vector<site_entry*> records_;
    work_list pending_;
};

// ---- the passes: which record calls for which change, written once ----

work_item item_for(const site_entry& e, int op) {
    work_item w;
    w.op = op;
    w.remote = &e.full_remote;
    w.local = &e.full_local;
    w.ascii = e.ascii;
    w.mode = e.mode;
    w.size = e.local_size;
    return w;
}

work_item upload_item(const site& s, const site_entry& e) {
    int op = e.diff == file_changed && s.nooverwrite ? op_replace : op_upload;
    if (s.safe_upload) op = op_safe;
    work_item w = item_for(e, op);
    w.chmod = s.perms == perms_all || (s.perms == perms_exec && (e.mode & 0100) != 0);
    w.delete_old = s.safe_upload && s.nooverwrite && e.diff == file_changed;
    w.trace = e.diff == file_new;
    return w;
}

const char* kind_name(const site_entry& e) {
    return e.dir ? "directory" : e.link ? "link" : "file";
}

/// A path whose kind changed since the last run (a file became a directory, a link a
/// file...): the scan leaves the record of the old kind as deleted beside a new record of
/// the new kind. The old kind must go from the server before the new one can be made.
struct kind_changes {
    std::unordered_map<const site_entry*, site_entry*> old_of;  // new record -> old record

    explicit kind_changes(const site& s) {
        for (auto [fresh, old] : site_kind_changes(s)) {
            old_of.emplace(fresh, old);
            old_records_.insert(old);
            fresh_records_.insert(fresh);
            if (old->dir) old_dirs_.insert(old->rel_local);
            if (fresh->dir) fresh_dirs_.insert(fresh->rel_local);
        }
    }

    /// The record of the old kind still on the server in the way of e, if any.
    site_entry* in_the_way(const site_entry& e) const {
        auto it = old_of.find(&e);
        return it != old_of.end() && !it->second->updated ? it->second : nullptr;
    }

    /// Whether e must go from the server before a new kind takes its place: the old record
    /// itself, or anything inside an old directory.
    bool must_go_first(const site_entry& e) const {
        return old_records_.count(&e) != 0 || inside(e, old_dirs_);
    }

    /// The same the other way round, for synchronize: whether e must go from the local
    /// tree before the recorded kind comes back in its place.
    bool must_go_first_locally(const site_entry& e) const {
        return fresh_records_.count(&e) != 0 || inside(e, fresh_dirs_);
    }

private:
    // Whether one of the directories above e ("/a/b" and "/a" for "/a/b/c") is in dirs.
    static bool inside(const site_entry& e, const std::unordered_set<std::string_view>& dirs) {
        if (dirs.empty()) return false;
        const std::string_view path = e.rel_local;
        for (std::size_t slash = path.rfind('/'); slash != std::string_view::npos && slash > 0;
             slash = path.rfind('/', slash - 1)) {
            if (dirs.count(path.substr(0, slash))) return true;
        }
        return false;
    }

    std::unordered_set<const site_entry*> old_records_;
    std::unordered_set<const site_entry*> fresh_records_;
    std::unordered_set<std::string_view> old_dirs_;
    std::unordered_set<std::string_view> fresh_dirs_;
};

// Pass 3: new, changed and moved files.
void update_files(engine_run& run, executor& x, const kind_changes& kinds, bool tracing) {
    site& s = run.s;
    auto trace = [tracing](const char* text) {
        if (tracing) debug_trace(DBG_UPDATE, "%s", text);
    };
    trace("update_files entry.\n");
    for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
        trace("loop start.\n");
        if (e->dir || e->link) continue;
        switch (e->diff) {
            case file_new:
                trace("file_new.\n");
                if (!kinds.in_the_way(*e)) x.offer(*e, upload_item(s, *e));
                break;
            case file_changed:
                trace("file_changed.\n");
                if (!x.offer(*e, upload_item(s, *e))) continue;
                break;
            case file_moved: {
                trace("file_moved.\n");
                if (!e->old) break;
                work_item w = item_for(*e, op_move);
                w.other = &e->old->full_remote;
                // A yes goes straight to the move: the question already named it.
                w.quiet_begin = run.opt.prompting != 0;
                x.offer(*e, std::move(w));
                break;
            }
            default:
                trace("file ignored.\n");
                break;
        }
        trace("loop end.\n");
    }
    trace("update_files exit.\n");
}

// Pass 0: what a change of kind puts in the way goes first, files and links, then the
// directories, deepest first. Under nodelete only links go (they only ever pointed
// somewhere), and the new kind cannot be made: the user is told so.
void clear_kind_changes(engine_run& run, executor& x, const kind_changes& kinds, bool tracing) {
    site& s = run.s;
    if (kinds.old_of.empty()) return;
    if (s.nodelete && tracing && run.ui.net.warning) {
        for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
            const site_entry* old = kinds.in_the_way(*e);
            if (!old || old->link) continue;
            run.ui.net.warning(std::string("Warning: ") + e->rel_local + " is a " +
                               kind_name(*e) + " now, but nodelete keeps the " +
                               kind_name(*old) + " on the server: it cannot be replaced");
        }
    }
    for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
        if (e->diff != file_deleted || e->dir || e->updated || !kinds.must_go_first(*e)) continue;
        if (e->link) {
            work_item w = item_for(*e, op_link_delete);
            w.ask = false;
            x.offer(*e, std::move(w));
        } else if (!s.nodelete) {
            x.offer(*e, item_for(*e, op_delete));
        }
    }
    x.end_pass(executor::order_list);
    if (s.nodelete) return;
    for (site_entry* e = s.files_last; e && !x.stopped(); e = e->prev) {
        if (e->diff == file_deleted && e->dir && !e->updated && kinds.must_go_first(*e))
            x.offer(*e, item_for(*e, op_rmdir));
    }
    x.end_pass(executor::order_deepest_first);
}

// The passes of an update. The next pass runs only while nothing failed, unless the user
// asked to keep going. A record whose old kind is still in the way is not made; a record
// a change of kind already removed is not removed again.
void update_passes(engine_run& run, executor& x, bool tracing) {
    site& s = run.s;
    auto next_pass = [&] { return !x.stopped() && (run.errors == 0 || run.opt.keep_going); };
    const kind_changes kinds(s);

    clear_kind_changes(run, x, kinds, tracing);

    // Pass 1: directories, parents first.
    if (next_pass()) {
        for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
            if (e->dir && e->diff == file_new && !kinds.in_the_way(*e))
                x.offer(*e, item_for(*e, op_mkdir));
        }
        x.end_pass(executor::order_parents_first);
    }

    // Pass 2: files deleted locally. Declining one deletion declines them all.
    if (next_pass() && !s.nodelete) {
        for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
            if (e->diff != file_deleted || e->dir || e->link || e->updated) continue;
            if (!x.offer(*e, item_for(*e, op_delete))) break;
        }
        x.end_pass(executor::order_list);
    }

    if (next_pass()) {
        update_files(run, x, kinds, tracing);
        x.end_pass(executor::order_largest_first);
    }

    // Pass 4: links, without asking. A link removed locally goes even under nodelete: it
    // only ever pointed somewhere. One left by a site that kept links goes when the site
    // no longer does, so that its record does not stay a deletion for ever.
    if (next_pass()) {
        for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
            if (!e->link || e->updated || kinds.in_the_way(*e)) continue;
            if (s.symlinks != sym_maintain && e->diff != file_deleted) continue;
            // A link is only ever made with the target read from the local tree: an empty
            // one would make the server refuse the request or keep a reference to nowhere.
            const bool has_target = e->local_link && !e->local_link->empty();
            int op = -1;
            if (e->diff == file_new && has_target) op = op_link_create;
            if (e->diff == file_changed && has_target) op = op_link_change;
            if (e->diff == file_deleted) op = op_link_delete;
            if (op < 0) continue;
            work_item w = item_for(*e, op);
            if (has_target) w.other = &*e->local_link;
            w.ask = false;
            x.offer(*e, std::move(w));
        }
        x.end_pass(executor::order_list);
    }

    // Pass 5: directories removed locally, from the tail so that a directory goes after
    // the directories inside it.
    if (next_pass() && !s.nodelete) {
        for (site_entry* e = s.files_last; e && !x.stopped(); e = e->prev) {
            if (e->dir && e->diff == file_deleted && !e->updated)
                x.offer(*e, item_for(*e, op_rmdir));
        }
        x.end_pass(executor::order_deepest_first);
    }
}

// Synchronize's passes: the other way round, what is new locally goes, what is gone
// locally comes back. A failed pass keeps the later ones from running.
void synchronize_passes(engine_run& run, executor& x) {
    site& s = run.s;
    // What a change of kind puts in the way locally goes first: files and links, then the
    // directories, deepest first.
    const kind_changes kinds(s);
    if (!kinds.old_of.empty()) {
        for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
            if (e->diff == file_new && !e->dir && kinds.must_go_first_locally(*e))
                x.offer(*e, item_for(*e, op_local_unlink));
        }
        x.end_pass(executor::order_list);
        for (site_entry* e = s.files_last; e && !x.stopped(); e = e->prev) {
            if (e->diff == file_new && e->dir && kinds.must_go_first_locally(*e))
                x.offer(*e, item_for(*e, op_local_rmdir));
        }
        x.end_pass(executor::order_list);
    }
    // A record the server could not settle says nothing for certain: nothing local is
    // replaced or removed on its word.
    auto uncertain = [&run](const site_entry& e) {
        if (!e.uncertain) return false;
        if (run.ui.net.warning)
            run.ui.net.warning("Warning: skipping " + e.rel_local +
                               ": its copy on the server is uncertain (a run was cut short "
                               "while changing it)");
        return true;
    };
    // Pass A: directories the server has and the local tree lacks, parents first.
    for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
        if (e->dir && e->diff == file_deleted && !uncertain(*e))
            x.offer(*e, item_for(*e, op_local_mkdir));
    }
    x.end_pass(executor::order_list);

    // Pass B: files, and links (a link recorded without its target is fetched like a file).
    if (run.errors == 0) {
        for (site_entry* e = s.files.get(); e && !x.stopped(); e = e->next.get()) {
            if (e->dir || e->diff == file_unchanged || run.removed.count(e) || uncertain(*e))
                continue;
            switch (e->diff) {
                case file_changed:
                case file_deleted: {
                    if (e->link && e->remote_link) {
                        work_item w = item_for(*e, op_local_link);
                        w.other = &*e->remote_link;
                        w.replace_local = e->diff == file_changed;
                        x.offer(*e, std::move(w));
                        break;
                    }
                    work_item w = item_for(*e, op_download);
                    w.size = e->remote_size;
                    w.mtime = e->remote_mtime;
                    x.offer(*e, std::move(w));
                    break;
                }
                case file_new:
                    x.offer(*e, item_for(*e, op_local_unlink));
                    break;
                case file_moved:
                    if (e->old) {
                        work_item w = item_for(*e, op_local_rename);
                        w.other = &e->old->full_local;
                        x.offer(*e, std::move(w));
                    }
                    break;
                default:
                    break;
            }
        }
        x.end_pass(executor::order_largest_first);
    }

    // Pass C: directories the server does not have, from the tail so that a directory
    // goes after the directories inside it.
    if (run.errors == 0 && !x.stopped()) {
        for (site_entry* e = s.files_last; e && !x.stopped(); e = e->prev) {
            if (e->dir && e->diff == file_new && !run.removed.count(e) && !uncertain(*e))
                x.offer(*e, item_for(*e, op_local_rmdir));
        }
        x.end_pass(executor::order_list);
    }
}

int update_result(engine_run& run, const executor& x) {
    if (run.errors != 0 || x.stopped()) return ENGINE_ERRORS;
    run.s.needs_update = 0;
    return ENGINE_OK;
}

int synchronize_result(const engine_run& run, const executor& x) {
    return run.errors != 0 || x.stopped() ? ENGINE_ERRORS : ENGINE_OK;
}

// Opens the first session through the site's driver, waiting while the server is full.
// ENGINE_OK with first set, or what connect_site would have returned.
int open_first(const net_callbacks& events, const session_factory& open,
               std::unique_ptr<remote_session>& first) {
    int opened = open_session_patiently(open, events, first);
    return connect_result(opened, first);
}

session_factory site_factory(const site& s) {
    return [&s](const net_callbacks& events, std::unique_ptr<remote_session>& out) {
        return open_site_session(s, events, out);
    };
}

// Prompting asks one question at a time, so a run that asks uses one session.
int sessions_for(const engine_options& opt) { return opt.prompting ? 1 : opt.connections; }

// Whether the server's answer about an uncertain record shows its change done.
bool shows_done(const site_entry& e, const remote_stat& st) {
    if (e.dir) return st.dir != 0;
    // What a link points to is not asked: it is made again.
    if (e.link || st.dir) return false;
    return e.expect_size >= 0 && st.size == e.expect_size;
}

}  // namespace

void engine_settle_uncertain(site& s, remote_session& session) {
    bool settled = false;
    for (site_entry* e = s.files.get(); e && !signal_pending();) {
        site_entry* next = e->next.get();
        if (!e->uncertain) {
            e = next;
            continue;
        }
        remote_stat st;
        if (session.path_stat(e->full_remote, e->dir, st) != 0) {
            // No clear answer: the record stays uncertain, and its change is made again.
            debug_trace(DBG_UPDATE, "Uncertain %s: the server does not tell.\n",
                        e->rel_remote.c_str());
            e = next;
            continue;
        }
        settled = true;
        if (!st.exists) {
            // Gone: the server holds nothing there, and the record says so.
            debug_trace(DBG_UPDATE, "Uncertain %s: not on the server.\n", e->rel_remote.c_str());
            e->uncertain = 0;
            if (e->diff == file_deleted) {
                entry_unlink(s, e);  // released here
            } else {
                e->diff = file_new;
                e->updated = 0;
            }
        } else if (shows_done(*e, st)) {
            debug_trace(DBG_UPDATE, "Uncertain %s: on the server as expected.\n",
                        e->rel_remote.c_str());
            e->uncertain = 0;
            if (!e->dir) {
                e->remote_mtime = e->expect_mtime;
                e->remote_size = e->expect_size;
            }
            if (e->diff != file_deleted) {
                const bool same = e->dir || (e->local_mtime <= e->remote_mtime &&
                                             e->local_size == e->remote_size);
                e->diff = same ? file_unchanged : file_changed;
                e->updated = same ? 1 : 0;
            }
        } else {
            // Something else is there: the change is made again (a file sent again, with
            // the old copy deleted first under nooverwrite, since the record stays).
            debug_trace(DBG_UPDATE, "Uncertain %s: not as expected on the server.\n",
                        e->rel_remote.c_str());
        }
        e = next;
    }
    if (settled) site_count_changes(s);
}

net_callbacks parallel_events(const net_callbacks& ui_net) {
    net_callbacks out;
    out.transfer_progress = [fwd = ui_net.transfer_progress](long done, long total) {
        if (current_sink) {
            work_result* r = current_sink->current;
            if (r && !r->steps.empty()) r->steps.back().progress.emplace_back(done, total);
        } else if (fwd) {
            fwd(done, total);
        }
    };
    out.connection_status = [fwd = ui_net.connection_status](int stage) {
        if (!current_sink && fwd) fwd(stage);
    };
    out.warning = [fwd = ui_net.warning](const std::string& text) {
        if (current_sink) {
            if (current_sink->current)
                current_sink->current->warnings.push_back(text);
            else
                current_sink->warnings.push_back(text);
        } else if (fwd) {
            fwd(text);
        }
    };
    return out;
}

int open_session_patiently(const session_factory& open, const net_callbacks& events,
                           std::unique_ptr<remote_session>& out) {
    int result = open(events, out);
    for (int wait_s : {1, 2, 4}) {
        if (result != DRIVER_TOO_MANY || signal_pending()) break;
        debug_trace(DBG_SOCKET, "Server has too many connections; trying again in %d s.\n",
                    wait_s);
        auto until = clock_type::now() + std::chrono::seconds(wait_s);
        while (clock_type::now() < until && !signal_pending())
            std::this_thread::sleep_for(COORDINATOR_TICK);
        if (signal_pending()) break;
        result = open(events, out);
    }
    return result;
}

int engine_update_parallel(site& s, const engine_callbacks& ui, const engine_options& opt,
                           std::unique_ptr<remote_session> first,
                           const session_factory& open) {
    engine_settle_uncertain(s, *first);
    engine_run run{s, ui, opt, false};
    if (sessions_for(opt) <= 1) {
        remote_session& session = *first;
        one_session x(run, session);
        update_passes(run, x, true);
        (void)session.finish();
        return update_result(run, x);
    }
    // The status line's total: every change of every pass, counted before any starts.
    // Passes that will not run still count: the line is a guide, not a promise.
    engine_run dry{s, ui, opt, false};
    counter count;
    update_passes(dry, count, false);
    many_sessions x(run, opt.connections, std::move(first), open, count.count);
    update_passes(run, x, true);
    return update_result(run, x);
}

int engine_synchronize_parallel(site& s, const engine_callbacks& ui, const engine_options& opt,
                                std::unique_ptr<remote_session> first,
                                const session_factory& open) {
    engine_settle_uncertain(s, *first);
    engine_run run{s, ui, opt, true};
    if (sessions_for(opt) <= 1) {
        remote_session& session = *first;
        one_session x(run, session);
        synchronize_passes(run, x);
        (void)session.finish();
        return synchronize_result(run, x);
    }
    int total = 0;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->diff != file_unchanged) ++total;
    }
    many_sessions x(run, opt.connections, std::move(first), open, total);
    synchronize_passes(run, x);
    return synchronize_result(run, x);
}

int engine_update(site& s, const engine_callbacks& ui, const engine_options& opt) {
    const session_factory open = site_factory(s);
    std::unique_ptr<remote_session> first;
    if (sessions_for(opt) <= 1) {
        // One session sees the front end directly: the dots show as the bytes go.
        if (int ret = connect_site(s, ui.net, first); ret != ENGINE_OK) return ret;
        return engine_update_parallel(s, ui, opt, std::move(first), open);
    }
    // The first session is opened as with one (so that its failures give the same
    // results), though a server that is full is asked again after 1, 2 and 4 seconds.
    if (int ret = open_first(parallel_events(ui.net), open, first); ret != ENGINE_OK) return ret;
    return engine_update_parallel(s, ui, opt, std::move(first), open);
}

int engine_synchronize(site& s, const engine_callbacks& ui, const engine_options& opt) {
    const session_factory open = site_factory(s);
    std::unique_ptr<remote_session> first;
    if (sessions_for(opt) <= 1) {
        if (int ret = connect_site(s, ui.net, first); ret != ENGINE_OK) return ret;
        return engine_synchronize_parallel(s, ui, opt, std::move(first), open);
    }
    if (int ret = open_first(parallel_events(ui.net), open, first); ret != ENGINE_OK) return ret;
    return engine_synchronize_parallel(s, ui, opt, std::move(first), open);
}
