/*
 * Implements the TCP layer: names become address lists, addresses become sockets, and a connected
 * socket is wrapped in a transport whose single read buffer serves line, bulk and peek reads.
 * Waits for readiness go through one poll helper that also notices termination signals, and the
 * read and write loops share one retry rule. The file transfer functions work on the transport
 * interface, so they run over other transports too. Failures come back as return codes, with errno
 * saved around some trace output and cleanup so that the caller can still read it.
 */
#include "net/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/unique_fd.h"

namespace {

// An interrupted call is repeated unless the interruption was a termination signal,
// which must end the blocking work promptly.
bool retry_after(long result) { return result < 0 && errno == EINTR && !signal_pending(); }

// Reports a local system failure the way perror does, unless a signal explains it.
void report_errno(const char* what) {
    if (signal_pending()) return;
    std::fprintf(stderr, "%s: %s\n", what, std::strerror(errno));
}

void report_progress(const net_callbacks* events, long done, long total) {
    if (events && events->transfer_progress) events->transfer_progress(done, total);
}

// Makes one attempt and may write less than len, which write_all makes up for. send is tried first
// because MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a SIGPIPE that could
// end the process; a descriptor that is no socket falls back to write.
long write_some(int fd, const char* buf, std::size_t len) {
    long n;
    do {
        n = ::send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, len);
    } while (retry_after(n));
    return n;
}

// ppoll on the descriptors for at most timeout_ms (-1: no limit). The termination signals
// stay blocked between the look at the flag and the wait, and ppoll unblocks them
// atomically: a signal that arrives at any moment either is seen here or interrupts the
// wait, never both missed. >0 ready, 0 time-out, -1 error or signal.
int wait_signal_safe(struct pollfd* fds, nfds_t count, long timeout_ms) {
    sigset_t stop_signals, saved;
    sigemptyset(&stop_signals);
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGABRT}) sigaddset(&stop_signals, sig);
    ::sigprocmask(SIG_BLOCK, &stop_signals, &saved);
    int r;
    for (;;) {
        if (signal_pending()) {
            errno = EINTR;
            r = -1;
            break;
        }
        // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns. For
        // a negative timeout the value is computed but not used, since ppoll gets a null pointer
        // and waits without limit.
        struct timespec ts = {timeout_ms / 1000, (timeout_ms % 1000) * 1000000};
        r = ::ppoll(fds, count, timeout_ms < 0 ? nullptr : &ts, &saved);
        if (!(r < 0 && errno == EINTR)) break;
    }
    // Unblocking may run the handler of a signal that was held back, and that can change errno, so
    // the value ppoll left is put back for the caller.
    int saved_errno = errno;
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = saved_errno;
    return r;
}

long now_ms() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A connected socket leaves the race in blocking mode, as every reader expects.
std::unique_ptr<net_transport> connected(unique_fd sock) {
    int flags = ::fcntl(sock.get(), F_GETFL);
    if (flags >= 0) ::fcntl(sock.get(), F_SETFL, flags & ~O_NONBLOCK);
    return std::make_unique<tcp_transport>(std::move(sock));
}

}  // namespace

int net_wait_readable(int fd, int seconds) {
    struct pollfd p = {fd, POLLIN, 0};
    return wait_signal_safe(&p, 1, static_cast<long>(seconds) * 1000);
}

int net_resolve(const std::string& name, std::vector<net_address>& out) {
    out.clear();
    unsigned char probe[sizeof(struct in6_addr)];
    bool literal = ::inet_pton(AF_INET, name.c_str(), probe) == 1 ||
                   ::inet_pton(AF_INET6, name.c_str(), probe) == 1;
    debug_trace(DBG_SOCKET, "host_lookup: trying inet_addr\n");
    if (literal) debug_trace(DBG_SOCKET, "inet_addr succeeded\n");
    else debug_trace(DBG_SOCKET, "trying gethostbyname\n");
    // No AI_ADDRCONFIG: it drops IPv6 (and IPv4) answers on a host whose only addresses of
    // that family are loopback ones, and ::1 is a perfectly good server there.
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    if (literal) hints.ai_flags = AI_NUMERICHOST;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
        if (!literal) debug_trace(DBG_SOCKET, "gethostbyname failed\n");
        return -1;
    }
    for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
        if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
            ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        net_address a;
        std::memcpy(&a.sa, ai->ai_addr, ai->ai_addrlen);
        a.len = ai->ai_addrlen;
        bool seen = std::any_of(out.begin(), out.end(),
                                [&](const net_address& b) { return net_same_host(a, b); });
        if (!seen) out.push_back(a);
    }
    ::freeaddrinfo(res);
    if (out.empty()) {
        if (!literal) debug_trace(DBG_SOCKET, "gethostbyname failed\n");
        return -1;
    }
    if (!literal) debug_trace(DBG_SOCKET, "gethostbyname worked.\n");
    return 0;
}

std::string net_address_text(const net_address& addr) {
    char text[INET6_ADDRSTRLEN] = "";
    if (addr.family() == AF_INET6) {
        const auto* sa = reinterpret_cast<const struct sockaddr_in6*>(&addr.sa);
        ::inet_ntop(AF_INET6, &sa->sin6_addr, text, sizeof text);
    } else if (addr.family() == AF_INET) {
        const auto* sa = reinterpret_cast<const struct sockaddr_in*>(&addr.sa);
        ::inet_ntop(AF_INET, &sa->sin_addr, text, sizeof text);
    }
    return text;
}

int net_address_port(const net_address& addr) {
    if (addr.family() == AF_INET6)
        return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr.sa)->sin6_port);
    if (addr.family() == AF_INET)
        return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr.sa)->sin_port);
    return 0;
}

void net_set_port(net_address& addr, int port) {
    auto p = htons(static_cast<uint16_t>(port));
    if (addr.family() == AF_INET6)
        reinterpret_cast<struct sockaddr_in6*>(&addr.sa)->sin6_port = p;
    else if (addr.family() == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(&addr.sa)->sin_port = p;
}

bool net_same_host(const net_address& a, const net_address& b) {
    // Both as 16 bytes of IPv6, an IPv4 address in its mapped form.
    auto as_v6 = [](const net_address& x, unsigned char out[16]) {
        std::memset(out, 0, 16);
        if (x.family() == AF_INET6) {
            std::memcpy(out, &reinterpret_cast<const struct sockaddr_in6*>(&x.sa)->sin6_addr, 16);
            return true;
        }
        if (x.family() == AF_INET) {
            out[10] = out[11] = 0xff;
            std::memcpy(out + 12, &reinterpret_cast<const struct sockaddr_in*>(&x.sa)->sin_addr, 4);
            return true;
        }
        return false;
    };
    unsigned char x[16], y[16];
    return as_v6(a, x) && as_v6(b, y) && std::memcmp(x, y, 16) == 0;
}

int net_local_address(int fd, net_address& out) {
    // The length goes in as the room available and comes back as the size of the address written;
    // left at zero, the kernel would store no address bytes.
    out.len = sizeof out.sa;
    return ::getsockname(fd, reinterpret_cast<struct sockaddr*>(&out.sa), &out.len) == 0 ? 0 : -1;
}

int net_peer_address(int fd, net_address& out) {
    out.len = sizeof out.sa;
    return ::getpeername(fd, reinterpret_cast<struct sockaddr*>(&out.sa), &out.len) == 0 ? 0 : -1;
}

// Runs the attempts as a race in one loop. Each pass either starts one more address or waits for
// the sockets already on their way. With two addresses and a silent first one, the first starts at
// 0 ms, the wait ends at 250 ms and the second starts; both then stay in the poll until one
// connects or the deadline passes.
std::unique_ptr<net_transport> net_connect(const std::vector<net_address>& addrs, int port) {
    if (signal_pending()) return nullptr;
    // The attempts in flight; a later address starts when the ones before it have had
    // their head start, or at once when every earlier one failed.
    std::vector<unique_fd> pending;
    std::size_t next = 0;
    const long deadline = now_ms() + NET_READ_TIMEOUT * 1000L;
    long next_start = 0;
    int last_errno = ECONNREFUSED;
    for (;;) {
        long now = now_ms();
        if (next < addrs.size() && (pending.empty() || now >= next_start)) {
            net_address a = addrs[next++];
            net_set_port(a, port);
            debug_trace(DBG_SOCKET, "Trying %s port %d...\n", net_address_text(a).c_str(), port);
            unique_fd sock{::socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
            if (!sock) {
                last_errno = errno;
                continue;
            }
            if (::connect(sock.get(), reinterpret_cast<struct sockaddr*>(&a.sa), a.len) == 0)
                return connected(std::move(sock));
            // Both values mean that the connection goes on in the background, its outcome to be
            // learned later through poll. Other errors are final, and the loop moves straight to
            // the next address because next_start has not moved.
            if (errno != EINPROGRESS && errno != EINTR) {
                last_errno = errno;
                debug_trace(DBG_SOCKET, "Could not connect to %s: %s\n",
                            net_address_text(a).c_str(), std::strerror(errno));
                continue;
            }
            pending.push_back(std::move(sock));
            next_start = now + NET_CONNECT_HEAD_START_MS;
            continue;
        }
        // With nothing pending, the branch above would have taken any address left, so here the
        // list is used up and the last failure is what the caller sees in errno.
        if (pending.empty()) {
            errno = last_errno;
            return nullptr;
        }
        if (now >= deadline) {
            errno = ETIMEDOUT;
            return nullptr;
        }
        // Sleeps only until the next address is due, or until the deadline once the list is used
        // up. A time-out here leaves all revents zero, so the loop below does nothing and the next
        // pass starts the address that is due.
        long until = next < addrs.size() ? std::min(next_start, deadline) : deadline;
        std::vector<struct pollfd> polls;
        for (const unique_fd& s : pending) polls.push_back({s.get(), POLLOUT, 0});
        int r = wait_signal_safe(polls.data(), polls.size(), std::max(0L, until - now));
        if (r < 0) return nullptr;
        // Goes from the back because erase shifts the later elements: polls and pending match by
        // index, and removing entry 2 leaves 0 and 1 in step.
        for (std::size_t i = polls.size(); i-- > 0;) {
            if (polls[i].revents == 0) continue;
            int err = 0;
            socklen_t len = sizeof err;
            // Readiness says only that the attempt is over. SO_ERROR holds its outcome, 0 for a
            // connection and otherwise the error connect would have given.
            if (::getsockopt(polls[i].fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
            if (err == 0) return connected(std::move(pending[i]));
            last_errno = err;
            debug_trace(DBG_SOCKET, "Could not connect: %s\n", std::strerror(err));
            pending.erase(pending.begin() + static_cast<long>(i));
            next_start = now;  // a failure passes the turn on at once
        }
    }
}

std::unique_ptr<net_transport> net_adopt(unique_fd sock) {
    return std::make_unique<tcp_transport>(std::move(sock));
}

// addr must already carry its port, for unlike net_connect nothing here sets one. The socket
// returned is still non-blocking and should go to net_connect_end, which finds out how the attempt
// went.
unique_fd net_connect_begin(const net_address& addr) {
    if (signal_pending()) {
        errno = EINTR;
        return unique_fd{};
    }
    debug_trace(DBG_SOCKET, "Trying %s port %d...\n", net_address_text(addr).c_str(),
                net_address_port(addr));
    unique_fd sock{::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (!sock) return sock;
    if (::connect(sock.get(), reinterpret_cast<const struct sockaddr*>(&addr.sa), addr.len) == 0 ||
        errno == EINPROGRESS || errno == EINTR)
        return sock;
    const int err = errno;
    debug_trace(DBG_SOCKET, "Could not connect to %s: %s\n", net_address_text(addr).c_str(),
                std::strerror(err));
    errno = err;
    return unique_fd{};
}

std::unique_ptr<net_transport> net_connect_end(unique_fd sock) {
    if (!sock) {
        errno = EBADF;
        return nullptr;
    }
    struct pollfd p = {sock.get(), POLLOUT, 0};
    const int r = wait_signal_safe(&p, 1, NET_READ_TIMEOUT * 1000L);
    if (r <= 0) {
        if (r == 0) errno = ETIMEDOUT;
        return nullptr;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0) err = errno;
    if (err != 0) {
        debug_trace(DBG_SOCKET, "Could not connect: %s\n", std::strerror(err));
        errno = err;
        return nullptr;
    }
    return connected(std::move(sock));
}

int net_wait_either(int a, int b, int seconds) {
    struct pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    const int r = wait_signal_safe(p, 2, static_cast<long>(seconds) * 1000);
    if (r <= 0) return r;
    return p[0].revents != 0 ? 1 : 2;
}

// ---- tcp_transport ----

tcp_transport::tcp_transport(unique_fd sock) : sock_(std::move(sock)) {}

// Must be called only with an empty buffer, since it resets both indexes before reading and would
// drop unread bytes. Silence for the whole NET_READ_TIMEOUT returns 0, the same as the end of the
// stream, so callers cannot tell the two apart by the result.
long tcp_transport::fill() {
    start_ = end_ = 0;
    if (buf_.empty()) buf_.resize(NET_CHUNK * NET_COPY_BLOCKS);
    int ready = net_wait_readable(sock_.get(), NET_READ_TIMEOUT);
    if (ready <= 0) return ready;
    long n;
    do {
        n = ::read(sock_.get(), buf_.data(), buf_.size());
    } while (retry_after(n));
    if (n > 0) end_ = static_cast<std::size_t>(n);
    return n;
}

int tcp_transport::read_line(std::string& line, std::size_t max) {
    line.clear();
    if (max <= 1) return -1;
    for (;;) {
        if (buffered() == 0) {
            long n = fill();
            if (n <= 0) {
                int saved = errno;
                debug_trace(DBG_SOCKET, "recv: %ld - error: %s\n", n, std::strerror(errno));
                errno = saved;
                return -1;
            }
        }
        const char* p = buf_.data() + start_;
        // Takes no more than the limit leaves room for. With max 10 the line can hold 9 bytes; as
        // soon as it does, -2 is returned, even if the ninth is the line feed, so a line returned
        // as complete has at most 8 bytes. What follows stays buffered for the next call.
        std::size_t take = std::min(buffered(), max - 1 - line.size());
        const auto* lf = static_cast<const char*>(std::memchr(p, '\n', take));
        if (lf) take = static_cast<std::size_t>(lf - p) + 1;
        line.append(p, take);
        start_ += take;
        if (line.size() == max - 1) return -2;
        if (lf) return static_cast<int>(line.size());
    }
}

// Hands out buffered bytes first, so bulk reads after read_line keep the stream in order, and
// returns what is at hand rather than waiting for len bytes. Returns 0 at the end or after a
// time-out; callers needing an exact count use read_exact.
long tcp_transport::read_some(void* buf, std::size_t len) {
    if (len == 0) return 0;
    if (buffered() == 0) {
        // A large read goes straight into the caller's buffer: bulk data is copied once.
        if (len >= NET_CHUNK) {
            int ready = net_wait_readable(sock_.get(), NET_READ_TIMEOUT);
            if (ready <= 0) return ready;
            long n;
            do {
                n = ::read(sock_.get(), buf, len);
            } while (retry_after(n));
            return n;
        }
        long n = fill();
        if (n <= 0) return n;
    }
    std::size_t take = std::min(len, buffered());
    std::memcpy(buf, buf_.data() + start_, take);
    start_ += take;
    return static_cast<long>(take);
}

// Asks again for the rest after each short read. On failure the bytes that did arrive are already
// consumed from the stream and lie in buf, so the call cannot simply be repeated.
int net_transport::read_exact(void* buf, std::size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        long n = read_some(p, len);
        if (n <= 0) return -1;  // ended, went silent or failed before all bytes came
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int tcp_transport::peek(char& c) {
    if (buffered() == 0) {
        long n = fill();
        if (n <= 0) return static_cast<int>(n);
    }
    c = buf_[start_];
    return 1;
}

int tcp_transport::write_all(const void* buf, std::size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        long n = write_some(sock_.get(), p, len);
        if (n <= 0) return -1;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

long tcp_transport::send_file(int file, long length, const net_callbacks* events) {
    // The kernel moves the bytes of a regular file (sendfile); anything else is copied.
    // Either way one progress report is made per NET_CHUNK block, before the block goes.
    struct stat st;
    const bool regular = ::fstat(file, &st) == 0 && S_ISREG(st.st_mode);
    const long chunk = static_cast<long>(NET_CHUNK);
    const long block = static_cast<long>(NET_CHUNK * NET_COPY_BLOCKS);
    std::vector<char> copy_buf(regular ? 0 : static_cast<std::size_t>(block));
    long sent = 0;
    long next_report = 0;
    while (sent < length) {
        long want = std::min(block, length - sent);
        // For a length of 12000 the first pass wants all 12000 bytes and reports 0, 5120 and 10240
        // before sending. next_report runs ahead of sent, so a short write does not repeat a
        // report.
        for (; next_report < sent + want; next_report += chunk)
            report_progress(events, next_report, length);
        long n;
        if (regular) {
            do {
                // A transfer that never blocks would not notice a signal through EINTR, so the
                // flag is looked at before each call; the EINTR set here ends the loop because
                // retry_after refuses to repeat while a signal is pending.
                n = signal_pending() ? (errno = EINTR, -1)
                                     : ::sendfile(sock_.get(), file, nullptr,
                                                  static_cast<std::size_t>(want));
            } while (retry_after(n));
            if (n < 0) {
                report_errno("write");
                return -1;
            }
        } else {
            do {
                n = signal_pending() ? (errno = EINTR, -1)
                                     : ::read(file, copy_buf.data(), static_cast<std::size_t>(want));
            } while (retry_after(n));
            if (n < 0) {
                report_errno("read");
                return -1;
            }
            if (n > 0 && write_all(copy_buf.data(), static_cast<std::size_t>(n)) != 0) {
                report_errno("write");
                return -1;
            }
        }
        if (n == 0) break;  // the file is shorter than it was
        sent += n;
    }
    return sent;
}

// Answers without blocking: 1 when bytes are there to read, 0 when the connection is quiet, -1
// when it ended or failed. Received bytes go into the buffer and are left for the next read.
int tcp_transport::waiting() {
    if (buffered() > 0) return 1;
    if (!sock_) return -1;
    if (buf_.empty()) buf_.resize(NET_CHUNK * NET_COPY_BLOCKS);
    start_ = end_ = 0;
    long n = ::recv(sock_.get(), buf_.data(), buf_.size(), MSG_DONTWAIT);
    if (n > 0) {
        end_ = static_cast<std::size_t>(n);
        return 1;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1;
}

bool tcp_transport::peer_closed() { return waiting() != 0; }

unique_fd tcp_transport::release() {
    if (buffered() > 0) return unique_fd();
    start_ = end_ = 0;
    return std::move(sock_);
}

int tcp_transport::close() {
    start_ = end_ = 0;
    return sock_.close();
}

// ---- file transfers ----

int net_send_line(net_transport& conn, const std::string& text) {
    std::string line = text + "\r\n";
    return conn.write_all(line.data(), line.size());
}

int net_send_file(net_transport& conn, const std::string& path, const net_callbacks* events) {
    unique_fd file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (!file) {
        report_errno("open");
        return -1;
    }
    struct stat st;
    if (::fstat(file.get(), &st) < 0) {
        report_errno("fstat");
        return -2;
    }
    long copied = conn.send_file(file.get(), static_cast<long>(st.st_size), events);
    file.close();
    debug_trace(DBG_SOCKET, "Transfer %ld bytes out of %ld\n", copied, static_cast<long>(st.st_size));
    return copied == static_cast<long>(st.st_size) ? 0 : -1;
}

int net_send_file_text(net_transport& conn, const std::string& path, const net_callbacks* events) {
    unique_file f{std::fopen(path.c_str(), "r")};
    if (!f) {
        report_errno("fopen");
        return -1;
    }
    std::string piece;
    piece.reserve(NET_TEXT_PIECE + 2);
    long sent = 0;
    long next_report = 0;
    for (;;) {
        // One line, or NET_TEXT_PIECE bytes of a longer one; NUL bytes are carried too.
        piece.clear();
        int c = 0;
        while (piece.size() < NET_TEXT_PIECE && (c = std::getc(f.get())) != EOF) {
            piece.push_back(static_cast<char>(c));
            if (c == '\n') break;
        }
        if (piece.empty()) break;
        if (piece.back() == '\n') {
            // A line that already ends in CR LF goes out unchanged; "ab\n" has its LF overwritten
            // by CR and a new LF added, giving "ab\r\n".
            if (piece.size() < 2 || piece[piece.size() - 2] != '\r') {
                piece.back() = '\r';
                piece.push_back('\n');
            }
        } else {
            // Reached by a piece cut at the limit and by a last line without a line end, so a line
            // longer than 5118 bytes arrives as several lines.
            piece += "\r\n";
        }
        // The dots count the bytes that go out, as for a binary upload: lines do not matter.
        for (; next_report < sent + static_cast<long>(piece.size());
             next_report += static_cast<long>(NET_CHUNK))
            report_progress(events, next_report, -1);
        if (conn.write_all(piece.data(), piece.size()) != 0) return -1;
        sent += static_cast<long>(piece.size());
        if (c == EOF) break;
    }
    return std::ferror(f.get()) ? -1 : 0;
}

long net_recv_file(net_transport& conn, const std::string& path, long length,
                   const net_callbacks* events) {
    unique_fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!file) {
        report_errno("open");
        return -1;
    }
    std::vector<char> buf(NET_CHUNK * NET_COPY_BLOCKS);
    long copied = 0;
    long next_report = 0;
    while (length == -1 || copied < length) {
        // The cap keeps the read from taking bytes that belong to whatever follows on the
        // connection: for 100000 bytes the first request is for 81920 at most, and the last asks
        // only for what remains.
        std::size_t want = length == -1
                               ? buf.size()
                               : std::min(static_cast<std::size_t>(length - copied), buf.size());
        long n = conn.read_some(buf.data(), want);
        if (n < 0) {
            report_errno("read");
            return -1;
        }
        if (n == 0) break;
        // One report per block started: the end of the stream adds none.
        for (; next_report < copied + n; next_report += static_cast<long>(NET_CHUNK))
            report_progress(events, next_report, length);
        const char* p = buf.data();
        for (long left = n; left > 0;) {
            long w;
            do {
                w = ::write(file.get(), p, static_cast<std::size_t>(left));
            } while (retry_after(w));
            if (w <= 0) {
                report_errno("write");
                return -1;
            }
            p += w;
            left -= w;
        }
        copied += n;
    }
    // Some file systems report a failed write only at close, so success is decided after it.
    if (file.close() != 0) return -1;
    if (length == -1) return copied;
    return copied == length ? 1 : 0;
}

int net_service_port(const std::string& service) {
    struct servent* s = ::getservbyname(service.c_str(), "tcp");
    if (!s) return 0;
    return ntohs(static_cast<uint16_t>(s->s_port));
}

download_target::~download_target() {
    // temp_ is empty when create was not called or failed, and after commit the name has moved to
    // the target, so neither case has a file to remove.
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

int download_target::create() {
    std::string::size_type slash = target_.rfind('/');
    // The temporary file shares the target's directory so that rename stays within one file
    // system; "a/b.txt" gives "a/", and a bare "b.txt" gives an empty prefix, the current
    // directory.
    std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    temp_ = dir + ".parvolen-dl-XXXXXX";
    // mkstemp writes the chosen name over the X characters in temp_, which path, commit and the
    // destructor then use.
    unique_fd fd{::mkstemp(temp_.data())};
    if (!fd) {
        temp_.clear();
        return -1;
    }
    // The mask can be read only by setting it, so it is put back at once. mkstemp makes the file
    // private to its owner, hence the explicit mode: a mask of 027 gives 0644 & ~027 = 0640.
    mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd.get(), 0644 & ~mask) < 0 || fd.close() != 0) {
        int saved = errno;
        ::unlink(temp_.c_str());
        temp_.clear();
        errno = saved;
        return -1;
    }
    return 0;
}

int download_target::commit() {
    if (temp_.empty()) {
        errno = ENOENT;
        return -1;
    }
    if (::rename(temp_.c_str(), target_.c_str()) < 0) return -1;
    committed_ = true;
    return 0;
}
