#pragma once

#include <string>

#include "sites/engine_ui.h"

struct site;
struct site_entry;

// Connection stages reported by the drivers.
#include "net/net_events.h"  // conn_lookup, conn_connecting, conn_connected

// The only channel through which the engine, the drivers and the socket layer tell the
// user what happens: they are handed these functions as callbacks (ui_engine_callbacks).
// They print to standard output according to `quiet`, and print nothing once a
// termination signal is pending (warnings excepted).

/// Asks before a remote change (only called when `prompting` is on). Non-zero: yes.
int ui_confirm_change(const site_entry& file);
void ui_change_begin(const site_entry& file);
/// error: the driver's last_error on failure; nullptr on success.
void ui_change_end(const site_entry& file, int success, const std::string* error);
void ui_local_begin(const site_entry& file);
void ui_local_end(const site_entry& file, int success, const std::string* error);
/// One call per block moved; both arguments are ignored.
void ui_transfer_progress(long done, long total);
void ui_connection_status(int stage);
/// on: the calls up to the next ui_whole_change(0) show one change that has ended, whole,
/// and are printed even once a signal is pending.
void ui_whole_change(int on);
/// Fetch recorded one remote entry.
void ui_listing_entry(const site_entry& file);
/// A warning on standard error, after the program name: "parvolen: <text>".
void ui_warning(const std::string& text);
/// The server of s keeps no symbolic links (answer: what it said), once per run: a warning
/// naming the way out.
void ui_links_refused(const site& s, const std::string& answer);

/// The callbacks above, for the engine and, through it, the drivers.
[[nodiscard]] engine_callbacks ui_engine_callbacks();
