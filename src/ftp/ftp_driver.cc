#include <string>

#include "sites/driver.h"

// Placeholder until the FTP client is in: no connection can be made.
namespace {
std::string ftp_error_text;
int ftp_no_init(const std::string&, const host_spec&, const host_spec*) {
    ftp_error_text = "FTP is not available";
    return DRIVER_CONNECT_FAILED;
}
int ftp_no_finish() { return 0; }
}  // namespace

const transfer_driver ftp_ops = {
    .init = ftp_no_init,
    .finish = ftp_no_finish,
    .file_move = nullptr,
    .file_upload = nullptr,
    .file_download = nullptr,
    .file_delete = nullptr,
    .file_chmod = nullptr,
    .dir_create = nullptr,
    .dir_remove = nullptr,
    .link_create = nullptr,
    .link_change = nullptr,
    .link_delete = nullptr,
    .fetch_list = nullptr,
    .service_name = "ftp",
    .default_port = 21,
    .protocol_name = "FTP",
    .last_error = &ftp_error_text,
};
