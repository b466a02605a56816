#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "frontend/fe_settings.h"
#include "net/debug_trace.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/engine_ui.h"
#include "sites/site.h"
#include "sites/site_state.h"
#include "sites/sites_fixture.h"

using log_t = std::vector<std::string>;

namespace {

// A site with one record of every kind the update acts on, in the order a scan leaves them.
struct update_fixture {
    fake_guard guard;
    engine_options opt;
    temp_dir root{"root"}, state{"state"};
    std::unique_ptr<site> s = make_site(root, state);

    // The default mode is a regular file with 0644. The list owns its entries through a chain of
    // pointers, so the returned reference stays good while more entries are added.
    site_entry& file(const std::string& rel, int diff, mode_t mode = 0100644) {
        site_entry& e = add_entry(*s, rel, diff);
        e.mode = mode;
        return e;
    }
    site_entry& dir(const std::string& rel, int diff) { return add_entry(*s, rel, diff, 1); }
    site_entry& moved(const std::string& rel, const std::string& from) {
        site_entry& e = file(rel, file_moved);
        e.old = std::make_unique<site_entry>();
        // A move keeps the file name, so the name comes from rel and from supplies only the
        // directory. For "/a/m.txt" the last slash is at 2, and substr(1, 2) gives "a/"; for a
        // file in the root it gives an empty directory. The paths are set last because they are
        // built from both parts.
        e.old->filename = rel.substr(rel.rfind('/') + 1);
        e.old->directory = from.substr(1, from.rfind('/'));
        entry_set_paths(*e.old, *s);
        return e;
    }
    site_entry& link(const std::string& rel, int diff) {
        site_entry& e = add_entry(*s, rel, diff);
        e.link = 1;
        e.local_link = "target";
        return e;
    }
    // Driver calls only, without the callbacks and the connection.
    log_t calls() const {
        log_t out;
        for (const auto& line : fake.log) {
            // A nonzero rfind(x, 0) means the line does not start with x, so a line is kept only
            // if it has none of the four prefixes. "finish" stays in, which lets tests see that
            // the session was closed.
            if (line.rfind("begin ", 0) && line.rfind("end ", 0) && line.rfind("ask ", 0) &&
                line.rfind("init ", 0))
                out.push_back(line);
        }
        return out;
    }
    int update() {
        // No scan has counted the hand-built entries, so the flag is set here. Tests can then see
        // whether the run clears it or leaves it.
        s->needs_update = 1;
        return engine_update(*s, guard.ui, opt);
    }
};

}  // namespace

TEST(EngineUpdate, FivePassesInOrderWithCallbacks) {
    update_fixture f;
    f.s->symlinks = sym_maintain;
    f.file("/n.txt", file_new).ascii = 1;
    f.dir("/d", file_new);
    f.dir("/d/e", file_new);
    f.file("/old.txt", file_deleted);
    f.file("/c.txt", file_changed);
    f.file("/u.txt", file_unchanged);
    f.moved("/b/m.txt", "/a/m.txt");
    f.link("/l-new", file_new);
    f.link("/l-chg", file_changed);
    f.link("/l-del", file_deleted);
    f.dir("/gone", file_deleted);
    f.dir("/gone/deeper", file_deleted);

    EXPECT_EQ(ENGINE_OK, f.update());
    // New directories are made in list order, so /d exists before /d/e, and old ones are removed
    // from the tail, so /gone/deeper goes before /gone. File deletions come before uploads and
    // moves, links follow the files, and directory removal comes last, when the files in them are
    // gone.
    EXPECT_EQ((log_t{
                  "init r/ example.test:21 fred",
                  "begin /d/ new",
                  "mkdir r/d",
                  "end /d/ new ok",
                  "begin /d/e/ new",
                  "mkdir r/d/e",
                  "end /d/e/ new ok",
                  "begin /old.txt deleted",
                  "delete r/old.txt",
                  "end /old.txt deleted ok",
                  "begin /n.txt new",
                  "upload " + f.root / "n.txt" + " r/n.txt ascii",
                  "end /n.txt new ok",
                  "begin /c.txt changed",
                  "upload " + f.root / "c.txt" + " r/c.txt",
                  "end /c.txt changed ok",
                  "begin /b/m.txt moved",
                  "move r/a/m.txt r/b/m.txt",
                  "end /b/m.txt moved ok",
                  "begin /l-new new",
                  "link_create r/l-new target",
                  "end /l-new new ok",
                  "begin /l-chg changed",
                  "link_change r/l-chg target",
                  "end /l-chg changed ok",
                  "begin /l-del deleted",
                  "link_delete r/l-del",
                  "end /l-del deleted ok",
                  "begin /gone/deeper/ deleted",
                  "rmdir r/gone/deeper",
                  "end /gone/deeper/ deleted ok",
                  "begin /gone/ deleted",
                  "rmdir r/gone",
                  "end /gone/ deleted ok",
                  "finish",
              }),
              fake.log);
    EXPECT_EQ(0, f.s->needs_update);
    for (site_entry* e = f.s->files.get(); e; e = e->next.get()) {
        // /u.txt was built without the mark and the update passes over it, so it stays at 0.
        EXPECT_EQ(e->rel_local == "/u.txt" ? 0 : 1, e->updated) << e->rel_local;
    }
}

TEST(EngineUpdate, ConnectionResults) {
    struct {
        int init;
        int result;
    } cases[] = {{-2, ENGINE_LOOKUP_FAILED},
                 {-4, ENGINE_CONNECT_FAILED},
                 {-7, ENGINE_LOGIN_FAILED},
                 {DRIVER_PROXY_LOGIN_FAILED, ENGINE_PROXY_LOGIN_FAILED},
                 {-1, ENGINE_OK},
                 {3, ENGINE_OK}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.init);
        update_fixture f;
        f.file("/n.txt", file_new);
        fake.init_result = c.init;
        EXPECT_EQ(c.result, f.update());
        if (c.result != ENGINE_OK) {
            EXPECT_EQ(1u, fake.log.size());  // init only: no finish
            EXPECT_EQ(0, f.s->files->updated);
            EXPECT_EQ(1, f.s->needs_update);
        } else {
            EXPECT_EQ("finish", fake.log.back());
        }
    }
}

TEST(EngineUpdate, FailedPassStopsLaterPassesUnlessKeepGoing) {
    for (int keep : {0, 1}) {
        SCOPED_TRACE(keep);
        // Built inside the loop so that the failures and log of one round do not reach the next.
        update_fixture f;
        f.dir("/d", file_new);
        f.dir("/e", file_new);
        f.file("/old.txt", file_deleted);
        f.file("/n.txt", file_new);
        f.dir("/gone", file_deleted);
        fake.failing.insert("mkdir r/d");
        f.opt.keep_going = keep;
        EXPECT_EQ(ENGINE_ERRORS, f.update());
        EXPECT_EQ(1, f.s->needs_update);
        if (keep) {
            // keep_going changes what runs after a failed pass, not the result: the update still
            // returns ENGINE_ERRORS and needs_update stays set.
            EXPECT_EQ((log_t{"mkdir r/d", "mkdir r/e", "delete r/old.txt",
                             "upload " + f.root / "n.txt" + " r/n.txt", "rmdir r/gone", "finish"}),
                      f.calls());
        } else {
            // The pass itself goes on after a failure.
            EXPECT_EQ((log_t{"mkdir r/d", "mkdir r/e", "finish"}), f.calls());
        }
        EXPECT_NE(fake.log.end(),
                  std::find(fake.log.begin(), fake.log.end(), "end /d/ new failed: fake failure"));
        EXPECT_EQ(0, f.s->files->updated);
    }
}

TEST(EngineUpdate, NodeleteSkipsDeletionsButNotLinks) {
    update_fixture f;
    f.s->nodelete = 1;
    f.s->symlinks = sym_maintain;
    f.file("/old.txt", file_deleted);
    f.link("/l-del", file_deleted);
    f.dir("/gone", file_deleted);
    EXPECT_EQ(ENGINE_OK, f.update());
    // nodelete covers the file and the directory, yet a maintained link that is gone locally is
    // still removed from the server.
    EXPECT_EQ((log_t{"link_delete r/l-del", "finish"}), f.calls());
}

TEST(EngineUpdate, LinksOnlyWhenMaintained) {
    update_fixture f;
    f.link("/l-new", file_new);
    EXPECT_EQ(ENGINE_OK, f.update());
    // With symlinks not set to sym_maintain the link is passed over silently, and the update still
    // counts as a success.
    EXPECT_EQ((log_t{"finish"}), f.calls());
}

TEST(EngineUpdate, PromptingDeclines) {
    update_fixture f;
    // Six entries need only five answers. The first no to a file deletion ends that pass, so /del2
    // is never asked about and the third answer goes to /n1. A no to an upload skips just that
    // file, since /n2 is still offered.
    f.opt.prompting = 1;
    f.dir("/d", file_new);
    f.file("/del1", file_deleted);
    f.file("/del2", file_deleted);
    f.file("/n1", file_new);
    f.file("/n2", file_new);
    f.dir("/gone", file_deleted);
    // mkdir yes; first deletion no (ends all deletions); n1 no; n2 yes; rmdir no.
    fake.answers = {1, 0, 0, 1, 0};
    EXPECT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ((log_t{
                  "init r/ example.test:21 fred",
                  "ask /d/ new yes",
                  "begin /d/ new",
                  "mkdir r/d",
                  "end /d/ new ok",
                  "ask /del1 deleted no",
                  "ask /n1 new no",
                  "ask /n2 new yes",
                  "begin /n2 new",
                  "upload " + f.root / "n2" + " r/n2",
                  "end /n2 new ok",
                  "ask /gone/ deleted no",
                  "finish",
              }),
              fake.log);
    EXPECT_EQ(0, f.s->needs_update);  // declined changes count as done
}

TEST(EngineUpdate, AcceptedMoveHasNoBeginAndDeclinedChangeSkips) {
    update_fixture f;
    f.opt.prompting = 1;
    f.moved("/b/m.txt", "/a/m.txt");
    f.file("/c.txt", file_changed);
    fake.answers = {1, 0};
    EXPECT_EQ(ENGINE_OK, f.update());
    // The other accepted changes log "begin" between the question and the driver call; a move goes
    // straight from "ask" to the call, though its "end" still comes.
    EXPECT_EQ(
        (log_t{"init r/ example.test:21 fred", "ask /b/m.txt moved yes", "move r/a/m.txt r/b/m.txt",
               "end /b/m.txt moved ok", "ask /c.txt changed no", "finish"}),
        fake.log);
}

TEST(EngineUpdate, NooverwriteDeletesFirstAndSkipsUploadWhenThatFails) {
    update_fixture f;
    f.s->nooverwrite = 1;
    f.s->nodelete = 1;  // does not matter here
    f.file("/a.txt", file_changed);
    f.file("/b.txt", file_changed);
    fake.failing.insert("delete r/b.txt");
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    // Each changed file is handled as two steps with their own callbacks, a deletion and then a
    // new upload. For /b.txt the first step fails, so no upload is tried over the copy that is
    // still there.
    EXPECT_EQ((log_t{
                  "init r/ example.test:21 fred",
                  "begin /a.txt deleted",
                  "delete r/a.txt",
                  "end /a.txt deleted ok",
                  "begin /a.txt new",
                  "upload " + f.root / "a.txt" + " r/a.txt",
                  "end /a.txt new ok",
                  "begin /b.txt deleted",
                  "delete r/b.txt",
                  "end /b.txt deleted failed: fake failure",
                  "finish",
              }),
              fake.log);
    // The server still has the old /b.txt, so its entry remains a change to be sent by a later
    // update.
    EXPECT_EQ(file_changed, f.s->files_last->diff);
    EXPECT_EQ(0, f.s->files_last->updated);
    EXPECT_EQ(1, f.s->files->updated);
}

// After the old copy was deleted, a failed upload leaves nothing on the server: the record
// must not keep claiming the old copy, or every later update would fail on its deletion.
TEST(EngineUpdate, NooverwriteUploadFailingAfterTheDeleteForgetsTheOldCopy) {
    update_fixture f;
    f.s->nooverwrite = 1;
    f.file("/a.txt", file_changed);
    fake.failing.insert("upload " + f.root / "a.txt" + " r/a.txt");
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    // As file_new without the updated mark the entry has no server copy to record, which is why
    // the state file comes out empty.
    EXPECT_EQ(file_new, f.s->files->diff);
    EXPECT_EQ(0, f.s->files->updated);
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
    EXPECT_EQ("", read_file(f.s->state_path));
}

TEST(EngineUpdate, PermissionsRule) {
    // perms_exec asks for a chmod only when the file is executable, so 0644 gets none and 0750
    // does, while perms_all asks for 0640 as well. The call carries just the permission bits in
    // octal: 0100750 becomes 750.
    struct {
        int perms;
        mode_t mode;
        bool chmod_fails;
        const char* chmod_call;  // nullptr: none expected
        int updated;
    } cases[] = {
        {perms_ignore, 0100755, false, nullptr, 1},
        {perms_exec, 0100644, false, nullptr, 1},
        {perms_exec, 0100750, false, "chmod r/x 750", 1},
        {perms_all, 0100640, false, "chmod r/x 640", 1},
        {perms_all, 0100640, true, "chmod r/x 640", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        update_fixture f;
        f.s->perms = c.perms;
        f.file("/x", file_new, c.mode);
        if (c.chmod_fails) fake.failing.insert(c.chmod_call);
        EXPECT_EQ(c.chmod_fails ? ENGINE_ERRORS : ENGINE_OK, f.update());
        log_t expected{"upload " + f.root / "x" + " r/x"};
        if (c.chmod_call) expected.push_back(c.chmod_call);
        expected.push_back("finish");
        EXPECT_EQ(expected, f.calls());
        EXPECT_EQ(c.updated, f.s->files->updated);
        // Upload and chmod share one "end" callback, sent after both. A failed chmod therefore
        // fails the whole step and leaves the entry not updated, although the content has arrived.
        EXPECT_EQ(c.chmod_fails ? "end /x new failed: fake failure" : "end /x new ok",
                  fake.log[fake.log.size() - 2]);
    }
}

// Safe uploads: the temporary name gets the content and the permissions, then is renamed
// over the target (with nooverwrite the old copy goes just before the rename). A failure
// at any step leaves the record not updated: as it was when the server refused the step
// that touches the target, uncertain when that step may have happened, and no longer
// claiming the old copy once that is known to be gone.
TEST(EngineUpdate, SafeUploadSteps) {
    const std::string tmp = "r/parvolen-tmp.x";
    struct {
        const char* tag;
        int diff;
        int perms;
        int nooverwrite;
        const char* failing;  // the call that fails, or nullptr
        bool cut;             // it fails with its outcome unknown
        std::vector<std::string> calls;
        int updated;
        int diff_after;
        int uncertain;
    } cases[] = {
        {"new", file_new, perms_ignore, 0, nullptr, false, {"upload", "move r/x"}, 1, file_new, 0},
        {"changed with permissions", file_changed, perms_all, 0, nullptr, false,
         {"upload", "chmod 640", "move r/x"}, 1, file_changed, 0},
        {"upload fails", file_changed, perms_all, 0, "upload", false, {"upload"}, 0,
         file_changed, 0},
        {"upload cut", file_changed, perms_all, 0, "upload", true, {"upload"}, 0, file_changed,
         0},
        {"chmod fails", file_changed, perms_all, 0, "chmod 640", false,
         {"upload", "chmod 640"}, 0, file_changed, 0},
        {"rename refused", file_changed, perms_ignore, 0, "move r/x", false,
         {"upload", "move r/x"}, 0, file_changed, 0},
        {"rename cut", file_changed, perms_ignore, 0, "move r/x", true, {"upload", "move r/x"},
         0, file_changed, 1},
        {"nooverwrite", file_changed, perms_ignore, 1, nullptr, false,
         {"upload", "delete r/x", "move r/x"}, 1, file_changed, 0},
        {"nooverwrite, refused deletion", file_changed, perms_ignore, 1, "delete r/x", false,
         {"upload", "delete r/x"}, 0, file_changed, 0},
        {"nooverwrite, deletion cut", file_changed, perms_ignore, 1, "delete r/x", true,
         {"upload", "delete r/x"}, 0, file_changed, 1},
        {"nooverwrite, rename refused", file_changed, perms_ignore, 1, "move r/x", false,
         {"upload", "delete r/x", "move r/x"}, 0, file_new, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        update_fixture f;
        f.s->safe_upload = 1;
        f.s->perms = c.perms;
        f.s->nooverwrite = c.nooverwrite;
        f.file("/x", c.diff, 0100640);
        // Short names in the table; the real calls name the temporary path in full.
        auto full = [&](const std::string& call) {
            if (call == "upload") return "upload " + f.root / "x" + " " + tmp;
            if (call == "chmod 640") return "chmod " + tmp + " 640";
            if (call == "move r/x") return "move " + tmp + " r/x";
            return call;
        };
        if (c.failing) (c.cut ? fake.cut : fake.failing).insert(full(c.failing));
        EXPECT_EQ(c.failing ? ENGINE_ERRORS : ENGINE_OK, f.update());
        log_t expected;
        for (const std::string& call : c.calls) expected.push_back(full(call));
        expected.push_back("finish");
        EXPECT_EQ(expected, f.calls());
        EXPECT_EQ(c.updated, f.s->files->updated);
        EXPECT_EQ(c.diff_after, f.s->files->diff);
        EXPECT_EQ(c.uncertain, f.s->files->uncertain);
        // Whatever failed after the temporary copy was begun, the state file names that
        // copy as uncertain, so that it cannot stay on the server unrecorded.
        std::string error;
        ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
        const std::string state = read_file(f.s->state_path);
        EXPECT_EQ(c.failing != nullptr,
                  state.find("/parvolen-tmp.x\t0\t-1\tuncertain\t-1\n") != std::string::npos)
            << state;
    }
}

// An upload in place that the server refused at once leaves the old copy: the record stays
// as it was. One cut off midway leaves neither copy for certain: the record is written as
// uncertain, with the new copy's size as what would show it done.
TEST(EngineUpdate, FailedUploadInPlaceKeepsOrDoubtsTheRecord) {
    update_fixture f;
    site_entry& a = f.file("/a.txt", file_changed);
    site_entry& b = f.file("/b.txt", file_changed);
    site_entry& n = f.file("/n.txt", file_new);
    for (site_entry* e : {&a, &b, &n}) {
        e->remote_mtime = 100;
        e->remote_size = 3;
        e->local_mtime = 200;
        e->local_size = 5;
    }
    fake.failing.insert("upload " + f.root / "a.txt" + " r/a.txt");
    fake.cut.insert("upload " + f.root / "b.txt" + " r/b.txt");
    fake.cut.insert("upload " + f.root / "n.txt" + " r/n.txt");
    f.opt.keep_going = 1;
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_EQ(file_changed, a.diff);
    EXPECT_EQ(0, a.uncertain);
    EXPECT_EQ(1, b.uncertain);
    EXPECT_EQ(1, n.uncertain);
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
    EXPECT_EQ(
        "/a.txt\t100\t3\n"
        "/b.txt\t200\t-1\tuncertain\t5\n"
        "/n.txt\t200\t-1\tuncertain\t5\n",
        read_file(f.s->state_path));
}

TEST(EngineUpdate, FailedMoveKeepsRecordNotUpdated) {
    update_fixture f;
    site_entry& m = f.moved("/b/m.txt", "/a/m.txt");
    fake.failing.insert("move r/a/m.txt r/b/m.txt");
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_EQ(0, m.updated);
    // A failed move is not replaced by an upload to the new place.
    EXPECT_EQ((log_t{"move r/a/m.txt r/b/m.txt", "finish"}), f.calls());
}

TEST(EngineUpdate, UpdateTraces) {
    update_fixture f;
    f.opt.prompting = 1;
    f.dir("/d", file_new);
    f.file("/n", file_new);
    f.file("/bad", file_new);
    f.file("/c-declined", file_changed);
    f.file("/u", file_unchanged);
    f.moved("/b/m", "/a/m");
    // The first answer declines /d in the directory pass. The others go to /n, /bad, /c-declined
    // and /b/m; /u is unchanged and takes none.
    fake.answers = {0, 1, 1, 0, 1};
    fake.failing.insert("upload " + f.root / "bad" + " r/bad");
    f.opt.keep_going = 1;
    debug_mask = DBG_UPDATE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    std::string err = testing::internal::GetCapturedStderr();
    // The mask is global, so it is put back before the checks; otherwise later tests would go on
    // tracing.
    debug_mask = 0;
    // The file pass walks the whole list, so /d shows up with "loop start." alone. The declined
    // change has no "loop end." either, because the loop moves on before reaching it.
    EXPECT_EQ(
        "update_files entry.\n"
        "loop start.\n"                                              // /d
        "loop start.\nfile_new.\nfile_upload success.\nloop end.\n"  // /n
        "loop start.\nfile_new.\nfile_upload failed.\nloop end.\n"   // /bad
        "loop start.\nfile_changed.\n"                               // declined
        "loop start.\nfile ignored.\nloop end.\n"                    // /u
        "loop start.\nfile_moved.\nloop end.\n"                      // /b/m
        "update_files exit.\n",
        err);
}

TEST(EngineUpdate, SignalStopsAtOnceAndRecordsOnlyWhatWasDone) {
    update_fixture f;
    f.file("/a", file_new);
    f.file("/b", file_new);
    f.file("/c", file_new);
    f.dir("/gone", file_deleted);
    // The transfer of /b is cut short by the signal.
    fake.signal_at = "upload " + f.root / "b" + " r/b";
    // Set to show that a signal overrides it: neither /c nor the removal of /gone is tried.
    f.opt.keep_going = 1;
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_EQ(
        (log_t{"upload " + f.root / "a" + " r/a", "upload " + f.root / "b" + " r/b", "finish"}),
        f.calls());
    EXPECT_EQ((log_t{"/a:2", "/b:2", "/c:2", "/gone:3"}), list_summary(*f.s));
    site_entry* a = f.s->files.get();
    EXPECT_EQ(1, a->updated);
    // /b was cut short, so it is not marked even though its upload had begun. A later update sends
    // it again, along with /c, which was never reached.
    EXPECT_EQ(0, a->next->updated);
    EXPECT_EQ(0, a->next->next->updated);
    EXPECT_EQ(1, f.s->needs_update);
}

TEST(EngineUpdate, SignalAfterACompletedStepKeepsThatStepButSkipsItsChmod) {
    for (int perms : {perms_ignore, perms_all}) {
        SCOPED_TRACE(perms);
        update_fixture f;
        f.s->perms = perms;
        f.file("/a", file_new);
        f.file("/b", file_new);
        fake.signal_at = "upload " + f.root / "a" + " r/a";
        fake.signal_call_result = 0;  // the upload itself completed
        // The one step that ran succeeded, but /b was left undone, so the run still reports
        // errors.
        EXPECT_EQ(ENGINE_ERRORS, f.update());
        EXPECT_EQ((log_t{"upload " + f.root / "a" + " r/a", "finish"}), f.calls());
        // Without the chmod it asks for, the file is not yet as the site wants it.
        EXPECT_EQ(perms == perms_ignore ? 1 : 0, f.s->files->updated);
    }
}

TEST(EngineUpdate, SignalWhileAskingStops) {
    update_fixture f;
    f.opt.prompting = 1;
    f.file("/a", file_new);
    f.file("/b", file_new);
    fake.answers = {1, 1};
    // The callback returns 0, the same value as a plain no, which alone would let the update end
    // as ENGINE_OK. The engine has to look at the signal after asking to tell the two apart.
    f.guard.ui.confirm_change = [](const site_entry&) {
        caught_signal = SIGINT;  // the read of the answer is interrupted
        return 0;
    };
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_EQ((log_t{"finish"}), f.calls());
}

TEST(ConnectSite, HandsOnSettingsAndHosts) {
    fake_guard guard;
    temp_dir root("root"), state("state");
    auto s = make_site(root, state);
    s->ftp_pasv = 0;
    s->http_limit = 1;
    std::unique_ptr<remote_session> session;
    EXPECT_EQ(0, connect_site(*s, guard.ui.net, session));
    EXPECT_NE(nullptr, session);
    EXPECT_EQ(0, fake.params.ftp_pasv);
    EXPECT_EQ(1, fake.params.http_limit);
    EXPECT_EQ("site", fake.params.site_name);
    EXPECT_FALSE(fake.params.proxy);
    // Both switches are turned the other way for the second connection, so a fixed value in place
    // of the site's setting would fail one of the two rounds.
    s->ftp_pasv = 1;
    s->http_limit = 0;
    s->proxy_server = "proxy.test";
    s->proxy_port = 3128;
    EXPECT_EQ(0, connect_site(*s, guard.ui.net, session));
    EXPECT_EQ(1, fake.params.ftp_pasv);
    EXPECT_EQ(0, fake.params.http_limit);
    ASSERT_TRUE(fake.params.proxy);
    EXPECT_EQ("proxy.test", fake.params.proxy->hostname);
    // The proxy shows up only once proxy_server is set. Replacing the first session with the
    // second adds no "finish" of its own to the log.
    EXPECT_EQ(
        (log_t{"init r/ example.test:21 fred", "init r/ example.test:21 fred via proxy.test:3128"}),
        fake.log);
}

TEST(EngineUpdate, MaintainedLinksFromTheTreeToTheStateFile) {
    update_fixture f;
    f.s->symlinks = sym_maintain;
    ASSERT_EQ(0, ::symlink("index.html", (f.root / "home").c_str()));
    ASSERT_EQ(0, ::symlink("../up", (f.root / "back").c_str()));
    // Each run drops the previous site and reads a fresh one from the same root and state
    // directories, so all it knows of earlier runs is what they wrote to the state file. The
    // symlinks setting has to be made before the read, as it decides how links in the tree are
    // taken.
    auto run = [&] {
        fake.log.clear();
        f.s = make_site(f.root, f.state);
        f.s->symlinks = sym_maintain;
        site_read_state(*f.s, {});
        int result = f.update();
        std::string error;
        EXPECT_EQ(0, site_write_state(*f.s, &error)) << error;
        return result;
    };
    // Created with their targets, and recorded as link lines.
    EXPECT_EQ(ENGINE_OK, run());
    log_t made = f.calls();
    // A directory scan yields names in no fixed order, so the calls are sorted before the
    // comparison, and the state text is searched for each line rather than compared whole.
    std::sort(made.begin(), made.end());
    EXPECT_EQ((log_t{"finish", "link_create r/back ../up", "link_create r/home index.html"}), made);
    std::string text = read_file(f.s->state_path);
    EXPECT_NE(std::string::npos, text.find("/home\tlink\tindex.html\n")) << text;
    EXPECT_NE(std::string::npos, text.find("/back\tlink\t../up\n")) << text;

    // A new target changes the link, a removed link goes, an unchanged one stays.
    ::unlink((f.root / "home").c_str());
    // symlink() fails on a name that exists, so the old link had to be removed first.
    ASSERT_EQ(0, ::symlink("other.html", (f.root / "home").c_str()));
    ::unlink((f.root / "back").c_str());
    EXPECT_EQ(ENGINE_OK, run());
    made = f.calls();
    std::sort(made.begin(), made.end());
    EXPECT_EQ((log_t{"finish", "link_change r/home other.html", "link_delete r/back"}), made);
    // The line for /back is gone because its deletion was carried out, and /home has its new
    // target.
    EXPECT_EQ("/home\tlink\tother.html\n", read_file(f.s->state_path));
    EXPECT_EQ(ENGINE_OK, run());
    EXPECT_EQ((log_t{"finish"}), f.calls());  // nothing left to change
}

// A server that keeps no links is named once per run, after the first refused link; every
// link still ends as a failed change of its own, and the later passes wait as for any
// failure.
TEST(EngineUpdate, ServerWithoutLinksIsToldOnce) {
    update_fixture f;
    f.s->symlinks = sym_maintain;
    f.link("/l1", file_new);
    f.link("/l2", file_changed);
    f.link("/l3", file_new);
    f.dir("/old", file_deleted);
    fake.error_text = "HTTP/1.1 501 Method Not Implemented";
    for (const char* call : {"link_create r/l1 target", "link_change r/l2 target",
                             "link_create r/l3 target"})
        fake.failing_with[call] = DRIVER_NO_LINKS;
    f.guard.ui.links_refused = [](const site& s, const std::string& answer) {
        fake.log.push_back("links refused by " + s.name + ": " + answer);
    };
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    const std::string failed = " failed: HTTP/1.1 501 Method Not Implemented";
    EXPECT_EQ((log_t{"init r/ example.test:21 fred", "begin /l1 new",
                     "link_create r/l1 target", "end /l1 new" + failed,
                     "links refused by site: HTTP/1.1 501 Method Not Implemented",
                     "begin /l2 changed", "link_change r/l2 target", "end /l2 changed" + failed,
                     "begin /l3 new", "link_create r/l3 target", "end /l3 new" + failed,
                     "finish"}),
              fake.log);
    EXPECT_EQ(1, f.s->needs_update);
}

TEST(EngineUpdate, NoLinkIsMadeWithoutATarget) {
    update_fixture f;
    f.s->symlinks = sym_maintain;
    // A target that is absent and one that is empty are treated alike, for a new link as for a
    // changed one: no call is made, and the update does not count it as an error.
    f.link("/none", file_new).local_link.reset();
    f.link("/empty", file_changed).local_link = "";
    f.link("/fine", file_new);
    EXPECT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ((log_t{"link_create r/fine target", "finish"}), f.calls());
}

// At the start of an update every uncertain record is settled by asking the server about
// its path: the expected copy there settles it as done, nothing there drops it (a local
// file then goes up as new), anything else (or no clear answer) leaves the change to be
// made again, the old copy deleted first under nooverwrite.
TEST(EngineUpdate, UncertainRecordsAreSettledFirst) {
    update_fixture f;
    f.s->nooverwrite = 1;
    auto uncertain = [&](const std::string& rel, int diff, long expect_size) -> site_entry& {
        site_entry& e = f.file(rel, diff);
        e.uncertain = 1;
        e.expect_mtime = 200;
        e.expect_size = expect_size;
        e.remote_size = -1;
        e.local_mtime = 200;
        e.local_size = 5;
        return e;
    };
    uncertain("/done.txt", file_changed, 5);
    uncertain("/gone.txt", file_changed, 5);
    uncertain("/other.txt", file_changed, 5);
    uncertain("/silent.txt", file_changed, 5);
    uncertain("/dropped.txt", file_deleted, 5);
    uncertain("/kept.txt", file_deleted, 7);
    // The temporary copy of a safe upload cut short: no size settles it, so it goes.
    uncertain("/parvolen-tmp.t.txt", file_deleted, -1);
    site_entry& d = f.dir("/d", file_new);
    d.uncertain = 1;
    fake.remote["r/done.txt"] = remote_stat{1, 0, 5};
    fake.remote["r/other.txt"] = remote_stat{1, 0, 9};
    fake.remote["r/kept.txt"] = remote_stat{1, 0, 7};
    fake.remote["r/parvolen-tmp.t.txt"] = remote_stat{1, 0, 5};
    fake.remote["r/d"] = remote_stat{1, 1, -1};
    fake.stat_fails.insert("r/silent.txt");
    EXPECT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ((log_t{
                  "stat r/done.txt",
                  "stat r/gone.txt",
                  "stat r/other.txt",
                  "stat r/silent.txt",
                  "stat r/dropped.txt",
                  "stat r/kept.txt",
                  "stat r/parvolen-tmp.t.txt",
                  "stat dir r/d",
                  "delete r/kept.txt",
                  "delete r/parvolen-tmp.t.txt",
                  "upload " + f.root / "gone.txt" + " r/gone.txt",
                  "delete r/other.txt",
                  "upload " + f.root / "other.txt" + " r/other.txt",
                  "delete r/silent.txt",
                  "upload " + f.root / "silent.txt" + " r/silent.txt",
                  "finish",
              }),
              f.calls());
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
    EXPECT_EQ(
        "/done.txt\t200\t5\n/gone.txt\t200\t5\n/other.txt\t200\t5\n/silent.txt\t200\t5\n"
        "/d\tdir\n",
        read_file(f.s->state_path));
}

// The server said nothing clear, and the update stopped before the change was made again:
// the record is written back as uncertain, with what would settle it.
TEST(EngineUpdate, UnsettledRecordStaysUncertain) {
    update_fixture f;
    site_entry& e = f.file("/a.txt", file_changed);
    e.uncertain = 1;
    e.expect_mtime = 200;
    e.expect_size = 5;
    e.remote_size = -1;
    fake.stat_fails.insert("r/a.txt");
    fake.failing.insert("upload " + f.root / "a.txt" + " r/a.txt");
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
    EXPECT_EQ("/a.txt\t200\t-1\tuncertain\t5\n", read_file(f.s->state_path));
}

// A deletion or a move whose outcome is unknown puts every place it concerns in doubt; one
// the server refused leaves the records as they were.
TEST(EngineUpdate, DeletionsAndMovesCutShortAreUncertain) {
    update_fixture f;
    f.s->checkmoved = 1;
    site_entry& del = f.file("/del.txt", file_deleted);
    del.remote_mtime = 100;
    del.remote_size = 3;
    site_entry& refused = f.file("/refused.txt", file_deleted);
    refused.remote_mtime = 100;
    refused.remote_size = 3;
    site_entry& m = f.moved("/b/m.txt", "/a/m.txt");
    m.old->remote_mtime = 50;
    m.old->remote_size = 4;
    fake.cut.insert("delete r/del.txt");
    fake.failing.insert("delete r/refused.txt");
    fake.cut.insert("move r/a/m.txt r/b/m.txt");
    f.opt.keep_going = 1;
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
    EXPECT_EQ(
        "/del.txt\t100\t-1\tuncertain\t3\n"
        "/refused.txt\t100\t3\n"
        "/b/m.txt\t50\t-1\tuncertain\t4\n"
        "/a/m.txt\t50\t-1\tuncertain\t4\n",
        read_file(f.s->state_path));
}

// An entry whose kind changed since the last run: the old kind goes from the server
// (a directory with what it held, deepest first), then the new kind is made. Under
// nodelete only a link goes; anything else cannot be replaced, which a warning says.
TEST(EngineUpdate, KindChangesRemoveTheOldKindFirst) {
    struct {
        const char* tag;
        const char* from;  // "file", "dir", "link"
        const char* to;
        int symlinks;
        int nodelete;
        std::vector<std::string> calls;  // "UP" is the upload of /x
        bool warned;
    } cases[] = {
        {"file to dir", "file", "dir", sym_follow, 0, {"delete r/x", "mkdir r/x"}, false},
        {"dir to file", "dir", "file", sym_follow, 0, {"delete r/x/in", "rmdir r/x", "UP"}, false},
        {"file to link", "file", "link", sym_maintain, 0,
         {"delete r/x", "link_create r/x target"}, false},
        {"link to file", "link", "file", sym_maintain, 0, {"link_delete r/x", "UP"}, false},
        {"link to file, followed now", "link", "file", sym_follow, 0, {"link_delete r/x", "UP"},
         false},
        {"dir to link", "dir", "link", sym_maintain, 0,
         {"delete r/x/in", "rmdir r/x", "link_create r/x target"}, false},
        {"link to dir", "link", "dir", sym_maintain, 0, {"link_delete r/x", "mkdir r/x"}, false},
        {"file to dir under nodelete", "file", "dir", sym_follow, 1, {}, true},
        {"dir to file under nodelete", "dir", "file", sym_follow, 1, {}, true},
        {"link to dir under nodelete", "link", "dir", sym_maintain, 1,
         {"link_delete r/x", "mkdir r/x"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tag);
        update_fixture f;
        f.s->symlinks = c.symlinks;
        f.s->nodelete = c.nodelete;
        auto add = [&](const std::string& kind, int diff) {
            if (kind == "dir") return &f.dir("/x", diff);
            if (kind == "link") return &f.link("/x", diff);
            return &f.file("/x", diff);
        };
        add(c.from, file_deleted);
        if (std::string(c.from) == "dir") f.file("/x/in", file_deleted);
        add(c.to, file_new);
        EXPECT_EQ(ENGINE_OK, f.update());
        log_t expected;
        for (const std::string& call : c.calls)
            expected.push_back(call == "UP" ? "upload " + f.root / "x" + " r/x" : call);
        expected.push_back("finish");
        EXPECT_EQ(expected, f.calls());
        EXPECT_EQ(c.warned ? 1u : 0u, fake.warnings.size());
        auto named = [](const std::string& kind) { return kind == "dir" ? "directory" : kind; };
        if (c.warned && !fake.warnings.empty()) {
            EXPECT_EQ("Warning: /x is a " + named(c.to) + " now, but nodelete keeps the " +
                          named(c.from) + " on the server: it cannot be replaced",
                      fake.warnings[0]);
        }
        // What the server holds is what the state file says: one line for /x at most.
        std::string error;
        ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
        const std::string state = read_file(f.s->state_path);
        EXPECT_EQ(state.find("/x\t"), state.rfind("/x\t")) << state;
    }
}
