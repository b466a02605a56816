#include "frontend/fe_options.h"

#include <getopt.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "config/rc_file.h"
#include "frontend/fe_settings.h"
#include "net/debug_trace.h"
#include "sites/site.h"

#ifndef PARVOLEN_BUG_ADDRESS
#define PARVOLEN_BUG_ADDRESS "parvolen-bugs@localhost"
#endif
// PARVOLEN_VERSION and PARVOLEN_PLATFORM (the system the build is made for, as CMake names
// it) come from the build and have no fallback here: a version line must not guess.

namespace {

// What this build can do, named in the version line in this order. A feature that only some
// builds have gets its entry under the same preprocessor condition as its code.
constexpr const char* FEATURES[] = {
    "FTP",
    "WebDAV",
    "SFTP",
    "TLS",
    "IPv6",
    "debugging",
};

constexpr const char* SHORT_OPTIONS = "d:acifhj:klp:qr:suvVy";

// Long options without a short form return codes beyond every byte.
constexpr int OPT_VERIFY = 256;
constexpr int OPT_LOCK_WAIT = 257;
// --lock-wait: at most a day; longer waits belong to the CI's own queue.
constexpr int MAX_LOCK_WAIT = 86400;

// The flag-only entries are stored by getopt_long itself, which then returns 0.
const option LONG_OPTIONS[] = {
    {"update", no_argument, nullptr, 'u'},
    {"initialize", no_argument, nullptr, 'i'},
    {"fetch", no_argument, nullptr, 'f'},
    {"synchronize", no_argument, nullptr, 's'},
    {"list", no_argument, nullptr, 'l'},
    {"flatlist", no_argument, &flatlist, 1},
    {"keep-going", no_argument, nullptr, 'k'},
    {"connections", required_argument, nullptr, 'j'},
    {"help", no_argument, nullptr, 'h'},
    {"catchup", no_argument, nullptr, 'c'},
    {"view", no_argument, nullptr, 'v'},
    {"quiet", no_argument, &quiet, 1},
    {"silent", no_argument, &quiet, 2},
    {"rcfile", required_argument, nullptr, 'r'},
    {"storepath", required_argument, nullptr, 'p'},
    {"debug", required_argument, nullptr, 'd'},
    {"prompting", no_argument, &prompting, 1},
    {"allsites", no_argument, &allsites, 1},
    {"version", no_argument, nullptr, 'V'},
    {"verify", no_argument, nullptr, OPT_VERIFY},
    {"checksum", no_argument, &checksum_option, 1},
    {"remote", no_argument, &remote_option, 1},
    {"lock-wait", required_argument, nullptr, OPT_LOCK_WAIT},
    {"json", no_argument, &json_option, 1},
    {nullptr, 0, nullptr, 0},
};

void print_try_help() { std::printf("Try `%s --help' for more information.\n", progname.c_str()); }

// Chooses a mode; a second mode on the same command line is an error, since the
// operations cannot be combined in one run.
int mode_conflict() {
    std::printf("%s: Error: Only specify ONE operation mode at a time.\n", progname.c_str());
    print_try_help();
    return -1;
}

int choose_mode(int mode) {
    if (operation_mode != mode_none) return mode_conflict();
    operation_mode = mode;
    return 0;
}

int mode_of_option(int opt) {
    switch (opt) {
        case 's':
            return mode_synch;
        case 'f':
            return mode_fetch;
        case 'u':
            return mode_update;
        case 'c':
            return mode_catchup;
        case 'i':
            return mode_init;
        case 'v':
            return mode_view;
        default:
            return mode_none;
    }
}

}  // namespace

void fe_reset_settings() {
    operation_mode = mode_none;
    allsites = 0;
    flatlist = 0;
    quiet = 0;
    keep_going = 0;
    prompting = 0;
    debug_mask = 0;
    rcfile_path.reset();
    storage_dir.reset();
    site_names.clear();
    progname.clear();
    current_update_site = nullptr;
    connections_option = 0;
    checksum_option = 0;
    remote_option = 0;
    lock_wait_option = 0;
    json_option = 0;
}

std::string fe_progname_of(const char* arg0) {
    if (!arg0) return "";
    std::string arg = arg0;
    if (!arg.empty() && arg.find_first_not_of('/') == std::string::npos) return "/";
    std::size_t slash = arg.rfind('/');
    return slash == std::string::npos ? arg : arg.substr(slash + 1);
}

std::vector<std::string> fe_long_option_names() {
    std::vector<std::string> names;
    for (const option* o = LONG_OPTIONS; o->name != nullptr; ++o) names.emplace_back(o->name);
    return names;
}

std::string fe_short_option_letters() {
    std::string letters;
    for (const char* c = SHORT_OPTIONS; *c != '\0'; ++c)
        if (*c != ':') letters += *c;
    return letters;
}

void fe_print_version() {
    std::printf("parvolen " PARVOLEN_VERSION ":");
    for (const char* feature : FEATURES) std::printf(" %s,", feature);
    std::printf(" " PARVOLEN_PLATFORM ".\n");
}

void fe_print_usage() {
    fe_print_version();
    std::printf(
        "Usage: %s [OPTIONS] [MODE] [sitename]...\n"
        "Options: \n"
        "  -d, --debug=LEVEL     Set debugging level\n"
        " (LEVEL=sum of: 1=socket, 2=files, 4=rcfile, 8=WebDAV, 16=FTP, 32=XML,"
        " 64=SSH, 128=auth, 512=update )\n"
        "  -r, --rcfile=FILE     Use alternate run control file\n"
        "  -p, --storepath=PATH  Use alternate site storage directory\n"
        "  -y, --prompting       Request confirmation before making each update\n"
        "  -a, --allsites        Perform the operation on ALL defined sites\n"
        "  -k, --keep-going      Carry on an update regardless of errors\n"
        "  -j, --connections=N   Use up to N connections at once (1 to 16)\n"
        "      --checksum        Compare file contents by SHA-256 (as the checksum keyword)\n"
        "      --lock-wait=SECS  Wait this long for another run's lock (sites with lock)\n"
        "      --json            Report as JSON lines on standard output (text to stderr)\n"
        "  -q, --quiet           Be quiet while performing the operation\n"
        "  -qq, --silent         Be silent while perforing the operation\n"
        "Operation modes:\n"
        "  -l, --list            List changes between remote and local sites (default)\n"
        "  -ll, --flatlist       Flat list of changes between remote and local sites\n"
        "      --remote          List against the state kept on the server (remote-state)\n"
        "  -v, --view            Display a list of the site definitions\n"
        "  -i, --initialize      Mark all files and directories as not updated\n"
        "  -f, --fetch           Find out what files are on the remote site\n"
        "  -c, --catchup         Mark all files and directories as updated\n"
        "  -s, --synchronize     Update the local site from the remote site\n"
        "  -u, --update          Update the remote site\n"
        "      --verify          Check the remote site against the state file\n"
        "  -h, --help            Display this help message\n"
        "  -V, --version         Display version information\n"
        "Please send bug reports and feature requests to <" PARVOLEN_BUG_ADDRESS ">\n",
        progname.c_str());
}

int fe_parse_options(int argc, char** argv) {
    fe_reset_settings();
    progname = fe_progname_of(argc > 0 ? argv[0] : nullptr);
    int list_options = 0;  // -l/--list seen so far: only the first one is a mode option
    // Verify has a flat form too: with --verify, -ll and --flatlist choose that form
    // instead of the list mode, so they do not conflict with it (a single -l does).
    bool verify = false;
    optind = 0;            // full re-initialisation, so the parser can run more than once

    for (;;) {
        int opt = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (opt == -1) break;
        switch (opt) {
            case 0:
                // A flag-only long option was stored. --flatlist is the list mode: after
                // another mode it is a second mode, whichever came first; with --verify it
                // is the flat form of verify's report instead.
                if (flatlist && operation_mode != mode_list && !verify) {
                    if (choose_mode(mode_list) != 0) return -1;
                }
                break;
            case OPT_VERIFY:
                if (operation_mode != mode_list || verify) {
                    if (choose_mode(mode_verify) != 0) return -1;
                }
                verify = true;
                operation_mode = mode_verify;
                break;
            case 'l':
                if (++list_options > 1) {
                    flatlist = 1;
                } else if (verify) {
                    // Settled once every option is read: a second -l makes it the flat form.
                } else if (choose_mode(mode_list) != 0) {
                    return -1;
                }
                break;
            case 's':
            case 'f':
            case 'u':
            case 'c':
            case 'i':
            case 'v':
                if (choose_mode(mode_of_option(opt)) != 0) return -1;
                if (opt == 'v') allsites = 1;
                break;
            case 'd':
                debug_mask = std::atoi(optarg);
                break;
            case 'r':
                if (optarg[0] == '\0') {
                    fe_print_usage();
                    return -1;
                }
                rcfile_path = optarg;
                break;
            case 'p': {
                if (optarg[0] == '\0') {
                    fe_print_usage();
                    return -1;
                }
                std::string path = optarg;
                if (path.back() != '/') path += '/';
                storage_dir = path;
                break;
            }
            case 'a':
                allsites = 1;
                break;
            case 'k':
                keep_going = 1;
                break;
            case 'j':
                connections_option = rc_connections_value(optarg);
                if (connections_option == 0) {
                    std::printf("%s: Error: The number of connections must be from %d to %d.\n",
                                progname.c_str(), MIN_CONNECTIONS, MAX_CONNECTIONS);
                    print_try_help();
                    return -1;
                }
                break;
            case OPT_LOCK_WAIT: {
                const std::string text = optarg;
                long n = text.empty() || text.size() > 6 ||
                                 text.find_first_not_of("0123456789") != std::string::npos
                             ? -1
                             : std::atol(text.c_str());
                if (n < 0 || n > MAX_LOCK_WAIT) {
                    std::printf("%s: Error: The lock wait must be from 0 to %d seconds.\n",
                                progname.c_str(), MAX_LOCK_WAIT);
                    print_try_help();
                    return -1;
                }
                lock_wait_option = static_cast<int>(n);
                break;
            }
            case 'y':
                prompting = 1;
                break;
            case 'q':
                ++quiet;
                break;
            case 'V':
                fe_print_version();
                return -1;
            case 'h':
                fe_print_usage();
                return -1;
            default:
                // getopt_long has already explained the problem on standard error.
                print_try_help();
                return -1;
        }
    }

    if (verify && list_options == 1 && !flatlist) return mode_conflict();
    if (operation_mode == mode_none) operation_mode = mode_list;
    for (int i = optind; i < argc; ++i) {
        if (site_names.size() == MAX_SITE_NAMES) {
            std::printf(
                "%s: Warning: Only %d sites can be specified on the command line!\n"
                "Extra entries are being skipped.\n",
                progname.c_str(), MAX_SITE_NAMES);
            break;
        }
        site_names.emplace_back(argv[i]);
    }
    return 0;
}
