#pragma once

#include <string>
#include <vector>

// The command line: options, one operation mode and site names, parsed into the
// process-wide settings of fe_settings.h.

/// Puts every setting (and debug_mask) back to its initial value.
void fe_reset_settings();

/// The program name as messages show it: the part of arg0 after its last '/'. An
/// argument made only of slashes gives "/", one that ends in '/' gives "".
std::string fe_progname_of(const char* arg0);

/// The long options the parser takes ("update", "connections", ...), and the letters of
/// the short ones: what the usage text, the manual page and the completions must offer.
[[nodiscard]] std::vector<std::string> fe_long_option_names();
[[nodiscard]] std::string fe_short_option_letters();

/// "parvolen VERSION: FEATURE, ..., PLATFORM." on standard output: the features compiled
/// in and the system the build was made for.
void fe_print_version();
/// The version line and the option summary on standard output.
void fe_print_usage();

/// Parses the command line into the settings, after resetting them. Returns 0 when the
/// run goes on, or -1 when it ends here (help, version, an option error, a mode
/// conflict), its messages printed. getopt_long permutes argv.
[[nodiscard]] int fe_parse_options(int argc, char** argv);
