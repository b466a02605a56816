#include "frontend/fe_run.h"

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "config/rc_file.h"
#include "config/site_check.h"
#include "config/site_secrets.h"
#include "config/startup_paths.h"
#include "frontend/fe_options.h"
#include "frontend/fe_report.h"
#include "frontend/fe_settings.h"
#include "frontend/fe_status.h"
#include "frontend/fe_ui.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/site.h"
#include "sites/site_state.h"
#include "sites/site_verify.h"

namespace {

constexpr int SIGNAL_EXIT_STATUS = 15;

const char* const MODE_NAMES[] = {
    "Showing changes to", "Synchronizing", "Fetching", "Updating", "Catching up", "Initializing",
    nullptr,  // view mode names no site
    "Verifying",
};

const char* pn() { return progname.c_str(); }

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

// Saves what an interrupted update has carried out so far. A state file that cannot be
// written is never reported as saved.
[[noreturn]] void terminate_on_signal() {
    std::fflush(stderr);
    std::printf("\n\n%s: Caught signal %d\n", pn(), static_cast<int>(caught_signal));
    if (operation_mode == mode_update && current_update_site) {
        std::printf("%s: In site update, saving current progress... ", pn());
        std::fflush(stdout);
        std::string error;
        if (site_write_state(*current_update_site, &error) == 0) {
            std::printf("done.\n");
        } else {
            std::printf("failed.\n");
            std::printf("%s: Error: Could not write state file: %s\n", pn(), error.c_str());
        }
    }
    std::printf("%s: Terminating.\n", pn());
    std::exit(SIGNAL_EXIT_STATUS);
}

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
        std::printf("%s: Error: Environment variable HOME not set.\n", pn());
        return -1;
    }
    switch (config_check(rcfile_path, storage_dir)) {
        case 0:
            break;
        case rc_open_failed:
            std::printf("%s: Error: Could not open rcfile: %s\n", pn(), text_or_empty(rcfile_path));
            return -1;
        case store_open_failed:
            std::printf("%s: Error: Could not open storage directory: %s\n", pn(),
                        text_or_empty(storage_dir));
            std::printf("%s: You need to create this directory and set the permissions to 0700.\n",
                        pn());
            return -1;
        default:
            return -1;
    }
    if (netrc_load() != 0) {
        std::printf("%s: Error: Could not parse ~/.netrc.\n", pn());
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
            std::printf("%s: rcfile corrupt at line %d:\n%s\n", pn(), rc_line,
                        rc_error_context.c_str());
            return -1;
        default:
            std::printf("%s: Error: Could not open rcfile: %s.\n", pn(),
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
            std::printf(
                "%s: The %s of site `%s' is given more than once: keep one of %s, %s-env and "
                "%s-file.\n",
                pn(), what, name, key, key, key);
            break;
        case site_password_env_unset:
            std::printf("%s: Environment variable %s (the %s of site `%s') is not set or empty.\n",
                        pn(), text_or_empty(env), what, name);
            break;
        case site_password_file_unreadable:
            std::printf("%s: Could not read the %s file %s of site `%s': %s\n", pn(), what,
                        text_or_empty(file), name,
                        s.check_errno != 0 ? std::strerror(s.check_errno) : "HOME is not set");
            break;
        case site_password_file_exposed:
            std::printf(
                "%s: The %s file %s of site `%s' is open to other users: allow its owner only "
                "(chmod 600).\n",
                pn(), what, text_or_empty(file), name);
            break;
        default:  // site_password_file_empty
            std::printf("%s: The %s file %s of site `%s' has an empty first line.\n", pn(), what,
                        text_or_empty(file), name);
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
            std::printf("%s: Server not specified in site `%s'.\n", pn(), name);
            break;
        case site_no_username:
            std::printf("%s: Username not specified in site `%s'.\n", pn(), name);
            break;
        case site_no_password:
            std::printf("%s: Password not specified in site `%s'.\n", pn(), name);
            break;
        case site_no_remote:
            std::printf("%s: Remote directory not specified in site `%s'.\n", pn(), name);
            break;
        case site_no_local:
            std::printf("%s: Local directory not specified in site `%s'.\n", pn(), name);
            break;
        case site_local_unreadable:
            std::printf("%s: Could not read directory for `%s':\n\t%s\n", pn(), name,
                        s.local_root.c_str());
            break;
        case site_no_symlinks:
            std::printf("%s: %s cannot maintain symbolic links (site `%s').\n", pn(), proto, name);
            break;
        case site_no_relative_remote:
            std::printf("%s: Cannot use a relative remote directory in %s (site `%s').\n", pn(),
                        proto, name);
            break;
        case site_no_home:
            std::printf(
                "%s: The local directory of site `%s' is in the home directory, but HOME is "
                "not set.\n",
                pn(), name);
            break;
        case site_unsupported:
            std::printf("%s: File permissions are not supported in %s (site `%s').\n", pn(), proto,
                        name);
            break;
        case site_tls_ca_without_tls:
            std::printf(
                "%s: tls-ca is only for a TLS protocol (ftps, ftps-implicit, https) "
                "(site `%s').\n",
                pn(), name);
            break;
        case site_tls_pin_without_tls:
            std::printf(
                "%s: tls-pin is only for a TLS protocol (ftps, ftps-implicit, https) "
                "(site `%s').\n",
                pn(), name);
            break;
        case site_tls_noverify_without_tls:
            std::printf(
                "%s: tls noverify is only for a TLS protocol (ftps, ftps-implicit, https) "
                "(site `%s').\n",
                pn(), name);
            break;
        case site_proxy_without_dav:
            std::printf("%s: proxy-server is only for WebDAV (http, https) (site `%s').\n", pn(),
                        name);
            break;
        case site_proxy_without_port:
            std::printf("%s: proxy-server needs a proxy-port from 1 to 65535 (site `%s').\n", pn(),
                        name);
            break;
        case site_ssh_without_sftp:
            std::printf("%s: ssh-known-hosts, ssh-hostkey and ssh-key are only for protocol sftp "
                        "(site `%s').\n",
                        pn(), name);
            break;
        default:
            std::printf("%s: Unhandled error %d in site `%s' - please contact the maintainer.\n",
                        pn(), code, name);
            break;
    }
}

// Pass 1: mark the named sites, check every selected one and load its state.
void select_and_load() {
    if (operation_mode != mode_view && !allsites) {
        for (const std::string& name : site_names) {
            if (site* s = site_find(name))
                s->selected = 1;
            else
                std::printf("%s: Error: No site called `%s' found - skipping.\n", pn(),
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
        site_read_state(s, ui_warning);
        check_signal();
        s.ready = 1;
    }
}

// Writes the state file after an operation that changed the server or our knowledge of
// it. A failure turns the site's status into -1: the file on disk no longer describes
// the server, and a script must not take the run for a success.
int write_state(const site& s, int status) {
    std::string error;
    if (site_write_state(s, &error) != 0) {
        std::printf("%s: Error: Could not write state file: %s\n", pn(), error.c_str());
        return -1;
    }
    return status;
}

int run_site(site& s) {
    // Without a state file every local file would look new, and synchronize would delete
    // them all. The server's contents must be learnt first.
    if (operation_mode == mode_synch && !s.has_state) {
        std::printf(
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
            int result = engine_synchronize(s, with_status_line(ui_engine_callbacks(), line), opt);
            line.erase();
            check_signal();
            return fe_verdict(mode_synch, result, proto);
        }
        case mode_fetch: {
            int result = engine_fetch(s, ui_engine_callbacks());
            check_signal();
            int status = fe_verdict(mode_fetch, result, proto);
            return result == ENGINE_OK ? write_state(s, status) : status;
        }
        case mode_update: {
            if (!s.needs_update) {
                std::printf("%s: Nothing to do - no changes found.\n", pn());
                return 0;
            }
            current_update_site = &s;
            engine_options opt;
            opt.prompting = prompting;
            opt.keep_going = keep_going;
            opt.connections = fe_site_connections(s);
            status_line line(stdout, opt.connections > 1 ? status_terminal_width(1) : 0,
                             status_clock_monotonic);
            int result = engine_update(s, with_status_line(ui_engine_callbacks(), line), opt);
            line.erase();
            check_signal();
            current_update_site = nullptr;
            return write_state(s, fe_verdict(mode_update, result, proto));
        }
        case mode_catchup:
            engine_catchup(s);
            check_signal();
            return write_state(s, fe_verdict(mode_catchup, 0, proto));
        case mode_init:
            engine_initialize(s);
            check_signal();
            return write_state(s, fe_verdict(mode_init, 0, proto));
        case mode_verify: {
            verify_result found;
            int result = engine_verify(s, ui_engine_callbacks(), found);
            check_signal();
            if (result != ENGINE_OK) return fe_verify_verdict(result, nullptr, proto);
            if (flatlist)
                report_verify_flat(stdout, s, found);
            else
                report_verify(found);
            return fe_verify_verdict(result, &found, proto);
        }
        default:
            return -1;
    }
}

// The connection outcomes that update, fetch and synchronize share.
bool print_connection_failure(int result) {
    switch (result) {
        case ENGINE_LOOKUP_FAILED:
            std::printf("%s: Error: Could not resolve remote hostname.\n", pn());
            return true;
        case ENGINE_CONNECT_FAILED:
            std::printf("%s: Error: Could not connect to remote host.\n", pn());
            return true;
        case ENGINE_LOGIN_FAILED:
            std::printf("%s: Error: Could not authorise user on server.\n", pn());
            return true;
        case ENGINE_PROXY_LOGIN_FAILED:
            // Standard error has named the proxy and the user.
            std::printf("%s: Error: Could not authorise user on proxy.\n", pn());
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
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGABRT}) sigaction(sig, &sa, nullptr);
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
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
                std::printf("%s: Fetch mode unsupported for %s.\n", pn(), protocol_name);
            else
                std::printf("%s: Failed to fetch file listing.\n", pn());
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
        std::printf("%s: Verify mode unsupported for %s.\n", pn(), protocol_name);
    else
        std::printf("%s: Failed to fetch file listing.\n", pn());
    return 2;
}

int fe_main(int argc, char** argv) {
    if (fe_parse_options(argc, argv) != 0) return -1;
    if (start_up() != 0) return -1;
    fe_install_signals();

    select_and_load();
    if (operation_mode == mode_view) {
        report_sites();
        check_signal();
        return 0;
    }

    bool any_ready = false;
    for (const auto& sp : all_sites) any_ready = any_ready || sp->ready;
    if (!any_ready) {
        std::printf("%s: No sites specified.\n", pn());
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
