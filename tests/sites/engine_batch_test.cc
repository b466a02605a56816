// The update handing batches to a session that takes them: answers in any order, each
// change shown whole and recorded as its own answer arrives, refusals and a connection
// lost midway.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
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

/// What the fake sessions share (several may run at once).
struct batch_remote {
    std::mutex m;
    log_t calls;                     // "one <call>", and "batch <call>, <call>..." per batch
    std::set<std::string> refused;   // remote paths whose change the server refuses
    std::set<std::string> mode_refused;  // uploads whose content arrives, not their mode
    // After this many answers of a batch the connection is lost (-1: never); the changes
    // not answered yet are reported in doubt by the session when report_loss is set, left
    // unreported otherwise.
    int lose_after = -1;
    bool report_loss = true;
    bool signal_at_loss = false;  // the loss comes from a signal (SIGINT caught)
    std::size_t largest_batch = 0;
};

std::string octal(unsigned mode) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%o", mode);
    return buf;
}

class batching_session final : public remote_session {
public:
    explicit batching_session(batch_remote& server) : server_(server) {}
    bool prefers_batches() const override { return true; }
    int run_batch(const std::vector<remote_change>& changes, const change_done& done) override {
        static const char* const NAMES[] = {"upload", "delete", "chmod", "mkdir", "rmdir"};
        std::string text = "batch";
        {
            std::lock_guard<std::mutex> lock(server_.m);
            for (const remote_change& c : changes)
                text += std::string(text == "batch" ? " " : ", ") + NAMES[c.kind] + " " + c.remote +
                        (c.with_mode ? " mode " + octal(c.mode & 0777) : "");
            server_.calls.push_back(text);
            server_.largest_batch = std::max(server_.largest_batch, changes.size());
        }
        // The answers come last change first.
        int answered = 0;
        for (std::size_t n = changes.size(); n-- > 0;) {
            if (server_.lose_after >= 0 && answered == server_.lose_after) {
                error_ = "connection lost";
                if (server_.signal_at_loss) caught_signal = SIGINT;
                if (server_.report_loss) {
                    for (std::size_t i = 0; i <= n; ++i) done(i, CHANGE_IN_DOUBT, error_);
                }
                return -1;
            }
            ++answered;
            if (server_.refused.count(changes[n].remote))
                done(n, CHANGE_REFUSED, "refused: " + changes[n].remote);
            else if (changes[n].with_mode && server_.mode_refused.count(changes[n].remote))
                done(n, CHANGE_MODE_REFUSED, "mode refused: " + changes[n].remote);
            else
                done(n, 0, {});
        }
        return 0;
    }
    int finish() override { return 0; }
    int file_move(const std::string& from, const std::string& to) override {
        return one("move " + from + " " + to);
    }
    int file_upload(const std::string&, const std::string& remote, int) override {
        return one("upload " + remote);
    }
    int file_download(const std::string&, const std::string& remote, off_t, int) override {
        return one("download " + remote);
    }
    int file_delete(const std::string& remote) override { return one("delete " + remote); }
    int file_chmod(const std::string& remote, mode_t) override { return one("chmod " + remote); }
    int dir_create(const std::string& remote) override { return one("mkdir " + remote); }
    int dir_remove(const std::string& remote) override { return one("rmdir " + remote); }
    int link_create(const std::string& remote, const std::string&) override {
        return one("link " + remote);
    }
    int link_change(const std::string& remote, const std::string&) override {
        return one("relink " + remote);
    }
    int link_delete(const std::string& remote) override { return one("unlink " + remote); }
    int fetch_list(const std::string&, std::vector<listing_entry>&) override { return -1; }
    const std::string& last_error() const override { return error_; }

private:
    int one(const std::string& text) {
        std::lock_guard<std::mutex> lock(server_.m);
        server_.calls.push_back("one " + text);
        return 0;
    }
    batch_remote& server_;
    std::string error_;
};

struct batch_fixture {
    fake_guard guard;
    engine_options opt;
    temp_dir root{"root"}, state{"state"};
    std::unique_ptr<site> s = make_site(root, state);
    batch_remote server;

    session_factory factory = [this](const net_callbacks&, std::unique_ptr<remote_session>& out) {
        out = std::make_unique<batching_session>(server);
        return DRIVER_OK;
    };

    batch_fixture() { opt.connections = 1; }

    site_entry& file(const std::string& rel, int diff, off_t size = 10) {
        site_entry& e = add_entry(*s, rel, diff);
        e.mode = 0100644;
        e.local_size = size;
        e.local_mtime = 5000;
        e.remote_size = diff == file_new ? 0 : 7;
        e.remote_mtime = 4000;
        return e;
    }
    site_entry& dir(const std::string& rel, int diff) { return add_entry(*s, rel, diff, 1); }
    site_entry& find(const std::string& rel) {
        for (site_entry* e = s->files.get(); e; e = e->next.get())
            if (e->rel_local == rel) return *e;
        ADD_FAILURE() << rel;
        return *s->files;
    }
    int update() {
        s->needs_update = 1;
        std::unique_ptr<remote_session> first;
        EXPECT_EQ(DRIVER_OK, factory(parallel_events(guard.ui.net), first));
        return engine_update_parallel(*s, guard.ui, opt, std::move(first), factory);
    }
};

// Every change the front end hears of comes as begin then end, nothing between.
void expect_whole_changes(const log_t& log) {
    std::string open;
    for (const std::string& line : log) {
        if (line.rfind("begin ", 0) == 0) {
            EXPECT_EQ("", open) << "a change began inside another: " << line;
            open = line.substr(6);
        } else if (line.rfind("end ", 0) == 0) {
            EXPECT_EQ(0u, line.substr(4).rfind(open, 0)) << line << " inside " << open;
            open.clear();
        }
    }
    EXPECT_EQ("", open);
}

}  // namespace

// One session: a pass's changes that batch well go as one batch (directories a level at a
// time), each shown and recorded in the order its answer comes, an upload's permissions
// with it; every change when prompting goes alone.
TEST(EngineBatch, OneSessionBatchesAPassAndRecordsAnswersAsTheyCome) {
    batch_fixture f;
    f.s->perms = perms_exec;
    f.dir("/a", file_new);
    f.dir("/a/b", file_new);
    f.dir("/c", file_new);
    f.file("/old.txt", file_deleted);
    f.file("/a/x.txt", file_new);
    f.file("/a/y.txt", file_changed);
    f.file("/run.sh", file_new).mode = 0100755;
    f.dir("/gone", file_deleted);
    f.dir("/gone/deeper", file_deleted);

    ASSERT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ((log_t{"batch mkdir r/a, mkdir r/c", "batch mkdir r/a/b", "batch delete r/old.txt",
                     "batch upload r/a/x.txt, upload r/a/y.txt, upload r/run.sh mode 755",
                     "batch rmdir r/gone/deeper", "batch rmdir r/gone"}),
              f.server.calls);
    for (site_entry* e = f.s->files.get(); e; e = e->next.get()) {
        EXPECT_EQ(1, e->updated) << e->rel_local;
        EXPECT_EQ(0, e->uncertain) << e->rel_local;
    }
    // The answers came last first, and so the lines.
    const log_t& log = fake.log;
    auto at = [&](const std::string& line) { return std::find(log.begin(), log.end(), line); };
    EXPECT_LT(at("end /c/ new ok"), at("begin /a/ new"));
    EXPECT_LT(at("end /a/y.txt changed ok"), at("begin /a/x.txt new"));
    EXPECT_NE(log.end(), at("end /a/x.txt new ok"));
    expect_whole_changes(log);

    // Prompting asks about each change, so each goes alone.
    batch_fixture asked;
    asked.opt.prompting = 1;
    asked.file("/p.txt", file_new);
    asked.file("/q.txt", file_new);
    fake.answers = {1, 1};
    ASSERT_EQ(ENGINE_OK, asked.update());
    EXPECT_EQ((log_t{"one upload r/p.txt", "one upload r/q.txt"}), asked.server.calls);

    // The content arrived, its permissions were refused: the change failed, and the record
    // is in doubt with no size that would settle it as done (the file goes again).
    batch_fixture refused;
    refused.s->perms = perms_all;
    refused.opt.keep_going = 1;
    refused.file("/m.txt", file_changed);
    refused.server.mode_refused.insert("r/m.txt");
    EXPECT_EQ(ENGINE_ERRORS, refused.update());
    site_entry& m = refused.find("/m.txt");
    EXPECT_EQ(0, m.updated);
    EXPECT_EQ(1, m.uncertain);
    EXPECT_EQ(-1, m.expect_size);
}

// The server refuses one change of a batch: that record stays as it was, certain. The
// connection is then lost: every change without its answer is in doubt, whether the
// session reported it so or never reported it at all. Lost to a signal, the changes
// broken off are not shown, but still in doubt.
TEST(EngineBatch, LostConnectionLeavesUnansweredChangesInDoubt) {
    struct {
        bool report_loss;
        bool signal;
    } cases[] = {{true, false}, {false, false}, {true, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.report_loss) + " " + std::to_string(c.signal));
        batch_fixture f;
        f.opt.keep_going = 1;
        for (int i = 0; i < 6; ++i) f.file("/f" + std::to_string(i), file_new, 100 + i);
        f.file("/changed", file_changed, 50);
        f.server.refused.insert("r/changed");
        f.server.lose_after = 2;  // /changed (refused) and /f5 answered
        f.server.report_loss = c.report_loss;
        f.server.signal_at_loss = c.signal;

        EXPECT_EQ(ENGINE_ERRORS, f.update());
        site_entry& refused = f.find("/changed");
        EXPECT_EQ(0, refused.updated);
        EXPECT_EQ(0, refused.uncertain);
        EXPECT_EQ(file_changed, refused.diff);
        EXPECT_EQ(1, f.find("/f5").updated);
        for (int i = 0; i < 5; ++i) {
            site_entry& e = f.find("/f" + std::to_string(i));
            EXPECT_EQ(0, e.updated) << i;
            EXPECT_EQ(1, e.uncertain) << i;
            EXPECT_EQ(100 + i, e.expect_size) << i;
            EXPECT_EQ(5000, e.expect_mtime) << i;
        }
        const log_t& log = fake.log;
        auto has = [&](const std::string& line) {
            return std::find(log.begin(), log.end(), line) != log.end();
        };
        EXPECT_TRUE(has("end /changed changed failed: refused: r/changed"));
        EXPECT_EQ(!c.signal, has("end /f0 new failed: connection lost"));
        EXPECT_EQ(!c.signal, has("begin /f0 new"));
        expect_whole_changes(log);
    }
}

// Several sessions: each worker takes its share of the pass as a batch; the coordinator
// alone shows the changes, whole, and every one is recorded.
TEST(EngineBatch, SeveralSessionsEachTakeBatches) {
    batch_fixture f;
    f.opt.connections = 4;
    for (int i = 0; i < 40; ++i) f.file("/f" + std::to_string(i), file_new);
    f.server.refused.insert("r/f7");
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    std::size_t batched = 0;
    for (const std::string& call : f.server.calls) {
        EXPECT_EQ(0u, call.rfind("batch ", 0)) << call;
        batched += static_cast<std::size_t>(std::count(call.begin(), call.end(), ',')) + 1;
    }
    EXPECT_EQ(40u, batched);
    EXPECT_GT(f.server.largest_batch, 1u);
    EXPECT_LE(f.server.largest_batch, 10u);  // a share: the others find work too
    for (site_entry* e = f.s->files.get(); e; e = e->next.get()) {
        EXPECT_EQ(e->rel_local == "/f7" ? 0 : 1, e->updated) << e->rel_local;
        EXPECT_EQ(0, e->uncertain) << e->rel_local;
    }
    expect_whole_changes(fake.log);
}
