#pragma once

#include <cstdio>

struct site;

// The read-only reports of list and view mode, on standard output. They read a site
// after its checks and its scan (counts, needs_update, the file list).

/// The change report for people: up to four sections (added, changed, deleted, moved),
/// each a heading and one line of comma-separated paths. Nothing for a site without changes.
void report_changes(const site& s);

/// The change report for programs: "|"-separated records from sitestart to siteend.
void report_changes_flat(std::FILE* out, const site& s);

/// The site definitions of every site in all_sites (view mode).
void report_sites();
