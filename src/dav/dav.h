#pragma once

// The WebDAV driver: each site operation as one or a few HTTP requests on a session's
// connection. The dav_session that webdav_ops (src/sites/driver.h) opens forwards to these
// functions and http_finish; opening it opens the connection and then asks OPTIONS for the
// server's WebDAV class.

#include <sys/types.h>

#include <cstddef>
#include <string>

#include "http/http.h"

// Every operation returns 0 when the request completed with a 2xx status, the request
// engine's result (-1, -4) when it failed, and -1 for any other status; the reason is in
// c.last_error.

int dav_move(http_connection& c, const std::string& from, const std::string& to);
/// -5 when the local file cannot be opened (nothing is sent).
int dav_put(http_connection& c, const std::string& local, const std::string& remote, int ascii);
/// The local file is replaced only when the whole body of a 2xx response arrived.
int dav_get(http_connection& c, const std::string& local, const std::string& remote, off_t size, int ascii);
int dav_delete(http_connection& c, const std::string& path);
/// DELETE of path + "/"; a 207 (something inside stayed) counts as failure.
int dav_rmdir(http_connection& c, const std::string& path);
int dav_mkref(http_connection& c, const std::string& path, const std::string& target);
int dav_rmref(http_connection& c, const std::string& path);
int dav_chref(http_connection& c, const std::string& path, const std::string& target);
/// MKCOL, or MKDIR / a temporary file on servers without WebDAV class 1.
int dav_create_collection(http_connection& c, const std::string& path);
/// Stores and deletes a temporary file inside p (ending in '/'), for servers that create
/// missing collections on a PUT.
int dav_temp_probe(http_connection& c, const std::string& p);
/// The OPTIONS probe: learns whether the server has WebDAV class 1.
int dav_options(http_connection& c, const std::string& path);
/// Opens the connection, then asks OPTIONS for the server's WebDAV class; a failure to
/// learn the class is no reason to give up yet. DRIVER_OK, -2 or -4, as http_init.
int dav_init(http_connection& c, const std::string& remote_root, const host_spec& server,
             const host_spec* proxy);
/// The download's body reader.
void dav_write_block(void* userdata, const char* block, std::size_t len);

constexpr const char* DAV_PROBE_NAME = "ParvolenTempDirCreator.txt";
