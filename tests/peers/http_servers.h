#pragma once

// Real WebDAV servers and HTTP proxies for the test suite: Apache httpd with mod_dav
// (one area behind Basic, one behind Digest), nginx with its dav and dav-ext modules,
// tinyproxy, and squid asking for a login (Basic or Digest). Each runs from a config generated in a temporary directory, on a free port
// of 127.0.0.1 (the WebDAV servers on the same port of ::1 as well), and is stopped when
// its record is destroyed.

#include <memory>
#include <string>

#include "test_util.h"

constexpr const char* DAV_USER = "fred";
constexpr const char* DAV_PASSWORD = "flint stone:42";
constexpr const char* DAV_BASIC_REALM = "parvolen basic";
constexpr const char* DAV_DIGEST_REALM = "parvolen digest";
constexpr const char* PROXY_USER = "wilma";
constexpr const char* PROXY_PASSWORD = "pebbles & bamm:7";
constexpr const char* PROXY_REALM = "parvolen proxy";

struct running_server {
    std::unique_ptr<temp_dir> dir;
    child_process proc;
    int port = 0;
    /// The directory the server's "/" maps to (Apache: /basic/ and /digest/ below it, and
    /// /indexed/, without authentication, where DirectoryIndex serves index.html).
    std::string docroot;
    std::string log;
};

/// Each returns nullptr with the reason in why when the program is missing or will not
/// start.
std::unique_ptr<running_server> start_apache_dav(std::string& why);
std::unique_ptr<running_server> start_nginx_dav(std::string& why);
std::unique_ptr<running_server> start_tinyproxy(std::string& why);
/// squid, admitting only PROXY_USER with PROXY_PASSWORD, by Basic (digest false: the
/// basic_ncsa_auth helper) or Digest (digest_file_auth).
std::unique_ptr<running_server> start_squid(bool digest, std::string& why);

enum { peer_apache, peer_nginx, peer_tinyproxy, peer_squid_basic, peer_squid_digest };
/// The one server of a kind for the whole test process, started on first use and stopped
/// at exit; nullptr (with the reason in why) when it cannot run.
running_server* shared_server(int kind, std::string& why);

/// Skips the test when a server is missing, or fails it when scripts/test demands every
/// real server.
#define REQUIRE_SERVER(ptr, why)                                               \
    do {                                                                       \
        if (!(ptr)) {                                                          \
            if (peers_required()) FAIL() << "server not available: " << (why); \
            GTEST_SKIP() << "server not available: " << (why);                 \
        }                                                                      \
    } while (0)
