#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

// The only code that touches TCP. A connection is a bare descriptor and the layer keeps no
// read buffer: the line reader peeks and then consumes exactly one line, so any other reader
// can take over the same socket after any line.
//
// Every blocking call gives up when a termination signal is pending (it reports a failure,
// or the end of the data for the readers whose contract has no failure), so that an
// interrupted run ends promptly; an EINTR without a pending signal is retried.

constexpr int NET_READ_TIMEOUT = 30;     // seconds of silence that end a bulk read
constexpr std::size_t NET_CHUNK = 5120;  // net_copy's block; one progress report each
constexpr std::size_t NET_COPY_BLOCKS = 16;  // blocks net_copy moves per read at most
constexpr std::size_t NET_TEXT_PIECE = 5118;  // longest text piece sent before its CR LF

/// >0 readable (end of stream counts), 0 time-out, -1 error or signal.
int net_wait_readable(int fd, int seconds);
/// Bytes read; 0 at end of stream or after 30 s of silence; -1 on error.
long net_read(int fd, void* buf, std::size_t len);
/// As net_read, with receive flags (MSG_PEEK).
long net_recv(int fd, void* buf, std::size_t len, int flags);
/// Writes everything (repeating short writes); always 0: a dead peer shows on the next read.
int net_write_all(int fd, const void* buf, std::size_t len);
int net_send_string(int fd, const std::string& text);
/// Sends text followed by CR LF in one write.
int net_send_line(int fd, const std::string& text);
/// Reads one line (through its LF) into buf, NUL-terminated. Returns its length, -1 when
/// the peer closed or an error occurred, -2 when the buffer filled up (size - 1 bytes read).
int net_read_line(int fd, char* buf, std::size_t size);
/// 0 when all len bytes arrived; non-zero when the stream ended, went silent or failed.
int net_read_exact(int fd, void* buf, std::size_t len);
/// Copies length bytes (-1: until the source ends) in 5120-byte chunks, reporting progress
/// per chunk. Returns the bytes copied, or -1 on a read or write error.
long net_copy(int src, int dst, long length);
/// 0 when the whole file was sent; -1 cannot open or short; -2 size unreadable.
int net_send_file(int sock, const std::string& path);
/// Sends a text file with every line end turned into CR LF. 0, or -1.
int net_send_file_text(int sock, const std::string& path);
/// Creates/truncates path (0644 less umask) and receives into it. -1 when the file cannot be
/// created, written or closed; for length -1 the bytes received; else 1 when exactly length
/// bytes arrived, 0 otherwise.
long net_recv_file(int sock, const std::string& path, long length);
/// 0 with *addr (network order) set, -1 when the name does not resolve.
int host_lookup(const std::string& name, in_addr_t* addr);
/// Connected IPv4 stream socket, or -1.
int net_connect(in_addr_t addr, int port);
int net_close(int fd);
/// TCP port of a named service (host order), 0 when unknown.
int net_service_port(const std::string& service);

/// A download's landing place: a temporary file beside the target, renamed over the target
/// only by commit(). Destroyed without commit, it removes the temporary file, so a failed
/// transfer never replaces a good local file with a partial one.
class download_target {
public:
    explicit download_target(std::string target) : target_(std::move(target)) {}
    download_target(const download_target&) = delete;
    download_target& operator=(const download_target&) = delete;
    ~download_target();
    /// Creates the empty temporary file (mode 0644 less umask). 0, or -1 with errno set.
    int create();
    const std::string& path() const { return temp_; }
    /// Renames the temporary file over the target. 0, or -1 with errno set.
    int commit();

private:
    std::string target_;
    std::string temp_;
    bool committed_ = false;
};
