#pragma once

#include <string>
#include <string_view>

#include "sites/site_scan.h"  // scan_warning

struct site;

/// Reads the site's state file into its (empty) list: every record starts as
/// file_deleted. Returns 1 when the file cannot be opened (an empty state), else 0.
int site_state_read(site& s);

/// Reads state-file text (the whole file) into the site's list as site_state_read does.
void site_state_parse(site& s, std::string_view text);

/// The state-file text of the records' current state: the records, behind the header of
/// generation s.state_generation when the site keeps a copy on its server.
std::string site_state_text(const site& s);

/// Replaces the site's state file atomically with the records' current state: writes a
/// temporary file in the same directory, flushes it to disk, renames it over the old one.
/// Returns 0, or -1 with *error_text describing the failure (the old file stays as it was).
[[nodiscard]] int site_write_state(const site& s, std::string* error_text);

/// Counts the records by their diff states again and sets needs_update, after records
/// changed their state (uncertain ones settled).
void site_count_changes(site& s);

/// Reads the state file, scans the local tree, pairs moved files when the site asks for
/// it, and sets needs_update. The scan's warnings go to warn. Returns 0.
int site_read_state(site& s, const scan_warning& warn);
/// The second half of site_read_state: the scan, moved files and needs_update, on the
/// records already read.
void site_state_scan(site& s, const scan_warning& warn);
