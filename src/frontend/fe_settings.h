#pragma once

#include "net/net_signal.h"

#include <csignal>
#include <optional>
#include <string>
#include <vector>

struct site;

// Operation modes, in the order of their display names.
enum op_mode {
    mode_none = -1,  // nothing chosen yet; becomes mode_list after option parsing
    mode_list = 0,
    mode_synch,
    mode_fetch,
    mode_update,
    mode_catchup,
    mode_init,
    mode_view,
    mode_verify,
};

constexpr int MAX_SITE_NAMES = 20;

// Process-wide settings: set while the options are parsed, read-only afterwards
// (except current_update_site).
extern int operation_mode;
extern int allsites;
extern int flatlist;
extern int quiet;
extern int keep_going;
extern int prompting;
extern std::optional<std::string> rcfile_path;  // defaulted by startup_paths()
extern std::optional<std::string> storage_dir;  // always ends in '/' once set
extern std::vector<std::string> site_names;
extern std::string progname;
extern site* current_update_site;
extern int connections_option;  // -j/--connections; 0 when not given
extern int checksum_option;     // --checksum: every site compares content
extern int remote_option;       // --remote: list against the server's copy of the state
extern int json_option;         // --json: JSON lines on standard output
extern int lock_wait_option;    // --lock-wait: seconds to wait for another run's lock

/// The connections an update of the site opens: -j when given, else the site's own
/// "connections". Prompting asks one question at a time, so it always runs with one.
int fe_site_connections(const site& s);

