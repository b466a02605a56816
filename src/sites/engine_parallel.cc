// Update and synchronize over several sessions. Workers see only snapshots of the work
// (paths, sizes, modes) and report back a result with the progress they counted; the
// coordinator (the calling thread) owns the records, marks what succeeded and replays each
// change to the front end as begin, progress, end: the same calls, so the same lines, as
// one connection makes, just in the order the changes end.

#include "sites/engine_parallel.h"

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
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "sites/site_safe_upload.h"

namespace {

using clock_type = std::chrono::steady_clock;

// How long the coordinator sleeps at most before it looks at the signal flag again.
constexpr auto COORDINATOR_TICK = std::chrono::milliseconds(100);
// After a signal, transfers in flight get this long to finish and be recorded.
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
};

/// One change as a worker sees it: copies only, never the record itself.
struct work_item {
    std::size_t index = 0;  // the coordinator's record
    int op = op_upload;
    std::string remote;
    std::string local;
    std::string other;  // op_move: the old remote path; links: the target
    int ascii = 0;
    mode_t mode = 0;
    bool chmod = false;  // op_upload, op_replace, op_safe: give the copy the local permissions
    bool delete_old = false;  // op_safe with nooverwrite: the old copy goes before the rename
    off_t size = 0;
};

struct work_result {
    std::size_t index = 0;
    int op = op_upload;
    int result = 0;          // 0 success
    int deleted = -1;        // op_replace: result of removing the old copy
    bool uploaded = false;   // op_replace: the upload was tried
    bool cut_short = false;  // given up on after a signal: neither shown nor recorded
    bool old_gone = false;   // failed after a step that may have removed the old copy
    std::string error;
    std::vector<std::pair<long, long>> progress;
    std::vector<std::string> warnings;
};

// What a worker's session reports while the worker runs one item, kept on the worker's
// own thread until the result goes to the coordinator.
struct worker_sink {
    std::vector<std::pair<long, long>> progress;
    std::vector<std::string> warnings;
};
thread_local worker_sink* current_sink = nullptr;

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

void perform(remote_session& session, const work_item& item, work_result& r) {
    r.index = item.index;
    r.op = item.op;
    auto upload = [&]() {
        int result = session.file_upload(item.local, item.remote, item.ascii);
        if (result == 0 && item.chmod) result = session.file_chmod(item.remote, item.mode);
        return result;
    };
    switch (item.op) {
        case op_mkdir:
            r.result = session.dir_create(item.remote);
            break;
        case op_delete:
            r.result = session.file_delete(item.remote);
            break;
        case op_upload:
            r.result = upload();
            break;
        case op_safe: {
            // As with one connection: the target is either the old copy or the whole new
            // one, renamed over it only once it is complete and has its permissions.
            const std::string temp = safe_upload_temp_path(item.remote);
            r.result = session.file_upload(item.local, temp, item.ascii);
            if (r.result == 0 && item.chmod) r.result = session.file_chmod(temp, item.mode);
            if (r.result == 0 && item.delete_old) {
                r.result = session.file_delete(item.remote);
                // Cut short by a signal, the deletion may have happened.
                if (r.result != 0 && signal_pending()) r.old_gone = true;
            }
            if (r.result == 0) {
                r.result = session.file_replace(temp, item.remote);
                // A failed or interrupted rename may have happened or not.
                if (r.result != 0) r.old_gone = true;
            }
            break;
        }
        case op_replace:
            r.deleted = session.file_delete(item.remote);
            r.result = r.deleted;
            if (r.deleted == 0 && !signal_pending()) {
                r.uploaded = true;
                r.result = upload();
            }
            break;
        case op_move:
            r.result = session.file_move(item.other, item.remote);
            break;
        case op_link_create:
            r.result = session.link_create(item.remote, item.other);
            break;
        case op_link_change:
            r.result = session.link_change(item.remote, item.other);
            break;
        case op_link_delete:
            r.result = session.link_delete(item.remote);
            break;
        case op_rmdir:
            r.result = session.dir_remove(item.remote);
            break;
        case op_download:
            r.result = session.file_download(item.local, item.remote, item.size, item.ascii);
            break;
        default:
            r.result = -1;
            break;
    }
    if (r.result != 0) r.error = session.last_error();
}

/// The workers and their sessions for one run. Sessions open one at a time, each on its
/// worker's thread so that the coordinator keeps answering, and only while queued work
/// outnumbers the idle workers.
class session_pool {
public:
    session_pool(const engine_callbacks& ui, int target, std::unique_ptr<remote_session> first,
                 const session_factory& open)
        : ui_(ui), events_(parallel_events(ui.net)), open_(open), target_(std::max(1, target)) {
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

    int total = 0;        // changes of the whole run, for the status line
    int done = 0;         // changes ended
    long long bytes = 0;  // file bytes moved

    /// True once a signal stopped the run: no further pass may start.
    bool stopped() const { return stopping_; }

    /// Runs one pass: every item, on whatever sessions are free, handing each result to
    /// on_result on this thread; returns once all have ended. After a signal the items not
    /// started are dropped, those in flight get the grace, the rest are cut short.
    void run(std::vector<work_item> items, const std::function<void(work_result&)>& on_result) {
        if (items.empty() || stopping_) return;
        std::size_t remaining = items.size();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (work_item& item : items) queue_.push_back(std::move(item));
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
                if (ev.result.cut_short) {
                    on_result(ev.result);  // shown nowhere, but the record may need mending
                    continue;
                }
                ++done;
                // Shown whole even during the grace after a signal: it is recorded.
                if (ui_.whole_change) ui_.whole_change(1);
                on_result(ev.result);
                if (ui_.whole_change) ui_.whole_change(0);
                show_status();
                last_status = clock_type::now();
            }
            if (signal_pending()) remaining -= stop_work();
            if (stopping_ && !cancel_.load() && clock_type::now() >= grace_end_) give_up();
            if (clock_type::now() - last_status >= std::chrono::milliseconds(250)) {
                show_status();
                last_status = clock_type::now();
            }
        }
    }

    void show_status() const {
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
        for (;;) {
            work_item item;
            {
                std::unique_lock<std::mutex> lock(mutex_);
                ++idle_;
                work_cv_.wait(lock, [&] { return quit_ || !queue_.empty(); });
                --idle_;
                if (queue_.empty()) break;
                item = std::move(queue_.front());
                queue_.pop_front();
            }
            pool_event ev;
            perform(*session, item, ev.result);
            ev.result.progress = std::move(sink.progress);
            ev.result.warnings = std::move(sink.warnings);
            sink.progress.clear();
            sink.warnings.clear();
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
    int live_ = 0;
    bool opening_ = false;
    bool stopping_ = false;
    clock_type::time_point grace_end_{};
    std::atomic<bool> cancel_{false};

    std::mutex mutex_;
    std::condition_variable work_cv_;
    std::condition_variable done_cv_;
    std::deque<work_item> queue_;       // guarded by mutex_
    std::deque<pool_event> events_in_;  // guarded by mutex_
    int idle_ = 0;                      // guarded by mutex_
    bool quit_ = false;                 // guarded by mutex_
    std::vector<std::thread> workers_;  // coordinator only
};

// The '/' in a record's directory count its depth: "" is the root level, "a/b/" is 2.
std::size_t depth_of(const site_entry& e) {
    return static_cast<std::size_t>(std::count(e.directory.begin(), e.directory.end(), '/'));
}

/// The records of a run by the index their work items carry.
struct record_table {
    std::vector<site_entry*> records;

    work_item item(site_entry& e, int op) {
        work_item w;
        w.index = records.size();
        records.push_back(&e);
        w.op = op;
        w.remote = e.full_remote;
        w.local = e.full_local;
        w.ascii = e.ascii;
        w.mode = e.mode;
        w.size = e.local_size;
        return w;
    }
    site_entry& operator[](std::size_t index) const { return *records[index]; }
};

// Items grouped by the depth of their records, in order of depth (deepest first when
// asked), each group one pass with a barrier after it.
std::vector<std::vector<work_item>> by_depth(record_table& table,
                                             const std::vector<site_entry*>& dirs, int op,
                                             bool deepest_first) {
    std::vector<std::vector<work_item>> levels;
    for (site_entry* e : dirs) {
        std::size_t d = depth_of(*e);
        if (levels.size() <= d) levels.resize(d + 1);
        levels[d].push_back(table.item(*e, op));
    }
    if (deepest_first) std::reverse(levels.begin(), levels.end());
    return levels;
}

void replay_progress(const engine_callbacks& ui, const work_result& r) {
    if (!ui.net.transfer_progress) return;
    for (const auto& [done, total] : r.progress) ui.net.transfer_progress(done, total);
}

}  // namespace

net_callbacks parallel_events(const net_callbacks& ui_net) {
    net_callbacks out;
    out.transfer_progress = [fwd = ui_net.transfer_progress](long done, long total) {
        if (current_sink)
            current_sink->progress.emplace_back(done, total);
        else if (fwd)
            fwd(done, total);
    };
    out.connection_status = [fwd = ui_net.connection_status](int stage) {
        if (!current_sink && fwd) fwd(stage);
    };
    out.warning = [fwd = ui_net.warning](const std::string& text) {
        if (current_sink)
            current_sink->warnings.push_back(text);
        else if (fwd)
            fwd(text);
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
    record_table table;
    int errors = 0;
    bool links_refused = false;  // the server said it keeps no links; the user was told
    auto next_pass = [&](const session_pool& pool) {
        return !pool.stopped() && !signal_pending() && (errors == 0 || opt.keep_going);
    };
    auto bytes_of = [](const site_entry& e) { return static_cast<long long>(e.local_size); };

    // Snapshots of every pass, made before any work starts so the status line knows the
    // total. Passes that will not run still count: the line is a guide, not a promise.
    std::vector<site_entry*> new_dirs, gone_dirs;
    std::vector<work_item> deletes, files, links;
    const bool chmod_all = s.perms == perms_all;
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->dir) {
            if (e->diff == file_new) new_dirs.push_back(e);
            if (e->diff == file_deleted && !s.nodelete) gone_dirs.push_back(e);
            continue;
        }
        if (e->link) {
            if (s.symlinks != sym_maintain) continue;
            const bool has_target = e->local_link && !e->local_link->empty();
            int op = -1;
            if (e->diff == file_new && has_target) op = op_link_create;
            if (e->diff == file_changed && has_target) op = op_link_change;
            if (e->diff == file_deleted) op = op_link_delete;
            if (op < 0) continue;
            work_item w = table.item(*e, op);
            if (has_target) w.other = *e->local_link;
            links.push_back(std::move(w));
            continue;
        }
        switch (e->diff) {
            case file_deleted:
                if (!s.nodelete) deletes.push_back(table.item(*e, op_delete));
                break;
            case file_new:
            case file_changed: {
                int op = e->diff == file_changed && s.nooverwrite ? op_replace : op_upload;
                if (s.safe_upload) op = op_safe;
                work_item w = table.item(*e, op);
                w.chmod = chmod_all || (s.perms == perms_exec && (e->mode & 0100) != 0);
                w.delete_old = s.safe_upload && s.nooverwrite && e->diff == file_changed;
                files.push_back(std::move(w));
                break;
            }
            case file_moved:
                if (e->old) {
                    work_item w = table.item(*e, op_move);
                    w.other = e->old->full_remote;
                    files.push_back(std::move(w));
                }
                break;
            default:
                break;
        }
    }
    // The largest files first, so that no long transfer starts last and leaves the other
    // sessions idle at the end; otherwise the list's order.
    std::stable_sort(files.begin(), files.end(),
                     [](const work_item& a, const work_item& b) { return a.size > b.size; });
    std::vector<std::vector<work_item>> mkdir_levels = by_depth(table, new_dirs, op_mkdir, false);
    std::vector<std::vector<work_item>> rmdir_levels = by_depth(table, gone_dirs, op_rmdir, true);

    session_pool pool(ui, opt.connections, std::move(first), open);
    pool.total = static_cast<int>(table.records.size());

    auto end_change = [&](site_entry& e, const work_result& r, bool record) {
        if (r.result != 0) {
            ui.change_end(e, 0, &r.error);
            ++errors;
            return;
        }
        if (record) e.updated = 1;
        ui.change_end(e, 1, nullptr);
    };
    auto on_result = [&](work_result& r) {
        site_entry& e = table[r.index];
        if (r.cut_short) {
            // Given up on after a signal: not recorded, but an in-place or replacing upload
            // may have destroyed the old copy already.
            const bool uploading = r.op == op_upload || r.op == op_replace || r.op == op_safe;
            if (uploading && e.diff == file_changed && (r.op != op_safe || r.old_gone))
                e.diff = file_new;
            return;
        }
        if (r.op == op_replace) {
            // Shown as the deletion it is, then as the upload of a file the server no
            // longer holds (see the one-connection update for why the record changes).
            e.diff = file_deleted;
            ui.change_begin(e);
            if (r.deleted != 0)
                ui.change_end(e, 0, &r.error);
            else
                ui.change_end(e, 1, nullptr);
            if (r.deleted != 0) ++errors;
            e.diff = r.deleted == 0 ? file_new : file_changed;
            if (!r.uploaded) return;
        }
        ui.change_begin(e);
        replay_progress(ui, r);
        end_change(e, r, true);
        if (r.result == DRIVER_NO_LINKS && !links_refused) {
            links_refused = true;
            if (ui.links_refused) ui.links_refused(s, r.error);
        }
        // Sent in place, a new copy overwrites the old one from its first byte, and a safe
        // upload whose rename may have happened leaves no certain old copy either: the
        // state file must not claim it, so the next update sends the file as a new one.
        if (r.result != 0 && e.diff == file_changed && (r.op == op_upload || r.old_gone))
            e.diff = file_new;
        if (r.result == 0 && (r.op == op_upload || r.op == op_replace || r.op == op_safe))
            pool.bytes += bytes_of(e);
    };

    // Directories a level at a time, parents first; as with one connection, a failed one
    // does not keep the others of the pass from being tried.
    for (std::vector<work_item>& level : mkdir_levels) {
        if (pool.stopped() || signal_pending()) break;
        pool.run(std::move(level), on_result);
    }
    if (next_pass(pool)) pool.run(std::move(deletes), on_result);
    if (next_pass(pool)) pool.run(std::move(files), on_result);
    if (next_pass(pool)) pool.run(std::move(links), on_result);
    if (next_pass(pool)) {
        for (std::vector<work_item>& level : rmdir_levels) {
            if (pool.stopped() || signal_pending()) break;
            pool.run(std::move(level), on_result);
        }
    }
    const bool stopped = pool.stopped() || signal_pending();
    if (errors != 0 || stopped) return ENGINE_ERRORS;
    s.needs_update = 0;
    return ENGINE_OK;
}

int engine_synchronize_parallel(site& s, const engine_callbacks& ui, const engine_options& opt,
                                std::unique_ptr<remote_session> first,
                                const session_factory& open) {
    record_table table;
    int errors = 0;
    std::string error_text;
    auto end_local = [&](const site_entry& e, int result) {
        if (result != 0) {
            error_text = std::strerror(errno);
            ui.local_end(e, 0, &error_text);
            ++errors;
        } else {
            ui.local_end(e, 1, nullptr);
        }
    };

    session_pool pool(ui, opt.connections, std::move(first), open);
    for (site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->diff != file_unchanged) ++pool.total;
    }
    auto local_step = [&](const site_entry& e, int result) {
        end_local(e, result);
        ++pool.done;
        pool.show_status();
    };

    // Directories the server has and the local tree lacks, parents first.
    for (site_entry* e = s.files.get(); e && !signal_pending(); e = e->next.get()) {
        if (!e->dir || e->diff != file_deleted) continue;
        ui.local_begin(*e);
        local_step(*e, ::mkdir(e->full_local.c_str(), 0755));
    }

    // Files: the downloads go to the sessions, everything else is a local step made here
    // meanwhile.
    if (errors == 0) {
        std::vector<work_item> downloads;
        for (site_entry* e = s.files.get(); e && !signal_pending(); e = e->next.get()) {
            if (e->dir) continue;
            switch (e->diff) {
                case file_changed:
                case file_deleted:
                    if (e->link && e->remote_link) {
                        ui.local_begin(*e);
                        if (e->diff == file_changed && ::unlink(e->full_local.c_str()) != 0) {
                            local_step(*e, -1);
                            break;
                        }
                        local_step(*e,
                                   ::symlink(e->remote_link->c_str(), e->full_local.c_str()));
                        break;
                    }
                    downloads.push_back(table.item(*e, op_download));
                    downloads.back().size = e->remote_size;
                    break;
                case file_new:
                    ui.local_begin(*e);
                    local_step(*e, ::unlink(e->full_local.c_str()));
                    break;
                case file_moved:
                    if (!e->old) break;
                    ui.local_begin(*e);
                    local_step(*e, ::rename(e->full_local.c_str(), e->old->full_local.c_str()));
                    break;
                default:
                    break;
            }
        }
        std::stable_sort(downloads.begin(), downloads.end(),
                         [](const work_item& a, const work_item& b) { return a.size > b.size; });
        pool.run(std::move(downloads), [&](work_result& r) {
            if (r.cut_short) return;
            const site_entry& e = table[r.index];
            ui.local_begin(e);
            replay_progress(ui, r);
            if (r.result != 0) {
                ui.local_end(e, 0, &r.error);
                ++errors;
                return;
            }
            pool.bytes += e.remote_size;
            // The recorded time, so that the next scan finds the file unchanged.
            struct timespec times[2];
            times[0].tv_sec = e.remote_mtime;
            times[0].tv_nsec = 0;
            times[1] = times[0];
            end_local(e, ::utimensat(AT_FDCWD, e.full_local.c_str(), times, 0));
        });
    }

    // Directories the server does not have, deepest first.
    if (errors == 0 && !pool.stopped()) {
        for (site_entry* e = s.files_last; e && !signal_pending(); e = e->prev) {
            if (!e->dir || e->diff != file_new) continue;
            ui.local_begin(*e);
            local_step(*e, ::rmdir(e->full_local.c_str()));
        }
    }
    const bool stopped = pool.stopped() || signal_pending();
    return errors != 0 || stopped ? ENGINE_ERRORS : ENGINE_OK;
}

namespace {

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

}  // namespace

int engine_update_sessions(site& s, const engine_callbacks& ui, const engine_options& opt) {
    const net_callbacks events = parallel_events(ui.net);
    const session_factory open = site_factory(s);
    std::unique_ptr<remote_session> first;
    if (int ret = open_first(events, open, first); ret != ENGINE_OK) return ret;
    return engine_update_parallel(s, ui, opt, std::move(first), open);
}

int engine_synchronize_sessions(site& s, const engine_callbacks& ui, const engine_options& opt) {
    const net_callbacks events = parallel_events(ui.net);
    const session_factory open = site_factory(s);
    std::unique_ptr<remote_session> first;
    if (int ret = open_first(events, open, first); ret != ENGINE_OK) return ret;
    return engine_synchronize_parallel(s, ui, opt, std::move(first), open);
}
