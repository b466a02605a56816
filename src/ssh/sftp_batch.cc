// The SFTP session's batches: many files, or many path changes, in flight at once on the
// one channel, each reported as its last answer arrives.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "net/net_signal.h"
#include "net/unique_fd.h"
#include "ssh/sftp_session.h"

namespace {

// The caller passes errno as an argument, so it is read before the string building here can change
// it.
std::string system_text(const char* what, int err) {
    return what + std::string(std::strerror(err));
}

}  // namespace

namespace {

// A file of a batch upload from its OPEN to its last reply.
struct batch_file {
    // Position in the jobs vector, handed to done so the caller can tell which upload a result
    // belongs to.
    std::size_t index = 0;
    // The local file, opened before OPEN is sent, so a file that cannot be read here never
    // truncates the one on the server.
    unique_fd fd;
    struct stat st {};
    // Named by every request after OPEN; nothing but OPEN can be sent until the HANDLE reply fills
    // it.
    std::string handle;
    bool opened = false;
    bool all_queued = false;  // CLOSE is on its way
    bool closed = false;      // CLOSE answered
    bool refused = false;     // OPEN refused: the server holds what it held
    std::uint64_t offset = 0;
    // Raised by send and lowered once per reply; the record must outlive it, because owner entries
    // point to this object.
    int outstanding = 0;  // requests of this file not answered yet
    // The first failure is kept. Once it is set, feed stops reading and sends only the CLOSE.
    std::string failure;
    std::string mode_failure;  // the content arrived, its permissions were refused
};

// What a reply of a batch answers.
enum batch_kind { batch_open, batch_write, batch_times, batch_mode, batch_close };
// Looked up by request id, as replies may come in another order than the requests. The byte count
// lets a WRITE's reply give back its share of the bytes in flight.
struct batch_owner {
    batch_file* file = nullptr;
    batch_kind kind = batch_open;
    std::size_t bytes = 0;  // batch_write
};

}  // namespace

// Each round opens files up to the window, feeds the opened ones, then takes one reply and settles
// its file. Every job is reported once through done, in the order the jobs finish. Returns 0 even
// when single jobs failed, and -1 only when the conversation is lost. With a limit of 100 handles
// a window of 128 becomes 96; a limit of 0 to 4 leaves the window as it was.
int sftp_session::upload_batch(const std::vector<sftp_upload_job>& jobs, std::size_t window,
                               const sftp_job_done& done) {
    // OpenSSH limits the handles a client holds; a few stay free for the one-change calls.
    if (client_.max_handles() > 4 && window > client_.max_handles() - 4)
        window = static_cast<std::size_t>(client_.max_handles() - 4);
    // With a window of 0 no file would be opened, and the loop would end without reporting a job.
    if (window == 0) window = 1;
    const std::size_t chunk = client_.write_chunk();
    // Held by pointer because owner keeps raw batch_file pointers, which must stay valid while
    // this vector grows and loses elements.
    std::vector<std::unique_ptr<batch_file>> open_files;
    std::unordered_map<std::uint32_t, batch_owner> owner;
    std::size_t in_flight = 0;
    std::size_t next = 0;
    // One buffer serves all files: queue() appends the finished packet to the outgoing bytes
    // before the next read overwrites it.
    std::string buf(chunk, '\0');

    // Every request of the batch goes through here, so that owner and outstanding agree. A request
    // queued past it would have its reply dropped in the main loop.
    auto send = [&](sftp_packet& p, std::uint32_t id, batch_file* f, batch_kind kind,
                    std::size_t bytes) {
        client_.queue(p, id);
        owner[id] = {f, kind, bytes};
        ++f->outstanding;
    };
    // The file's next WRITEs as far as the bytes in flight allow; at its end (or after a
    // failure) its times, when it is whole, and its CLOSE.
    auto feed = [&](batch_file* f) {
        // The limit is checked before the read, so the total may pass it by less than one chunk. A
        // file stopped here goes on in a later round, after WRITE replies have lowered in_flight.
        while (!f->all_queued && in_flight < SFTP_BYTES_IN_FLIGHT) {
            long n = 0;
            if (f->failure.empty()) {
                n = ::read(f->fd.get(), buf.data(), chunk);
                // An interrupted read is tried again, unless a termination signal is pending; then
                // it counts as a failed read.
                if (n < 0 && errno == EINTR && !signal_pending()) continue;
                if (n < 0) {
                    f->failure = system_text("Could not read file: ", errno);
                    n = 0;
                }
            }
            // With a chunk of 32768 and full reads, a file of 70000 bytes gives WRITEs at offsets
            // 0, 32768 and 65536, the last of 4464 bytes. An empty file gives none: OPEN has
            // already created or truncated it.
            if (n > 0) {
                std::uint32_t wid = client_.next_id();
                sftp_packet w(SSH_FXP_WRITE);
                w.u32(wid).str(f->handle).u64(f->offset)
                    .str(std::string_view(buf.data(), static_cast<std::size_t>(n)));
                send(w, wid, f, batch_write, static_cast<std::size_t>(n));
                f->offset += static_cast<std::uint64_t>(n);
                in_flight += static_cast<std::size_t>(n);
                continue;
            }
            // An empty failure means only that nothing has gone wrong so far: WRITEs may still be
            // unanswered here, and a later refusal still marks the file as failed.
            if (f->failure.empty() && jobs[f->index].with_mode) {
                // Apart from the times: a server that refuses times (and is only warned
                // about) must not pass for one that refused the permissions.
                std::uint32_t mid = client_.next_id();
                sftp_packet set(SSH_FXP_FSETSTAT);
                set.u32(mid).str(f->handle).attrs(sftp_mode_attrs(jobs[f->index].mode));
                send(set, mid, f, batch_mode, 0);
            }
            if (f->failure.empty()) {
                std::uint32_t tid = client_.next_id();
                sftp_attrs times;
                times.flags = SSH_FILEXFER_ATTR_ACMODTIME;
                times.atime = static_cast<std::uint32_t>(f->st.st_atime);
                times.mtime = static_cast<std::uint32_t>(f->st.st_mtime);
                sftp_packet set(SSH_FXP_FSETSTAT);
                set.u32(tid).str(f->handle).attrs(times);
                send(set, tid, f, batch_times, 0);
            }
            // CLOSE goes out after a failure too: it frees the server's handle, and settle waits
            // for its answer before it reports an opened file.
            std::uint32_t cid = client_.next_id();
            sftp_packet close_req(SSH_FXP_CLOSE);
            close_req.u32(cid).str(f->handle);
            send(close_req, cid, f, batch_close, 0);
            f->all_queued = true;
        }
    };
    // Reported once every request of the file is answered.
    auto settle = [&](batch_file* f) {
        // No outstanding requests is not enough: an opened file may have all its WRITEs answered
        // while more of it is still to be read. A refused OPEN has no handle to close and is
        // reported at once.
        if (f->outstanding > 0 || (f->opened && !f->closed)) return;
        // Copied out first, because erasing the entry destroys *f.
        const std::size_t index = f->index;
        const std::string why = f->failure;
        // OPEN truncates, so once it has been granted the old content is gone and a later failure
        // leaves the remote file in doubt. Only a refused OPEN proves that nothing changed.
        const int failed = f->refused ? CHANGE_REFUSED : CHANGE_IN_DOUBT;
        const std::string mode_failure = f->mode_failure;
        for (auto it = open_files.begin(); it != open_files.end(); ++it) {
            if (it->get() == f) {
                open_files.erase(it);
                break;
            }
        }
        // A failure of the content outranks refused permissions; the latter are reported only for
        // a file that arrived whole.
        if (why.empty() && !mode_failure.empty())
            done(index, CHANGE_MODE_REFUSED, mode_failure);
        else
            done(index, why.empty() ? 0 : failed, why);
    };

    for (;;) {
        while (open_files.size() < window && next < jobs.size()) {
            auto f = std::make_unique<batch_file>();
            f->index = next++;
            const sftp_upload_job& job = jobs[f->index];
            f->fd.reset(::open(job.local.c_str(), O_RDONLY | O_CLOEXEC));
            // Nothing has been sent for this job, so it is reported as refused and takes no place
            // in the window.
            if (!f->fd || ::fstat(f->fd.get(), &f->st) != 0) {
                done(f->index, CHANGE_REFUSED, "Could not open file.");
                continue;
            }
            std::uint32_t id = client_.next_id();
            sftp_packet open_req(SSH_FXP_OPEN);
            open_req.u32(id).str(path(job.remote))
                .u32(SSH_FXF_WRITE | SSH_FXF_CREAT | SSH_FXF_TRUNC).attrs(sftp_attrs{});
            send(open_req, id, f.get(), batch_open, 0);
            open_files.push_back(std::move(f));
        }
        // Files opened earlier are fed first and may use up the bytes in flight; the later ones
        // get what is left.
        for (std::size_t i = 0; i < open_files.size(); ++i) {
            if (open_files[i]->opened) feed(open_files[i].get());
        }
        // No request is awaited, so every file is settled and no job is left. Asking for another
        // reply now would count as a lost conversation.
        if (owner.empty()) break;
        sftp_reply r;
        // This call also sends everything queued above, in one go.
        if (client_.next_reply(r) != 0) {
            error_ = client_.error();
            // Settled files have left open_files, so these two loops reach just the jobs not
            // reported yet.
            for (auto& f : open_files) done(f->index, CHANGE_IN_DOUBT, error_);
            for (; next < jobs.size(); ++next) done(next, CHANGE_IN_DOUBT, error_);
            return -1;
        }
        auto it = owner.find(r.id);
        // The reply answers a request that was not sent by this batch; it is dropped.
        if (it == owner.end()) continue;
        const batch_owner o = it->second;
        owner.erase(it);
        batch_file* f = o.file;
        --f->outstanding;
        const bool ok = r.type == SSH_FXP_STATUS && r.status == SSH_FX_OK;
        const std::string why = r.type != SSH_FXP_STATUS ? std::string("Unexpected reply")
                                : r.message.empty()      ? std::string(sftp_status_text(r.status))
                                                         : r.message;
        switch (o.kind) {
            case batch_open:
                if (r.type == SSH_FXP_HANDLE) {
                    f->handle = r.handle;
                    f->opened = true;
                } else {
                    f->failure = why;
                    // Only a STATUS is a clear refusal. A reply of another type leaves open what
                    // the server did, so the job ends in doubt.
                    f->refused = r.type == SSH_FXP_STATUS;
                }
                break;
            case batch_write:
                // Given back for a refused WRITE as well, or the other files would run out of room
                // to send.
                in_flight -= o.bytes;
                if (!ok && f->failure.empty()) f->failure = why;
                break;
            case batch_times:
                // Refused times do not fail the upload; they only cause a warning.
                if (!ok) warn_times_refused(why);
                break;
            case batch_mode:
                if (!ok && f->mode_failure.empty()) f->mode_failure = why;
                break;
            case batch_close:
                // Set whatever the answer was, since settle would otherwise hold the file forever.
                f->closed = true;
                if (!ok && f->failure.empty()) f->failure = why;
                break;
        }
        settle(f);
    }
    return 0;
}

// Keeps up to window requests in flight and reports each job once, in the order the answers come.
// Returns 0 when all are answered, whatever their results, and -1 when the conversation is lost.
int sftp_session::path_batch(const std::vector<sftp_path_job>& jobs, std::size_t window,
                             const sftp_job_done& done) {
    if (window == 0) window = 1;
    // What an id answers: the job, and whether it is the STAT after a refused MKDIR
    // (with the refusal kept as the reason).
    struct pending {
        std::size_t index;
        bool stat_after_mkdir;
        std::string refusal;
    };
    std::unordered_map<std::uint32_t, pending> owner;
    std::size_t next = 0;
    auto send_first = [&](std::size_t i) {
        const sftp_path_job& job = jobs[i];
        std::uint32_t id = client_.next_id();
        static constexpr std::uint8_t TYPES[] = {SSH_FXP_MKDIR, SSH_FXP_REMOVE, SSH_FXP_RMDIR,
                                                 SSH_FXP_SETSTAT};
        // The table is indexed by job.kind, so its order must follow the values of the job kinds;
        // the mask keeps the index within the four entries.
        sftp_packet p(TYPES[job.kind & 3]);
        p.u32(id).str(path(job.remote));
        // MKDIR carries an attributes field even when it sets none.
        if (job.kind == sftp_mkdir) p.attrs(sftp_attrs{});
        if (job.kind == sftp_chmod) p.attrs(sftp_mode_attrs(job.mode));
        client_.queue(p, id);
        owner[id] = {i, false, {}};
    };
    for (;;) {
        while (owner.size() < window && next < jobs.size()) send_first(next++);
        if (owner.empty()) return 0;
        sftp_reply r;
        if (client_.next_reply(r) != 0) {
            error_ = client_.error();
            for (auto& [id, p] : owner) done(p.index, CHANGE_IN_DOUBT, error_);
            for (; next < jobs.size(); ++next) done(next, CHANGE_IN_DOUBT, error_);
            return -1;
        }
        auto it = owner.find(r.id);
        if (it == owner.end()) continue;
        pending p = std::move(it->second);
        owner.erase(it);
        const sftp_path_job& job = jobs[p.index];
        if (p.stat_after_mkdir) {
            // The permissions mean something only when their flag is set. A mode of 040755 is a
            // directory, so the refused MKDIR counts as done; 0100644 is a file, and the first
            // refusal is reported.
            const bool is_dir = r.type == SSH_FXP_ATTRS &&
                                (r.attrs.flags & SSH_FILEXFER_ATTR_PERMISSIONS) &&
                                S_ISDIR(r.attrs.permissions);
            done(p.index, is_dir ? 0 : CHANGE_REFUSED, is_dir ? std::string() : p.refusal);
            continue;
        }
        const std::string why = r.type != SSH_FXP_STATUS ? std::string("Unexpected reply")
                                : r.message.empty()      ? std::string(sftp_status_text(r.status))
                                                         : r.message;
        if (r.type == SSH_FXP_STATUS && r.status == SSH_FX_OK) {
            done(p.index, 0, {});
        } else if (r.type == SSH_FXP_STATUS && r.status == SSH_FX_NO_SUCH_FILE &&
                   (job.kind == sftp_remove || job.kind == sftp_rmdir)) {
            // What was to be removed is already gone, which is the state asked for.
            done(p.index, 0, {});
        } else if (job.kind == sftp_mkdir) {
            // MKDIR may have failed because the directory exists, so the job stays open until a
            // STAT tells. It takes the place just freed in owner, which keeps the window's limit.
            std::uint32_t id = client_.next_id();
            sftp_packet st(SSH_FXP_STAT);
            st.u32(id).str(path(job.remote));
            client_.queue(st, id);
            owner[id] = {p.index, true, why};
        } else {
            // A STATUS refuses; anything else leaves the change's fate unknown.
            done(p.index, r.type == SSH_FXP_STATUS ? CHANGE_REFUSED : CHANGE_IN_DOUBT, why);
        }
    }
}


// Splits the changes into two lists and turns each list's positions back into positions in
// changes. For delete, upload, mkdir, upload, upload_index is {1, 3} and path_index {0, 2}, so
// result 1 of the path batch is reported for change 2.
int sftp_session::run_batch(const std::vector<remote_change>& changes, const change_done& done) {
    // The uploads first, then the path changes: a batch holds one pass's changes, none of
    // which waits for another.
    std::vector<sftp_upload_job> uploads;
    std::vector<std::size_t> upload_index;
    std::vector<sftp_path_job> paths;
    std::vector<std::size_t> path_index;
    for (std::size_t i = 0; i < changes.size(); ++i) {
        const remote_change& c = changes[i];
        switch (c.kind) {
            case change_upload:
                uploads.push_back({c.local, c.remote, c.with_mode, c.mode});
                upload_index.push_back(i);
                break;
            case change_delete:
            case change_chmod:
            case change_mkdir:
            case change_rmdir: {
                sftp_path_job job;
                job.kind = c.kind == change_delete  ? sftp_remove
                           : c.kind == change_chmod ? sftp_chmod
                           : c.kind == change_mkdir ? sftp_mkdir
                                                    : sftp_rmdir;
                job.remote = c.remote;
                job.mode = c.mode;
                paths.push_back(std::move(job));
                path_index.push_back(i);
                break;
            }
            default:
                // Reported before anything is sent; the other changes still go ahead.
                done(i, CHANGE_REFUSED, "Not supported");
                break;
        }
    }
    if (!uploads.empty()) {
        int r = upload_batch(uploads, SFTP_FILES_IN_FLIGHT,
                             [&](std::size_t i, int result, const std::string& error) {
                                 done(upload_index[i], result, error);
                             });
        if (r != 0) {
            // upload_batch has reported its own jobs by now; the path changes were never started
            // and still need a result each.
            for (std::size_t i : path_index) done(i, CHANGE_IN_DOUBT, error_);
            return -1;
        }
    }
    if (paths.empty()) return 0;
    return path_batch(paths, SFTP_FILES_IN_FLIGHT,
                      [&](std::size_t i, int result, const std::string& error) {
                          done(path_index[i], result, error);
                      });
}
