#pragma once

// Safe uploads send a file under a temporary name in its destination directory and rename
// it over the target only once it is complete, so that a visitor never gets half a page
// and an interrupted upload leaves the old copy in place. The temporary name is derived
// from the target alone: the next upload of the same file replaces a leftover instead of
// adding another one, and verify can tell a leftover from a stranger's file.

#include <cstddef>
#include <string>

/// What every temporary name starts with. No leading dot: nginx leaves names starting with
/// one out of its PROPFIND answers, and verify must see leftovers.
constexpr const char* SAFE_UPLOAD_PREFIX = "parvolen-tmp.";

/// The longest name most server file systems take (ext4, XFS, btrfs: 255 bytes).
constexpr std::size_t SAFE_UPLOAD_NAME_MAX = 255;

/// The temporary name for a file name: the prefix and the name; for a name too long for
/// that, the prefix, the name's start (cut at a character boundary), '~' and a hash of
/// the whole name, SAFE_UPLOAD_NAME_MAX bytes at most.
std::string safe_upload_temp_name(const std::string& filename);

/// The temporary path for a remote path: the same directory, the temporary name.
std::string safe_upload_temp_path(const std::string& remote_path);

/// True when a file name is a temporary name of a safe upload.
bool safe_upload_is_temp_name(const std::string& filename);
