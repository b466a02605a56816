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

    site_entry& file(const std::string& rel, int diff, mode_t mode = 0100644) {
        site_entry& e = add_entry(*s, rel, diff);
        e.mode = mode;
        return e;
    }
    site_entry& dir(const std::string& rel, int diff) { return add_entry(*s, rel, diff, 1); }
    site_entry& moved(const std::string& rel, const std::string& from) {
        site_entry& e = file(rel, file_moved);
        e.old = std::make_unique<site_entry>();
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
            if (line.rfind("begin ", 0) && line.rfind("end ", 0) && line.rfind("ask ", 0) &&
                line.rfind("init ", 0))
                out.push_back(line);
        }
        return out;
    }
    int update() {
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
    EXPECT_EQ((log_t{"link_delete r/l-del", "finish"}), f.calls());
}

TEST(EngineUpdate, LinksOnlyWhenMaintained) {
    update_fixture f;
    f.link("/l-new", file_new);
    EXPECT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ((log_t{"finish"}), f.calls());
}

TEST(EngineUpdate, PromptingDeclines) {
    update_fixture f;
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
    EXPECT_EQ(file_new, f.s->files->diff);
    EXPECT_EQ(0, f.s->files->updated);
    std::string error;
    ASSERT_EQ(0, site_write_state(*f.s, &error)) << error;
    EXPECT_EQ("", read_file(f.s->state_path));
}

TEST(EngineUpdate, PermissionsRule) {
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
        EXPECT_EQ(c.chmod_fails ? "end /x new failed: fake failure" : "end /x new ok",
                  fake.log[fake.log.size() - 2]);
    }
}

// Safe uploads: the temporary name gets the content and the permissions, then is renamed
// over the target (with nooverwrite the old copy goes just before the rename). A failure
// at any step leaves the record not updated; once the old copy may be gone (a failed
// rename) the record no longer claims it.
TEST(EngineUpdate, SafeUploadSteps) {
    const std::string tmp = "r/parvolen-tmp.x";
    struct {
        const char* tag;
        int diff;
        int perms;
        int nooverwrite;
        const char* failing;  // the call that fails, or nullptr
        std::vector<std::string> calls;
        int updated;
        int diff_after;
    } cases[] = {
        {"new", file_new, perms_ignore, 0, nullptr, {"upload", "move r/x"}, 1, file_new},
        {"changed with permissions", file_changed, perms_all, 0, nullptr,
         {"upload", "chmod 640", "move r/x"}, 1, file_changed},
        {"upload fails", file_changed, perms_all, 0, "upload", {"upload"}, 0, file_changed},
        {"chmod fails", file_changed, perms_all, 0, "chmod 640", {"upload", "chmod 640"}, 0,
         file_changed},
        {"rename fails", file_changed, perms_ignore, 0, "move r/x", {"upload", "move r/x"}, 0,
         file_new},
        {"nooverwrite", file_changed, perms_ignore, 1, nullptr,
         {"upload", "delete r/x", "move r/x"}, 1, file_changed},
        {"nooverwrite, refused deletion", file_changed, perms_ignore, 1, "delete r/x",
         {"upload", "delete r/x"}, 0, file_changed},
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
        if (c.failing) fake.failing.insert(full(c.failing));
        EXPECT_EQ(c.failing ? ENGINE_ERRORS : ENGINE_OK, f.update());
        log_t expected;
        for (const std::string& call : c.calls) expected.push_back(full(call));
        expected.push_back("finish");
        EXPECT_EQ(expected, f.calls());
        EXPECT_EQ(c.updated, f.s->files->updated);
        EXPECT_EQ(c.diff_after, f.s->files->diff);
    }
}

// An upload over a changed file that does not complete leaves the server with neither copy
// for certain: the state file stops claiming the old one.
TEST(EngineUpdate, FailedUploadOverAChangedFileForgetsTheOldCopy) {
    update_fixture f;
    f.file("/a.txt", file_changed);
    f.file("/b.txt", file_changed);
    fake.failing.insert("upload " + f.root / "b.txt" + " r/b.txt");
    f.opt.keep_going = 1;
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    const site_entry& a = *f.s->files;
    const site_entry& b = *f.s->files_last;
    EXPECT_EQ("/b.txt", b.rel_local);
    EXPECT_EQ(file_new, b.diff);
    EXPECT_EQ(0, b.updated);
    EXPECT_EQ(file_changed, a.diff);
    EXPECT_EQ(1, a.updated);
}

TEST(EngineUpdate, FailedMoveKeepsRecordNotUpdated) {
    update_fixture f;
    site_entry& m = f.moved("/b/m.txt", "/a/m.txt");
    fake.failing.insert("move r/a/m.txt r/b/m.txt");
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_EQ(0, m.updated);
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
    fake.answers = {0, 1, 1, 0, 1};
    fake.failing.insert("upload " + f.root / "bad" + " r/bad");
    f.opt.keep_going = 1;
    debug_mask = DBG_UPDATE;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    std::string err = testing::internal::GetCapturedStderr();
    debug_mask = 0;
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
    f.opt.keep_going = 1;
    EXPECT_EQ(ENGINE_ERRORS, f.update());
    EXPECT_EQ(
        (log_t{"upload " + f.root / "a" + " r/a", "upload " + f.root / "b" + " r/b", "finish"}),
        f.calls());
    EXPECT_EQ((log_t{"/a:2", "/b:2", "/c:2", "/gone:3"}), list_summary(*f.s));
    site_entry* a = f.s->files.get();
    EXPECT_EQ(1, a->updated);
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
    s->ftp_pasv = 1;
    s->http_limit = 0;
    s->proxy_server = "proxy.test";
    s->proxy_port = 3128;
    EXPECT_EQ(0, connect_site(*s, guard.ui.net, session));
    EXPECT_EQ(1, fake.params.ftp_pasv);
    EXPECT_EQ(0, fake.params.http_limit);
    ASSERT_TRUE(fake.params.proxy);
    EXPECT_EQ("proxy.test", fake.params.proxy->hostname);
    EXPECT_EQ(
        (log_t{"init r/ example.test:21 fred", "init r/ example.test:21 fred via proxy.test:3128"}),
        fake.log);
}

TEST(EngineUpdate, MaintainedLinksFromTheTreeToTheStateFile) {
    update_fixture f;
    f.s->symlinks = sym_maintain;
    ASSERT_EQ(0, ::symlink("index.html", (f.root / "home").c_str()));
    ASSERT_EQ(0, ::symlink("../up", (f.root / "back").c_str()));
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
    std::sort(made.begin(), made.end());
    EXPECT_EQ((log_t{"finish", "link_create r/back ../up", "link_create r/home index.html"}), made);
    std::string text = read_file(f.s->state_path);
    EXPECT_NE(std::string::npos, text.find("/home\tlink\tindex.html\n")) << text;
    EXPECT_NE(std::string::npos, text.find("/back\tlink\t../up\n")) << text;

    // A new target changes the link, a removed link goes, an unchanged one stays.
    ::unlink((f.root / "home").c_str());
    ASSERT_EQ(0, ::symlink("other.html", (f.root / "home").c_str()));
    ::unlink((f.root / "back").c_str());
    EXPECT_EQ(ENGINE_OK, run());
    made = f.calls();
    std::sort(made.begin(), made.end());
    EXPECT_EQ((log_t{"finish", "link_change r/home other.html", "link_delete r/back"}), made);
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
    f.link("/none", file_new).local_link.reset();
    f.link("/empty", file_changed).local_link = "";
    f.link("/fine", file_new);
    EXPECT_EQ(ENGINE_OK, f.update());
    EXPECT_EQ((log_t{"link_create r/fine target", "finish"}), f.calls());
}
