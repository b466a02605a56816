// The FTP control connection: opening and login, one command and its reply, the 227 and
// 213 payloads, the remembered transfer type, the error text, and QUIT.

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "ftp/ftp.h"
#include "net/debug_trace.h"
#include "net/net_socket.h"

namespace {

// Keeps a text within the error buffer's size.
void cut_to_line_max(std::string& text) {
    if (text.size() > FTP_LINE_MAX - 1) text.resize(FTP_LINE_MAX - 1);
}

// The socket is not used again once a reply on it could not be read: whatever it still
// holds would be taken for the answer to the next command.
void drop_control(ftp_state& c) {
    c.connected = false;
    c.control.reset();
    c.mark_pending = false;
    c.pasv_ahead = false;
}

}  // namespace

void ftp_set_error(ftp_state& c, const std::string& message) {
    c.error_text = message;
    cut_to_line_max(c.error_text);
    debug_trace(DBG_FTP, "FTP Error set: %s\n", c.error_text.c_str());
}

void ftp_record_error(ftp_state& c, const char* message) {
    std::string text = message;
    text += ": ";
    text += std::strerror(errno);
    ftp_set_error(c, text);
}

bool ftp_path_ok(ftp_state& c, const std::string& path) {
    if (path.find_first_of("\r\n") == std::string::npos) return true;
    ftp_set_error(c, "Path holds a line break: refused");
    return false;
}

int ftp_ensure_open(ftp_state& c) {
    if (c.connected) return FTPR_OK;
    if (c.events.connection_status) c.events.connection_status(conn_connecting);
    debug_trace(DBG_FTP, "Opening socket to port %d\n", c.port);
    c.control = net_connect(c.server_addrs, c.port);
    if (!c.control) return FTPR_NO_CONNECT;
    if (ftp_tls_connect(c) != FTPR_OK) return FTPR_NO_CONNECT;
    if (ftp_read_reply(c) != FTPR_OK) {
        drop_control(c);
        return FTPR_NO_GREETING;
    }
    c.connected = true;
    // Within the opening a lost reply is not chased by yet another opening: a server that
    // drops every login would otherwise make the openings nest without end.
    c.opening = true;
    if (ftp_tls_secure_control(c) != FTPR_OK) {
        c.opening = false;
        drop_control(c);
        return FTPR_NO_CONNECT;
    }
    int login = ftp_authenticate(c);
    if (login != FTPR_OK) {
        c.opening = false;
        drop_control(c);
        return FTPR_NO_LOGIN;
    }
    if (ftp_tls_protect_data(c) != FTPR_OK) {
        c.opening = false;
        drop_control(c);
        return FTPR_NO_CONNECT;
    }
    if (c.events.connection_status) c.events.connection_status(conn_connected);
    int result = FTPR_OK;
    if (c.transfer_type != -1) {
        // A re-opened connection starts in the server's default type; put it back into the
        // one the client last used.
        int wanted = c.transfer_type;
        c.transfer_type = -1;
        result = ftp_select_type(c, wanted);
    }
    c.opening = false;
    return result;
}

int ftp_authenticate(ftp_state& c) {
    debug_trace(DBG_FTP, "FTP: Logging in as %s...\n", c.username.c_str());
    int result = ftp_command(c, "USER " + c.username);
    if (result == FTPR_NEED_PASS) {
        debug_trace(DBG_FTP, "FTP: Supplying password...\n");
        result = ftp_command(c, "PASS " + c.password);
    }
    return result;
}

namespace {

// Commands after which the server may hold something else than before.
bool changes_server(const std::string& line) {
    for (const char* verb : {"STOR ", "APPE ", "STOU", "DELE ", "RNTO ", "MKD ", "RMD ", "SITE "})
        if (line.compare(0, std::strlen(verb), verb) == 0) return true;
    return false;
}

}  // namespace

int ftp_send_command(ftp_state& c, const std::string& command) {
    if (!ftp_path_ok(c, command)) return -1;
    if (!c.control) {
        errno = ENOTCONN;
        ftp_record_error(c, "Could not send command");
        return -1;
    }
    std::string line = command;
    if (line.size() > FTP_LINE_MAX - 1) line.resize(FTP_LINE_MAX - 1);
    debug_trace(DBG_SOCKET, "> %s\n", line.c_str());
    // Sent, it may be carried out: only a final first answer (read_mark) says it was not.
    if (changes_server(line)) c.change_unknown = true;
    if (net_send_line(*c.control, line) != 0) {
        ftp_record_error(c, "Could not send command");
        drop_control(c);
        return -1;
    }
    return 0;
}

int ftp_command(ftp_state& c, const std::string& command) {
    if (!ftp_path_ok(c, command)) return FTPR_ERROR;
    std::string line = command;
    if (line.size() > FTP_LINE_MAX - 1) line.resize(FTP_LINE_MAX - 1);
    // A passive port announced ahead is kept for the next transfer only across TYPE: other
    // commands may make the server give it up.
    if (c.pasv_ahead && line.compare(0, 5, "TYPE ") != 0) c.pasv_ahead = false;
    int result = FTPR_ERROR;
    int attempts = c.opening ? 1 : 2;
    const bool changing = changes_server(line);
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (ftp_ensure_open(c) != FTPR_OK) break;
        if (line.compare(0, 5, "PASS ") == 0)
            debug_trace(DBG_SOCKET, "> PASS xxxxxxxx\n");
        else
            debug_trace(DBG_SOCKET, "> %s\n", line.c_str());
        // Sent, it may be carried out: only a final first answer says what became of it.
        // Once a reply was lost, the first sending may have been carried out whatever the
        // second one hears.
        if (changing) c.change_unknown = true;
        // A failed write shows as the lost reply that follows it.
        (void)net_send_line(*c.control, line);
        result = ftp_read_reply(c);
        if (result != FTPR_LOST) {
            if (changing && attempt == 0 && result != FTPR_DATA_READY && result != FTPR_PENDING)
                c.change_unknown = false;
            return result;
        }
    }
    return result == FTPR_LOST ? FTPR_ERROR : result;
}

int ftp_reply_code(const std::string& line) {
    if (line.size() < 4) return 0;
    for (int i = 0; i < 3; ++i)
        if (line[i] < '0' || line[i] > '9') return 0;
    // All leading digits count, so "2000 x" has a code of its own that nothing expects;
    // the value saturates instead of overflowing on a line of digits.
    long code = 0;
    for (char c : line) {
        if (c < '0' || c > '9') break;
        if (code < 1000000) code = code * 10 + (c - '0');
    }
    return static_cast<int>(code);
}

int ftp_read_reply(ftp_state& c) {
    if (!c.control) {
        errno = ENOTCONN;
        ftp_record_error(c, "Could not read response line");
        c.connected = false;
        return FTPR_LOST;
    }
    std::string line;
    bool multi = false;
    for (;;) {
        errno = 0;
        int n = c.control->read_line(line, FTP_LINE_MAX);
        if (n < 0) {
            // The end of the stream and a silent server leave no system error to show.
            if (n == -2)
                ftp_set_error(c, "Could not read response line: Line too long");
            else if (errno == 0)
                ftp_set_error(c, "Could not read response line: Connection closed or silent");
            else
                ftp_record_error(c, "Could not read response line");
            drop_control(c);
            return FTPR_LOST;
        }
        debug_trace(DBG_SOCKET, "< %s", line.c_str());
        if (line.size() <= 4) continue;
        int code = ftp_reply_code(line);
        // Within a multi-line reply only a line with a code can end it.
        if (multi && code == 0) continue;
        if (line[3] == '-') {
            multi = true;
            continue;
        }
        return ftp_classify_reply(c, line, code);
    }
}

int ftp_classify_reply(ftp_state& c, const std::string& line, int code) {
    c.error_text = line;
    cut_to_line_max(c.error_text);
    std::string::size_type cr = c.error_text.rfind('\r');
    if (cr != std::string::npos) c.error_text.resize(cr);
    switch (code) {
        case 125:
        case 150:
            return FTPR_DATA_READY;
        case 200:
        case 220:
        case 230:
        case 250:
        case 257:
            return FTPR_OK;
        case 213:
            return ftp_mdtm_time(c, line);
        case 221:
            c.connected = false;
            return FTPR_GOODBYE;
        case 226:
            return FTPR_DATA_DONE;
        case 234:
            return FTPR_TLS_READY;
        case 227:
            return ftp_passive_address(c, line);
        case 229:
            return ftp_extended_passive_port(c, line);
        case 331:
            return FTPR_NEED_PASS;
        case 350:
            return FTPR_PENDING;
        case 421:
            return FTPR_SHUTDOWN;
        case 550:
            return FTPR_UNAVAILABLE;
        default:
            return FTPR_ERROR;
    }
}

bool ftp_refused_for_capacity(const std::string& reply) {
    const int code = ftp_reply_code(reply + " ");
    if (code == 421) return true;
    if (code != 530) return false;
    std::string text = reply;
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const char* word : {"too many", "maximum", "limit", "connections"}) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

int ftp_passive_address(ftp_state& c, const std::string& line) {
    std::string::size_type open = line.find('(');
    if (open == std::string::npos) return FTPR_ERROR;
    int h1, h2, h3, h4, p1, p2;
    if (std::sscanf(line.c_str() + open + 1, "%d,%d,%d,%d,%d,%d", &h1, &h2, &h3, &h4, &p1, &p2) < 6)
        return FTPR_ERROR;
    // Kept for the trace only: the data connection always goes to the control
    // connection's peer (see passive_connect in ftp_data.cc).
    char host[32];
    std::snprintf(host, sizeof host, "%d.%d.%d.%d", h1 & 0xff, h2 & 0xff, h3 & 0xff, h4 & 0xff);
    c.pasv_host = host;
    c.pasv_port = static_cast<uint16_t>(
        ((static_cast<unsigned>(p1) << 8) | static_cast<unsigned>(p2)) & 0xffff);
    return FTPR_PASV_READY;
}

int ftp_extended_passive_port(ftp_state& c, const std::string& line) {
    // "229 text (|||port|)": the delimiter is whatever character follows the parenthesis,
    // and the network and address fields are empty, for the port is on the host the
    // control connection already reaches.
    std::string::size_type open = line.find('(');
    if (open == std::string::npos || open + 1 >= line.size()) return FTPR_ERROR;
    const char d = line[open + 1];
    if (d < 33 || d > 126 || (d >= '0' && d <= '9')) return FTPR_ERROR;
    std::string::size_type p = open + 1;
    for (int i = 0; i < 3; ++i, ++p)
        if (p >= line.size() || line[p] != d) return FTPR_ERROR;
    long port = 0;
    int digits = 0;
    for (; p < line.size() && line[p] >= '0' && line[p] <= '9'; ++p, ++digits)
        if ((port = port * 10 + (line[p] - '0')) > 65535) return FTPR_ERROR;
    if (digits == 0 || port == 0 || p + 1 >= line.size() || line[p] != d || line[p + 1] != ')')
        return FTPR_ERROR;
    c.pasv_host.clear();
    c.pasv_port = static_cast<uint16_t>(port);
    return FTPR_PASV_READY;
}

bool ftp_control_is_ipv6(ftp_state& c) {
    net_address local;
    return c.control && net_local_address(c.control->fd(), local) == 0 &&
           local.family() == AF_INET6;
}

int ftp_mdtm_time(ftp_state& c, const std::string& reply) {
    std::string line = reply;
    std::string::size_type cut = line.rfind('\n');
    if (cut != std::string::npos) line.resize(cut);
    cut = line.rfind('\r');
    if (cut != std::string::npos) line.resize(cut);
    debug_trace(DBG_FTP, "Reading modtime: %s\n", line.c_str());
    if (line.size() != 18) {
        debug_trace(DBG_FTP, "Incorrect length response.");
        return FTPR_ERROR;
    }
    char year[5], month[3], day[3], hour[3], minute[3], second[3];
    if (std::sscanf(line.c_str(), "213 %4s%2s%2s%2s%2s%2s", year, month, day, hour, minute,
                    second) < 6) {
        debug_trace(DBG_FTP, "sscanf couldn't parse it.\n");
        return FTPR_ERROR;
    }
    debug_trace(DBG_FTP, "Parsed: %d/%d/%d %s:%s:%s\n", std::atoi(year), std::atoi(month),
                std::atoi(day), hour, minute, second);
    struct tm t {};
    t.tm_year = std::atoi(year) - 1900;
    t.tm_mon = std::atoi(month) - 1;
    t.tm_mday = std::atoi(day);
    t.tm_hour = std::atoi(hour);
    t.tm_min = std::atoi(minute);
    t.tm_sec = std::atoi(second);
    // MDTM times are UTC: read as local time they would be off by the zone's offset.
    c.last_modtime = ::timegm(&t);
    char date[64];
    if (::ctime_r(&c.last_modtime, date)) debug_trace(DBG_FTP, "Converted to: %s", date);
    return FTPR_MODTIME;
}

int ftp_select_type(ftp_state& c, int ascii) {
    int wanted = ascii ? 1 : 0;
    if (c.transfer_type != -1 && c.transfer_type == wanted) return FTPR_OK;
    int result = ftp_command(c, wanted ? "TYPE A" : "TYPE I");
    c.transfer_type = result == FTPR_OK ? wanted : -1;
    return result;
}

int ftp_send_quit(ftp_state& c) {
    int result = ftp_command(c, "QUIT");
    if (c.control) (void)c.control->close();
    c.control.reset();
    c.connected = false;
    return result;
}
