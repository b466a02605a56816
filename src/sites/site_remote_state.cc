/*
 * Builds and checks the one-line header in front of a site's state text, and moves such text to
 * and from the server. Going out, the header is computed from the site and the body, the text is
 * written to a local temporary file, sent under a second remote name and renamed over the target.
 * Coming back, the file is fetched into a local temporary, read into a string, and accepted only
 * after the header parses, the line count and digest agree, and server, port and root match the
 * site. The checks hand back views into the caller's text, so that string must outlive the body.
 */
#include "sites/site_remote_state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>
#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <vector>

#include "net/unique_fd.h"
#include "sites/remote_session.h"
#include "sites/site_hash.h"

namespace {

constexpr std::string_view MAGIC = "parvolen-state";
// A header is short; anything longer before its LF is not one.
constexpr std::size_t HEADER_MAX = 16384;

content_hash sha256_of(std::string_view text) {
    content_hash h;
    unsigned int length = 0;
    // known is set only when the digest succeeded at full length, so a failed computation stays
    // marked as unknown.
    if (EVP_Digest(text.data(), text.size(), h.bytes.data(), &length, EVP_sha256(), nullptr) ==
            1 &&
        length == h.bytes.size())
        h.known = 1;
    return h;
}

// Counts LFs, so a last line without one is not counted: "a\nb" gives 1.
long long count_lines(std::string_view body) {
    return static_cast<long long>(std::count(body.begin(), body.end(), '\n'));
}

// A fresh empty file beside the local state file (same storage directory), removed again
// on destruction.
class local_temp {
public:
    explicit local_temp(const std::string& state_path) {
        std::size_t slash = state_path.rfind('/');
        // The name keeps the state file's directory: "/var/a/state" gives
        // "/var/a/.parvolen-remote-XXXXXX", and a bare "state" gives "./.parvolen-remote-XXXXXX".
        path_ = (slash == std::string::npos ? std::string("./") : state_path.substr(0, slash + 1)) +
                ".parvolen-remote-XXXXXX";
        // mkstemp overwrites the six X's in place, so path_ holds the real name afterwards. On
        // failure path_ is emptied, which is how callers detect it and what keeps the destructor
        // from unlinking anything.
        fd_.reset(::mkstemp(path_.data()));
        if (!fd_) path_.clear();
    }
    ~local_temp() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    // A copy would unlink the same path a second time.
    local_temp(const local_temp&) = delete;
    local_temp& operator=(const local_temp&) = delete;
    const std::string& path() const { return path_; }
    int fd() const { return fd_.get(); }

private:
    std::string path_;
    unique_fd fd_;
};

std::string system_text(const std::string& what, int err) { return what + ": " + std::strerror(err); }

}  // namespace

std::string field_escape(const std::string& value) {
    std::string out;
    for (char c : value) {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test for blanks;
        // as unsigned they go through unescaped, so UTF-8 text stays as it is. "a b%" becomes
        // "a%20b%25".
        unsigned char u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || c == '%') {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", u);
            out += buf;
        } else {
            out += c;
        }
    }
    return out;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// On false, out holds whatever was decoded before the broken escape. Bytes that field_escape would
// have escaped are accepted raw.
bool field_unescape(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist: in "%41" the last index is 2 and passes, while "%4" fails here
        // before text[i + 2] is read.
        if (i + 2 >= text.size()) return false;
        int hi = hex_digit(text[i + 1]);
        int lo = hex_digit(text[i + 2]);
        if (hi < 0 || lo < 0) return false;
        out += static_cast<char>(hi << 4 | lo);
        i += 2;
    }
    return true;
}

bool field_count(std::string_view text, long long& out) {
    // Eighteen digits always fit in a long long, so the sum below cannot overflow. out is written
    // only on success.
    if (text.empty() || text.size() > 18) return false;
    long long n = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + (c - '0');
    }
    out = n;
    return true;
}

std::string remote_state_path(const site& s) {
    if (!s.remote_state_path) return s.remote_root + REMOTE_STATE_NAME;
    const std::string& given = *s.remote_state_path;
    if (!given.empty() && given[0] == '/') return given;
    // No '/' is inserted, so remote_root has to end in one: "/www/" and "state/x" give
    // "/www/state/x".
    return s.remote_root + given;
}

// "/www/.htparvolen-state" gives "/www/.htparvolen-tmp..htparvolen-state". The result is always
// longer than path, so the two never coincide.
std::string remote_state_temp_path(const std::string& path) {
    std::size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // Still a ".ht" name, so stock Apache does not serve the copy while it is being sent.
    return dir + ".htparvolen-tmp." + name;
}

std::string state_header_text(const site& s, long long generation, std::string_view body) {
    std::string line(MAGIC);
    line += ' ' + std::to_string(STATE_HEADER_VERSION);
    // A site without a server writes an empty value; remote_state_check substitutes the same empty
    // string, so the two still match.
    line += " server=" + field_escape(s.server.value_or(std::string()));
    line += " port=" + std::to_string(s.port);
    line += " root=" + field_escape(s.remote_root);
    line += " generation=" + std::to_string(generation);
    line += " records=" + std::to_string(count_lines(body));
    // The digits go out without HASH_PREFIX; state_header_split puts it back before parsing.
    line += " sha256=" + site_hash_text(sha256_of(body)).substr(HASH_PREFIX.size());
    line += '\n';
    return line;
}

// header is reset first and filled as fields are read, so after a failure it may be partly set.
int state_header_split(std::string_view text, state_header& header, std::string_view& body) {
    header = state_header{};
    std::size_t lf = text.find('\n');
    if (text.substr(0, MAGIC.size() + 1) != std::string(MAGIC) + " ") return rstate_not_header;
    // The magic word matched but no LF came: a short text is taken for a header cut off in
    // transfer, a long one for something else.
    if (lf == std::string_view::npos) return text.size() < HEADER_MAX ? rstate_torn : rstate_not_header;
    if (lf > HEADER_MAX) return rstate_not_header;
    std::string_view line = text.substr(0, lf);
    std::vector<std::string_view> fields;
    // The "<=" makes a trailing blank yield an empty last field, which is then refused for having
    // no '='. Doubled blanks fail the same way.
    for (std::size_t pos = 0; pos <= line.size();) {
        std::size_t sp = line.find(' ', pos);
        if (sp == std::string_view::npos) sp = line.size();
        fields.push_back(line.substr(pos, sp - pos));
        pos = sp + 1;
    }
    long long version = 0;
    if (fields.size() < 2 || !field_count(fields[1], version) || version < 1)
        return rstate_not_header;
    // Decided before the remaining fields are looked at, since a later version may hold keys that
    // would be refused below.
    if (version > STATE_HEADER_VERSION) return rstate_newer_format;
    header.version = static_cast<int>(version);
    bool have_server = false, have_port = false, have_root = false, have_generation = false,
         have_records = false, have_hash = false;
    for (std::size_t i = 2; i < fields.size(); ++i) {
        std::string_view f = fields[i];
        std::size_t eq = f.find('=');
        if (eq == std::string_view::npos) return rstate_not_header;
        std::string_view key = f.substr(0, eq), value = f.substr(eq + 1);
        long long n = 0;
        // Points at the flag of the key just read, so one test after the chain refuses any
        // repeated key. Order of keys does not matter.
        bool* seen = nullptr;
        bool ok = true;
        if (key == "server") {
            seen = &have_server;
            ok = field_unescape(value, header.server);
        } else if (key == "port") {
            seen = &have_port;
            ok = field_count(value, n) && n <= 65535;
            header.port = static_cast<int>(n);
        } else if (key == "root") {
            seen = &have_root;
            ok = field_unescape(value, header.root);
        } else if (key == "generation") {
            seen = &have_generation;
            ok = field_count(value, header.generation);
        } else if (key == "records") {
            seen = &have_records;
            ok = field_count(value, header.records);
        } else if (key == "sha256") {
            seen = &have_hash;
            ok = site_hash_parse(std::string(HASH_PREFIX) + std::string(value), header.body_hash);
        } else {
            return rstate_not_header;
        }
        if (!ok || *seen) return rstate_not_header;
        *seen = true;
    }
    if (!(have_server && have_port && have_root && have_generation && have_records && have_hash))
        return rstate_not_header;
    std::string_view rest = text.substr(lf + 1);
    // A copy cut short by a failed transfer loses lines, or ends inside one.
    if (count_lines(rest) != header.records || (!rest.empty() && rest.back() != '\n'))
        return rstate_torn;
    // Comes after the line count, so a copy that lost lines is reported as torn; corrupt means the
    // lines add up but the bytes differ.
    if (!(sha256_of(rest) == header.body_hash)) return rstate_corrupt;
    body = rest;
    return rstate_ok;
}

int remote_state_check(const site& s, std::string_view text, state_header& header,
                       std::string_view& body) {
    // A local view keeps the caller's body untouched until the site checks have passed too.
    std::string_view whole;
    int split = state_header_split(text, header, whole);
    if (split != rstate_ok) return split;
    // Host names are the same in any case; paths are not.
    const std::string server = s.server.value_or(std::string());
    // Sizes are compared first because strncasecmp stops after the given length: "ftp.example.org"
    // would otherwise match "ftp.example.org.uk".
    if (header.port != s.port || header.server.size() != server.size() ||
        ::strncasecmp(header.server.c_str(), server.c_str(), server.size()) != 0)
        return rstate_foreign_site;
    if (header.root != s.remote_root) return rstate_wrong_root;
    body = whole;
    return rstate_ok;
}

bool remote_state_absent(const std::string& error_text) {
    if (error_text.compare(0, 3, "550") == 0) return true;
    if (error_text.compare(0, 5, "HTTP/") != 0) return false;
    std::size_t sp = error_text.find(' ');
    if (sp == std::string::npos) return false;
    // "HTTP/1.1 404 Not Found" has its first blank at index 8, so the three characters after it
    // are "404".
    std::string code = error_text.substr(sp + 1, 3);
    return code == "404" || code == "410";
}

int remote_state_download(remote_session& session, const site& s, std::string& text,
                          std::string* error_text) {
    return remote_text_download(session, s, remote_state_path(s), text, error_text);
}

int remote_text_download(remote_session& session, const site& s, const std::string& remote,
                         std::string& text, std::string* error_text) {
    text.clear();
    local_temp temp(s.state_path);
    if (temp.path().empty()) {
        if (error_text) *error_text = system_text(s.state_path, errno);
        return -1;
    }
    if (session.file_download(temp.path(), remote, 0, 0) != 0) {
        // Asked before the failure is reported: a missing file returns 1 and leaves *error_text
        // alone.
        if (session.download_found_nothing()) return 1;
        if (error_text) *error_text = session.last_error();
        return -1;
    }
    // The download replaced the file: read it by name, not through the old descriptor.
    unique_fd fd{::open(temp.path().c_str(), O_RDONLY | O_CLOEXEC)};
    if (!fd) {
        if (error_text) *error_text = system_text(temp.path(), errno);
        return -1;
    }
    char buf[65536];
    for (;;) {
        // A read error midway returns -1 with the earlier chunks still in text, so text counts
        // only when the result is 0.
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error_text) *error_text = system_text(temp.path(), errno);
            return -1;
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    return 0;
}

int remote_state_upload(remote_session& session, const site& s, const std::string& text,
                        std::string* error_text) {
    const std::string target = remote_state_path(s);
    return remote_text_upload(session, s, target, remote_state_temp_path(target), text,
                              error_text);
}

int remote_text_upload(remote_session& session, const site& s, const std::string& target,
                       const std::string& sent, const std::string& text, std::string* error_text) {
    local_temp temp(s.state_path);
    if (temp.path().empty()) {
        if (error_text) *error_text = system_text(s.state_path, errno);
        return -1;
    }
    // write may take fewer bytes than asked, so done advances by what was accepted and the rest is
    // retried.
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(temp.fd(), text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            if (error_text) *error_text = system_text(temp.path(), errno);
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    // The "||" order matters: the rename runs only once the upload has succeeded, so a failed
    // transfer never touches target. With sent equal to target the rename is skipped.
    if (session.file_upload(temp.path(), sent, 0) != 0 ||
        (sent != target && session.file_replace(sent, target) != 0)) {
        if (error_text) *error_text = session.last_error();
        return -1;
    }
    return 0;
}
