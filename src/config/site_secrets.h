#pragma once

// Passwords that the run-control file does not hold itself: taken from an environment
// variable ("password-env NAME") or from the first line of a private file
// ("password-file PATH"), for the server and for the proxy alike.

#include <string>

struct site;

// Results of secret_from_env and secret_from_file.
constexpr int SECRET_OK = 0;
constexpr int SECRET_UNSET = 1;       // the variable is unset or empty
constexpr int SECRET_UNREADABLE = 2;  // the file cannot be opened or read (see the error)
constexpr int SECRET_EXPOSED = 3;     // the file's group or other users have any access to it
constexpr int SECRET_EMPTY = 4;       // the file's first line is empty

/// The value of the environment variable name into out: SECRET_OK or SECRET_UNSET.
[[nodiscard]] int secret_from_env(const std::string& name, std::string& out);
/// The first line of the file at path, without its line end (LF or CR LF), into out.
/// SECRET_OK; SECRET_UNREADABLE with error set to the system's error; SECRET_EXPOSED when
/// its mode gives the group or others any access (the file is not read then);
/// SECRET_EMPTY.
[[nodiscard]] int secret_from_file(const std::string& path, std::string& out, int& error);

// Site check results of the password sources. Each proxy code is its server code + 1.
constexpr int site_password_sources = 950;  // more than one source for one password
constexpr int site_proxy_password_sources = 951;
constexpr int site_password_env_unset = 952;  // the variable is unset or empty
constexpr int site_proxy_password_env_unset = 953;
constexpr int site_password_file_unreadable = 954;  // check_errno says why; 0: HOME unset
constexpr int site_proxy_password_file_unreadable = 955;
constexpr int site_password_file_exposed = 956;  // open to the group or other users
constexpr int site_proxy_password_file_exposed = 957;
constexpr int site_password_file_empty = 958;
constexpr int site_proxy_password_file_empty = 959;

/// True for the codes above; proxy tells whether the code is about the proxy's password.
bool site_secret_code(int code, bool& proxy);

/// Reads the site's password-env and password-file (and the proxy's) into password and
/// proxy_password. A site names at most one source per password: a password line, a
/// password-env or a password-file; with none, the password may still come from the
/// netrc file later. 0 or one of the codes above (check_errno set for the unreadable
/// ones).
[[nodiscard]] int site_check_secrets(site& s);

/// The absolute path of a password file as written in the run-control file: "~/" becomes
/// the home directory. False when it starts with "~/" and HOME is unset.
bool secret_file_path(const std::string& given, std::string& path);
