#pragma once

// Helpers for the site engine's tests: a site over a temporary tree, a fake driver whose
// sessions record every call, and recording front-end callbacks. The fake sessions and
// the callbacks write into one log, so a test sees questions, starts, session calls and
// ends in order.

#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/remote_session.h"
#include "sites/site.h"
#include "test_util.h"

/// What the fake driver and the recording callbacks share.
struct fake_world {
    std::vector<std::string> log;
    int init_result = 0;
    /// Calls that fail, by their log text ("upload /l/a.txt r/a.txt"): refused by the
    /// server, which stays as it was.
    std::set<std::string> failing;
    /// Calls that fail with this result instead (DRIVER_NO_LINKS), by their log text.
    std::map<std::string, int> failing_with;
    /// Calls that fail with their outcome unknown (the connection went after the command
    /// was sent). The call raising signal_at fails so too.
    std::set<std::string> cut;
    /// What path_stat finds, by remote path ("stat r/a.txt" is logged); a path not here
    /// holds nothing. Paths in stat_fails get no clear answer.
    std::map<std::string, remote_stat> remote;
    std::set<std::string> stat_fails;
    /// Answers of confirm_change in order; a no once they run out.
    std::deque<int> answers;
    /// The download writes this content for every file.
    std::string download_content = "remote content";
    /// A call whose log text is this sets caught_signal before it returns.
    std::string signal_at;
    /// Result of the call that raises the signal (0: it completed anyway).
    int signal_call_result = 1;
    /// For fetch_list: what the server lists.
    std::vector<listing_entry> listing;
    std::string error_text = "fake failure";
    /// What the engine warned about, in order.
    std::vector<std::string> warnings;
    /// What the last session was opened with.
    session_params params;
};

extern fake_world fake;
/// The fake driver: every operation present. fake_ops_no_fetch has no listing.
extern const transfer_driver fake_ops;
extern const transfer_driver fake_ops_no_fetch;

/// Resets the world and offers recording callbacks to hand to the engine; clears any
/// caught signal on destruction.
class fake_guard {
public:
    fake_guard();
    ~fake_guard();
    fake_guard(const fake_guard&) = delete;
    fake_guard& operator=(const fake_guard&) = delete;

    /// The recording callbacks; a test may replace one.
    engine_callbacks ui;
};

/// A site whose local root is root + "/" and remote root "r/", with the fake driver and
/// its state file at state + "/site".
std::unique_ptr<site> make_site(const temp_dir& root, const temp_dir& state);

/// A record appended to the list as the state-file reader would make it.
site_entry& add_entry(site& s, const std::string& rel, int diff, int dir = 0);

/// "rel:diff" of every record, head to tail (a moved one as "rel:4<old_rel").
std::vector<std::string> list_summary(const site& s);
