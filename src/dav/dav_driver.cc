#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dav/dav.h"
#include "http/http.h"
#include "net/debug_trace.h"
#include "net/net_socket.h"
#include "net/unique_fd.h"
#include "sites/driver.h"
#include "sites/remote_session.h"

namespace {

// The download in progress: where its blocks go and how far it got.
struct dav_get_state {
    int fd = -1;
    // Cleared at the first failed write; later blocks are then dropped, and dav_get reports the
    // failure once the request is over.
    int ok = 1;
    // Grows only after a block is written in full.
    long long done = 0;
    // The size the caller expects, used for progress and traces only; it is not compared with
    // done.
    long long total = 0;
    // Kept here because errno may change before dav_get builds its message.
    int write_errno = 0;
    const net_callbacks* events = nullptr;  // the session's, for progress
};

// 0 for a completed request with a 2xx status, else the engine's failure or -1.
int judge(int ret, const http_req& req) {
    // HTTP_OK means that the exchange completed, not that the status was 200: a completed 404
    // passes this line and becomes -1 on the next, while a 204 gives 0.
    if (ret != HTTP_OK) return ret;
    return req.status_class == 2 ? 0 : -1;
}

std::string system_text(const char* what, int err) {
    return what + std::string(std::strerror(err));
}

// Perform a prepared request, end it, and judge it.
int finish_request(http_connection& c, http_req& req) {
    // Judged before http_req_end, because the verdict reads the status out of req.
    int ret = judge(http_req_perform(c, req), req);
    http_req_end(req);
    return ret;
}

int simple_request(http_connection& c, const char* method, const std::string& path,
                   const std::string& extra = "") {
    http_req req;
    http_req_init(c, req, method, path);
    req.headers += extra;
    return finish_request(c, req);
}

// "a" becomes "a/" and "a/" stays as it is. An empty path becomes "/", the server's root, which is
// why dav_rmdir and dav_create_collection refuse one first.
std::string with_slash(const std::string& path) {
    return !path.empty() && path.back() == '/' ? path : path + "/";
}

// A header value naming a path on the server: escaped like the request line, so that no
// byte of a file name can end the header or change where it points.
std::string server_url(http_connection& c, const std::string& path) {
    std::string url = http_scheme(c);
    http_host_port(c.server_host, url);
    return url + uri_escape(path);
}

}  // namespace

void dav_write_block(void* userdata, const char* block, std::size_t len) {
    auto* st = static_cast<dav_get_state*>(userdata);
    if (!st->ok) return;
    debug_trace(DBG_HTTP, "Got progress: %zu out of %lld\n", len, st->total);
    std::size_t off = 0;
    // A write may take less than it was given: of 100 bytes it may accept 60, and the next round
    // offers the remaining 40 from offset 60. An interrupted call is repeated without moving off.
    while (off < len) {
        long n = ::write(st->fd, block + off, len - off);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write that returns 0 sets no errno, so a full disk is recorded to give the message
            // a reason.
            st->write_errno = n < 0 ? errno : ENOSPC;
            st->ok = 0;
            return;
        }
        off += static_cast<std::size_t>(n);
    }
    st->done += static_cast<long long>(len);
    if (st->events && st->events->transfer_progress)
        st->events->transfer_progress(static_cast<long>(st->done), static_cast<long>(st->total));
}

int dav_move(http_connection& c, const std::string& from, const std::string& to) {
    std::string extra = "Destination: " + server_url(c, to) + "\r\n";
    // Sent only when the server has not announced class 1, so the result of dav_options has to be
    // in c by now. It carries the bare escaped path, where Destination has the full URL.
    if (!c.dav_class1) extra += "New-URI: " + uri_escape(to) + "\r\n";
    return simple_request(c, "MOVE", from, extra);
}

int dav_put(http_connection& c, const std::string& local, const std::string& remote,
            int /*ascii*/) {
    // Every upload goes byte for byte: the server stores what the local file holds.
    unique_fd file{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file) {
        c.last_error = "Could not open file.";
        return -5;
    }
    http_req req;
    http_req_init(c, req, "PUT", remote);
    req.body_kind = body_from_file;
    req.body_stream = file.get();
    return finish_request(c, req);
}

int dav_get(http_connection& c, const std::string& local, const std::string& remote, off_t size,
            int /*ascii*/) {
    // Received beside the target and renamed over it only when the whole body of a 2xx
    // answer arrived: a 404 or a broken transfer leaves the old local file as it was.
    download_target target(local);
    unique_fd file;
    if (target.create() == 0) file.reset(::open(target.path().c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) {
        c.last_error = system_text("Could not open local file: ", errno);
        return -1;
    }
    dav_get_state st;
    st.fd = file.get();
    st.total = static_cast<long long>(size);
    st.events = &c.events;
    http_req req;
    http_req_init(c, req, "GET", remote);
    req.body_reader = dav_write_block;
    req.reader_userdata = &st;
    debug_trace(DBG_HTTP, "Total remote size: %lld\n", st.total);
    int ret = judge(http_req_perform(c, req), req);
    http_req_end(req);
    if (file.close() != 0) {
        c.last_error = system_text("Error closing local file: ", errno);
        return -1;
    }
    if (ret != 0) return ret;
    if (!st.ok) {
        c.last_error = system_text("Could not write local file: ", st.write_errno);
        return -1;
    }
    if (target.commit() != 0) {
        c.last_error = system_text("Could not replace local file: ", errno);
        return -1;
    }
    return 0;
}

int dav_delete(http_connection& c, const std::string& path) {
    return simple_request(c, "DELETE", path);
}

int dav_rmdir(http_connection& c, const std::string& path) {
    // Without this check an empty path would turn into a DELETE of "/".
    if (path.empty()) return -1;
    http_req req;
    http_req_init(c, req, "DELETE", with_slash(path));
    int ret = judge(http_req_perform(c, req), req);
    // 207 Multi-Status: something inside could not be deleted.
    if (ret == 0 && req.status == 207) ret = -1;
    http_req_end(req);
    return ret;
}

int dav_mkref(http_connection& c, const std::string& path, const std::string& target) {
    // Apache mod_dav (501 Not Implemented) and nginx (405 Not Allowed, for any method it
    // has no handler for) know no MKREF: once the server said so, asking again for every
    // link would only fetch the same answer.
    if (c.links_refused) {
        c.last_error = *c.links_refused;
        return DRIVER_NO_LINKS;
    }
    int ret = simple_request(c, "MKREF", path, "Ref-Target: <" + uri_escape(target) + ">\r\n");
    const int status = ret == -1 ? http_error_status(c) : 0;
    if (status == 501 || status == 405) {
        debug_trace(DBG_HTTP, "The server has no references: %s\n", c.last_error.c_str());
        c.links_refused = c.last_error;
        return DRIVER_NO_LINKS;
    }
    return ret;
}

int dav_rmref(http_connection& c, const std::string& path) {
    return simple_request(c, "DELETE", path, "No-Passthrough: 1\r\n");
}

int dav_chref(http_connection& c, const std::string& path, const std::string& target) {
    // The old link is not deleted when no new one can take its place.
    if (c.links_refused) return dav_mkref(c, path, target);
    if (int ret = dav_rmref(c, path); ret != 0) return ret;
    return dav_mkref(c, path, target);
}

int dav_temp_probe(http_connection& c, const std::string& p) {
    std::string probe = p + DAV_PROBE_NAME;
    if (simple_request(c, "PUT", probe) != 0) return -1;
    if (simple_request(c, "DELETE", probe) != 0) {
        debug_trace(DBG_HTTP, "Can't delete the temporary file http://%s:%d%s",
                    c.server_host.hostname.c_str(), c.server_host.port, probe.c_str());
    }
    return 0;
}

int dav_create_collection(http_connection& c, const std::string& path) {
    if (path.empty()) {
        c.last_error = "Invalid directory name.";
        return -1;
    }
    std::string p = with_slash(path);
    // mkdir_method remembers what worked on this connection: 1 goes straight to MKDIR, -1 allows
    // MKCOL only, and 0 means undecided, so the fallbacks below may be tried.
    if (c.mkdir_method == 1) return simple_request(c, "MKDIR", p);
    if (simple_request(c, "MKCOL", p) == 0) {
        c.mkdir_method = -1;
        return 0;
    }
    if (c.mkdir_method == 0 && !c.dav_class1) {
        http_req req;
        http_req_init(c, req, "MKDIR", p);
        int ret = judge(http_req_perform(c, req), req);
        // Copied out before http_req_end, as the test for 501 comes after it.
        int status = req.status;
        http_req_end(req);
        if (ret == 0) {
            c.mkdir_method = 1;
            return 0;
        }
        // 501 says that the server does not implement MKDIR, so later calls will not try it. The
        // probe still runs this time; after any other failure the method stays undecided and the
        // next call may go through all the steps again.
        if (status == 501) c.mkdir_method = -1;
        return dav_temp_probe(c, p);
    }
    return -1;
}

int dav_options(http_connection& c, const std::string& path) {
    // Reset first, so that a server that sends no DAV header, or a request that fails, counts as
    // lacking class 1.
    c.dav_class1 = 0;
    http_req req;
    http_req_init(c, req, "OPTIONS", path);
    req.header_handler = [&c](const std::string& name, const std::string& value) {
        if (::strcasecmp(name.c_str(), "DAV") != 0) return;
        debug_trace(DBG_HTTP, "Got OPTIONS header with value: %s\n", value.c_str());
        // The header lists several classes: "1, 2" splits into "1" and "2", and the first item
        // sets the flag. A value of "2" alone leaves it at 0.
        for (const std::string& item : text_split(value, ',', "\"'", " \r\n\t")) {
            debug_trace(DBG_HTTP, "Got compliance class: [%s]\n", item.c_str());
            if (!item.empty() && item[0] == '1') {
                debug_trace(DBG_HTTP, "Class 1 compliant server.\n");
                c.dav_class1 = 1;
            }
        }
    };
    return finish_request(c, req);
}

// The connection first, then the server's WebDAV class; a failure to learn the class is no
// reason to give up yet.
int dav_init(http_connection& c, const std::string& remote_root, const host_spec& server,
             const host_spec* proxy) {
    if (int ret = http_init(c, remote_root, server, proxy); ret != DRIVER_OK)
        return ret == DRIVER_CONNECT_FAILED && c.proxy_login_refused ? DRIVER_PROXY_LOGIN_FAILED
                                                                     : ret;
    if (dav_options(c, remote_root) != 0) {
        // The request engine has already answered the challenge once: the server (or the
        // proxy) refuses these credentials, and every later request would only be refused
        // the same way.
        const int status = http_error_status(c);
        if (status == 401) {
            debug_trace(DBG_AUTH, "The server refused the credentials: %s\n",
                        c.last_error.c_str());
            return DRIVER_LOGIN_FAILED;
        }
        if (status == 407 && c.use_proxy && !c.tls) {
            http_proxy_refused(c, c.last_error);
            return DRIVER_PROXY_LOGIN_FAILED;
        }
    }
    return DRIVER_OK;
}

int http_error_status(const http_connection& c) {
    // The status line as the request engine kept it: "HTTP/1.1 405 Method Not Allowed".
    const std::string& line = c.last_error;
    if (line.compare(0, 5, "HTTP/") != 0) return 0;
    std::size_t sp = line.find(' ');
    if (sp == std::string::npos || sp + 4 > line.size()) return 0;
    int status = 0;
    for (std::size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        status = status * 10 + (line[i] - '0');
    }
    return status;
}

int dav_move_over(http_connection& c, const std::string& from, const std::string& to) {
    std::string extra = "Destination: " + server_url(c, to) + "\r\nOverwrite: T\r\n";
    return simple_request(c, "MOVE", from, extra);
}

namespace {

// A WebDAV site's session: its HTTP connection state, with the driver's operations on it.
class dav_session final : public remote_session {
public:
    // Contacts no server; init does that, so a failure can be returned as a code. The callbacks
    // are copied into c_, which lets dav_get point at them for the length of a download.
    dav_session(const session_params& params, const net_callbacks& events) {
        c_.events = events;
        c_.close_each = params.http_limit;
    }
    ~dav_session() override = default;
    dav_session(const dav_session&) = delete;
    dav_session& operator=(const dav_session&) = delete;

    int init(const session_params& p) {
        root_ = p.remote_root;
        if (int r = http_tls_init(c_, p); r != 0) return r;
        return dav_init(c_, p.remote_root, p.server, p.proxy ? &*p.proxy : nullptr);
    }

    int finish() override { return http_finish(c_); }
    int file_move(const std::string& from, const std::string& to) override {
        return changing(dav_move_idempotent(c_, from, to, dav_move));
    }
    int file_upload(const std::string& local, const std::string& remote, int ascii) override {
        return changing(dav_put(c_, local, remote, ascii));
    }
    int file_download(const std::string& local, const std::string& remote, off_t size,
                      int ascii) override {
        return dav_get(c_, local, remote, size, ascii);
    }
    int file_delete(const std::string& remote) override {
        return changing(dav_delete_gone(c_, remote, 0));
    }
    int file_replace(const std::string& from, const std::string& to) override {
        return changing(dav_move_over(c_, from, to));
    }
    // WebDAV has no permissions to set; the site checks keep chmod away from it.
    int file_chmod(const std::string&, mode_t) override { return -1; }
    int dir_create(const std::string& remote) override { return changing(make_collection(remote)); }
    int make_collection(const std::string& remote) {
        int ret = dav_create_collection(c_, remote);
        // 405: MKCOL on a name that is already taken. Only a collection there makes the
        // creation done; a file of that name stays a failure.
        if (ret == -1 && http_error_status(c_) == 405 &&
            dav_collection_present(c_, root_, remote)) {
            debug_trace(DBG_HTTP, "%s is already a collection: creation counts as done.\n",
                        remote.c_str());
            return 0;
        }
        return ret;
    }
    int dir_create_exclusive(const std::string& remote) override {
        return changing(dav_create_collection(c_, remote));
    }
    int dir_remove(const std::string& remote) override {
        if (remote.empty()) return -1;
        return changing(dav_delete_gone(c_, remote, 1));
    }
    int link_create(const std::string& remote, const std::string& target) override {
        return changing(dav_mkref(c_, remote, target));
    }
    int link_change(const std::string& remote, const std::string& target) override {
        return changing(dav_chref(c_, remote, target));
    }
    int link_delete(const std::string& remote) override {
        return changing(dav_rmref(c_, remote));
    }
    int fetch_list(const std::string& remote_root, std::vector<listing_entry>& out) override {
        return dav_list_tree(c_, remote_root, out);
    }
    const std::string& last_error() const override { return c_.last_error; }
    int path_stat(const std::string& remote, int dir, remote_stat& out) override {
        return dav_path_stat(c_, root_, remote, dir, out);
    }
    int failure_left_server_unchanged() const override { return change_unknown_ ? 0 : 1; }

private:
    // A request that changes the server failed without a final status (the connection
    // went before the answer came): it may have been carried out. A file that could not
    // be opened (-5) sent nothing.
    int changing(int ret) {
        change_unknown_ = ret != 0 && ret != -5 && http_error_status(c_) == 0;
        return ret;
    }

    http_connection c_;
    std::string root_;  // the site's remote root, where listings are read from
    bool change_unknown_ = false;
};

int dav_open(const session_params& params, const net_callbacks& events,
             std::unique_ptr<remote_session>& out) {
    // Emptied first and filled only on DRIVER_OK, so on failure the caller holds no session and
    // the half-opened one is destroyed on return.
    out.reset();
    auto session = std::make_unique<dav_session>(params, events);
    int ret = session->init(params);
    if (ret == DRIVER_OK) out = std::move(session);
    return ret;
}

}  // namespace

const transfer_driver webdav_ops = {
    .open = dav_open,
    .service_name = "http",
    .default_port = 80,
    .protocol_name = "WebDAV",
    .can_fetch = 1,
};
