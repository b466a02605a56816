// The FTP driver against real servers (vsftpd and pure-ftpd), in passive and active mode.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <tuple>
#include <vector>

#include "ftp/ftp.h"
#include "net/debug_trace.h"
#include "peers/ftp_servers.h"
#include "peers/tls_peers.h"
#include "sites/remote_session.h"
#include "test_util.h"

namespace {

using server_mode = std::tuple<std::string, bool>;  // server kind, passive

// Runs each test once per server kind and transfer mode. googletest builds a new fixture object
// for every run, so conn starts fresh each time.
class FtpRealServer : public ::testing::TestWithParam<server_mode> {
protected:
    // Takes the data connection mode from the test parameter and logs in; returns the result of
    // ftp_driver_init. The session root is "/" because the tests pass full paths below their own
    // area.
    int connect(const ftp_server& s) {
        conn.use_passive = std::get<1>(GetParam()) ? 1 : 0;
        host_spec server;
        server.hostname = "127.0.0.1";
        server.port = s.port;
        server.username = s.user;
        server.password = s.password;
        return ftp_driver_init(conn, "/", server, nullptr);
    }
    ftp_state conn;
};

// Content that shows any change made in transfer: each byte value 40 times over, NUL included,
// then a mix of CR and LF that line end conversion would alter. That makes 40 * 256 + 4 = 10244
// bytes.
std::string binary_content() {
    std::string s;
    for (int round = 0; round < 40; ++round)
        for (int c = 0; c < 256; ++c) s.push_back(static_cast<char>(c));
    return s + "\r\n\n\r";
}

// Switches the time zone of the whole process for one scope. tzset makes the C library take up the
// changed variable, on entry and again on leaving, when TZ is unset.
struct scoped_tz {
    explicit scoped_tz(const char* tz) {
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~scoped_tz() {
        ::unsetenv("TZ");
        ::tzset();
    }
};

// One session through every driver operation, each checked against the server's files on disk
// through served. The steps build on one another: the move empties img/sub, and the deletions at
// the end rely on what was uploaded and moved before.
TEST_P(FtpRealServer, UploadMoveChmodFetchDownloadDelete) {
    FTP_SERVER_OR_SKIP(server, std::get<0>(GetParam()));
    std::string served;
    std::string area = server->make_area("driver", &served);
    temp_dir local;
    write_file(local / "index.html", "<p>\nhello\n</p>\n");
    write_file(local / "img/logo.bin", binary_content());
    write_file(local / "img/sub/deep.txt", "deep\n");
    write_file(local / "with space.txt", "spaces\n");

    ASSERT_EQ(0, connect(*server));
    EXPECT_EQ(0, ftp_make_directory(conn, area + "img"));
    EXPECT_EQ(0, ftp_make_directory(conn, area + "img/sub"));
    // The directory exists by now, so the server refuses, and its 550 reply must be kept as the
    // error text.
    EXPECT_EQ(-1, ftp_make_directory(conn, area + "img"));
    EXPECT_EQ(0u, conn.error_text.rfind("550", 0)) << conn.error_text;
    EXPECT_EQ(0, ftp_upload_file(conn, local / "img/logo.bin", area + "img/logo.bin", 0));
    // The last argument selects an ASCII transfer; the other uploads here pass 0 and must arrive
    // byte for byte.
    EXPECT_EQ(0, ftp_upload_file(conn, local / "index.html", area + "index.html", 1));
    EXPECT_EQ(0, ftp_upload_file(conn, local / "img/sub/deep.txt", area + "img/sub/deep.txt", 0));
    EXPECT_EQ(0, ftp_upload_file(conn, local / "with space.txt", area + "with space.txt", 0));
    // The mode carries the file type bits, as st_mode from stat does; the check further down
    // compares the permission bits alone.
    EXPECT_EQ(0, ftp_change_mode(conn, area + "index.html", S_IFREG | 0604));
    EXPECT_EQ(0, ftp_move_file(conn, area + "img/sub/deep.txt", area + "deep.txt"));
    EXPECT_EQ(-1, ftp_move_file(conn, area + "img/sub/gone.txt", area + "gone.txt"));

    // An ASCII upload of LF text arrives with CR LF on the wire; both servers store it with
    // the local line ends again.
    EXPECT_EQ(binary_content(), read_file(served + "/img/logo.bin"));
    EXPECT_EQ("deep\n", read_file(served + "/deep.txt"));
    EXPECT_EQ("spaces\n", read_file(served + "/with space.txt"));
    EXPECT_EQ("<p>\nhello\n</p>\n", read_file(served + "/index.html"));
    struct stat st;
    ASSERT_EQ(0, ::stat((served + "/index.html").c_str(), &st));
    EXPECT_EQ(0604u, st.st_mode & 0777);

    {
        // MDTM gives UTC: the times must match the files whatever the local zone.
        scoped_tz tz("Asia/Kolkata");
        std::vector<listing_entry> out;
        ASSERT_EQ(0, ftp_fetch_listing(conn, area, out)) << conn.error_text;
        std::map<std::string, listing_entry> by_path;
        std::vector<std::string> order;
        for (auto& e : out) {
            // The trailing slash marks directories, so a path string alone tells the kind. order
            // keeps the sequence the driver returned, and by_path gives the entry for each path.
            order.push_back(e.directory + e.filename + (e.dir ? "/" : ""));
            by_path[order.back()] = e;
        }
        // The set of paths is compared on a sorted copy, as servers may list names in different
        // orders. order itself stays untouched for the position checks below.
        std::vector<std::string> sorted = order;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ((std::vector<std::string>{"deep.txt", "img/", "img/logo.bin", "img/sub/",
                                            "index.html", "with space.txt"}),
                  sorted);
        // Files first, then each directory after the one that holds it.
        auto pos = [&](const std::string& p) {
            // A path that was not listed gets order.size(), a position after all the others.
            return std::find(order.begin(), order.end(), p) - order.begin();
        };
        EXPECT_LT(pos("img/logo.bin"), pos("img/"));
        EXPECT_LT(pos("img/"), pos("img/sub/"));
        for (const auto& [path, e] : by_path) {
            if (e.dir) continue;
            SCOPED_TRACE(path);
            ASSERT_EQ(0, ::stat((served + "/" + path).c_str(), &st));
            // Size and time are compared with stat on the served file. Kolkata is 5:30 ahead of
            // UTC, so an MDTM reply read as local time would be 19800 seconds off.
            EXPECT_EQ(st.st_size, e.size);
            EXPECT_EQ(st.st_mtime, e.mtime);
        }
    }

    temp_dir back;
    EXPECT_EQ(0, ftp_download_file(conn, back / "logo.bin", area + "img/logo.bin", 0, 0));
    EXPECT_EQ(binary_content(), read_file(back / "logo.bin"));
    // An ASCII download comes back with the line ends it was uploaded with.
    EXPECT_EQ(0, ftp_download_file(conn, back / "index.html", area + "index.html", 0, 1));
    EXPECT_EQ("<p>\nhello\n</p>\n", read_file(back / "index.html"));
    write_file(back / "keep.txt", "keep me");
    // A refused download must leave an existing local file as it was, neither emptied nor removed.
    EXPECT_EQ(-1, ftp_download_file(conn, back / "keep.txt", area + "missing.txt", 5, 0));
    EXPECT_EQ("keep me", read_file(back / "keep.txt"));

    for (const char* f : {"deep.txt", "img/logo.bin", "index.html", "with space.txt"})
        EXPECT_EQ(0, ftp_delete_file(conn, area + f)) << f;
    EXPECT_EQ(-1, ftp_delete_file(conn, area + "index.html"));
    // img still holds img/sub here, although its files are gone; removal succeeds once the inner
    // directory has been removed first.
    EXPECT_EQ(-1, ftp_remove_directory(conn, area + "img"));  // not empty yet
    EXPECT_EQ(0, ftp_remove_directory(conn, area + "img/sub"));
    EXPECT_EQ(0, ftp_remove_directory(conn, area + "img"));
    EXPECT_EQ(0, ftp_driver_finish(conn));
    // An empty snapshot shows that the session left nothing behind in the area, not even a
    // leftover file under another name.
    EXPECT_EQ((std::map<std::string, std::string>{}), tree_snapshot(served));
}

// A directory without entries is a successful fetch with an empty result, not an error.
TEST_P(FtpRealServer, EmptyListing) {
    FTP_SERVER_OR_SKIP(server, std::get<0>(GetParam()));
    std::string served;
    std::string area = server->make_area("empty", &served);
    ASSERT_EQ(0, connect(*server));
    std::vector<listing_entry> out;
    EXPECT_EQ(0, ftp_fetch_listing(conn, area, out)) << conn.error_text;
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(0, ftp_driver_finish(conn));
}

// Two sessions to one server at once, one passive and one active, their operations
// alternating: each keeps its own connections, transfer mode, error text and callbacks.
TEST(FtpRealServerSessions, TwoOpenAtOnceDoNotDisturbEachOther) {
    FTP_SERVER_OR_SKIP(server, "vsftpd");
    std::string served;
    std::string area = server->make_area("two", &served);
    temp_dir local;
    std::string big;
    for (int i = 0; i < 10; ++i) big += binary_content();
    write_file(local / "a.bin", big);
    write_file(local / "b.txt", "bee\n");

    auto open = [&](int pasv, long& blocks, std::unique_ptr<remote_session>& out) {
        session_params params;
        params.remote_root = area;
        params.server = host_spec{"127.0.0.1", server->port, server->user, server->password};
        params.ftp_pasv = pasv;
        net_callbacks events;
        events.transfer_progress = [&blocks](long, long) { ++blocks; };
        return ftp_ops.open(params, events, out);
    };
    long blocks_a = 0, blocks_b = 0;
    std::unique_ptr<remote_session> a, b;
    ASSERT_EQ(0, open(1, blocks_a, a));
    ASSERT_EQ(0, open(0, blocks_b, b));

    EXPECT_EQ(0, a->file_upload(local / "a.bin", area + "a.bin", 0)) << a->last_error();
    EXPECT_EQ(0, b->dir_create(area + "d")) << b->last_error();
    EXPECT_EQ(0, a->file_upload(local / "b.txt", area + "d/b.txt", 1)) << a->last_error();
    // Nothing to move: the failure is b's alone.
    EXPECT_EQ(-1, b->file_move(area + "missing", area + "elsewhere"));
    const std::string b_error = b->last_error();
    EXPECT_EQ(0u, b_error.rfind("550", 0)) << b_error;
    EXPECT_EQ(0, a->file_move(area + "a.bin", area + "d/a.bin")) << a->last_error();
    EXPECT_EQ(0u, a->last_error().rfind("250", 0)) << a->last_error();
    EXPECT_EQ(b_error, b->last_error());

    std::vector<listing_entry> out;
    ASSERT_EQ(0, b->fetch_list(area, out)) << b->last_error();
    std::vector<std::string> listed;
    for (auto& e : out) listed.push_back(e.directory + e.filename + (e.dir ? "/" : ""));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ((std::vector<std::string>{"d/", "d/a.bin", "d/b.txt"}), listed);

    temp_dir back;
    EXPECT_EQ(0,
              a->file_download(back / "a.bin", area + "d/a.bin", static_cast<off_t>(big.size()), 0))
        << a->last_error();
    EXPECT_EQ(0, b->file_delete(area + "d/b.txt")) << b->last_error();
    EXPECT_EQ(0, a->file_delete(area + "d/a.bin")) << a->last_error();
    EXPECT_EQ(0, b->dir_remove(area + "d")) << b->last_error();
    EXPECT_EQ(0, a->finish());
    EXPECT_EQ(0, b->finish());

    EXPECT_TRUE(big == read_file(back / "a.bin"));
    EXPECT_EQ((std::map<std::string, std::string>{}), tree_snapshot(served));
    // One progress call per block started, each on the session that moved it.
    const long blocks = static_cast<long>((big.size() + 5119) / 5120);
    EXPECT_EQ(2 * blocks + 1, blocks_a);
    EXPECT_EQ(0, blocks_b);
}

// Passive transfers send their command while the data connection is made and move the
// data without waiting for the 1xx. On every server, plain and TLS, over IPv4 (PASV) and
// IPv6 (EPSV): refused uploads (a small one whose bytes already went out, a large one that
// waits) and a refused download fail with the server's reply and leave nothing behind,
// and the transfers after them on the same connection succeed.
struct order_case {
    const char* kind;
    const char* host;
    int tls_mode;
    int pipeline;
};

void PrintTo(const order_case& c, std::ostream* os) {
    *os << c.kind << " " << c.host << (c.pipeline ? " pipelined" : "");
}

class FtpRealServerOrder : public ::testing::TestWithParam<order_case> {};

TEST_P(FtpRealServerOrder, RefusalsThenTransfersOnOneConnection) {
    const order_case& c = GetParam();
    FTP_SERVER_OR_SKIP(server, c.kind);
    if (std::string(c.host) == "::1") FTP_SERVER_IPV6_OR_SKIP(server);
    std::string served;
    const std::string area = server->make_area("order", &served);
    temp_dir local;
    const std::string big(300000, 'b');
    write_file(local / "small", "small\n");
    write_file(local / "big", big);

    session_params params;
    params.remote_root = area;
    params.server = host_spec{c.host, server->port, server->user, server->password};
    params.ftp_pipeline = c.pipeline;
    params.tls_mode = c.tls_mode;
    params.tls.host = c.host;
    params.tls.ca = tls_cert_file("ca");
    std::unique_ptr<remote_session> s;
    ASSERT_EQ(0, ftp_ops.open(params, net_callbacks{}, s));
    debug_mask = DBG_SOCKET | DBG_FTP;
    ::testing::internal::CaptureStderr();
    for (const char* f : {"small", "big"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(-1, s->file_upload(local / f, area + "no-such-dir/" + f, 0));
        EXPECT_EQ('5', s->last_error()[0]) << s->last_error();
    }
    EXPECT_EQ(-1, s->file_download(local / "gone", area + "gone", 1, 0));
    EXPECT_EQ('5', s->last_error()[0]) << s->last_error();
    // proftpd as shipped refuses to overwrite (AllowOverwrite off): the second "small" is
    // then a refusal after its bytes went out, and what follows must still be in step.
    const bool overwrites = std::string(c.kind) != "proftpd";
    int sent = 0;
    for (const char* f : {"small", "big", "small"}) {
        SCOPED_TRACE(f);
        const int want = overwrites || ++sent < 3 ? 0 : -1;
        EXPECT_EQ(want, s->file_upload(local / f, area + f, 0)) << s->last_error();
        if (want != 0) {
            EXPECT_EQ('5', s->last_error()[0]) << s->last_error();
        }
    }
    temp_dir back;
    EXPECT_EQ(0, s->file_download(back / "big", area + "big", 1, 0)) << s->last_error();
    std::vector<listing_entry> out;
    EXPECT_EQ(0, s->fetch_list(area, out)) << s->last_error();
    EXPECT_EQ(2u, out.size());
    EXPECT_EQ(0, s->finish());
    const std::string trace = ::testing::internal::GetCapturedStderr();
    debug_mask = 0;
    // vsftpd answers every queued PASV/EPSV in order: each transfer after a 226 or a
    // refused upload uses the port announced ahead; a refusal before any data (the large
    // upload, with TLS the small one too, the download) ends no transfer, so queues none.
    // pure-ftpd reads commands during a transfer and may answer the queued PASV with "500
    // Unknown command" before the 226: pipelining ends, and every result above is right.
    // The listing enters the remote root first (PWD, CWD): those give up the port announced
    // ahead, so the listing asks for a port of its own.
    std::size_t ahead = 0;
    for (std::size_t at = trace.find("announced ahead"); at != std::string::npos;
         at = trace.find("announced ahead", at + 1))
        ++ahead;
    if (!c.pipeline) {
        EXPECT_EQ(0u, ahead) << trace;
    } else if (std::string(c.kind).rfind("vsftpd", 0) == 0) {
        EXPECT_EQ(c.tls_mode ? 3u : 4u, ahead) << trace;
        EXPECT_EQ(std::string::npos, trace.find("no more pipelining")) << trace;
    }
    EXPECT_TRUE(big == read_file(back / "big"));
    EXPECT_EQ((std::map<std::string, std::string>{{"big", big}, {"small", "small\n"}}),
              tree_snapshot(served));
}

const order_case ORDER_CASES[] = {
    {"vsftpd", "127.0.0.1", 0, 0},
    {"vsftpd", "::1", 0, 0},
    {"pure-ftpd", "127.0.0.1", 0, 0},
    {"proftpd", "127.0.0.1", 0, 0},
    {"vsftpd-ftps", "127.0.0.1", 1, 0},
    {"vsftpd-ftps", "::1", 1, 0},
    {"vsftpd-ftps-implicit", "127.0.0.1", 2, 0},
    {"pure-ftpd-ftps", "127.0.0.1", 1, 0},
    {"vsftpd", "127.0.0.1", 0, 1},
    {"vsftpd", "::1", 0, 1},
    {"pure-ftpd", "127.0.0.1", 0, 1},
    {"proftpd", "127.0.0.1", 0, 1},
    {"vsftpd-ftps", "127.0.0.1", 1, 1},
    {"vsftpd-ftps", "::1", 1, 1},
    {"pure-ftpd-ftps", "127.0.0.1", 1, 1},
};

INSTANTIATE_TEST_SUITE_P(Servers, FtpRealServerOrder, ::testing::ValuesIn(ORDER_CASES),
                         [](const ::testing::TestParamInfo<order_case>& p) {
                             std::string n = p.param.kind;
                             if (std::string(p.param.host) == "::1") n += "_ipv6";
                             if (p.param.pipeline) n += "_pipelined";
                             for (char& ch : n)
                                 if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return n;
                         });

// A control connection opened again (after a lost reply or the server's idle time-out)
// offers the session of the one before: vsftpd resumes it (the trace says so), pure-ftpd
// declines and the connection goes on with a full handshake. Either way the data
// connections then resume the new control connection's session, as vsftpd demands.
TEST(FtpsReconnect, NewControlConnectionThenTransfers) {
    for (const char* kind : {"vsftpd-ftps", "vsftpd-ftps-implicit", "pure-ftpd-ftps"}) {
        SCOPED_TRACE(kind);
        FTP_SERVER_OR_SKIP(server, kind);
        std::string served;
        const std::string area = server->make_area("reconnect", &served);
        temp_dir local;
        write_file(local / "f", "after the reconnect\n");
        session_params params;
        params.server = host_spec{"127.0.0.1", server->port, server->user, server->password};
        params.tls_mode = std::string(kind) == "vsftpd-ftps-implicit" ? 2 : 1;
        params.tls.host = "127.0.0.1";
        params.tls.ca = tls_cert_file("ca");
        ftp_state conn;
        ASSERT_EQ(DRIVER_OK, ftp_tls_init(conn, params));
        ASSERT_EQ(0, ftp_driver_init(conn, "/", params.server, nullptr)) << conn.error_text;
        for (int round = 0; round < 2; ++round) {
            // The server drops the connection; the next command opens another.
            conn.control.reset();
            conn.connected = false;
            debug_mask = DBG_SOCKET;
            ::testing::internal::CaptureStderr();
            EXPECT_EQ(FTPR_OK, ftp_command(conn, "PWD")) << conn.error_text;
            const std::string trace = ::testing::internal::GetCapturedStderr();
            debug_mask = 0;
            if (std::string(kind).rfind("vsftpd", 0) == 0) {
                EXPECT_NE(std::string::npos, trace.find(", session resumed")) << trace;
            }
            EXPECT_NE(std::string::npos, trace.find("TLS: certificate verified")) << trace;
            EXPECT_EQ(0, ftp_upload_file(conn, local / "f", area + "f", 0)) << conn.error_text;
        }
        EXPECT_EQ(0, ftp_driver_finish(conn));
        EXPECT_EQ("after the reconnect\n", read_file(served + "/f"));
    }
}

// Both servers delay a refused login by seconds: one try per server.
class FtpRealServerLogin : public ::testing::TestWithParam<std::string> {};

// A refused login has its own result, -7, and leaves no control connection behind. Finishing such
// a state must still succeed, so callers can clean up without checking how far the connection got.
TEST_P(FtpRealServerLogin, WrongPasswordIsRefused) {
    ftp_state conn;
    FTP_SERVER_OR_SKIP(server, GetParam());
    host_spec bad;
    bad.hostname = "127.0.0.1";
    bad.port = server->port;
    bad.username = server->user;
    bad.password = "wrong";
    EXPECT_EQ(-7, ftp_driver_init(conn, "/", bad, nullptr));
    EXPECT_FALSE(conn.control);
    EXPECT_EQ(0, ftp_driver_finish(conn));
}

INSTANTIATE_TEST_SUITE_P(Servers, FtpRealServerLogin, ::testing::Values("vsftpd", "pure-ftpd"),
                         [](const ::testing::TestParamInfo<std::string>& p) {
                             // googletest does not accept a hyphen in a parameter name, so
                             // "pure-ftpd" cannot be used as it stands.
                             return p.param == "vsftpd" ? std::string("Vsftpd")
                                                        : std::string("PureFtpd");
                         });

// Two servers times two modes give four runs of each test, with names such as VsftpdPassive and
// PureFtpdActive.
INSTANTIATE_TEST_SUITE_P(Servers, FtpRealServer,
                         ::testing::Combine(::testing::Values("vsftpd", "pure-ftpd"),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<server_mode>& p) {
                             std::string n =
                                 std::get<0>(p.param) == "vsftpd" ? "Vsftpd" : "PureFtpd";
                             return n + (std::get<1>(p.param) ? "Passive" : "Active");
                         });

}  // namespace
