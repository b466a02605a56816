#include "frontend/fe_run.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/site_check.h"
#include "frontend/fe_settings.h"
#include "sites/engine.h"

namespace {

struct verdict_case {
    int mode;
    int flat;
    int result;
    std::string out;  // after "pv: "
    int status;
};

TEST(FeVerdict, EveryModeAndOutcome) {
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
        {mode_fetch, 0, ENGINE_OK, "Fetch completed successfully.\n", 0},
        {mode_fetch, 0, ENGINE_LOOKUP_FAILED, "Error: Could not resolve remote hostname.\n", 2},
        {mode_fetch, 0, ENGINE_CONNECT_FAILED, "Error: Could not connect to remote host.\n", 2},
        {mode_fetch, 0, ENGINE_LOGIN_FAILED, "Error: Could not authorise user on server.\n", 2},
        {mode_fetch, 0, ENGINE_LISTING_FAILED, "Failed to fetch file listing.\n", -1},
        {mode_fetch, 0, site_unsupported, "Fetch mode unsupported for WebDAV.\n", -1},
        {mode_update, 0, ENGINE_OK, "Remote site updated successfully.\n", 0},
        {mode_update, 0, ENGINE_LOOKUP_FAILED, "Error: Could not resolve remote hostname.\n", 2},
        {mode_update, 0, ENGINE_CONNECT_FAILED, "Error: Could not connect to remote host.\n", 2},
        {mode_update, 0, ENGINE_LOGIN_FAILED, "Error: Could not authorise user on server.\n", 2},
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
        std::string what = std::to_string(c.mode) + "/" + std::to_string(c.result);
        EXPECT_EQ(c.status, status) << what;
        EXPECT_EQ(c.out.empty() ? "" : "pv: " + c.out, out) << what;
    }
    flatlist = 0;
    progname.clear();
}

}  // namespace
