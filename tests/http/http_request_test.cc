/*
 * Drives the HTTP client through whole requests against scripted servers on loopback and checks
 * both what reached the server and what the caller got back. A test points the fixture's
 * connection at a server with `http_target`, then takes each request through `http_req_init`,
 * `http_req_perform` and `http_req_end`, in that order, either by hand for uploads or through
 * `run`. One connection object serves all the requests of a test, so what a response leaves behind
 * shows up in the next request. The last test feeds status lines straight to the parser, with no
 * server.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "http/http.h"
#include "http/http_fake.h"
#include "net/debug_trace.h"
#include "net/unique_fd.h"

namespace {

// Counts occurrences that do not overlap: the search resumes after the end of each match. `what`
// must not be empty, since the search would then never advance.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos;
         at = text.find(what, at + what.size()))
        ++n;
    return n;
}

struct HttpRequest : ::testing::Test {
    // Shared by every request a test makes, so reuse, closing and connections opened ahead can be
    // followed from one request to the next.
    http_connection conn;
    void TearDown() override { http_reset(conn); }

    // Runs one request and collects what the body reader and header handler saw.
    struct outcome {
        // As `http_req_perform` returned it. 0 means a complete answer came, even a 404 or 503;
        // the tests below expect -1 for an exchange that broke off or failed its check, and -4
        // when no connection could be made.
        int result = 0;
        int status = 0;
        int status_class = 0;
        std::string body;
        int final_calls = 0;  // body reader calls with length 0
        std::vector<std::pair<std::string, std::string>> fields;
    };
    // `extra` is appended raw to the header block, so each line in it must end in CRLF. The
    // handlers write into `o` by reference, which holds because the request they belong to does
    // not outlive this call.
    outcome run(const std::string& method, const std::string& path, const std::string& extra = "") {
        outcome o;
        http_req req;
        http_req_init(conn, req, method, path);
        req.headers += extra;
        req.body_reader = [&o](void*, const char* block, std::size_t len) {
            o.body.append(block, len);
            if (len == 0) ++o.final_calls;
        };
        req.header_handler = [&o](const std::string& n, const std::string& v) {
            o.fields.emplace_back(n, v);
        };
        o.result = http_req_perform(conn, req);
        // Copied whatever the result was: a request can fail with -1 and still have a status, as
        // the rspauth test relies on.
        o.status = req.status;
        o.status_class = req.status_class;
        http_req_end(req);
        return o;
    }
};

// Returns the path of a new file holding `content`; the caller unlinks it.
std::string temp_file_with(const std::string& content) {
    // A writable array, not a string literal, because `mkstemp` replaces the X's in place.
    char path[] = "/tmp/parvolen-body-XXXXXX";
    int fd = ::mkstemp(path);
    EXPECT_EQ(static_cast<long>(content.size()), ::write(fd, content.data(), content.size()));
    ::close(fd);
    return path;
}

// Pins the request down byte by byte: the order of the fields, the escaped space in the path, and
// where the caller's own header lines go.
TEST_F(HttpRequest, ExactRequestBytesForAFileBody) {
    script_server server(conn, {http_reply("201 Created")});
    http_target(conn, server.port());
    std::string path = temp_file_with("hello");
    unique_fd file{::open(path.c_str(), O_RDONLY)};
    http_req req;
    http_req_init(conn, req, "PUT", "/dir/a b");
    req.headers += "X-Extra: 1\r\n";
    req.body_kind = body_from_file;
    req.body_stream = file.get();
    EXPECT_EQ(0, http_req_perform(conn, req));
    EXPECT_EQ(201, req.status);
    EXPECT_EQ(2, req.status_class);
    http_req_end(req);
    EXPECT_EQ(0, ::lseek(file.get(), 0, SEEK_CUR));  // rewound for another attempt
    http_close(conn);
    // Content-Length counts the 5 bytes of "hello"; the CRLF sent after the file is not part of
    // it.
    EXPECT_EQ(
        "PUT /dir/a%20b HTTP/1.1\r\nUser-Agent: parvolen/0.8.4\r\nConnection: Keep-Alive\r\n"
        "Host: 127.0.0.1:" +
            std::to_string(server.port()) + "\r\nX-Extra: 1\r\nContent-Length: 5\r\n\r\nhello\r\n",
        server.received());
    // The status line is left in `last_error` on success too, and closing the connection does not
    // overwrite it.
    EXPECT_EQ("HTTP/1.1 201 Created", conn.last_error);
    ::unlink(path.c_str());
}

// One progress report per 5120 bytes started, whatever the size of the blocks the body
// actually moves in.
TEST_F(HttpRequest, UploadReportsProgressPerChunk) {
    // `dots` is the size divided by 5120, rounded up: 5121 bytes start a second chunk, 300000 /
    // 5120 = 58.6 gives 59, and an empty file reports nothing.
    struct {
        std::size_t size;
        std::size_t dots;
    } cases[] = {{0, 0}, {1, 1}, {5120, 1}, {5121, 2}, {16 * 5120 + 1, 17}, {300000, 59}};
    for (auto& c : cases) {
        std::string content(c.size, 'p');
        std::string path = temp_file_with(content);
        script_server server(conn, {http_reply("201 Created")});
        http_target(conn, server.port());
        unique_fd file{::open(path.c_str(), O_RDONLY)};
        http_req req;
        http_req_init(conn, req, "PUT", "/f");
        req.body_kind = body_from_file;
        req.body_stream = file.get();
        std::string out;
        net_callbacks events;
        // The callback refers to this pass's `out`, so it has to be installed anew before each
        // request.
        events.transfer_progress = [&](long, long) { out += '.'; };
        conn.events = events;
        EXPECT_EQ(0, http_req_perform(conn, req));
        http_req_end(req);
        EXPECT_EQ(std::string(c.dots, '.'), out) << c.size;
        auto reqs = server.requests();
        ASSERT_EQ(1u, reqs.size());
        // The closing CRLF follows the file whatever its size; for the empty file it is all that
        // is sent.
        EXPECT_EQ(content + "\r\n", reqs[0].body) << c.size;
        ::unlink(path.c_str());
    }
}

// Through a proxy the request line carries the full URL. The host is written the same way there
// and in the Host field: port 80 is left out, and an IPv6 address gets brackets with any port
// outside them.
TEST_F(HttpRequest, ProxyGetsAbsoluteRequestLineWithoutCredentials) {
    struct {
        std::string host;
        int port;
        std::string host_field;
    } cases[] = {{"dav.example", 80, "dav.example"},
                 {"dav.example", 8080, "dav.example:8080"},
                 {"::1", 8080, "[::1]:8080"},
                 {"2001:db8::7", 80, "[2001:db8::7]"}};
    for (auto& c : cases) {
        script_server proxy(conn, {http_reply("200 OK")});
        // Both the server and the proxy get a login here, so the checks below prove that neither
        // is sent unasked.
        host_spec server{c.host, c.port, "fred", "secret"};
        http_target(conn, proxy.port(), &server);
        conn.proxy_host.username = "proxyuser";
        conn.proxy_host.password = "proxypass";
        EXPECT_EQ(0, run("GET", "/x y").result);
        http_close(conn);
        std::string got = proxy.received();
        EXPECT_EQ(0u, got.find("GET http://" + c.host_field + "/x%20y HTTP/1.1\r\n")) << got;
        EXPECT_NE(std::string::npos, got.find("\r\nHost: " + c.host_field + "\r\n")) << got;
        // The search is case-sensitive: it catches the proxy's user name or password in clear. A
        // Proxy-Authorization field would be caught by the next check, as it contains
        // "Authorization".
        EXPECT_EQ(std::string::npos, got.find("proxy")) << got;
        EXPECT_EQ(std::string::npos, got.find("Authorization")) << got;
    }
}

// Each odd reply must be consumed to its exact end. One byte too few or too many would spoil the
// "next" answer, which has to arrive over the same connection.
TEST_F(HttpRequest, ResponseFramingLeavesTheConnectionReady) {
    struct {
        const char* what;
        std::string reply;
        int status;
        std::string body;
    } cases[] = {
        {"chunked with extension and trailer, length ignored",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
         "5;name=value\r\nhello\r\n6\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n",
         200, "hello world"},
        {"interim 100 with header lines",
         "HTTP/1.1 100 Continue\r\nX-A: b\r\n\r\n" + http_reply("200 OK", "", "ok"), 200, "ok"},
        {"204 announcing a length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 204,
         ""},
        {"404 body not handed on", http_reply("404 Not Found", "", "missing"), 404, ""},
        {"status line without reason", "HTTP/1.0 200\r\nContent-Length: 1\r\n\r\nx", 200, "x"},
    };
    for (auto& c : cases) {
        script_server server(conn, {c.reply, http_reply("200 OK", "", "next")});
        http_target(conn, server.port());
        outcome o = run("GET", "/f");
        EXPECT_EQ(0, o.result) << c.what;
        EXPECT_EQ(c.status, o.status) << c.what;
        EXPECT_EQ(c.body, o.body) << c.what;
        // The body reader gets its closing call of length 0 once for a 2xx answer with a body, and
        // not at all for the 204 or the 404, whose body is read off the connection but not handed
        // on.
        EXPECT_EQ(c.status / 100 == 2 && c.status != 204 ? 1 : 0, o.final_calls) << c.what;
        outcome next = run("GET", "/g");
        EXPECT_EQ("next", next.body) << c.what;
        http_close(conn);
        // A client that gave up on the connection after the odd reply would still get "next", but
        // over a second connection.
        EXPECT_EQ(1, server.connections()) << c.what;
    }
}

// The line end and the blanks that start a continuation line become one space, whether they were
// two spaces or a tab; blanks before a plain value are dropped.
TEST_F(HttpRequest, FoldedFieldLinesJoinWithOneSpace) {
    script_server server(conn,
                         {"HTTP/1.1 200 OK\r\nX-Folded: a\r\n  word\r\n\tmore\r\nX-Plain:  v\r\n"
                          "Content-Length: 0\r\n\r\n"});
    http_target(conn, server.port());
    outcome o = run("GET", "/");
    EXPECT_EQ(0, o.result);
    // Two, although the reply has three fields: Content-Length is not passed to the header
    // handler.
    ASSERT_EQ(2u, o.fields.size());
    EXPECT_EQ("X-Folded", o.fields[0].first);
    EXPECT_EQ("a word more", o.fields[0].second);
    EXPECT_EQ("v", o.fields[1].second);
}

// With neither a length nor chunks, the end of the stream is the end of the body and counts as
// success. The next request then has to connect again.
TEST_F(HttpRequest, BodyUntilCloseThenNewConnection) {
    script_server server(conn, {CLOSE_AFTER + std::string("HTTP/1.1 200 OK\r\n\r\nall of it"),
                                http_reply("200 OK", "", "second")});
    http_target(conn, server.port());
    EXPECT_EQ("all of it", run("GET", "/a").body);
    outcome o = run("GET", "/b");
    EXPECT_EQ(0, o.result);
    EXPECT_EQ("second", o.body);
    http_close(conn);
    EXPECT_EQ(2, server.connections());
}

// A connection that ends before any status line is replaced and the request sent again, for three
// attempts in all. The third may succeed; if it fails too, the request does.
TEST_F(HttpRequest, LostStatusLineIsTriedThreeTimes) {
    {
        script_server server(conn, {DROP, DROP, http_reply("200 OK", "", "x")});
        http_target(conn, server.port());
        outcome o = run("DELETE", "/a");
        EXPECT_EQ(0, o.result);
        EXPECT_EQ(200, o.status);
        http_close(conn);
        EXPECT_EQ(3, server.connections());
    }
    {
        // The fourth reply is there to be left alone: a client that tried once more would get a
        // 200 and a fourth connection.
        script_server server(conn, {DROP, DROP, DROP, http_reply("200 OK")});
        http_target(conn, server.port());
        outcome o = run("DELETE", "/a");
        EXPECT_EQ(-1, o.result);
        EXPECT_EQ("Unknown error.", conn.last_error);
        EXPECT_FALSE(conn.connected);
        EXPECT_EQ(3, server.connections());
    }
}

// A busy (503) or throttling (429) server that says when to come back is asked again after
// that many seconds, at most three times; without Retry-After the answer stands.
TEST_F(HttpRequest, BusyServerWithRetryAfterIsAskedAgain) {
    // One second here makes the wait real; the 429 below uses 0 so that its repeats cost no time.
    const std::string busy = http_reply("503 Busy", "Retry-After: 1\r\n", "wait");
    const std::string slow = http_reply("429 Too Many Requests", "Retry-After: 0\r\n");
    const std::string ok = http_reply("201 Created");
    struct {
        const char* name;
        std::vector<std::string> replies;
        int status;
        // The first request plus the repeats: after three repeats a fourth 429 stands, and the 201
        // behind it is never fetched.
        std::size_t requests;
    } cases[] = {
        {"503 then 201", {busy, ok}, 201, 2},
        {"429 three times then 201", {slow, slow, slow, ok}, 201, 4},
        {"429 four times", {slow, slow, slow, slow, ok}, 429, 4},
        {"503 without Retry-After", {http_reply("503 Busy"), ok}, 503, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        script_server server(conn, c.replies);
        http_target(conn, server.port());
        std::string path = temp_file_with("body bytes");
        http_req req;
        http_req_init(conn, req, "PUT", "/f");
        req.body_kind = body_from_file;
        req.body_stream = ::open(path.c_str(), O_RDONLY);
        // 0 even where the final status is 429 or 503: the exchange itself was complete.
        EXPECT_EQ(0, http_req_perform(conn, req));
        EXPECT_EQ(c.status, req.status);
        ::close(req.body_stream);
        http_req_end(req);
        ::unlink(path.c_str());
        auto requests = server.requests();
        ASSERT_EQ(c.requests, requests.size());
        // Each repeat must carry the whole file, so the descriptor has to be back at the start
        // every time.
        for (const auto& r : requests) EXPECT_EQ("body bytes\r\n", r.body);
    }
}

// The stream ends in the middle of a header line. The closing call of length 0 must not come, or
// the caller would take the failure for a complete, empty body.
TEST_F(HttpRequest, CutHeadIsAFailureNotAnEmptyBody) {
    script_server server(conn, {CLOSE_AFTER + std::string("HTTP/1.1 200 OK\r\nContent-Le")});
    http_target(conn, server.port());
    outcome o = run("GET", "/a");
    EXPECT_EQ(-1, o.result);
    EXPECT_EQ("", o.body);
    EXPECT_EQ(0, o.final_calls);
}

TEST_F(HttpRequest, ShortBodyIsAFailure) {
    // One reply is cut off at 45 characters; the other announces a chunk of hex a, 10 bytes, and
    // delivers 5 before the stream ends.
    for (std::string reply :
         {http_reply("200 OK", "", "0123456789").substr(0, 45),
          std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\na\r\n01234")}) {
        script_server server(conn, {CLOSE_AFTER + reply});
        http_target(conn, server.port());
        EXPECT_EQ(-1, run("GET", "/a").result) << reply;
    }
}

// Two reasons to give up a connection after a good answer: the server says so, in whatever letter
// case, or `close_each` allows one request per connection.
TEST_F(HttpRequest, ConnectionCloseAndLimit) {
    {
        script_server server(conn, {http_reply("200 OK", "Connection: CLOSE\r\n")});
        http_target(conn, server.port());
        EXPECT_EQ(0, run("GET", "/").result);
        EXPECT_FALSE(conn.connected);
    }
    {
        script_server server(conn, {http_reply("200 OK"), http_reply("200 OK")});
        http_target(conn, server.port());
        conn.close_each = 1;
        EXPECT_EQ(0, run("GET", "/").result);
        // The connection opened ahead waits in `ahead` and does not make `conn` connected.
        EXPECT_FALSE(conn.connected);
        EXPECT_EQ(0, run("GET", "/").result);
        // Each request on a connection of its own; a third is opened ahead for a request
        // that never comes (the server may not even have accepted it when it is dropped).
        EXPECT_EQ(1u, conn.ahead.size());
        EXPECT_EQ(2, server.used_connections());
    }
}

// With http limit the next request's connection is opened while a request is served, and
// its trace is given out only when a request takes it: the trace reads exactly as if each
// connection had been opened when its request was due. The one opened ahead for a request
// that never comes is closed without a word.
TEST_F(HttpRequest, LimitOpensAheadAndTracesInOrder) {
    script_server server(conn, {http_reply("200 OK"), http_reply("200 OK"), http_reply("200 OK")});
    http_target(conn, server.port());
    conn.close_each = 1;
    int stages = 0;
    // The stage lines go into the same trace as the client's own, so the order of callbacks and
    // trace lines can be compared below.
    conn.events.connection_status = [&stages](int stage) {
        if (stage == conn_connecting) debug_trace(DBG_SOCKET, "<stage connecting>\n");
        if (stage == conn_connected) debug_trace(DBG_SOCKET, "<stage connected>\n");
        ++stages;
    };
    debug_mask = DBG_SOCKET | DBG_HTTP;
    ::testing::internal::CaptureStderr();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(0, run("GET", "/" + std::to_string(i)).result);
    EXPECT_EQ(1u, conn.ahead.size());
    // Dropped while stderr is still captured, so that a "Socket closed." for it would show up as
    // an extra X.
    http_drop_ahead(conn);
    std::string trace = ::testing::internal::GetCapturedStderr();
    // The callback refers to the local `stages`, which is gone by the time TearDown resets the
    // connection.
    conn.events.connection_status = nullptr;
    std::string order;
    for (std::size_t at = 0, end; at < trace.size(); at = end + 1) {
        end = trace.find('\n', at);
        if (end == std::string::npos) end = trace.size();
        const std::string line = trace.substr(at, end - at);
        for (const auto& [start, mark] : std::vector<std::pair<std::string, char>>{
                 {"Request started", 'R'},
                 {"Connecting to server at 127.0.0.1:", 'C'},
                 {"<stage connecting>", 'c'},
                 {"Connected.", 'K'},
                 {"<stage connected>", 'k'},
                 {"Sending request headers", 'S'},
                 {"Socket closed.", 'X'}}) {
            // `rfind` from position 0 is a prefix test; lines that match no entry leave no mark.
            if (line.rfind(start, 0) == 0) order += mark;
        }
    }
    // The three literals join into one string, seven marks for each request in turn.
    EXPECT_EQ("RCcKkSX" "RCcKkSX" "RCcKkSX", order) << trace;
    // Connecting and connected for each of the three connections used; the one dropped unused
    // reports no stage.
    EXPECT_EQ(6, stages);
    EXPECT_EQ(3, server.used_connections());
}

// A connection opened ahead that fails (here the server stops listening as soon as it has
// its first connection) is dropped without a word: the next request connects the usual
// way and its failure is reported as any other, traced once.
TEST_F(HttpRequest, LimitFailedEarlyConnectionIsRetriedWhenDue) {
    unique_fd listener(::socket(AF_INET, SOCK_STREAM, 0));
    // The port stays 0, so `bind` picks a free one and `getsockname` reads it back for the client.
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof sa;
    ASSERT_EQ(0, ::bind(listener.get(), reinterpret_cast<sockaddr*>(&sa), len));
    ASSERT_EQ(0, ::listen(listener.get(), 8));
    ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&sa), &len);
    std::thread server([&listener] {
        unique_fd fd(::accept(listener.get(), nullptr, nullptr));
        // Closed before the reply is written: once the first request has its answer, no new
        // connection can be accepted.
        listener.close();
        raw_request r;
        if (read_request(fd.get(), r)) peer_write(fd.get(), http_reply("200 OK"));
        (void)peer_read_line(fd.get());  // until the client closes
    });
    http_target(conn, ntohs(sa.sin_port));
    conn.close_each = 1;
    debug_mask = DBG_SOCKET;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, run("GET", "/a").result);
    EXPECT_EQ(-4, run("GET", "/b").result);
    std::string trace = ::testing::internal::GetCapturedStderr();
    // Joined before the next ASSERT, which may leave the test: destroying a thread that is still
    // joinable ends the program.
    server.join();
    // The second request's trace is that of any connection refused.
    conn.close_each = 0;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(-4, run("GET", "/c").result);
    const std::string refused = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(1u, count_of(refused, "Connecting to server at")) << refused;
    // One for each request. A third would be the failed early attempt showing in the trace.
    EXPECT_EQ(2u, count_of(trace, "Connecting to server at")) << trace;
    const std::size_t closed = trace.find("Socket closed.\n");
    ASSERT_NE(std::string::npos, closed) << trace;
    // 15 is the length of "Socket closed.\n". What follows the first request's close must read
    // exactly like the plain refusal traced with `close_each` off.
    EXPECT_EQ(refused, trace.substr(closed + 15)) << trace;
}

// Nothing listens on the port, so the connection itself fails: -4, not the -1 of an exchange that
// breaks off later.
TEST_F(HttpRequest, UnreachableServerGivesMinusFour) {
    int port = pick_free_port();
    http_target(conn, port);
    EXPECT_EQ(-4, run("GET", "/").result);
}

const std::string DIGEST_401 =
    http_reply("401 Unauthorized",
               "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth\"\r\n", "no");

// The first request goes out without credentials, the second with them. A second 401 is taken as
// the answer, with result 0, and the 200 behind it is not asked for.
TEST_F(HttpRequest, ChallengeGetsOneRepeatWithCredentialsMaskedInTrace) {
    script_server server(conn, {DIGEST_401, DIGEST_401, http_reply("200 OK")});
    http_target(conn, server.port());
    debug_mask = DBG_HTTP;
    ::testing::internal::CaptureStderr();
    outcome o = run("GET", "/secret");
    std::string trace = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, o.result);
    EXPECT_EQ(401, o.status);
    http_close(conn);
    auto reqs = server.requests();
    ASSERT_EQ(2u, reqs.size());
    EXPECT_EQ(std::string::npos, reqs[0].head.find("Authorization"));
    EXPECT_NE(std::string::npos, reqs[1].head.find("\r\nAuthorization: Digest username=\"fred\""));
    EXPECT_NE(std::string::npos, trace.find("\r\nAuthorization: xxxxxxxxxx"));
    // The mask replaces the whole value of the field, so not even the word "username" may remain.
    EXPECT_EQ(std::string::npos, trace.find("username")) << trace;
}

// The server must prove in its turn that it knows the password. A wrong proof turns a complete 200
// into a failure, also when it comes in the trailer, after the body has been read.
TEST_F(HttpRequest, WrongRspauthFailsTheRequest) {
    std::string info = "Authentication-Info: qop=auth, rspauth=\"" + std::string(32, '0') +
                       "\", cnonce=\"x\", nc=00000001\r\n";
    // In the head, and as a chunked trailer.
    for (std::string ok :
         {http_reply("200 OK", info),
          "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n" + info + "\r\n"}) {
        script_server server(conn, {DIGEST_401, ok});
        http_target(conn, server.port());
        outcome o = run("GET", "/secret");
        EXPECT_EQ(-1, o.result);
        EXPECT_EQ(200, o.status);
        EXPECT_EQ("Server was not authenticated correctly.", conn.last_error);
        http_close(conn);
    }
}

// A proxy like tinyproxy closes the client connection after each response without saying
// so. The next upload must reach the server whole over a new connection.
TEST_F(HttpRequest, UploadOverSilentlyClosedConnectionIsRetried) {
    std::string content(6 << 20, 'u');
    // Marks the start of each 4096-byte block with a letter that differs from its neighbour's (a,
    // o, c, ...), so that a lost or repeated block shows in the comparison.
    for (int i = 0; i < 6 << 20; i += 4096)
        content[static_cast<std::size_t>(i)] = static_cast<char>('a' + i % 26);
    std::string path = temp_file_with(content);
    // Written by the peer's thread and read only after `join`.
    std::string got_body;
    loopback_peer peer(
        [&](int fd, int index) {
            raw_request r;
            if (index == 0) {
                if (!read_request(fd, r)) return;
                peer_write(fd, http_reply("200 OK"));
                // The upload's head arrives; the connection dies under its body.
                std::string line;
                // Reads the head of the upload up to its blank line; an empty string means the
                // stream has ended.
                while ((line = peer_read_line(fd)) != "\r\n" && !line.empty()) {
                }
                // Lingering for zero seconds makes the close send a reset instead of an orderly
                // end, so the client's writes fail while it sends the body.
                struct linger lg = {1, 0};
                ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof lg);
                return;
            }
            if (!read_request(fd, r)) return;
            got_body = r.body;
            peer_write(fd, http_reply("201 Created"));
        },
        2);
    http_target(conn, peer.port());
    // Leaves a kept-alive connection for the upload to pick up, the one the peer then breaks.
    EXPECT_EQ(0, run("OPTIONS", "/").result);
    unique_fd file{::open(path.c_str(), O_RDONLY)};
    http_req req;
    http_req_init(conn, req, "PUT", "/big");
    req.body_kind = body_from_file;
    req.body_stream = file.get();
    EXPECT_EQ(0, http_req_perform(conn, req));
    EXPECT_EQ(201, req.status);
    http_req_end(req);
    http_close(conn);
    peer.join();
    EXPECT_EQ(content + "\r\n", got_body);
    ::unlink(path.c_str());
}

// The server closes after each of the first two replies. Every upload must still arrive, once and
// whole: exactly three requests, each with the full body.
TEST_F(HttpRequest, KeptAliveConnectionClosedAfterResponseIsReplaced) {
    std::string path = temp_file_with("small body");
    script_server server(
        conn, {CLOSE_AFTER + http_reply("200 OK"), CLOSE_AFTER + http_reply("201 Created"),
               http_reply("201 Created")});
    http_target(conn, server.port());
    for (int i = 0; i < 3; ++i) {
        unique_fd file{::open(path.c_str(), O_RDONLY)};
        http_req req;
        http_req_init(conn, req, "PUT", "/f" + std::to_string(i));
        req.body_kind = body_from_file;
        req.body_stream = file.get();
        EXPECT_EQ(0, http_req_perform(conn, req)) << i;
        EXPECT_EQ(2, req.status_class) << i;
        http_req_end(req);
    }
    http_close(conn);
    auto reqs = server.requests();
    ASSERT_EQ(3u, reqs.size());
    for (auto& r : reqs) EXPECT_EQ("small body\r\n", r.body);
    ::unlink(path.c_str());
}

// A line is refused when the "HTTP/" prefix, the dot in the version, the space after it or a
// three-character status is lacking; the reason may be absent.
TEST(HttpParseStatus, Forms) {
    http_connection conn;
    struct {
        std::string line;
        int result;
        int status;
        int status_class;
    } cases[] = {
        {"HTTP/1.1 200 OK\r\n", 0, 200, 2},
        {"HTTP/1.0 404\r\n", 0, 404, 4},
        {"HTTP/2.0 207 Multi-Status\r\n", 0, 207, 2},
        {"HTTP/1.1  200 OK\r\n", 0, -1, -16},  // two spaces: the status is meaningless
        {"http/1.1 200 OK\r\n", -1, 0, 0},
        {"HTTP/11 200 OK\r\n", -1, 0, 0},
        {"HTTP/1.1-200 OK\r\n", -1, 0, 0},
        {"HTTP/1.1 20", -1, 0, 0},
        {"", -1, 0, 0},
    };
    for (auto& c : cases) {
        http_req req;
        EXPECT_EQ(c.result, http_parse_status(conn, req, c.line)) << c.line;
        // For refused lines only the result and `last_error` are compared.
        if (c.result == 0) {
            EXPECT_EQ(c.status_class, req.status_class) << c.line;
            // A status of -1 in the table means it is not compared. The class is the first status
            // character minus '0': for the second of two spaces, 32 - 48 = -16.
            if (c.status >= 0) {
                EXPECT_EQ(c.status, req.status) << c.line;
            }
        }
        // `last_error` takes the line without its line end, for refused lines as well. With no CR
        // to find, `substr` keeps the whole line.
        std::string shown = c.line.substr(0, c.line.find('\r'));
        EXPECT_EQ(shown, conn.last_error);
    }
}

}  // namespace
