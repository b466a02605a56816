#pragma once

// Real SFTP servers for the tests, each started at most once per test process on loopback
// from a generated config and stopped when the process ends:
// - "openssh": OpenSSH's sshd (unpacked privately from the .debs in
//   /var/cache/parvolen-peers) with internal-sftp, run as an unprivileged user it alone
//   logs in, by key; on 127.0.0.1 and ::1.
// - "openssh-restricted": the same with internal-sftp refusing posix-rename, SETSTAT and
//   FSETSTAT (as restricted hosting does), and a umask of 027.
// - "openssh-rsa": the same with an RSA host key only.
// - "rclone": rclone serve sftp, another implementation, with password and key logins.
// - "proftpd": proftpd's mod_sftp (unpacked like sshd), a virtual user chrooted in the
//   served directory, with password and key logins; "proftpd-kbdint": a system user
//   logged in through PAM by keyboard-interactive only.

#include <memory>
#include <string>

#include "test_util.h"

struct ssh_server {
    std::string name;
    int port = 0;       // on 127.0.0.1 (and on ::1 when ipv6)
    bool ipv6 = false;
    std::string user;
    std::string password;  // empty when the server takes keys only
    std::string root;      // the local directory the sites live in (absolute on the server)
    bool absolute_root = true;  // remote paths are the local paths (else below root as "/")
    uid_t uid = 0;  // the owner of files the server writes
    gid_t gid = 0;
    std::string host_key;       // the server's public host key: "ssh-ed25519 AAAA..."
    std::string host_key_file;  // its .pub file
    std::string log;            // the server's log file
    std::unique_ptr<temp_dir> config_dir;
    std::unique_ptr<temp_dir> served;
    child_process process;  // last: the server stops before its directories go

    /// A new empty directory for one site: the remote path to name in the site, and its
    /// local path.
    std::string make_area(const std::string& tag, std::string* local);
    /// The known_hosts line for the server at host (OpenSSH's "[host]:port" form).
    std::string known_hosts_line(const std::string& host = "127.0.0.1") const;
};

/// The client keys every server accepts: a plain ed25519 key, an RSA key in PEM form and
/// an ed25519 key in OpenSSH's own format, both encrypted with SSH_TEST_PASSPHRASE. Made
/// once per process.
struct ssh_client_keys {
    std::string plain;      // private key file
    std::string encrypted;  // private key file (PEM)
    std::string encrypted_openssh;  // private key file (OpenSSH format, bcrypt KDF)
};
extern const char* const SSH_TEST_PASSPHRASE;
const ssh_client_keys* ssh_test_keys(std::string* why);

/// The running server of that kind, started on first use; nullptr (with the reason in
/// *why) when it cannot run here.
ssh_server* ssh_server_get(const std::string& kind, std::string* why);

/// The SHA256 fingerprint of a public key file, as ssh-keygen -l prints it ("SHA256:...").
std::string ssh_fingerprint(const std::string& pub_file);

#define SSH_SERVER_OR_SKIP(var, kind)                              \
    std::string var##_why;                                         \
    ssh_server* var = ssh_server_get(kind, &var##_why);            \
    if (!var) {                                                    \
        if (peers_required()) FAIL() << kind << ": " << var##_why; \
        GTEST_SKIP() << kind << ": " << var##_why;                 \
    }
