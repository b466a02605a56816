#pragma once

// Reading the answer to a PROPFIND (a 207 multistatus body) into listing entries. The body
// is XML from the server, so it is parsed by expat, with namespaces: the DAV: elements may
// come under any prefix, or none when DAV: is the default namespace.

#include <cstddef>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "sites/driver.h"  // listing_entry

// Why a member of the answer was left out.
enum {
    propfind_outside_root = 1,  // its path is not below the remote root
    propfind_not_plain = 2,     // a name on its path is "." or "..", or holds a '/', NUL,
                                // TAB, CR or LF once unescaped: it would not survive as a
                                // local path and a state-file line
    propfind_refused = 3,       // the server answered a failure status for it
};

struct propfind_dropped {
    std::string path;  // the member's path as the server gave it, unescaped
    int reason = 0;
};

// Results of propfind_parser::feed and finish.
constexpr int PROPFIND_OK = 0;
constexpr int PROPFIND_BAD_XML = -1;          // the body is not well-formed XML
constexpr int PROPFIND_NOT_MULTISTATUS = -2;  // well-formed, but not a DAV: multistatus

/// One PROPFIND answer, fed block by block as it arrives. Owns the expat parser.
class propfind_parser {
public:
    /// remote_root is the site's root on the server and collection the path the PROPFIND
    /// was sent to (the root or a collection below it), both unescaped, starting with '/'.
    propfind_parser(const std::string& remote_root, const std::string& collection);
    ~propfind_parser();
    propfind_parser(propfind_parser&&) noexcept;
    propfind_parser& operator=(propfind_parser&&) noexcept;
    propfind_parser(const propfind_parser&) = delete;
    propfind_parser& operator=(const propfind_parser&) = delete;

    /// Parses the next block of the body. PROPFIND_OK, or a failure that every later call
    /// repeats.
    [[nodiscard]] int feed(const char* block, std::size_t len);
    /// Ends the body: PROPFIND_OK when the whole body was a complete DAV: multistatus.
    [[nodiscard]] int finish();

    /// The members below the remote root, in the order of the answer, each path once. The
    /// collection asked about (and the root) is not among them. directory and filename are
    /// relative to the remote root; a file has its getcontentlength and getlastmodified
    /// (0 when the server gave none or an unreadable one).
    std::vector<listing_entry>& entries();
    /// The members left out, for the caller's warnings.
    const std::vector<propfind_dropped>& dropped() const;
    /// Why feed or finish failed.
    const std::string& error() const;

    struct state;

private:
    std::unique_ptr<state> st_;
};

/// Parses an HTTP date as getlastmodified carries it ("Wed, 04 Mar 2026 05:06:07 GMT"; the
/// weekday may be left out). 0 with out set, or -1.
[[nodiscard]] int dav_parse_http_date(const std::string& text, std::time_t& out);
