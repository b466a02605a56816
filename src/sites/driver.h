#pragma once

#include <sys/types.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

struct site;

/// Where a session connects to, and as whom.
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

// Results of opening a session.
constexpr int DRIVER_OK = 0;
constexpr int DRIVER_LOOKUP_FAILED = -2;
constexpr int DRIVER_CONNECT_FAILED = -4;
constexpr int DRIVER_LOGIN_FAILED = -7;
// The server refuses one more connection (too many open already): another session may
// succeed once one closes, so this is not the user's mistake the way a wrong password is.
constexpr int DRIVER_TOO_MANY = -8;
// A link operation the server does not implement at all (WebDAV's MKREF answered 501 or 405):
// every other link would be refused the same way, so the session stops asking.
constexpr int DRIVER_NO_LINKS = -9;
// The HTTP proxy refused its login (407), or asked for one the site does not give.
constexpr int DRIVER_PROXY_LOGIN_FAILED = -10;

struct session_params;
struct net_callbacks;
class remote_session;
// Declared with remote_session (sites/remote_session.h); repeated here so that a site can
// name its driver without pulling in the session interface.
using session_opener = int (*)(const session_params& params, const net_callbacks& events,
                               std::unique_ptr<remote_session>& out);

/// One transfer protocol: how to open a session with it, and what a site of it needs to
/// know before one is open.
struct transfer_driver {
    session_opener open;
    const char* service_name;
    int default_port;
    const char* protocol_name;
    int can_fetch;  // the sessions answer fetch_list (the remote listing)
};

extern const transfer_driver ftp_ops;
extern const transfer_driver webdav_ops;
extern const transfer_driver sftp_ops;

/// Opens a session to the site through its driver, reporting through events. Returns 0
/// with out set when connected, 1 when the host name did not resolve, 2 when no
/// connection was made, 4 when the login was refused, 6 when the proxy refused its login
/// (out empty in each).
[[nodiscard]] int connect_site(site& s, const net_callbacks& events,
                               std::unique_ptr<remote_session>& out);
/// The two halves of connect_site: the driver's own result (DRIVER_TOO_MANY included), and
/// what the engine makes of it.
[[nodiscard]] int open_site_session(const site& s, const net_callbacks& events,
                                    std::unique_ptr<remote_session>& out);
[[nodiscard]] int connect_result(int opened, const std::unique_ptr<remote_session>& out);
