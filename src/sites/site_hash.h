#pragma once

// Content checksums of local files ("checksum" sites): how a file's SHA-256 is taken, how
// it reads in a state-file line, and when the scan needs one.

#include <string>
#include <string_view>

#include "sites/site.h"

/// The text of a hash in a state-file line: "sha256:" and 64 lower-case hex digits.
constexpr std::string_view HASH_PREFIX = "sha256:";
constexpr std::size_t HASH_TEXT_LENGTH = 7 + 64;

/// Reads the file at path (following a link) in large blocks and sets out to its SHA-256.
/// 0, or -1 with errno set when it cannot be read (out is then unknown).
[[nodiscard]] int site_hash_file(const std::string& path, content_hash& out);

/// "sha256:<hex>" for a known hash.
std::string site_hash_text(const content_hash& h);
/// Parses the text site_hash_text writes (either case of hex digits); false for anything
/// else, out left unknown.
bool site_hash_parse(std::string_view text, content_hash& out);

/// Whether a recorded file whose local size and time the scan has just set differs from
/// its record, on a checksum site. A size that differs says so at once; the same size and
/// time, older than the state file, says unchanged; anything else is settled by the
/// file's hash. A match refreshes the record's time (and fills a hash it lacked) so the
/// next scan takes the fast path. The trace tells why.
/// Every file hashed counts in s.count_hashed, every record refreshed in s.count_refreshed.
bool site_hash_changed(site& s, site_entry& e, bool tracing);

/// Hashes the local files an update or catch-up is about to record (new, changed, moved)
/// whose hash is not known yet. A file that cannot be read keeps an unknown hash: its
/// record is written without one and hashed again next time.
void site_hash_pending(site& s);
