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

/// Reads a netrc file. Empty when it cannot be opened or holds no entry with a login.
/// Warnings go to standard error.
std::vector<netrc_entry> netrc_parse(const std::string& path);
/// Reads netrc text from a stream already open; path only names the file in warnings.
std::vector<netrc_entry> netrc_parse_stream(std::FILE* f, const std::string& path);
/// First entry that is a default entry or whose machine equals host, or nullptr.
const netrc_entry* netrc_find(const std::vector<netrc_entry>& entries, const std::string& host);
