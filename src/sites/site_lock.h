#pragma once

// The lock a site's updates hold on its server ("lock"): a directory that only one client
// can create, with an owner file inside that names the run holding it and is rewritten
// while the run lasts (the heartbeat).
//
//   parvolen-lock 1
//   token=<unique to the run>
//   host=<host name>   pid=<process id>   started=<unix seconds>   heartbeat=<unix seconds>
//   ci=<the CI job's address, when known>               (one key=value per line)
//
// Values are written with '%' escapes for '%', control bytes, blanks and DEL.

#include <ctime>
#include <string>
#include <string_view>

struct site;
class remote_session;

/// Where the lock lives when "lock" names no path: beside the state kept on the server.
constexpr const char* LOCK_NAME = ".htparvolen-lock";
constexpr const char* LOCK_OWNER_NAME = "owner";

/// Who holds a lock.
struct lock_owner {
    std::string token;
    std::string host;
    long long pid = 0;
    long long started = 0;
    long long heartbeat = 0;
    std::string ci_url;
};

/// The lock directory of the site (no trailing slash): the remote root and LOCK_NAME, the
/// given path below the remote root, or the given absolute path.
std::string lock_dir_path(const site& s);

std::string lock_owner_text(const lock_owner& o);
/// False when text is not an owner file of this format.
bool lock_owner_parse(std::string_view text, lock_owner& out);

/// The CI job's address from the environment (GitHub Actions, GitLab CI), or "".
std::string lock_ci_url();
/// This run as an owner: host, process id, the time given, and a token no other run has.
lock_owner lock_owner_of_this_run(std::time_t now);

/// "host H, process P, started YYYY-MM-DD HH:MM:SS UTC[, URL]", or "an unknown run".
std::string lock_holder_text(const lock_owner* o);

// What lock_try found.
enum {
    lock_taken = 0,
    lock_held = 1,  // another run holds it: holder and holder_text tell what was read
};

/// One attempt to take the lock: lock_taken (the owner file is written), lock_held (known
/// holds the owner as read, or is false when no owner file could be read yet), or -1 when
/// the server refused for another reason, with *error_text.
int lock_try(remote_session& session, const site& s, const lock_owner& me, lock_owner& holder,
             bool& known, std::string& holder_text, std::string* error_text);

/// Breaks a lock whose owner file read seen_text ("" when there was none): renames the
/// directory to a name of this run's own (only one breaker can), checks it moved the lock
/// it judged stale (a fresh one is put back), and removes it. 0 when broken by this run,
/// 1 when another run was first, the lock had changed, or the server refused the rename
/// (*error_text: its answer).
int lock_break(remote_session& session, const site& s, const lock_owner& me,
               const std::string& seen_text, std::string* error_text);

/// Rewrites the owner file with a new heartbeat when the lock is still this run's. 0; 1
/// when another run holds the lock now; -1 when the server could not be asked.
int lock_beat(remote_session& session, const site& s, lock_owner& me, std::time_t now);

/// Removes the lock when it is still this run's. 0 removed; 1 not this run's (left alone);
/// -1 failure.
int lock_release(remote_session& session, const site& s, const lock_owner& me);
