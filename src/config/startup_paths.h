#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/netrc.h"

constexpr int rc_open_failed = 900;
constexpr int store_open_failed = 904;

extern std::optional<std::string> home_dir;
extern std::optional<std::string> netrc_path;
extern int netrc_present;
extern std::vector<netrc_entry> netrc_entries;

/// Takes HOME and fills in the default paths for the run-control file and the storage
/// directory where they are unset. 1 when HOME is unset and a default is needed.
int startup_paths(std::optional<std::string>& rcfile_path,
                  std::optional<std::string>& storage_dir);
/// Checks that the run-control file and the storage directory exist: 0, 900 or 904.
int config_check(const std::optional<std::string>& rcfile_path,
                 const std::optional<std::string>& storage_dir);
/// True when the file at path can be read by its group or by other users (false when it
/// cannot be examined).
bool config_readable_by_others(const std::string& path);
/// Loads the netrc file when there is one. 1 when it cannot be read or parsed; a file
/// with no entries is not an error.
int netrc_load();
