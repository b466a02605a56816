#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "net/net_events.h"
#include "net/net_transport.h"
#include "net/unique_fd.h"

// The only code that touches TCP: name resolution, connecting (every address family), the
// plain TCP transport, and file transfers over any transport.
//
// Every blocking call gives up when a termination signal is pending (it reports a failure,
// or the end of the data for the readers whose contract has no failure), so that an
// interrupted run ends promptly; an EINTR without a pending signal is retried.

constexpr int NET_READ_TIMEOUT = 30;     // seconds of silence that end a bulk read
constexpr std::size_t NET_CHUNK = 5120;  // one progress report per block of this size
constexpr std::size_t NET_COPY_BLOCKS = 16;  // blocks a copy moves per read at most
constexpr std::size_t NET_TEXT_PIECE = 5118;  // longest text piece sent before its CR LF
constexpr int NET_CONNECT_HEAD_START_MS = 250;  // before the next address is tried as well

/// One socket address of any family.
struct net_address {
    sockaddr_storage sa{};
    socklen_t len = 0;
    int family() const { return sa.ss_family; }
};

/// >0 readable (end of stream counts), 0 time-out, -1 error or signal.
int net_wait_readable(int fd, int seconds);

/// Every address of name (IPv6 and IPv4, literal addresses included), in the resolver's
/// order. 0, or -1 when the name does not resolve.
int net_resolve(const std::string& name, std::vector<net_address>& out);
/// The address as text, without port or brackets ("::1", "127.0.0.1").
std::string net_address_text(const net_address& addr);
int net_address_port(const net_address& addr);
void net_set_port(net_address& addr, int port);
/// True when both name the same host (ports aside); an IPv4-mapped IPv6 address equals
/// its IPv4 form.
bool net_same_host(const net_address& a, const net_address& b);
/// The local or remote end of a connected socket. 0, or -1.
int net_local_address(int fd, net_address& out);
int net_peer_address(int fd, net_address& out);

/// Connects to port at the addresses in their order: when one has not connected within
/// NET_CONNECT_HEAD_START_MS the next is started as well, the first that connects wins,
/// and all give up after NET_READ_TIMEOUT seconds. Null when none connected.
std::unique_ptr<net_transport> net_connect(const std::vector<net_address>& addrs, int port);
/// A transport over an already connected socket.
std::unique_ptr<net_transport> net_adopt(unique_fd sock);
/// Starts connecting to addr and returns at once, so that something else (a command on
/// another connection) can travel while the connection is made: the non-blocking socket,
/// connected or on its way; empty, with errno set, when the attempt failed at once.
unique_fd net_connect_begin(const net_address& addr);
/// Waits up to NET_READ_TIMEOUT seconds for a connection begun by net_connect_begin: the
/// transport (blocking, as every reader expects), or null with errno set.
std::unique_ptr<net_transport> net_connect_end(unique_fd sock);
/// Waits until a or b is readable (the end of a stream counts): 1 for a (a first when both
/// are), 2 for b, 0 after the time-out, -1 on error or signal.
int net_wait_either(int a, int b, int seconds);

/// Sends text followed by CR LF in one write.
int net_send_line(net_transport& conn, const std::string& text);
/// 0 when the whole file was sent; -1 cannot open or short; -2 size unreadable.
int net_send_file(net_transport& conn, const std::string& path, const net_callbacks* events);
/// Sends a text file with every line end turned into CR LF, with one progress report per
/// NET_CHUNK block of the bytes sent started. 0, or -1.
int net_send_file_text(net_transport& conn, const std::string& path, const net_callbacks* events);
/// Creates/truncates path (0644 less umask) and receives into it, with one progress report
/// per NET_CHUNK block started. -1 when the file cannot be created, written or closed, or
/// the stream failed; for length -1 the bytes received; else 1 when exactly length bytes
/// arrived, 0 otherwise.
long net_recv_file(net_transport& conn, const std::string& path, long length,
                   const net_callbacks* events);
/// TCP port of a named service (host order), 0 when unknown.
int net_service_port(const std::string& service);

/// Plain TCP: a descriptor and a read buffer.
class tcp_transport final : public net_transport {
public:
    explicit tcp_transport(unique_fd sock);
    int read_line(std::string& line, std::size_t max) override;
    long read_some(void* buf, std::size_t len) override;
    int peek(char& c) override;
    int write_all(const void* buf, std::size_t len) override;
    using net_transport::write_all;
    long send_file(int fd, long length, const net_callbacks* events) override;
    int waiting() override;
    bool peer_closed() override;
    int close() override;
    int fd() const override { return sock_.get(); }
    /// Hands the descriptor over (to a TLS transport) when nothing is buffered; with bytes
    /// received and not yet read, an empty descriptor: they came before the handshake, in
    /// clear, and must not be taken for part of the protected conversation.
    unique_fd release();

private:
    // One read from the peer into the empty buffer: bytes read, 0 at the end or after the
    // time-out, -1 on failure.
    long fill();
    std::size_t buffered() const { return end_ - start_; }

    unique_fd sock_;
    std::vector<char> buf_;
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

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
