#pragma once

#include <string>

struct site;

/// Walks the local tree and updates the site's list and counts. Returns 0. What it cannot
/// read (a directory it cannot open, an entry it cannot examine) is named in a warning on
/// standard error, and the records below it are left as recorded instead of deleted.
int site_scan_local(site& s);
/// 1 when the entry (its name and its path relative to the root) matches an exclude pattern.
int site_excluded(const std::string& name, const std::string& rel, const site& s);
/// 1 when rel matches one of the site's ASCII patterns.
int site_is_ascii(const std::string& rel, const site& s);
/// Pairs new files with deleted files of the same name, size and time.
void site_find_moved(site& s);
