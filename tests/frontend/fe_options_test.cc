/*
 * Feeds whole command lines to fe_parse_options and checks three things: the returned status, the
 * text on each output stream, and the global settings left behind. The tests build an argument
 * list, mostly from a table row, and pass it to parse(), which captures both streams around the
 * call. The settings are globals, so a test has to read them before its next parse. Each parse
 * starts again from the defaults, which is why one row's options do not show up in the next.
 * Several tests end with fe_reset_settings() so that their last values do not stay set.
 */
#include "frontend/fe_options.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "frontend/fe_settings.h"
#include "net/debug_trace.h"

namespace {

// What one parse gave back. Status 0 means the options were accepted; -1 means the run must not go
// on, which covers help and version requests as well as errors.
struct parsed {
    int status = 0;
    std::string out;
    std::string err;
};

// The arguments are taken by value because argv needs writable char pointers, and these point
// straight into the strings' own buffers. Both last only as long as the call.
parsed parse(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // As in main(), the array ends with a null pointer that the count passed below leaves out.
    argv.push_back(nullptr);
    // The streams are kept apart because they carry different things: the program's own messages
    // are expected on standard output, getopt's diagnostics on standard error.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    parsed p;
    p.status = fe_parse_options(static_cast<int>(args.size()), argv.data());
    p.out = testing::internal::GetCapturedStdout();
    p.err = testing::internal::GetCapturedStderr();
    return p;
}

// Expected on standard output. The name in front comes from argv[0], so it fits only cases whose
// first argument ends in that name.
const std::string CONFLICT =
    "parvolen: Error: Only specify ONE operation mode at a time.\n"
    "Try `parvolen --help' for more information.\n";

// One command line without its program name, and what it must lead to. In rows with status -1 the
// mode and flatlist values are mere fillers.
struct mode_case {
    std::vector<std::string> args;
    int status;
    int mode;  // checked only when status is 0
    int flatlist;
    std::string out;
};

TEST(FeOptions, ModesFlatListAndConflicts) {
    // A conflict with verify can't be settled at the moment --verify is read: "-l --verify" is
    // refused, but "-l --verify -l" is accepted, since the second -l turns the list request into
    // the flat form. Flatlist is a switch and not a count, so -lll gives 1 just as -ll does.
    const std::vector<mode_case> cases = {
        {{}, 0, mode_list, 0, ""},
        {{"-l"}, 0, mode_list, 0, ""},
        {{"--list"}, 0, mode_list, 0, ""},
        {{"-ll"}, 0, mode_list, 1, ""},
        {{"-l", "-l"}, 0, mode_list, 1, ""},
        {{"--list", "--list"}, 0, mode_list, 1, ""},
        {{"-lll"}, 0, mode_list, 1, ""},
        {{"--flatlist"}, 0, mode_list, 1, ""},
        {{"-s"}, 0, mode_synch, 0, ""},
        {{"--synchronize"}, 0, mode_synch, 0, ""},
        {{"-f"}, 0, mode_fetch, 0, ""},
        {{"-u"}, 0, mode_update, 0, ""},
        {{"--update"}, 0, mode_update, 0, ""},
        {{"-c"}, 0, mode_catchup, 0, ""},
        {{"--catchup"}, 0, mode_catchup, 0, ""},
        {{"-i"}, 0, mode_init, 0, ""},
        {{"--initialize"}, 0, mode_init, 0, ""},
        {{"-v"}, 0, mode_view, 0, ""},
        // --flatlist is the list mode: after a list mode it only makes the list flat ...
        {{"-l", "--flatlist"}, 0, mode_list, 1, ""},
        {{"--flatlist", "--flatlist"}, 0, mode_list, 1, ""},
        {{"-ll", "--quiet"}, 0, mode_list, 1, ""},
        // ... and with another mode it conflicts, in either order; a first -l after it
        // conflicts with the list mode it set.
        {{"-u", "--flatlist"}, -1, 0, 0, CONFLICT},
        {{"-v", "--flatlist"}, -1, 0, 0, CONFLICT},
        {{"--flatlist", "-u"}, -1, 0, 0, CONFLICT},
        {{"--flatlist", "-l"}, -1, 0, 0, CONFLICT},
        {{"-u", "-s"}, -1, 0, 0, CONFLICT},
        {{"-l", "-u"}, -1, 0, 0, CONFLICT},
        {{"-u", "-l"}, -1, 0, 0, CONFLICT},
        {{"-v", "-c"}, -1, 0, 0, CONFLICT},
        {{"-uu"}, -1, 0, 0, CONFLICT},
        {{"--fetch", "site", "--initialize"}, -1, 0, 0, CONFLICT},
        // Verify is a mode of its own; -ll and --flatlist, before or after it, choose its
        // flat form, while a single -l is the list mode and conflicts.
        {{"--verify"}, 0, mode_verify, 0, ""},
        {{"--verify", "-ll"}, 0, mode_verify, 1, ""},
        {{"-ll", "--verify"}, 0, mode_verify, 1, ""},
        {{"-l", "--verify", "-l"}, 0, mode_verify, 1, ""},
        {{"--verify", "--flatlist"}, 0, mode_verify, 1, ""},
        {{"--flatlist", "--verify"}, 0, mode_verify, 1, ""},
        {{"--verify", "-ll", "--quiet"}, 0, mode_verify, 1, ""},
        {{"--verify", "-l"}, -1, 0, 0, CONFLICT},
        {{"-l", "--verify"}, -1, 0, 0, CONFLICT},
        {{"--verify", "-u"}, -1, 0, 0, CONFLICT},
        {{"-f", "--verify"}, -1, 0, 0, CONFLICT},
        {{"--verify", "-v"}, -1, 0, 0, CONFLICT},
        {{"--verify", "--verify"}, -1, 0, 0, CONFLICT},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"parvolen"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        parsed p = parse(args);
        std::string what = testing::PrintToString(c.args);
        EXPECT_EQ(c.status, p.status) << what;
        EXPECT_EQ(c.out, p.out) << what;
        // After a refusal the mode and flatlist are left unchecked; only the status and the
        // message count.
        if (c.status == 0) {
            EXPECT_EQ(c.mode, operation_mode) << what;
            EXPECT_EQ(c.flatlist, flatlist) << what;
        }
    }
}

// One command line and the value each of the five settings must have after it, including those it
// does not mention.
struct flag_case {
    std::vector<std::string> args;
    int quiet, allsites, keep_going, prompting, debug;
};

TEST(FeOptions, FlagsAndLevels) {
    // The short -q adds one to the level, while the long forms set it: --quiet twice stays at 1,
    // and --silent followed by -q gives 2 + 1 = 3. The view mode switches on all sites by itself.
    // The debug mask is read leniently: "12abc" yields 12 and "abc" yields 0, neither being an
    // error.
    const std::vector<flag_case> cases = {
        {{}, 0, 0, 0, 0, 0},
        {{"-q"}, 1, 0, 0, 0, 0},
        {{"-qq"}, 2, 0, 0, 0, 0},
        {{"--silent"}, 2, 0, 0, 0, 0},
        {{"-qqq"}, 3, 0, 0, 0, 0},
        {{"--quiet", "--quiet"}, 1, 0, 0, 0, 0},
        {{"--silent", "-q"}, 3, 0, 0, 0, 0},
        {{"-q", "--quiet"}, 1, 0, 0, 0, 0},
        {{"-a"}, 0, 1, 0, 0, 0},
        {{"--allsites"}, 0, 1, 0, 0, 0},
        {{"-v"}, 0, 1, 0, 0, 0},
        {{"--view"}, 0, 1, 0, 0, 0},
        {{"-k"}, 0, 0, 1, 0, 0},
        {{"--keep-going"}, 0, 0, 1, 0, 0},
        {{"-y"}, 0, 0, 0, 1, 0},
        {{"--prompting"}, 0, 0, 0, 1, 0},
        {{"-d", "16"}, 0, 0, 0, 0, 16},
        {{"-d16"}, 0, 0, 0, 0, 16},
        {{"--debug=530"}, 0, 0, 0, 0, 530},
        {{"-d", "12abc"}, 0, 0, 0, 0, 12},
        {{"-d", "abc"}, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"parvolen"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        parsed p = parse(args);
        std::string what = testing::PrintToString(c.args);
        // Stops at the first refused row, as the settings checked below mean nothing without an
        // accepted parse.
        ASSERT_EQ(0, p.status) << what;
        EXPECT_EQ("", p.out) << what;
        EXPECT_EQ(c.quiet, quiet) << what;
        EXPECT_EQ(c.allsites, allsites) << what;
        EXPECT_EQ(c.keep_going, keep_going) << what;
        EXPECT_EQ(c.prompting, prompting) << what;
        EXPECT_EQ(c.debug, debug_mask) << what;
    }
    fe_reset_settings();
}

// Only the storage directory is given a final slash, and only if it lacks one. The rcfile path
// stays as typed, with or without a slash at its end.
TEST(FeOptions, PathsGetOneFinalSlash) {
    parsed p = parse({"parvolen", "-p", "/tmp/store", "-r", "/tmp/rc"});
    ASSERT_EQ(0, p.status);
    // With value_or an unset path fails as a readable mismatch instead of throwing or reading an
    // empty optional.
    EXPECT_EQ("/tmp/store/", storage_dir.value_or("(none)"));
    EXPECT_EQ("/tmp/rc", rcfile_path.value_or("(none)"));

    p = parse({"parvolen", "--storepath=/tmp/store/", "--rcfile", "rc/"});
    ASSERT_EQ(0, p.status);
    EXPECT_EQ("/tmp/store/", storage_dir.value_or("(none)"));
    EXPECT_EQ("rc/", rcfile_path.value_or("(none)"));

    // A parse without these options must clear the paths set by the one before, not keep them.
    p = parse({"parvolen"});
    EXPECT_FALSE(storage_dir.has_value());
    EXPECT_FALSE(rcfile_path.has_value());
}

TEST(FeOptions, HelpVersionAndEmptyPathsEndWithMinusOne) {
    // The usage text is printed directly here, with no parse in this test to set the name first,
    // so it is set by hand.
    progname = "parvolen";
    testing::internal::CaptureStdout();
    fe_print_usage();
    // The captured text serves as the expected output of the help rows below. They are thus
    // compared in full, though only a few parts of the text are spelled out here.
    std::string usage = testing::internal::GetCapturedStdout();
    // Position 0 means that the text has to begin with the version line, not merely contain it.
    ASSERT_EQ(0u, usage.find("parvolen 0.8.4: FTP, WebDAV, SFTP, TLS, IPv6, debugging, Linux.\n"
                             "Usage: parvolen [OPTIONS] [MODE] [sitename]...\nOptions: \n"));
    EXPECT_NE(std::string::npos,
              usage.find("  -qq, --silent         Be silent while perforing the operation\n"));
    EXPECT_NE(std::string::npos,
              usage.find("\n  -V, --version         Display version information\n"
                         "Please send bug reports and feature requests to <"));

    const std::string version = "parvolen 0.8.4: FTP, WebDAV, SFTP, TLS, IPv6, debugging, Linux.\n";
    // Help wins even after a mode option. An empty path, in the short or the long form, is
    // answered with the usage text and is not taken as the current directory.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-h"}, usage},           {{"--help"}, usage},      {{"-u", "-h"}, usage},
        {{"-V"}, version},         {{"--version"}, version}, {{"-p", ""}, usage},
        {{"--storepath="}, usage}, {{"-r", ""}, usage},      {{"--rcfile="}, usage},
    };
    for (const auto& [extra, out] : cases) {
        std::vector<std::string> args = {"parvolen"};
        args.insert(args.end(), extra.begin(), extra.end());
        parsed p = parse(args);
        EXPECT_EQ(-1, p.status) << testing::PrintToString(extra);
        EXPECT_EQ(out, p.out) << testing::PrintToString(extra);
    }
}

TEST(FeOptions, BadOptionsPointToHelp) {
    // The full path in argv[0] checks that the hint uses only its last component. "--s" is
    // ambiguous because getopt_long accepts unique prefixes, and --silent, --storepath and
    // --synchronize all begin that way.
    for (std::vector<std::string> args : {std::vector<std::string>{"/usr/bin/parvolen", "-x"},
                                          {"/usr/bin/parvolen", "--bogus"},
                                          {"/usr/bin/parvolen", "-d"},
                                          {"/usr/bin/parvolen", "--rcfile"},
                                          {"/usr/bin/parvolen", "--s"}}) {  // ambiguous
        parsed p = parse(args);
        EXPECT_EQ(-1, p.status) << args[1];
        EXPECT_EQ("Try `parvolen --help' for more information.\n", p.out) << args[1];
        // The library's own diagnostic, on standard error.
        EXPECT_NE("", p.err) << args[1];
    }
}

TEST(FeOptions, ConnectionsWithinOneToSixteen) {
    // 0 stands for "not given", which is why it can't be asked for on the command line. If the
    // option is repeated the last value wins, so 3 and then 5 gives 5.
    const std::vector<std::pair<std::vector<std::string>, int>> good = {
        {{}, 0},
        {{"-j", "1"}, 1},
        {{"-j8"}, 8},
        {{"-j", "16"}, 16},
        {{"--connections=4"}, 4},
        {{"--connections", "2"}, 2},
        {{"-j", "3", "-j", "5"}, 5},
    };
    for (const auto& [extra, expected] : good) {
        std::vector<std::string> args = {"parvolen"};
        args.insert(args.end(), extra.begin(), extra.end());
        parsed p = parse(args);
        EXPECT_EQ(0, p.status) << testing::PrintToString(extra);
        EXPECT_EQ("", p.out) << testing::PrintToString(extra);
        EXPECT_EQ(expected, connections_option) << testing::PrintToString(extra);
    }
    const std::string refused =
        "parvolen: Error: The number of connections must be from 1 to 16.\n"
        "Try `parvolen --help' for more information.\n";
    // Unlike the debug mask, this value must be a number from end to end: "8x" and " 8" are
    // refused, not read as 8. Both spellings of the option must give the same message, also for an
    // empty value.
    for (const char* value : {"0", "17", "-2", "x", "8x", "", " 8"}) {
        parsed p = parse({"parvolen", "-u", "-j", value});
        EXPECT_EQ(-1, p.status) << value;
        EXPECT_EQ(refused, p.out) << value;
        p = parse({"parvolen", std::string("--connections=") + value});
        EXPECT_EQ(-1, p.status) << value;
        EXPECT_EQ(refused, p.out) << value;
    }
    // Without its value it is getopt's own complaint, as for every other option.
    parsed p = parse({"parvolen", "-j"});
    EXPECT_EQ(-1, p.status);
    EXPECT_EQ("Try `parvolen --help' for more information.\n", p.out);
    fe_reset_settings();
}

TEST(FeOptions, LockWaitSeconds) {
    // Both ends of the range are allowed. A leading zero does not mean octal: "0600" is 600
    // seconds, not 384.
    for (const auto& [value, expected] : std::vector<std::pair<std::string, int>>{
             {"0", 0}, {"30", 30}, {"0600", 600}, {"86400", 86400}}) {
        parsed p = parse({"parvolen", "-u", "--lock-wait=" + value});
        EXPECT_EQ(0, p.status) << value;
        EXPECT_EQ(expected, lock_wait_option) << value;
    }
    // 86401 is one past the upper end. Signs, units, leading spaces and exponents are refused too,
    // and so is an empty value, which does not fall back to 0.
    for (const char* value : {"", "-1", "86401", "10s", " 5", "1e3", "99999999"}) {
        parsed p = parse({"parvolen", "-u", std::string("--lock-wait=") + value});
        EXPECT_EQ(-1, p.status) << value;
        EXPECT_EQ("parvolen: Error: The lock wait must be from 0 to 86400 seconds.\n"
                  "Try `parvolen --help' for more information.\n",
                  p.out)
            << value;
    }
    fe_reset_settings();
    EXPECT_EQ(0, lock_wait_option);
}

TEST(FeOptions, SiteNamesKeepOrderAndStopAtTwenty) {
    // Site names may stand between options. They are kept in the order typed, and a repeated name
    // is kept twice.
    parsed p = parse({"parvolen", "b", "-u", "a", "-q", "b"});
    ASSERT_EQ(0, p.status);
    EXPECT_EQ((std::vector<std::string>{"b", "a", "b"}), site_names);

    std::vector<std::string> args = {"parvolen"};
    // Appended rather than "s" + std::to_string(i): g++ 12 at -O3 reports a false overlap
    // (-Wrestrict) inside the inlined operator+.
    for (int i = 1; i <= 20; ++i) args.push_back(std::string("s").append(std::to_string(i)));
    // Exactly twenty names are still within the limit, so nothing may be printed.
    p = parse(args);
    EXPECT_EQ(0, p.status);
    EXPECT_EQ("", p.out);
    EXPECT_EQ(20u, site_names.size());

    // The twenty-first name is dropped with a warning, but the parse still succeeds and the first
    // twenty remain.
    args.push_back("s21");
    p = parse(args);
    EXPECT_EQ(0, p.status);
    EXPECT_EQ(
        "parvolen: Warning: Only 20 sites can be specified on the command line!\n"
        "Extra entries are being skipped.\n",
        p.out);
    // back() on an empty vector is undefined, so the size has to hold before the last name is
    // looked at.
    ASSERT_EQ(20u, site_names.size());
    EXPECT_EQ("s20", site_names.back());
    fe_reset_settings();
}

TEST(FeOptions, ProgramNameIsTheLastComponent) {
    // A path of slashes alone gives "/", while a name followed by a slash gives an empty string. A
    // null argument is allowed, since a program can be started without argv[0], and gives an empty
    // string as well.
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"parvolen", "parvolen"},
        {"/usr/local/bin/pv", "pv"},
        {"./x/pv", "pv"},
        {"/", "/"},
        {"///", "/"},
        {"dir/", ""},
        {"", ""},
        {nullptr, ""},
    };
    for (const auto& [arg, name] : cases) EXPECT_EQ(name, fe_progname_of(arg)) << name;

    // The shortened name must also reach the messages, both in front of the error and inside the
    // hint.
    parsed p = parse({"/opt/tools/pv", "-u", "-c"});
    EXPECT_EQ(
        "pv: Error: Only specify ONE operation mode at a time.\n"
        "Try `pv --help' for more information.\n",
        p.out);
    fe_reset_settings();
}

}  // namespace
