// The parvolen binary keeping sites on real WebDAV servers over HTTPS, directly and
// through a proxy's CONNECT tunnel: after every update the server's tree equals the local
// tree. A refused certificate or tunnel ends the run as a connection that could not be
// made, with one message.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "http/http.h"
#include "peers/http_servers.h"
#include "peers/tls_peers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"

namespace {

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t pos = text.find(what); pos != std::string::npos;
         pos = text.find(what, pos + what.size()))
        ++n;
    return n;
}

struct DavHttpsCli : ::testing::Test {
    temp_dir home{"httpshome"};
    std::string why;

    std::string local() { return home / "site"; }

    run_result parvolen(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {PARVOLEN_BINARY};
        argv.insert(argv.end(), args.begin(), args.end());
        return run_program(argv, {"HOME=" + home.path()});
    }

    // The run-control file of one HTTPS site; extra: more lines (proxy, TLS settings).
    void write_site(int port, const std::string& remote_root, const std::string& extra) {
        write_file(home / ".parvolenrc",
                   "site web\n  server 127.0.0.1\n  port " + std::to_string(port) +
                       "\n  protocol https\n  username " + DAV_USER + "\n  password \"" +
                       DAV_PASSWORD + "\"\n  remote " + remote_root + "\n  local " + local() +
                       "\n  checkmoved\n" + extra);
        ::chmod((home / ".parvolenrc").c_str(), 0600);
        std::filesystem::create_directories(home / ".parvolen");
    }

    // The remote root, made over HTTPS by the session the site will use.
    void make_remote_root(int port, const std::string& remote_root) {
        session_params params;
        params.remote_root = "/";
        params.server = host_spec{"127.0.0.1", port, DAV_USER, DAV_PASSWORD};
        params.tls_mode = 2;
        params.tls.host = "127.0.0.1";
        params.tls.ca = tls_cert_file("ca");
        std::unique_ptr<remote_session> session;
        ASSERT_EQ(0, webdav_ops.open(params, {}, session));
        ASSERT_EQ(0, session->dir_create(remote_root)) << session->last_error();
        session->finish();
    }

    void update_matches(const std::string& disk_root, const char* step) {
        run_result r = parvolen({"-u", "web"});
        EXPECT_EQ(0, r.status) << step << "\n" << r.out << r.err;
        EXPECT_EQ(tree_snapshot(local()), tree_snapshot(disk_root)) << step << "\n" << r.out;
    }

    // First upload, changes with a moved file (MOVE's Destination names the https URL),
    // then local damage repaired by synchronize.
    void round_trip(const std::string& disk_root) {
        std::string big(300000, '\0');
        for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 % 251);
        write_file(local() + "/index.html", "<h1>home</h1>\n");
        write_file(local() + "/with space.html", "spaces\n");
        write_file(local() + "/dir a/b/c.bin", big);
        write_file(local() + "/move me/x.txt", "I move\n");
        write_file(local() + "/empty", "");
        update_matches(disk_root, "first upload");

        write_file(local() + "/index.html", "<h1>home, longer now</h1>\n");
        std::filesystem::rename(local() + "/move me/x.txt", local() + "/dir a/x.txt");
        std::filesystem::remove(local() + "/move me");
        update_matches(disk_root, "changes");

        auto remote = tree_snapshot(disk_root);
        write_file(local() + "/with space.html", "damaged locally\n");
        std::filesystem::remove(local() + "/dir a/b/c.bin");
        run_result r = parvolen({"-s", "web"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(remote, tree_snapshot(local())) << r.out;
    }
};

// Apache (Basic and Digest) and nginx, directly and through tinyproxy; in the tunnel the
// requests name their path only, and Digest's uri is that path.
TEST_F(DavHttpsCli, UpdateAndSynchronize) {
    struct https_case {
        const char* tag;
        int kind;
        std::string area;  // below the server's root
        bool via_proxy;
    };
    const https_case cases[] = {
        {"apache basic", tls_peer_apache, "basic/tls", false},
        {"apache digest", tls_peer_apache, "digest/tls", false},
        {"nginx", tls_peer_nginx, "tls", false},
        {"apache digest through tinyproxy", tls_peer_apache, "digest/tlsproxy", true},
        {"nginx through tinyproxy", tls_peer_nginx, "tlsproxy", true},
    };
    for (const https_case& c : cases) {
        SCOPED_TRACE(c.tag);
        running_server* server = shared_tls_server(c.kind, "server", why);
        REQUIRE_SERVER(server, why);
        std::string extra = "  tls-ca " + tls_cert_file("ca") + "\n";
        if (c.via_proxy) {
            running_server* proxy = shared_server(peer_tinyproxy, why);
            REQUIRE_SERVER(proxy, why);
            extra += "  proxy-server 127.0.0.1\n  proxy-port " + std::to_string(proxy->port) + "\n";
        }
        std::filesystem::remove_all(local());
        std::filesystem::remove_all(home / ".parvolen");
        write_site(server->port, "/" + c.area + "/", extra);
        make_remote_root(server->port, "/" + c.area + "/");
        if (HasFatalFailure()) return;
        round_trip(server->docroot + "/" + c.area);
        if (HasFailure()) return;
    }
}

// With http limit every request has a connection of its own: each after the first resumes
// the TLS session of the one before (the trace says so), directly and through a tunnel.
TEST_F(DavHttpsCli, EveryNewConnectionResumesTheSession) {
    struct resume_case {
        const char* tag;
        int kind;
        std::string area;
        bool via_proxy;
    };
    const resume_case cases[] = {
        {"apache", tls_peer_apache, "basic/resume", false},
        {"nginx", tls_peer_nginx, "resume", false},
        {"nginx through tinyproxy", tls_peer_nginx, "resumeproxy", true},
    };
    for (const resume_case& c : cases) {
        SCOPED_TRACE(c.tag);
        running_server* server = shared_tls_server(c.kind, "server", why);
        REQUIRE_SERVER(server, why);
        std::string extra = "  tls-ca " + tls_cert_file("ca") + "\n  http limit\n";
        if (c.via_proxy) {
            running_server* proxy = shared_server(peer_tinyproxy, why);
            REQUIRE_SERVER(proxy, why);
            extra += "  proxy-server 127.0.0.1\n  proxy-port " + std::to_string(proxy->port) + "\n";
        }
        std::filesystem::remove_all(local());
        std::filesystem::remove_all(home / ".parvolen");
        write_site(server->port, "/" + c.area + "/", extra);
        make_remote_root(server->port, "/" + c.area + "/");
        if (HasFatalFailure()) return;
        for (const char* f : {"a.html", "b.html", "c/d.html"}) write_file(local() + "/" + f, f);
        run_result r = parvolen({"-d", "1", "-u", "web"});
        EXPECT_EQ(0, r.status) << r.out << r.err;
        EXPECT_EQ(tree_snapshot(local()), tree_snapshot(server->docroot + "/" + c.area));
        const std::size_t handshakes = occurrences(r.err, "TLS: TLSv");
        EXPECT_LT(4u, handshakes) << r.err;
        EXPECT_EQ(handshakes - 1, occurrences(r.err, ", session resumed")) << r.err;
    }
}

// With http limit each request's connection is opened while the request before it is
// served, yet the trace and the warnings of tls noverify read as if every connection had
// been opened when its request was due: for each request, its connections (a second one
// after a challenge), each traced whole (connect, handshake, warning) before its request
// goes out, every one after the first resumed. The connections opened ahead and never used
// (the last ones) say nothing.
TEST_F(DavHttpsCli, ConnectionsOpenedAheadKeepTheTraceInOrder) {
    running_server* server = shared_tls_server(tls_peer_apache, "server", why);
    REQUIRE_SERVER(server, why);
    const std::string area = "basic/ahead";
    std::filesystem::remove_all(local());
    std::filesystem::remove_all(home / ".parvolen");
    write_site(server->port, "/" + area + "/", "  tls noverify\n  http limit\n");
    make_remote_root(server->port, "/" + area + "/");
    if (HasFatalFailure()) return;
    for (const char* f : {"a.html", "b.html", "c/d.html", "c/e.html", "f/g.html"})
        write_file(local() + "/" + f, f);
    run_result r = parvolen({"-d", "9", "-u", "web"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    EXPECT_EQ(tree_snapshot(local()), tree_snapshot(server->docroot + "/" + area));
    std::string order;
    for (std::size_t at = 0, end; at < r.err.size(); at = end + 1) {
        end = r.err.find('\n', at);
        if (end == std::string::npos) end = r.err.size();
        const std::string line = r.err.substr(at, end - at);
        if (line.rfind("Request started", 0) == 0) order += 'R';
        if (line.rfind("Connecting to server at", 0) == 0) order += 'C';
        if (line.rfind("TLS: TLSv", 0) == 0) order += 'T';
        if (line.find("is not checked (tls noverify in site `web')") != std::string::npos)
            order += 'W';
        if (line.rfind("Connected.", 0) == 0) order += 'K';
        if (line.rfind("Sending request headers", 0) == 0) order += 'S';
        if (line.rfind("Socket closed.", 0) == 0) order += 'X';
    }
    // The session's first connection is opened before any request; each request has its
    // own connection, and one more after a challenge.
    EXPECT_TRUE(std::regex_match(order, std::regex("CTWKRSX(CTWKSX)*(R(CTWKSX)+)+")))
        << order << "\n"
        << r.err;
    const std::size_t requests = occurrences(order, "R");
    EXPECT_LT(6u, requests) << order;
    const std::size_t handshakes = occurrences(r.err, "TLS: TLSv");
    EXPECT_EQ(occurrences(order, "C"), handshakes);
    EXPECT_EQ(handshakes, occurrences(order, "W")) << r.err;
    EXPECT_EQ(handshakes - 1, occurrences(r.err, ", session resumed")) << r.err;
}

// A refused certificate and a refused tunnel: status 2 (no connection), the reason once,
// and nothing sent to the server.
TEST_F(DavHttpsCli, RefusalsEndTheRun) {
    running_server* wrong = shared_tls_server(tls_peer_apache, "wrong", why);
    REQUIRE_SERVER(wrong, why);
    std::string proxy_saw;
    loopback_peer refusing_proxy([&proxy_saw](int fd, int) {
        for (std::string line; (line = peer_read_line(fd)) != "" && line != "\r\n";)
            proxy_saw += line;
        peer_write(fd, "HTTP/1.1 403 Filtered\r\nContent-Length: 0\r\n\r\n");
    });
    struct refusal_case {
        const char* tag;
        int port;
        std::string extra;
        std::string message;
    };
    const std::string ca = "  tls-ca " + tls_cert_file("ca") + "\n";
    const refusal_case cases[] = {
        {"wrong name", wrong->port, ca, "the certificate is not for 127.0.0.1"},
        // tls noverify gives up the signer and the names, never the pins.
        {"other pin, noverify", wrong->port,
         "  tls-pin sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=\n  tls noverify\n",
         "its public key matches no tls-pin of the site"},
        {"tunnel refused", 443,
         ca + "  proxy-server 127.0.0.1\n  proxy-port " + std::to_string(refusing_proxy.port()) +
             "\n",
         "refused a tunnel to 127.0.0.1: HTTP/1.1 403 Filtered"},
    };
    for (const refusal_case& c : cases) {
        SCOPED_TRACE(c.tag);
        write_site(c.port, "/basic/refused/", c.extra);
        write_file(local() + "/a.html", "a\n");
        run_result r = parvolen({"-u", "web"});
        EXPECT_EQ(2, r.status) << r.out << r.err;
        EXPECT_EQ(1u, occurrences(r.err, c.message)) << r.err;
        EXPECT_NE(std::string::npos, r.out.find("Could not connect to remote host")) << r.out;
    }
    refusing_proxy.join();
    // The proxy was asked for the tunnel only: no request, no credentials.
    EXPECT_EQ(0u, proxy_saw.find("CONNECT 127.0.0.1:443 HTTP/1.1\r\n")) << proxy_saw;
    EXPECT_EQ(std::string::npos, proxy_saw.find("Authorization")) << proxy_saw;
    EXPECT_FALSE(path_exists(wrong->docroot + "/basic/refused/a.html"));
}

}  // namespace
