/*
 * Checks the exact text the ui_ functions print for a change at several quiet levels, and how
 * ui_confirm_change reads its answer. A test builds a record with fe_make_entry, sets the globals
 * quiet and caught_signal where it needs them, and runs the calls inside captured or ask. A begin
 * call opens an output line and the matching end call finishes it, so the expected texts are
 * halves that join into one line. The globals outlive a test, which is why the fixture resets
 * them, and the confirm tests also swap descriptor 0 for a pipe and back.
 */
#include "frontend/fe_ui.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "fe_test_records.h"
#include "frontend/fe_settings.h"

namespace {

// Google Test allows one capture of standard output at a time, so f must not call captured or ask
// itself.
std::string captured(const std::function<void()>& f) {
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// Sets the quiet level for one test and puts it back.
class FeUi : public testing::Test {
protected:
    // Runs even after a failed check. A caught_signal left set would silence the output that later
    // tests expect.
    void TearDown() override {
        quiet = 0;
        caught_signal = 0;
    }
};

// REMOTE_CHANGES builds its failure texts from this string during static initialisation, which
// follows the order of definition within a file, so ERR has to stay above it.
const std::string ERR = "550 Permission denied";

// One change with its expected texts. The tables further down reuse the fields: for local changes
// they hold the ui_local_ texts, and for questions begin0 holds the prompt while the two end texts
// stay empty.
struct change_case {
    std::string rel;
    int diff;
    int dir;
    std::string old_rel;  // file_moved only
    std::string begin0;   // ui_change_begin at quiet 0
    std::string ok0;      // ui_change_end success at quiet 0
    std::string fail0;    // ui_change_end failure at quiet 0
};

// A move carries its old place as a second record owned by the first; without it there would be no
// source path to print.
std::unique_ptr<site_entry> make(const change_case& c) {
    auto e = fe_make_entry(c.rel, c.diff, c.dir);
    if (c.diff == file_moved) e->old = fe_make_entry(c.old_rel, file_deleted);
    return e;
}

const std::vector<change_case> REMOTE_CHANGES = {
    {"/img", file_new, 1, "", "Creating img/: ", "done.\n", "failed:\n" + ERR + "\n"},
    {"/a/old", file_deleted, 1, "", "Deleting a/old/: ", "done.\n", "failed:\n" + ERR + "\n"},
    {"/a/b.html", file_new, 0, "", "Uploading a/b.html: [", "] done.\n",
     "] failed:\n" + ERR + "\n"},
    {"/c.html", file_changed, 0, "", "Uploading c.html: [", "] done.\n",
     "] failed:\n" + ERR + "\n"},
    {"/d.html", file_deleted, 0, "", "Deleting d.html: ", "done.\n", "failed:\n" + ERR + "\n"},
    {"/b/x.html", file_moved, 0, "/a/x.html", "Moving a/x.html->b/: ", "done.\n",
     "failed:\n" + ERR + "\n"},
    {"/x.html", file_moved, 0, "/a/x.html", "Moving a/x.html->: ", "done.\n",
     "failed:\n" + ERR + "\n"},
};

// A link reads as the file it stands for: made or changed it is uploaded, removed it is
// deleted, and synchronize brings it back as a download.
TEST_F(FeUi, LinksReadAsFiles) {
    struct {
        int diff;
        const char* update;  // begin and successful end of an update
        const char* sync;    // begin and successful end of synchronize
    } cases[] = {
        {file_new, "Uploading l: [] done.\n", "Deleting l: done.\n"},
        {file_changed, "Uploading l: [] done.\n", "Downloading l: [] done.\n"},
        {file_deleted, "Deleting l: done.\n", "Downloading l: [] done.\n"},
    };
    for (const auto& c : cases) {
        auto e = fe_make_entry("/l", c.diff);
        e->link = 1;
        e->local_link = "target";
        e->remote_link = "target";
        quiet = 0;
        // Begin and end share one capture, so the empty bracket pair is checked as the user would
        // see it. The error pointer is null because the change succeeded.
        EXPECT_EQ(c.update, captured([&] {
                      ui_change_begin(*e);
                      ui_change_end(*e, 1, nullptr);
                  }));
        EXPECT_EQ(c.sync, captured([&] {
                      ui_local_begin(*e);
                      ui_local_end(*e, 1, nullptr);
                  }));
    }
}

TEST_F(FeUi, RemoteChangesAtEachQuietLevel) {
    for (const auto& c : REMOTE_CHANGES) {
        auto e = make(c);
        quiet = 0;
        EXPECT_EQ(c.begin0, captured([&] { ui_change_begin(*e); })) << c.rel;
        // Success and failure are both tried on the same record with no new begin between them:
        // the end text must follow from the record, the outcome and the quiet level alone.
        EXPECT_EQ(c.ok0, captured([&] { ui_change_end(*e, 1, nullptr); })) << c.rel;
        EXPECT_EQ(c.fail0, captured([&] { ui_change_end(*e, 0, &ERR); })) << c.rel;

        // Level 1: one short path per change, failures in full; level 2: failures only.
        const std::string failure = "Failed to update " + c.rel + ":\n" + ERR + "\n";
        quiet = 1;
        // substr(1) drops the leading slash, so "/a/b.html" is listed as "a/b.html", while the
        // failure text keeps it. For a move this is the new path.
        EXPECT_EQ(c.rel.substr(1) + "\n", captured([&] { ui_change_begin(*e); })) << c.rel;
        EXPECT_EQ("", captured([&] { ui_change_end(*e, 1, nullptr); })) << c.rel;
        EXPECT_EQ(failure, captured([&] { ui_change_end(*e, 0, &ERR); })) << c.rel;
        // With no begin line shown at these levels, the failure text has to name the file by
        // itself.
        for (int level : {2, 3}) {
            quiet = level;
            EXPECT_EQ("", captured([&] { ui_change_begin(*e); })) << c.rel;
            EXPECT_EQ("", captured([&] { ui_change_end(*e, 1, nullptr); })) << c.rel;
            EXPECT_EQ(failure, captured([&] { ui_change_end(*e, 0, &ERR); })) << c.rel;
        }
    }
}

TEST_F(FeUi, UploadLineWithProgressDots) {
    auto e = fe_make_entry("/a/b.html", file_new);
    std::string out = captured([&] {
        ui_change_begin(*e);
        // Five calls, at 0, 5120, 10240, 15360 and 20480 of 30000 bytes, must give five dots, the
        // first of them before any byte has moved.
        for (int i = 0; i < 5; ++i) ui_transfer_progress(i * 5120L, 30000);
        ui_change_end(*e, 1, nullptr);
    });
    EXPECT_EQ("Uploading a/b.html: [.....] done.\n", out);

    quiet = 1;
    EXPECT_EQ("", captured([] { ui_transfer_progress(0, 0); }));
    EXPECT_EQ("", captured([] { ui_connection_status(conn_connecting); }));
}

TEST_F(FeUi, LocalChangesRunTheOtherWay) {
    // Synchronize undoes the local change: what is new here gets deleted, what was deleted comes
    // back, and a move returns from the new path to the old directory, "b/x.html->a/".
    const std::vector<change_case> cases = {
        {"/img", file_new, 1, "", "Deleting img/: ", "done.\n", "failed:\nNo space\n"},
        {"/gone", file_deleted, 1, "", "Creating gone/: ", "done.\n", "failed:\nNo space\n"},
        {"/a/c.html", file_changed, 0, "", "Downloading a/c.html: [", "] done.\n",
         "] failed:\nNo space\n"},
        {"/d.html", file_deleted, 0, "", "Downloading d.html: [", "] done.\n",
         "] failed:\nNo space\n"},
        {"/n.html", file_new, 0, "", "Deleting n.html: ", "done.\n", "failed:\nNo space\n"},
        {"/b/x.html", file_moved, 0, "/a/x.html", "Moving b/x.html->a/: ", "done.\n",
         "failed:\nNo space\n"},
    };
    const std::string err = "No space";
    for (const auto& c : cases) {
        auto e = make(c);
        quiet = 0;
        EXPECT_EQ(c.begin0, captured([&] { ui_local_begin(*e); })) << c.rel;
        EXPECT_EQ(c.ok0, captured([&] { ui_local_end(*e, 1, nullptr); })) << c.rel;
        EXPECT_EQ(c.fail0, captured([&] { ui_local_end(*e, 0, &err); })) << c.rel;
        // Levels 1 and up: the full path of each change, and a failure named as an
        // update names it at those levels.
        for (int level : {1, 2}) {
            quiet = level;
            // Differs from an update in two ways: the leading slash stays, and the path is still
            // printed at level 2, where ui_change_begin is silent.
            EXPECT_EQ(c.rel + "\n", captured([&] { ui_local_begin(*e); })) << c.rel;
            EXPECT_EQ("", captured([&] { ui_local_end(*e, 1, nullptr); })) << c.rel;
            EXPECT_EQ("Failed to update " + c.rel + ":\nNo space\n",
                      captured([&] { ui_local_end(*e, 0, &err); }))
                << c.rel;
        }
    }
    // An unchanged file has nothing to undo, so even the most talkative level prints nothing.
    auto same = fe_make_entry("/same.html", file_unchanged);
    quiet = 0;
    EXPECT_EQ("", captured([&] { ui_local_begin(*same); }));
}

// Feeds text to descriptor 0 through a pipe for one call of ui_confirm_change, then
// hands back what the call left unread.
class FeConfirm : public FeUi {
protected:
    struct answer {
        int yes;
        std::string out;
        std::string left;
    };
    // The whole input is written before anything reads it, so it must fit in the pipe's buffer;
    // the longest here is 506 bytes. Closing the write end first means that reading past the input
    // meets end of file instead of blocking.
    static answer ask(const site_entry& e, const std::string& input) {
        int fds[2];
        // ASSERT_EQ would not compile here, as it needs a function returning void.
        EXPECT_EQ(0, ::pipe(fds));
        EXPECT_EQ(static_cast<ssize_t>(input.size()), ::write(fds[1], input.data(), input.size()));
        ::close(fds[1]);
        // Keeps the real standard input so that it can be put back. That last dup2 onto 0 also
        // closes the pipe's remaining read end.
        int saved = ::dup(0);
        ::dup2(fds[0], 0);
        ::close(fds[0]);
        answer a;
        testing::internal::CaptureStdout();
        a.yes = ui_confirm_change(e);
        a.out = testing::internal::GetCapturedStdout();
        // Reads the descriptor directly, past any stdio buffer: input that the call took beyond
        // its own line would be missing from left.
        char buf[256];
        ssize_t n;
        while ((n = ::read(0, buf, sizeof buf)) > 0) a.left.append(buf, static_cast<size_t>(n));
        ::dup2(saved, 0);
        ::close(saved);
        return a;
    }
};

TEST_F(FeConfirm, AnswersYesOnlyOnLeadingY) {
    auto e = fe_make_entry("/a.html", file_new);
    // Blanks, tabs and carriage returns before the answer are skipped, but a newline ends it, so
    // "\ny\n" is a no. Only the first letter counts, which makes "no y" a no. A final "y" without
    // a newline is accepted, and end of file is a no.
    const std::vector<std::pair<std::string, int>> cases = {
        {"y\n", 1},      {"Y\n", 1},   {"yes\n", 1},  {"Yes please\n", 1}, {"   y\n", 1},
        {"\t\r y\n", 1}, {"y", 1},     {"n\n", 0},    {"x\n", 0},          {"\n", 0},
        {"", 0},         {"   \n", 0}, {"no y\n", 0}, {"\ny\n", 0},
    };
    for (const auto& [input, yes] : cases)
        EXPECT_EQ(yes, ask(*e, input).yes) << testing::PrintToString(input);
}

TEST_F(FeConfirm, ReadsExactlyOneLine) {
    auto e = fe_make_entry("/a.html", file_new);
    answer a = ask(*e, "  y\nnext answer\n");
    EXPECT_EQ(1, a.yes);
    // The following line must stay in the pipe, or the next question would lose its answer.
    EXPECT_EQ("next answer\n", a.left);

    // A line longer than the part that is looked at is still consumed whole.
    a = ask(*e, "Y" + std::string(500, 'z') + "\nrest");
    EXPECT_EQ(1, a.yes);
    EXPECT_EQ("rest", a.left);
}

TEST_F(FeConfirm, QuestionTexts) {
    // Questions show full paths with the leading slash, unlike the progress lines at level 0.
    const std::vector<change_case> cases = {
        {"/img", file_new, 1, "", "Create /img/? (y/n) ", "", ""},
        {"/img", file_deleted, 1, "", "Delete /img/? (y/n) ", "", ""},
        {"/a/b.html", file_new, 0, "", "Upload /a/b.html? (y/n) ", "", ""},
        {"/c.html", file_changed, 0, "", "Upload /c.html? (y/n) ", "", ""},
        {"/d.html", file_deleted, 0, "", "Delete /d.html? (y/n) ", "", ""},
        {"/b/x.html", file_moved, 0, "/a/x.html", "Move /a/x.html->/b/? (y/n) ", "", ""},
    };
    for (int level : {0, 2}) {  // asked at every level
        quiet = level;
        for (const auto& c : cases) {
            auto e = make(c);
            EXPECT_EQ(c.begin0, ask(*e, "n\n").out) << c.rel;
        }
    }
}

TEST_F(FeUi, SilentOnceASignalIsPending) {
    auto upload = fe_make_entry("/a.html", file_new);
    auto dir = fe_make_entry("/d", file_deleted, 1);
    caught_signal = 2;
    for (int level : {0, 1}) {
        quiet = level;
        // ui_confirm_change is called without ask, so descriptor 0 is still the real standard
        // input here, and a call that read it could wait for a terminal.
        std::string out = captured([&] {
            ui_change_begin(*upload);
            ui_transfer_progress(0, 0);
            ui_change_end(*upload, 0, &ERR);
            ui_local_begin(*dir);
            ui_local_end(*dir, 0, &ERR);
            ui_listing_entry(*dir);
            // No question, no read from standard input, and the answer is no.
            EXPECT_EQ(0, ui_confirm_change(*upload));
        });
        EXPECT_EQ("", out);
    }
}

// What the engine and the drivers report reaches the user as the ui_ functions show it;
// warnings go to standard error after the program name, whatever the quiet level.
TEST_F(FeUi, EngineCallbacksReachTheUser) {
    const engine_callbacks ui = ui_engine_callbacks();
    auto upload = fe_make_entry("/a.html", file_new);
    // The new connection status adds nothing, so the upload line stays open after its first dot.
    EXPECT_EQ("Uploading a.html: [.", captured([&] {
                  ui.change_begin(*upload);
                  ui.net.transfer_progress(0, 10);
                  ui.net.connection_status(conn_connected);
              }));
    progname = "pv";
    for (int level : {0, 2}) {
        quiet = level;
        testing::internal::CaptureStderr();
        // The tab must come through unchanged, and the callback adds the line end that the message
        // lacks.
        ui.net.warning("Warning: skipping /r/a\tb: name holds a tab or line break");
        EXPECT_EQ("pv: Warning: skipping /r/a\tb: name holds a tab or line break\n",
                  testing::internal::GetCapturedStderr());
    }
    // TearDown does not cover progname, so it is cleared by hand.
    progname.clear();
}

}  // namespace
