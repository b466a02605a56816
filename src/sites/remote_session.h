#pragma once

// One open conversation with a site's server through one protocol. The engine works on
// the session it is given; two sessions (of one protocol or of two) never share state, so
// several can be open at once.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/net_events.h"
#include "net/net_tls.h"
#include "sites/driver.h"  // host_spec, listing_entry, DRIVER_* results

/// SFTP: the host key checks and the login keys of a site (see the site's fields).
struct ssh_settings {
    std::string ssh_dir;  // the user's ~/.ssh: config, known_hosts and default keys
    std::optional<std::string> known_hosts;
    std::vector<std::string> hostkey_pins;
    int accept_new = 0;
    std::optional<std::string> key;
    std::optional<std::string> key_passphrase;  // from the named variable, else the password
};

/// Everything a driver needs to open a session to a site.
struct session_params {
    std::string remote_root;
    host_spec server;
    std::optional<host_spec> proxy;  // address only: no driver logs in to a proxy
    int ftp_pasv = 1;                // FTP: passive data connections instead of active
    int ftp_pipeline = 0;            // FTP: the next PASV/EPSV before the last transfer's end
    int http_limit = 0;              // HTTP: a new connection for every request
    std::string site_name;           // for warnings that must name the site
    // TLS: 0 none, 1 started by the client on a plain connection (FTP AUTH TLS), 2 from
    // the first byte (the site's tls_off, tls_explicit, tls_implicit).
    int tls_mode = 0;
    tls_settings tls;  // how the server's certificate is judged; host is the server's name
    ssh_settings ssh;
};

/// What the server holds at one path, as path_stat tells it.
struct remote_stat {
    int exists = 0;   // something is there
    int dir = 0;      // a directory (collection)
    off_t size = -1;  // a file's size in bytes; -1 when the server does not tell
};

/// One change of a batch: what run_batch carries out.
enum { change_upload = 0, change_delete = 1, change_chmod = 2, change_mkdir = 3, change_rmdir = 4 };
struct remote_change {
    int kind = change_upload;
    std::string local;   // change_upload: the file sent
    std::string remote;
    std::string target;  // unused by the kinds above; kept for links
    mode_t mode = 0;     // change_chmod; change_upload with with_mode
    bool with_mode = false;  // change_upload: the copy gets mode too ("permissions")
};

/// The final answer about one change of a batch: the change's index, its result and the
/// reason of a failure. Results: 0 done; CHANGE_REFUSED, the server refused it and holds
/// what it held before; CHANGE_IN_DOUBT, it failed and the server may hold part of it
/// (the connection was lost, a transfer broke off midway).
/// CHANGE_MODE_REFUSED, an upload with_mode whose content arrived whole but whose mode was
/// refused: the server holds the new content with other permissions than the site asks.
enum { CHANGE_REFUSED = 1, CHANGE_IN_DOUBT = -1, CHANGE_MODE_REFUSED = 2 };
using change_done =
    std::function<void(std::size_t index, int result, const std::string& error)>;

/// Every operation returns 0 for success and anything else for failure, with the reason
/// in last_error(). An operation that the protocol lacks returns -1 ("not supported");
/// the site checks make sure the engine never asks for one.
class remote_session {
public:
    virtual ~remote_session() = default;
    /// Ends the conversation (FTP QUIT) and closes every connection. 0, or failure.
    virtual int finish() = 0;
    virtual int file_move(const std::string& from_remote, const std::string& to_remote) = 0;
    /// Renames from over to, replacing a file already at to (safe uploads). Where the
    /// protocol's rename replaces anyway, this is file_move.
    virtual int file_replace(const std::string& from_remote, const std::string& to_remote) {
        return file_move(from_remote, to_remote);
    }
    virtual int file_upload(const std::string& local, const std::string& remote, int ascii) = 0;
    /// On success the file at local holds the remote content. On failure the old local
    /// file (if any) is left untouched.
    virtual int file_download(const std::string& local, const std::string& remote, off_t size,
                              int ascii) = 0;
    /// A file the server no longer has counts as deleted; so does a directory for
    /// dir_remove. dir_create succeeds for a directory the server already has.
    virtual int file_delete(const std::string& remote) = 0;
    virtual int file_chmod(const std::string& remote, mode_t mode) = 0;
    virtual int dir_create(const std::string& remote) = 0;
    virtual int dir_remove(const std::string& remote) = 0;
    /// DRIVER_NO_LINKS (a failure) when the server keeps no links at all; the reason is
    /// its answer, given again by every later link_create and link_change of the session.
    virtual int link_create(const std::string& remote, const std::string& target) = 0;
    virtual int link_change(const std::string& remote, const std::string& target) = 0;
    virtual int link_delete(const std::string& remote) = 0;
    /// Fills out with the remote tree below remote_root: all files first, then the
    /// directories, each directory after the one that holds it.
    virtual int fetch_list(const std::string& remote_root, std::vector<listing_entry>& out) = 0;
    virtual const std::string& last_error() const = 0;

    /// Creates a directory only if nothing is there yet: a name that is taken (a
    /// directory included) is a failure. Exactly one of several clients racing for one
    /// name succeeds on the servers that support it; -1 with nothing sent when the
    /// session cannot create exclusively.
    virtual int dir_create_exclusive(const std::string& remote) {
        (void)remote;
        return -1;
    }

    /// Asks the server what it holds at remote (looked for as a directory when dir is
    /// set, else as a file), changing nothing: 0 with out filled (exists 0 when nothing is
    /// there, whatever the kind), or failure when the server gives no clear answer. The
    /// engine settles with it the records whose change was cut short; a session that
    /// cannot ask leaves them unsettled (they are sent again).
    virtual int path_stat(const std::string& remote, int dir, remote_stat& out) {
        (void)remote;
        (void)dir;
        out = remote_stat{};
        return -1;
    }
    /// After a failed operation that changes the server (upload, delete, move, rename,
    /// directory, permission or link change): 1 when the server is known to be as it was
    /// (the command that changes it was never sent, or the server refused it with its
    /// first answer), 0 when it may have changed in part or whole (the connection was lost
    /// after the command went out, a transfer broke off midway). 0 unless the session can
    /// tell: the engine then keeps the records in doubt until the server is asked.
    virtual int failure_left_server_unchanged() const { return 0; }
    /// After a failed file_download: whether the server said there is no such file, as
    /// opposed to one it could not send. By default read from last_error(): FTP's 550,
    /// HTTP's 404 and 410.
    virtual bool download_found_nothing() const;

    /// Whether run_batch does better than one change at a time (many requests in flight
    /// on one connection). The engine hands batches only to a session that says so.
    virtual bool prefers_batches() const { return false; }
    /// Carries out the changes, reporting each through done once, as its final answer
    /// arrives (in any order, on the caller's thread). Directories of a batch are of one
    /// depth, so none depends on another. 0, or -1 when the connection was lost: every
    /// change not yet reported has then been reported CHANGE_IN_DOUBT. By default the
    /// changes are made one by one through the calls above.
    virtual int run_batch(const std::vector<remote_change>& changes, const change_done& done);
};

/// Opens a session: DRIVER_OK with out set, or DRIVER_LOOKUP_FAILED, DRIVER_CONNECT_FAILED,
/// DRIVER_LOGIN_FAILED, DRIVER_PROXY_LOGIN_FAILED with out empty. The callbacks are copied into the session.
using session_opener = int (*)(const session_params& params, const net_callbacks& events,
                               std::unique_ptr<remote_session>& out);
