#pragma once

// The FTP client: a control connection (held in an ftp_state), its replies turned into
// small result values, active and passive data connections, and the operations of an
// ftp_session.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "net/net_events.h"
#include "net/net_socket.h"
#include "net/net_tls.h"
#include "net/net_transport.h"
#include "sites/driver.h"

// What every exchange with the server comes down to.
constexpr int FTPR_OK = 0;             // 200, 220, 230, 250, 257
constexpr int FTPR_NEED_PASS = 1;      // 331
constexpr int FTPR_PASV_READY = 2;     // 227 or 229, port stored
constexpr int FTPR_DATA_READY = 3;     // 125, 150: the transfer is starting
constexpr int FTPR_PENDING = 4;        // 350: further command wanted (after RNFR)
constexpr int FTPR_MODTIME = 5;        // 213, time stored
constexpr int FTPR_DATA_DONE = 6;      // 226
constexpr int FTPR_TLS_READY = 7;      // 234: the server waits for the TLS handshake
constexpr int FTPR_GOODBYE = 101;      // 221: the server closes the connection
constexpr int FTPR_UNAVAILABLE = 102;  // 550
constexpr int FTPR_NO_CONNECT = 992;
constexpr int FTPR_NO_GREETING = 993;
constexpr int FTPR_NO_LOGIN = 994;
constexpr int FTPR_LOST = 995;      // a reply line could not be read
constexpr int FTPR_SHUTDOWN = 996;  // 421
constexpr int FTPR_NO_PASV = 998;
constexpr int FTPR_ERROR = 999;

// Commands are cut to FTP_LINE_MAX - 1 characters, reply and listing lines are read into
// FTP_LINE_MAX bytes (a longer line counts as unreadable), and the error text holds at
// most FTP_LINE_MAX - 1 characters.
constexpr std::size_t FTP_LINE_MAX = 5120;

/// One FTP conversation: its connections, settings and last error.
struct ftp_state {
    std::vector<net_address> server_addrs;  // in the resolver's order
    int port = 0;
    // Own copies: the host record that init receives does not outlive the call, but the
    // connection is re-opened with these credentials whenever a reply is lost.
    std::string username;
    std::string password;
    bool connected = false;
    std::unique_ptr<net_transport> control;
    std::unique_ptr<net_transport> data;
    int transfer_type = -1;  // -1 none remembered, 0 image, 1 ASCII
    std::string pasv_host;   // as the last 227 reply named it ("" for a 229)
    uint16_t pasv_port = 0;
    std::time_t last_modtime = 0;  // from the last 213 reply
    bool opening = false;          // inside ftp_ensure_open: a lost reply is not retried there
    net_callbacks events;          // progress and connection status
    int use_passive = 1;           // passive data connections (PASV/EPSV) instead of active
    // A passive transfer's command goes out while its data connection is being made, and
    // its 1xx is not waited for: until it has been read, mark_pending is set, and the
    // reply that ends the transfer comes after it (or instead of it, for a refusal).
    bool mark_pending = false;
    // Pipelining (the site's "ftp pipeline"): the next transfer's PASV/EPSV goes out as
    // soon as a data connection is closed, before that transfer's final reply is read. A
    // reply out of the expected order turns it off for the rest of the session.
    int pipeline = 0;
    // The reply to a PASV/EPSV sent ahead has been read (c.pasv_port): the next transfer on
    // this control connection uses it, unless another command than TYPE came in between.
    bool pasv_ahead = false;
    /// The last reply line, or a local failure with its reason.
    std::string error_text;
    // FTPS: none for a plain FTP site. Every connection (control and data) is checked
    // against the same settings; tls_mode as session_params has it. Shared: a context
    // holds no state of one conversation.
    std::shared_ptr<const tls_context> tls;
    int tls_mode = 0;
    // The session of the last logged-in control connection: a new control connection (after
    // a lost reply, or the server's idle time-out) offers it to resume.
    tls_session_ptr tls_resume;
    std::string site_name;  // named by the warning of a site that does not check its server
    // A command that changes the server (STOR, DELE, RNTO, MKD, RMD, SITE...) went out and
    // no final first answer came back to it (none at all, or a 1xx that began a transfer):
    // the server may have carried it out in part or whole. The session clears it before
    // each operation.
    bool change_unknown = false;
};

// Control connection.
/// FTPR_OK when connected and logged in (at once if already connected); FTPR_NO_CONNECT,
/// FTPR_NO_GREETING, FTPR_NO_LOGIN, or the result of re-selecting the transfer type.
[[nodiscard]] int ftp_ensure_open(ftp_state& c);
/// USER, then PASS when asked for. FTPR_OK means logged in.
[[nodiscard]] int ftp_authenticate(ftp_state& c);
/// Sends one command (no line end) without reading its reply. 0, or -1 with the error text
/// set and the control connection dropped when it could not be written.
[[nodiscard]] int ftp_send_command(ftp_state& c, const std::string& command);
/// Sends one command (no line end) and returns the result of its reply. A lost reply
/// re-opens the connection and sends the command once more. A command holding CR or LF
/// is never sent: it would smuggle a second command onto the connection.
[[nodiscard]] int ftp_command(ftp_state& c, const std::string& command);
/// Reads the next complete (possibly multi-line) reply and classifies it.
[[nodiscard]] int ftp_read_reply(ftp_state& c);
/// The numeric code at the start of a reply line, or 0.
int ftp_reply_code(const std::string& line);
/// Maps a reply line and its code to a result; the line becomes the error text.
int ftp_classify_reply(ftp_state& c, const std::string& line, int code);
/// True when the reply that ended an opening turns the client away for the server's
/// connection limit rather than for who it is: a 421, or a 530 that speaks of too many
/// connections. Another connection may be let in once one closes.
bool ftp_refused_for_capacity(const std::string& reply);
/// Sets the error text to "message: <system error text>".
void ftp_record_error(ftp_state& c, const char* message);
/// Sets the error text to message as it is.
void ftp_set_error(ftp_state& c, const std::string& message);
/// Sends TYPE A (ascii non-zero) or TYPE I unless that type is already selected.
[[nodiscard]] int ftp_select_type(ftp_state& c, int ascii);
/// Parses a 227 reply into c.pasv_host/pasv_port: FTPR_PASV_READY or FTPR_ERROR.
int ftp_passive_address(ftp_state& c, const std::string& line);
/// Parses a 229 reply ("(|||port|)", RFC 2428) into c.pasv_port: FTPR_PASV_READY or
/// FTPR_ERROR.
int ftp_extended_passive_port(ftp_state& c, const std::string& line);
/// True when the control connection runs over IPv6: the data connections are then
/// negotiated with EPSV and EPRT, which carry any address family.
bool ftp_control_is_ipv6(ftp_state& c);
/// Parses a 213 reply (UTC "YYYYMMDDHHMMSS") into c.last_modtime: FTPR_MODTIME or
/// FTPR_ERROR.
int ftp_mdtm_time(ftp_state& c, const std::string& line);
/// QUIT, then the control socket is closed. FTPR_GOODBYE for a 221.
int ftp_send_quit(ftp_state& c);
/// False (with the error text set) when path holds a line break.
bool ftp_path_ok(ftp_state& c, const std::string& path);

// TLS (FTPS).
struct session_params;
/// Sets up the TLS context of a TLS site (nothing for a plain one): DRIVER_OK, or
/// DRIVER_CONNECT_FAILED when its authorities cannot be loaded (reported as a warning).
int ftp_tls_init(ftp_state& c, const session_params& params);
/// Implicit TLS: the handshake on the fresh control connection, before the greeting.
/// FTPR_OK (also for a site without it), or FTPR_NO_CONNECT with the control dropped.
[[nodiscard]] int ftp_tls_connect(ftp_state& c);
/// Explicit TLS after the greeting: AUTH TLS and the handshake, before any credential.
/// FTPR_OK (also for a site without TLS), or FTPR_NO_CONNECT.
[[nodiscard]] int ftp_tls_secure_control(ftp_state& c);
/// After the login: PBSZ 0 and PROT P. FTPR_OK, or FTPR_NO_CONNECT when an explicit-TLS
/// server refuses to protect the data connections.
[[nodiscard]] int ftp_tls_protect_data(ftp_state& c);
/// The TLS handshake on c.data, resuming the control connection's session, as soon as the
/// connection is up. While the transfer command's 1xx is pending the control connection
/// is watched: a refusal there ends the handshake. FTPR_DATA_READY; the refusal's result;
/// or FTPR_ERROR with the data connection gone and the server's answer to the broken
/// transfer read.
[[nodiscard]] int ftp_tls_secure_data(ftp_state& c);
/// False when c.data is a TLS connection that ended without the server's close_notify:
/// what came may be cut short.
bool ftp_data_complete(ftp_state& c);

// Data connections and transfers.
// How a transfer starts. In passive mode the command is sent while the data connection is
// being made, and the data moves without waiting for the server's 1xx.
constexpr int FTP_DATA_IN = 0;        // RETR, LIST: read once the data or a reply comes
constexpr int FTP_DATA_OUT = 1;       // STOR: write as soon as the connection is up
constexpr int FTP_DATA_OUT_LATE = 2;  // STOR: write after the server's 1xx
// Uploads up to this size are written before the server has said it takes them: should it
// refuse, that much waits in the socket buffers of either side and is thrown away. A
// larger file waits for the 1xx, which costs one round trip against its transfer time.
constexpr long FTP_EARLY_SEND_MAX = 65536;
/// Opens the data connection and sends the transfer command: FTPR_DATA_READY with
/// c.data open (the 1xx possibly still pending), or another result with no data
/// connection left open.
[[nodiscard]] int ftp_start_transfer(ftp_state& c, const std::string& command,
                                     int how = FTP_DATA_IN);
[[nodiscard]] int ftp_active_transfer(ftp_state& c, const std::string& command);
/// Closes the data connection and returns the result of the transfer's final reply (read
/// after its 1xx when that is still pending).
[[nodiscard]] int ftp_end_transfer(ftp_state& c);
int ftp_upload_file(ftp_state& c, const std::string& local, const std::string& remote, int ascii);
int ftp_download_file(ftp_state& c, const std::string& local, const std::string& remote, off_t size,
                      int ascii);

// Driver operations.
int ftp_driver_init(ftp_state& c, const std::string& remote_root, const host_spec& server,
                    const host_spec* proxy);
int ftp_driver_finish(ftp_state& c);
int ftp_move_file(ftp_state& c, const std::string& from, const std::string& to);
int ftp_delete_file(ftp_state& c, const std::string& remote);
int ftp_change_mode(ftp_state& c, const std::string& remote, mode_t mode);
int ftp_make_directory(ftp_state& c, const std::string& remote);
int ftp_remove_directory(ftp_state& c, const std::string& remote);
/// DELE (RMD when dir is set); a refusal counts as success (traced) when the server then
/// confirms that nothing is at remote: MDTM and CWD both answered 550. The refusal stays
/// the error text either way.
int ftp_delete_idempotent(ftp_state& c, const std::string& remote, int dir);
/// The directory a 257 reply to PWD names ("257 "/a/b" is the current directory"), with
/// doubled quotes undone; empty when the reply holds no complete quoted name.
std::string ftp_pwd_path(const std::string& line);
/// RNFR/RNTO; a refusal counts as success (traced) when nothing is left at from and a
/// file is at to: the rename was carried out already.
int ftp_move_idempotent(ftp_state& c, const std::string& from, const std::string& to);
/// MKD; a refusal counts as success (traced) when the server then lets CWD enter remote.
int ftp_make_directory_idempotent(ftp_state& c, const std::string& remote);
/// 1 when the server lets CWD enter remote (and then returns to the working directory it
/// reported), 0 when it answers 550 to entering it, -1 when it cannot tell. The error
/// text holds the last reply.
int ftp_directory_state(ftp_state& c, const std::string& remote);

// Remote listing (fetch).
/// Working state of a listing: one "LIST -laR", and any directories listed on their own
/// after it, fed one line at a time.
struct ftp_listing_parser {
    std::string root;                  // the remote root the listing was asked for
    std::string current;               // current directory, relative to the root: "" or "a/b/"
    bool blank_seen = false;           // headers count only after the first blank line
    bool current_ok = true;            // false below a header that was refused
    std::vector<listing_entry> files;  // in listing order
    std::vector<listing_entry> dirs;   // in listing order
    std::set<std::string> sections;    // the directories whose own section came ("a/b/")
    std::string last_filled;           // the section the last line (not a header) came in
    std::vector<std::string> empty_after;  // sections begun after that line, in order
};
/// Takes one listing line (line end included or not).
void ftp_listing_line(ftp_listing_parser& p, std::string line);
/// The directories the listing holds an entry for but no section of their own (the server
/// did not recurse into them), relative to the root ("a/b/"), in listing order.
std::vector<std::string> ftp_listing_unlisted(const ftp_listing_parser& p);
/// The sections that a listing stopped partway may have left incomplete: the one the last
/// line came in, then every section begun after it (all of them empty).
std::vector<std::string> ftp_listing_cut_sections(const ftp_listing_parser& p);
/// The lines that follow are a listing of dir ("" or "a/b/") alone, without "-R".
void ftp_listing_begin_section(ftp_listing_parser& p, const std::string& dir);
/// Forgets the entries of dir's section, so that it can be read again.
void ftp_listing_drop_section(ftp_listing_parser& p, const std::string& dir);
/// Moves the parsed entries out: files in the reverse of their listing order, then the
/// directories in listing order (each after the directory that holds it).
void ftp_listing_take(ftp_listing_parser& p, std::vector<listing_entry>& out);
/// Enters the root (it must exist), lists it with "LIST -laR", then lists on its own every
/// directory the server did not recurse into. 0, or -1 with the reason in the error text:
/// a listing that was refused, cut short, or that the server says it could not read is
/// never passed off as the server's tree.
int ftp_read_listing(ftp_state& c, const std::string& root, std::vector<listing_entry>& out);
/// 0; FTPR_ERROR at the first file whose MDTM gives no time.
int ftp_collect_modtimes(ftp_state& c, const std::string& root,
                         std::vector<listing_entry>& entries);
int ftp_fetch_listing(ftp_state& c, const std::string& root, std::vector<listing_entry>& out);
