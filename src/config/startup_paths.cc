#include "config/startup_paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "net/debug_trace.h"

std::optional<std::string> home_dir;
std::optional<std::string> netrc_path;
int netrc_present = 0;
std::vector<netrc_entry> netrc_entries;

int startup_paths(std::optional<std::string>& rcfile_path,
                  std::optional<std::string>& storage_dir) {
    const char* home = std::getenv("HOME");
    netrc_path.reset();
    if (home == nullptr) {
        home_dir.reset();
        // Without a home directory there is no netrc file; -r and -p must say the rest.
        return rcfile_path && storage_dir ? 0 : 1;
    }
    // Joined as text: a HOME ending in "/" gives a doubled slash, which the file system
    // accepts.
    home_dir = home;
    if (!rcfile_path) rcfile_path = *home_dir + "/.parvolenrc";
    if (!storage_dir) storage_dir = *home_dir + "/.parvolen/";
    netrc_path = *home_dir + "/.netrc";
    return 0;
}

namespace {

// Existence only: permission bits are not examined.
bool config_exists(const std::string& path) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return true;
    debug_trace(DBG_RCFILE, "stat failed on %s: %s\n", path.c_str(), std::strerror(errno));
    return false;
}

}  // namespace

int config_check(const std::optional<std::string>& rcfile_path,
                 const std::optional<std::string>& storage_dir) {
    if (!rcfile_path || !config_exists(*rcfile_path)) return rc_open_failed;
    struct stat st;
    // A netrc file that cannot be examined is treated as absent, not as an error.
    netrc_present = netrc_path && ::stat(netrc_path->c_str(), &st) == 0 ? 1 : 0;
    // The storage directory is never created here: the user is told to make it with
    // private permissions.
    if (!storage_dir || !config_exists(*storage_dir)) return store_open_failed;
    return 0;
}

int netrc_load() {
    netrc_entries.clear();
    if (!netrc_present || !netrc_path) return 0;
    return netrc_read(*netrc_path, netrc_entries) == NETRC_OK ? 0 : 1;
}

bool config_readable_by_others(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0;
}
