// The SFTP driver: sftp_ops, and the sftp_session it opens on one SSH connection.
//
// Transfers keep many requests in flight: an upload sends its WRITEs back to back (as many
// as fill the channel), then FSETSTAT and CLOSE without waiting, and reads the replies as
// they come; a download keeps several READs outstanding. Deletes, directory changes and
// moves are idempotent as for the other protocols: a path already as wanted counts as done.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/net_socket.h"
#include "net/unique_fd.h"
#include "sites/remote_session.h"
#include "ssh/sftp_session.h"

namespace {


// A server that refuses to set times says so once per run, not once per file.
std::atomic<bool> times_refusal_told{false};

// A name of a directory listing that can be one path component below its directory: it
// becomes a local path when the listing is synchronized.
bool safe_name(const std::string& name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

std::string system_text(const char* what, int err) {
    return what + std::string(std::strerror(err));
}

}  // namespace

int sftp_session::find_home() {
    // The login directory: the extension's "~" where the server offers it, else what the
    // server calls "." (where every SFTP server starts).
    std::uint32_t id = client_.next_id();
    sftp_reply r;
    if (client_.has_extension("expand-path@openssh.com")) {
        sftp_packet p(SSH_FXP_EXTENDED);
        p.u32(id).str("expand-path@openssh.com").str("~");
        if (client_.call(p, id, r) != 0) return lost();
    } else {
        sftp_packet p(SSH_FXP_REALPATH);
        p.u32(id).str(".");
        if (client_.call(p, id, r) != 0) return lost();
    }
    if (r.type != SSH_FXP_NAME || r.names.size() != 1 || r.names[0].filename.empty() ||
        r.names[0].filename[0] != '/') {
        error_ = r.type == SSH_FXP_STATUS ? r.message : "no directory named";
        return -1;
    }
    home_ = r.names[0].filename;
    while (home_.size() > 1 && home_.back() == '/') home_.pop_back();
    if (home_ == "/") home_.clear();
    debug_trace(DBG_SSH, "SFTP: login directory %s\n", home_.empty() ? "/" : home_.c_str());
    return 0;
}

long sftp_session::path_request(std::uint8_t type, const std::string& p, std::string* message) {
    std::uint32_t id = client_.next_id();
    sftp_packet req(type);
    req.u32(id).str(path(p));
    if (type == SSH_FXP_MKDIR) req.attrs(sftp_attrs{});
    return client_.status_call(req, id, message);
}

int sftp_session::stat_kind(const std::string& p) {
    std::uint32_t id = client_.next_id();
    sftp_packet req(SSH_FXP_STAT);
    req.u32(id).str(path(p));
    sftp_reply r;
    if (client_.call(req, id, r) != 0) return -2;
    if (r.type == SSH_FXP_ATTRS) {
        if (!(r.attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) return 0;
        return S_ISDIR(r.attrs.permissions) ? 1 : 0;
    }
    if (r.type == SSH_FXP_STATUS && r.status == SSH_FX_NO_SUCH_FILE) return -1;
    return -2;
}

int sftp_session::path_stat(const std::string& remote, int, remote_stat& out) {
    out = remote_stat{};
    std::uint32_t id = client_.next_id();
    sftp_packet req(SSH_FXP_LSTAT);
    req.u32(id).str(path(remote));
    sftp_reply r;
    if (client_.call(req, id, r) != 0) return lost();
    if (r.type == SSH_FXP_STATUS && r.status == SSH_FX_NO_SUCH_FILE) return 0;
    if (r.type != SSH_FXP_ATTRS || !(r.attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS)) {
        error_ = r.type == SSH_FXP_STATUS ? r.message : "no kind in the answer to LSTAT";
        return -1;
    }
    out.exists = 1;
    out.dir = S_ISDIR(r.attrs.permissions) ? 1 : 0;
    if (S_ISREG(r.attrs.permissions) && (r.attrs.flags & SSH_FILEXFER_ATTR_SIZE))
        out.size = static_cast<off_t>(r.attrs.size);
    return 0;
}

int sftp_session::remove_path(std::uint8_t type, const std::string& remote) {
    std::string message;
    long st = path_request(type, remote, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    // Gone already (removed by someone else, or by this program just before it was
    // stopped): the deletion is done.
    if (st == SSH_FX_NO_SUCH_FILE) {
        debug_trace(DBG_SSH, "%s is already gone (%s): deletion counts as done.\n",
                    remote.c_str(), message.c_str());
        return 0;
    }
    error_ = message;
    return -1;
}

int sftp_session::dir_create(const std::string& remote) {
    change_unknown_ = false;
    std::string message;
    long st = path_request(SSH_FXP_MKDIR, remote, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    if (stat_kind(remote) == 1) {
        debug_trace(DBG_SSH, "%s is already a directory (%s): creation counts as done.\n",
                    remote.c_str(), message.c_str());
        return 0;
    }
    error_ = message;
    return -1;
}

int sftp_session::dir_create_exclusive(const std::string& remote) {
    change_unknown_ = false;
    // An LSTAT sent with the MKDIR, answered first, tells what was there before: a server
    // whose MKDIR succeeds over an existing directory (rclone serve sftp) would otherwise
    // hand the lock to every run. No extra round trip.
    const std::uint32_t stat_id = client_.next_id();
    sftp_packet stat_req(SSH_FXP_LSTAT);
    stat_req.u32(stat_id).str(path(remote));
    client_.queue(stat_req, stat_id);
    const std::uint32_t mkdir_id = client_.next_id();
    sftp_packet mkdir_req(SSH_FXP_MKDIR);
    mkdir_req.u32(mkdir_id).str(path(remote)).attrs(sftp_attrs{});
    client_.queue(mkdir_req, mkdir_id);
    sftp_reply before, made;
    if (client_.wait(stat_id, before) != 0 || client_.wait(mkdir_id, made) != 0) return lost();
    const bool existed = before.type == SSH_FXP_ATTRS;
    if (made.type == SSH_FXP_STATUS && made.status == SSH_FX_OK && !existed) return 0;
    if (existed)
        error_ = "File exists";
    else if (made.type != SSH_FXP_STATUS)
        error_ = "Unexpected reply to MKDIR";
    else
        error_ = made.message.empty() ? std::string(sftp_status_text(made.status)) : made.message;
    return -1;
}

int sftp_session::file_chmod(const std::string& remote, mode_t mode) {
    change_unknown_ = false;
    std::uint32_t id = client_.next_id();
    sftp_packet req(SSH_FXP_SETSTAT);
    req.u32(id).str(path(remote)).attrs(sftp_mode_attrs(mode));
    std::string message;
    long st = client_.status_call(req, id, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    error_ = message;
    return -1;
}

long sftp_session::rename(const std::string& from, const std::string& to, bool posix,
                          std::string* message) {
    std::uint32_t id = client_.next_id();
    sftp_packet req(posix ? SSH_FXP_EXTENDED : SSH_FXP_RENAME);
    req.u32(id);
    if (posix) req.str("posix-rename@openssh.com");
    req.str(path(from)).str(path(to));
    return client_.status_call(req, id, message);
}

int sftp_session::file_move(const std::string& from, const std::string& to) {
    change_unknown_ = false;
    std::string message;
    long st = rename(from, to, posix_rename_, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    // A rename the server carried out just before this program was stopped: nothing left
    // at the old name, a file at the new one.
    if (stat_kind(from) == -1 && stat_kind(to) == 0) {
        debug_trace(DBG_SSH, "%s is already at %s (%s): the move counts as done.\n",
                    from.c_str(), to.c_str(), message.c_str());
        return 0;
    }
    error_ = message;
    return -1;
}

int sftp_session::file_replace(const std::string& from, const std::string& to) {
    change_unknown_ = false;
    std::string message;
    if (posix_rename_) {
        long st = rename(from, to, true, &message);
        if (st == SFTP_LOST) return lost();
        if (st == SSH_FX_OK) return 0;
        error_ = message;
        return -1;
    }
    // Version 3's RENAME refuses an existing target on most servers (OpenSSH, proftpd);
    // then the old copy goes first. Between the two steps the file is missing.
    long st = rename(from, to, false, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    if (stat_kind(to) != 0 || stat_kind(from) != 0) {
        error_ = message;
        return -1;
    }
    st = path_request(SSH_FXP_REMOVE, to, &message);
    if (st == SFTP_LOST) return lost();
    if (st != SSH_FX_OK && st != SSH_FX_NO_SUCH_FILE) {
        error_ = message;
        return -1;
    }
    change_unknown_ = true;  // the old copy is gone whatever the rename does
    st = rename(from, to, false, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    error_ = message;
    return -1;
}

int sftp_session::link_create(const std::string& remote, const std::string& target) {
    change_unknown_ = false;
    std::uint32_t id = client_.next_id();
    sftp_packet req(SSH_FXP_SYMLINK);
    req.u32(id);
    // OpenSSH's server reads the target first, the draft the link first.
    if (conn_.server_is_openssh())
        req.str(target).str(path(remote));
    else
        req.str(path(remote)).str(target);
    std::string message;
    long st = client_.status_call(req, id, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    error_ = message;
    return -1;
}

void sftp_session::report_progress(long long done, long long total, long long* reported) {
    // One report per NET_CHUNK block started, as the other protocols give.
    const auto chunk = static_cast<long long>(NET_CHUNK);
    const long long blocks = (done + chunk - 1) / chunk;
    while (*reported < blocks) {
        ++*reported;
        if (events_.transfer_progress)
            events_.transfer_progress(static_cast<long>(std::min(done, *reported * chunk)),
                                      static_cast<long>(total));
    }
}

int sftp_session::close_handle(const std::string& handle) {
    std::uint32_t id = client_.next_id();
    sftp_packet req(SSH_FXP_CLOSE);
    req.u32(id).str(handle);
    std::string message;
    long st = client_.status_call(req, id, &message);
    if (st == SFTP_LOST) return lost();
    if (st == SSH_FX_OK) return 0;
    error_ = message;
    return -1;
}

int sftp_session::file_upload(const std::string& local, const std::string& remote, int) {
    change_unknown_ = false;
    // Every upload goes byte for byte: SFTP has no text mode.
    unique_fd file{::open(local.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st;
    if (!file || ::fstat(file.get(), &st) != 0) {
        error_ = "Could not open file.";
        return -1;
    }
    std::uint32_t id = client_.next_id();
    sftp_packet open_req(SSH_FXP_OPEN);
    open_req.u32(id).str(path(remote)).u32(SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC).attrs(sftp_attrs{});
    sftp_reply r;
    if (client_.call(open_req, id, r) != 0) return lost();
    if (r.type != SSH_FXP_HANDLE) {
        error_ = r.type == SSH_FXP_STATUS ? r.message : "Unexpected reply to OPEN";
        return -1;
    }
    const std::string handle = r.handle;
    // The OPEN truncated the old copy: a failure from here on leaves the server changed.
    change_unknown_ = true;

    const std::size_t chunk = client_.write_chunk();
    const std::size_t most = std::max(SFTP_MIN_IN_FLIGHT, SFTP_BYTES_IN_FLIGHT / chunk);
    std::deque<std::uint32_t> writes;
    std::string failure;
    std::string buf(chunk, '\0');
    long long offset = 0;
    long long reported = 0;
    bool lost_stream = false;
    // Takes the oldest WRITE's reply; the first refusal is kept as the reason.
    auto settle_oldest = [&]() {
        sftp_reply w;
        if (client_.wait(writes.front(), w) != 0) {
            lost_stream = true;
            return;
        }
        writes.pop_front();
        if (failure.empty() && (w.type != SSH_FXP_STATUS || w.status != SSH_FX_OK))
            failure = w.message.empty() ? "Write refused" : w.message;
    };
    for (;;) {
        long n = ::read(file.get(), buf.data(), chunk);
        if (n < 0 && errno == EINTR && !signal_pending()) continue;
        if (n < 0) {
            failure = system_text("Could not read file: ", errno);
            break;
        }
        if (n == 0) break;
        std::uint32_t wid = client_.next_id();
        sftp_packet w(SSH_FXP_WRITE);
        w.u32(wid).str(handle).u64(static_cast<std::uint64_t>(offset))
            .str(std::string_view(buf.data(), static_cast<std::size_t>(n)));
        client_.queue(w, wid);
        writes.push_back(wid);
        offset += n;
        report_progress(offset, st.st_size, &reported);
        // Replies are read while writing, so that neither side's window fills up with
        // what the other has not read. A file of one WRITE goes out with its FSETSTAT and
        // CLOSE in one send.
        if (writes.size() > 1 && client_.drain() != 0) return lost();
        while (!writes.empty() && client_.has_reply(writes.front())) settle_oldest();
        if (writes.size() >= most) settle_oldest();
        if (lost_stream) return lost();
        if (!failure.empty()) break;
    }
    if (st.st_size == 0) report_progress(0, 0, &reported);
    // The local modification time goes with the file, sent before CLOSE in the same
    // flight: fetch and verify then compare exactly.
    std::uint32_t set_id = client_.next_id();
    sftp_attrs times;
    times.flags = SSH_FILEXFER_ATTR_ACMODTIME;
    times.atime = static_cast<std::uint32_t>(st.st_atime);
    times.mtime = static_cast<std::uint32_t>(st.st_mtime);
    sftp_packet set(SSH_FXP_FSETSTAT);
    set.u32(set_id).str(handle).attrs(times);
    const bool set_times = failure.empty();
    if (set_times) client_.queue(set, set_id);
    std::uint32_t close_id = client_.next_id();
    sftp_packet close_req(SSH_FXP_CLOSE);
    close_req.u32(close_id).str(handle);
    client_.queue(close_req, close_id);
    while (!writes.empty()) {
        settle_oldest();
        if (lost_stream) return lost();
    }
    if (set_times) {
        sftp_reply s;
        if (client_.wait(set_id, s) != 0) return lost();
        if (s.type != SSH_FXP_STATUS || s.status != SSH_FX_OK)
            warn_times_refused(s.message.empty() ? std::string(sftp_status_text(s.status))
                                                 : s.message);
    }
    sftp_reply c;
    if (client_.wait(close_id, c) != 0) return lost();
    if (failure.empty() && (c.type != SSH_FXP_STATUS || c.status != SSH_FX_OK))
        failure = c.message.empty() ? "Close refused" : c.message;
    if (!failure.empty()) {
        error_ = failure;
        return -1;
    }
    return 0;
}

void sftp_session::warn_times_refused(const std::string& why) {
    if (times_refusal_told.exchange(true) || !events_.warning) return;
    events_.warning("The server of site `" + site_name_ + "' does not set modification times (" +
                    why + "); uploaded files keep the time of their upload.");
}

int sftp_session::file_download(const std::string& local, const std::string& remote, off_t size,
                                int) {
    download_absent_ = false;
    // Received beside the target and renamed over it only when every byte arrived.
    download_target target(local);
    unique_fd file;
    if (target.create() == 0) file.reset(::open(target.path().c_str(), O_WRONLY | O_CLOEXEC));
    if (!file) {
        error_ = system_text("Could not open local file: ", errno);
        return -1;
    }
    std::uint32_t id = client_.next_id();
    sftp_packet open_req(SSH_FXP_OPEN);
    open_req.u32(id).str(path(remote)).u32(SSH_FXF_READ).attrs(sftp_attrs{});
    sftp_reply r;
    if (client_.call(open_req, id, r) != 0) return lost();
    if (r.type != SSH_FXP_HANDLE) {
        error_ = r.type == SSH_FXP_STATUS ? r.message : "Unexpected reply to OPEN";
        download_absent_ = r.type == SSH_FXP_STATUS && r.status == SSH_FX_NO_SUCH_FILE;
        return -1;
    }
    const std::string handle = r.handle;
    struct pending_read {
        std::uint32_t id;
        std::uint64_t offset;
        std::uint32_t len;
    };
    const std::uint32_t chunk = client_.read_chunk();
    const std::size_t most = std::max(SFTP_MIN_IN_FLIGHT, SFTP_BYTES_IN_FLIGHT / chunk);
    std::deque<pending_read> reads;
    std::uint64_t next = 0;
    bool eof = false;
    std::string failure;
    long long done = 0;
    long long reported = 0;
    auto ask = [&](std::uint64_t off, std::uint32_t len) {
        std::uint32_t rid = client_.next_id();
        sftp_packet req(SSH_FXP_READ);
        req.u32(rid).str(handle).u64(off).u32(len);
        client_.queue(req, rid);
        reads.push_back({rid, off, len});
    };
    for (;;) {
        while (!eof && failure.empty() && reads.size() < most) {
            ask(next, chunk);
            next += chunk;
        }
        if (reads.empty()) break;
        pending_read p = reads.front();
        reads.pop_front();
        sftp_reply d;
        if (client_.wait(p.id, d) != 0) return lost();
        if (d.type == SSH_FXP_DATA && d.data.size() <= p.len && !d.data.empty()) {
            if (!failure.empty()) continue;
            ssize_t w = ::pwrite(file.get(), d.data.data(), d.data.size(), static_cast<off_t>(p.offset));
            if (w != static_cast<ssize_t>(d.data.size())) {
                failure = system_text("Could not write local file: ", w < 0 ? errno : ENOSPC);
                continue;
            }
            done += static_cast<long long>(d.data.size());
            report_progress(done, static_cast<long long>(size), &reported);
            // A short read (servers answer with less than asked, rclone with 32 KiB):
            // the rest of that range is asked for again.
            const auto got = static_cast<std::uint32_t>(d.data.size());
            if (got < p.len) ask(p.offset + got, p.len - got);
        } else if (d.type == SSH_FXP_STATUS && d.status == SSH_FX_EOF) {
            eof = true;
        } else if (failure.empty()) {
            failure = d.type == SSH_FXP_STATUS && !d.message.empty() ? d.message : "Read refused";
        }
    }
    if (done == 0) report_progress(0, 0, &reported);
    if (close_handle(handle) != 0 && failure.empty()) failure = error_;
    if (file.close() != 0 && failure.empty()) failure = system_text("Error closing local file: ", errno);
    if (!failure.empty()) {
        error_ = failure;
        return -1;
    }
    if (target.commit() != 0) {
        error_ = system_text("Could not replace local file: ", errno);
        return -1;
    }
    return 0;
}

int sftp_session::fetch_list(const std::string& remote_root, std::vector<listing_entry>& out) {
    // One depth level at a time, its directories read side by side: OPENDIR for each, a
    // READDIR as soon as a handle or a batch of names comes, CLOSE after the last. A
    // directory's own entry is listed after the one that holds it, files first and
    // directories last.
    constexpr std::size_t DIRS_OPEN = 32;
    enum { opening, reading, closing };
    std::vector<listing_entry> dirs;
    std::vector<std::string> level{""};
    while (!level.empty()) {
        std::vector<std::string> next_level;
        std::vector<std::string> handles(level.size());
        std::unordered_map<std::uint32_t, std::pair<std::size_t, int>> owner;
        std::size_t started = 0;
        std::size_t open_now = 0;
        std::string failure;
        auto ask = [&](std::uint8_t type, std::size_t i, int kind) {
            std::uint32_t id = client_.next_id();
            sftp_packet p(type);
            p.u32(id);
            if (type == SSH_FXP_OPENDIR) {
                // Appended rather than assigned: g++ 12 at -O3 reports a false overlap
                // (-Wrestrict) in the inlined assignment of a short literal.
                std::string where = remote_root;
                where.append(level[i]);
                if (where.size() > 1 && where.back() == '/') where.pop_back();
                if (where.empty()) where.push_back('.');
                p.str(path(where));
            } else {
                p.str(handles[i]);
            }
            client_.queue(p, id);
            owner[id] = {i, kind};
        };
        auto start_more = [&]() {
            while (failure.empty() && open_now < DIRS_OPEN && started < level.size()) {
                ask(SSH_FXP_OPENDIR, started++, opening);
                ++open_now;
            }
        };
        start_more();
        while (!owner.empty()) {
            sftp_reply r;
            if (client_.next_reply(r) != 0) return lost();
            auto it = owner.find(r.id);
            if (it == owner.end()) continue;
            const auto [i, kind] = it->second;
            owner.erase(it);
            const std::string why = r.type != SSH_FXP_STATUS ? std::string("Unexpected reply")
                                    : r.message.empty()      ? std::string(sftp_status_text(r.status))
                                                             : r.message;
            if (kind == opening) {
                if (r.type == SSH_FXP_HANDLE) {
                    handles[i] = r.handle;
                    ask(SSH_FXP_READDIR, i, reading);
                } else {
                    if (failure.empty()) failure = why;
                    --open_now;
                }
            } else if (kind == reading) {
                if (r.type == SSH_FXP_NAME && failure.empty()) {
                    sftp_take_names(r.names, level[i], out, dirs, next_level);
                    ask(SSH_FXP_READDIR, i, reading);
                } else {
                    const bool eof = r.type == SSH_FXP_STATUS && r.status == SSH_FX_EOF;
                    if (!eof && failure.empty()) failure = why;
                    ask(SSH_FXP_CLOSE, i, closing);
                }
            } else {
                --open_now;
            }
            start_more();
        }
        if (!failure.empty()) {
            error_ = failure;
            return -1;
        }
        level = std::move(next_level);
    }
    for (auto& d : dirs) out.push_back(std::move(d));
    return 0;
}

void sftp_take_names(const std::vector<sftp_name>& names, const std::string& rel,
                     std::vector<listing_entry>& files, std::vector<listing_entry>& dirs,
                     std::vector<std::string>& subdirs) {
    for (const auto& n : names) {
        if (n.filename == "." || n.filename == "..") continue;
        if (!safe_name(n.filename)) {
            debug_trace(DBG_SSH, "SFTP: listing name dropped: %s\n", n.filename.c_str());
            continue;
        }
        const std::uint32_t mode = n.attrs.permissions;
        const bool has_mode = n.attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS;
        listing_entry e;
        e.filename = n.filename;
        e.directory = rel;
        if (has_mode && S_ISDIR(mode)) {
            e.dir = 1;
            subdirs.push_back(rel + n.filename + "/");
            dirs.push_back(std::move(e));
            continue;
        }
        // Symbolic links and devices are not files of the site.
        if (has_mode && !S_ISREG(mode)) continue;
        e.size = static_cast<off_t>(n.attrs.size);
        e.mtime = static_cast<std::time_t>(n.attrs.mtime);
        files.push_back(std::move(e));
    }
}

namespace {

int sftp_open(const session_params& params, const net_callbacks& events,
              std::unique_ptr<remote_session>& out) {
    out.reset();
    auto session = std::make_unique<sftp_session>(params, events);
    int ret = session->init(params);
    if (ret == DRIVER_OK) out = std::move(session);
    return ret;
}

}  // namespace

const transfer_driver sftp_ops = {
    .open = sftp_open,
    .service_name = "ssh",
    .default_port = 22,
    .protocol_name = "SFTP",
    .can_fetch = 1,
};
