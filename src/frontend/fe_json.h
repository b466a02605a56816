#pragma once

// The JSON lines report (--json): one object per line on the standard output the run
// started with, while everything printed for people goes to standard error instead.
// Readers must ignore fields they do not know; a field keeps its meaning once added.

#include <string>
#include <string_view>
#include <unordered_set>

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

/// The paths (rel_local) whose kind changed since the last run: a record of the old kind
/// left as deleted beside a new record of another kind (a file that became a directory).
std::unordered_set<std::string> json_kind_changes(const site& s);

/// Why a change is made, from the record's own diff state: "uncertain" (a change an
/// earlier run left in doubt, made again), "kind" (its path's kind changed: the old kind
/// goes, the new one comes), else "new", "changed", "deleted" or "moved".
const char* json_change_reason(const site_entry& e, int own_diff, bool kind_changed);

/// The server's numeric reply code at the start of an error text: FTP's "550 ..." or the
/// status of an HTTP status line ("HTTP/1.1 403 Forbidden"); -1 when the text starts with
/// neither (a local error, a lost connection, SFTP's status texts).
int json_reply_code(std::string_view reply);

/// A fatal error as an event: {"event":"error","site":...,"kind":...,"message":...}, with
/// no site for the errors that concern none. message is the text people see, without the
/// program's name and "Error: ".
void json_error(const site* s, const char* kind, std::string_view message);

/// Prints a fatal error for people on the standard output exactly as printf would (the
/// text starts with the program's name and ": "), and reports it as json_error.
void json_print_error(const site* s, const char* kind, const char* fmt, ...)
    __attribute__((format(printf, 3, 4)));
