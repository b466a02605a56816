/*
 * Feeds PROPFIND answers to propfind_parser and compares what comes out with expected entries,
 * left-out paths and result codes. For answers that should be accepted the work goes through
 * parse(), which cuts a body into blocks, feeds them, ends with finish() and turns the parser's
 * two lists into plain strings. Small builders supply both sides of a case: ms and resp write the
 * XML, while f, out_of_root, not_plain and refused write the strings expected from it. Answers
 * that must fail are fed directly, so that the parser can be used again after its failure. The
 * date function is tested by itself.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "dav/dav_propfind.h"

namespace {

using lines = std::vector<std::string>;

// Answers as Apache httpd 2.4 (mod_dav_fs) and nginx 1.22 (dav-ext) gave them on this
// machine, for PROPFIND of resourcetype, getcontentlength and getlastmodified at Depth 1 on
// a collection holding awkward names. Apache's site is under /open/site/, nginx's under
// /site/. nginx leaves out names starting with a dot; Apache lists them.
const char* const APACHE_DEPTH1 = R"xml(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:" xmlns:ns0="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/" xmlns:g0="DAV:">
<D:href>/open/site/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:32:22 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
<D:propstat>
<D:prop>
<g0:getcontentlength/>
</D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/" xmlns:g0="DAV:">
<D:href>/open/site/dir%20with%20space/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
<D:propstat>
<D:prop>
<g0:getcontentlength/>
</D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/a%20b.html</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/a&amp;b%3cc%3e.html</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/empty.txt</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>0</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/index.html</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>6</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 04 Mar 2026 05:06:07 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/" xmlns:g0="DAV:">
<D:href>/open/site/%c3%bcn%c3%af/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
<D:propstat>
<D:prop>
<g0:getcontentlength/>
</D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/.parvolen-tmp.index.html</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/%c3%bcber.txt</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/" xmlns:g0="DAV:">
<D:href>/open/site/sub/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
<D:propstat>
<D:prop>
<g0:getcontentlength/>
</D:prop>
<D:status>HTTP/1.1 404 Not Found</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/100%25.txt</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/line%0abreak.html</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/hash%23q%3f.txt</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)xml";

// Differs from the Apache answer in ways that must not change the entries: escapes use upper-case
// hex digits (%C3 for %c3), a plain file's resourcetype is an empty pair of tags instead of a
// single empty tag, the properties come in another order, and a collection's missing length is
// simply left out, without a second propstat of status 404.
const char* const NGINX_DEPTH1 = R"xml(<?xml version="1.0" encoding="utf-8" ?>
<D:multistatus xmlns:D="DAV:">
<D:response>
<D:href>/site/</D:href>
<D:propstat>
<D:prop>
<D:getlastmodified>Wed, 16 Dec 2026 14:32:22 GMT</D:getlastmodified>
<D:resourcetype><D:collection/></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/dir%20with%20space/</D:href>
<D:propstat>
<D:prop>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype><D:collection/></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/a%20b.html</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>2</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/a&amp;b%3Cc%3E.html</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>2</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/empty.txt</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>0</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/index.html</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>6</D:getcontentlength>
<D:getlastmodified>Wed, 04 Mar 2026 05:06:07 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/%C3%BCn%C3%AF/</D:href>
<D:propstat>
<D:prop>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype><D:collection/></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/%C3%BCber.txt</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>2</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/sub/</D:href>
<D:propstat>
<D:prop>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype><D:collection/></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/100%25.txt</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>2</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/line%0Abreak.html</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>2</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/hash%23q%3F.txt</D:href>
<D:propstat>
<D:prop>
<D:getcontentlength>2</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)xml";

// The same servers answering an empty PROPFIND body (all properties) on /site/sub/.
const char* const APACHE_ALLPROP = R"xml(<?xml version="1.0" encoding="utf-8"?>
<D:multistatus xmlns:D="DAV:">
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/sub/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:creationdate>2026-12-16T14:32:06Z</lp1:creationdate>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
<lp1:getetag>"1000-662c120f9ba48"</lp1:getetag>
<D:supportedlock>
<D:lockentry>
<D:lockscope><D:exclusive/></D:lockscope>
<D:locktype><D:write/></D:locktype>
</D:lockentry>
<D:lockentry>
<D:lockscope><D:shared/></D:lockscope>
<D:locktype><D:write/></D:locktype>
</D:lockentry>
</D:supportedlock>
<D:lockdiscovery/>
<D:getcontenttype>httpd/unix-directory</D:getcontenttype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/sub/deep/</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype><D:collection/></lp1:resourcetype>
<lp1:creationdate>2026-12-16T14:31:21Z</lp1:creationdate>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
<lp1:getetag>"1000-662c120f9ba48"</lp1:getetag>
<D:supportedlock>
<D:lockentry>
<D:lockscope><D:exclusive/></D:lockscope>
<D:locktype><D:write/></D:locktype>
</D:lockentry>
<D:lockentry>
<D:lockscope><D:shared/></D:lockscope>
<D:locktype><D:write/></D:locktype>
</D:lockentry>
</D:supportedlock>
<D:lockdiscovery/>
<D:getcontenttype>httpd/unix-directory</D:getcontenttype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response xmlns:lp1="DAV:" xmlns:lp2="http://apache.org/dav/props/">
<D:href>/open/site/sub/x.png</D:href>
<D:propstat>
<D:prop>
<lp1:resourcetype/>
<lp1:creationdate>2026-12-16T14:31:21Z</lp1:creationdate>
<lp1:getcontentlength>2</lp1:getcontentlength>
<lp1:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</lp1:getlastmodified>
<lp1:getetag>"2-662c120f9ba48"</lp1:getetag>
<lp2:executable>F</lp2:executable>
<D:supportedlock>
<D:lockentry>
<D:lockscope><D:exclusive/></D:lockscope>
<D:locktype><D:write/></D:locktype>
</D:lockentry>
<D:lockentry>
<D:lockscope><D:shared/></D:lockscope>
<D:locktype><D:write/></D:locktype>
</D:lockentry>
</D:supportedlock>
<D:lockdiscovery/>
<D:getcontenttype>image/png</D:getcontenttype>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)xml";

// Has a displayname, which the Apache answer lacks, and no creationdate or getetag. Both answers
// must give the same two entries, so nothing outside their common properties may decide the
// result.
const char* const NGINX_ALLPROP = R"xml(<?xml version="1.0" encoding="utf-8" ?>
<D:multistatus xmlns:D="DAV:">
<D:response>
<D:href>/site/sub/</D:href>
<D:propstat>
<D:prop>
<D:displayname>sub</D:displayname>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype><D:collection/></D:resourcetype>
<D:lockdiscovery/>
<D:supportedlock>
</D:supportedlock>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/sub/deep/</D:href>
<D:propstat>
<D:prop>
<D:displayname>deep</D:displayname>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype><D:collection/></D:resourcetype>
<D:lockdiscovery/>
<D:supportedlock>
</D:supportedlock>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
<D:response>
<D:href>/site/sub/x.png</D:href>
<D:propstat>
<D:prop>
<D:displayname>x.png</D:displayname>
<D:getcontentlength>2</D:getcontentlength>
<D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT</D:getlastmodified>
<D:resourcetype></D:resourcetype>
<D:lockdiscovery/>
<D:supportedlock>
</D:supportedlock>
</D:prop>
<D:status>HTTP/1.1 200 OK</D:status>
</D:propstat>
</D:response>
</D:multistatus>
)xml";

// 20516 whole days of 86400 seconds make 1772582400, and 05:06:07 adds 18367.
constexpr long MARCH_4 = 1772600767;  // Wed, 04 Mar 2026 05:06:07 GMT
// Counted from 1767225600, the start of 2026: 349 days add 30153600 and 14:31:21 adds 52281.
constexpr long DEC_16 = 1797431481;   // Wed, 16 Dec 2026 14:31:21 GMT

// What the parser made of an answer, in a form easy to compare: "dir/name size mtime" for
// a file, "dir/name/" for a collection, and "reason path" for what it left out.
struct outcome {
    // Starts as OK so that the feeding loop in parse() is entered at all, and so that an empty
    // body goes on to finish().
    int result = PROPFIND_OK;
    // Kept in the order the parser gives them and compared in that order, so a change of order
    // fails a test even when the same names are there.
    lines entries;
    lines dropped;
};

// Uses a new parser for each call, so no state passes from one block size or case to the next. A
// block of 0 would never advance and must not be passed.
outcome parse(const std::string& root, const std::string& collection, const std::string& body,
              std::size_t block) {
    propfind_parser p(root, collection);
    outcome out;
    // Stops at the first failing block, so the first failure is the one reported. The last block
    // is shortened to what is left: 10 bytes in blocks of 7 are fed as 7 and 3.
    for (std::size_t pos = 0; pos < body.size() && out.result == PROPFIND_OK; pos += block)
        out.result = p.feed(body.data() + pos, std::min(block, body.size() - pos));
    // A body that merely stops early is a correct beginning until the parser is told that no more
    // will come. After a failed feed the call is left out and the earlier code stands.
    if (out.result == PROPFIND_OK) out.result = p.finish();
    for (const listing_entry& e : p.entries()) {
        // The two parts are joined as they are, so the slash between them has to come from the
        // parser: a file two levels down reads "a/b/c.txt", one directly below the root just
        // "top.html". For a collection size and time are not written out, so the cases here say
        // nothing about the values it gets.
        out.entries.push_back(e.directory + e.filename +
                              (e.dir ? "/"
                                     : " " + std::to_string(static_cast<long long>(e.size)) +
                                           " " + std::to_string(static_cast<long long>(e.mtime))));
    }
    // The reason goes in as its number, and the helpers out_of_root, not_plain and refused write
    // the same numbers by hand as 1, 2 and 3. Renumbering the reasons in the parser means changing
    // them as well.
    for (const propfind_dropped& d : p.dropped())
        out.dropped.push_back(std::to_string(d.reason) + " " + d.path);
    return out;
}

// Binds the prefix D to the DAV: namespace, which the output of resp relies on; a response built
// by resp is not well-formed on its own. An empty argument gives a complete multistatus without
// any response.
std::string ms(const std::string& responses) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">\n" +
           responses + "</D:multistatus>\n";
}

// One response with a 200 propstat; size < 0 makes it a collection.
std::string resp(const std::string& href, long size = 1,
                 const std::string& date = "Wed, 04 Mar 2026 05:06:07 GMT") {
    // A collection gets no getcontentlength element at all, while a file gets an empty
    // resourcetype. A size of 0 is therefore an empty file, not a collection.
    std::string props = size < 0 ? "<D:resourcetype><D:collection/></D:resourcetype>"
                                 : "<D:resourcetype/><D:getcontentlength>" +
                                       std::to_string(size) + "</D:getcontentlength>";
    // The href goes in without any XML escaping. Cases use this to pass character references such
    // as &#10;, but a plain ampersand has to be written as &amp; by the caller.
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props +
           "<D:getlastmodified>" + date +
           "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
           "</D:response>\n";
}

// Its defaults mirror those of resp, size 1 and the March date, so resp("/site/a") below the root
// /site/ is matched by f("a"), which is "a 1 1772600767". Change the defaults of both together.
std::string f(const std::string& rel, long size = 1, long mtime = MARCH_4) {
    return rel + " " + std::to_string(size) + " " + std::to_string(mtime);
}

// For a path that does not lie below the root, and for an href that is no path, such as a urn.
std::string out_of_root(const std::string& path) { return "1 " + path; }
// For a path with dot segments, with control characters or an escaped slash in a name, or too
// long.
std::string not_plain(const std::string& path) { return "2 " + path; }
// For a response whose own status is a failure, as opposed to a failed propstat inside it.
std::string refused(const std::string& path) { return "3 " + path; }

struct propfind_case {
    const char* what;
    // May come with or without its trailing slash: "/open/site" and "/open/site/" both give names
    // relative to the same place. It is matched by whole segments after unescaping, so "/sitex/a"
    // is outside "/site/", while "/si%74e/ok" is inside, %74 being "t".
    std::string root;
    // The collection that was asked about. Its own response appears in neither list, also when one
    // side lacks the trailing slash, as with "/site/sub" here and "/site/sub/" in the answer. A
    // relative href is resolved against it: "rel.txt" in "/site/sub/" becomes "sub/rel.txt".
    std::string collection;
    std::string body;
    // Size and time are 0 where the answer gives none or an unreadable one: "12abc" and a number
    // of twenty digits or more both count as 0, while " 42 " with blanks is 42. In the case of
    // repeated paths the first wins: sizes 1, 2 and 3 are offered for /site/a, the last as
    // "/site//a/", and the entry keeps 1.
    lines entries;
    // Paths stand here unescaped, as the parser judged them: "/site/%2e%2E/x" is listed as
    // "/site/../x". Repeated paths and the collection itself are passed over without a line here.
    lines dropped;
};

// Properties count only from a propstat whose status is a success. In the case of failed
// propstats, /site/a is called a collection under 404 and dated under 200, so it becomes a file of
// size 0 with that date. /site/c has a length of 9 under an unreadable status and ends up with 0.
// /site/b, with status 200 and no propstat, is still an entry, but /site/secret/ with 403 is left
// out.
TEST(DavPropfind, AnswersGiveEntriesBelowTheRoot) {
    // Two literals need care when edited. The name beginning with \xc3\xbc and "ber" is split in
    // two because b and e are hex digits and would be read as part of the escape. The path holding
    // a zero byte is built with its length, 9, because the text would otherwise end at that byte.
    const std::vector<propfind_case> cases = {
        {"Apache, Depth 1",
         "/open/site/",
         "/open/site/",
         APACHE_DEPTH1,
         {"dir with space/", f("a b.html", 2, DEC_16), f("a&b<c>.html", 2, DEC_16),
          f("empty.txt", 0, DEC_16), f("index.html", 6, MARCH_4), "\xc3\xbcn\xc3\xaf/",
          f(".parvolen-tmp.index.html", 2, DEC_16), f("\xc3\xbc" "ber.txt", 2, DEC_16), "sub/",
          f("100%.txt", 2, DEC_16), f("hash#q?.txt", 2, DEC_16)},
         {not_plain("/open/site/line\nbreak.html")}},
        {"nginx, Depth 1",
         "/site/",
         "/site/",
         NGINX_DEPTH1,
         {"dir with space/", f("a b.html", 2, DEC_16), f("a&b<c>.html", 2, DEC_16),
          f("empty.txt", 0, DEC_16), f("index.html", 6, MARCH_4), "\xc3\xbcn\xc3\xaf/",
          f("\xc3\xbc" "ber.txt", 2, DEC_16), "sub/", f("100%.txt", 2, DEC_16),
          f("hash#q?.txt", 2, DEC_16)},
         {not_plain("/site/line\nbreak.html")}},
        {"Apache, all properties of a collection below the root",
         "/open/site",
         "/open/site/sub/",
         APACHE_ALLPROP,
         {"sub/deep/", f("sub/x.png", 2, DEC_16)},
         {}},
        {"nginx, all properties of a collection below the root",
         "/site/",
         "/site/sub",
         NGINX_ALLPROP,
         {"sub/deep/", f("sub/x.png", 2, DEC_16)},
         {}},
        {"the whole server as the root, Depth infinity",
         "/",
         "/",
         ms(resp("/", -1) + resp("/a/", -1) + resp("/a/b/", -1) + resp("/a/b/c.txt", 7) +
            resp("/top.html", 3)),
         {"a/", "a/b/", f("a/b/c.txt", 7), f("top.html", 3)},
         {}},
        {"DAV: as the default namespace, and under other prefixes",
         "/site/",
         "/site/",
         "<?xml version=\"1.0\"?>\n<multistatus xmlns=\"DAV:\"><response><href>/site/a</href>"
         "<propstat><prop><getcontentlength>5</getcontentlength></prop>"
         "<status>HTTP/1.1 200 OK</status></propstat></response>"
         "<x:response xmlns:x=\"DAV:\" xmlns:lp1=\"DAV:\"><x:href>/site/b/</x:href><x:propstat>"
         "<x:prop><lp1:resourcetype><x:collection/></lp1:resourcetype></x:prop>"
         "<lp1:status>HTTP/1.1 200 OK</lp1:status></x:propstat></x:response></multistatus>",
         {"a 5 0", "b/"},
         {}},
        {"elements of other namespaces, or out of place, are not DAV: properties",
         "/site/",
         "/site/",
         "<D:multistatus xmlns:D=\"DAV:\" xmlns:E=\"urn:example\"><D:response>"
         "<E:href>/elsewhere</E:href><D:href>/site/a</D:href><D:propstat><D:prop>"
         "<E:getcontentlength>999</E:getcontentlength><D:getcontentlength>4</D:getcontentlength>"
         "<E:resourcetype><D:collection/></E:resourcetype><D:x><D:collection/></D:x></D:prop>"
         "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
         "<D:getcontentlength>77</D:getcontentlength></D:response>"
         "<D:href>/site/not-in-a-response</D:href></D:multistatus>",
         {"a 4 0"},
         {}},
        {"whole URLs, relative references, queries and blanks around the href",
         "/site/",
         "/site/sub/",
         ms(resp("http://127.0.0.1:8080/site/sub/") + resp("https://www.example.org/site/sub/a") +
            resp("HTTP://other.example/site/sub/b.html?x=1#top") + resp("rel.txt") +
            resp("\n   /site/sub/padded   \n") + resp("urn:uuid:0001") + resp("http://host")),
         {f("sub/a"), f("sub/b.html"), f("sub/rel.txt"), f("sub/padded")},
         {out_of_root("urn:uuid:0001"), out_of_root("/")}},
        {"nothing outside the root",
         "/site/",
         "/site/",
         ms(resp("/other/x.html") + resp("/sitex/a") + resp("/") + resp("/site") +
            resp("/si%74e/ok")),
         {f("ok")},
         {out_of_root("/other/x.html"), out_of_root("/sitex/a"), out_of_root("/")}},
        {"no dot segments, and no name that is not plain once unescaped",
         "/site/",
         "/site/",
         ms(resp("/site/../etc/passwd") + resp("/site/a/./b") + resp("/site/%2e%2E/x") +
            resp("/site/a%2Fb") + resp("/site/a%00b") + resp("/site/tab%09") +
            resp("/site/cr%0d") + resp("/site/lf&#10;raw") + resp("/site/d%0A/x") +
            resp("/site/fine%20name") + resp("/site/100%zz")),
         {f("fine name"), f("100%zz")},
         {not_plain("/site/../etc/passwd"), not_plain("/site/a/./b"), not_plain("/site/../x"),
          not_plain("/site/a/b"), not_plain(std::string("/site/a\0b", 9)),
          not_plain("/site/tab\t"), not_plain("/site/cr\r"), not_plain("/site/lf\nraw"),
          not_plain("/site/d\n/x")}},
        {"failed propstats give no properties; a failed response gives no entry",
         "/site/",
         "/site/",
         ms("<D:response><D:href>/site/a</D:href>"
            "<D:propstat><D:prop><D:getcontentlength/><D:resourcetype><D:collection/>"
            "</D:resourcetype></D:prop><D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>"
            "<D:propstat><D:prop><D:getlastmodified>Wed, 16 Dec 2026 14:31:21 GMT"
            "</D:getlastmodified></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
            "</D:response>"
            "<D:response><D:href>/site/secret/</D:href>"
            "<D:status>HTTP/1.1 403 Forbidden</D:status></D:response>"
            "<D:response><D:href>/site/b</D:href>"
            "<D:status>HTTP/1.1 200 OK</D:status></D:response>"
            "<D:response><D:href>/site/c</D:href><D:propstat><D:prop><D:getcontentlength>"
            "9</D:getcontentlength></D:prop><D:status>garbage</D:status></D:propstat>"
            "</D:response>"),
         {f("a", 0, DEC_16), "b 0 0", "c 0 0"},
         {refused("/site/secret/")}},
        {"each path once; unreadable lengths and dates count as none",
         "/site/",
         "/site/",
         ms(resp("/site/a", 1) + resp("/site/a", 2) + resp("/site//a/", 3) +
            resp("/site/b", 1, "yesterday") + resp("/site/c", 1, "Wed, 04 Mar 2026 05:06:07") +
            "<D:response><D:href>/site/d</D:href><D:propstat><D:prop><D:getcontentlength>"
            "12abc</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "</D:propstat></D:response>"
            "<D:response><D:href>/site/e</D:href><D:propstat><D:prop><D:getcontentlength>"
            "99999999999999999999999</D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK"
            "</D:status></D:propstat></D:response>"
            "<D:response><D:href>/site/f</D:href><D:propstat><D:prop><D:getcontentlength>"
            " 42 </D:getcontentlength></D:prop><D:status>HTTP/1.1 200 OK</D:status>"
            "</D:propstat></D:response>"),
         {f("a", 1), "b 1 0", "c 1 0", "d 0 0", "e 0 0", "f 42 0"},
         {}},
        {"an href too long for any path is left out",
         "/site/",
         "/site/",
         ms(resp("/site/" + std::string(20000, 'x')) + resp("/site/after")),
         {f("after")},
         {not_plain("/site/" + std::string(16384 - 6, 'x'))}},
    };
    // In the case of the overlong href the text is cut at 16384 characters: "/site/" takes 6,
    // leaving 16378 of the 20000 x's in the path reported as left out. The response after it must
    // still be read normally.
    for (const propfind_case& c : cases) {
        // The result must not depend on where the network cuts the answer. Blocks of one byte
        // split each tag, entity, escape and UTF-8 sequence, so text has to be gathered across
        // calls; 7 makes the cuts fall at changing places, and 5119 takes short answers whole. The
        // explicit type gives the list elements one common type.
        for (std::size_t block : {std::size_t{1}, std::size_t{7}, std::size_t{5119}}) {
            SCOPED_TRACE(std::string(c.what) + ", blocks of " + std::to_string(block));
            outcome got = parse(c.root, c.collection, c.body, block);
            // Leaving paths out is no failure: an answer with unusable names still ends as OK, and
            // its other entries are kept.
            EXPECT_EQ(PROPFIND_OK, got.result);
            // Element names are matched by namespace and place, not by prefix. In the out-of-place
            // case the lengths 999 (another namespace) and 77 (outside prop) are ignored and 4 is
            // taken, and a collection element counts only directly inside the DAV: resourcetype,
            // so "a" stays a file.
            EXPECT_EQ(c.entries, got.entries);
            // Checked as strictly as the entries, so a path that vanishes without a trace also
            // fails, unless the case expects just that.
            EXPECT_EQ(c.dropped, got.dropped);
        }
    }
}

// Separates two kinds of failure: PROPFIND_BAD_XML for a body that is not a complete, well-formed
// document, and PROPFIND_NOT_MULTISTATUS for one that reads well but has another document element.
// The HTML page is of the second kind because its tags all match.
TEST(DavPropfind, AnswersThatAreNoMultistatusFail) {
    struct bad_case {
        const char* what;
        std::string body;
        int result;
    };
    // In the entity case each of the five levels from b to g refers sixteen times to the one
    // before, so the single &g; in the href stands for 16 to the fifth power, 1048576 copies of
    // the text of a. The parser has to give up instead of expanding it. An undeclared prefix is an
    // error of the XML itself, whereas a multistatus without any namespace is well-formed and
    // merely the wrong element.
    const std::vector<bad_case> cases = {
        {"empty body", "", PROPFIND_BAD_XML},
        {"cut short", std::string(APACHE_DEPTH1).substr(0, 700), PROPFIND_BAD_XML},
        {"an HTML error page",
         "<html>\n<head><title>403 Forbidden</title></head>\n<body></body>\n</html>\n",
         PROPFIND_NOT_MULTISTATUS},
        {"a multistatus outside the DAV: namespace", "<multistatus><response/></multistatus>",
         PROPFIND_NOT_MULTISTATUS},
        {"an undeclared prefix", "<D:multistatus><D:response/></D:multistatus>",
         PROPFIND_BAD_XML},
        {"a second document element", ms("") + "<D:multistatus xmlns:D=\"DAV:\"/>",
         PROPFIND_BAD_XML},
        {"mismatched tags", "<D:multistatus xmlns:D=\"DAV:\"><D:response></D:multistatus>",
         PROPFIND_BAD_XML},
        {"entities expanding without end",
         "<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY a \"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;&a;"
         "&a;&a;&a;&a;\"><!ENTITY c \"&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;&b;\">"
         "<!ENTITY d \"&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;&c;\"><!ENTITY e \"&d;&d;&d;"
         "&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;&d;\"><!ENTITY g \"&e;&e;&e;&e;&e;&e;&e;&e;&e;&e;"
         "&e;&e;&e;&e;&e;&e;\">]><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>&g;"
         "</D:href></D:response></D:multistatus>",
         PROPFIND_BAD_XML},
    };
    for (const bad_case& c : cases) {
        SCOPED_TRACE(c.what);
        propfind_parser p("/site/", "/site/");
        // The body goes in as one block; for the empty one that is a call with size 0.
        int result = p.feed(c.body.data(), c.body.size());
        // Which of the two calls reports the failure is left open, since a body that just ends can
        // be recognised at the end only. The case fixes the code, not the moment.
        if (result == PROPFIND_OK) result = p.finish();
        EXPECT_EQ(c.result, result);
        // Both failure codes must come with a text.
        EXPECT_FALSE(p.error().empty());
        // The failure stays: nothing fed afterwards is taken.
        const std::string more = resp("/site/late");
        // The same code has to come back, not just some failure: after the HTML page it stays
        // PROPFIND_NOT_MULTISTATUS and does not turn into PROPFIND_BAD_XML, although more input
        // follows a finished document.
        EXPECT_EQ(c.result, p.feed(more.data(), more.size()));
        EXPECT_EQ(c.result, p.finish());
    }
}

// Accepts the form with a four-digit year and GMT, with or without the weekday, and refuses the
// two older HTTP forms, with dashes and a two-digit year or with the year at the end.
TEST(DavPropfind, HttpDates) {
    struct date_case {
        const char* text;
        long expected;  // -1: refused
    };
    // Blanks around the date, a one-digit day and a lower-case month are accepted, but a one-digit
    // hour is not. Second 60 is a leap second and runs over into the next day: 23:59:60 on 31 Dec
    // 2016 gives 1483228800, the start of 2017. 29 Feb is accepted in 2024 and refused in 2026,
    // which is no leap year.
    const std::vector<date_case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"06 Nov 1994 08:49:37 GMT", 784111777},
        {"  Sun, 6 nov 1994 08:49:37 GMT ", 784111777},
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Sat, 31 Dec 2016 23:59:60 GMT", 1483228800},
        {"Sun, 06 Nov 1994 08:49:37", -1},
        {"Sun, 06 Nov 1994 08:49:37 CET", -1},
        {"Sunday, 06-Nov-94 08:49:37 GMT", -1},
        {"Sun Nov  6 08:49:37 1994", -1},
        {"Thu, 29 Feb 2024 12:00:00 GMT", 1709208000},
        {"Mon, 29 Feb 2026 00:00:00 GMT", -1},
        {"Mon, 01 Foo 2026 00:00:00 GMT", -1},
        {"Mon, 01 Jan 26 00:00:00 GMT", -1},
        {"Mon, 01 Jan 2026 24:00:00 GMT", -1},
        {"Mon, 01 Jan 2026 0:00:00 GMT", -1},
        {"", -1},
    };
    for (const date_case& c : cases) {
        SCOPED_TRACE(c.text);
        // A value that none of the cases expects, so a function that returns 0 without storing a
        // time is noticed, also where the right time is 0.
        std::time_t when = 12345;
        const int result = dav_parse_http_date(c.text, when);
        // Because -1 marks a refusal, the table cannot hold a date before 1970 that should be
        // accepted; such a case would need a separate flag.
        if (c.expected < 0) {
            EXPECT_EQ(-1, result);
            // A refused date must leave the caller's value untouched.
            EXPECT_EQ(12345, when);
        } else {
            EXPECT_EQ(0, result);
            EXPECT_EQ(c.expected, static_cast<long>(when));
        }
    }
}

}  // namespace
