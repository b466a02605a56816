#include "config/rc_file.h"

#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "config/startup_paths.h"
#include "net/debug_trace.h"
#include "net/unique_fd.h"
#include "sites/driver.h"
#include "sites/site.h"

int rc_line = 0;
std::string rc_error_context;

namespace {

// The three tokens of one statement. Each may be as long as the line itself.
struct rc_tokens {
    std::string key;
    std::string value;
    std::string value2;
};

enum class tok_state {
    before_key,
    in_key,
    before_value,
    in_plain_value,
    in_quoted_value,
    before_value2,
    in_quoted_value2,
    in_plain_value2,
    escape,
    ignore_rest,
};

// Whitespace as the C locale knows it; every other byte, bytes above 127 included,
// belongs to a word.
bool rc_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits one line into key, value and second value. Quotes are only understood at the
// start of a value; inside a quoted value a backslash takes the next byte literally.
// A "#" outside quotes ends the statement, even in the middle of a word.
rc_tokens rc_tokenize(const char* line) {
    rc_tokens t;
    tok_state state = tok_state::before_key;
    tok_state escaped_from = tok_state::in_quoted_value;
    for (const char* p = line; *p != '\0' && state != tok_state::ignore_rest; ++p) {
        const char c = *p;
        switch (state) {
            case tok_state::before_key:
                if (c == '#') {
                    state = tok_state::ignore_rest;
                } else if (!rc_is_space(c)) {
                    t.key += c;
                    state = tok_state::in_key;
                }
                break;
            case tok_state::in_key:
                if (c == '#') {
                    state = tok_state::ignore_rest;
                } else if (!rc_is_space(c)) {
                    t.key += c;
                } else {
                    state = tok_state::before_value;
                }
                break;
            case tok_state::before_value:
                if (c == '#') {
                    state = tok_state::ignore_rest;
                } else if (c == '"') {
                    state = tok_state::in_quoted_value;
                } else if (!rc_is_space(c)) {
                    t.value += c;
                    state = tok_state::in_plain_value;
                }
                break;
            case tok_state::in_plain_value:
                if (c == '#') {
                    state = tok_state::ignore_rest;
                } else if (!rc_is_space(c)) {
                    t.value += c;
                } else {
                    state = tok_state::before_value2;
                }
                break;
            case tok_state::in_quoted_value:
                if (c == '"') {
                    state = tok_state::before_value2;
                } else if (c == '\\') {
                    escaped_from = tok_state::in_quoted_value;
                    state = tok_state::escape;
                } else {
                    t.value += c;
                }
                break;
            case tok_state::before_value2:
                if (c == '#') {
                    state = tok_state::ignore_rest;
                } else if (c == '"') {
                    state = tok_state::in_quoted_value2;
                } else if (!rc_is_space(c)) {
                    t.value2 += c;
                    state = tok_state::in_plain_value2;
                }
                break;
            case tok_state::in_quoted_value2:
                if (c == '"') {
                    state = tok_state::ignore_rest;
                } else if (c == '\\') {
                    escaped_from = tok_state::in_quoted_value2;
                    state = tok_state::escape;
                } else {
                    t.value2 += c;
                }
                break;
            case tok_state::in_plain_value2:
                if (c == '#' || rc_is_space(c)) {
                    state = tok_state::ignore_rest;
                } else {
                    t.value2 += c;
                }
                break;
            case tok_state::escape:
                (escaped_from == tok_state::in_quoted_value ? t.value : t.value2) += c;
                state = escaped_from;
                break;
            case tok_state::ignore_rest:
                break;
        }
    }
    return t;
}

bool rc_is_password_key(const std::string& key) {
    return key == "password" || key == "proxy-password";
}

// Passwords never reach the trace. Both values of a password line are hidden: a
// password written with a blank and no quotes arrives split over the two.
void rc_trace_tokens(const rc_tokens& t) {
    if (!debug_on(DBG_RCFILE)) return;
    const bool secret = rc_is_password_key(t.key);
    const std::string value = secret ? std::string(t.value.size(), 'x') : t.value;
    const std::string value2 = secret ? std::string(t.value2.size(), 'x') : t.value2;
    debug_trace(DBG_RCFILE, "Key [%s] Value: [%s] Value2: [%s]\n", t.key.c_str(), value.c_str(),
                value2.c_str());
}

// "remote" and "local": "~/" (and only "~/") marks a path below the home directory, which
// the site checks resolve; the stored text always ends in "/". Returns false for "~" not
// followed by "/" ("~user" is not supported).
bool rc_directory_value(const std::string& value, std::optional<std::string>& given,
                        int& home_rel) {
    if (value[0] == '~' && (value.size() < 2 || value[1] != '/')) return false;
    home_rel = value[0] == '~' ? 1 : 0;
    given = value;
    if (given->back() != '/') given->push_back('/');
    return true;
}

// "password-file" and "proxy-password-file": a path, which may start with "~/" like a
// directory value; the site checks resolve it. "~user" is refused here too.
bool rc_file_value(const std::string& value, std::optional<std::string>& given) {
    if (value[0] == '~' && (value.size() < 2 || value[1] != '/')) return false;
    given = value;
    return true;
}

// The system library's atoi: leading blanks and a sign, digits up to the first other byte,
// 0 without digits. Spelt with strtol so that an out-of-range number is defined behaviour
// (it wraps to int as glibc's atoi does).
int rc_atoi(const std::string& value) {
    return static_cast<int>(std::strtol(value.c_str(), nullptr, 10));
}

// "sha256//" and the base64 of 32 bytes, as curl's --pinnedpubkey writes a key hash: 43
// digits and one "=". A mistyped pin is refused here, where the user sees the line, rather
// than at the first connection, where it would only never match. The last digit carries
// two unused bits, which must be zero for the text to be the one the hash gives.
bool rc_pin_value(const std::string& value) {
    static constexpr std::string_view PREFIX = "sha256//";
    static constexpr std::string_view DIGITS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr std::size_t HASH_DIGITS = 43;
    if (value.size() != PREFIX.size() + HASH_DIGITS + 1) return false;
    if (value.compare(0, PREFIX.size(), PREFIX) != 0 || value.back() != '=') return false;
    for (std::size_t i = PREFIX.size(); i < value.size() - 1; ++i) {
        if (DIGITS.find(value[i]) == std::string_view::npos) return false;
    }
    return DIGITS.find(value[value.size() - 2]) % 4 == 0;
}

// "SHA256:" and the unpadded base64 of 32 bytes, as ssh-keygen -l and OpenSSH's messages
// print a host key's fingerprint: 43 digits, the last carrying two unused zero bits.
bool rc_hostkey_value(const std::string& value) {
    static constexpr std::string_view PREFIX = "SHA256:";
    static constexpr std::string_view DIGITS =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    static constexpr std::size_t HASH_DIGITS = 43;
    if (value.size() != PREFIX.size() + HASH_DIGITS) return false;
    if (value.compare(0, PREFIX.size(), PREFIX) != 0) return false;
    for (std::size_t i = PREFIX.size(); i < value.size(); ++i) {
        if (DIGITS.find(value[i]) == std::string_view::npos) return false;
    }
    return DIGITS.find(value.back()) % 4 == 0;
}

// Applies one keyword with its (non-empty) value to the current site. Returns false for
// an unknown keyword or an unknown word after a keyword that takes a fixed set of them.
bool rc_apply(site& s, const std::string& key, const std::string& value) {
    if (key == "server") {
        s.server = value;
    } else if (key == "port") {
        s.port = rc_atoi(value);
    } else if (key == "username") {
        s.username = value;
    } else if (key == "password") {
        s.password = value;
        s.password_in_rc = 1;
    } else if (key == "password-env") {
        s.password_env = value;
    } else if (key == "password-file") {
        return rc_file_value(value, s.password_file);
    } else if (key == "proxy-server") {
        s.proxy_server = value;
    } else if (key == "proxy-port") {
        s.proxy_port = rc_atoi(value);
    } else if (key == "proxy-username") {
        s.proxy_username = value;
    } else if (key == "proxy-password") {
        s.proxy_password = value;
        s.proxy_password_in_rc = 1;
    } else if (key == "proxy-password-env") {
        s.proxy_password_env = value;
    } else if (key == "proxy-password-file") {
        return rc_file_value(value, s.proxy_password_file);
    } else if (key == "url") {
        s.url = value;
    } else if (key == "remote") {
        return rc_directory_value(value, s.remote_root_given, s.remote_home_rel);
    } else if (key == "local") {
        return rc_directory_value(value, s.local_root_given, s.local_home_rel);
    } else if (key == "permissions") {
        if (value == "ignore") {
            s.perms = perms_ignore;
        } else if (value == "exec") {
            s.perms = perms_exec;
        } else if (value == "all") {
            s.perms = perms_all;
        } else {
            return false;
        }
    } else if (key == "symlinks") {
        if (value == "ignore") {
            s.symlinks = sym_ignore;
        } else if (value == "follow") {
            s.symlinks = sym_follow;
        } else if (value == "maintain") {
            s.symlinks = sym_maintain;
        } else {
            return false;
        }
    } else if (key == "exclude") {
        // Newest first: a later pattern is looked at before an earlier one.
        site_exclude ex;
        ex.pattern = value;
        ex.has_slash = value.find('/') != std::string::npos ? 1 : 0;
        s.excludes.insert(s.excludes.begin(), std::move(ex));
    } else if (key == "ascii") {
        // The table is fixed at MAX_ASCII_PATTERNS; one more is a corrupt line rather
        // than a pattern silently dropped.
        if (s.ascii_count >= MAX_ASCII_PATTERNS) return false;
        s.ascii_patterns[static_cast<std::size_t>(s.ascii_count)] = value;
        ++s.ascii_count;
    } else if (key == "protocol") {
        if (value == "ftp") {
            s.protocol = proto_ftp;
            s.tls = tls_off;
        } else if (value == "http") {
            s.protocol = proto_dav;
            s.tls = tls_off;
        } else if (value == "ftps") {
            s.protocol = proto_ftp;
            s.tls = tls_explicit;
        } else if (value == "ftps-implicit") {
            s.protocol = proto_ftp;
            s.tls = tls_implicit;
        } else if (value == "https") {
            s.protocol = proto_dav;
            s.tls = tls_implicit;
        } else if (value == "sftp") {
            s.protocol = proto_sftp;
            s.tls = tls_off;
        } else {
            return false;
        }
    } else if (key == "connections") {
        s.connections = rc_connections_value(value);
        return s.connections != 0;
    } else if (key == "tls-ca") {
        s.tls_ca = value;
    } else if (key == "tls-pin") {
        if (!rc_pin_value(value)) return false;
        s.tls_pins.push_back(value);
    } else if (key == "tls") {
        if (value != "noverify") return false;
        s.tls_noverify = 1;
    } else if (key == "ssh-known-hosts") {
        s.ssh_known_hosts = value;
    } else if (key == "ssh-hostkey") {
        if (value == "accept-new") {
            s.ssh_accept_new = 1;
        } else {
            if (!rc_hostkey_value(value)) return false;
            s.ssh_hostkey_pins.push_back(value);
        }
    } else if (key == "ssh-key") {
        s.ssh_key = value;
    } else if (key == "ssh-key-passphrase-env") {
        s.ssh_key_passphrase_env = value;
    } else if (key == "ftp") {
        if (value == "nopasv") {
            s.ftp_pasv = 0;
        } else if (value == "pipeline") {
            s.ftp_pipeline = 1;
        } else if (value == "nopipeline") {
            s.ftp_pipeline = 0;
        } else {
            return false;
        }
    } else if (key == "remote-state") {
        s.remote_state = 1;
        s.remote_state_path = value;
    } else if (key == "lock") {
        s.lock = 1;
        s.lock_path = value;
    } else if (key == "lock-stale") {
        s.lock_stale_minutes = rc_minutes_value(value);
        return s.lock_stale_minutes != 0;
    } else if (key == "http") {
        if (value == "noexpect") {
            s.http_noexpect = 1;
        } else if (value == "limit") {
            s.http_limit = 1;
        } else {
            return false;
        }
    } else {
        // Includes the flag keywords written with a value ("nodelete yes").
        return false;
    }
    return true;
}

// The keywords that stand alone.
bool rc_apply_flag(site& s, const std::string& key) {
    if (key == "nodelete") {
        s.nodelete = 1;
    } else if (key == "checkmoved") {
        s.checkmoved = 1;
    } else if (key == "nooverwrite") {
        s.nooverwrite = 1;
    } else if (key == "safe-upload") {
        s.safe_upload = 1;
    } else if (key == "checksum") {
        s.checksum = 1;
    } else if (key == "remote-state") {
        s.remote_state = 1;
        s.remote_state_path.reset();
    } else if (key == "lock") {
        s.lock = 1;
        s.lock_path.reset();
    } else {
        return false;
    }
    return true;
}

site& rc_new_site(std::vector<std::unique_ptr<site>>& sites, const std::string& name,
                  const std::string& storage_dir) {
    auto s = std::make_unique<site>();
    s->name = name;
    s->perms = perms_ignore;
    s->symlinks = sym_follow;
    s->protocol = proto_ftp;
    s->ftp_pasv = 1;
    // The name is used as it stands: "a/b" names a file in a subdirectory of the store.
    s->state_path = storage_dir + name;
    sites.push_back(std::move(s));
    return *sites.back();
}

// The text of a corrupt line is shown to the user: a password on it must not be. Everything
// after the keyword of a password line becomes x characters (blanks kept, so the user can
// still see where the values were).
void rc_hide_password(std::string& context) {
    const rc_tokens t = rc_tokenize(context.c_str());
    if (!rc_is_password_key(t.key)) return;
    std::size_t from = context.find(t.key) + t.key.size();
    for (std::size_t i = from; i < context.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(context[i]);
        if (!std::isspace(c)) context[i] = 'x';
    }
}

bool rc_known_keyword(const std::string& key, int takes_value) {
    for (const rc_keyword& k : rc_keywords()) {
        if (key == k.name) return k.takes_value == 2 || k.takes_value == takes_value;
    }
    return false;
}

// Handles one line (or one piece of an over-long line). False when it is not accepted.
bool rc_statement(const char* line, const std::string& storage_dir,
                  std::vector<std::unique_ptr<site>>& sites, site*& current) {
    const rc_tokens t = rc_tokenize(line);
    rc_trace_tokens(t);
    if (t.key.empty()) return true;
    if (!rc_known_keyword(t.key, t.value.empty() ? 0 : 1)) return false;
    if (t.value.empty()) return current != nullptr && rc_apply_flag(*current, t.key);
    if (!t.value2.empty()) return false;
    if (t.key == "site") {
        current = &rc_new_site(sites, t.value, storage_dir);
        return true;
    }
    if (current == nullptr) return false;
    return rc_apply(*current, t.key, t.value);
}

}  // namespace

const std::vector<rc_keyword>& rc_keywords() {
    static const std::vector<rc_keyword> keywords = {
        {"site", 1},                {"server", 1},              {"port", 1},
        {"username", 1},            {"password", 1},            {"password-env", 1},
        {"password-file", 1},       {"proxy-server", 1},        {"proxy-port", 1},
        {"proxy-username", 1},      {"proxy-password", 1},      {"proxy-password-env", 1},
        {"proxy-password-file", 1}, {"url", 1},                 {"remote", 1},
        {"local", 1},               {"permissions", 1},         {"symlinks", 1},
        {"exclude", 1},             {"ascii", 1},               {"protocol", 1},
        {"connections", 1},         {"tls-ca", 1},              {"tls-pin", 1},
        {"tls", 1},                 {"ftp", 1},                 {"http", 1},
        {"nodelete", 0},            {"checkmoved", 0},          {"nooverwrite", 0},
        {"safe-upload", 0},         {"ssh-known-hosts", 1},     {"ssh-hostkey", 1},
        {"ssh-key", 1},             {"ssh-key-passphrase-env", 1},
        {"checksum", 0},            {"remote-state", 2},
        {"lock", 2},                {"lock-stale", 1},
    };
    return keywords;
}

int rc_minutes_value(const std::string& text) {
    // Digits only, 1 to a week: "10m" or "0" is a mistake, not a number to guess at.
    if (text.empty()) return 0;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
        if (n > 7 * 24 * 60) return 0;
    }
    return n;
}

int rc_connections_value(const std::string& text) {
    // Checked digit by digit rather than with strtol: "4x", "+4", " 4" or a number that
    // overflows are typing mistakes the user should hear about, not silently read.
    if (text.empty()) return 0;
    int n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        n = n * 10 + (c - '0');
        if (n > MAX_CONNECTIONS) return 0;
    }
    return n >= MIN_CONNECTIONS ? n : 0;
}

int rc_read_stream(std::FILE* f, const std::string& storage_dir,
                   std::vector<std::unique_ptr<site>>& sites) {
    rc_line = 0;
    rc_error_context.clear();
    site* current = nullptr;
    // fgets with this buffer is the line reader on purpose: a line longer than
    // RC_LINE_MAX - 1 bytes is taken in pieces, each handled and counted as a line.
    std::array<char, RC_LINE_MAX> buf;
    while (std::fgets(buf.data(), static_cast<int>(buf.size()), f) != nullptr) {
        ++rc_line;
        // fgets always terminates the buffer; a NUL byte inside the line ends its text.
        const char* line = buf.data();
        const std::size_t len = std::strcspn(line, "\n");
        rc_error_context.assign(line, len);
        if (!rc_statement(line, storage_dir, sites, current)) {
            rc_hide_password(rc_error_context);
            return rc_corrupt;
        }
    }
    return 0;
}

int rc_read_sites(const std::optional<std::string>& rcfile_path, const std::string& storage_dir,
                  std::vector<std::unique_ptr<site>>& sites) {
    if (!rcfile_path) return rc_open_failed;
    unique_file f{std::fopen(rcfile_path->c_str(), "r")};
    if (!f) return rc_open_failed;
    const int status = rc_read_stream(f.get(), storage_dir, sites);
    // fgets gives up on a read error just as at the end of the file (a directory opens
    // but cannot be read): that is a file we could not read, not an empty one.
    if (status == 0 && std::ferror(f.get())) return rc_open_failed;
    return status;
}
