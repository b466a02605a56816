#pragma once

// Pieces of a scripted FTP server for the cases real servers will not produce. A test's
// loopback_peer handler plays the server's side of the conversation with these helpers;
// every command line it receives is recorded (without its CR LF) for the test to check.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ftp/ftp.h"
#include "sites/remote_session.h"
#include "test_util.h"

/// The command lines a fake server received, in order, across all its connections.
class command_log {
public:
    void add(const std::string& line) {
        std::lock_guard<std::mutex> g(m_);
        lines_.push_back(line);
    }
    std::vector<std::string> lines() {
        std::lock_guard<std::mutex> g(m_);
        return lines_;
    }

private:
    std::mutex m_;
    std::vector<std::string> lines_;
};

/// Reads one command line, records it and returns it without CR LF ("" when closed).
inline std::string fake_read_command(int fd, command_log& log) {
    std::string line = peer_read_line(fd);
    if (line.empty()) return line;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    log.add(line);
    return line;
}

/// Greets and logs the client in (USER, then PASS); false when the client went away.
inline bool fake_login(int fd, command_log& log) {
    peer_write(fd, "220 fake ready\r\n");
    if (fake_read_command(fd, log).rfind("USER ", 0) != 0) return false;
    peer_write(fd, "331 Password please\r\n");
    if (fake_read_command(fd, log).rfind("PASS ", 0) != 0) return false;
    peer_write(fd, "230 Logged in\r\n");
    return true;
}

/// Reads commands and answers each with the given reply until the command is the wanted
/// one (whose reply is left to the caller); returns it, or "" when the client went away.
inline std::string fake_until(int fd, command_log& log, const std::string& prefix,
                              const std::string& others = "200 OK\r\n") {
    for (;;) {
        std::string c = fake_read_command(fd, log);
        if (c.empty() || c.rfind(prefix, 0) == 0) return c;
        peer_write(fd, others);
    }
}

/// A passive-mode data port of the fake server on 127.0.0.1.
class fake_data_port {
public:
    fake_data_port() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), len);
        ::listen(fd_, 4);
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
        port_ = ntohs(sa.sin_port);
    }
    ~fake_data_port() { ::close(fd_); }
    fake_data_port(const fake_data_port&) = delete;
    fake_data_port& operator=(const fake_data_port&) = delete;
    /// The 227 reply announcing this port under the given host bytes ("127,0,0,1").
    std::string reply(const std::string& host = "127,0,0,1") const {
        char buf[128];
        std::snprintf(buf, sizeof buf, "227 Entering Passive Mode (%s,%d,%d).\r\n", host.c_str(),
                      port_ >> 8, port_ & 0xff);
        return buf;
    }
    /// The client's data connection (it connects before sending the transfer command).
    int accept_one() { return ::accept(fd_, nullptr, nullptr); }

private:
    int fd_ = -1;
    int port_ = 0;
};

/// Everything the peer sends until it closes.
inline std::string fake_read_all(int fd) {
    std::string out;
    char buf[4096];
    long n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
}

/// Answers the check that the remote root exists: PWD (the login directory is "/"), CWD
/// into the root, CWD back. False when the client went away.
inline bool fake_enter_root(int fd, command_log& log) {
    if (fake_read_command(fd, log) != "PWD") return false;
    peer_write(fd, "257 \"/\" is the current directory\r\n");
    for (int i = 0; i < 2; ++i) {
        if (fake_read_command(fd, log).rfind("CWD ", 0) != 0) return false;
        peer_write(fd, "250 Directory changed\r\n");
    }
    return true;
}

/// What a scripted server sends for one LIST command: the lines on the data connection,
/// then the final reply.
struct fake_listing {
    std::string data;
    std::string final_reply = "226 Directory send OK.\r\n";
};

/// A server whose directories are dirs (the login directory "/" is always there; CWD into
/// anything else is answered 550), that answers each LIST command as listings has it (a
/// LIST not in it: 550), every MDTM with one time, QUIT with 221 and anything else with
/// 200.
inline void fake_serve_listings(int fd, command_log& log, const std::set<std::string>& dirs,
                                const std::map<std::string, fake_listing>& listings) {
    if (!fake_login(fd, log)) return;
    std::unique_ptr<fake_data_port> data;
    for (;;) {
        std::string c = fake_read_command(fd, log);
        if (c.empty()) return;
        if (c == "PWD") {
            peer_write(fd, "257 \"/\" is the current directory\r\n");
        } else if (c.rfind("CWD ", 0) == 0) {
            const std::string dir = c.substr(4);
            peer_write(fd, dir == "/" || dirs.count(dir) ? "250 Directory changed\r\n"
                                                         : "550 Failed to change directory.\r\n");
        } else if (c == "PASV") {
            data = std::make_unique<fake_data_port>();
            peer_write(fd, data->reply());
        } else if (c.rfind("LIST", 0) == 0) {
            auto it = listings.find(c);
            if (it == listings.end()) {
                peer_write(fd, "550 No such directory\r\n");
                continue;
            }
            int dfd = data->accept_one();
            peer_write(fd, "150 Here comes the directory listing.\r\n");
            peer_write(dfd, it->second.data);
            ::close(dfd);
            peer_write(fd, it->second.final_reply);
        } else if (c.rfind("MDTM ", 0) == 0) {
            peer_write(fd, "213 20240102030405\r\n");
        } else if (c == "QUIT") {
            peer_write(fd, "221 Goodbye.\r\n");
            return;
        } else {
            peer_write(fd, "200 OK\r\n");
        }
    }
}

/// Where the fake server is: 127.0.0.1:port, as fred/secret.
inline host_spec fake_host(int port) {
    host_spec server;
    server.hostname = "127.0.0.1";
    server.port = port;
    server.username = "fred";
    server.password = "secret";
    return server;
}

/// Connects conn to a fake server on 127.0.0.1:port as fred/secret; init's result.
inline int fake_connect(ftp_state& conn, int port) {
    return ftp_driver_init(conn, "/www/", fake_host(port), nullptr);
}

/// Opens an FTP session to a fake server on 127.0.0.1:port as fred/secret; the opener's
/// result.
inline int fake_open(int port, std::unique_ptr<remote_session>& out) {
    session_params params;
    params.remote_root = "/www/";
    params.server = fake_host(port);
    return ftp_ops.open(params, net_callbacks{}, out);
}
