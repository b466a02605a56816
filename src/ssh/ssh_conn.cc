/*
 * Sets up one SSH connection with libssh, starts the sftp subsystem on a single channel and then
 * carries that channel's bytes. open() goes in a fixed order: options, socket or proxy, key
 * exchange, host key check, login, channel. A step that fails puts its reason in error_ and
 * returns a DRIVER_ code, leaving the session in place for close(), which the destructor and the
 * next open() both call. send() and receive() work on channel_ and return -1 while it is null.
 */
#include "ssh/ssh_conn.h"

#include <libssh/libssh.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>
#include <memory>
#include <vector>

#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "net/net_socket.h"

namespace {

// ssh_key is itself a pointer to ssh_key_struct, so unique_ptr is declared on the struct and hands
// this deleter the plain ssh_key.
struct key_free {
    void operator()(ssh_key k) const { ssh_key_free(k); }
};
using unique_key = std::unique_ptr<ssh_key_struct, key_free>;

// A string libssh allocated, freed with its own function.
struct libssh_text {
    // Passed as &p to libssh calls that allocate the string, or assigned from one that returns it.
    // Fill it once per object, since a second fill would leak the first string. It stays null when
    // the call fails, and str() then gives "".
    char* p = nullptr;
    libssh_text() = default;
    libssh_text(const libssh_text&) = delete;
    libssh_text& operator=(const libssh_text&) = delete;
    ~libssh_text() { ssh_string_free_char(p); }
    std::string str() const { return p ? std::string(p) : std::string(); }
};

// Wording for the trace only; the login logic tests the codes themselves. The default covers
// SSH_AUTH_ERROR as well as codes that are no verdict yet.
const char* auth_verdict(int rc) {
    switch (rc) {
        case SSH_AUTH_SUCCESS:
            return "accepted";
        case SSH_AUTH_PARTIAL:
            return "accepted, more needed";
        case SSH_AUTH_DENIED:
            return "refused";
        default:
            return "failed";
    }
}

// The name known_hosts files use for a server: "[host]:port" unless the port is 22.
std::string host_label(const std::string& host, int port) {
    // Host "build" with port 22 gives "build", with port 2222 "[build]:2222", the form ssh-keygen
    // -R expects.
    if (port == 22) return host;
    return "[" + host + "]:" + std::to_string(port);
}

// Answers a keyboard-interactive login: the password to the first round's hidden prompts,
// nothing to anything else. A server that keeps asking gets no second guess.
int kbdint_login(ssh_session s, const std::string& password) {
    // The first call opens the exchange; SSH_AUTH_INFO means a set of prompts is waiting. The null
    // user stands for the one set in the session's options.
    int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    // At most four rounds are answered, so a server cannot keep the login going forever. A round
    // may hold no prompts at all; the inner loop is then skipped and the empty answer still sent.
    for (int round = 0; rc == SSH_AUTH_INFO && round < 4; ++round) {
        const int n = ssh_userauth_kbdint_getnprompts(s);
        for (int i = 0; i < n; ++i) {
            char echo = 0;
            (void)ssh_userauth_kbdint_getprompt(s, static_cast<unsigned>(i), &echo);
            const char* answer = round == 0 && !echo ? password.c_str() : "";
            if (ssh_userauth_kbdint_setanswer(s, static_cast<unsigned>(i), answer) < 0)
                return SSH_AUTH_ERROR;
        }
        // Sends the answers stored above and fetches either the verdict or the next round's
        // prompts.
        rc = ssh_userauth_kbdint(s, nullptr, nullptr);
    }
    // Prompts still open after the fourth round count as a refusal, so that callers get a final
    // verdict and never SSH_AUTH_INFO.
    return rc == SSH_AUTH_INFO ? SSH_AUTH_DENIED : rc;
}

}  // namespace

ssh_conn::~ssh_conn() { (void)close(); }

// May be called at any time and repeatedly: each pointer is nulled once freed. The channel has to
// go before the session, because ssh_free releases channels still attached to it and channel_
// would then dangle.
int ssh_conn::close() {
    if (channel_) {
        // Ended in order, so that the server sees the end of the conversation rather
        // than a connection reset.
        if (ssh_channel_is_open(channel_)) {
            ssh_channel_send_eof(channel_);
            ssh_channel_close(channel_);
        }
        ssh_channel_free(channel_);
        channel_ = nullptr;
    }
    if (session_) {
        ssh_disconnect(session_);
        ssh_free(session_);
        session_ = nullptr;
    }
    return 0;
}

// Copied into a string because libssh's text lives inside the session and changes with its next
// error.
std::string ssh_conn::session_error() const {
    return session_ ? std::string(ssh_get_error(session_)) : std::string("No SSH session");
}

// DRIVER_OK means the sftp subsystem is running and send() and receive() may be used. Not every
// failure reaches events.warning: lookup, TCP and login failures are told through error_ and the
// return code alone, so the caller has to report those.
int ssh_conn::open(const session_params& params, const net_callbacks& events) {
    (void)close();
    session_ = ssh_new();
    if (!session_) {
        error_ = "Could not start an SSH session";
        return DRIVER_CONNECT_FAILED;
    }
    const ssh_settings& ssh = params.ssh;
    const host_spec& server = params.server;
    if (events.connection_status) events.connection_status(conn_lookup);
    // The user's ~/.ssh is the one of HOME, as for the run-control file; libssh alone
    // would take the password database's home.
    if (!ssh.ssh_dir.empty()) ssh_options_set(session_, SSH_OPTIONS_SSH_DIR, ssh.ssh_dir.c_str());
    // Must come before the config is parsed, since Host blocks are matched against this name; the
    // directory set above must too, as the user's config is looked for there.
    ssh_options_set(session_, SSH_OPTIONS_HOST, server.hostname.c_str());
    // ~/.ssh/config, then /etc/ssh/ssh_config: a Host alias, IdentityFile, ProxyCommand or
    // ProxyJump apply. What the site itself says (user, port) is set after, so it wins.
    if (ssh_options_parse_config(session_, nullptr) != 0)
        debug_trace(DBG_SSH, "SSH: could not read ssh_config: %s\n", session_error().c_str());
    ssh_options_set(session_, SSH_OPTIONS_USER, server.username.c_str());
    const int port = server.port;
    ssh_options_set(session_, SSH_OPTIONS_PORT, &port);
    // libssh takes these values by pointer and expects a fixed type for each option: int for the
    // port, long for the timeout, which is in seconds.
    long timeout = NET_READ_TIMEOUT;
    ssh_options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    if (ssh.known_hosts) ssh_options_set(session_, SSH_OPTIONS_KNOWNHOSTS, ssh.known_hosts->c_str());

    // The config may have replaced the name: a site with host "build" and a HostName of
    // "build.internal" has to be resolved as the latter. Without an answer the site's own name is
    // used.
    libssh_text host_text;
    (void)ssh_options_get(session_, SSH_OPTIONS_HOST, &host_text.p);
    const std::string host = host_text.p ? host_text.str() : server.hostname;
    libssh_text proxy;
    // "none" is how ssh_config switches a proxy off. With a real proxy libssh starts the command
    // itself in ssh_connect, and the name is not resolved here, as perhaps only the proxy's side
    // knows it.
    const bool proxied = ssh_options_get(session_, SSH_OPTIONS_PROXYCOMMAND, &proxy.p) == SSH_OK &&
                         proxy.p && *proxy.p && std::strcmp(proxy.p, "none") != 0;
    if (proxied) {
        debug_trace(DBG_SSH, "SSH: connecting through ProxyCommand %s\n", proxy.p);
        if (events.connection_status) events.connection_status(conn_connecting);
    } else {
        // The socket layer connects (every address of the name, raced), and libssh
        // takes the connected socket over.
        std::vector<net_address> addrs;
        if (net_resolve(host, addrs) != 0) {
            error_ = "Could not resolve " + host;
            return DRIVER_LOOKUP_FAILED;
        }
        if (events.connection_status) events.connection_status(conn_connecting);
        std::unique_ptr<net_transport> t = net_connect(addrs, port);
        auto* tcp = dynamic_cast<tcp_transport*>(t.get());
        // One test for two cases: the cast gives null when there is no transport and also when it
        // is of another kind, which has no socket to give up.
        if (!tcp) {
            error_ = "Could not connect to " + host;
            return DRIVER_CONNECT_FAILED;
        }
        unique_fd fd = tcp->release();
        // SFTP requests are small and each waits for its answer: Nagle's algorithm would
        // hold every second one back for a round trip.
        int one = 1;
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // From here on the descriptor belongs to the session and is no longer closed by unique_fd.
        // With SSH_OPTIONS_FD set, ssh_connect skips its own connecting and starts the SSH
        // handshake on this socket.
        socket_t raw = fd.release();
        ssh_options_set(session_, SSH_OPTIONS_FD, &raw);
    }
    // Success means the key exchange is finished, not that the server is the expected one;
    // check_host_key decides that.
    if (ssh_connect(session_) != SSH_OK) {
        error_ = session_error();
        debug_trace(DBG_SSH, "SSH: connection failed: %s\n", error_.c_str());
        if (events.warning) events.warning("SSH: " + error_);
        // sshd drops connections beyond MaxStartups before it says anything: like FTP's
        // 421, another try later may get in.
        const bool dropped = error_.find("closed") != std::string::npos ||
                             error_.find("disconnect") != std::string::npos ||
                             error_.find("reset") != std::string::npos;
        // A message such as "Connection reset by peer" gives DRIVER_TOO_MANY, a timeout
        // DRIVER_CONNECT_FAILED. A pending signal rules out the former, so that an interrupted
        // connection is not taken for a busy server.
        return dropped && !signal_pending() ? DRIVER_TOO_MANY : DRIVER_CONNECT_FAILED;
    }
    const char* banner = ssh_get_serverbanner(session_);
    openssh_ = banner && std::strstr(banner, "OpenSSH") != nullptr;
    debug_trace(DBG_SSH, "SSH: connected to %s (%s)\n", host_label(host, port).c_str(),
                banner ? banner : "");
    if (events.connection_status) events.connection_status(conn_connected);
    // The order matters: log_in sends the password, so a server whose key was not accepted must
    // not get that far.
    if (int r = check_host_key(params, events); r != DRIVER_OK) return r;
    if (int r = log_in(params); r != DRIVER_OK) return r;

    // The tests stop at the first failure. A channel that was created but got no subsystem stays
    // in channel_ until close() frees it.
    channel_ = ssh_channel_new(session_);
    if (!channel_ || ssh_channel_open_session(channel_) != SSH_OK ||
        ssh_channel_request_subsystem(channel_, "sftp") != SSH_OK) {
        error_ = "The server offers no SFTP: " + session_error();
        if (events.warning) events.warning(error_);
        return DRIVER_CONNECT_FAILED;
    }
    debug_trace(DBG_SSH, "SSH: sftp subsystem started\n");
    return DRIVER_OK;
}

// Decides whether the server's key is acceptable, asking the pins first, then known_hosts, and for
// a host without an entry the accept_new setting. Anything but DRIVER_OK must end the connection
// before login.
int ssh_conn::check_host_key(const session_params& params, const net_callbacks& events) {
    const ssh_settings& ssh = params.ssh;
    ssh_key raw = nullptr;
    if (ssh_get_server_publickey(session_, &raw) != SSH_OK) {
        error_ = "No host key from the server";
        return DRIVER_CONNECT_FAILED;
    }
    // Takes ownership at once, so that the early returns below free the key.
    unique_key key(raw);
    unsigned char* hash = nullptr;
    std::size_t hash_len = 0;
    if (ssh_get_publickey_hash(key.get(), SSH_PUBLICKEY_HASH_SHA256, &hash, &hash_len) != 0) {
        error_ = "Could not hash the host key";
        return DRIVER_CONNECT_FAILED;
    }
    libssh_text fp;
    fp.p = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hash_len);
    ssh_clean_pubkey_hash(&hash);
    const std::string fingerprint = fp.str();
    const char* type_text = ssh_key_type_to_char(ssh_key_type(key.get()));
    const std::string type = type_text ? type_text : "unknown";
    const std::string who = host_label(params.server.hostname, params.server.port);
    debug_trace(DBG_SSH, "SSH: host key %s %s\n", type.c_str(), fingerprint.c_str());

    // Pins, when given, decide alone: the known_hosts files are not asked.
    if (!ssh.hostkey_pins.empty()) {
        for (const auto& pin : ssh.hostkey_pins) {
            // An exact text comparison: a pin has to be written as libssh prints the fingerprint,
            // with the "SHA256:" prefix and in the same case.
            if (pin == fingerprint) {
                debug_trace(DBG_SSH, "SSH: host key matches ssh-hostkey %s\n", pin.c_str());
                return DRIVER_OK;
            }
        }
        error_ = "The host key of " + who + " (" + type + " " + fingerprint +
                 ") matches no ssh-hostkey of site `" + params.site_name + "'.";
        if (events.warning) events.warning(error_);
        return DRIVER_CONNECT_FAILED;
    }

    const std::string file = ssh.known_hosts ? *ssh.known_hosts : "~/.ssh/known_hosts";
    switch (ssh_session_is_known_server(session_)) {
        case SSH_KNOWN_HOSTS_OK:
            debug_trace(DBG_SSH, "SSH: host key found in known_hosts\n");
            return DRIVER_OK;
        case SSH_KNOWN_HOSTS_CHANGED:
        // OTHER means that known_hosts has a key of a different type for this host. It is refused
        // like a changed key, and accept_new, looked at only after the switch, cannot override
        // either.
        case SSH_KNOWN_HOSTS_OTHER:
            error_ = "WARNING: THE HOST KEY OF " + who + " HAS CHANGED!\n"
                     "The server now shows " + type + " " + fingerprint +
                     ", which is not the key known for it in " + file +
                     ".\nSomeone may be intercepting the connection, or the server's key was "
                     "replaced.\nNothing was sent. If the change is expected, remove the old "
                     "key from " + file + " (ssh-keygen -R \"" + who + "\"" +
                     (ssh.known_hosts ? " -f " + file : std::string()) + ").";
            if (events.warning) events.warning(error_);
            return DRIVER_CONNECT_FAILED;
        // NOT_FOUND is a missing known_hosts file, UNKNOWN a file without this host. Both are a
        // first contact and go on below.
        case SSH_KNOWN_HOSTS_NOT_FOUND:
        case SSH_KNOWN_HOSTS_UNKNOWN:
            break;
        default:
            error_ = "Could not read the known hosts (" + file + "): " + session_error();
            if (events.warning) events.warning(error_);
            return DRIVER_CONNECT_FAILED;
    }
    // Only the message at the end uses this line. The trailing newline is cut so that it fits into
    // the text; if the export fails the entry is just empty.
    libssh_text line;
    (void)ssh_session_export_known_hosts_entry(session_, &line.p);
    std::string entry = line.str();
    while (!entry.empty() && entry.back() == '\n') entry.pop_back();
    // A key that cannot be stored fails the connection, although it would have been accepted. When
    // it is stored, the warning callback serves as a notice and the result is still DRIVER_OK.
    if (ssh.accept_new) {
        if (ssh_session_update_known_hosts(session_) != SSH_OK) {
            error_ = "Could not add the host key of " + who + " to " + file + ": " +
                     session_error();
            if (events.warning) events.warning(error_);
            return DRIVER_CONNECT_FAILED;
        }
        if (events.warning)
            events.warning("Added the host key of " + who + " (" + type + " " + fingerprint +
                           ") to " + file + ".");
        return DRIVER_OK;
    }
    error_ = "The host key of " + who + " is not known: " + type + " " + fingerprint +
             ".\nIf it is the server's, add this line to site `" + params.site_name +
             "':\n  ssh-hostkey " + fingerprint + "\nor this line to " + file + ":\n  " + entry;
    if (events.warning) events.warning(error_);
    return DRIVER_CONNECT_FAILED;
}

// Tries public keys, then the password, then keyboard-interactive, each only if the server lists
// it, and stops at the first success. An empty password skips the last two.
int ssh_conn::log_in(const session_params& params) {
    const ssh_settings& ssh = params.ssh;
    const std::string& password = params.server.password;
    // The "none" request has to come first: the server's reply to it carries the list of methods
    // that ssh_userauth_list returns. A server that needs no login accepts right here.
    int rc = ssh_userauth_none(session_, nullptr);
    if (rc == SSH_AUTH_SUCCESS) return DRIVER_OK;
    if (rc == SSH_AUTH_ERROR) {
        error_ = session_error();
        return DRIVER_LOGIN_FAILED;
    }
    const int methods = ssh_userauth_list(session_, nullptr);
    debug_trace(DBG_SSH, "SSH: the server takes%s%s%s\n",
                methods & SSH_AUTH_METHOD_PUBLICKEY ? " publickey" : "",
                methods & SSH_AUTH_METHOD_PASSWORD ? " password" : "",
                methods & SSH_AUTH_METHOD_INTERACTIVE ? " keyboard-interactive" : "");
    const char* passphrase = ssh.key_passphrase ? ssh.key_passphrase->c_str() : nullptr;
    if (methods & SSH_AUTH_METHOD_PUBLICKEY) {
        // A key named by the site replaces the automatic search: the agent's keys are tried first
        // if SSH_AUTH_SOCK is set, then that one file.
        if (ssh.key) {
            if (const char* sock = std::getenv("SSH_AUTH_SOCK"); sock && *sock) {
                rc = ssh_userauth_agent(session_, nullptr);
                debug_trace(DBG_SSH, "SSH: keys of ssh-agent: %s\n", auth_verdict(rc));
                if (rc == SSH_AUTH_SUCCESS) return DRIVER_OK;
            }
            ssh_key raw = nullptr;
            // An unreadable key is not fatal. rc keeps the verdict of the step before, and after a
            // plain refusal the password methods still get their turn.
            if (ssh_pki_import_privkey_file(ssh.key->c_str(), passphrase, nullptr, nullptr,
                                            &raw) != SSH_OK) {
                debug_trace(DBG_SSH, "SSH: could not read the key %s (or its passphrase is "
                            "wrong)\n", ssh.key->c_str());
            } else {
                unique_key key(raw);
                rc = ssh_userauth_publickey(session_, nullptr, key.get());
                debug_trace(DBG_SSH, "SSH: key %s: %s\n", ssh.key->c_str(), auth_verdict(rc));
                if (rc == SSH_AUTH_SUCCESS) return DRIVER_OK;
            }
        } else {
            // ssh-agent's keys, then those ssh_config names (or the default id_* files).
            rc = ssh_userauth_publickey_auto(session_, nullptr, passphrase);
            debug_trace(DBG_SSH, "SSH: keys of ssh-agent and ssh_config: %s\n",
                        auth_verdict(rc));
            if (rc == SSH_AUTH_SUCCESS) return DRIVER_OK;
        }
        // Only an error ends the login here. A refusal goes on to the password, and so does
        // SSH_AUTH_PARTIAL, where the key was accepted but the server wants a further method.
        if (rc == SSH_AUTH_ERROR) {
            error_ = session_error();
            return DRIVER_LOGIN_FAILED;
        }
    }
    if (!password.empty() && (methods & SSH_AUTH_METHOD_PASSWORD)) {
        rc = ssh_userauth_password(session_, nullptr, password.c_str());
        debug_trace(DBG_SSH, "SSH: password: %s\n", auth_verdict(rc));
        if (rc == SSH_AUTH_SUCCESS) return DRIVER_OK;
    }
    // Also reached after a refused password, since some servers take the same password only
    // through prompts. After an error in the password step there is no point in asking again.
    if (!password.empty() && (methods & SSH_AUTH_METHOD_INTERACTIVE) && rc != SSH_AUTH_ERROR) {
        rc = kbdint_login(session_, password);
        debug_trace(DBG_SSH, "SSH: keyboard-interactive: %s\n", auth_verdict(rc));
        if (rc == SSH_AUTH_SUCCESS) return DRIVER_OK;
    }
    error_ = rc == SSH_AUTH_ERROR ? session_error() : "The server refused every login offered";
    return DRIVER_LOGIN_FAILED;
}

// Returns 0 once all bytes are handed to libssh, and at once for empty input. After -1 a part may
// already have gone out, so the same bytes must not simply be sent again.
int ssh_conn::send(std::string_view bytes) {
    if (!channel_) return -1;
    std::size_t off = 0;
    while (off < bytes.size()) {
        if (signal_pending()) {
            error_ = "Interrupted";
            return -1;
        }
        // libssh waits for the server's window itself, reading what arrives meanwhile.
        const auto piece = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size() - off, 1 << 20));
        // Pieces of at most 1 MiB let the loop look for a signal in between: 2.5 MiB take three
        // writes if each is taken whole. A shorter write is continued from off.
        int n = ssh_channel_write(channel_, bytes.data() + off, piece);
        if (n < 0) {
            error_ = session_error();
            return -1;
        }
        off += static_cast<std::size_t>(n);
    }
    return 0;
}

// Returns the number of bytes read, 0 when nothing came within timeout_ms, or -1 when the channel
// has ended or failed. A timeout of 0 only looks at what is there without waiting. It may return
// fewer bytes than len, so callers have to put messages together themselves.
long ssh_conn::receive(char* buf, std::size_t len, int timeout_ms) {
    if (!channel_) return -1;
    const auto want = static_cast<std::uint32_t>(std::min<std::size_t>(len, 1 << 20));
    int n = timeout_ms == 0 ? ssh_channel_read_nonblocking(channel_, buf, want, 0)
                            : ssh_channel_read_timeout(channel_, buf, want, 0, timeout_ms);
    if (n > 0) return n;
    // A read of 0 bytes can mean a timeout or the end of the channel; only the EOF test tells them
    // apart.
    if (n == 0 && !ssh_channel_is_eof(channel_)) return 0;
    error_ = n == 0 || n == SSH_EOF ? "The server closed the SFTP channel" : session_error();
    return -1;
}
