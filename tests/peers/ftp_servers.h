#pragma once

// Real FTP servers for the tests: vsftpd (installed as a package) and pure-ftpd (unpacked
// privately from the .debs in /var/cache/parvolen-peers), each started at most once per
// test process on 127.0.0.1 from a generated config, serving a fresh temporary directory
// as "/" to one user, and stopped when the process ends. Both need root: vsftpd logs a
// system user in through PAM, pure-ftpd chroots its virtual user.

#include <memory>
#include <string>

#include "test_util.h"

struct ftp_server {
    std::string name;  // the kind: "vsftpd", "pure-ftpd", or one of their TLS forms
    int port = 0;      // on 127.0.0.1, and for plain vsftpd on ::1 as well
    bool ipv6 = false;  // also serves the same tree at [::1]:port
    std::string user;
    std::string password;
    std::string root;  // the local directory the server shows as "/"
    uid_t uid = 0;     // the owner of files the server writes
    gid_t gid = 0;
    std::unique_ptr<temp_dir> config_dir;
    std::unique_ptr<temp_dir> served;
    child_process process6;  // vsftpd's second instance, on ::1
    child_process process;   // last: the server stops before its directories go

    /// A new empty directory below the served root, owned by the server's user: its
    /// remote name ("/name/") and its local path.
    std::string make_area(const std::string& tag, std::string* local);
};

/// The running server of that kind ("vsftpd", "pure-ftpd"; "pure-ftpd-capped", which lets
/// only two connections in at once; "vsftpd-norecurse", which ignores "LIST -R" as Debian's
/// default configuration does; "pure-ftpd-shallow", whose recursive listings stop after 8
/// entries or 2 levels; "proftpd", which refuses to overwrite a file; over TLS with the test
/// authority's "server" certificate: "vsftpd-ftps", "vsftpd-ftps-implicit", "pure-ftpd-ftps"),
/// started on first use; nullptr (with the reason in *why) when it cannot run here.
ftp_server* ftp_server_get(const std::string& kind, std::string* why);

/// In a test body: the server, or the test is skipped (failed when peers are required).
#define FTP_SERVER_OR_SKIP(var, kind)                              \
    std::string var##_why;                                         \
    ftp_server* var = ftp_server_get(kind, &var##_why);            \
    if (!var) {                                                    \
        if (peers_required()) FAIL() << kind << ": " << var##_why; \
        GTEST_SKIP() << kind << ": " << var##_why;                 \
    }

/// In a test body: skipped (failed when peers are required) unless the server also
/// listens on ::1.
#define FTP_SERVER_IPV6_OR_SKIP(var)                                      \
    if (!var->ipv6) {                                                     \
        if (peers_required()) FAIL() << var->name << ": no IPv6 listener"; \
        GTEST_SKIP() << var->name << ": no IPv6 listener";                \
    }

/// Gives the whole tree below path to the server's user (files written by the test).
void ftp_server_chown(const ftp_server& s, const std::string& path);
