// The FTP driver: ftp_ops, the ftp_session it opens, and its thin operations, each one or
// two commands on the control connection with the server's reply left in c.error_text.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ftp/ftp.h"
#include "net/debug_trace.h"
#include "net/net_socket.h"
#include "sites/remote_session.h"

namespace {

// 0 when the command completed (FTPR_OK), -1 otherwise.
int simple_command(ftp_state& c, const char* verb, const std::string& path) {
    if (!ftp_path_ok(c, path)) return -1;
    return ftp_command(c, std::string(verb) + " " + path) == FTPR_OK ? 0 : -1;
}

}  // namespace

int ftp_driver_init(ftp_state& c, const std::string&, const host_spec& server, const host_spec*) {
    // An FTP site always connects to its server directly: the proxy record is for HTTP.
    c.port = server.port & 0xffff;
    if (c.events.connection_status) c.events.connection_status(conn_lookup);
    if (net_resolve(server.hostname, c.server_addrs) != 0) return DRIVER_LOOKUP_FAILED;
    c.username = server.username;
    c.password = server.password;
    c.control.reset();
    c.data.reset();
    c.connected = false;
    c.opening = false;
    c.mark_pending = false;
    c.pasv_ahead = false;
    c.transfer_type = -1;
    switch (ftp_ensure_open(c)) {
        case FTPR_NO_CONNECT:
            return DRIVER_CONNECT_FAILED;
        case FTPR_NO_GREETING:
            return ftp_refused_for_capacity(c.error_text) ? DRIVER_TOO_MANY
                                                            : DRIVER_CONNECT_FAILED;
        case FTPR_NO_LOGIN:
            return ftp_refused_for_capacity(c.error_text) ? DRIVER_TOO_MANY
                                                            : DRIVER_LOGIN_FAILED;
        default:
            return DRIVER_OK;
    }
}

int ftp_driver_finish(ftp_state& c) {
    if (!c.connected) {
        c.control.reset();
        return 0;
    }
    return ftp_send_quit(c) == FTPR_GOODBYE ? 0 : -1;
}

int ftp_move_file(ftp_state& c, const std::string& from, const std::string& to) {
    if (!ftp_path_ok(c, from) || !ftp_path_ok(c, to)) return -1;
    if (ftp_command(c, "RNFR " + from) != FTPR_PENDING) return -1;
    return ftp_command(c, "RNTO " + to) == FTPR_OK ? 0 : -1;
}

int ftp_delete_file(ftp_state& c, const std::string& remote) {
    return simple_command(c, "DELE", remote);
}

int ftp_change_mode(ftp_state& c, const std::string& remote, mode_t mode) {
    if (!ftp_path_ok(c, remote)) return -1;
    // Only the permission bits: the file type, set-ID and sticky bits mean nothing to
    // SITE CHMOD.
    char head[32];
    std::snprintf(head, sizeof head, "SITE CHMOD %3o ", static_cast<unsigned>(mode & 0777));
    return ftp_command(c, head + remote) == FTPR_OK ? 0 : -1;
}

int ftp_make_directory(ftp_state& c, const std::string& remote) {
    return simple_command(c, "MKD", remote);
}

int ftp_remove_directory(ftp_state& c, const std::string& remote) {
    return simple_command(c, "RMD", remote);
}

std::string ftp_pwd_path(const std::string& line) {
    std::size_t open = line.find('"');
    if (open == std::string::npos) return {};
    std::string dir;
    for (std::size_t i = open + 1; i < line.size(); ++i) {
        if (line[i] != '"') {
            dir += line[i];
        } else if (i + 1 < line.size() && line[i + 1] == '"') {
            dir += '"';
            ++i;
        } else {
            return dir;
        }
    }
    return {};
}

namespace {

// The working directory the server reports; empty when it reports none.
std::string working_directory(ftp_state& c) {
    if (ftp_command(c, "PWD") != FTPR_OK) return {};
    return ftp_pwd_path(c.error_text);
}

// True when the server holds nothing at remote: neither a file (MDTM) nor a directory
// (CWD) there, each answered 550. MDTM rather than SIZE: some servers refuse SIZE in ASCII
// mode with a 550 of their own, which would pass for absence.
bool confirmed_absent(ftp_state& c, const std::string& remote) {
    if (ftp_command(c, "MDTM " + remote) != FTPR_UNAVAILABLE) return false;
    return ftp_directory_state(c, remote) == 0;
}

}  // namespace

// Relative paths (a "~/" site) are resolved in the working directory, so it is entered
// again afterwards.
int ftp_directory_state(ftp_state& c, const std::string& remote) {
    if (!ftp_path_ok(c, remote)) return -1;
    const std::string home = working_directory(c);
    if (home.empty()) return -1;
    switch (ftp_command(c, "CWD " + remote)) {
        case FTPR_OK:
            return ftp_command(c, "CWD " + home) == FTPR_OK ? 1 : -1;
        case FTPR_UNAVAILABLE:
            return 0;
        default:
            return -1;
    }
}

int ftp_delete_idempotent(ftp_state& c, const std::string& remote, int dir) {
    if (!ftp_path_ok(c, remote)) return -1;
    if (ftp_command(c, (dir ? "RMD " : "DELE ") + remote) == FTPR_OK) return 0;
    // The refusal may only mean that the path is gone already (removed by someone else, or
    // by this program just before it was stopped). The refusal stays the reason unless
    // the server confirms that nothing is left there.
    const std::string refusal = c.error_text;
    if (confirmed_absent(c, remote)) {
        debug_trace(DBG_FTP, "%s is already gone (%s): deletion counts as done.\n",
                    remote.c_str(), refusal.c_str());
        c.error_text = refusal;
        return 0;
    }
    c.error_text = refusal;
    return -1;
}

int ftp_move_idempotent(ftp_state& c, const std::string& from, const std::string& to) {
    if (!ftp_path_ok(c, from) || !ftp_path_ok(c, to)) return -1;
    if (ftp_move_file(c, from, to) == 0) return 0;
    // A rename the server carried out just before this program was stopped: nothing left
    // at the old name, a file at the new one.
    const std::string refusal = c.error_text;
    bool done = confirmed_absent(c, from) && ftp_command(c, "MDTM " + to) == FTPR_MODTIME;
    if (done)
        debug_trace(DBG_FTP, "%s is already at %s (%s): the move counts as done.\n",
                    from.c_str(), to.c_str(), refusal.c_str());
    c.error_text = refusal;
    return done ? 0 : -1;
}

int ftp_make_directory_idempotent(ftp_state& c, const std::string& remote) {
    if (!ftp_path_ok(c, remote)) return -1;
    if (ftp_command(c, "MKD " + remote) == FTPR_OK) return 0;
    const std::string refusal = c.error_text;
    if (ftp_directory_state(c, remote) == 1) {
        debug_trace(DBG_FTP, "%s is already a directory (%s): creation counts as done.\n",
                    remote.c_str(), refusal.c_str());
        c.error_text = refusal;
        return 0;
    }
    c.error_text = refusal;
    return -1;
}

namespace {

// A SIZE reply's number ("213 6144"), or -1.
off_t size_from_reply(const std::string& line) {
    if (ftp_reply_code(line) != 213) return -1;
    off_t size = 0;
    std::size_t i = 4;
    if (i >= line.size() || line[i] < '0' || line[i] > '9') return -1;
    for (; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        if (size > (static_cast<off_t>(1) << 52)) return -1;
        size = size * 10 + (line[i] - '0');
    }
    return size;
}

// What the server holds at remote: a file answers MDTM (its size then from SIZE, asked in
// binary mode, where every server gives the stored size), a directory lets CWD enter it,
// and nothing is there when both answer 550.
int ftp_path_stat(ftp_state& c, const std::string& remote, int dir, remote_stat& out) {
    out = remote_stat{};
    if (!ftp_path_ok(c, remote)) return -1;
    if (dir) {
        switch (ftp_directory_state(c, remote)) {
            case 1:
                out.exists = 1;
                out.dir = 1;
                return 0;
            case 0:
                break;
            default:
                return -1;
        }
    }
    const int mdtm = ftp_command(c, "MDTM " + remote);
    if (mdtm == FTPR_MODTIME || ftp_reply_code(c.error_text) == 213) {
        out.exists = 1;
        if (ftp_select_type(c, 0) == FTPR_OK) {
            (void)ftp_command(c, "SIZE " + remote);
            out.size = size_from_reply(c.error_text);
        }
        return 0;
    }
    if (mdtm != FTPR_UNAVAILABLE) return -1;
    if (dir) return 0;  // CWD answered 550 already
    switch (ftp_directory_state(c, remote)) {
        case 1:
            out.exists = 1;
            out.dir = 1;
            return 0;
        case 0:
            return 0;
        default:
            return -1;
    }
}

// An FTP site's session: the state of its connections, with the driver's operations on it.
class ftp_session final : public remote_session {
public:
    ftp_session(const session_params& params, const net_callbacks& events) {
        c_.events = events;
        c_.use_passive = params.ftp_pasv;
        c_.pipeline = params.ftp_pipeline;
    }
    ~ftp_session() override = default;
    ftp_session(const ftp_session&) = delete;
    ftp_session& operator=(const ftp_session&) = delete;

    int init(const session_params& p) {
        if (int r = ftp_tls_init(c_, p); r != DRIVER_OK) return r;
        return ftp_driver_init(c_, p.remote_root, p.server, p.proxy ? &*p.proxy : nullptr);
    }

    int finish() override { return ftp_driver_finish(c_); }
    int file_move(const std::string& from, const std::string& to) override {
        c_.change_unknown = false;
        return ftp_move_idempotent(c_, from, to);
    }
    // RNTO replaces an existing file on the servers this program is used with (vsftpd,
    // pure-ftpd; proftpd with AllowOverwrite).
    int file_replace(const std::string& from, const std::string& to) override {
        c_.change_unknown = false;
        return ftp_move_file(c_, from, to);
    }
    int file_upload(const std::string& local, const std::string& remote, int ascii) override {
        c_.change_unknown = false;
        return ftp_upload_file(c_, local, remote, ascii);
    }
    int file_download(const std::string& local, const std::string& remote, off_t size,
                      int ascii) override {
        return ftp_download_file(c_, local, remote, size, ascii);
    }
    int file_delete(const std::string& remote) override {
        c_.change_unknown = false;
        return ftp_delete_idempotent(c_, remote, 0);
    }
    int file_chmod(const std::string& remote, mode_t mode) override {
        c_.change_unknown = false;
        return ftp_change_mode(c_, remote, mode);
    }
    int dir_create(const std::string& remote) override {
        c_.change_unknown = false;
        return ftp_make_directory_idempotent(c_, remote);
    }
    int dir_remove(const std::string& remote) override {
        c_.change_unknown = false;
        return ftp_delete_idempotent(c_, remote, 1);
    }
    int dir_create_exclusive(const std::string& remote) override {
        c_.change_unknown = false;
        if (!ftp_path_ok(c_, remote)) return -1;
        return ftp_command(c_, "MKD " + remote) == FTPR_OK ? 0 : -1;
    }
    // The site checks keep link maintenance away from FTP sites.
    int link_create(const std::string&, const std::string&) override { return -1; }
    int link_change(const std::string&, const std::string&) override { return -1; }
    int link_delete(const std::string&) override { return -1; }
    int fetch_list(const std::string& remote_root, std::vector<listing_entry>& out) override {
        return ftp_fetch_listing(c_, remote_root, out);
    }
    const std::string& last_error() const override { return c_.error_text; }
    int path_stat(const std::string& remote, int dir, remote_stat& out) override {
        return ftp_path_stat(c_, remote, dir, out);
    }
    int failure_left_server_unchanged() const override { return c_.change_unknown ? 0 : 1; }

private:
    ftp_state c_;
};

int ftp_open(const session_params& params, const net_callbacks& events,
             std::unique_ptr<remote_session>& out) {
    out.reset();
    auto session = std::make_unique<ftp_session>(params, events);
    int ret = session->init(params);
    if (ret == DRIVER_OK) out = std::move(session);
    return ret;
}

}  // namespace

const transfer_driver ftp_ops = {
    .open = ftp_open,
    .service_name = "ftp",
    .default_port = 21,
    .protocol_name = "FTP",
    .can_fetch = 1,
};
