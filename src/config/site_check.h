#pragma once

#include <optional>
#include <string>

struct site;

// Site check results.
constexpr int site_no_server = 921;
constexpr int site_no_username = 922;
constexpr int site_no_password = 923;
constexpr int site_no_remote = 924;
constexpr int site_no_local = 925;
constexpr int site_local_unreadable = 926;
constexpr int site_no_symlinks = 928;
constexpr int site_no_relative_remote = 929;
constexpr int site_no_home = 930;
constexpr int site_unsupported = 931;
// TLS settings on a site whose protocol does not use TLS.
constexpr int site_tls_ca_without_tls = 932;
constexpr int site_tls_pin_without_tls = 933;
constexpr int site_tls_noverify_without_tls = 934;
// A proxy the site cannot use: FTP never goes through one, and a proxy needs its port.
constexpr int site_proxy_without_dav = 935;
constexpr int site_proxy_without_port = 936;
// An ssh-* setting on a site whose protocol is not SFTP.
constexpr int site_ssh_without_sftp = 941;

/// Checks that the definition is complete and its driver can serve it, and completes it
/// (password from its other sources or netrc, roots, port). 0, one of the codes above, or
/// one of the password sources' codes (config/site_secrets.h).
[[nodiscard]] int site_check(site& s);
/// Password of the netrc entry that applies to host and user, or none.
std::optional<std::string> netrc_password(const std::string& host, const std::string& user);
