#include "frontend/fe_run.h"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/rc_file.h"
#include "config/site_check.h"
#include "config/site_secrets.h"
#include "config/startup_paths.h"
#include "frontend/fe_ci.h"
#include "frontend/fe_json.h"
#include "frontend/fe_lock.h"
#include "frontend/fe_options.h"
#include "frontend/fe_report.h"
#include "frontend/fe_settings.h"
#include "frontend/fe_status.h"
#include "frontend/fe_ui.h"
#include "net/debug_trace.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/remote_session.h"
#include "sites/site.h"
#include "sites/site_service.h"
#include "sites/site_hash.h"
#include "sites/site_remote_state.h"
#include "sites/site_state.h"
#include "sites/site_verify.h"

namespace {

constexpr int SIGNAL_EXIT_STATUS = 15;
// The state kept on the server cannot be used (unreadable, cut short, corrupt, another
// site's): the run stops before changing anything.
constexpr int REMOTE_STATE_UNUSABLE_STATUS = 6;
// The server's copy moved on since this run read it: another run published meanwhile.
constexpr int REMOTE_STATE_CONFLICT_STATUS = 7;
// A long update saves the server's copy after this many recorded changes, or this many
// seconds after the last save, so that a run cut short resumes where it stopped.
constexpr int CHECKPOINT_CHANGES = 250;
constexpr double CHECKPOINT_SECONDS = 60;
// A large site's copy takes a while to send: checkpoints keep at least this many times
// their own duration apart, so that they never cost more than a tenth of the run.
constexpr double CHECKPOINT_SPACING = 10;

// Indexed by operation_mode, so the order must follow op_mode from mode_list at 0: mode_verify is
// 7 and picks "Verifying". The null entry has to stay to keep that position.
const char* const MODE_NAMES[] = {
    "Showing changes to", "Synchronizing", "Fetching", "Updating", "Catching up", "Initializing",
    nullptr,  // view mode names no site
    "Verifying",
};

const char* pn() { return progname.c_str(); }

// The site whose pass is under way, named by the error events of the verdicts.
const site* site_in_hand = nullptr;

const char* text_or_empty(const std::optional<std::string>& text) {
    return text ? text->c_str() : "";
}

// With several connections the engine reports how far it is; on a terminal that becomes
// the status line, which steps aside for every line printed. Redrawn at most every
// STATUS_REDRAW_MS even when changes end faster: each line printed takes it off, and
// drawing it again after each would make the terminal scroll a second line per change.
engine_callbacks with_status_line(engine_callbacks ui, status_line& line) {
    ui.status = [&line, last = -1LL](int done, int total, long long bytes, int live) mutable {
        const long long now = status_clock_monotonic();
        if (last >= 0 && now - last < status_line::STATUS_REDRAW_MS) return;
        last = now;
        line.update(status_counts{done, total, bytes, live});
    };
    ui.change_begin = [&line, inner = ui.change_begin](const site_entry& e) {
        line.erase();
        inner(e);
    };
    ui.local_begin = [&line, inner = ui.local_begin](const site_entry& e) {
        line.erase();
        inner(e);
    };
    ui.net.warning = [&line, inner = ui.net.warning](const std::string& text) {
        line.erase();
        inner(text);
    };
    ui.links_refused = [&line, inner = ui.links_refused](const site& s, const std::string& answer) {
        line.erase();
        if (inner) inner(s, answer);
    };
    return ui;
}

extern "C" void on_termination_signal(int sig) {
    // Only the number is kept: the front end notices it after the step in progress
    // (every blocking call returns EINTR, so that step ends promptly) and then prints,
    // saves and exits from ordinary code.
    caught_signal = sig;
}

void json_summary(int status);

// Saves what an interrupted update has carried out so far. A state file that cannot be
// written is never reported as saved.
[[noreturn]] void terminate_on_signal() {
    std::fflush(stderr);
    std::printf("\n\n%s: Caught signal %d\n", pn(), static_cast<int>(caught_signal));
    json_error(site_in_hand, "signal", "Caught signal " + std::to_string(caught_signal));
    if (operation_mode == mode_update && current_update_site) {
        std::printf("%s: In site update, saving current progress... ", pn());
        std::fflush(stdout);
        std::string error;
        // Ahead of the server's copy, which the last checkpoint left behind what was done
        // since: the next run on this machine takes the local file.
        if (current_update_site->remote_state) ++current_update_site->state_generation;
        if (site_write_state(*current_update_site, &error) == 0) {
            std::printf("done.\n");
        } else {
            std::printf("failed.\n");
            json_print_error(current_update_site, "state-file",
                             "%s: Error: Could not write state file: %s\n", pn(), error.c_str());
        }
    }
    fe_release_locks();
    std::printf("%s: Terminating.\n", pn());
    json_summary(SIGNAL_EXIT_STATUS);
    std::exit(SIGNAL_EXIT_STATUS);
}

// Does not return once a signal is pending. It is called after each long step, where the data is
// consistent enough to be saved.
void check_signal() {
    if (signal_pending()) terminate_on_signal();
}

// A password written in a run-control file that others can read is theirs too. Only a
// warning: the file has always been accepted whatever its mode, and a run must not stop
// for it. Once, however many password lines there are.
void warn_if_passwords_exposed() {
    bool any = false;
    for (const auto& s : all_sites) any = any || s->password_in_rc || s->proxy_password_in_rc;
    if (!any || !rcfile_path || !config_readable_by_others(*rcfile_path)) return;
    std::fflush(stdout);
    std::fprintf(stderr,
                 "%s: Warning: The rcfile %s holds a password and other users can read it: "
                 "chmod 600 it, or use password-env or password-file.\n",
                 pn(), rcfile_path->c_str());
}

// Start-up: paths, file checks, the netrc file and the run-control file. 0 or -1.
int start_up() {
    if (startup_paths(rcfile_path, storage_dir) != 0) {
        json_print_error(nullptr, "startup", "%s: Error: Environment variable HOME not set.\n",
                         pn());
        return -1;
    }
    switch (config_check(rcfile_path, storage_dir)) {
        case 0:
            break;
        case rc_open_failed:
            json_print_error(nullptr, "startup", "%s: Error: Could not open rcfile: %s\n", pn(),
                             text_or_empty(rcfile_path));
            return -1;
        case store_open_failed:
            json_print_error(nullptr, "startup",
                             "%s: Error: Could not open storage directory: %s\n", pn(),
                             text_or_empty(storage_dir));
            std::printf("%s: You need to create this directory and set the permissions to 0700.\n",
                        pn());
            return -1;
        default:
            return -1;
    }
    if (netrc_load() != 0) {
        json_print_error(nullptr, "startup", "%s: Error: Could not parse ~/.netrc.\n", pn());
        return -1;
    }
    switch (rc_read_sites(rcfile_path, storage_dir.value_or(std::string()), all_sites)) {
        case 0:
            // The run-control file names a protocol; the driver for it is chosen here,
            // above the layers that only know the driver table's shape.
            for (auto& s : all_sites) {
                s->driver = s->protocol == proto_dav    ? &webdav_ops
                            : s->protocol == proto_sftp ? &sftp_ops
                                                        : &ftp_ops;
            }
            warn_if_passwords_exposed();
            return 0;
        case rc_corrupt:
            json_print_error(nullptr, "startup", "%s: rcfile corrupt at line %d:\n%s\n", pn(),
                             rc_line, rc_error_context.c_str());
            return -1;
        default:
            json_print_error(nullptr, "startup", "%s: Error: Could not open rcfile: %s.\n", pn(),
                             text_or_empty(rcfile_path));
            return -1;
    }
}

// A password source that failed. The password itself is never part of the message.
void print_secret_failure(const site& s, int code, bool proxy) {
    const char* name = s.name.c_str();
    const char* what = proxy ? "proxy password" : "password";
    const char* key = proxy ? "proxy-password" : "password";
    const std::optional<std::string>& env = proxy ? s.proxy_password_env : s.password_env;
    const std::optional<std::string>& file = proxy ? s.proxy_password_file : s.password_file;
    switch (code - (proxy ? 1 : 0)) {
        case site_password_sources:
            json_print_error(
                &s, "site",
                "%s: The %s of site `%s' is given more than once: keep one of %s, %s-env and "
                "%s-file.\n",
                pn(), what, name, key, key, key);
            break;
        case site_password_env_unset:
            json_print_error(
                &s, "site",
                "%s: Environment variable %s (the %s of site `%s') is not set or empty.\n", pn(),
                text_or_empty(env), what, name);
            break;
        case site_password_file_unreadable:
            json_print_error(&s, "site", "%s: Could not read the %s file %s of site `%s': %s\n",
                             pn(), what, text_or_empty(file), name,
                             s.check_errno != 0 ? std::strerror(s.check_errno) : "HOME is not set");
            break;
        case site_password_file_exposed:
            json_print_error(
                &s, "site",
                "%s: The %s file %s of site `%s' is open to other users: allow its owner only "
                "(chmod 600).\n",
                pn(), what, text_or_empty(file), name);
            break;
        default:  // site_password_file_empty
            json_print_error(&s, "site",
                             "%s: The %s file %s of site `%s' has an empty first line.\n", pn(),
                             what, text_or_empty(file), name);
            break;
    }
}

void print_check_failure(const site& s, int code) {
    const char* name = s.name.c_str();
    const char* proto = s.driver ? s.driver->protocol_name : "";
    if (bool proxy = false; site_secret_code(code, proxy)) {
        print_secret_failure(s, code, proxy);
        return;
    }
    switch (code) {
        case site_no_server:
            json_print_error(&s, "site", "%s: Server not specified in site `%s'.\n", pn(), name);
            break;
        case site_no_username:
            json_print_error(&s, "site", "%s: Username not specified in site `%s'.\n", pn(), name);
            break;
        case site_no_password:
            json_print_error(&s, "site", "%s: Password not specified in site `%s'.\n", pn(), name);
            break;
        case site_no_remote:
            json_print_error(&s, "site", "%s: Remote directory not specified in site `%s'.\n", pn(),
                             name);
            break;
        case site_no_local:
            json_print_error(&s, "site", "%s: Local directory not specified in site `%s'.\n", pn(),
                             name);
            break;
        case site_local_unreadable:
            json_print_error(&s, "site", "%s: Could not read directory for `%s':\n\t%s\n", pn(),
                             name, s.local_root.c_str());
            break;
        case site_no_symlinks:
            json_print_error(&s, "site", "%s: %s cannot maintain symbolic links (site `%s').\n",
                             pn(), proto, name);
            break;
        case site_no_relative_remote:
            json_print_error(&s, "site",
                             "%s: Cannot use a relative remote directory in %s (site `%s').\n",
                             pn(), proto, name);
            break;
        case site_no_home:
            json_print_error(
                &s, "site",
                "%s: The local directory of site `%s' is in the home directory, but HOME is "
                "not set.\n",
                pn(), name);
            break;
        case site_unsupported:
            json_print_error(&s, "site",
                             "%s: File permissions are not supported in %s (site `%s').\n", pn(),
                             proto, name);
            break;
        case site_tls_ca_without_tls:
            json_print_error(&s, "site",
                             "%s: tls-ca is only for a TLS protocol (ftps, ftps-implicit, https) "
                             "(site `%s').\n",
                             pn(), name);
            break;
        case site_tls_pin_without_tls:
            json_print_error(&s, "site",
                             "%s: tls-pin is only for a TLS protocol (ftps, ftps-implicit, https) "
                             "(site `%s').\n",
                             pn(), name);
            break;
        case site_tls_noverify_without_tls:
            json_print_error(
                &s, "site",
                "%s: tls noverify is only for a TLS protocol (ftps, ftps-implicit, https) "
                "(site `%s').\n",
                pn(), name);
            break;
        case site_proxy_without_dav:
            json_print_error(&s, "site",
                             "%s: proxy-server is only for WebDAV (http, https) (site `%s').\n",
                             pn(), name);
            break;
        case site_proxy_without_port:
            json_print_error(&s, "site",
                             "%s: proxy-server needs a proxy-port from 1 to 65535 (site `%s').\n",
                             pn(), name);
            break;
        case site_ssh_without_sftp:
            json_print_error(
                &s, "site",
                "%s: ssh-known-hosts, ssh-hostkey and ssh-key are only for protocol sftp "
                "(site `%s').\n",
                pn(), name);
            break;
        default:
            json_print_error(
                &s, "site",
                "%s: Unhandled error %d in site `%s' - please contact the maintainer.\n", pn(),
                code, name);
            break;
    }
}

bool print_connection_failure(int result);

// Stops the run after pass 1 when set: the status the run ends with.
int load_stop_status = 0;
// Verify goes on with the local state file when the server's copy is unusable, and says
// the server is not in step.
std::vector<const site*> unusable_copies;

// The short sessions that read and write the server's copy show no progress or stages.
net_callbacks remote_state_net() {
    net_callbacks net;
    net.warning = ui_warning;
    return net;
}

const char* remote_state_problem(int status) {
    switch (status) {
        case rstate_not_header:
            return "is not a state file written by this program";
        case rstate_newer_format:
            return "was written by a newer version of this program";
        case rstate_torn:
            return "is incomplete (cut short)";
        case rstate_corrupt:
            return "is corrupt (its records do not match its checksum)";
        case rstate_foreign_site:
            return "belongs to another server";
        case rstate_wrong_root:
            return "belongs to another remote directory";
        default:
            return "cannot be used";
    }
}

void print_remote_state_way_out() {
    std::printf(
        "%s: Nothing was changed. --verify compares the server with the local state file; "
        "fetch (-f) or catch-up (-c) writes a new copy.\n",
        pn());
}

// Whether this run's mode reads the state kept on the server of a remote-state site.
bool reads_remote_state() {
    return operation_mode == mode_update || operation_mode == mode_synch ||
           operation_mode == mode_verify || (operation_mode == mode_list && remote_option);
}

// Reads the server's copy of the site's state after the local state file (already read
// into the records): the newer generation's records are the ones the scan works on.
// Returns 0, or the status the run must stop with before changing anything.
int load_remote_state(site& s) {
    const std::string path = remote_state_path(s);
    const char* name = s.name.c_str();
    std::unique_ptr<remote_session> session;
    if (int ret = connect_site(s, remote_state_net(), session); ret != ENGINE_OK) {
        json_print_error(&s, "remote-state",
                         "%s: Error: Could not read the state on the server for site `%s'.\n", pn(),
                         name);
        print_connection_failure(ret);
        return 2;
    }
    std::string text, error;
    const int got = remote_state_download(*session, s, text, &error);
    session->finish();
    if (signal_pending()) return 0;
    const bool report_only = operation_mode == mode_verify;
    auto unusable = [&]() {
        if (report_only) {
            unusable_copies.push_back(&s);
            return 0;
        }
        print_remote_state_way_out();
        return REMOTE_STATE_UNUSABLE_STATUS;
    };
    if (got == 1) {
        std::printf("%s: No state on the server for site `%s' (%s): %s.\n", pn(), name,
                    path.c_str(),
                    s.has_state ? "using the local state file" : "every file counts as new");
        s.server_generation = -1;
        return 0;
    }
    if (got != 0) {
        json_print_error(
            &s, "remote-state",
            "%s: Error: Could not read the state on the server for site `%s' (%s): %s\n", pn(),
            name, path.c_str(), error.c_str());
        return unusable();
    }
    state_header header;
    std::string_view body;
    if (int checked = remote_state_check(s, text, header, body); checked != rstate_ok) {
        json_print_error(&s, "remote-state",
                         "%s: Error: The state on the server for site `%s' (%s) %s.\n", pn(), name,
                         path.c_str(), remote_state_problem(checked));
        return unusable();
    }
    s.server_generation = header.generation;
    if (s.has_state && header.generation == s.state_generation &&
        !(header.body_hash == s.state_body_hash)) {
        json_print_error(
            &s, "remote-state",
            "%s: Error: The state on the server for site `%s' (%s) and the local state file "
            "are both generation %lld but differ.\n",
            pn(), name, path.c_str(), header.generation);
        return unusable();
    }
    if (!s.has_state || header.generation > s.state_generation) {
        // Another runner published since this machine last did (or this one starts
        // empty): the server's copy describes the server.
        debug_trace(DBG_FILES, "Using the server's state, generation %lld (local %lld).\n",
                    header.generation, s.state_generation);
        site_free_entries(s);
        s.count_deleted = 0;
        site_state_parse(s, body);
        s.state_generation = header.generation;
        s.state_time = 0;  // the local file's time says nothing about these records
        s.has_state = 1;
    }
    return 0;
}

// Writes the site's records to the server's copy at the next generation. With check (an
// update), a copy that moved on since this run read it is left alone. quiet: a checkpoint,
// which reports nothing itself. 0, REMOTE_STATE_CONFLICT_STATUS, or -1 when not written.
int save_remote_state(site& s, bool check, bool quiet) {
    const std::string path = remote_state_path(s);
    const char* name = s.name.c_str();
    std::unique_ptr<remote_session> session;
    if (int ret = connect_site(s, remote_state_net(), session); ret != ENGINE_OK) {
        if (!quiet) {
            json_print_error(&s, "remote-state",
                             "%s: Error: Could not write the state to the server for site `%s'.\n",
                             pn(), name);
            print_connection_failure(ret);
        }
        return -1;
    }
    std::string text, error;
    const int got = remote_state_download(*session, s, text, &error);
    long long current = -1;
    bool usable = true;
    if (got == 0) {
        state_header header;
        std::string_view body;
        if (remote_state_check(s, text, header, body) == rstate_ok)
            current = header.generation;
        else
            usable = false;
    } else if (got < 0) {
        session->finish();
        if (!quiet)
            json_print_error(
                &s, "remote-state",
                "%s: Error: Could not read the state on the server for site `%s' (%s): %s\n", pn(),
                name, path.c_str(), error.c_str());
        return -1;
    }
    if (check && (!usable || current != s.server_generation)) {
        session->finish();
        if (!quiet) {
            json_print_error(
                &s, "conflict",
                "%s: Error: The state on the server for site `%s' (%s) changed since this run "
                "read it (generation %lld, now %s): another run has published meanwhile. It was "
                "not overwritten; run the update again.\n",
                pn(), name, path.c_str(), s.server_generation,
                usable ? std::to_string(current).c_str() : "unreadable");
        }
        return REMOTE_STATE_CONFLICT_STATUS;
    }
    s.state_generation = std::max(std::max(s.state_generation, s.server_generation), current) + 1;
    const int sent = remote_state_upload(*session, s, site_state_text(s), &error);
    session->finish();
    if (sent != 0) {
        if (!quiet)
            json_print_error(
                &s, "remote-state",
                "%s: Error: Could not write the state to the server for site `%s' (%s): %s\n", pn(),
                name, path.c_str(), error.c_str());
        return -1;
    }
    s.server_generation = s.state_generation;
    return 0;
}

// During a long update the server's copy is brought up to date every CHECKPOINT_CHANGES
// recorded changes or CHECKPOINT_SECONDS, so that a run cut short (a CI job's time limit)
// resumes from there on any machine. Each save opens a session of its own.
engine_callbacks with_checkpoints(engine_callbacks ui, site& s) {
    if (!s.remote_state) return ui;
    using clock = std::chrono::steady_clock;
    ui.recorded = [&s, inner = ui.recorded, changes = 0, last = clock::now(), cost = 0.0,
                   off = false](const site_entry& e) mutable {
        if (inner) inner(e);
        if (off || signal_pending()) return;
        ++changes;
        const double since = std::chrono::duration<double>(clock::now() - last).count();
        if (changes < CHECKPOINT_CHANGES && since < CHECKPOINT_SECONDS) return;
        if (since < CHECKPOINT_SPACING * cost) return;
        changes = 0;
        const auto start = clock::now();
        const int saved = save_remote_state(s, true, true);
        last = clock::now();
        cost = std::chrono::duration<double>(last - start).count();
        debug_trace(DBG_FILES, "Checkpoint of the server's state: %d\n", saved);
        // Another run's copy is not overwritten: the end of the run reports it.
        if (saved == REMOTE_STATE_CONFLICT_STATUS) off = true;
    };
    return ui;
}

void json_start_event(const site& s);

// Pass 1: mark the named sites, check every selected one and load its state.
void select_and_load() {
    if (operation_mode != mode_view && !allsites) {
        for (const std::string& name : site_names) {
            if (site* s = site_find(name))
                s->selected = 1;
            else
                json_print_error(nullptr, "site",
                                 "%s: Error: No site called `%s' found - skipping.\n", pn(),
                                 name.c_str());
        }
    }
    for (auto& sp : all_sites) {
        site& s = *sp;
        if (!s.selected && !allsites) continue;
        if (int code = site_check(s); code != 0) {
            print_check_failure(s, code);
            continue;
        }
        if (checksum_option) s.checksum = 1;
        json_start_event(s);
        site_in_hand = &s;
        // Before the server's state is read: a run that waited reads what the holder left.
        if (s.lock && fe_mode_takes_lock()) {
            const int taken = fe_take_lock(s);
            check_signal();
            if (taken != 0) {
                load_stop_status = taken;
                return;
            }
        }
        if (s.remote_state && reads_remote_state()) {
            s.has_state = site_state_read(s) == 0 ? 1 : 0;
            const int stop = load_remote_state(s);
            check_signal();
            if (stop != 0) {
                load_stop_status = stop;
                return;
            }
            // A state that records nothing (an initialize's) says nothing of the server:
            // synchronize must not take it for a server that holds nothing.
            if (!s.files) s.has_state = 0;
            site_state_scan(s, ui_warning);
        } else {
            site_read_state(s, ui_warning);
        }
        check_signal();
        s.ready = 1;
    }
    site_in_hand = nullptr;
}

// Writes the state file after an operation that changed the server or our knowledge of
// it. A failure turns the site's status into -1: the file on disk no longer describes
// the server, and a script must not take the run for a success.
int write_state(const site& s, int status) {
    std::string error;
    if (site_write_state(s, &error) != 0) {
        json_print_error(&s, "state-file", "%s: Error: Could not write state file: %s\n", pn(),
                         error.c_str());
        return -1;
    }
    return status;
}

// After an operation that changed what the server holds or what we know of it: the
// server's copy first (which settles the generation), then the local state file with the
// same generation. check: an update's rule for the server's copy (see save_remote_state).
int save_states(site& s, int status, bool check) {
    if (!s.remote_state) return write_state(s, status);
    const int saved = save_remote_state(s, check, false);
    check_signal();
    const int local = write_state(s, status);
    if (saved == REMOTE_STATE_CONFLICT_STATUS) return saved;
    if (local != status) return local;  // the local file could not be written
    // An earlier failure (a connection that failed the update too) tells more than this one.
    if (saved != 0) return status != 0 ? status : -1;
    return status;
}

// What the JSON report counts over the whole run, for its summary.
struct json_totals {
    std::mutex m;
    long long done = 0, failed = 0, bytes = 0;
    // The change each record is in the middle of: when it began, on which connection, why.
    struct origin {
        std::chrono::steady_clock::time_point begun;
        int connection = 0;
        const char* reason = "";
    };
    std::map<const site_entry*, origin> started;
    std::vector<ci_change> site_changes;  // the present site's, for the CI's annotations
} totals;

// The CI service the run is part of (ci_detect), set once the options are read.
int ci_kind = ci_none;

// GitHub Actions: the failures of the site's pass as annotations, and its table of changes
// added to the step's summary.
void report_to_ci(const site& s) {
    if (ci_kind != ci_github) return;
    std::vector<ci_change> changes;
    {
        std::lock_guard<std::mutex> g(totals.m);
        changes.swap(totals.site_changes);
    }
    std::fflush(stdout);
    std::fputs(ci_github_errors(changes).c_str(), stdout);
    std::fflush(stdout);
    const char* summary = std::getenv("GITHUB_STEP_SUMMARY");
    if (!summary || !*summary || changes.empty()) return;
    if (std::FILE* f = std::fopen(summary, "a")) {
        std::fputs(ci_github_summary(s.name, changes).c_str(), f);
        std::fclose(f);
    }
}

const char* const JSON_MODES[] = {"list", "synchronize", "fetch", "update",
                                  "catchup", "initialize", "view", "verify"};

// The plan of a site: counts and bytes of each kind of change, and how many files the
// scan hashed; with planned, one change event per item too (list mode).
void json_plan(const site& s, bool planned) {
    // File bytes by diff state: what goes up (new, changed), what goes away (the recorded
    // size of deleted files) and what is renamed on the server (moved).
    long long bytes[file_moved + 1] = {};
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->dir || e->link || e->diff < 0 || e->diff > file_moved) continue;
        bytes[e->diff] +=
            static_cast<long long>(e->diff == file_deleted ? e->remote_size : e->local_size);
    }
    json_event("plan")
        .str("site", s.name)
        .num("new", s.count_new)
        .num("changed", s.count_changed)
        .num("deleted", s.count_deleted)
        .num("moved", s.count_moved)
        .num("unchanged", s.count_unchanged)
        .num("upload_bytes", bytes[file_new] + bytes[file_changed])
        .num("new_bytes", bytes[file_new])
        .num("changed_bytes", bytes[file_changed])
        .num("deleted_bytes", bytes[file_deleted])
        .num("moved_bytes", bytes[file_moved])
        .num("hashed", s.checksum ? s.count_hashed : 0)
        .emit();
    if (!planned) return;
    const auto kinds = json_kind_changes(s);
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (e->diff == file_unchanged) continue;
        json_event ev("change");
        ev.str("site", s.name).str("op", json_change_op(*e)).str("path", e->rel_local);
        if (!e->dir) ev.num("bytes", static_cast<long long>(e->local_size));
        ev.str("reason", json_change_reason(*e, e->diff, kinds.count(e->rel_local) != 0))
            .str("result", "planned")
            .emit();
    }
}

engine_callbacks with_json(engine_callbacks ui, const site& s) {
    if (!json_on() && ci_kind == ci_none) return ui;
    ui.change_origin = [kinds = json_kind_changes(s), inner = ui.change_origin](
                           const site_entry& e, int connection, int own_diff) {
        {
            std::lock_guard<std::mutex> g(totals.m);
            totals.started[&e] =
                json_totals::origin{std::chrono::steady_clock::now(), connection,
                                    json_change_reason(e, own_diff, kinds.count(e.rel_local) != 0)};
        }
        if (inner) inner(e, connection, own_diff);
    };
    ui.change_end = [&s, inner = ui.change_end](const site_entry& e, int success,
                                                const std::string* error) {
        if (inner) inner(e, success, error);
        long long ms = 0;
        json_totals::origin from;
        {
            std::lock_guard<std::mutex> g(totals.m);
            auto at = totals.started.find(&e);
            if (at != totals.started.end()) {
                from = at->second;
                ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - from.begun)
                         .count();
                totals.started.erase(at);
            }
            if (success) {
                ++totals.done;
                if (!e.dir && e.diff != file_deleted)
                    totals.bytes += static_cast<long long>(e.local_size);
            } else {
                ++totals.failed;
            }
            if (ci_kind != ci_none) {
                ci_change c;
                c.op = json_change_op(e);
                c.path = e.rel_local;
                c.bytes = e.dir ? -1 : static_cast<long long>(e.local_size);
                c.ok = success != 0;
                if (!success && error) c.reply = *error;
                totals.site_changes.push_back(std::move(c));
            }
        }
        json_event ev("change");
        ev.str("site", s.name).str("op", json_change_op(e)).str("path", e.rel_local);
        if (!e.dir) ev.num("bytes", static_cast<long long>(e.local_size));
        if (*from.reason) ev.str("reason", from.reason);
        if (from.connection > 0) ev.num("connection", from.connection);
        ev.num("ms", ms).str("result", success ? "ok" : "failed");
        if (!success && error) {
            ev.str("reply", *error);
            // A server's reply starts with its code (FTP "550 ...", HTTP "HTTP/1.1 403 ...").
            if (const int code = json_reply_code(*error); code > 0) ev.num("code", code);
        }
        ev.emit();
    };
    return ui;
}

int run_site_inner(site& s);

void json_start_event(const site& s) {
    if (json_on()) {
        const std::string ci = json_ci_name();
        json_event ev("start");
        ev.num("schema", JSON_SCHEMA_VERSION)
            .str("version", PARVOLEN_VERSION)
            .str("site", s.name)
            .str("server", s.server.value_or(""))
            .str("remote", s.remote_root_given.value_or(""))
            .str("mode", operation_mode >= 0 && operation_mode <= mode_verify
                             ? JSON_MODES[operation_mode]
                             : "")
            .num("connections", fe_site_connections(s))
            .str("protocol", site_protocol_keyword(s))
            .num("port", s.port);
        if (s.url)
            ev.str("url", *s.url);
        else
            ev.null("url");
        if (ci.empty())
            ev.null("ci");
        else
            ev.str("ci", ci);
        ev.emit();
    }
}

int run_site(site& s) {
    if (json_on() && (operation_mode == mode_list || operation_mode == mode_update))
        json_plan(s, operation_mode == mode_list);
    const bool grouped = ci_kind != ci_none && operation_mode != mode_view;
    const std::string group = std::string("parvolen_") + JSON_MODES[operation_mode];
    if (grouped) {
        std::fflush(stdout);
        std::fputs(ci_group_start(ci_kind, group,
                                  std::string("parvolen: ") + MODE_NAMES[operation_mode] +
                                      " site " + s.name,
                                  static_cast<long>(std::time(nullptr)))
                       .c_str(),
                   stdout);
    }
    site_in_hand = &s;
    const int status = run_site_inner(s);
    site_in_hand = nullptr;
    if (grouped) {
        std::fflush(stdout);
        std::fputs(ci_group_end(ci_kind, group, static_cast<long>(std::time(nullptr))).c_str(),
                   stdout);
        report_to_ci(s);
    }
    if (json_on() && s.remote_state && s.server_generation >= 0 &&
        operation_mode != mode_list && operation_mode != mode_verify)
        json_event("state").str("site", s.name).num("generation", s.server_generation).emit();
    return status;
}

int run_site_inner(site& s) {
    // Without a state file every local file would look new, and synchronize would delete
    // them all. The server's contents must be learnt first.
    if (operation_mode == mode_synch && !s.has_state) {
        json_print_error(&s, "no-state",
                         "%s: Error: Site `%s' has no record of the server yet: run fetch (-f) or "
                         "catch-up (-c) first.\n",
                         pn(), s.name.c_str());
        return 1;
    }
    if (!flatlist)
        std::printf("%s: %s site `%s' (on %s in %s)\n", pn(), MODE_NAMES[operation_mode],
                    s.name.c_str(), text_or_empty(s.server), text_or_empty(s.remote_root_given));
    const char* proto = s.driver ? s.driver->protocol_name : "";
    switch (operation_mode) {
        case mode_list:
            if (flatlist)
                report_changes_flat(stdout, s);
            else
                report_changes(s);
            check_signal();
            return fe_verdict(mode_list, s.needs_update, proto);
        case mode_synch: {
            if (!s.needs_update) {
                std::printf("%s: Nothing to do - no changes found.\n", pn());
                return 0;
            }
            engine_options opt;
            opt.connections = fe_site_connections(s);
            status_line line(stdout, opt.connections > 1 ? status_terminal_width(1) : 0,
                             status_clock_monotonic);
            int result = engine_synchronize(
                s, with_json(with_status_line(ui_engine_callbacks(), line), s), opt);
            line.erase();
            check_signal();
            return fe_verdict(mode_synch, result, proto);
        }
        case mode_fetch: {
            int result = engine_fetch(s, ui_engine_callbacks());
            check_signal();
            int status = fe_verdict(mode_fetch, result, proto);
            return result == ENGINE_OK ? save_states(s, status, false) : status;
        }
        case mode_update: {
            if (!s.needs_update) {
                std::printf("%s: Nothing to do - no changes found.\n", pn());
                // Hashes the scan learnt for records that had none (after a fetch) must be
                // kept: without them a later edit that keeps the size would pass for no
                // change. Refreshed times spare the next run the hashing.
                if (s.checksum && s.count_refreshed > 0) {
                    if (s.remote_state) (void)save_remote_state(s, true, true);
                    return write_state(s, 0);
                }
                return 0;
            }
            // What the update records must carry the content's hash of each file it sends.
            if (s.checksum) site_hash_pending(s);
            check_signal();
            current_update_site = &s;
            engine_options opt;
            opt.prompting = prompting;
            opt.keep_going = keep_going;
            opt.connections = fe_site_connections(s);
            status_line line(stdout, opt.connections > 1 ? status_terminal_width(1) : 0,
                             status_clock_monotonic);
            int result = engine_update(
                s,
                with_json(with_checkpoints(with_status_line(ui_engine_callbacks(), line), s), s),
                opt);
            line.erase();
            check_signal();
            current_update_site = nullptr;
            return save_states(s, fe_verdict(mode_update, result, proto), true);
        }
        case mode_catchup:
            if (s.checksum) site_hash_pending(s);
            engine_catchup(s);
            check_signal();
            return save_states(s, fe_verdict(mode_catchup, 0, proto), false);
        case mode_init:
            engine_initialize(s);
            check_signal();
            return save_states(s, fe_verdict(mode_init, 0, proto), false);
        case mode_verify: {
            verify_result found;
            int result = engine_verify(s, ui_engine_callbacks(), found);
            check_signal();
            if (result != ENGINE_OK) return fe_verify_verdict(result, nullptr, proto);
            if (flatlist)
                report_verify_flat(stdout, s, found);
            else
                report_verify(found);
            const int verdict = fe_verify_verdict(result, &found, proto);
            // An unusable copy on the server was named at the start: not in step.
            for (const site* bad : unusable_copies)
                if (bad == &s) return verdict == 0 ? 1 : verdict;
            return verdict;
        }
        default:
            return -1;
    }
}

// The connection outcomes that update, fetch and synchronize share.
bool print_connection_failure(int result) {
    switch (result) {
        case ENGINE_LOOKUP_FAILED:
            json_print_error(site_in_hand, "connection",
                             "%s: Error: Could not resolve remote hostname.\n", pn());
            return true;
        case ENGINE_CONNECT_FAILED:
            json_print_error(site_in_hand, "connection",
                             "%s: Error: Could not connect to remote host.\n", pn());
            return true;
        case ENGINE_LOGIN_FAILED:
            json_print_error(site_in_hand, "connection",
                             "%s: Error: Could not authorise user on server.\n", pn());
            return true;
        case ENGINE_PROXY_LOGIN_FAILED:
            // Standard error has named the proxy and the user.
            json_print_error(site_in_hand, "connection",
                             "%s: Error: Could not authorise user on proxy.\n", pn());
            return true;
        default:
            return false;
    }
}

}  // namespace

void fe_install_signals() {
    struct sigaction sa {};
    sa.sa_handler = on_termination_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: blocked calls must return EINTR
    // The same handler serves all of them, as it stores the number it is given.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGABRT}) sigaction(sig, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    // Writing to a connection the server has closed then fails with EPIPE, which can be handled as
    // an error, where the default action would kill the process.
    sigaction(SIGPIPE, &ign, nullptr);
}

int fe_verdict(int mode, int result, const char* protocol_name) {
    switch (mode) {
        case mode_list:
            if (!flatlist)
                std::printf(result ? "%s: The remote site needs updating.\n"
                                   : "%s: The remote site does not need updating.\n",
                            pn());
            return result ? 1 : 0;
        case mode_synch:
            if (result == ENGINE_OK) {
                std::printf("%s: Synchronize completed successfully\n", pn());
                return 0;
            }
            // A failed connection leaves its own code as the status; the proxy's refused
            // login is a refused login.
            if (print_connection_failure(result))
                return result == ENGINE_PROXY_LOGIN_FAILED ? ENGINE_LOGIN_FAILED : result;
            std::printf("%s: Errors occurred while synchronizing the local site.\n", pn());
            return 1;
        case mode_fetch:
            if (result == ENGINE_OK) {
                std::printf("%s: Fetch completed successfully.\n", pn());
                return 0;
            }
            if (print_connection_failure(result)) return 2;
            if (result == site_unsupported)
                json_print_error(site_in_hand, "fetch", "%s: Fetch mode unsupported for %s.\n",
                                 pn(), protocol_name);
            else
                json_print_error(site_in_hand, "fetch", "%s: Failed to fetch file listing.\n",
                                 pn());
            return -1;
        case mode_update:
            if (result == ENGINE_OK) {
                std::printf("%s: Remote site updated successfully.\n", pn());
                return 0;
            }
            if (print_connection_failure(result)) return 2;
            std::printf("%s: Errors occurred while updating remote site.\n", pn());
            return 1;
        case mode_catchup:
            std::printf("%s: All the files and and directories are marked as updated remotely.\n",
                        pn());
            return 0;
        case mode_init:
            std::printf("%s: All the files and directories are marked as NOT updated remotely.\n",
                        pn());
            return 0;
        default:
            return -1;
    }
}

int fe_verify_verdict(int result, const verify_result* found, const char* protocol_name) {
    if (result == ENGINE_OK && found) {
        if (!flatlist)
            std::printf(found->findings.empty()
                            ? "%s: The remote site matches the state file.\n"
                            : "%s: The remote site does not match the state file.\n",
                        pn());
        return found->findings.empty() ? 0 : 1;
    }
    if (print_connection_failure(result)) return 2;
    if (result == site_unsupported)
        json_print_error(site_in_hand, "verify", "%s: Verify mode unsupported for %s.\n", pn(),
                         protocol_name);
    else
        json_print_error(site_in_hand, "verify", "%s: Failed to fetch file listing.\n", pn());
    return 2;
}

namespace {

int run_all(int argc, char** argv) {
    if (fe_parse_options(argc, argv) != 0) return -1;
    // In a CI log no one watches dots grow: one line per change, as -q prints.
    ci_kind = ci_detect();
    if (ci_kind != ci_none && quiet == 0 && !::isatty(1)) quiet = 1;
    if (json_option && json_start() != 0) {
        std::printf("%s: Error: Could not set up the JSON report.\n", pn());
        return -1;
    }
    if (start_up() != 0) return -1;
    fe_install_signals();
    load_stop_status = 0;
    unusable_copies.clear();

    select_and_load();
    if (load_stop_status != 0) return load_stop_status;
    if (operation_mode == mode_view) {
        report_sites();
        check_signal();
        return 0;
    }

    bool any_ready = false;
    for (const auto& sp : all_sites) any_ready = any_ready || sp->ready;
    if (!any_ready) {
        json_print_error(nullptr, "site", "%s: No sites specified.\n", pn());
        std::printf("Try `%s --help' for more information.\n", pn());
        return -1;
    }

    int status = -1;
    for (auto& sp : all_sites) {
        if (!sp->ready) continue;
        status = run_site(*sp);
        check_signal();
    }
    return status;
}

}  // namespace

namespace {

std::chrono::steady_clock::time_point run_begun;

// The report's last line, at every way out of a run that started it.
void json_summary(int status) {
    if (!json_on()) return;
    std::lock_guard<std::mutex> g(totals.m);
    json_event("summary")
        .num("changes", totals.done)
        .num("failed", totals.failed)
        .num("bytes", totals.bytes)
        .num("ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - run_begun)
                       .count())
        .num("exit_status", status & 0xff)
        .emit();
}

}  // namespace

int fe_main(int argc, char** argv) {
    run_begun = std::chrono::steady_clock::now();
    const int status = run_all(argc, argv);
    fe_release_locks();
    json_summary(status);
    return status;
}
