// The update and synchronize over several sessions, against fake sessions that share one
// fake server: scripted delays (so that work really overlaps), refusals of another
// connection, failures and a signal in the middle.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "net/net_signal.h"
#include "sites/engine_parallel.h"
#include "sites/sites_fixture.h"

using log_t = std::vector<std::string>;

namespace {

/// What the fake sessions share. Thread-safe: every worker's session calls in at once.
struct fake_remote {
    std::mutex m;
    log_t events;                       // "start <call>" and "end <call>" as they happen
    std::map<std::string, int> delays;  // milliseconds a call takes, by its text
    std::set<std::string> failing;      // calls that fail, by their text
    // Calls that fail with this result instead of 1, by their text.
    std::map<std::string, int> failing_with;
    std::string signal_at;              // a call that raises SIGINT as it starts
    int capacity = 16;                  // sessions the server lets in at once
    int refusals_left = 0;              // opens refused before the next one succeeds
    int open_result = DRIVER_OK;        // the answer of every open (a wrong password...)
    int opens = 0, refused = 0, open_now = 0, peak_open = 0, busy = 0, peak_busy = 0;
    int blocks = 2;  // progress reports of every upload and download
    // A call the others of its kind ("upload ...") wait for, up to a second, before they
    // start: the engine hands it out first when it should, but the worker that took it
    // may run later than the others, and the events must show the order it was handed out.
    std::string leader;
    bool leader_started = false;
    std::condition_variable leader_cv;

    void note(const std::string& text) {
        std::lock_guard<std::mutex> lock(m);
        events.push_back(text);
    }
    int started(const std::string& call) {
        std::unique_lock<std::mutex> lock(m);
        if (call == leader) {
            leader_started = true;
            leader_cv.notify_all();
        } else if (!leader.empty() && call.compare(0, call.find(' ') + 1, leader, 0,
                                                   leader.find(' ') + 1) == 0) {
            leader_cv.wait_for(lock, std::chrono::seconds(1), [this] { return leader_started; });
        }
        events.push_back("start " + call);
        peak_busy = std::max(peak_busy, ++busy);
        auto it = delays.find(call);
        return it == delays.end() ? 1 : it->second;
    }
};

class fake_session : public remote_session {
public:
    fake_session(fake_remote& server, const net_callbacks& events)
        : server_(server), events_(events) {}
    int finish() override {
        std::lock_guard<std::mutex> lock(server_.m);
        --server_.open_now;
        return 0;
    }
    int file_move(const std::string& from, const std::string& to) override {
        return call("move " + from + " " + to);
    }
    int file_upload(const std::string& local, const std::string& remote, int) override {
        return call("upload " + remote, local);
    }
    int file_download(const std::string& local, const std::string& remote, off_t,
                      int) override {
        int r = call("download " + remote, local);
        if (r == 0) write_file(local, "from " + remote);
        return r;
    }
    int file_delete(const std::string& remote) override { return call("delete " + remote); }
    int file_chmod(const std::string& remote, mode_t mode) override {
        return call("chmod " + remote + " " + std::to_string(mode & 0777));
    }
    int dir_create(const std::string& remote) override { return call("mkdir " + remote); }
    int dir_remove(const std::string& remote) override { return call("rmdir " + remote); }
    int link_create(const std::string& remote, const std::string& target) override {
        return call("link " + remote + " " + target);
    }
    int link_change(const std::string& remote, const std::string& target) override {
        return call("relink " + remote + " " + target);
    }
    int link_delete(const std::string& remote) override { return call("unlink " + remote); }
    int fetch_list(const std::string&, std::vector<listing_entry>&) override { return -1; }
    const std::string& last_error() const override { return error_; }
    // A scripted failure is the server's refusal; one a signal caused broke off midway.
    int failure_left_server_unchanged() const override { return refused_ ? 1 : 0; }

private:
    // A call takes its scripted time in short sleeps, and gives up like the socket layer
    // does once this thread sees a signal.
    int call(const std::string& text, const std::string& local = "") {
        int delay = server_.started(text);
        if (text == server_.signal_at) caught_signal = SIGINT;
        int result = 0;
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(delay);
        while (std::chrono::steady_clock::now() < until) {
            if (signal_pending()) {
                result = 1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        if (result == 0 && !local.empty() && events_.transfer_progress) {
            for (int i = 1; i <= server_.blocks; ++i) events_.transfer_progress(i * 5120L, -1);
        }
        {
            std::lock_guard<std::mutex> lock(server_.m);
            refused_ = result == 0 && server_.failing.count(text) != 0;
            if (refused_) result = 1;
            if (auto it = server_.failing_with.find(text); it != server_.failing_with.end()) {
                result = it->second;
                refused_ = true;
            }
            --server_.busy;
            server_.events.push_back("end " + text + (result ? " failed" : ""));
        }
        error_ = result ? "refused: " + text : "";
        return result;
    }

    fake_remote& server_;
    net_callbacks events_;
    std::string error_;
    bool refused_ = false;
};

struct parallel_fixture {
    fake_guard guard;
    engine_options opt;
    temp_dir root{"root"}, state{"state"};
    std::unique_ptr<site> s = make_site(root, state);
    fake_remote server;
    std::thread::id coordinator = std::this_thread::get_id();
    bool callbacks_elsewhere = false;  // a front-end callback ran on another thread

    session_factory factory = [this](const net_callbacks& events,
                                     std::unique_ptr<remote_session>& out) {
        std::lock_guard<std::mutex> lock(server.m);
        ++server.opens;
        if (server.open_result != DRIVER_OK) return server.open_result;
        if (server.refusals_left > 0 || server.open_now >= server.capacity) {
            if (server.refusals_left > 0) --server.refusals_left;
            ++server.refused;
            return DRIVER_TOO_MANY;
        }
        server.peak_open = std::max(server.peak_open, ++server.open_now);
        out = std::make_unique<fake_session>(server, events);
        return DRIVER_OK;
    };

    parallel_fixture() {
        opt.connections = 4;
        // Every callback is watched for the thread it runs on: only the coordinator may
        // call the front end.
        auto watch = [this](auto inner) {
            return [this, inner](auto&&... args) {
                if (std::this_thread::get_id() != coordinator) callbacks_elsewhere = true;
                return inner(args...);
            };
        };
        guard.ui.change_begin = watch(guard.ui.change_begin);
        guard.ui.change_end = watch(guard.ui.change_end);
        guard.ui.local_begin = watch(guard.ui.local_begin);
        guard.ui.local_end = watch(guard.ui.local_end);
        guard.ui.net.transfer_progress = watch(
            [](long done, long) { fake.log.push_back("progress " + std::to_string(done)); });
        guard.ui.net.warning = watch(guard.ui.net.warning);
        guard.ui.links_refused = watch([](const site&, const std::string& answer) {
            fake.log.push_back("links refused: " + answer);
        });
    }

    site_entry& file(const std::string& rel, int diff, off_t size = 0) {
        site_entry& e = add_entry(*s, rel, diff);
        e.mode = 0100644;
        e.local_size = size;
        e.remote_size = size;
        return e;
    }
    site_entry& dir(const std::string& rel, int diff) { return add_entry(*s, rel, diff, 1); }

    std::unique_ptr<remote_session> first() {
        std::unique_ptr<remote_session> out;
        EXPECT_EQ(DRIVER_OK, factory(parallel_events(guard.ui.net), out));
        return out;
    }
    int update() {
        s->needs_update = 1;
        return engine_update_parallel(*s, guard.ui, opt, first(), factory);
    }
    int synchronize() { return engine_synchronize_parallel(*s, guard.ui, opt, first(), factory); }

    // Where in the server's events a text is; events.size() when absent.
    std::size_t at(const std::string& text) const {
        return std::find(server.events.begin(), server.events.end(), text) -
               server.events.begin();
    }
    // The first and the last event that starts with prefix.
    std::size_t first(const std::string& prefix) const {
        for (std::size_t i = 0; i < server.events.size(); ++i)
            if (server.events[i].rfind(prefix, 0) == 0) return i;
        return server.events.size();
    }
    std::size_t last(const std::string& prefix) const {
        std::size_t found = 0;
        for (std::size_t i = 0; i < server.events.size(); ++i)
            if (server.events[i].rfind(prefix, 0) == 0) found = i;
        return found;
    }
    std::size_t count(const std::string& prefix) const {
        return std::count_if(server.events.begin(), server.events.end(),
                             [&](const std::string& t) { return t.rfind(prefix, 0) == 0; });
    }
};

// Every change the front end hears of comes as begin, its progress, end, with nothing of
// another change in between: one whole line each.
void expect_whole_changes(const log_t& log) {
    std::string open;
    for (const std::string& line : log) {
        if (line.rfind("begin ", 0) == 0 || line.rfind("local ", 0) == 0) {
            EXPECT_EQ("", open) << "a change began inside another: " << line;
            open = line.substr(line.find(' ') + 1);
        } else if (line.rfind("end ", 0) == 0 || line.rfind("local_end ", 0) == 0) {
            std::string rest = line.substr(line.find(' ') + 1);
            EXPECT_EQ(0u, rest.rfind(open, 0)) << "ended " << rest << " inside " << open;
            open.clear();
        } else if (line.rfind("progress ", 0) == 0) {
            EXPECT_NE("", open) << "progress outside a change";
        }
    }
    EXPECT_EQ("", open);
}

}  // namespace

// Passes keep their order with a barrier between them, directories go a level at a time
// (parents first when made, deepest first when removed), and inside a pass the work
// overlaps on no more sessions than asked for, the largest upload first.
TEST(EngineParallel, UpdateKeepsThePassesAndOverlapsTheirWork) {
    parallel_fixture f;
    f.s->symlinks = sym_maintain;
    f.s->perms = perms_all;
    f.dir("/a", file_new);
    f.dir("/a/b", file_new);
    f.dir("/c", file_new);
    f.dir("/a/b/d", file_new);
    for (int i = 0; i < 12; ++i) {
        std::string name = "/a/f" + std::to_string(i) + ".txt";
        f.file(name, file_new, 100 + i);
        f.server.delays["upload r" + name] = 20;
    }
    f.file("/big.bin", file_changed, 50000);
    f.server.leader = "upload r/big.bin";
    f.file("/old1.txt", file_deleted);
    f.file("/old2.txt", file_deleted);
    site_entry& moved = f.file("/c/m.txt", file_moved);
    moved.old = std::make_unique<site_entry>();
    moved.old->filename = "m.txt";
    entry_set_paths(*moved.old, *f.s);
    site_entry& link = add_entry(*f.s, "/ln", file_new);
    link.link = 1;
    link.local_link = "a/f1.txt";
    f.dir("/gone", file_deleted);
    f.dir("/gone/deeper", file_deleted);
    f.server.delays["mkdir r/a"] = 30;
    f.server.delays["delete r/old1.txt"] = 30;

    ASSERT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ(0, f.s->needs_update);
    for (site_entry* e = f.s->files.get(); e; e = e->next.get())
        EXPECT_EQ(e->diff == file_unchanged ? 0 : 1, e->updated) << e->rel_local;

    // Barriers: each level and pass ends before the next one starts.
    EXPECT_LT(f.at("end mkdir r/a"), f.at("start mkdir r/a/b"));
    EXPECT_LT(f.at("end mkdir r/c"), f.at("start mkdir r/a/b"));
    EXPECT_LT(f.at("end mkdir r/a/b"), f.at("start mkdir r/a/b/d"));
    EXPECT_LT(f.at("end mkdir r/a/b/d"), f.first("start delete "));
    EXPECT_LT(f.last("end delete "), f.first("start upload "));
    EXPECT_LT(f.last("end upload "), f.at("start link r/ln a/f1.txt"));
    EXPECT_LT(f.last("end chmod "), f.at("start link r/ln a/f1.txt"));
    EXPECT_LT(f.at("end move r/m.txt r/c/m.txt"), f.at("start link r/ln a/f1.txt"));
    EXPECT_LT(f.at("end link r/ln a/f1.txt"), f.at("start rmdir r/gone/deeper"));
    EXPECT_LT(f.at("end rmdir r/gone/deeper"), f.at("start rmdir r/gone"));
    EXPECT_LT(f.at("end rmdir r/gone"), f.server.events.size());
    // The largest file starts its pass; the permissions follow on the same session.
    EXPECT_EQ(f.first("start upload "), f.at("start upload r/big.bin"));
    EXPECT_LT(f.at("end upload r/big.bin"), f.at("start chmod r/big.bin 420"));
    EXPECT_EQ(13u, f.count("start chmod "));
    EXPECT_LT(f.at("start move r/m.txt r/c/m.txt"), f.server.events.size());

    EXPECT_GT(f.server.peak_busy, 1);
    EXPECT_LE(f.server.peak_busy, 4);
    EXPECT_LE(f.server.peak_open, 4);
    EXPECT_EQ(0, f.server.open_now);  // every session finished
    EXPECT_FALSE(f.callbacks_elsewhere);
    expect_whole_changes(fake.log);
    EXPECT_EQ(13u * 2, static_cast<std::size_t>(std::count_if(
                           fake.log.begin(), fake.log.end(),
                           [](const std::string& t) { return t.rfind("progress ", 0) == 0; })));
}

// A failure keeps the later passes from running unless the user asked to keep going;
// a failed change is shown with the session's reason and never recorded.
TEST(EngineParallel, FailuresStopTheLaterPassesUnlessKeepGoing) {
    for (int keep_going : {0, 1}) {
        SCOPED_TRACE(keep_going);
        parallel_fixture f;
        f.opt.keep_going = keep_going;
        f.s->perms = perms_all;
        f.file("/gone.txt", file_deleted);
        f.file("/x.txt", file_new);
        f.file("/y.txt", file_new);
        f.dir("/old", file_deleted);
        f.server.failing.insert("delete r/gone.txt");
        f.server.failing.insert("chmod r/y.txt 420");
        EXPECT_EQ(ENGINE_ERRORS, f.update());
        EXPECT_EQ(1, f.s->needs_update);
        const int passes_after = keep_going ? 1 : 0;
        EXPECT_EQ(static_cast<std::size_t>(passes_after), f.count("start upload r/x.txt"));
        EXPECT_EQ(static_cast<std::size_t>(passes_after), f.count("start rmdir r/old"));
        auto& log = fake.log;
        EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                       "end /gone.txt deleted failed: refused: delete r/gone.txt"));
        for (site_entry* e = f.s->files.get(); e; e = e->next.get()) {
            bool ok = keep_going && (e->rel_local == "/x.txt" || e->rel_local == "/old");
            EXPECT_EQ(ok ? 1 : 0, e->updated) << e->rel_local;
        }
        if (keep_going) {
            EXPECT_NE(log.end(), std::find(log.begin(), log.end(),
                                           "end /y.txt new failed: refused: chmod r/y.txt 420"));
        }
        expect_whole_changes(log);
    }
}

// Links refused by a server that keeps none, on several sessions at once: the user is
// told once, on the coordinator, and every link is a failed change.
TEST(EngineParallel, ServerWithoutLinksIsToldOnce) {
    parallel_fixture f;
    f.s->symlinks = sym_maintain;
    for (int i = 0; i < 8; ++i) {
        site_entry& e = add_entry(*f.s, "/l" + std::to_string(i), file_new);
        e.link = 1;
        e.local_link = "t";
        f.server.failing_with["link r/l" + std::to_string(i) + " t"] = DRIVER_NO_LINKS;
        f.server.delays["link r/l" + std::to_string(i) + " t"] = 20;
    }
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    const log_t& log = fake.log;
    EXPECT_EQ(1, std::count_if(log.begin(), log.end(), [](const std::string& line) {
                  return line.rfind("links refused: refused: link r/l", 0) == 0;
              }));
    EXPECT_EQ(8, std::count_if(log.begin(), log.end(), [](const std::string& line) {
                  return line.rfind("end /l", 0) == 0 && line.find(" failed: ") != std::string::npos;
              }));
    EXPECT_FALSE(f.callbacks_elsewhere);
    expect_whole_changes(log);
}

// nooverwrite: delete and upload run as one piece of work on one session, shown as the
// two changes one connection shows; a failed deletion skips the upload.
TEST(EngineParallel, NooverwriteDeletesThenUploadsOnOneSession) {
    parallel_fixture f;
    f.s->nooverwrite = 1;
    f.file("/a.txt", file_changed);
    f.file("/b.txt", file_changed);
    f.server.failing.insert("delete r/b.txt");
    f.server.blocks = 0;
    // Both steps are told as parts of the change of one record, made on one connection.
    std::vector<std::pair<int, int>> origins_of_a;  // connection, own diff
    f.guard.ui.change_origin = [&](const site_entry& e, int connection, int own_diff) {
        if (e.rel_local == "/a.txt") origins_of_a.emplace_back(connection, own_diff);
    };
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    ASSERT_EQ(2u, origins_of_a.size());
    EXPECT_EQ(origins_of_a[0], origins_of_a[1]);
    EXPECT_EQ(file_changed, origins_of_a[0].second);
    EXPECT_GE(origins_of_a[0].first, 1);
    EXPECT_LE(origins_of_a[0].first, 4);
    auto& log = fake.log;
    auto a = std::find(log.begin(), log.end(), "begin /a.txt deleted");
    ASSERT_LE(a + 4, log.end());
    EXPECT_EQ((log_t{"begin /a.txt deleted", "end /a.txt deleted ok", "begin /a.txt new",
                     "end /a.txt new ok"}),
              log_t(a, a + 4));
    auto b = std::find(log.begin(), log.end(), "begin /b.txt deleted");
    ASSERT_LE(b + 2, log.end());
    EXPECT_EQ("end /b.txt deleted failed: refused: delete r/b.txt", *(b + 1));
    EXPECT_EQ(0u, f.count("start upload r/b.txt"));
    EXPECT_LT(f.at("end delete r/a.txt"), f.at("start upload r/a.txt"));
    EXPECT_EQ(file_changed, f.s->files_last->diff);
    EXPECT_EQ(0, f.s->files_last->updated);
    EXPECT_EQ(1, f.s->files->updated);
}

// safe-upload on several sessions as on one: each file goes to its temporary name and is
// renamed over the target only when complete; a refused rename leaves the old copy claimed.
TEST(EngineParallel, SafeUploadRenamesCompleteCopiesOnly) {
    parallel_fixture f;
    f.s->safe_upload = 1;
    f.file("/a.txt", file_new);
    f.file("/b.txt", file_changed);
    f.server.failing.insert("move r/parvolen-tmp.b.txt r/b.txt");
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_LT(f.at("end upload r/parvolen-tmp.a.txt"),
              f.at("start move r/parvolen-tmp.a.txt r/a.txt"));
    EXPECT_EQ(0u, f.count("start upload r/a.txt"));
    EXPECT_EQ(0u, f.count("start upload r/b.txt"));
    EXPECT_EQ(1, f.s->files->updated);
    EXPECT_EQ(0, f.s->files_last->updated);
    EXPECT_EQ(file_changed, f.s->files_last->diff);
    EXPECT_EQ(0, f.s->files_last->uncertain);
}

// A server that lets fewer sessions in than asked for: the refusal lowers the number of
// sessions to those open, no further opening is tried, and all the work is done on them.
TEST(EngineParallel, CapacityRefusalGoesOnWithTheSessionsOpen) {
    parallel_fixture f;
    f.server.capacity = 2;
    for (int i = 0; i < 20; ++i) {
        std::string name = "/f" + std::to_string(i);
        f.file(name, file_new);
        f.server.delays["upload r" + name] = 10;
    }
    // The changes name the connection that made them: the refused one leaves no gap.
    std::set<int> connections;
    f.guard.ui.change_origin = [&](const site_entry&, int connection, int) {
        connections.insert(connection);
    };
    ASSERT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ((std::set<int>{1, 2}), connections);
    EXPECT_EQ(2, f.server.peak_open);
    EXPECT_EQ(1, f.server.refused);
    EXPECT_EQ(3, f.server.opens);
    EXPECT_EQ(20u, f.count("end upload "));
    for (site_entry* e = f.s->files.get(); e; e = e->next.get()) EXPECT_EQ(1, e->updated);
}

// The first session: a server full for now is asked again after 1 and 2 seconds; a
// wrong password is final at once.
TEST(EngineParallel, FirstSessionBacksOffOnlyForAFullServer) {
    struct {
        int refusals;
        int open_result;
        int expected;
        int opens;
    } cases[] = {
        {2, DRIVER_OK, DRIVER_OK, 3},
        {0, DRIVER_LOGIN_FAILED, DRIVER_LOGIN_FAILED, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusals);
        parallel_fixture f;
        f.server.refusals_left = c.refusals;
        f.server.open_result = c.open_result;
        std::unique_ptr<remote_session> out;
        EXPECT_EQ(c.expected, open_session_patiently(f.factory, net_callbacks{}, out));
        EXPECT_EQ(c.opens, f.server.opens);
        EXPECT_EQ(c.expected == DRIVER_OK, out != nullptr);
        if (out) (void)out->finish();
    }
}

// A signal: no new work starts, the transfers in flight finish and are recorded, and the
// run ends as stopped.
TEST(EngineParallel, SignalLetsTransfersInFlightFinish) {
    parallel_fixture f;
    f.opt.connections = 2;
    f.file("/big", file_new, 1000);
    f.file("/second", file_new, 900);
    for (int i = 0; i < 10; ++i) f.file("/small" + std::to_string(i), file_new, 10);
    f.dir("/gone", file_deleted);
    f.server.delays["upload r/big"] = 300;
    f.server.delays["upload r/second"] = 200;
    f.server.signal_at = "upload r/second";
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_LT(f.at("end upload r/big"), f.server.events.size());
    EXPECT_LT(f.at("end upload r/second"), f.server.events.size());
    EXPECT_EQ(0u, f.count("start upload r/small"));
    EXPECT_EQ(0u, f.count("start rmdir"));
    EXPECT_EQ(1, f.s->files->updated);
    EXPECT_EQ(1, f.s->files->next->updated);
    for (site_entry* e = f.s->files->next->next.get(); e; e = e->next.get())
        EXPECT_EQ(0, e->updated) << e->rel_local;
}

// A transfer that outlasts the grace is given up on: not recorded, and the run returns.
TEST(EngineParallel, SignalGivesUpOnTransfersPastTheGrace) {
    parallel_fixture f;
    f.opt.connections = 2;
    f.file("/endless", file_new, 1000);
    f.file("/quick", file_new, 10);
    f.server.delays["upload r/endless"] = 60000;
    f.server.delays["upload r/quick"] = 100;
    f.server.signal_at = "upload r/quick";
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_EQ("end upload r/endless failed", f.server.events.back());
    EXPECT_EQ(0, f.s->files->updated);
    EXPECT_EQ(1, f.s->files->next->updated);
    EXPECT_EQ(0, f.server.open_now);
}

// Synchronize: downloads on the sessions with the recorded time, local steps alongside,
// whole lines.
TEST(EngineParallel, SynchronizeDownloadsOnSessions) {
    parallel_fixture f;
    f.dir("/d", file_deleted);
    for (int i = 0; i < 6; ++i) {
        site_entry& e = f.file("/d/g" + std::to_string(i), file_deleted, 10 * i);
        e.remote_mtime = 1000000 + i;
        f.server.delays["download r/d/g" + std::to_string(i)] = 20;
    }
    write_file(f.root / "extra", "x");
    f.file("/extra", file_new);
    f.dir("/stale", file_new);
    ::mkdir((f.root / "stale").c_str(), 0755);
    ASSERT_EQ(ENGINE_OK, f.synchronize());
    for (int i = 0; i < 6; ++i) {
        std::string path = f.root / ("d/g" + std::to_string(i));
        EXPECT_EQ("from r/d/g" + std::to_string(i), read_file(path));
        struct stat st {};
        ASSERT_EQ(0, ::stat(path.c_str(), &st));
        EXPECT_EQ(1000000 + i, st.st_mtime);
    }
    EXPECT_FALSE(path_exists(f.root / "extra"));
    EXPECT_FALSE(path_exists(f.root / "stale"));
    EXPECT_GT(f.server.peak_busy, 1);
    EXPECT_EQ(0, f.server.open_now);
    EXPECT_FALSE(f.callbacks_elsewhere);
    expect_whole_changes(fake.log);
}
