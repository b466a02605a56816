#pragma once

// The WebDAV driver: each site operation as one or a few HTTP requests on a session's
// connection. The dav_session that webdav_ops (src/sites/driver.h) opens forwards to these
// functions and http_finish; opening it opens the connection and then asks OPTIONS for the
// server's WebDAV class.

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

#include "http/http.h"
#include "sites/remote_session.h"  // remote_stat

// Every operation returns 0 when the request completed with a 2xx status, the request
// engine's result (-1, -4) when it failed, and -1 for any other status; the reason is in
// c.last_error.

int dav_move(http_connection& c, const std::string& from, const std::string& to);
/// -5 when the local file cannot be opened (nothing is sent).
int dav_put(http_connection& c, const std::string& local, const std::string& remote, int ascii);
/// The local file is replaced only when the whole body of a 2xx response arrived.
int dav_get(http_connection& c, const std::string& local, const std::string& remote, off_t size,
            int ascii);
int dav_delete(http_connection& c, const std::string& path);
/// DELETE of path + "/"; a 207 (something inside stayed) counts as failure.
int dav_rmdir(http_connection& c, const std::string& path);
/// DRIVER_NO_LINKS for a 501 or a 405 (the server has no references), and from then on
/// without asking, with the same answer in c.last_error; dav_chref then deletes nothing
/// either.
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
/// MOVE with Overwrite: T, for a rename that must replace whatever is at to.
int dav_move_over(http_connection& c, const std::string& from, const std::string& to);
/// move (dav_move or dav_move_over); a 404 counts as success (traced) when HEAD finds
/// the file at to: the move was carried out already.
int dav_move_idempotent(http_connection& c, const std::string& from, const std::string& to,
                        int (*move)(http_connection&, const std::string&, const std::string&));
/// The status of the last response as c.last_error keeps its status line; 0 when it
/// holds no status line (the request failed before one arrived).
int http_error_status(const http_connection& c);
/// DELETE of path (with a '/' added for a collection); a path the server answers 404 or
/// 410 for is already gone, which counts as success (traced).
int dav_delete_gone(http_connection& c, const std::string& path, int collection);
/// 1 when a PROPFIND of Depth 0 shows a collection at path (below remote_root), else 0.
/// Leaves c.last_error as it was.
int dav_collection_present(http_connection& c, const std::string& remote_root,
                           const std::string& path);
/// What the server holds at path (below remote_root), from a PROPFIND of Depth 0 (on
/// path + "/" when dir is set): 0 with out filled (exists 0 for a 404 or 410), -1 when the
/// answer says neither. Leaves c.last_error as it was.
int dav_path_stat(http_connection& c, const std::string& remote_root, const std::string& path,
                  int dir, remote_stat& out);
/// The tree below remote_root from PROPFIND Depth 1, one collection at a time: the files,
/// then the directories, parents first. Members dropped by the reader are warned about
/// through c.events.warning. 0, or the request's failure.
int dav_list_tree(http_connection& c, const std::string& remote_root,
                  std::vector<listing_entry>& out);
/// The download's body reader.
void dav_write_block(void* userdata, const char* block, std::size_t len);

constexpr const char* DAV_PROBE_NAME = "ParvolenTempDirCreator.txt";
