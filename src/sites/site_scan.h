#pragma once

#include <functional>
#include <string>

struct site;

/// A warning for standard error, without the program name and line end; empty when
/// nobody listens.
using scan_warning = std::function<void(const std::string& text)>;

/// Walks the local tree and updates the site's list and counts. Returns 0. What it cannot
/// read (a directory it cannot open, an entry it cannot examine, a name that a state-file
/// line cannot hold) is named in a warning, and the records below it are left as recorded
/// instead of deleted.
int site_scan_local(site& s, const scan_warning& warn);
/// 1 when the entry (its name and its path relative to the root) matches an exclude pattern.
int site_excluded(const std::string& name, const std::string& rel, const site& s);
/// 1 when rel matches one of the site's ASCII patterns.
int site_is_ascii(const std::string& rel, const site& s);
/// Pairs new files with deleted files of the same name, size and time.
void site_find_moved(site& s);
