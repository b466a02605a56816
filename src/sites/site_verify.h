#pragma once

// Verify: how the server's real tree differs from what the state file says it holds. The
// comparison only reads; the front end prints it.

#include <sys/types.h>

#include <string>
#include <vector>

#include "sites/driver.h"  // listing_entry

struct site;

// Kinds of finding.
enum {
    verify_unrecorded = 0,    // on the server, not in the state file
    verify_missing = 1,       // in the state file, not on the server
    verify_size_differs = 2,  // a file in both, of another size on the server
};

struct verify_finding {
    int kind = verify_unrecorded;
    std::string path;  // "/" + directory + filename, as the state file writes it
    int dir = 0;
    int leftover = 0;         // unrecorded: the temporary file of an interrupted safe upload
    off_t recorded_size = 0;  // size_differs: the state file's size
    off_t remote_size = 0;    // size_differs: the server's size
};

struct verify_result {
    /// Unrecorded, then missing, then size_differs; each kind sorted by path.
    std::vector<verify_finding> findings;
    int count[3] = {0, 0, 0};  // findings of each kind
};

/// Compares the site's records as its state file was read (new files are not in the state
/// file; a moved file is claimed at its old place) with a listing of the server's tree.
/// Symbolic links are not compared: the listings do not show them. An unrecorded entry
/// that the site excludes is none of this program's business, except for a leftover of a
/// safe upload.
verify_result site_verify(const site& s, const std::vector<listing_entry>& listing);
