#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

struct site;

/// Where init connects to, and as whom.
struct host_spec {
    std::string hostname;
    int port = 0;
    std::string username;
    std::string password;
};

/// One entry of a remote listing (fetch).
struct listing_entry {
    std::string filename;
    std::string directory;  // relative to the remote root: "" or "a/b/" (no leading '/')
    int dir = 0;
    off_t size = 0;
    std::time_t mtime = 0;
};

// Results of init.
constexpr int DRIVER_OK = 0;
constexpr int DRIVER_LOOKUP_FAILED = -2;
constexpr int DRIVER_CONNECT_FAILED = -4;
constexpr int DRIVER_LOGIN_FAILED = -7;
// The server refuses one more connection (too many open already): another session may
// succeed once one closes, so this is not the user's mistake the way a wrong password is.
constexpr int DRIVER_TOO_MANY = -8;

/// The operations one transfer protocol provides. An operation that a protocol
/// lacks is nullptr; the engine and the site checks make sure it is never called.
/// Every operation but init and finish returns 0 for success, anything else for
/// failure, with the reason in *last_error.
struct transfer_driver {
    /// 0 connected and logged in; -2 host did not resolve; -4 no connection; -7 login refused.
    int (*init)(const std::string& remote_root, const host_spec& server, const host_spec* proxy);
    int (*finish)();
    int (*file_move)(const std::string& from_remote, const std::string& to_remote);
    int (*file_upload)(const std::string& local, const std::string& remote, int ascii);
    /// On success the file at local holds the remote content. On failure the old local
    /// file (if any) is left untouched.
    int (*file_download)(const std::string& local, const std::string& remote, off_t size,
                         int ascii);
    int (*file_delete)(const std::string& remote);
    int (*file_chmod)(const std::string& remote, mode_t mode);
    int (*dir_create)(const std::string& remote);
    int (*dir_remove)(const std::string& remote);
    int (*link_create)(const std::string& remote, const std::string& target);
    int (*link_change)(const std::string& remote, const std::string& target);
    int (*link_delete)(const std::string& remote);
    /// Fills out with the remote tree below remote_root: all files first, then the
    /// directories, each directory after the one that holds it.
    int (*fetch_list)(const std::string& remote_root, std::vector<listing_entry>& out);
    const char* service_name;
    int default_port;
    const char* protocol_name;
    const std::string* last_error;
};

extern const transfer_driver ftp_ops;
extern const transfer_driver webdav_ops;

// Connection settings handed to the protocol clients by connect_site; they stay in
// force until the next connect_site.
extern int ftp_use_passive;   // FTP: passive data connections (PASV) instead of PORT
extern int http_close_each;   // HTTP: close the connection after every request

/// Opens the site's connection through its driver's init. Returns 0 when connected,
/// 1 when the host name did not resolve, 2 when no connection was made, 4 when the
/// login was refused.
[[nodiscard]] int connect_site(site& s);
