#pragma once

// The SFTP site's session: one SSH connection, one SFTP conversation on it, and the
// operations of remote_session as requests of that conversation. Besides the one-change
// calls, upload_batch keeps many files in flight on the one channel.

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "net/net_events.h"
#include "sites/remote_session.h"
#include "ssh/sftp_client.h"
#include "ssh/ssh_conn.h"

/// Bytes of WRITEs or READs in flight on one channel. OpenSSH's server window is 2 MiB per
/// channel; twice that keeps the window full while the first replies travel back.
constexpr std::size_t SFTP_BYTES_IN_FLIGHT = 4 * 1024 * 1024;
/// Files (or path changes) of a batch in flight at once on one channel.
constexpr std::size_t SFTP_FILES_IN_FLIGHT = 64;
/// Never fewer requests of one file in flight than this, whatever the chunk size.
constexpr std::size_t SFTP_MIN_IN_FLIGHT = 4;

/// Sorts the names of one READDIR answer for the directory rel ("" or "a/b/") into files
/// (with size and time), directories, and the directories to read next ("a/b/c/"). Names
/// come from the server and become local paths: ".", "..", empty names and names holding
/// "/" or NUL are dropped, and so are symbolic links and devices.
void sftp_take_names(const std::vector<sftp_name>& names, const std::string& rel,
                     std::vector<listing_entry>& files, std::vector<listing_entry>& dirs,
                     std::vector<std::string>& subdirs);

/// One file of a batch upload.
struct sftp_upload_job {
    std::string local;
    std::string remote;
    bool with_mode = false;  // the copy gets mode as well, in a request of its own
    mode_t mode = 0;
};

/// One change of a path in a batch: a directory made, a file or directory removed, or a
/// mode set.
enum { sftp_mkdir = 0, sftp_remove = 1, sftp_rmdir = 2, sftp_chmod = 3 };
struct sftp_path_job {
    int kind = sftp_mkdir;
    std::string remote;
    mode_t mode = 0;  // sftp_chmod
};

/// Called once per job, as its last answer arrives: the job's index, 0, CHANGE_REFUSED or
/// CHANGE_IN_DOUBT, and the reason of a failure.
using sftp_job_done = std::function<void(std::size_t index, int result, const std::string& error)>;

class sftp_session final : public remote_session {
public:
    /// Uploads the jobs with up to window files open at once: each file's OPEN goes out
    /// as soon as a place is free, its WRITEs, FSETSTAT and CLOSE as soon as its handle
    /// comes, the bytes in flight bounded for all files together. done is called for
    /// each job when its CLOSE (or the refusal that ended it) arrives, in the order the
    /// answers come. 0 when the conversation lasted (each job's own result went to done),
    /// -1 when it was lost: every job not yet reported is then reported failed.
    int upload_batch(const std::vector<sftp_upload_job>& jobs, std::size_t window,
                     const sftp_job_done& done);
    /// The path changes all sent at once (up to window in flight), each reported by done
    /// as its answer comes, with the one-change calls' idempotence: removing what is gone
    /// is done, and a refused MKDIR is done when a STAT (sent then) shows a directory.
    /// Return value as for upload_batch.
    int path_batch(const std::vector<sftp_path_job>& jobs, std::size_t window,
                   const sftp_job_done& done);

    bool prefers_batches() const override { return true; }
    /// Uploads through upload_batch, the other changes through path_batch.
    int run_batch(const std::vector<remote_change>& changes, const change_done& done) override;

    sftp_session(const session_params& params, const net_callbacks& events)
        : events_(events), site_name_(params.site_name) {}
    sftp_session(const sftp_session&) = delete;
    sftp_session& operator=(const sftp_session&) = delete;

    int init(const session_params& params) {
        int r = conn_.open(params, events_);
        if (r != DRIVER_OK) {
            error_ = conn_.error();
            return r;
        }
        if (client_.start() != 0) {
            error_ = client_.error();
            if (events_.warning) events_.warning("SFTP: " + error_);
            return DRIVER_CONNECT_FAILED;
        }
        posix_rename_ = client_.has_extension("posix-rename@openssh.com");
        if (!params.remote_root.empty() && params.remote_root[0] == '/') return DRIVER_OK;
        if (find_home() != 0) {
            if (events_.warning) events_.warning("SFTP: no home directory: " + error_);
            return DRIVER_CONNECT_FAILED;
        }
        return DRIVER_OK;
    }

    int finish() override {
        conn_.close();
        return 0;
    }

    int file_move(const std::string& from, const std::string& to) override;
    int file_replace(const std::string& from, const std::string& to) override;
    int file_upload(const std::string& local, const std::string& remote, int ascii) override;
    int file_download(const std::string& local, const std::string& remote, off_t size,
                      int ascii) override;
    int file_delete(const std::string& remote) override {
        change_unknown_ = false;
        return remove_path(SSH_FXP_REMOVE, remote);
    }
    int file_chmod(const std::string& remote, mode_t mode) override;
    int dir_create(const std::string& remote) override;
    int dir_create_exclusive(const std::string& remote) override;
    int dir_remove(const std::string& remote) override {
        change_unknown_ = false;
        return remove_path(SSH_FXP_RMDIR, remote);
    }
    int link_create(const std::string& remote, const std::string& target) override;
    int link_change(const std::string& remote, const std::string& target) override {
        if (link_delete(remote) != 0) return -1;
        const int r = link_create(remote, target);
        if (r != 0) change_unknown_ = true;  // the old link is gone
        return r;
    }
    int link_delete(const std::string& remote) override {
        change_unknown_ = false;
        return remove_path(SSH_FXP_REMOVE, remote);
    }
    int fetch_list(const std::string& remote_root, std::vector<listing_entry>& out) override;
    /// LSTAT of the path: a link is something there, neither a directory nor a file of a
    /// size; dir is not needed, the answer names the kind.
    int path_stat(const std::string& remote, int dir, remote_stat& out) override;
    /// A refusal in a STATUS answer leaves the server as it was (each request is one
    /// system call there); not so a lost conversation, an upload whose OPEN truncated the
    /// old copy, or a replacement or link change whose first step was done.
    int failure_left_server_unchanged() const override { return change_unknown_ ? 0 : 1; }
    const std::string& last_error() const override { return error_; }
    /// SFTP says so with a status code; its message text is the server's own.
    bool download_found_nothing() const override { return download_absent_; }

private:
    // A path as the server takes it: absolute paths stay, the others are below the
    // login directory (a "~/" site).
    std::string path(const std::string& p) const {
        if (!p.empty() && p[0] == '/') return p;
        if (home_.empty()) return p;
        return home_ + "/" + p;
    }
    int lost() {
        // What the server made of the requests sent last is not known.
        change_unknown_ = true;
        error_ = client_.error();
        return -1;
    }
    int find_home();
    // One request with one path whose answer is a STATUS: the status, or SFTP_LOST.
    long path_request(std::uint8_t type, const std::string& p, std::string* message);
    // STAT's verdict on a path: 1 a directory, 0 something else, -1 nothing there, -2 the
    // server could not say.
    int stat_kind(const std::string& p);
    int remove_path(std::uint8_t type, const std::string& remote);
    long rename(const std::string& from, const std::string& to, bool posix, std::string* message);
    void report_progress(long long done, long long total, long long* reported);
    int close_handle(const std::string& handle);
    // The one warning of a run about a server that does not set times.
    void warn_times_refused(const std::string& why);

    net_callbacks events_;
    std::string site_name_;
    ssh_conn conn_;
    sftp_client client_{conn_};
    std::string error_;
    bool download_absent_ = false;  // the last download's OPEN answered no such file
    std::string home_;
    bool posix_rename_ = false;
    bool change_unknown_ = false;  // the last failed change may have altered the server
};

