#include <string>

#include "sites/driver.h"

// Placeholder until the WebDAV client is in: no connection can be made.
namespace {
std::string dav_error_text;
int dav_no_init(const std::string&, const host_spec&, const host_spec*) {
    dav_error_text = "WebDAV is not available";
    return DRIVER_CONNECT_FAILED;
}
int dav_no_finish() { return 0; }
}  // namespace

const transfer_driver webdav_ops = {
    .init = dav_no_init,
    .finish = dav_no_finish,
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
    .service_name = "http",
    .default_port = 80,
    .protocol_name = "WebDAV",
    .last_error = &dav_error_text,
};
