#pragma once

// The JSON lines report (--json): one object per line on the standard output the run
// started with, while everything printed for people goes to standard error instead.
// Readers must ignore fields they do not know; a field keeps its meaning once added.

#include <string>
#include <string_view>

struct site;
struct site_entry;

constexpr int JSON_SCHEMA_VERSION = 1;

/// text as a JSON string, quotes included: '"' and '\\' escaped, control characters as
/// \n, \r, \t, \b, \f or \u00XX, and each byte that is not part of valid UTF-8 as \ufffd
/// (file names are bytes; the report must still parse).
std::string json_string(std::string_view text);

/// One event under construction: {"event":NAME, ...}.
class json_event {
public:
    explicit json_event(const char* name);
    json_event& str(const char* key, std::string_view value);
    json_event& num(const char* key, long long value);
    json_event& boolean(const char* key, bool value);
    json_event& null(const char* key);
    /// Writes the line when the report is on; the event is done with.
    void emit();
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

/// Turns the report on: the JSON lines keep the present standard output, and descriptor 1
/// becomes standard error for everything else. 0, or -1 when the descriptors could not be
/// set up.
int json_start();
bool json_on();

/// "github", "gitlab" or "" from the environment (GITHUB_ACTIONS, GITLAB_CI).
std::string json_ci_name();

/// The change an entry stands for, as the report names it: "upload", "delete", "mkdir",
/// "rmdir", "move", "link", "unlink", "chmod".
const char* json_change_op(const site_entry& e);
