// Feeds arbitrary bytes to the FTP reply reader as if a server had sent them on the control
// connection, then to the 227, 229 and 213 parsers and the full-server test directly.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ftp/ftp.h"
#include "net/net_socket.h"
#include "net/unique_fd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ftp_state conn;
    std::string text(reinterpret_cast<const char*>(data), size);
    ftp_passive_address(conn, text);
    ftp_extended_passive_port(conn, text);
    ftp_mdtm_time(conn, text);
    ftp_reply_code(text);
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
    for (int i = 0; i < 64; ++i) {
        int r = ftp_read_reply(conn);
        if (r == FTPR_LOST) break;
        if (conn.error_text.size() >= FTP_LINE_MAX) __builtin_trap();
    }
    conn.control.reset();
    conn.connected = false;
    return 0;
}
