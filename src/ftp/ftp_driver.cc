// The FTP driver: ftp_ops and its thin operations, each one or two commands on the
// control connection with the server's reply left in ftp_error_text.

#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "ftp/ftp.h"
#include "net/net_hook.h"
#include "net/net_socket.h"

namespace {

// 0 when the command completed (FTPR_OK), -1 otherwise.
int simple_command(const char* verb, const std::string& path) {
    if (!ftp_path_ok(path)) return -1;
    return ftp_command(std::string(verb) + " " + path) == FTPR_OK ? 0 : -1;
}

}  // namespace

int ftp_driver_init(const std::string&, const host_spec& server, const host_spec*) {
    // An FTP site always connects to its server directly: the proxy record is for HTTP.
    ftp_conn.port = server.port & 0xffff;
    ftp_conn.events.transfer_progress = net_hook_progress;
    ftp_conn.events.connection_status = net_hook_status;
    ftp_conn.events.connection_status(conn_lookup);
    if (net_resolve(server.hostname, ftp_conn.server_addrs) != 0) return DRIVER_LOOKUP_FAILED;
    ftp_conn.username = server.username;
    ftp_conn.password = server.password;
    ftp_conn.control.reset();
    ftp_conn.data.reset();
    ftp_conn.connected = false;
    ftp_conn.opening = false;
    ftp_conn.transfer_type = -1;
    switch (ftp_ensure_open()) {
        case FTPR_NO_CONNECT:
            return DRIVER_CONNECT_FAILED;
        case FTPR_NO_GREETING:
            return ftp_refused_for_capacity(ftp_error_text) ? DRIVER_TOO_MANY
                                                            : DRIVER_CONNECT_FAILED;
        case FTPR_NO_LOGIN:
            return ftp_refused_for_capacity(ftp_error_text) ? DRIVER_TOO_MANY
                                                            : DRIVER_LOGIN_FAILED;
        default:
            return DRIVER_OK;
    }
}

int ftp_driver_finish() {
    if (!ftp_conn.connected) {
        ftp_conn.control.reset();
        return 0;
    }
    return ftp_send_quit() == FTPR_GOODBYE ? 0 : -1;
}

int ftp_move_file(const std::string& from, const std::string& to) {
    if (!ftp_path_ok(from) || !ftp_path_ok(to)) return -1;
    if (ftp_command("RNFR " + from) != FTPR_PENDING) return -1;
    return ftp_command("RNTO " + to) == FTPR_OK ? 0 : -1;
}

int ftp_delete_file(const std::string& remote) { return simple_command("DELE", remote); }

int ftp_change_mode(const std::string& remote, mode_t mode) {
    if (!ftp_path_ok(remote)) return -1;
    // Only the permission bits: the file type, set-ID and sticky bits mean nothing to
    // SITE CHMOD.
    char head[32];
    std::snprintf(head, sizeof head, "SITE CHMOD %3o ", static_cast<unsigned>(mode & 0777));
    return ftp_command(head + remote) == FTPR_OK ? 0 : -1;
}

int ftp_make_directory(const std::string& remote) { return simple_command("MKD", remote); }

int ftp_remove_directory(const std::string& remote) { return simple_command("RMD", remote); }

const transfer_driver ftp_ops = {
    .init = ftp_driver_init,
    .finish = ftp_driver_finish,
    .file_move = ftp_move_file,
    .file_upload = ftp_upload_file,
    .file_download = ftp_download_file,
    .file_delete = ftp_delete_file,
    .file_chmod = ftp_change_mode,
    .dir_create = ftp_make_directory,
    .dir_remove = ftp_remove_directory,
    .link_create = nullptr,  // the site checks keep link maintenance away from FTP sites
    .link_change = nullptr,
    .link_delete = nullptr,
    .fetch_list = ftp_fetch_listing,
    .service_name = "ftp",
    .default_port = 21,
    .protocol_name = "FTP",
    .last_error = &ftp_error_text,
};
