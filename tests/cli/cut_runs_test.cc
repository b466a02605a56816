// Runs whose connection is cut right after a command that changes the server was sent
// (FTP: DELE, RNTO, STOR; WebDAV: DELETE, MOVE, PUT), against scripted peers: the change
// may or may not have happened, so the state file marks its records uncertain; the next
// run asks the server about each of them first and goes on from what it learns. An upload
// that failed before anything reached the server (TYPE or PASV refused, an unusable 227),
// or that the server refused at once, keeps its record exactly as it was.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "cli_util.h"
#include "ftp/ftp_fake_server.h"
#include "http/http_fake.h"

namespace {

// A reply chosen by the first prefix of the command (FTP) or of "METHOD path" (HTTP)
// that matches; CUT closes the connection without answering.
using rules = std::vector<std::pair<std::string, std::string>>;
const std::string CUT = "<cut>";

std::string lookup(const rules& r, const std::string& what, const std::string& otherwise) {
    for (const auto& [prefix, reply] : r)
        if (what.rfind(prefix, 0) == 0) return reply;
    return otherwise;
}

// An FTP server that follows rules: PASV opens a data port, a STOR answered "150" takes
// the file whole; every other command gets its rule's reply, or "200 OK".
void serve_ftp(int fd, command_log& log, const rules& r) {
    fake_data_port data;
    if (!fake_login(fd, log)) return;
    for (;;) {
        const std::string c = fake_read_command(fd, log);
        if (c.empty()) return;
        const std::string reply = lookup(r, c, "200 OK");
        if (reply == CUT) return;
        if (c == "PASV") {
            peer_write(fd, data.reply());
        } else if (c == "QUIT") {
            peer_write(fd, "221 Bye\r\n");
            return;
        } else if (c.rfind("STOR ", 0) == 0 && reply.rfind("150", 0) == 0) {
            peer_write(fd, "150 Go ahead\r\n");
            int d = data.accept_one();
            (void)fake_read_all(d);
            ::close(d);
            peer_write(fd, "226 Done\r\n");
        } else {
            peer_write(fd, reply + "\r\n");
        }
    }
}

// A WebDAV server that follows rules, by "METHOD path"; OPTIONS says class 1.
void serve_dav(int fd, command_log& log, const rules& r) {
    raw_request req;
    while (read_request(fd, req)) {
        const std::string line = req.head.substr(0, req.head.find("\r\n"));
        const std::string what = line.substr(0, line.rfind(' '));
        log.add(what);
        const std::string otherwise = what.rfind("OPTIONS", 0) == 0
                                          ? http_reply("200 OK", "DAV: 1,2\r\n")
                                          : http_reply("500 Unscripted");
        const std::string reply = lookup(r, what, otherwise);
        if (reply == CUT) return;
        peer_write(fd, reply);
    }
}

std::string propfind_file(const std::string& href, long size) {
    return http_reply(
        "207 Multi-Status", "Content-Type: application/xml\r\n",
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<D:multistatus xmlns:D=\"DAV:\">"
        "<D:response><D:href>" +
            href +
            "</D:href><D:propstat><D:prop><D:resourcetype/>"
            "<D:getcontentlength>" +
            std::to_string(size) +
            "</D:getcontentlength>"
            "<D:getlastmodified>Wed, 16 Dec 2026 14:32:22 GMT</D:getlastmodified>"
            "</D:prop><D:status>HTTP/1.1 200 OK</D:status></D:propstat></D:response>"
            "</D:multistatus>\n");
}

struct cut_case {
    const char* name;
    bool dav;
    std::string extra;                   // site lines
    std::vector<std::string> state;      // the state file before
    std::vector<std::pair<std::string, std::string>> local;  // local files (path, content)
    rules first;                         // the run that is cut
    std::string after_cut;               // the state file after it
    rules second;                        // the run that settles
    std::vector<std::string> talk;       // what the second run asks, in order
    std::string after;                   // the state file after it
};

std::string join(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The commands after the login (FTP) or the OPTIONS probe (WebDAV).
std::vector<std::string> conversation(command_log& log) {
    std::vector<std::string> out;
    for (const std::string& l : log.lines())
        if (l.rfind("USER ", 0) && l.rfind("PASS ", 0) && l.rfind("OPTIONS ", 0)) out.push_back(l);
    return out;
}

class CutRuns : public ::testing::TestWithParam<cut_case> {};

TEST_P(CutRuns, StateAfterTheFailureAndWhatTheNextRunDoes) {
    const cut_case& c = GetParam();
    cli_home h;
    h.make_store();
    ::mkdir(h.path("site").c_str(), 0755);
    for (const auto& [rel, content] : c.local) h.local_file(rel, content, 200);
    write_file(h.state("web"), join(c.state));
    auto site_for = [&](int port) {
        std::string lines = "site web\n  server 127.0.0.1\n  port " + std::to_string(port) +
                            "\n  username fred\n  password secret\n  local ~/site\n";
        lines += c.dav ? "  protocol http\n  remote /dav/\n" : "  remote /www\n";
        return lines + c.extra;
    };
    auto serve = [&](command_log& log, const rules& r) {
        return [&log, &r, dav = c.dav](int fd, int) {
            if (dav)
                serve_dav(fd, log, r);
            else
                serve_ftp(fd, log, r);
        };
    };

    {
        command_log log;
        loopback_peer server(serve(log, c.first), 4);
        h.write_rc(site_for(server.port()));
        run_result r = h.run({"-u", "web"});
        server.join();
        EXPECT_EQ(1, r.status) << r.out << r.err;
        EXPECT_EQ(c.after_cut, read_file(h.state("web"))) << r.out;
    }
    command_log log;
    loopback_peer server(serve(log, c.second), 4);
    h.write_rc(site_for(server.port()));
    run_result r = h.run({"-u", "web"});
    server.join();
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(c.talk, conversation(log)) << r.out;
    EXPECT_EQ(c.after, read_file(h.state("web"))) << r.out;
}

const cut_case CASES[] = {
    // A deletion: the server holds nothing there afterwards, so the record goes.
    {"FtpDele", false, "", {"/gone.html\t100\t3"}, {},
     {{"DELE /www/gone.html", CUT}},
     "/gone.html\t100\t-1\tuncertain\t3\n",
     {{"MDTM", "550 No such file"}, {"PWD", "257 \"/\" is the current directory"},
      {"CWD /www/gone.html", "550 No such directory"}},
     {"MDTM /www/gone.html", "PWD", "CWD /www/gone.html", "QUIT"},
     ""},
    // A move: the file is at its new place and gone from the old one.
    {"FtpRnto", false, "  checkmoved\n",
     {"/a\tdir", "/b\tdir", "/a/m.html\t200\t5", "/a/keep\t200\t1"},
     {{"b/m.html", "12345"}, {"a/keep", "k"}},
     {{"RNFR", "350 Ready"}, {"RNTO", CUT}, {"STOR", "150"}},
     "/b/m.html\t200\t-1\tuncertain\t5\n/a/m.html\t200\t-1\tuncertain\t5\n/a\tdir\n"
     "/b\tdir\n/a/keep\t200\t1\n",
     {{"MDTM /www/b/m.html", "213 20261216143222"}, {"SIZE /www/b/m.html", "213 5"},
      {"MDTM /www/a/m.html", "550 No such file"}, {"PWD", "257 \"/\""},
      {"CWD /www/a/m.html", "550 No such directory"}},
     {"MDTM /www/b/m.html", "TYPE I", "SIZE /www/b/m.html", "MDTM /www/a/m.html", "PWD",
      "CWD /www/a/m.html", "QUIT"},
     "/b/m.html\t200\t5\n/a\tdir\n/b\tdir\n/a/keep\t200\t1\n"},
    // An upload in place cut midway, on a server that refuses to overwrite: the partial copy
    // is deleted first, then the file goes again.
    {"FtpStor", false, "  nooverwrite\n", {"/a.html\t100\t3"}, {{"a.html", "12345"}},
     {{"DELE", "250 Deleted"}, {"STOR", CUT}},
     "/a.html\t200\t-1\tuncertain\t5\n",
     {{"MDTM /www/a.html", "213 20261216143222"}, {"SIZE /www/a.html", "213 2"},
      {"DELE", "250 Deleted"}, {"STOR", "150"}},
     {"MDTM /www/a.html", "TYPE I", "SIZE /www/a.html", "DELE /www/a.html", "PASV",
      "STOR /www/a.html", "QUIT"},
     "/a.html\t200\t5\n"},
    {"DavDelete", true, "", {"/gone.html\t100\t3"}, {},
     {{"DELETE /dav/gone.html", CUT}},
     "/gone.html\t100\t-1\tuncertain\t3\n",
     {{"PROPFIND /dav/gone.html", http_reply("404 Not Found")}},
     {"PROPFIND /dav/gone.html"},
     ""},
    {"DavMove", true, "  checkmoved\n",
     {"/a\tdir", "/b\tdir", "/a/m.html\t200\t5", "/a/keep\t200\t1"},
     {{"b/m.html", "12345"}, {"a/keep", "k"}},
     {{"MOVE", CUT}, {"PUT", http_reply("201 Created")}},
     "/b/m.html\t200\t-1\tuncertain\t5\n/a/m.html\t200\t-1\tuncertain\t5\n/a\tdir\n"
     "/b\tdir\n/a/keep\t200\t1\n",
     {{"PROPFIND /dav/b/m.html", propfind_file("/dav/b/m.html", 5)},
      {"PROPFIND /dav/a/m.html", http_reply("404 Not Found")}},
     {"PROPFIND /dav/b/m.html", "PROPFIND /dav/a/m.html"},
     "/b/m.html\t200\t5\n/a\tdir\n/b\tdir\n/a/keep\t200\t1\n"},
    {"DavPut", true, "", {"/a.html\t100\t3"}, {{"a.html", "12345"}},
     {{"PUT", CUT}},
     "/a.html\t200\t-1\tuncertain\t5\n",
     {{"PROPFIND /dav/a.html", propfind_file("/dav/a.html", 2)},
      {"PUT /dav/a.html", http_reply("204 No Content")}},
     {"PROPFIND /dav/a.html", "PUT /dav/a.html"},
     "/a.html\t200\t5\n"},
    // Nothing reached the server: the record of the old copy stays, and the next run
    // simply sends the file.
    {"FtpTypeRefused", false, "", {"/a.html\t100\t3"}, {{"a.html", "12345"}},
     {{"TYPE", "504 Not that type"}},
     "/a.html\t100\t3\n",
     {{"STOR", "150"}},
     {"TYPE I", "PASV", "STOR /www/a.html", "QUIT"},
     "/a.html\t200\t5\n"},
    {"FtpPasvUnusable", false, "", {"/a.html\t100\t3"}, {{"a.html", "12345"}},
     {{"PASV", "227 Entering Passive Mode (somewhere)"}},
     "/a.html\t100\t3\n",
     {{"STOR", "150"}},
     {"TYPE I", "PASV", "STOR /www/a.html", "QUIT"},
     "/a.html\t200\t5\n"},
    {"FtpStorRefused", false, "", {"/a.html\t100\t3"}, {{"a.html", "12345"}},
     {{"STOR", "553 Not allowed"}},
     "/a.html\t100\t3\n",
     {{"STOR", "150"}},
     {"TYPE I", "PASV", "STOR /www/a.html", "QUIT"},
     "/a.html\t200\t5\n"},
    {"DavPutRefused", true, "", {"/a.html\t100\t3"}, {{"a.html", "12345"}},
     {{"PUT", http_reply("507 Insufficient Storage")}},
     "/a.html\t100\t3\n",
     {{"PUT /dav/a.html", http_reply("204 No Content")}},
     {"PUT /dav/a.html"},
     "/a.html\t200\t5\n"},
};

INSTANTIATE_TEST_SUITE_P(Peers, CutRuns, ::testing::ValuesIn(CASES),
                         [](const ::testing::TestParamInfo<cut_case>& p) {
                             return std::string(p.param.name);
                         });

}  // namespace
