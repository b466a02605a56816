// The FTP driver: ftp_ops, the ftp_session it opens, and its thin operations, each one or
// two commands on the control connection with the server's reply left in c.error_text.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ftp/ftp.h"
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

int ftp_delete_file(ftp_state& c, const std::string& remote) { return simple_command(c, "DELE", remote); }

int ftp_change_mode(ftp_state& c, const std::string& remote, mode_t mode) {
    if (!ftp_path_ok(c, remote)) return -1;
    // Only the permission bits: the file type, set-ID and sticky bits mean nothing to
    // SITE CHMOD.
    char head[32];
    std::snprintf(head, sizeof head, "SITE CHMOD %3o ", static_cast<unsigned>(mode & 0777));
    return ftp_command(c, head + remote) == FTPR_OK ? 0 : -1;
}

int ftp_make_directory(ftp_state& c, const std::string& remote) { return simple_command(c, "MKD", remote); }

int ftp_remove_directory(ftp_state& c, const std::string& remote) { return simple_command(c, "RMD", remote); }

namespace {

// An FTP site's session: the state of its connections, with the driver's operations on it.
class ftp_session final : public remote_session {
public:
    ftp_session(const session_params& params, const net_callbacks& events) {
        c_.events = events;
        c_.use_passive = params.ftp_pasv;
    }
    ~ftp_session() override = default;
    ftp_session(const ftp_session&) = delete;
    ftp_session& operator=(const ftp_session&) = delete;

    int init(const session_params& p) {
        return ftp_driver_init(c_, p.remote_root, p.server, p.proxy ? &*p.proxy : nullptr);
    }

    int finish() override { return ftp_driver_finish(c_); }
    int file_move(const std::string& from, const std::string& to) override {
        return ftp_move_file(c_, from, to);
    }
    int file_upload(const std::string& local, const std::string& remote, int ascii) override {
        return ftp_upload_file(c_, local, remote, ascii);
    }
    int file_download(const std::string& local, const std::string& remote, off_t size,
                      int ascii) override {
        return ftp_download_file(c_, local, remote, size, ascii);
    }
    int file_delete(const std::string& remote) override { return ftp_delete_file(c_, remote); }
    int file_chmod(const std::string& remote, mode_t mode) override {
        return ftp_change_mode(c_, remote, mode);
    }
    int dir_create(const std::string& remote) override { return ftp_make_directory(c_, remote); }
    int dir_remove(const std::string& remote) override {
        return ftp_remove_directory(c_, remote);
    }
    // The site checks keep link maintenance away from FTP sites.
    int link_create(const std::string&, const std::string&) override { return -1; }
    int link_change(const std::string&, const std::string&) override { return -1; }
    int link_delete(const std::string&) override { return -1; }
    int fetch_list(const std::string& remote_root, std::vector<listing_entry>& out) override {
        return ftp_fetch_listing(c_, remote_root, out);
    }
    const std::string& last_error() const override { return c_.error_text; }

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
