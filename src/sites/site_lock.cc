/*
 * Takes, keeps alive, breaks and releases a site's lock, which is a directory on the server with
 * an owner file in it. Creating the directory decides who holds the lock; the owner file only
 * tells who that is. A run builds its lock_owner once and passes the same one to lock_try,
 * lock_beat and lock_release, which recognise their own lock by its token. lock_break instead
 * compares the whole owner text that lock_try handed out, so a heartbeat written since then also
 * counts as a change.
 */
#include "sites/site_lock.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "net/debug_trace.h"
#include "sites/remote_session.h"
#include "sites/site.h"
#include "sites/site_remote_state.h"

namespace {

constexpr std::string_view MAGIC = "parvolen-lock 1";

std::string owner_path(const std::string& dir) { return dir + "/" + LOCK_OWNER_NAME; }

// Gives two digits per byte and at most 32 digits, since bytes is cut to the buffer's 16.
std::string random_hex(int bytes) {
    unsigned char buf[16];
    if (bytes > 16) bytes = 16;
    if (RAND_bytes(buf, bytes) != 1) {
        // Still unique enough with the process id and time beside it.
        for (int i = 0; i < bytes; ++i) buf[i] = static_cast<unsigned char>(std::rand());
    }
    std::string out;
    for (int i = 0; i < bytes; ++i) {
        char h[3];
        std::snprintf(h, sizeof h, "%02x", buf[i]);
        out += h;
    }
    return out;
}

std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// Reads the owner file: 0 with text, 1 when there is none, -1 when it could not be read.
int read_owner(remote_session& session, const site& s, const std::string& dir, std::string& text,
               std::string* error_text) {
    return remote_text_download(session, s, owner_path(dir), text, error_text);
}

int write_owner(remote_session& session, const site& s, const std::string& dir,
                const lock_owner& o, std::string* error_text) {
    const std::string path = owner_path(dir);
    return remote_text_upload(session, s, path, path, lock_owner_text(o), error_text);
}

// Removes a lock directory and its owner file (either may be gone already).
int remove_lock_dir(remote_session& session, const std::string& dir) {
    // The owner file goes first because a directory normally has to be empty to be removed. A
    // failed delete is only traced, as the file may never have been written; the result of
    // dir_remove decides.
    if (session.file_delete(owner_path(dir)) != 0)
        debug_trace(DBG_FILES, "Lock owner file not deleted: %s\n", session.last_error().c_str());
    return session.dir_remove(dir);
}

}  // namespace

// The result never ends in a slash, except for "/" itself: callers append "/owner", ".broken." or
// a single "/" to it.
std::string lock_dir_path(const site& s) {
    std::string path;
    // The remote root is joined to the name as it stands, so it has to bring its own trailing
    // slash.
    if (!s.lock_path || s.lock_path->empty()) {
        // Beside the state kept on the server: a site that keeps it outside the web root
        // keeps its lock there too.
        std::string dir = s.remote_root;
        if (s.remote_state && s.remote_state_path) {
            const std::string state = remote_state_path(s);
            // Keeps the slash: "/srv/state/site.txt" gives "/srv/state/". Without any slash, npos
            // + 1 wraps to 0 and dir becomes empty, which leaves the bare lock name.
            dir = state.substr(0, state.rfind('/') + 1);
        }
        path = dir + LOCK_NAME;
    }
    else if ((*s.lock_path)[0] == '/')
        path = *s.lock_path;
    else
        path = s.remote_root + *s.lock_path;
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return path;
}

std::string lock_owner_text(const lock_owner& o) {
    std::string text(MAGIC);
    text += "\ntoken=" + field_escape(o.token);
    text += "\nhost=" + field_escape(o.host);
    text += "\npid=" + std::to_string(o.pid);
    text += "\nstarted=" + std::to_string(o.started);
    text += "\nheartbeat=" + std::to_string(o.heartbeat);
    text += "\nci=" + field_escape(o.ci_url);
    // The last line needs its newline too: lock_owner_parse rejects a text whose final line has
    // none.
    text += '\n';
    return text;
}

// Needs the exact first line, a token that is not empty and a heartbeat; the other keys may be
// missing and keep their defaults. On false, out may be partly filled, so its fields mean nothing
// then.
bool lock_owner_parse(std::string_view text, lock_owner& out) {
    out = lock_owner{};
    std::size_t nl = text.find('\n');
    if (nl == std::string_view::npos || text.substr(0, nl) != MAGIC) return false;
    bool token = false, beat = false;
    std::size_t at = nl + 1;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) return false;  // cut short
        std::string_view line = text.substr(at, end - at);
        at = end + 1;
        // Splits at the first '=', so a value may contain more of them: "ci=x?a=b" gives the key
        // "ci" and the value "x?a=b".
        std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
        std::string v;
        // Done before the key is looked at, so a value that fails to unescape rejects the text
        // even under an unknown key.
        if (!field_unescape(value, v)) return false;
        if (key == "token") {
            out.token = v;
            token = !v.empty();
        } else if (key == "host") {
            out.host = v;
        } else if (key == "pid") {
            if (!field_count(value, out.pid)) return false;
        } else if (key == "started") {
            if (!field_count(value, out.started)) return false;
        } else if (key == "heartbeat") {
            if (!field_count(value, out.heartbeat)) return false;
            beat = true;
        } else if (key == "ci") {
            out.ci_url = v;
        }
        // Other keys come from later versions: ignored.
    }
    return token && beat;
}

// GitHub's address is built only when all three of its variables are set; otherwise GitLab's
// ready-made one is used, or "".
std::string lock_ci_url() {
    const std::string server = env_or_empty("GITHUB_SERVER_URL");
    const std::string repo = env_or_empty("GITHUB_REPOSITORY");
    const std::string run = env_or_empty("GITHUB_RUN_ID");
    if (!server.empty() && !repo.empty() && !run.empty())
        return server + "/" + repo + "/actions/runs/" + run;
    return env_or_empty("CI_JOB_URL");
}

lock_owner lock_owner_of_this_run(std::time_t now) {
    lock_owner o;
    char host[256] = {};
    // The buffer starts zeroed and its last byte is never offered, so the name stays terminated
    // even when it is cut.
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    o.host = host[0] ? host : "unknown";
    o.pid = static_cast<long long>(::getpid());
    o.started = static_cast<long long>(now);
    o.heartbeat = o.started;
    o.ci_url = lock_ci_url();
    // For example "web1.4321.1700000000." followed by 16 random hex digits. The random part
    // separates runs that share the host name, process id and second.
    o.token = o.host + "." + std::to_string(o.pid) + "." + std::to_string(o.started) + "." +
              random_hex(8);
    return o;
}

std::string lock_holder_text(const lock_owner* o) {
    if (!o) return "an unknown run";
    std::string text = "host " + o->host + ", process " + std::to_string(o->pid);
    std::time_t t = static_cast<std::time_t>(o->started);
    std::tm tm{};
    char when[32];
    // A time that cannot be converted leaves out the "started" part; the rest of the text still
    // appears.
    if (gmtime_r(&t, &tm) && std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm) > 0)
        text += std::string(", started ") + when;
    if (!o->ci_url.empty()) text += ", " + o->ci_url;
    return text;
}

// error_text has meaning only with -1: a refusal noted in the first attempt stays there even if
// the second one takes the lock.
int lock_try(remote_session& session, const site& s, const lock_owner& me, lock_owner& holder,
             bool& known, std::string& holder_text, std::string* error_text) {
    const std::string dir = lock_dir_path(s);
    known = false;
    holder_text.clear();
    for (int attempt = 0; attempt < 2; ++attempt) {
        if (session.dir_create_exclusive(dir) == 0) {
            if (write_owner(session, s, dir, me, error_text) == 0) return lock_taken;
            // A lock nobody can name would block every run until it goes stale.
            remove_lock_dir(session, dir);
            return -1;
        }
        // Saved now, because the requests that follow may replace the session's last error, and
        // this is the one to report.
        const std::string refusal = session.last_error();
        std::string text;
        const int got = read_owner(session, s, dir, text, nullptr);
        if (got == 0) {
            holder_text = text;
            // A text that does not parse still means the lock is held, with known false.
            // holder_text keeps it as read, so that lock_break can compare it.
            known = lock_owner_parse(text, holder);
            return lock_held;
        }
        remote_stat st;
        if (session.path_stat(dir, 1, st) != 0) {
            if (error_text) *error_text = refusal;
            return -1;
        }
        // Taken, its owner file not written yet (or lost): held by a run nobody can name.
        if (st.exists) return lock_held;
        // Released between the two requests: once more, else the refusal stands.
        if (error_text) *error_text = refusal;
    }
    return -1;
}

int lock_break(remote_session& session, const site& s, const lock_owner& me,
               const std::string& seen_text, std::string* error_text) {
    const std::string dir = lock_dir_path(s);
    // The new name lies beside the lock, and its random part and process id keep two breakers from
    // choosing the same one.
    const std::string aside = dir + ".broken." + random_hex(8) + "." + std::to_string(me.pid);
    // Named as directories: WebDAV servers answer a collection's name without its slash
    // with a redirect.
    if (session.file_move(dir + "/", aside + "/") != 0) {
        debug_trace(DBG_FILES, "Lock not moved aside: %s\n", session.last_error().c_str());
        if (error_text) *error_text = session.last_error();
        return 1;
    }
    std::string text;
    const int got = read_owner(session, s, aside, text, nullptr);
    // A missing owner file reads as "", which matches a seen_text of "" for a lock that had none.
    // A failed read is not taken for a missing file: got < 0 goes to the branch that puts the lock
    // back.
    const std::string now_text = got == 0 ? text : std::string();
    if (got < 0 || now_text != seen_text) {
        // Another breaker was first and a run took a fresh lock since: put it back.
        debug_trace(DBG_FILES, "Moved a lock that was not the stale one: putting it back.\n");
        if (session.file_move(aside + "/", dir + "/") != 0)
            debug_trace(DBG_FILES, "Could not put it back: %s\n", session.last_error().c_str());
        return 1;
    }
    // The lock's own name is free since the rename, so leftovers under the other name do not
    // change the result.
    if (remove_lock_dir(session, aside) != 0)
        debug_trace(DBG_FILES, "Broken lock %s not removed: %s\n", aside.c_str(),
                    session.last_error().c_str());
    return 0;
}

int lock_beat(remote_session& session, const site& s, lock_owner& me, std::time_t now) {
    const std::string dir = lock_dir_path(s);
    std::string text;
    // A missing owner file also gives -1 here, whereas lock_release answers 1 for it.
    if (read_owner(session, s, dir, text, nullptr) != 0) return -1;
    lock_owner found;
    if (!lock_owner_parse(text, found) || found.token != me.token) return 1;
    // Changed only once the token has matched; if the write then fails, me keeps the new time
    // although the server does not have it.
    me.heartbeat = static_cast<long long>(now);
    return write_owner(session, s, dir, me, nullptr) == 0 ? 0 : -1;
}

int lock_release(remote_session& session, const site& s, const lock_owner& me) {
    const std::string dir = lock_dir_path(s);
    std::string text;
    const int got = read_owner(session, s, dir, text, nullptr);
    if (got < 0) return -1;
    lock_owner found;
    // An owner file that is missing or does not parse cannot prove the lock is this run's, so
    // nothing is removed.
    if (got == 1 || !lock_owner_parse(text, found) || found.token != me.token) return 1;
    return remove_lock_dir(session, dir) == 0 ? 0 : -1;
}
