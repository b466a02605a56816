/*
 * Holds the process-wide settings at their defaults until option parsing, and derives a site's
 * connection count from them.
 */
#include "frontend/fe_settings.h"

#include "sites/site.h"

int operation_mode = mode_none;
int allsites = 0;
int flatlist = 0;
int quiet = 0;
int keep_going = 0;
int prompting = 0;
std::optional<std::string> rcfile_path;
std::optional<std::string> storage_dir;
std::vector<std::string> site_names;
std::string progname;
site* current_update_site = nullptr;
int connections_option = 0;
int checksum_option = 0;
int remote_option = 0;
int lock_wait_option = 0;
int json_option = 0;

int fe_site_connections(const site& s) {
    // Tested first, so prompting overrides even an explicit -j.
    if (prompting) return MIN_CONNECTIONS;
    // With -j 4, a site set to 8 gets 4; without -j, 8.
    return connections_option != 0 ? connections_option : s.connections;
}
