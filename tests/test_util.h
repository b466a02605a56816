#pragma once

// Shared helpers for the test suite: temporary directories, files, child processes,
// free loopback ports and a scripted loopback peer.

#include <sys/types.h>

#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

/// A fresh directory under the test temp dir, removed with everything in it on destruction.
class temp_dir {
public:
    explicit temp_dir(const std::string& tag = "t");
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return path_; }
    /// path() + "/" + rel
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

/// Writes (creating parent directories) / reads a whole file.
void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
bool path_exists(const std::string& path);
/// Sets a file's modification (and access) time.
void set_mtime(const std::string& path, long mtime);
/// Lists the regular files and directories below root as "rel -> content" (directories as
/// "rel/"), sorted: two trees are equal byte for byte when their snapshots are equal.
std::map<std::string, std::string> tree_snapshot(const std::string& root);

/// Result of running a program to its end.
struct run_result {
    int status = -1;  // exit status, or 128 + signal number
    std::string out;  // standard output
    std::string err;  // standard error
};

/// Runs argv with the given extra environment (NAME=VALUE) and standard input text,
/// waits for it, and captures both output streams.
run_result run_program(const std::vector<std::string>& argv,
                       const std::vector<std::string>& env = {}, const std::string& input = "");

/// A child process started in the background (a server under test), killed (SIGTERM, then
/// SIGKILL) and reaped on destruction.
class child_process {
public:
    child_process() = default;
    child_process(const std::vector<std::string>& argv, const std::string& log_path = "/dev/null",
                  const std::vector<std::string>& env = {});
    ~child_process();
    child_process(child_process&& o) noexcept;
    child_process& operator=(child_process&& o) noexcept;
    pid_t pid() const { return pid_; }
    bool running();
    void stop();

private:
    pid_t pid_ = -1;
};

/// A TCP port on 127.0.0.1 that nothing listens on now, picked at random in 26000-30000
/// (below the ephemeral range, so outgoing connections do not take it meanwhile).
int pick_free_port();
/// Waits until something accepts connections on 127.0.0.1:port (true) or the time is up.
bool wait_for_port(int port, double seconds = 10.0);
/// The same on [::1]:port.
bool wait_for_port6(int port, double seconds = 10.0);
/// The full path of an executable found in PATH, /usr/sbin or /sbin, or "".
std::string find_program(const std::string& name);
/// True when the suite must have its real servers (set by scripts/test): a missing
/// server is then a failure instead of a skipped test.
bool peers_required();

/// A scripted peer on 127.0.0.1: a thread accepts up to max_connections connections, one
/// after another, and runs handler(fd, index) on each. Joined on destruction.
class loopback_peer {
public:
    using handler_fn = std::function<void(int fd, int index)>;
    explicit loopback_peer(handler_fn handler, int max_connections = 1);
    ~loopback_peer();
    loopback_peer(const loopback_peer&) = delete;
    loopback_peer& operator=(const loopback_peer&) = delete;
    int port() const { return port_; }
    /// Stops accepting more connections and waits for the thread.
    void join();

private:
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
};

// Helpers for peer handlers.
/// Reads one line through its LF ("" when the peer closed first).
std::string peer_read_line(int fd);
/// Reads exactly n bytes (fewer when the peer closed).
std::string peer_read_bytes(int fd, std::size_t n);
void peer_write(int fd, const std::string& data);
