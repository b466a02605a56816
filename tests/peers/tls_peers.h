#pragma once

// Real TLS servers for the tests, with certificates the tests make: Apache httpd with
// mod_ssl and mod_dav (Basic and Digest areas, as the plain one), nginx with ssl and dav.
// The FTPS servers are kinds of ftp_server_get (peers/ftp_servers.h), the CONNECT proxy
// is the plain tinyproxy (peers/http_servers.h): a tunnel does not care what runs in it.

#include <memory>
#include <string>

#include "peers/http_servers.h"

/// The directory of the test certificates (scripts/lib/tls-certs.sh makes them once per
/// process): ca, server (for localhost, 127.0.0.1, ::1, signed by ca), wrong (another
/// name), expired, self (self-signed); each NAME.pem with NAME.key and NAME-combined.pem.
/// "" with the reason in why when openssl cannot make them.
const std::string& tls_cert_dir(std::string& why);
/// tls_cert_dir() + "/" + name + ".pem" (or the given suffix).
std::string tls_cert_file(const std::string& name, const std::string& suffix = ".pem");

/// Apache over TLS serving the certificate `cert` ("server", "wrong", "expired", "self").
std::unique_ptr<running_server> start_apache_https(const std::string& cert, std::string& why);
std::unique_ptr<running_server> start_nginx_https(const std::string& cert, std::string& why);

enum { tls_peer_apache, tls_peer_nginx };
/// One server per kind and certificate for the whole test process, started on first use;
/// nullptr (with the reason in why) when it cannot run.
running_server* shared_tls_server(int kind, const std::string& cert, std::string& why);
