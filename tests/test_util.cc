/*
 * Gives tests scratch directories, file helpers, child programs, free ports and a small TCP server
 * on loopback. Short programs go through a call that feeds input, collects both outputs and waits,
 * while long-running servers are held by an object that ends their process group when destroyed.
 * For a server, the usual order is to pick a port, start the child on it, then poll until a
 * connection succeeds. Objects that own a process, thread or directory release it in their
 * destructors, so a test that fails early still cleans up.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace fs = std::filesystem;

namespace {

// A suite run inside a CI service would otherwise hand its markers to every program it
// starts, which then prints for that service (groups, annotations, no progress dots)
// instead of what the tests expect. Tests that want them set them for one child.
const bool ci_markers_cleared = [] {
    ::unsetenv("GITHUB_ACTIONS");
    ::unsetenv("GITLAB_CI");
    return true;
}();

}  // namespace

temp_dir::temp_dir(const std::string& tag) {
    // mkdtemp replaces the six X's in place, so it needs this writable buffer, and path_ is taken
    // only after the call.
    std::string base = fs::temp_directory_path().string() + "/parvolen-" + tag + "-XXXXXX";
    if (!::mkdtemp(base.data())) throw std::runtime_error("mkdtemp failed");
    path_ = base;
}

temp_dir::~temp_dir() {
    // With an error_code, remove_all reports failure through ec instead of throwing out of a
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content) {
    fs::path p(path);
    if (p.has_parent_path()) fs::create_directories(p.parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << content;
}

std::string read_file(const std::string& path) {
    // A file that cannot be opened reads as "", just like an empty one; use path_exists to tell
    // them apart.
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

bool path_exists(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void set_mtime(const std::string& path, long mtime) {
    struct utimbuf t;
    t.actime = mtime;
    t.modtime = mtime;
    ::utime(path.c_str(), &t);
}

std::map<std::string, std::string> tree_snapshot(const std::string& root) {
    // Directories get a trailing slash and empty content, so empty ones still show up in a
    // comparison. A root holding d/x with content "1" gives "d/" -> "" and "d/x" -> "1".
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto& e : fs::recursive_directory_iterator(root)) {
        std::string rel = fs::relative(e.path(), root).string();
        if (e.is_directory())
            out[rel + "/"] = "";
        else if (e.is_regular_file())
            out[rel] = read_file(e.path().string());
    }
    return out;
}

namespace {

std::vector<char*> c_argv(const std::vector<std::string>& v) {
    // The pointers refer into v's own strings, so v must stay alive and unchanged until exec. The
    // closing null is how execvp finds the end.
    std::vector<char*> out;
    for (auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

void set_env(const std::vector<std::string>& env) {
    for (auto& kv : env) {
        // Splits at the first '=': "A=b=c" sets A to "b=c", "A=" sets it to empty, and a bare "A"
        // removes it.
        auto eq = kv.find('=');
        if (eq == std::string::npos)
            ::unsetenv(kv.c_str());
        else
            ::setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
    }
}

}  // namespace

run_result run_program(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                       const std::string& input) {
    int in[2], out[2], err[2];
    if (::pipe(in) || ::pipe(out) || ::pipe(err)) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::dup2(err[1], 2);
        // The child must drop its copy of in[1] too, or its standard input would never reach end
        // of file.
        for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) ::close(fd);
        // Runs after the fork, so the test's own environment stays as it was, and before execvp,
        // so a PATH given here affects the search.
        set_env(env);
        auto args = c_argv(argv);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // Feed the input and read both outputs without blocking on either.
    ::signal(SIGPIPE, SIG_IGN);
    std::size_t written = 0;
    if (input.empty()) {
        ::close(in[1]);
        in[1] = -1;
    }
    run_result r;
    // Counts the two output pipes. The loop ends when both have closed and the input is done.
    int open_fds = 2;
    while (open_fds > 0 || in[1] >= 0) {
        std::vector<pollfd> fds;
        if (out[0] >= 0) fds.push_back({out[0], POLLIN, 0});
        if (err[0] >= 0) fds.push_back({err[0], POLLIN, 0});
        if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;
        for (auto& p : fds) {
            // Any event counts, not just the requested one: a hangup may arrive without POLLIN,
            // and the read or write below is what detects the end.
            if (!p.revents) continue;
            if (p.fd == in[1]) {
                long n = ::write(in[1], input.data() + written, input.size() - written);
                if (n > 0) written += static_cast<std::size_t>(n);
                // A child that stops reading its input makes the write fail, since SIGPIPE is
                // ignored. That ends the feeding just as finishing does.
                if (n <= 0 || written == input.size()) {
                    ::close(in[1]);
                    in[1] = -1;
                }
                continue;
            }
            char buf[8192];
            long n = ::read(p.fd, buf, sizeof buf);
            std::string& target = p.fd == out[0] ? r.out : r.err;
            if (n > 0) {
                target.append(buf, static_cast<std::size_t>(n));
            } else {
                ::close(p.fd);
                (p.fd == out[0] ? out[0] : err[0]) = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal is reported the shell's way: SIGKILL, signal 9, gives 137. A program that
    // could not be started gives 127.
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

child_process::child_process(const std::vector<std::string>& argv, const std::string& log_path,
                             const std::vector<std::string>& env) {
    pid_ = ::fork();
    // The child leads its own process group, numbered like its pid, which lets stop() reach its
    // helpers through -pid_. The constructor does not wait for exec, so a failed start shows up
    // only as an early exit.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        int log = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        int devnull = ::open("/dev/null", O_RDONLY);
        ::dup2(devnull, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        set_env(env);
        auto args = c_argv(argv);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
}

child_process::~child_process() { stop(); }

// The source is left with -1, so its destructor does not stop the process that was handed over.
child_process::child_process(child_process&& o) noexcept : pid_(std::exchange(o.pid_, -1)) {}

child_process& child_process::operator=(child_process&& o) noexcept {
    if (this != &o) {
        stop();
        pid_ = std::exchange(o.pid_, -1);
    }
    return *this;
}

bool child_process::running() {
    if (pid_ <= 0) return false;
    int status;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has now been reaped and its pid may be reused, so it must not be signalled
        // again.
        pid_ = -1;
        return false;
    }
    return true;
}

void child_process::stop() {
    // Also guards kill(), where 0 and -1 address whole sets of processes rather than one child.
    if (pid_ <= 0) return;
    // The server may have forked helpers into its process group: end them all.
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    // Allows about one second, 50 waits of 20 ms, for a normal exit. Once the leader is reaped,
    // the group still gets SIGKILL for helpers that ignored SIGTERM.
    for (int i = 0; i < 50; ++i) {
        int status;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            ::kill(-pid_, SIGKILL);
            pid_ = -1;
            return;
        }
        ::usleep(20000);
    }
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

namespace {

bool port_is_free(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Without SO_REUSEADDR, old connections in TIME_WAIT could make a port with no listener look
    // taken.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

int pick_free_port() {
    // Mixing pid and clock into the seed makes test processes running side by side likely to try
    // different ports.
    static std::mt19937 rng(static_cast<unsigned>(::getpid()) ^
                            static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::uniform_int_distribution<int> dist(26000, 29999);
    for (int i = 0; i < 200; ++i) {
        int port = dist(rng);
        if (port_is_free(port)) return port;
    }
    throw std::runtime_error("no free port in 26000-30000");
}

bool wait_for_port(int port, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Each try uses a fresh socket, and the successful one is closed at once, so the server sees a
    // short connection without data.
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok) return true;
        ::usleep(20000);
    }
    return false;
}

bool wait_for_port6(int port, double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 sa{};
        sa.sin6_family = AF_INET6;
        sa.sin6_port = htons(static_cast<uint16_t>(port));
        // Connects to ::1, so a server listening only on IPv4 does not satisfy this wait.
        sa.sin6_addr = in6addr_loopback;
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
        ::close(fd);
        if (ok) return true;
        ::usleep(20000);
    }
    return false;
}

std::string find_program(const std::string& name) {
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";
    // Server programs often live in sbin directories missing from a user's PATH. Appending them
    // lets PATH entries win.
    path += ":/usr/sbin:/sbin:/usr/local/sbin";
    std::stringstream ss(path);
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        if (dir.empty()) continue;
        std::string p = dir + "/" + name;
        if (::access(p.c_str(), X_OK) == 0) return p;
    }
    return "";
}

bool peers_required() {
    const char* v = std::getenv("PARVOLEN_REQUIRE_PEERS");
    // Unset, empty and "0" mean no; any other text, even "false", means yes.
    return v && *v && std::string(v) != "0";
}

loopback_peer::loopback_peer(handler_fn handler, int max_connections) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks one, read back by getsockname. Listening starts
    // before the thread does, so clients can connect as soon as the constructor returns.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(listen_fd_, 8) != 0)
        throw std::runtime_error("loopback_peer: bind/listen failed");
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    // The thread works on its own copy of the descriptor, since join() overwrites the member while
    // the thread may still run.
    int lfd = listen_fd_;
    thread_ = std::thread([lfd, handler, max_connections] {
        for (int i = 0; i < max_connections; ++i) {
            int fd = ::accept(lfd, nullptr, nullptr);
            if (fd < 0) return;
            // Connections are served one after another, numbered from 0. The descriptor is closed
            // here once the handler returns, so the handler must not close it.
            handler(fd, i);
            ::close(fd);
        }
    });
}

void loopback_peer::join() {
    // Shutting down the listener wakes a thread blocked in accept, which then returns. A handler
    // already running is waited for, and a second call does nothing.
    if (listen_fd_ >= 0) {
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        listen_fd_ = -1;
    }
    if (thread_.joinable()) thread_.join();
}

loopback_peer::~loopback_peer() { join(); }

std::string peer_read_line(int fd) {
    std::string line;
    char c;
    // Reads single bytes so that nothing after the newline is taken from the socket; a later
    // peer_read_bytes still gets it. The newline is kept, and "" means the peer closed first.
    while (::read(fd, &c, 1) == 1) {
        line.push_back(c);
        if (c == '\n') break;
    }
    return line;
}

std::string peer_read_bytes(int fd, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        // The limit keeps bytes beyond n in the socket: for n = 5000, a full first read of 4096
        // leaves at most 904 for the next.
        long r = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

void peer_write(int fd, const std::string& data) {
    std::size_t off = 0;
    while (off < data.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a fatal
        // SIGPIPE. The rest of the data is then dropped without notice to the caller.
        long n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0) return;
        off += static_cast<std::size_t>(n);
    }
}
