/*
 * Writes a run's events as JSON, one object per line, on what was standard output when json_start
 * ran. That call keeps a private copy of the descriptor and points descriptor 1 at stderr, so
 * ordinary printing no longer mixes with the events. A json_event collects its members as text
 * through chained calls, and emit closes the object and writes it; without json_start, emit does
 * nothing. The remaining functions turn entries, server replies and error messages into the short
 * values such events carry.
 */
#include "frontend/fe_json.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frontend/fe_settings.h"
#include "net/debug_trace.h"
#include "sites/site.h"

namespace {

// Also the on/off switch: null until json_start has opened it, and tested by emit, json_on and the
// error functions.
std::FILE* json_out = nullptr;

// The length of the valid UTF-8 sequence starting at text[i], or 0.
std::size_t utf8_length(std::string_view text, std::size_t i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t n;
    unsigned int min;
    unsigned int cp;
    if (c < 0x80) return 1;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, and a lead byte above 0xf4 would
    // pass 0x10ffff, so both fall through to 0, as does a stray continuation byte.
    if (c >= 0xc2 && c <= 0xdf) {
        n = 2, min = 0x80, cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        n = 3, min = 0x800, cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        n = 4, min = 0x10000, cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and this check keeps the loop below
    // from reading past it.
    if (i + n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        const unsigned char t = static_cast<unsigned char>(text[i + k]);
        if ((t & 0xc0) != 0x80) return 0;
        cp = cp << 6 | (t & 0x3f);
    }
    // Catches what the lead byte alone can't: e0 80 80 decodes to 0, below the 0x800 a three-byte
    // form must reach, and ed a0 80 decodes to the surrogate 0xd800.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
    return n;
}

}  // namespace

// Takes any bytes, such as file names that are not UTF-8, and returns a quoted string that is
// valid JSON. Valid multi-byte sequences are copied unchanged.
std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else if (c >= 0x80) {
                    const std::size_t n = utf8_length(text, i);
                    if (n == 0) {
                        out += "\\ufffd";
                        ++i;
                        continue;
                    }
                    out.append(text.substr(i, n));
                    i += n;
                    continue;
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

// The object is left open, so that each later member can start with a comma; the closing brace
// comes from emit.
json_event::json_event(const char* name) : text_("{\"event\":" + json_string(name)) {}

json_event& json_event::str(const char* key, std::string_view value) {
    text_ += "," + json_string(key) + ":" + json_string(value);
    return *this;
}

json_event& json_event::num(const char* key, long long value) {
    text_ += "," + json_string(key) + ":" + std::to_string(value);
    return *this;
}

json_event& json_event::boolean(const char* key, bool value) {
    text_ += "," + json_string(key) + (value ? ":true" : ":false");
    return *this;
}

json_event& json_event::null(const char* key) {
    text_ += "," + json_string(key) + ":null";
    return *this;
}

void json_event::emit() {
    if (!json_out) return;
    // Pending ordinary text goes out first, so that it keeps its place before the event when both
    // streams end up in the same terminal or log. The flush after the write lets a reader see each
    // event at once.
    std::fflush(stdout);
    std::fputs((text_ + "}\n").c_str(), json_out);
    std::fflush(json_out);
}

int json_start() {
    // A repeated call must not go on: descriptor 1 is stderr by then and would be taken for the
    // JSON output.
    if (json_out) return 0;
    // Text still buffered was meant for the old standard output and has to leave before descriptor
    // 1 changes.
    std::fflush(stdout);
    // The copy gets a number of 3 or higher, so it can't land on a standard descriptor that
    // happens to be closed, and programs started by exec don't inherit it.
    const int fd = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return -1;
    json_out = ::fdopen(fd, "w");
    if (!json_out) {
        ::close(fd);
        return -1;
    }
    if (::dup2(2, 1) < 0) return -1;
    return 0;
}

bool json_on() { return json_out != nullptr; }

std::string json_ci_name() {
    const char* gh = std::getenv("GITHUB_ACTIONS");
    if (gh && std::strcmp(gh, "true") == 0) return "github";
    const char* gl = std::getenv("GITLAB_CI");
    if (gl && std::strcmp(gl, "true") == 0) return "gitlab";
    return "";
}

const char* json_change_op(const site_entry& e) {
    // Tested before dir and link, so a moved directory or link is a "move" too.
    if (e.diff == file_moved) return "move";
    if (e.dir) return e.diff == file_new ? "mkdir" : "rmdir";
    if (e.link) return e.diff == file_deleted ? "unlink" : "link";
    if (e.diff == file_deleted) return "delete";
    if (e.diff == file_new || e.diff == file_changed) return "upload";
    return "chmod";
}

std::unordered_set<std::string> json_kind_changes(const site& s) {
    std::unordered_set<std::string> paths;
    for (const auto& change : site_kind_changes(s)) paths.insert(change.first->rel_local);
    return paths;
}

// The first match wins: uncertain hides a change of kind, which hides the diff. The diff comes
// from own_diff; e.diff is not looked at.
const char* json_change_reason(const site_entry& e, int own_diff, bool kind_changed) {
    if (e.uncertain) return "uncertain";
    if (kind_changed) return "kind";
    switch (own_diff) {
        case file_new:
            return "new";
        case file_deleted:
            return "deleted";
        case file_moved:
            return "moved";
        default:
            return "changed";
    }
}

// Finds the three-digit code at the start of a reply or, for an HTTP status line, after its first
// space: "550 No such file" gives 550 and "HTTP/1.1 404 Not Found" gives 404. Without a code from
// 100 to 599 the result is -1, as for "5501" or an empty reply.
int json_reply_code(std::string_view reply) {
    auto code_at = [&](std::size_t at) {
        if (reply.size() < at + 3) return -1;
        int code = 0;
        for (std::size_t i = at; i < at + 3; ++i) {
            if (reply[i] < '0' || reply[i] > '9') return -1;
            code = code * 10 + (reply[i] - '0');
        }
        // A fourth digit makes it some other number, not a reply code.
        if (reply.size() > at + 3 && reply[at + 3] >= '0' && reply[at + 3] <= '9') return -1;
        return code >= 100 && code <= 599 ? code : -1;
    };
    if (reply.substr(0, 5) == "HTTP/") {
        const std::size_t space = reply.find(' ');
        return space == std::string_view::npos ? -1 : code_at(space + 1);
    }
    return code_at(0);
}

void json_error(const site* s, const char* kind, std::string_view message) {
    if (!json_out) return;
    json_event ev("error");
    // A null s stands for an error tied to no site, and the member is then left out.
    if (s) ev.str("site", s->name);
    ev.str("kind", kind).str("message", message).emit();
}

// The full text is printed whether or not JSON is on; the event gets it without program name,
// "Error: " and trailing line ends. With progname "parvolen", "parvolen: Error: no route\n" is
// reported as "no route".
void json_print_error(const site* s, const char* kind, const char* fmt, ...) {
    std::va_list args;
    va_start(args, fmt);
    const std::string text = vformat_text(fmt, args);
    va_end(args);
    std::fputs(text.c_str(), stdout);
    if (!json_out) return;
    // A view into text, so trimming it copies nothing, and text has to live until json_error
    // returns.
    std::string_view message = text;
    const std::string name = progname + ": ";
    if (message.substr(0, name.size()) == name) message.remove_prefix(name.size());
    if (message.substr(0, 7) == "Error: ") message.remove_prefix(7);
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    json_error(s, kind, message);
}
