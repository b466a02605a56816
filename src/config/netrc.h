#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

struct netrc_entry {
    std::optional<std::string> machine;  // none for the "default" entry
    std::string login;
    std::optional<std::string> password;
};

// Results of netrc_read.
constexpr int NETRC_OK = 0;
constexpr int NETRC_UNREADABLE = 1;
constexpr int NETRC_UNPARSABLE = 2;

/// Reads the netrc file at path into out (the entries with a login). 0, also for a file
/// with no entries (empty, only comments, no login); 1 when it cannot be read; 2 when it
/// gives no entry and holds words that are not netrc (an unknown word, a value before any
/// machine, a keyword without its value). Warnings go to standard error.
[[nodiscard]] int netrc_read(const std::string& path, std::vector<netrc_entry>& out);
/// netrc_read on a stream already open; path only names the file in warnings.
[[nodiscard]] int netrc_read_stream(std::FILE* f, const std::string& path,
                                    std::vector<netrc_entry>& out);
/// Reads a netrc file. Empty when it cannot be opened or holds no entry with a login.
/// Warnings go to standard error.
std::vector<netrc_entry> netrc_parse(const std::string& path);
/// Reads netrc text from a stream already open; path only names the file in warnings.
std::vector<netrc_entry> netrc_parse_stream(std::FILE* f, const std::string& path);
/// First entry that is a default entry or whose machine equals host, or nullptr.
const netrc_entry* netrc_find(const std::vector<netrc_entry>& entries, const std::string& host);
