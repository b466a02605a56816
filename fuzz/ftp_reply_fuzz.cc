// Feeds arbitrary bytes to the FTP reply reader as if a server had sent them on the control
// connection, then to the 227, 229, 213 and 257 parsers and the full-server test directly.
// Every other input first goes through the explicit-TLS opening: the answer to AUTH TLS (234
// or a refusal), and the handshake that follows a 234 (which fails: the peer has hung up).
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ftp/ftp.h"
#include "net/net_socket.h"
#include "net/net_tls.h"
#include "net/unique_fd.h"

namespace {

// One context for all inputs: loading the system's authorities per input would be slow.
std::shared_ptr<const tls_context> fuzz_tls_context() {
    static std::shared_ptr<const tls_context> ctx = [] {
        // As in the program: a write to a peer that hung up is an error, not the end.
        std::signal(SIGPIPE, SIG_IGN);
        tls_settings settings;
        settings.host = "127.0.0.1";
        settings.noverify = 1;
        std::unique_ptr<tls_context> c;
        std::string error;
        (void)tls_context::create(settings, c, error);
        return std::shared_ptr<const tls_context>(std::move(c));
    }();
    return ctx;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ftp_state conn;
    std::string text(reinterpret_cast<const char*>(data), size);
    ftp_passive_address(conn, text);
    ftp_extended_passive_port(conn, text);
    ftp_mdtm_time(conn, text);
    ftp_reply_code(text);
    ftp_pwd_path(text);
    ftp_refused_for_capacity(text);

    // The whole input waits in the socket (bounded so the write never blocks), and the
    // writing end is closed: every read either finds a reply or ends.
    if (size > 60000) return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
    unique_fd server{fds[1]};
    conn.control = net_adopt(unique_fd(fds[0]));
    conn.connected = true;
    if (size > 0 && ::write(server.get(), data, size) != static_cast<ssize_t>(size)) return 0;
    server.close();
    if (size % 2 == 1 && fuzz_tls_context() != nullptr) {
        conn.tls = fuzz_tls_context();
        conn.tls_mode = 1;
        (void)ftp_tls_secure_control(conn);
    }
    for (int i = 0; i < 64; ++i) {
        int r = ftp_read_reply(conn);
        if (r == FTPR_LOST) break;
        if (conn.error_text.size() >= FTP_LINE_MAX) __builtin_trap();
    }
    conn.control.reset();
    conn.connected = false;
    return 0;
}
