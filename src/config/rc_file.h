#pragma once

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct site;

constexpr int rc_corrupt = 901;
constexpr int RC_LINE_MAX = 5120;  // fgets buffer: longer lines arrive in pieces

/// Number and text (without its line feed) of the line read last.
extern int rc_line;
extern std::string rc_error_context;

/// A connection count as the run-control file and the command line write it: decimal
/// digits only, from MIN_CONNECTIONS to MAX_CONNECTIONS. The count, or 0 for anything else.
[[nodiscard]] int rc_connections_value(const std::string& text);
/// "lock-stale MINUTES": 1 to 10080, or 0 when the text is not such a number.
[[nodiscard]] int rc_minutes_value(const std::string& text);

/// One keyword of the run-control file. The parser accepts no keyword missing here, so the
/// list is also what the manual pages, the README and the completions are checked against.
struct rc_keyword {
    const char* name;
    int takes_value;  // 1: "keyword value"; 0: the keyword stands alone; 2: either
};
/// Every keyword, "site" first.
[[nodiscard]] const std::vector<rc_keyword>& rc_keywords();

/// Reads the run-control file at rcfile_path (none: cannot open) into sites, each site's
/// state file in storage_dir (which ends in '/'). The site's protocol is read; its driver
/// is left for the caller to choose. 0, 900 (cannot open) or 901 (rc_line names the
/// corrupt line).
[[nodiscard]] int rc_read_sites(const std::optional<std::string>& rcfile_path,
                                const std::string& storage_dir,
                                std::vector<std::unique_ptr<site>>& sites);

/// Parses run-control text from a stream already open (used by rc_read_sites and
/// the fuzzer). Same results as rc_read_sites but never 900.
[[nodiscard]] int rc_read_stream(std::FILE* f, const std::string& storage_dir,
                                 std::vector<std::unique_ptr<site>>& sites);
