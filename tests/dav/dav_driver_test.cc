/*
 * Exercises the WebDAV client functions against a scripted server that hands out canned replies
 * and records the requests it gets. A test lists the replies in the order the requests will use
 * them up, points the connection at the server's port with http_target, calls the dav_ functions,
 * then compares return codes, conn.last_error and the recorded request lines or headers. The reply
 * list is thus part of the expectation: a request too many or too few shifts the replies for the
 * calls after it. The connection also carries what was learned about the server, such as
 * dav_class1, so tests preset those fields to choose a path or to prove that a call rewrites them.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include "dav/dav.h"
#include "http/http.h"
#include "http/http_fake.h"
#include "sites/driver.h"

namespace {

// Cuts each recorded head at its first CRLF, which leaves method, target and version. Comparing
// the whole list checks the number and order of the requests as well as their text.
std::vector<std::string> request_lines(script_server& server) {
    std::vector<std::string> out;
    for (auto& r : server.requests()) out.push_back(r.head.substr(0, r.head.find("\r\n")));
    return out;
}

std::string header(const raw_request& r, const std::string& name) {
    std::size_t at = r.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return "<none>";
    // Skips the CRLF, the name and the colon with its space: for "Depth" that is 5 + 4 = 9
    // characters, which lands on the value.
    at += name.size() + 4;
    return r.head.substr(at, r.head.find("\r\n", at) - at);
}

const std::string R201 = http_reply("201 Created");
const std::string R204 = http_reply("204 No Content");
const std::string R405 = http_reply("405 Method Not Allowed");
const std::string R501 = http_reply("501 Not Implemented");

struct DavDriver : ::testing::Test {
    // Belongs to the fixture, so it outlives the script_server objects that the tests declare
    // locally; TearDown resets it after those are gone.
    http_connection conn;
    void TearDown() override { http_reset(conn); }
};

TEST_F(DavDriver, CollectionCreationFallbacks) {
    // The replies are used up across both calls of a case. In the MKDIR-only case the first call
    // takes 405 for MKCOL and 201 for MKDIR, and the second goes straight to MKDIR with the last
    // 201, because the connection remembers what worked. In the probe case the first call takes
    // four replies (405, 501, 201, 204): storing a file below /a/b/ and deleting it again counts
    // as having made the collection, and the second call then sends MKCOL without trying MKDIR.
    struct {
        const char* what;
        int class1;
        std::vector<std::string> replies;
        std::vector<int> results;  // one per dav_create_collection of /a/b then /a/c
        std::vector<std::string> lines;
    } cases[] = {
        {"class 1: MKCOL only",
         1,
         {R405, R201},
         {-1, 0},
         {"MKCOL /a/b/ HTTP/1.1", "MKCOL /a/c/ HTTP/1.1"}},
        {"MKDIR-only server",
         0,
         {R405, R201, R201},
         {0, 0},
         {"MKCOL /a/b/ HTTP/1.1", "MKDIR /a/b/ HTTP/1.1", "MKDIR /a/c/ HTTP/1.1"}},
        {"501 to MKDIR: probe, then MKCOL alone",
         0,
         {R405, R501, R201, R204, R201},
         {0, 0},
         {"MKCOL /a/b/ HTTP/1.1", "MKDIR /a/b/ HTTP/1.1",
          "PUT /a/b/ParvolenTempDirCreator.txt HTTP/1.1",
          "DELETE /a/b/ParvolenTempDirCreator.txt HTTP/1.1", "MKCOL /a/c/ HTTP/1.1"}},
        {"probe refused",
         0,
         {R405, R405, R405, R201},
         {-1, 0},
         {"MKCOL /a/b/ HTTP/1.1", "MKDIR /a/b/ HTTP/1.1",
          "PUT /a/b/ParvolenTempDirCreator.txt HTTP/1.1", "MKCOL /a/c/ HTTP/1.1"}},
    };
    for (auto& c : cases) {
        script_server server(conn, c.replies);
        // The cases share one connection, yet each expects to start with MKCOL, so the method
        // learned in one case must not carry over to the next server.
        http_target(conn, server.port());
        conn.dav_class1 = c.class1;
        // One path comes without a trailing slash and the next with one; the expected request
        // lines end in exactly one slash for both.
        EXPECT_EQ(c.results[0], dav_create_collection(conn, "/a/b")) << c.what;
        EXPECT_EQ(c.results[1], dav_create_collection(conn, "/a/c/")) << c.what;
        auto reqs = server.requests();
        std::vector<std::string> lines;
        for (auto& r : reqs) lines.push_back(r.head.substr(0, r.head.find("\r\n")));
        EXPECT_EQ(c.lines, lines) << c.what;
        // Holds for the probe's PUT too: none of these requests announces a body.
        for (auto& r : reqs) EXPECT_EQ("<none>", header(r, "Content-Length")) << c.what;
    }
    // An empty name is refused with a message of the client's own, not with a server's status
    // line.
    EXPECT_EQ(-1, dav_create_collection(conn, ""));
    EXPECT_EQ("Invalid directory name.", conn.last_error);
}

TEST_F(DavDriver, MoveEscapesDestinationAndNewUri) {
    // Holds characters that would change the meaning of a request if sent raw: a space, a percent
    // sign, a hash, a CRLF followed by what looks like a header, and two bytes above ASCII.
    const std::string awkward = "/new dir/a%b#c\r\nX-Injected: 1/\xc3\xa9.html";
    // Each escaped byte becomes % and two lowercase hex digits, so the CRLF turns into %0d%0a and
    // the two high bytes into %c3%a9. Slashes stay, since they separate the path's segments.
    const std::string escaped = "/new%20dir/a%25b%23c%0d%0aX-Injected%3a%201/%c3%a9.html";
    for (int class1 : {1, 0}) {
        script_server server(conn, {R201});
        http_target(conn, server.port());
        conn.dav_class1 = class1;
        EXPECT_EQ(0, dav_move(conn, "/old name", awkward));
        auto reqs = server.requests();
        ASSERT_EQ(1u, reqs.size());
        EXPECT_EQ(0u, reqs[0].head.find("MOVE /old%20name HTTP/1.1\r\n"));
        // Destination is a full URL with host and port, while New-URI below is the path alone and
        // goes only to a server not known as class 1.
        EXPECT_EQ("http://127.0.0.1:" + std::to_string(server.port()) + escaped,
                  header(reqs[0], "Destination"));
        EXPECT_EQ(class1 ? "<none>" : escaped, header(reqs[0], "New-URI"));
        // A CRLF left raw in Destination or New-URI would start a new line here, and header()
        // would find it.
        EXPECT_EQ("<none>", header(reqs[0], "X-Injected"));
    }
}

TEST_F(DavDriver, RemoveDirectoryAddsSlashAndRefuses207) {
    // Three replies serve four calls: the empty name must fail without a request, or dav_delete
    // would find no reply left. The 207 is in the 2xx range but still has to give -1, with its
    // status line kept in last_error.
    script_server server(conn, {R204, http_reply("207 Multi-Status", "", "<x/>"), R204});
    http_target(conn, server.port());
    EXPECT_EQ(0, dav_rmdir(conn, "/a/b"));
    EXPECT_EQ(-1, dav_rmdir(conn, "/a/c/"));
    EXPECT_EQ("HTTP/1.1 207 Multi-Status", conn.last_error);
    EXPECT_EQ(-1, dav_rmdir(conn, ""));
    EXPECT_EQ(0, dav_delete(conn, "/a/f"));
    EXPECT_EQ((std::vector<std::string>{"DELETE /a/b/ HTTP/1.1", "DELETE /a/c/ HTTP/1.1",
                                        "DELETE /a/f HTTP/1.1"}),
              request_lines(server));
}

TEST_F(DavDriver, LinkOperations) {
    // The replies in order: 201 for the first MKREF, 404 for the deletion in the first dav_chref,
    // then 204 and 201 for the deletion and the new MKREF in the second. Here a 404 on the
    // deletion is a failure, unlike in dav_delete_gone.
    script_server server(conn, {R201, http_reply("404 Not Found"), R204, R201});
    http_target(conn, server.port());
    EXPECT_EQ(0, dav_mkref(conn, "/l", "../t a>rget"));
    EXPECT_EQ(-1, dav_chref(conn, "/l", "other"));  // the deletion fails: no MKREF
    EXPECT_EQ(0, dav_chref(conn, "/l", "new"));
    auto reqs = server.requests();
    ASSERT_EQ(4u, reqs.size());
    // The target stands between angle brackets, so a raw > inside it would end it early; it is
    // sent as %3e. The relative ../ is kept as given.
    EXPECT_EQ("<../t%20a%3erget>", header(reqs[0], "Ref-Target"));
    EXPECT_EQ(0u, reqs[1].head.find("DELETE /l HTTP/1.1\r\n"));
    EXPECT_EQ("1", header(reqs[1], "No-Passthrough"));
    EXPECT_EQ(0u, reqs[2].head.find("DELETE /l HTTP/1.1\r\n"));
    EXPECT_EQ(0u, reqs[3].head.find("MKREF /l HTTP/1.1\r\n"));
    EXPECT_EQ("<new>", header(reqs[3], "Ref-Target"));
}

// A server without references answers MKREF with 501 (Apache mod_dav) or 405 (nginx): the
// first answer is kept, and later links of the connection fail with it without a request;
// a changed link keeps its old copy (no DELETE) when no new one could take its place.
// Other refusals stay ordinary failures.
TEST_F(DavDriver, ServerWithoutReferencesIsAskedOnce) {
    for (const char* status : {"501 Method Not Implemented", "405 Not Allowed"}) {
        SCOPED_TRACE(status);
        // A fresh connection for each status, because links_refused and the kept answer last as
        // long as the connection does.
        http_connection c;
        script_server server(c, {http_reply("403 Forbidden"), http_reply(status), R201});
        http_target(c, server.port());
        const std::string answer = std::string("HTTP/1.1 ") + status;
        EXPECT_EQ(-1, dav_mkref(c, "/forbidden", "t"));
        EXPECT_FALSE(c.links_refused);
        EXPECT_EQ(DRIVER_NO_LINKS, dav_mkref(c, "/a", "t"));
        EXPECT_EQ(answer, c.last_error);
        // Cleared so that the next check proves the call filled in the kept answer again, rather
        // than finding the old text still there.
        c.last_error.clear();
        EXPECT_EQ(DRIVER_NO_LINKS, dav_mkref(c, "/b", "t"));
        EXPECT_EQ(answer, c.last_error);
        c.last_error.clear();
        EXPECT_EQ(DRIVER_NO_LINKS, dav_chref(c, "/c", "t"));
        EXPECT_EQ(answer, c.last_error);
        // Takes the third reply, which is still there only because the calls for /b and /c sent
        // nothing.
        EXPECT_EQ(0, dav_delete(c, "/d"));  // other requests go on as before
        EXPECT_EQ((std::vector<std::string>{"MKREF /forbidden HTTP/1.1", "MKREF /a HTTP/1.1",
                                            "DELETE /d HTTP/1.1"}),
                  request_lines(server));
        // TearDown resets only the fixture's conn, so this local connection is reset here, while
        // its server still exists.
        http_reset(c);
    }
}

TEST_F(DavDriver, UploadOfMissingFileSendsNothing) {
    script_server server(conn, {R201});
    http_target(conn, server.port());
    // The local file is opened before any connection is made, so a missing one costs no network
    // traffic and has its own code, -5.
    EXPECT_EQ(-5, dav_put(conn, "/nonexistent/parvolen/file", "/f", 0));
    EXPECT_EQ("Could not open file.", conn.last_error);
    EXPECT_EQ(0, server.connections());
}

TEST_F(DavDriver, UploadIsByteForByteWhateverTheAsciiFlag) {
    temp_dir dir;
    // Mixes a bare LF with a CRLF, so a line-ending conversion in either direction would change
    // the bytes.
    std::string content = "line\nwith\r\nends\n";
    write_file(dir / "f.txt", content);
    script_server server(conn, {R201, R204});
    http_target(conn, server.port());
    EXPECT_EQ(0, dav_put(conn, dir / "f.txt", "/f.txt", 1));
    EXPECT_EQ(0, dav_put(conn, dir / "f.txt", "/f.txt", 0));
    // The recorded body is the file's content followed by one CRLF, which is not part of the file.
    for (auto& r : server.requests()) EXPECT_EQ(content + "\r\n", r.body);
}

// Gives the names in whatever order readdir returns them, so compare the result directly only when
// at most one name is expected. A directory that can't be opened gives an empty list.
std::vector<std::string> dir_names(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d)) {
            std::string n = e->d_name;
            if (n != "." && n != "..") names.push_back(n);
        }
        ::closedir(d);
    }
    return names;
}

TEST_F(DavDriver, DownloadReplacesTheLocalFileOnlyWhenWhole) {
    // The cut reply keeps its first 40 characters, and the status line with its CRLF takes only 17
    // of them. A 200 has therefore been received, yet the old file must stay: success depends on
    // the whole body, not on the status.
    struct {
        const char* what;
        std::string reply;
        int result;
        std::string local_after;
    } cases[] = {
        {"200", http_reply("200 OK", "", "new content"), 0, "new content"},
        {"chunked 200",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nnew\r\n0\r\n\r\n", 0, "new"},
        {"404", http_reply("404 Not Found", "", "not here"), -1, "old content"},
        {"cut short", CLOSE_AFTER + http_reply("200 OK", "", "new content").substr(0, 40), -1,
         "old content"},
    };
    for (auto& c : cases) {
        temp_dir dir;
        write_file(dir / "f", "old content");
        script_server server(conn, {c.reply});
        http_target(conn, server.port());
        // The 11 is the length of "new content". The chunked reply delivers only 3 bytes and still
        // succeeds, so a differing size does not make a complete download fail.
        EXPECT_EQ(c.result, dav_get(conn, dir / "f", "/f", 11, 0)) << c.what;
        EXPECT_EQ(c.local_after, read_file(dir / "f")) << c.what;
        // Apart from f nothing may remain in the directory, so a failed download must also clean
        // up any temporary file it made there.
        EXPECT_EQ(std::vector<std::string>{"f"}, dir_names(dir.path())) << c.what;
    }
    // A new file appears only on success, too.
    temp_dir dir;
    script_server server(conn, {http_reply("404 Not Found")});
    http_target(conn, server.port());
    EXPECT_EQ(-1, dav_get(conn, dir / "g", "/g", 0, 0));
    EXPECT_FALSE(path_exists(dir / "g"));
    EXPECT_EQ(-1, dav_get(conn, "/nonexistent/parvolen/g", "/g", 0, 0));
    // Only the start of the message is compared; what follows the prefix is left open.
    EXPECT_EQ(0u, conn.last_error.find("Could not open local file: "));
}

TEST_F(DavDriver, OptionsProbeReadsClass) {
    // The class counts only as a list member of its own, at any position and with blanks around
    // it. A 1 inside single or double quotes does not count, so "2,1" in quotes gives 0.
    struct {
        std::string dav;
        int class1;
    } cases[] = {{"1,2", 1}, {"2, 1", 1}, {" 1, 2, <http://apache.org/dav/propset/fs/1>", 1},
                 {"2", 0},   {"'1'", 0},  {"\"2,1\"", 0}};
    for (auto& c : cases) {
        // The header name is sent in lower case, so the lookup must ignore case.
        script_server server(conn, {http_reply("200 OK", "dav: " + c.dav + "\r\n")});
        http_target(conn, server.port());
        // Presets the opposite of the expected value, so the check passes only if the probe really
        // writes the field, to 0 as well as to 1.
        conn.dav_class1 = 1 - c.class1;
        EXPECT_EQ(0, dav_options(conn, "/root/"));
        EXPECT_EQ(c.class1, conn.dav_class1) << c.dav;
    }
}

TEST_F(DavDriver, InitConnectsProbesAndStartsClean) {
    script_server server(conn, {http_reply("200 OK", "DAV: 1\r\n"), http_reply("200 OK")}, 2);
    host_spec spec{"127.0.0.1", server.port(), "u", "p"};
    // Leftovers of an earlier session, set so that the checks below prove dav_init clears them.
    conn.mkdir_method = 1;
    conn.auth_active = 1;
    EXPECT_EQ(0, dav_init(conn, "/dav/", spec, nullptr));
    EXPECT_EQ(1, conn.dav_class1);
    EXPECT_EQ(0, conn.mkdir_method);
    EXPECT_EQ(0, conn.auth_active);
    EXPECT_EQ(0, http_finish(conn));
    EXPECT_FALSE(conn.connected);
    EXPECT_EQ(0, http_finish(conn));  // nothing left to close
    EXPECT_EQ(std::vector<std::string>{"OPTIONS /dav/ HTTP/1.1"}, request_lines(server));
    // Names under .invalid are reserved and never resolve, so this tests the lookup failure, -2.
    // The next call uses a port where nothing should be listening and expects the connection
    // failure, -4.
    EXPECT_EQ(-2, dav_init(conn, "/", host_spec{"no-such-host.invalid", 80, "", ""}, nullptr));
    EXPECT_EQ(-4, dav_init(conn, "/", host_spec{"127.0.0.1", pick_free_port(), "", ""}, nullptr));
    // Through a proxy the connection goes to the proxy.
    script_server proxy(conn, {http_reply("200 OK")});
    host_spec proxy_spec{"127.0.0.1", proxy.port(), "pu", "pp"};
    // The host dav.invalid can't be resolved, so success shows that only the proxy's address was
    // looked up. The request line then carries the full URL, without the default port 80.
    EXPECT_EQ(0, dav_init(conn, "/", host_spec{"dav.invalid", 80, "u", "p"}, &proxy_spec));
    EXPECT_EQ(std::vector<std::string>{"OPTIONS http://dav.invalid/ HTTP/1.1"},
              request_lines(proxy));
}

}  // namespace

namespace {

// Builds an answer with a single response. The href goes in as it is, so the caller must pass text
// that is already URL-escaped and valid inside XML.
std::string multistatus(const std::string& href, bool collection) {
    return "<?xml version=\"1.0\"?><D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>" + href +
           "</D:href><D:propstat><D:prop><D:resourcetype>" +
           (collection ? "<D:collection/>" : "") +
           "</D:resourcetype></D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat>"
           "</D:response></D:multistatus>";
}

}  // namespace

// Deletions of what the server no longer has (404, 410) count as done; other refusals and
// a 207 (something inside stayed) do not.
TEST_F(DavDriver, DeletionOfWhatIsGoneCountsAsDone) {
    struct {
        std::string reply;
        int collection;
        int result;
    } cases[] = {
        {R204, 0, 0},
        {http_reply("404 Not Found"), 0, 0},
        {http_reply("410 Gone"), 1, 0},
        {http_reply("403 Forbidden"), 0, -1},
        {http_reply("207 Multi-Status", "", "<x/>"), 1, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        script_server server(conn, {c.reply});
        http_target(conn, server.port());
        // The flag decides the request's form: nonzero adds the trailing slash, so /a/p becomes
        // /a/p/. Just one request is expected, even after a refusal.
        EXPECT_EQ(c.result, dav_delete_gone(conn, "/a/p", c.collection));
        EXPECT_EQ((std::vector<std::string>{c.collection ? "DELETE /a/p/ HTTP/1.1"
                                                         : "DELETE /a/p HTTP/1.1"}),
                  request_lines(server));
        http_reset(conn);
    }
}

// Whether a collection is at a path: a Depth 0 PROPFIND whose answer shows one there.
TEST_F(DavDriver, CollectionPresence) {
    // A 404 and an answer that is not XML both give 0: the function reports "not there" and has no
    // separate error result.
    struct {
        std::string reply;
        int present;
    } cases[] = {
        {http_reply("207 Multi-Status", "", multistatus("/r/a/p/", true)), 1},
        {http_reply("207 Multi-Status", "", multistatus("/r/a/p", false)), 0},
        {http_reply("404 Not Found"), 0},
        {http_reply("207 Multi-Status", "", "<not xml"), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        script_server server(conn, {c.reply});
        http_target(conn, server.port());
        // Stands for an earlier failure that the caller may still want to report; the question
        // about the collection must leave it untouched, even when its own request fails.
        conn.last_error = "HTTP/1.1 405 Method Not Allowed";
        EXPECT_EQ(c.present, dav_collection_present(conn, "/r/", "/r/a/p"));
        EXPECT_EQ("HTTP/1.1 405 Method Not Allowed", conn.last_error);
        auto reqs = server.requests();
        ASSERT_EQ(1u, reqs.size());
        EXPECT_EQ(0u, reqs[0].head.find("PROPFIND /r/a/p/ HTTP/1.1\r\n"));
        EXPECT_EQ("0", header(reqs[0], "Depth"));
        http_reset(conn);
    }
}

// The listing: one Depth 1 PROPFIND per collection, breadth first; files first, then the
// directories, parents first; a member that could not be a local path is warned about.
TEST_F(DavDriver, ListingWalksEveryCollection) {
    // Four responses, of which two become entries: the collection's own is left out, and %0a
    // decodes to a newline, which no entry may hold. The directory comes before f.txt here, so the
    // files-first order of the result can't come from the server's order. The default namespace
    // replaces the D: prefix used by multistatus(), so elements must be recognised by namespace,
    // not by prefix.
    const std::string root_answer =
        "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\">"
        "<response><href>/r/</href><propstat><prop><resourcetype><collection/></resourcetype>"
        "</prop><status>HTTP/1.1 200 OK</status></propstat></response>"
        "<response><href>/r/d/</href><propstat><prop><resourcetype><collection/></resourcetype>"
        "</prop><status>HTTP/1.1 200 OK</status></propstat></response>"
        "<response><href>/r/f.txt</href><propstat><prop><resourcetype/>"
        "<getcontentlength>12</getcontentlength></prop><status>HTTP/1.1 200 OK</status>"
        "</propstat></response>"
        "<response><href>/r/bad%0aname</href><propstat><prop><resourcetype/></prop>"
        "<status>HTTP/1.1 200 OK</status></propstat></response>"
        "</multistatus>";
    const std::string d_answer =
        "<?xml version=\"1.0\"?><multistatus xmlns=\"DAV:\">"
        "<response><href>/r/d/</href><propstat><prop><resourcetype><collection/></resourcetype>"
        "</prop><status>HTTP/1.1 200 OK</status></propstat></response>"
        "<response><href>/r/d/g.txt</href><propstat><prop><resourcetype/>"
        "<getcontentlength>3</getcontentlength></prop><status>HTTP/1.1 200 OK</status>"
        "</propstat></response></multistatus>";
    script_server server(conn, {http_reply("207 Multi-Status", "", root_answer),
                                http_reply("207 Multi-Status", "", d_answer)});
    http_target(conn, server.port());
    std::vector<std::string> warnings;
    conn.events.warning = [&](const std::string& text) { warnings.push_back(text); };
    std::vector<listing_entry> out;
    ASSERT_EQ(0, dav_list_tree(conn, "/r/", out));
    // Stops the test on a wrong count, since the lines below index the entries: f.txt and g.txt,
    // then the directory d.
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ("f.txt", out[0].filename);
    EXPECT_EQ(12, out[0].size);
    // The directory is relative to the listed root and ends in a slash, while the entry for the
    // directory itself is named "d" without one.
    EXPECT_EQ("d/", out[1].directory);
    EXPECT_EQ("g.txt", out[1].filename);
    EXPECT_EQ("d", out[2].filename);
    EXPECT_EQ(1, out[2].dir);
    EXPECT_EQ((std::vector<std::string>{"PROPFIND /r/ HTTP/1.1", "PROPFIND /r/d/ HTTP/1.1"}),
              request_lines(server));
    ASSERT_EQ(1u, warnings.size());
    // The newline appears as ? so that the warning stays on one line.
    EXPECT_EQ("Warning: skipping remote entry /r/bad?name: not a plain name", warnings[0]);
}

// A listing request the server refuses fails the listing, naming the collection and the
// server's answer; a 405 (Apache's answer on a collection holding its DirectoryIndex page)
// also says what to change.
TEST_F(DavDriver, ListingFailsOnARefusal) {
    // Expected after the 405 only; the 403 case ends with the quoted status line, so the advice
    // must not be added to every refusal.
    const std::string advice =
        " (Apache refuses PROPFIND on a collection holding its index page: set "
        "\"DirectoryIndex disabled\" in the WebDAV area of its configuration)";
    for (const auto& [status, why] : std::vector<std::pair<std::string, std::string>>{
             {"403 Forbidden",
              "Could not list the collection /r/: the server answered \"HTTP/1.1 403 Forbidden\""},
             {"405 Method Not Allowed",
              "Could not list the collection /r/: the server answered \"HTTP/1.1 405 Method Not "
              "Allowed\"" + advice}}) {
        SCOPED_TRACE(status);
        script_server server(conn, {http_reply(status)});
        http_target(conn, server.port());
        std::vector<listing_entry> out;
        EXPECT_EQ(-1, dav_list_tree(conn, "/r/", out));
        EXPECT_EQ(why, conn.last_error);
    }
}
