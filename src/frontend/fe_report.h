#pragma once

#include <cstdio>

struct site;
struct verify_result;

// The read-only reports of list and view mode, on standard output. They read a site
// after its checks and its scan (counts, needs_update, the file list).

/// The change report for people: up to four sections (added, changed, deleted, moved),
/// each a heading and one line of comma-separated paths. Nothing for a site without changes.
void report_changes(const site& s);

/// The change report for programs: "|"-separated records from sitestart to siteend.
void report_changes_flat(std::FILE* out, const site& s);

/// The verify report for people: up to three sections (on the server only, in the state
/// file only, of another size), each a heading and one line of comma-separated paths.
/// Nothing for a server that matches the state file.
void report_verify(const verify_result& r);

/// The verify report for programs, shaped like the flat change report: sections
/// unrecorded ("item|PATH", "|leftover" added for a safe upload's leftover), missing and
/// sizediffers ("item|PATH|STATE SIZE|SERVER SIZE"), then siteend|instep or
/// siteend|outofstep.
void report_verify_flat(std::FILE* out, const site& s, const verify_result& r);

/// The site definitions of every site in all_sites (view mode).
void report_sites();
