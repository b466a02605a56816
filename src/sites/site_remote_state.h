#pragma once

// The copy of a site's state file kept on its server ("remote-state"): the state-file text
// behind one header line that names the site it belongs to and proves the body whole.
//
//   parvolen-state 1 server=ftp.example.org port=21 root=/www/ generation=7 records=1234
//       sha256=<64 hex digits of the body's SHA-256>          (one line, no TAB)
//
// The header has no TAB, so a reader of the plain state-file format drops it as a corrupt
// line and reads the body as usual. Values are written with '%' escapes for '%', blanks,
// control bytes and DEL.

#include <string>
#include <string_view>

#include "sites/site.h"

constexpr int STATE_HEADER_VERSION = 1;
/// Where the copy lives when "remote-state" names no path: in the remote root, under a
/// name stock Apache refuses to serve.
constexpr const char* REMOTE_STATE_NAME = ".htparvolen-state";

/// What a header says.
struct state_header {
    int version = 0;
    std::string server;
    int port = 0;
    std::string root;
    long long generation = 0;
    long long records = 0;
    content_hash body_hash;
};

// What reading a copy found.
enum {
    rstate_ok = 0,
    rstate_not_header = 1,    // the text does not start with a header this program can read
    rstate_newer_format = 2,  // a header of a later format version
    rstate_torn = 3,          // fewer or more lines than the header counts, or a cut last line
    rstate_corrupt = 4,       // the body's SHA-256 is not the one in the header
    rstate_foreign_site = 5,  // written for another server or port
    rstate_wrong_root = 6,    // written for another remote root of this server
};

/// The values of a header or owner-file field: bytes up to blank, control bytes and "%"
/// written as "%XX", so a value never holds a separator.
std::string field_escape(const std::string& value);
/// Reverses field_escape; false for a broken "%" escape.
bool field_unescape(std::string_view text, std::string& out);
/// A whole non-negative decimal number of at most 18 digits, without sign or blanks.
bool field_count(std::string_view text, long long& out);

/// The path of the site's copy on the server: the remote root and REMOTE_STATE_NAME, the
/// given path below the remote root, or the given absolute path.
std::string remote_state_path(const site& s);
/// A name beside path for the upload that is then renamed over it.
std::string remote_state_temp_path(const std::string& path);

/// The header line (with its LF) for the site's body at this generation.
std::string state_header_text(const site& s, long long generation, std::string_view body);

/// Splits text into its header and body and checks the body against the header. rstate_ok,
/// rstate_not_header, rstate_newer_format, rstate_torn or rstate_corrupt; body is set only
/// for rstate_ok.
int state_header_split(std::string_view text, state_header& header, std::string_view& body);

class remote_session;

/// Whether a failed read's error text says the server has no such file (FTP 550, HTTP 404
/// or 410) rather than that it could not be read.
bool remote_state_absent(const std::string& error_text);

/// Reads the site's copy by its exact name (a listing would not show a dot file) through
/// a temporary file beside the local state file. 0 with text set; 1 when the server has no
/// copy; -1 on any other failure, with *error_text the reason.
[[nodiscard]] int remote_state_download(remote_session& session, const site& s, std::string& text,
                                        std::string* error_text);

/// Sends text under a temporary name beside the copy, then renames it over the copy, so
/// that a failure never leaves half a copy under the real name. 0, or -1 with *error_text.
[[nodiscard]] int remote_state_upload(remote_session& session, const site& s,
                                      const std::string& text, std::string* error_text);

/// remote_state_download and remote_state_upload for any small text file of the site:
/// upload sends under sent, then renames it to target unless the two are the same.
[[nodiscard]] int remote_text_download(remote_session& session, const site& s,
                                       const std::string& remote, std::string& text,
                                       std::string* error_text);
[[nodiscard]] int remote_text_upload(remote_session& session, const site& s,
                                     const std::string& target, const std::string& sent,
                                     const std::string& text, std::string* error_text);

/// state_header_split, then whether the copy belongs to the site: rstate_foreign_site,
/// rstate_wrong_root, or what the split found.
int remote_state_check(const site& s, std::string_view text, state_header& header,
                       std::string_view& body);
