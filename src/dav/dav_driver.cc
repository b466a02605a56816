#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dav/dav.h"
#include "http/http.h"
#include "net/debug_trace.h"
#include "net/net_hook.h"
#include "net/net_socket.h"
#include "net/unique_fd.h"
#include "sites/driver.h"

namespace {

// The download in progress: where its blocks go and how far it got.
struct dav_get_state {
    int fd = -1;
    int ok = 1;
    long long done = 0;
    long long total = 0;
    int write_errno = 0;
};

// 0 for a completed request with a 2xx status, else the engine's failure or -1.
int judge(int ret, const http_req& req) {
    if (ret != HTTP_OK) return ret;
    return req.status_class == 2 ? 0 : -1;
}

std::string system_text(const char* what, int err) {
    return what + std::string(std::strerror(err));
}

// Perform a prepared request, end it, and judge it.
int finish_request(http_req& req) {
    int ret = judge(http_req_perform(req), req);
    http_req_end(req);
    return ret;
}

int simple_request(const char* method, const std::string& path, const std::string& extra = "") {
    http_req req;
    http_req_init(req, method, path);
    req.headers += extra;
    return finish_request(req);
}

std::string with_slash(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

// A header value naming a path on the server: escaped like the request line, so that no
// byte of a file name can end the header or change where it points.
std::string server_url(const std::string& path) {
    std::string url = "http://";
    http_host_port(http_conn.server_host, url);
    return url + uri_escape(path);
}

}  // namespace

void dav_write_block(void* userdata, const char* block, std::size_t len) {
    auto* st = static_cast<dav_get_state*>(userdata);
    if (!st->ok) return;
    debug_trace(DBG_HTTP, "Got progress: %zu out of %lld\n", len, st->total);
    std::size_t off = 0;
    while (off < len) {
        long n = ::write(st->fd, block + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            st->write_errno = n < 0 ? errno : ENOSPC;
            st->ok = 0;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
    st->done += static_cast<long long>(len);
    net_hook_progress(static_cast<long>(st->done), static_cast<long>(st->total));
}

int dav_move(const std::string& from, const std::string& to) {
    std::string extra = "Destination: " + server_url(to) + "\r\n";
    if (!http_conn.dav_class1) extra += "New-URI: " + uri_escape(to) + "\r\n";
    return simple_request("MOVE", from, extra);
}

int dav_put(const std::string& local, const std::string& remote, int /*ascii*/) {
    // Every upload goes byte for byte: the server stores what the local file holds.
    unique_fd file{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file) {
        http_conn.last_error = "Could not open file.";
        return -5;
    }
    http_req req;
    http_req_init(req, "PUT", remote);
    req.body_kind = body_from_file;
    req.body_stream = file.get();
    return finish_request(req);
}

int dav_get(const std::string& local, const std::string& remote, off_t size, int /*ascii*/) {
    // Received beside the target and renamed over it only when the whole body of a 2xx
    // answer arrived: a 404 or a broken transfer leaves the old local file as it was.
    download_target target(local);
    unique_fd file;
    if (target.create() == 0) file.reset(::open(target.path().c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) {
        http_conn.last_error = system_text("Could not open local file: ", errno);
        return -1;
    }
    dav_get_state st;
    st.fd = file.get();
    st.total = static_cast<long long>(size);
    http_req req;
    http_req_init(req, "GET", remote);
    req.body_reader = dav_write_block;
    req.reader_userdata = &st;
    debug_trace(DBG_HTTP, "Total remote size: %lld\n", st.total);
    int ret = judge(http_req_perform(req), req);
    http_req_end(req);
    if (file.close() != 0) {
        http_conn.last_error = system_text("Error closing local file: ", errno);
        return -1;
    }
    if (ret != 0) return ret;
    if (!st.ok) {
        http_conn.last_error = system_text("Could not write local file: ", st.write_errno);
        return -1;
    }
    if (target.commit() != 0) {
        http_conn.last_error = system_text("Could not replace local file: ", errno);
        return -1;
    }
    return 0;
}

int dav_delete(const std::string& path) { return simple_request("DELETE", path); }

int dav_rmdir(const std::string& path) {
    if (path.empty()) return -1;
    http_req req;
    http_req_init(req, "DELETE", with_slash(path));
    int ret = judge(http_req_perform(req), req);
    // 207 Multi-Status: something inside could not be deleted.
    if (ret == 0 && req.status == 207) ret = -1;
    http_req_end(req);
    return ret;
}

int dav_mkref(const std::string& path, const std::string& target) {
    return simple_request("MKREF", path, "Ref-Target: <" + uri_escape(target) + ">\r\n");
}

int dav_rmref(const std::string& path) {
    return simple_request("DELETE", path, "No-Passthrough: 1\r\n");
}

int dav_chref(const std::string& path, const std::string& target) {
    if (int ret = dav_rmref(path); ret != 0) return ret;
    return dav_mkref(path, target);
}

int dav_temp_probe(const std::string& p) {
    std::string probe = p + DAV_PROBE_NAME;
    if (simple_request("PUT", probe) != 0) return -1;
    if (simple_request("DELETE", probe) != 0) {
        debug_trace(DBG_HTTP, "Can't delete the temporary file http://%s:%d%s",
                    http_conn.server_host.hostname.c_str(), http_conn.server_host.port,
                    probe.c_str());
    }
    return 0;
}

int dav_create_collection(const std::string& path) {
    if (path.empty()) {
        http_conn.last_error = "Invalid directory name.";
        return -1;
    }
    std::string p = with_slash(path);
    if (http_conn.mkdir_method == 1) return simple_request("MKDIR", p);
    if (simple_request("MKCOL", p) == 0) {
        http_conn.mkdir_method = -1;
        return 0;
    }
    if (http_conn.mkdir_method == 0 && !http_conn.dav_class1) {
        http_req req;
        http_req_init(req, "MKDIR", p);
        int ret = judge(http_req_perform(req), req);
        int status = req.status;
        http_req_end(req);
        if (ret == 0) {
            http_conn.mkdir_method = 1;
            return 0;
        }
        if (status == 501) http_conn.mkdir_method = -1;
        return dav_temp_probe(p);
    }
    return -1;
}

int dav_options(const std::string& path) {
    http_conn.dav_class1 = 0;
    http_req req;
    http_req_init(req, "OPTIONS", path);
    req.header_handler = [](const std::string& name, const std::string& value) {
        if (::strcasecmp(name.c_str(), "DAV") != 0) return;
        debug_trace(DBG_HTTP, "Got OPTIONS header with value: %s\n", value.c_str());
        for (const std::string& item : text_split(value, ',', "\"'", " \r\n\t")) {
            debug_trace(DBG_HTTP, "Got compliance class: [%s]\n", item.c_str());
            if (!item.empty() && item[0] == '1') {
                debug_trace(DBG_HTTP, "Class 1 compliant server.\n");
                http_conn.dav_class1 = 1;
            }
        }
    };
    return finish_request(req);
}

namespace {

// The connection first, then the server's WebDAV class; a failure to learn the class is no
// reason to give up yet.
int dav_init(const std::string& remote_root, const host_spec& server, const host_spec* proxy) {
    if (int ret = http_init(remote_root, server, proxy); ret != DRIVER_OK) return ret;
    (void)dav_options(remote_root);
    return DRIVER_OK;
}

}  // namespace

const transfer_driver webdav_ops = {
    .init = dav_init,
    .finish = http_finish,
    .file_move = dav_move,
    .file_upload = dav_put,
    .file_download = dav_get,
    .file_delete = dav_delete,
    .file_chmod = nullptr,  // WebDAV has no permissions to set
    .dir_create = dav_create_collection,
    .dir_remove = dav_rmdir,
    .link_create = dav_mkref,
    .link_change = dav_chref,
    .link_delete = dav_rmref,
    .fetch_list = nullptr,  // no listing: fetch is FTP only
    .service_name = "http",
    .default_port = 80,
    .protocol_name = "WebDAV",
    .last_error = &http_conn.last_error,
};
