#include "net/net_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_hook.h"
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

long write_some(int fd, const char* buf, std::size_t len) {
    long n;
    do {
        n = ::send(fd, buf, len, MSG_NOSIGNAL);
        if (n < 0 && errno == ENOTSOCK) n = ::write(fd, buf, len);
    } while (retry_after(n));
    return n;
}

// A known length of a local file to a socket: the kernel moves the bytes (sendfile), with
// the progress reports a copy in NET_CHUNK blocks makes, one before each block. The bytes
// moved, fewer when the file turned out shorter, or -1 on a failure.
long send_file_blocks(int file, int sock, long length) {
    const long chunk = static_cast<long>(NET_CHUNK);
    const long block = static_cast<long>(NET_CHUNK * NET_COPY_BLOCKS);
    long sent = 0;
    long next_report = 0;
    while (sent < length) {
        long want = std::min(block, length - sent);
        for (; next_report < sent + want; next_report += chunk) net_hook_progress(next_report, length);
        long n;
        do {
            n = signal_pending() ? (errno = EINTR, -1)
                                 : ::sendfile(sock, file, nullptr, static_cast<std::size_t>(want));
        } while (retry_after(n));
        if (n < 0) {
            report_errno("write");
            return -1;
        }
        if (n == 0) break;  // the file is shorter than it was
        sent += n;
    }
    return sent;
}

}  // namespace

int net_wait_readable(int fd, int seconds) {
    // The termination signals stay blocked between the look at the flag and the wait, and
    // ppoll unblocks them atomically: a signal that arrives at any moment either is seen
    // here or interrupts the wait, never both missed.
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
        struct pollfd p = {fd, POLLIN, 0};
        struct timespec ts = {seconds, 0};
        r = ::ppoll(&p, 1, &ts, &saved);
        if (!(r < 0 && errno == EINTR)) break;
    }
    int saved_errno = errno;
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    errno = saved_errno;
    return r;
}

long net_read(int fd, void* buf, std::size_t len) {
    int ready = net_wait_readable(fd, NET_READ_TIMEOUT);
    if (ready <= 0) return ready;
    long n;
    do {
        n = ::read(fd, buf, len);
    } while (retry_after(n));
    return n;
}

long net_recv(int fd, void* buf, std::size_t len, int flags) {
    int ready = net_wait_readable(fd, NET_READ_TIMEOUT);
    if (ready <= 0) return ready;
    long n;
    do {
        n = ::recv(fd, buf, len, flags);
    } while (retry_after(n));
    return n;
}

int net_write_all(int fd, const void* buf, std::size_t len) {
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        long n = write_some(fd, p, len);
        if (n <= 0) break;
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

int net_send_string(int fd, const std::string& text) {
    return net_write_all(fd, text.data(), text.size());
}

int net_send_line(int fd, const std::string& text) {
    std::string line = text + "\r\n";
    return net_write_all(fd, line.data(), line.size());
}

int net_read_line(int fd, char* buf, std::size_t size) {
    if (size <= 1) return -1;
    std::size_t room = size - 1;
    std::size_t pos = 0;
    for (;;) {
        // The look-ahead waits like every other read: a peer that goes silent in the
        // middle of a reply or listing must not hold the program for ever.
        long seen = net_recv(fd, buf + pos, room, MSG_PEEK);
        if (seen <= 0) {
            debug_trace(DBG_SOCKET, "recv: %ld - error: %s\n", seen, std::strerror(errno));
            return -1;
        }
        auto* lf = static_cast<char*>(std::memchr(buf + pos, '\n', static_cast<std::size_t>(seen)));
        std::size_t want = lf ? static_cast<std::size_t>(lf - (buf + pos)) + 1
                              : static_cast<std::size_t>(seen);
        long got = net_read(fd, buf + pos, want);
        if (got <= 0) {
            debug_trace(DBG_SOCKET, "read error: %s\n", std::strerror(errno));
            return -1;
        }
        pos += static_cast<std::size_t>(got);
        room -= static_cast<std::size_t>(got);
        if (room == 0) {
            buf[pos] = '\0';  // callers may still use what the full buffer holds
            return -2;
        }
        if (lf && static_cast<std::size_t>(got) == want) break;
    }
    buf[pos] = '\0';
    return static_cast<int>(pos);
}

int net_read_exact(int fd, void* buf, std::size_t len) {
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        long n = net_read(fd, p, len);
        if (n < 0) return static_cast<int>(n);
        if (n == 0) return -1;  // ended or went silent before all bytes came
        p += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

long net_copy(int src, int dst, long length) {
    if (length == 0) return 0;
    // Data moves in reads of up to NET_COPY_BLOCKS blocks, but progress is still reported
    // once per NET_CHUNK bytes: the dots a user sees do not depend on how the bytes were
    // read, while a large file costs far fewer system calls. A local file is always
    // readable, so it is read without the readiness wait.
    struct stat st;
    const bool local_file = ::fstat(src, &st) == 0 && S_ISREG(st.st_mode);
    if (local_file && length > 0 && ::fstat(dst, &st) == 0 && S_ISSOCK(st.st_mode))
        return send_file_blocks(src, dst, length);
    std::vector<char> buf(NET_CHUNK * NET_COPY_BLOCKS);
    long copied = 0;
    long left = length;
    do {
        std::size_t want = length == -1 ? buf.size()
                                        : std::min(static_cast<std::size_t>(left), buf.size());
        long n;
        if (local_file) {
            do {
                n = signal_pending() ? (errno = EINTR, -1) : ::read(src, buf.data(), want);
            } while (retry_after(n));
        } else {
            n = net_read(src, buf.data(), want);
        }
        long reported = 0;
        do {
            net_hook_progress(copied + reported, length);
            reported += static_cast<long>(NET_CHUNK);
        } while (reported < n);
        if (n < 0) {
            report_errno("read");
            return -1;
        }
        if (n == 0) return copied;
        if (length != -1) left -= n;
        const char* p = buf.data();
        while (n > 0) {
            long w = write_some(dst, p, static_cast<std::size_t>(n));
            if (w <= 0) {
                report_errno("write");
                return -1;
            }
            copied += w;
            p += w;
            n -= w;
        }
    } while (length == -1 || left > 0);
    return copied;
}

int net_send_file(int sock, const std::string& path) {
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
    long copied = net_copy(file.get(), sock, static_cast<long>(st.st_size));
    file.close();
    debug_trace(DBG_SOCKET, "Transfer %ld bytes out of %ld\n", copied, static_cast<long>(st.st_size));
    return copied == static_cast<long>(st.st_size) ? 0 : -1;
}

int net_send_file_text(int sock, const std::string& path) {
    unique_file f{std::fopen(path.c_str(), "r")};
    if (!f) {
        report_errno("fopen");
        return -1;
    }
    std::string piece;
    piece.reserve(NET_TEXT_PIECE + 2);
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
            if (piece.size() < 2 || piece[piece.size() - 2] != '\r') {
                piece.back() = '\r';
                piece.push_back('\n');
            }
        } else {
            piece += "\r\n";
        }
        net_write_all(sock, piece.data(), piece.size());
        net_hook_progress(1, 1);
        if (c == EOF) break;
    }
    return std::ferror(f.get()) ? -1 : 0;
}

long net_recv_file(int sock, const std::string& path, long length) {
    unique_fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (!file) {
        report_errno("open");
        return -1;
    }
    long received = net_copy(sock, file.get(), length);
    if (file.close() != 0) return -1;
    if (received < 0) return -1;
    if (length == -1) return received;
    return received == length ? 1 : 0;
}

int host_lookup(const std::string& name, in_addr_t* addr) {
    debug_trace(DBG_SOCKET, "host_lookup: trying inet_addr\n");
    in_addr_t a = ::inet_addr(name.c_str());
    if (a != INADDR_NONE) {
        debug_trace(DBG_SOCKET, "inet_addr succeeded\n");
        *addr = a;
        return 0;
    }
    debug_trace(DBG_SOCKET, "trying gethostbyname\n");
    struct addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &res) != 0 || !res) {
        debug_trace(DBG_SOCKET, "gethostbyname failed\n");
        return -1;
    }
    *addr = reinterpret_cast<struct sockaddr_in*>(res->ai_addr)->sin_addr.s_addr;
    ::freeaddrinfo(res);
    debug_trace(DBG_SOCKET, "gethostbyname worked.\n");
    return 0;
}

int net_connect(in_addr_t addr, int port) {
    if (signal_pending()) return -1;
    unique_fd sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!sock) return -1;
    struct sockaddr_in sa {};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = addr;
    if (::connect(sock.get(), reinterpret_cast<struct sockaddr*>(&sa), sizeof sa) < 0) {
        if (errno != EINTR || signal_pending()) return -1;
        // Interrupted without a reason to stop: the connect goes on; wait for its outcome.
        struct pollfd p = {sock.get(), POLLOUT, 0};
        int r;
        do {
            r = ::poll(&p, 1, -1);
        } while (retry_after(r));
        int err = 0;
        socklen_t len = sizeof err;
        if (r <= 0 || ::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) < 0 || err) {
            return -1;
        }
    }
    return sock.release();
}

int net_close(int fd) { return ::close(fd); }

int net_service_port(const std::string& service) {
    struct servent* s = ::getservbyname(service.c_str(), "tcp");
    if (!s) return 0;
    return ntohs(static_cast<uint16_t>(s->s_port));
}

download_target::~download_target() {
    if (!temp_.empty() && !committed_) ::unlink(temp_.c_str());
}

int download_target::create() {
    std::string::size_type slash = target_.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : target_.substr(0, slash + 1);
    temp_ = dir + ".parvolen-dl-XXXXXX";
    unique_fd fd{::mkstemp(temp_.data())};
    if (!fd) {
        temp_.clear();
        return -1;
    }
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
