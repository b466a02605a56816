#include "dav/dav_propfind.h"

#include <expat.h>

#include <array>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_set>

#include "net/debug_trace.h"

namespace {

// expat hands over a namespaced name as the namespace URI, this byte, and the local name.
// A local name never holds a blank, so "DAV:" followed by it can only mean DAV:.
constexpr char NS_SEPARATOR = ' ';

// Text is kept only for the few elements read, and only up to this many bytes: a hostile
// server must not make one element's text grow without end. No file system takes a path
// this long, even with every byte escaped.
constexpr std::size_t PROPFIND_TEXT_MAX = 16384;

// The elements of a multistatus that matter, each only at its place: a DAV: href
// anywhere but directly inside a response is just another element.
enum element {
    el_other,
    el_multistatus,
    el_response,
    el_href,
    el_propstat,
    el_prop,
    el_status,
    el_resourcetype,
    el_collection,
    el_getcontentlength,
    el_getlastmodified,
};

// What one propstat (or all the successful ones of a response together) said.
struct member_props {
    bool collection = false;
    std::optional<off_t> length;
    std::optional<std::time_t> mtime;
};

// The response being read.
struct member {
    std::optional<std::string> href;
    bool href_cut = false;
    int status = 0;  // the response's own status, 0 when it has none
    member_props props;
};

bool is_dav(const char* name, const char* local) {
    return std::strncmp(name, "DAV:", 4) == 0 && name[4] == NS_SEPARATOR &&
           std::strcmp(name + 5, local) == 0;
}

element classify(const char* name, element parent) {
    switch (parent) {
        case el_multistatus:
            return is_dav(name, "response") ? el_response : el_other;
        case el_response:
            if (is_dav(name, "href")) return el_href;
            if (is_dav(name, "propstat")) return el_propstat;
            return is_dav(name, "status") ? el_status : el_other;
        case el_propstat:
            if (is_dav(name, "prop")) return el_prop;
            return is_dav(name, "status") ? el_status : el_other;
        case el_prop:
            if (is_dav(name, "resourcetype")) return el_resourcetype;
            if (is_dav(name, "getcontentlength")) return el_getcontentlength;
            return is_dav(name, "getlastmodified") ? el_getlastmodified : el_other;
        case el_resourcetype:
            return is_dav(name, "collection") ? el_collection : el_other;
        default:
            return el_other;
    }
}

bool collects_text(element e) {
    return e == el_href || e == el_status || e == el_getcontentlength || e == el_getlastmodified;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The code of "HTTP/1.1 207 Multi-Status", or 0.
int status_code(std::string_view line) {
    line = trim(line);
    std::size_t space = line.find(' ');
    if (space == std::string_view::npos) return 0;
    line.remove_prefix(space);
    line = trim(line);
    if (line.size() < 3) return 0;
    int code = 0;
    for (std::size_t i = 0; i < 3; ++i) {
        if (line[i] < '0' || line[i] > '9') return 0;
        code = code * 10 + (line[i] - '0');
    }
    if (line.size() > 3 && line[3] != ' ') return 0;
    return code;
}

bool success(int code) { return code >= 200 && code <= 299; }

std::optional<off_t> parse_length(std::string_view text) {
    text = trim(text);
    if (text.empty()) return std::nullopt;
    off_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const off_t digit = c - '0';
        if (value > (std::numeric_limits<off_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Undoes %xx escapes. A '%' without two hex digits after it stays as it is.
std::string unescape(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
            hex_value(s[i + 2]) >= 0) {
            out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The path of an href. Servers give a path, or a whole URL (http://host/path): only the
// path says where the member is, since a server behind a proxy may name its host
// differently. A query or fragment is no part of it. None for an href with a scheme but
// no authority ("urn:..."), which names no place on this server.
std::optional<std::string_view> href_path(std::string_view href) {
    std::size_t i = 0;
    while (i < href.size() && (std::isalnum(static_cast<unsigned char>(href[i])) ||
                               href[i] == '+' || href[i] == '-' || href[i] == '.'))
        ++i;
    if (i > 0 && i < href.size() && href[i] == ':' &&
        std::isalpha(static_cast<unsigned char>(href[0]))) {
        if (href.substr(i, 3) != "://") return std::nullopt;
        std::size_t slash = href.find('/', i + 3);
        href = slash == std::string_view::npos ? std::string_view("/") : href.substr(slash);
    }
    std::size_t end = href.find_first_of("?#");
    if (end != std::string_view::npos) href = href.substr(0, end);
    return href;
}

// Splits a path into its names, unescaping each. Empty names (a doubled or a trailing
// slash) are dropped: they name no member.
std::vector<std::string> split_names(std::string_view path, bool escaped) {
    std::vector<std::string> names;
    std::size_t start = 0;
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        if (slash > start) {
            std::string_view name = path.substr(start, slash - start);
            names.push_back(escaped ? unescape(name) : std::string(name));
        }
        start = slash + 1;
    }
    return names;
}

// A name that becomes one level of a local path and part of a state-file line.
bool is_plain_name(const std::string& name) {
    if (name.empty() || name == "." || name == "..") return false;
    return name.find_first_of(std::string_view("/\t\n\r\0", 5)) == std::string::npos;
}

// For traces: control bytes as '?', so that a server cannot drive the terminal.
std::string printable(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

bool starts_with(const std::vector<std::string>& names, const std::vector<std::string>& prefix) {
    if (names.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (names[i] != prefix[i]) return false;
    }
    return true;
}

constexpr std::array<const char*, 12> MONTHS = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

bool parse_number(std::string_view text, std::size_t min_digits, std::size_t max_digits, int& out) {
    if (text.size() < min_digits || text.size() > max_digits) return false;
    out = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    return true;
}

int days_in_month(int year, int month) {
    static constexpr std::array<int, 12> DAYS = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 1 && leap ? 29 : DAYS[static_cast<std::size_t>(month)];
}

bool same_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

}  // namespace

int dav_parse_http_date(const std::string& text, std::time_t& out) {
    std::vector<std::string_view> words;
    std::string_view rest = trim(text);
    while (!rest.empty()) {
        std::size_t space = rest.find(' ');
        std::string_view word = rest.substr(0, space);
        if (!word.empty()) words.push_back(word);
        if (space == std::string_view::npos) break;
        rest.remove_prefix(space + 1);
    }
    // "Wed," first is optional; its name is not checked against the date.
    if (!words.empty() && words[0].size() == 4 && words[0].back() == ',')
        words.erase(words.begin());
    if (words.size() != 5 || words[4] != "GMT") return -1;
    std::tm t{};
    int day = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (!parse_number(words[0], 1, 2, day) || !parse_number(words[2], 4, 4, year)) return -1;
    int month = -1;
    for (std::size_t i = 0; i < MONTHS.size(); ++i) {
        if (same_ignoring_case(words[1], MONTHS[i])) month = static_cast<int>(i);
    }
    const std::string_view clock = words[3];
    if (month < 0 || clock.size() != 8 || clock[2] != ':' || clock[5] != ':' ||
        !parse_number(clock.substr(0, 2), 2, 2, hour) ||
        !parse_number(clock.substr(3, 2), 2, 2, minute) ||
        !parse_number(clock.substr(6, 2), 2, 2, second))
        return -1;
    // A leap second (60) is allowed, as in the HTTP grammar; timegm carries it over.
    if (day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 || second > 60)
        return -1;
    t.tm_year = year - 1900;
    t.tm_mon = month;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    const std::time_t when = ::timegm(&t);
    if (when == static_cast<std::time_t>(-1)) return -1;
    out = when;
    return 0;
}

struct propfind_parser::state {
    XML_Parser xml = nullptr;
    std::vector<std::string> root;        // the remote root's names
    std::vector<std::string> collection;  // the collection's names below the root
    std::vector<element> open;            // the elements open now, outermost first
    std::string text;                     // of the text-bearing element open now
    bool text_cut = false;                // it was longer than PROPFIND_TEXT_MAX
    member cur;
    member_props props;  // of the propstat open now
    int props_status = 0;
    int result = PROPFIND_OK;
    bool finished = false;
    std::string error;
    std::vector<listing_entry> entries;
    std::vector<propfind_dropped> dropped;
    std::unordered_set<std::string> seen;  // relative paths taken so far

    ~state() {
        if (xml) XML_ParserFree(xml);
    }

    void drop(const std::string& path, int reason, const char* why) {
        debug_trace(DBG_XML, "PROPFIND: leaving out %s: %s\n", printable(path).c_str(), why);
        dropped.push_back(propfind_dropped{path, reason});
    }

    // Turns the response just read into an entry, or leaves it out.
    void take_member() {
        if (!cur.href) return;
        std::optional<std::string_view> path = href_path(trim(*cur.href));
        const std::string shown = unescape(path ? *path : std::string_view(*cur.href));
        if (!path || cur.href_cut) {
            drop(shown, path ? propfind_not_plain : propfind_outside_root,
                 path ? "too long" : "not a path");
            return;
        }
        std::vector<std::string> names = split_names(*path, true);
        if (path->empty() || path->front() != '/') {
            // A relative reference, resolved against the collection asked about.
            std::vector<std::string> full = root;
            full.insert(full.end(), collection.begin(), collection.end());
            full.insert(full.end(), names.begin(), names.end());
            names = std::move(full);
        }
        for (const std::string& name : names) {
            if (!is_plain_name(name)) {
                drop(shown, propfind_not_plain, "not a plain name");
                return;
            }
        }
        if (!starts_with(names, root)) {
            drop(shown, propfind_outside_root, "outside the remote root");
            return;
        }
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(root.size()));
        // The root and the collection itself are where the listing is, not in it.
        if (names.empty() || names == collection) return;
        if (cur.status != 0 && !success(cur.status)) {
            drop(shown, propfind_refused, "refused");
            return;
        }
        listing_entry e;
        e.filename = names.back();
        for (std::size_t i = 0; i + 1 < names.size(); ++i) e.directory += names[i] + "/";
        if (!seen.insert(e.directory + e.filename).second) return;
        e.dir = cur.props.collection ? 1 : 0;
        if (!e.dir) {
            e.size = cur.props.length.value_or(0);
            e.mtime = cur.props.mtime.value_or(0);
        }
        debug_trace(DBG_XML, "PROPFIND: %s%s%s size %lld\n", printable(e.directory).c_str(),
                    printable(e.filename).c_str(), e.dir ? "/" : "",
                    static_cast<long long>(e.size));
        entries.push_back(std::move(e));
    }

    void start(const char* name) {
        if (open.empty()) {
            if (!is_dav(name, "multistatus")) {
                result = PROPFIND_NOT_MULTISTATUS;
                error = "the answer is not a DAV: multistatus";
                XML_StopParser(xml, XML_FALSE);
                return;
            }
            open.push_back(el_multistatus);
            return;
        }
        const element e = classify(name, open.back());
        open.push_back(e);
        if (collects_text(e)) {
            text.clear();
            text_cut = false;
        } else if (e == el_response) {
            cur = member{};
        } else if (e == el_propstat) {
            props = member_props{};
            props_status = 0;
        }
    }

    void end() {
        if (open.empty()) return;
        const element e = open.back();
        open.pop_back();
        switch (e) {
            case el_href:
                if (!cur.href) {
                    cur.href = text;
                    cur.href_cut = text_cut;
                }
                break;
            case el_status:
                if (!open.empty() && open.back() == el_propstat)
                    props_status = status_code(text);
                else
                    cur.status = status_code(text);
                break;
            case el_getcontentlength:
                if (!text_cut) props.length = parse_length(text);
                break;
            case el_getlastmodified: {
                std::time_t when = 0;
                if (!text_cut && dav_parse_http_date(text, when) == 0) props.mtime = when;
                break;
            }
            case el_collection:
                props.collection = true;
                break;
            case el_propstat:
                // A property the server could not give is listed under a 404 propstat.
                if (success(props_status)) {
                    if (props.collection) cur.props.collection = true;
                    if (props.length) cur.props.length = props.length;
                    if (props.mtime) cur.props.mtime = props.mtime;
                }
                break;
            case el_response:
                take_member();
                break;
            default:
                break;
        }
    }

    void characters(const char* s, int len) {
        if (open.empty() || !collects_text(open.back()) || len <= 0) return;
        const std::size_t n = static_cast<std::size_t>(len);
        const std::size_t room = PROPFIND_TEXT_MAX - text.size();
        if (n > room) text_cut = true;
        text.append(s, n > room ? room : n);
    }

    int parse(const char* data, std::size_t len, bool last) {
        if (result != PROPFIND_OK) return result;
        if (finished) {
            result = PROPFIND_BAD_XML;
            error = "text after the end of the answer";
            return result;
        }
        do {
            const int piece = len > INT_MAX ? INT_MAX : static_cast<int>(len);
            const bool final_piece = last && static_cast<std::size_t>(piece) == len;
            if (XML_Parse(xml, data, piece, final_piece ? XML_TRUE : XML_FALSE) != XML_STATUS_OK) {
                if (result == PROPFIND_OK) {
                    result = PROPFIND_BAD_XML;
                    char where[64];
                    std::snprintf(where, sizeof where, "line %lu: ",
                                  static_cast<unsigned long>(XML_GetCurrentLineNumber(xml)));
                    error = std::string("XML error at ") + where +
                            XML_ErrorString(XML_GetErrorCode(xml));
                }
                return result;
            }
            data += piece;
            len -= static_cast<std::size_t>(piece);
        } while (len > 0);
        if (last) finished = true;
        return result;
    }
};

namespace {

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** /*attributes*/) {
    static_cast<propfind_parser::state*>(user)->start(name);
}

void XMLCALL on_end(void* user, const XML_Char* /*name*/) {
    static_cast<propfind_parser::state*>(user)->end();
}

void XMLCALL on_text(void* user, const XML_Char* s, int len) {
    static_cast<propfind_parser::state*>(user)->characters(s, len);
}

}  // namespace

propfind_parser::propfind_parser(const std::string& remote_root, const std::string& collection)
    : st_(std::make_unique<state>()) {
    st_->root = split_names(remote_root, false);
    std::vector<std::string> names = split_names(collection, false);
    if (starts_with(names, st_->root))
        st_->collection.assign(names.begin() + static_cast<std::ptrdiff_t>(st_->root.size()),
                               names.end());
    // expat reads no external entity and limits entity expansion by itself.
    st_->xml = XML_ParserCreateNS(nullptr, NS_SEPARATOR);
    if (!st_->xml) {
        st_->result = PROPFIND_BAD_XML;
        st_->error = "out of memory";
        return;
    }
    XML_SetUserData(st_->xml, st_.get());
    XML_SetElementHandler(st_->xml, on_start, on_end);
    XML_SetCharacterDataHandler(st_->xml, on_text);
}

propfind_parser::~propfind_parser() = default;
propfind_parser::propfind_parser(propfind_parser&&) noexcept = default;
propfind_parser& propfind_parser::operator=(propfind_parser&&) noexcept = default;

int propfind_parser::feed(const char* block, std::size_t len) {
    return st_->parse(block, len, false);
}

int propfind_parser::finish() {
    if (st_->finished) return st_->result;
    return st_->parse("", 0, true);
}

std::vector<listing_entry>& propfind_parser::entries() { return st_->entries; }

const std::vector<propfind_dropped>& propfind_parser::dropped() const { return st_->dropped; }

const std::string& propfind_parser::error() const { return st_->error; }
