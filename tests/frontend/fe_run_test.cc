/*
 * Pins down the closing line and the status that fe_verdict and fe_verify_verdict give for an
 * engine result. Both tests walk a table: for each row they set flatlist, capture standard output
 * around one call, and compare the status and the whole text. flatlist and progname are globals
 * shared with the code under test, so a test sets them before its calls and puts them back to 0
 * and empty at the end. The checks are EXPECT, not ASSERT, so a failing row neither hides later
 * rows nor skips that reset.
 */
#include "frontend/fe_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/site_check.h"
#include "frontend/fe_settings.h"
#include "sites/engine.h"
#include "sites/site_verify.h"

namespace {

struct verdict_case {
    int mode;
    int flat;
    int result;
    // Empty means that nothing at all may be printed, not even the "pv: " prefix.
    std::string out;  // after "pv: "
    int status;
};

TEST(FeVerdict, EveryModeAndOutcome) {
    // The status depends on the mode as well as the result: ENGINE_LOGIN_FAILED gives 4 in
    // mode_synch but 2 in mode_fetch and mode_update, and ENGINE_LOOKUP_FAILED gives 1 in
    // mode_synch but 2 in the other two.
    const std::vector<verdict_case> cases = {
        {mode_list, 0, 1, "The remote site needs updating.\n", 1},
        {mode_list, 0, 0, "The remote site does not need updating.\n", 0},
        {mode_list, 1, 1, "", 1},
        {mode_list, 1, 0, "", 0},
        {mode_synch, 0, ENGINE_OK, "Synchronize completed successfully\n", 0},
        {mode_synch, 0, ENGINE_ERRORS, "Errors occurred while synchronizing the local site.\n", 1},
        {mode_synch, 0, ENGINE_LOOKUP_FAILED, "Error: Could not resolve remote hostname.\n", 1},
        {mode_synch, 0, ENGINE_CONNECT_FAILED, "Error: Could not connect to remote host.\n", 2},
        {mode_synch, 0, ENGINE_LOGIN_FAILED, "Error: Could not authorise user on server.\n", 4},
        {mode_synch, 0, ENGINE_PROXY_LOGIN_FAILED, "Error: Could not authorise user on proxy.\n",
         4},
        {mode_fetch, 0, ENGINE_OK, "Fetch completed successfully.\n", 0},
        {mode_fetch, 0, ENGINE_LOOKUP_FAILED, "Error: Could not resolve remote hostname.\n", 2},
        {mode_fetch, 0, ENGINE_CONNECT_FAILED, "Error: Could not connect to remote host.\n", 2},
        {mode_fetch, 0, ENGINE_LOGIN_FAILED, "Error: Could not authorise user on server.\n", 2},
        {mode_fetch, 0, ENGINE_PROXY_LOGIN_FAILED, "Error: Could not authorise user on proxy.\n",
         2},
        {mode_fetch, 0, ENGINE_LISTING_FAILED, "Failed to fetch file listing.\n", -1},
        {mode_fetch, 0, site_unsupported, "Fetch mode unsupported for WebDAV.\n", -1},
        {mode_update, 0, ENGINE_OK, "Remote site updated successfully.\n", 0},
        {mode_update, 0, ENGINE_LOOKUP_FAILED, "Error: Could not resolve remote hostname.\n", 2},
        {mode_update, 0, ENGINE_CONNECT_FAILED, "Error: Could not connect to remote host.\n", 2},
        {mode_update, 0, ENGINE_LOGIN_FAILED, "Error: Could not authorise user on server.\n", 2},
        {mode_update, 0, ENGINE_PROXY_LOGIN_FAILED, "Error: Could not authorise user on proxy.\n",
         2},
        {mode_update, 0, ENGINE_ERRORS, "Errors occurred while updating remote site.\n", 1},
        {mode_catchup, 0, 0, "All the files and and directories are marked as updated remotely.\n",
         0},
        {mode_init, 0, 0, "All the files and directories are marked as NOT updated remotely.\n", 0},
    };
    progname = "pv";
    for (const auto& c : cases) {
        flatlist = c.flat;
        testing::internal::CaptureStdout();
        int status = fe_verdict(c.mode, c.result, "WebDAV");
        std::string out = testing::internal::GetCapturedStdout();
        // Names the failing row by mode and result. flat is left out, so a list row with flat 1
        // carries the same label as its flat 0 twin.
        std::string what = std::to_string(c.mode) + "/" + std::to_string(c.result);
        EXPECT_EQ(c.status, status) << what;
        EXPECT_EQ(c.out.empty() ? "" : "pv: " + c.out, out) << what;
    }
    flatlist = 0;
    progname.clear();
}

TEST(FeVerdict, VerifyInStepOutOfStepOrUnread) {
    verify_result in_step;
    // One missing file, entered both in the list and in its count, so the record agrees with
    // itself whichever of the two the verdict reads.
    verify_result drift;
    drift.findings.push_back(verify_finding{verify_missing, "/a.html", 0, 0, 0, 0});
    drift.count[verify_missing] = 1;
    struct verify_case {
        int flat;
        int result;
        // Null in the rows where the engine failed: there is no comparison to look at, and result
        // alone must decide. The others point at the locals above, which outlive the table.
        const verify_result* found;
        std::string out;  // after "pv: "
        int status;
    };
    // flat silences only the two lines about matching; a failed connection is still reported with
    // flat 1. Status 1 is kept for a real difference, and every failure to compare gives 2.
    const std::vector<verify_case> cases = {
        {0, ENGINE_OK, &in_step, "The remote site matches the state file.\n", 0},
        {0, ENGINE_OK, &drift, "The remote site does not match the state file.\n", 1},
        {1, ENGINE_OK, &in_step, "", 0},
        {1, ENGINE_OK, &drift, "", 1},
        {0, ENGINE_LOOKUP_FAILED, nullptr, "Error: Could not resolve remote hostname.\n", 2},
        {1, ENGINE_CONNECT_FAILED, nullptr, "Error: Could not connect to remote host.\n", 2},
        {0, ENGINE_LOGIN_FAILED, nullptr, "Error: Could not authorise user on server.\n", 2},
        {0, ENGINE_PROXY_LOGIN_FAILED, nullptr, "Error: Could not authorise user on proxy.\n", 2},
        {0, ENGINE_LISTING_FAILED, nullptr, "Failed to fetch file listing.\n", 2},
        {0, site_unsupported, nullptr, "Verify mode unsupported for WebDAV.\n", 2},
    };
    progname = "pv";
    for (const auto& c : cases) {
        flatlist = c.flat;
        testing::internal::CaptureStdout();
        int status = fe_verify_verdict(c.result, c.found, "WebDAV");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.status, status) << c.out;
        EXPECT_EQ(c.out.empty() ? "" : "pv: " + c.out, out);
    }
    flatlist = 0;
    progname.clear();
}

}  // namespace
