// FTP data connections (passive and active) and single-file transfers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ftp/ftp.h"
#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/net_socket.h"

namespace {

// The address of the server end of the control connection.
bool control_peer(ftp_state& c, net_address& peer) {
    return c.control && net_peer_address(c.control->fd(), peer) == 0 &&
           (peer.family() == AF_INET || peer.family() == AF_INET6);
}

// A server that stops reading in the middle of an upload would block the sender for ever
// once the socket buffer is full: a send waits as long as a read may, then fails. And a
// TLS data connection writes small records after others (the handshake's Finished before
// the first data, close_notify after the last): with Nagle's algorithm each would wait
// for the peer's delayed ACK, 40 ms on Linux.
void tune_data_socket(int fd) {
    struct timeval tv = {NET_READ_TIMEOUT, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// An ASCII transfer carries CR LF line ends; the local file gets the LF alone, as the
// upload's source had it. Streams from one file into another; -1 with errno on failure.
int strip_line_end_crs(const std::string& from, const std::string& to) {
    unique_file in{std::fopen(from.c_str(), "rb")};
    if (!in) return -1;
    unique_file out{std::fopen(to.c_str(), "wb")};
    if (!out) return -1;
    bool cr_pending = false;
    int c;
    while ((c = std::getc(in.get())) != EOF) {
        if (cr_pending && c != '\n') std::putc('\r', out.get());
        cr_pending = c == '\r';
        if (!cr_pending) std::putc(c, out.get());
    }
    if (cr_pending) std::putc('\r', out.get());
    if (std::ferror(in.get())) return -1;
    if (std::fclose(out.release()) != 0) return -1;
    return 0;
}

// The family of the control connection decides the dialect: PASV can only name an IPv4
// address, so over IPv6 the server is asked with EPSV.
const char* passive_verb(ftp_state& c) { return ftp_control_is_ipv6(c) ? "EPSV" : "PASV"; }

// Ends pipelining for the rest of the session: the server answered out of the expected
// order, or not as a server that takes queued commands would.
void stop_pipelining(ftp_state& c, const std::string& reply) {
    debug_trace(DBG_FTP, "Unexpected reply with a command queued (%s): no more pipelining.\n",
                reply.c_str());
    c.pipeline = 0;
}

// Reads the reply to the PASV/EPSV sent ahead, after the transfer's own final reply
// (result, whose line is the error text). Pipelining goes on only when the transfer's end
// (a 226, or a permanent refusal of the file) and then the passive reply came; a
// transfer broken off (4xx) may have been disturbed by the queued command. Whatever came,
// a reply is taken for the transfer's only when it can be nothing else. Returns the
// transfer's result.
int take_passive_ahead(ftp_state& c, int result) {
    if (!c.control) return result;
    const std::string transfer_text = c.error_text;
    if (result == FTPR_PASV_READY) {
        // The port came before the transfer's end.
        stop_pipelining(c, transfer_text);
        return ftp_read_reply(c);
    }
    const int code = ftp_reply_code(transfer_text + " ");
    const bool in_step = result == FTPR_DATA_DONE || (code >= 500 && code <= 599);
    const int next = ftp_read_reply(c);
    if (next == FTPR_PASV_READY && in_step) {
        c.pasv_ahead = true;
        c.error_text = transfer_text;
        return result;
    }
    if (next == FTPR_LOST) {
        c.error_text = transfer_text;
        return result;
    }
    stop_pipelining(c, next == FTPR_PASV_READY ? transfer_text : c.error_text);
    // A 226 after a refusal: the refusal was the passive command's, answered first.
    if (next == FTPR_DATA_DONE && result != FTPR_DATA_DONE) return next;
    c.pasv_ahead = next == FTPR_PASV_READY;
    c.error_text = transfer_text;
    return result;
}

// Gives up the control connection in the middle of a transfer's exchange: the server is
// left waiting for a data connection or holding replies that nothing will read, and the
// next command would take them for its own. The next command opens a fresh connection.
void abandon_control(ftp_state& c) {
    c.data.reset();
    c.control.reset();
    c.connected = false;
    c.mark_pending = false;
}

// Starts the data connection to the server's passive port (from PASV or EPSV). The
// connection goes to the host already on the other end of the control connection,
// whatever the 227 reply names: honouring the named address would let a server (or anyone
// who can alter its reply) point this client at any host and port. Behind NAT the named
// address is often wrong anyway. Empty, with the error text set, when it failed at once.
unique_fd passive_connect_begin(ftp_state& c) {
    net_address peer;
    if (!control_peer(c, peer)) {
        ftp_record_error(c, "Could not connect socket");
        return unique_fd{};
    }
    if (!c.pasv_host.empty() && c.pasv_host != net_address_text(peer)) {
        debug_trace(DBG_FTP, "Passive address %s ignored: using the server's address.\n",
                    c.pasv_host.c_str());
    }
    net_set_port(peer, c.pasv_port);
    unique_fd sock = net_connect_begin(peer);
    if (!sock) ftp_record_error(c, "Could not connect socket");
    return sock;
}

// PASV (EPSV over IPv6), then the data connection and the transfer command at the same
// time: the command travels while the connection is made, and the reply to it is left
// pending. FTPR_DATA_READY with c.data connected; FTPR_NO_PASV or FTPR_ERROR otherwise.
int passive_transfer(ftp_state& c, const std::string& command) {
    const bool ahead = c.pasv_ahead && c.connected;
    c.pasv_ahead = false;
    if (ahead) {
        debug_trace(DBG_FTP, "Using the passive port announced ahead (%u).\n",
                    static_cast<unsigned>(c.pasv_port));
    } else {
        if (ftp_ensure_open(c) != FTPR_OK) return FTPR_NO_PASV;
        if (ftp_command(c, passive_verb(c)) != FTPR_PASV_READY) return FTPR_NO_PASV;
    }
    unique_fd sock = passive_connect_begin(c);
    // A port announced ahead may have been given up by the server meanwhile.
    if (!sock && ahead) return passive_transfer(c, command);
    if (!sock) return FTPR_ERROR;
    if (ftp_send_command(c, command) != 0) return FTPR_ERROR;
    c.mark_pending = true;
    c.data = net_connect_end(std::move(sock));
    if (!c.data) {
        ftp_record_error(c, "Could not connect socket");
        // The server has the command and answers it: a refused transfer's port is often
        // closed at once, which is what failed here. Its replies keep the conversation in
        // step; when none comes (the reading gives up) the control connection goes.
        c.mark_pending = false;
        const int r = ftp_read_reply(c);
        if (r != FTPR_DATA_READY && r != FTPR_LOST) c.change_unknown = false;
        if (r == FTPR_DATA_READY) (void)ftp_read_reply(c);
        return r == FTPR_DATA_READY ? FTPR_ERROR : r;
    }
    return FTPR_DATA_READY;
}

// Reads the pending 1xx: FTPR_DATA_READY, or the server's refusal with the data
// connection closed.
int read_mark(ftp_state& c) {
    c.mark_pending = false;
    const int r = ftp_read_reply(c);
    if (r != FTPR_DATA_READY) c.data.reset();
    // A refusal is final: a transfer the server refused changed nothing there.
    if (r != FTPR_DATA_READY && r != FTPR_LOST) c.change_unknown = false;
    return r;
}

// A download or listing reads as soon as its first bytes come; until then the control
// connection is watched too, for a server that refuses the transfer (and so never sends
// anything on the data connection) answers there.
int await_data_or_reply(ftp_state& c) {
    if (c.control->waiting() != 0) return read_mark(c);
    switch (net_wait_either(c.data->fd(), c.control->fd(), NET_READ_TIMEOUT)) {
        case 1:
            return FTPR_DATA_READY;
        case 2:
            return read_mark(c);
        case 0:
            errno = ETIMEDOUT;
            [[fallthrough]];
        default:
            ftp_record_error(c, "Could not read response line");
            abandon_control(c);
            return FTPR_ERROR;
    }
}

// Thousands of data connections in a short time leave their ports in TIME_WAIT, and for a
// moment the server refuses passive mode or cannot open the data connection (425), or
// this host has no local port left (EADDRNOTAVAIL). That clears up within a second or
// two, so such a refusal (and only such) is worth a few more tries.
bool data_ports_exhausted(const ftp_state& c) {
    const std::string& text = c.error_text;
    return text.rfind("425", 0) == 0 || text.find("Passive mode refused") != std::string::npos ||
           text.find(std::strerror(EADDRNOTAVAIL)) != std::string::npos;
}

constexpr long DATA_RETRY_FIRST_MS = 50;
constexpr long DATA_RETRY_LAST_MS = 800;  // 50 + 100 + ... + 800: about 1.5 s in all

}  // namespace

int ftp_start_transfer(ftp_state& c, const std::string& command, int how) {
    int result;
    if (!c.use_passive) {
        // Active mode keeps the classic order: the server connects only after its 1xx.
        result = ftp_active_transfer(c, command);
        if (result != FTPR_DATA_READY) {
            c.data.reset();
            return result;
        }
        tune_data_socket(c.data->fd());
        return ftp_tls_secure_data(c);
    }
    result = passive_transfer(c, command);
    for (long wait_ms = DATA_RETRY_FIRST_MS; wait_ms <= DATA_RETRY_LAST_MS; wait_ms *= 2) {
        if (result == FTPR_DATA_READY || !data_ports_exhausted(c) || signal_pending()) break;
        c.data.reset();
        debug_trace(DBG_FTP, "Data connection refused (%s): trying again in %ld ms.\n",
                    c.error_text.c_str(), wait_ms);
        struct timespec pause = {0, wait_ms * 1000000L};
        ::nanosleep(&pause, nullptr);
        result = passive_transfer(c, command);
    }
    if (result != FTPR_DATA_READY) {
        c.data.reset();
        return result;
    }
    tune_data_socket(c.data->fd());
    // A TLS data connection shakes hands at once: the server takes part as soon as it has
    // accepted the transfer, and a refusal on the control connection ends the wait.
    if (c.tls) result = ftp_tls_secure_data(c);
    else if (how == FTP_DATA_IN) result = await_data_or_reply(c);
    if (result == FTPR_DATA_READY && how == FTP_DATA_OUT_LATE && c.mark_pending)
        result = read_mark(c);
    return result;
}

int ftp_active_transfer(ftp_state& c, const std::string& command) {
    if (ftp_ensure_open(c) != FTPR_OK) return FTPR_ERROR;
    // The data port listens on the address the server already reaches this client at,
    // in the control connection's family.
    net_address addr;
    if (net_local_address(c.control->fd(), addr) < 0) {
        ftp_record_error(c, "Could not get socket name");
        return FTPR_ERROR;
    }
    net_set_port(addr, 0);  // the system picks a free port
    unique_fd listener{::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (!listener) {
        ftp_record_error(c, "Could not create socket");
        return FTPR_ERROR;
    }
    if (::bind(listener.get(), reinterpret_cast<struct sockaddr*>(&addr.sa), addr.len) < 0) {
        ftp_record_error(c, "Could not bind socket.");
        return FTPR_ERROR;
    }
    if (net_local_address(listener.get(), addr) < 0) {
        ftp_record_error(c, "Could get get name of socket");
        return FTPR_ERROR;
    }
    if (::listen(listener.get(), 1) < 0) {
        ftp_record_error(c, "Could not listen for connection");
        return FTPR_ERROR;
    }
    unsigned port = static_cast<unsigned>(net_address_port(addr));
    char port_cmd[128];
    if (addr.family() == AF_INET6) {
        // PORT cannot carry an IPv6 address; EPRT (RFC 2428) names the family.
        std::snprintf(port_cmd, sizeof port_cmd, "EPRT |2|%s|%u|", net_address_text(addr).c_str(),
                      port);
    } else {
        const auto* sa = reinterpret_cast<const struct sockaddr_in*>(&addr.sa);
        const auto* a = reinterpret_cast<const unsigned char*>(&sa->sin_addr.s_addr);
        std::snprintf(port_cmd, sizeof port_cmd, "PORT %d,%d,%d,%d,%d,%d", a[0], a[1], a[2], a[3],
                      port >> 8, port & 0xff);
    }
    int result = ftp_command(c, port_cmd);
    if (result != FTPR_OK) {
        debug_trace(DBG_FTP, "PORT command failed.\n");
        return result;
    }
    result = ftp_command(c, command);
    if (result != FTPR_DATA_READY) {
        debug_trace(DBG_FTP, "Command failed.\n");
        return result;
    }
    // The server connects only after its 150; a server that never does must not hold the
    // run for ever, so the accept waits as long as any read does.
    if (int ready = net_wait_readable(listener.get(), NET_READ_TIMEOUT); ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        ftp_record_error(c, "Could not accept connection");
        return FTPR_ERROR;
    }
    net_address from;
    from.len = sizeof from.sa;
    unique_fd data{::accept4(listener.get(), reinterpret_cast<struct sockaddr*>(&from.sa),
                             &from.len, SOCK_CLOEXEC)};
    if (!data) {
        ftp_record_error(c, "Could not accept connection");
        return FTPR_ERROR;
    }
    // Only the server may deliver or take the data: anyone else who reaches the announced
    // port first would otherwise receive the upload or feed the download.
    net_address peer;
    if (!control_peer(c, peer) || !net_same_host(from, peer)) {
        ftp_set_error(c, "Data connection from another host than the server: refused");
        return FTPR_ERROR;
    }
    c.data = net_adopt(std::move(data));
    return FTPR_DATA_READY;
}

// Whether result is the server's own answer refusing or ending a transfer (4xx, 5xx),
// whose line is then the error text.
static bool server_refused(const ftp_state& c, int result) {
    return result != FTPR_DATA_DONE && result != FTPR_LOST && ftp_reply_code(c.error_text) >= 400;
}

int ftp_end_transfer(ftp_state& c) {
    // Over TLS the end of the data (close_notify) goes out first and the close waits for the
    // server's: the passive command sent ahead must not wait behind that round trip.
    int closed = c.data ? c.data->end_output() : 0;
    int close_errno = errno;
    // Pipelining: the next transfer's port is asked for now, and its reply comes right
    // behind this transfer's final one instead of a round trip later.
    const bool ahead = c.pipeline && c.use_passive && c.connected && c.control &&
                       ftp_send_command(c, passive_verb(c)) == 0;
    if (c.data && c.data->close() != 0 && closed == 0) {
        closed = -1;
        close_errno = errno;
    }
    c.data.reset();
    // The replies are read even when the close failed: left unread, they would be taken
    // for the answers to the next commands.
    int result = c.mark_pending ? read_mark(c) : FTPR_DATA_READY;
    if (result == FTPR_DATA_READY) result = ftp_read_reply(c);
    // A refusal (550 for a missing file, 553 for a name the server will not take) may come
    // with the data connection reset instead of closed (proftpd): the server's answer, not
    // the reset, says what went wrong.
    const bool refused = server_refused(c, result);
    if (ahead) result = take_passive_ahead(c, result);
    if (closed != 0 && !refused) {
        errno = close_errno;
        ftp_record_error(c, "Error closing data socket");
        return FTPR_ERROR;
    }
    return result;
}

int ftp_upload_file(ftp_state& c, const std::string& local, const std::string& remote, int ascii) {
    if (!ftp_path_ok(c, remote)) return -1;
    if (ftp_select_type(c, ascii) != FTPR_OK) return -1;
    struct stat st;
    const int how = ::stat(local.c_str(), &st) == 0 && st.st_size > FTP_EARLY_SEND_MAX
                        ? FTP_DATA_OUT_LATE
                        : FTP_DATA_OUT;
    if (ftp_start_transfer(c, "STOR " + remote, how) != FTPR_DATA_READY) return -1;
    int sent = ascii ? net_send_file_text(*c.data, local, &c.events)
                     : net_send_file(*c.data, local, &c.events);
    int send_errno = errno;
    // A refusal (550, 553) that came while the bytes went out ends the transfer here: the
    // server throws away what it was sent, and its answer is the error text.
    if (ftp_end_transfer(c) != FTPR_DATA_DONE) return -1;
    if (sent != 0) {
        errno = send_errno;
        ftp_record_error(c, "Error sending file");
        return -1;
    }
    return 0;
}

int ftp_download_file(ftp_state& c, const std::string& local, const std::string& remote, off_t size,
                      int ascii) {
    if (!ftp_path_ok(c, remote)) return -1;
    // Every download states its type; the remembered one (for uploads) is left alone.
    (void)ftp_command(c, ascii ? "TYPE A" : "TYPE I");
    // The transfer lands beside the target and replaces it only once it is complete, so a
    // failed download leaves the old local file as it was.
    download_target target{local};
    if (target.create() != 0) {
        ftp_record_error(c, "Could not create local file");
        return -1;
    }
    if (ftp_start_transfer(c, "RETR " + remote) != FTPR_DATA_READY) return -1;
    // Read to the end of the data connection, which is the end of the file: the recorded
    // size may be out of date, and an ASCII transfer is longer than the stored file by
    // its CRs, so stopping at that size would cut the file.
    (void)size;
    long received = net_recv_file(*c.data, target.path(), -1, &c.events);
    int recv_errno = errno;
    const bool complete = ftp_data_complete(c);
    int reply = ftp_end_transfer(c);
    if (received < 0 && !server_refused(c, reply)) {
        errno = recv_errno;
        ftp_record_error(c, "Error receiving file");
        return -1;
    }
    if (reply != FTPR_DATA_DONE) return -1;
    if (!complete) {
        ftp_set_error(c, "The data connection ended without TLS close_notify: the file may be cut short");
        return -1;
    }
    download_target* done = &target;
    download_target text{local};
    if (ascii) {
        if (text.create() != 0 || strip_line_end_crs(target.path(), text.path()) != 0) {
            ftp_record_error(c, "Could not write local file");
            return -1;
        }
        done = &text;
    }
    if (done->commit() != 0) {
        ftp_record_error(c, "Could not replace local file");
        return -1;
    }
    return 0;
}
