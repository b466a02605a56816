#pragma once

// One SSH connection with the "sftp" subsystem open on a channel: connecting (through the
// socket layer's address race, or the ProxyCommand ssh_config names), the host key check,
// the login, and the channel's byte stream for the SFTP conversation. libssh stays inside
// this file's implementation.

#include <string>
#include <string_view>

#include "net/net_events.h"
#include "sites/remote_session.h"
#include "ssh/sftp_client.h"

struct ssh_session_struct;
struct ssh_channel_struct;

class ssh_conn final : public sftp_transport {
public:
    ssh_conn() = default;
    ~ssh_conn() override;
    ssh_conn(const ssh_conn&) = delete;
    ssh_conn& operator=(const ssh_conn&) = delete;

    /// Connects, checks the host key, logs in and opens the subsystem. DRIVER_OK, or
    /// DRIVER_LOOKUP_FAILED, DRIVER_CONNECT_FAILED (host key refusals included: the reason
    /// goes to events.warning), DRIVER_LOGIN_FAILED, DRIVER_TOO_MANY (the server dropped
    /// the connection before the login, as sshd's MaxStartups does).
    [[nodiscard]] int open(const session_params& params, const net_callbacks& events);
    /// Closes the channel and the connection. 0.
    int close();

    int send(std::string_view bytes) override;
    long receive(char* buf, std::size_t len, int timeout_ms) override;
    std::string error() const override { return error_; }

    /// OpenSSH's server takes SYMLINK's two paths in the reverse order of the draft.
    bool server_is_openssh() const { return openssh_; }

private:
    int check_host_key(const session_params& params, const net_callbacks& events);
    int log_in(const session_params& params);
    std::string session_error() const;

    ssh_session_struct* session_ = nullptr;
    ssh_channel_struct* channel_ = nullptr;
    std::string error_;
    bool openssh_ = false;
};
