#pragma once

// The program's spine: options, start-up, pass 1 (select, check and load the sites),
// pass 2 (one operation and one verdict per ready site), exit status.

/// Runs the whole program. Returns the exit status: the status of the last site of
/// pass 2, 0 for view mode, -1 for any earlier end. A caught signal ends the process
/// from inside with status 15.
int fe_main(int argc, char** argv);

/// Installs the termination-signal handler (SIGINT, SIGQUIT, SIGTERM, SIGABRT, without
/// SA_RESTART so that blocking calls return EINTR) and ignores SIGPIPE.
void fe_install_signals();

/// Prints the verdict of one site's operation and returns its status. Exposed for tests.
int fe_verdict(int mode, int result, const char* protocol_name);

struct verify_result;
/// Prints the verdict of one site's verify and returns its status: 0 when the server
/// matches the state file, 1 when it does not, 2 when the server could not be read.
/// result is the outcome of reading the server's tree (an engine result, or
/// site_unsupported); found is the comparison, when the tree was read.
int fe_verify_verdict(int result, const verify_result* found, const char* protocol_name);
