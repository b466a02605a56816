#pragma once

#include <sys/types.h>

#include <array>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

struct transfer_driver;

// Diff states of a site_entry.
enum {
    file_unchanged = 0,  // present locally and recorded, not changed since
    file_changed = 1,    // present locally and recorded, changed since
    file_new = 2,        // present locally, not recorded for the remote copy
    file_deleted = 3,    // recorded for the remote copy, not present locally
    file_moved = 4,      // present locally at a new place; `old` is the former place
};

// Permissions modes.
enum { perms_ignore = 0, perms_exec = 1, perms_all = 2 };
// Symbolic-link modes.
enum { sym_ignore = 0, sym_follow = 1, sym_maintain = 2 };
// Protocols.
enum { proto_ftp = 0, proto_dav = 1, proto_sftp = 2 };
// How a site's connections use TLS. HTTPS is TLS from the first byte, so it is
// tls_implicit too; only FTP can start in clear and ask for TLS (AUTH TLS).
enum { tls_off = 0, tls_explicit = 1, tls_implicit = 2 };

constexpr int MAX_ASCII_PATTERNS = 20;
// Connections an update may use at once. Shared hosts usually allow 2 to 8 per address;
// more than 16 only gets a client refused or throttled.
constexpr int MIN_CONNECTIONS = 1;
constexpr int MAX_CONNECTIONS = 16;

/// A file's SHA-256, when it is known.
struct content_hash {
    std::array<unsigned char, 32> bytes{};
    int known = 0;
    bool operator==(const content_hash&) const = default;
};

/// A record's content hash, held apart from the record: only "checksum" sites keep any,
/// and a large site without them would otherwise carry 36 unused bytes in every record.
class record_hash {
public:
    /// The hash, or an unknown one when none was ever set.
    const content_hash& get() const { return held_ ? *held_ : unknown(); }
    bool known() const { return held_ && held_->known; }
    /// The hash to fill in, made on first use.
    content_hash& set() {
        if (!held_) held_ = std::make_unique<content_hash>();
        return *held_;
    }

private:
    static const content_hash& unknown() {
        static const content_hash none;
        return none;
    }
    std::unique_ptr<content_hash> held_;
};

struct site_exclude {
    std::string pattern;  // shell wildcard pattern
    int has_slash = 0;    // the pattern contains '/': matched against the relative path
};

/// An optional text held apart from the record, for what few records have (a link's
/// target): a pointer's room in each record instead of the 40 bytes of an optional string.
/// Reads like std::optional<std::string>.
class record_text {
public:
    record_text() = default;
    record_text(const record_text& other) { *this = other; }
    record_text(record_text&&) noexcept = default;
    record_text& operator=(const record_text& other) {
        if (this != &other)
            held_ = other.held_ ? std::make_unique<std::string>(*other.held_) : nullptr;
        return *this;
    }
    record_text& operator=(record_text&&) noexcept = default;
    record_text& operator=(std::optional<std::string> text) {
        held_ = text ? std::make_unique<std::string>(std::move(*text)) : nullptr;
        return *this;
    }

    explicit operator bool() const { return held_ != nullptr; }
    const std::string& operator*() const { return *held_; }
    std::string& operator*() { return *held_; }
    const std::string* operator->() const { return held_.get(); }
    std::string value_or(const std::string& other) const { return held_ ? *held_ : other; }
    void reset() { held_.reset(); }
    bool operator==(const std::optional<std::string>& other) const {
        return held_ ? other && *other == *held_ : !other;
    }
    bool operator==(const record_text& other) const {
        return held_ ? other.held_ && *other.held_ == *held_ : !other.held_;
    }

private:
    std::unique_ptr<std::string> held_;
};

/// One file, directory or symbolic link of a site.
struct site_entry {
    int diff = file_unchanged;
    int dir = 0;
    int link = 0;
    int ascii = 0;
    std::string directory;  // "" at the root, else "a/b/" (no leading '/', trailing '/')
    std::string filename;
    std::string full_remote;  // remote_root + directory + filename
    std::string full_local;   // local_root + directory + filename
    std::string rel_local;    // "/" + directory + filename
    std::string rel_remote;   // same text as rel_local
    std::unique_ptr<site_entry> old;  // file_moved: the record of the former place
    std::time_t local_mtime = 0;
    std::time_t remote_mtime = 0;
    off_t local_size = 0;
    off_t remote_size = 0;
    mode_t mode = 0;  // the local stat mode word (type and permission bits)
    int updated = 0;  // the remote copy reflects this entry
    // A change to the server's copy was cut short or failed without a final answer: the
    // server may hold the old copy, the new one, part of one or nothing. The next update,
    // synchronize or verify asks the server; holding expect_size there, the record becomes
    // (expect_mtime, expect_size), holding nothing it is dropped, anything else is sent
    // again. expect_size -1: no answer settles it as done.
    int uncertain = 0;
    // A safe upload of this file was cut short or failed after its temporary copy was
    // begun: the state file also records that copy's path as uncertain.
    int temp_left = 0;
    std::time_t expect_mtime = 0;
    off_t expect_size = -1;
    record_hash remote_hash;  // "checksum" sites: the content the record describes
    record_hash local_hash;   // the local file's, once it was read
    record_text remote_link;
    record_text local_link;
    std::unique_ptr<site_entry> next;  // the list owns forward
    site_entry* prev = nullptr;

    site_entry() = default;
    site_entry(const site_entry&) = delete;
    site_entry& operator=(const site_entry&) = delete;
    // Release the chain iteratively: a recursive unique_ptr chain of 100,000 records
    // would overflow the stack.
    ~site_entry() {
        while (next) next = std::move(next->next);
    }
};

/// One site definition from the run-control file and what the engine learns about it.
struct site {
    std::string name;
    std::optional<std::string> url;
    std::optional<std::string> server;
    int port = 0;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> proxy_server;
    int proxy_port = 0;
    std::optional<std::string> proxy_username;
    std::optional<std::string> proxy_password;
    // Where else a password may come from: the name of an environment variable, or a file
    // ("~/" allowed) that only its owner may open. The site checks read it into password
    // (proxy_password); the run-control file itself then holds no secret.
    std::optional<std::string> password_env;
    std::optional<std::string> password_file;
    std::optional<std::string> proxy_password_env;
    std::optional<std::string> proxy_password_file;
    int password_in_rc = 0;        // a "password" line gave the password
    int proxy_password_in_rc = 0;  // a "proxy-password" line gave the proxy's
    int check_errno = 0;           // the system's error behind a failed site check, or 0
    int protocol = proto_ftp;
    const transfer_driver* driver = nullptr;
    int ftp_pasv = 1;
    int ftp_pipeline = 0;  // "ftp pipeline" / "ftp nopipeline"
    int http_noexpect = 0;
    int http_limit = 0;
    int tls = tls_off;                  // protocol ftps (explicit), ftps-implicit, https
    std::optional<std::string> tls_ca;  // file or directory of trusted authorities
    std::vector<std::string> tls_pins;  // "sha256//BASE64", in file order; any one accepts
    int tls_noverify = 0;               // accept any certificate (with a warning)
    // SFTP: how the server's host key is judged and which key logs in.
    std::optional<std::string> ssh_known_hosts;  // instead of ~/.ssh/known_hosts
    std::vector<std::string> ssh_hostkey_pins;   // "SHA256:BASE64", any one accepts
    int ssh_accept_new = 0;  // an unknown host key is written to known_hosts and trusted
    std::optional<std::string> ssh_key;                 // a private key file to log in with
    std::optional<std::string> ssh_key_passphrase_env;  // names the variable holding its passphrase
    std::string remote_root;  // set by site_check
    std::optional<std::string> remote_root_given;
    int remote_home_rel = 0;
    std::string local_root;  // set by site_check; ends with '/'
    std::optional<std::string> local_root_given;
    int local_home_rel = 0;
    std::string state_path;
    int perms = perms_ignore;
    int symlinks = sym_follow;
    int nodelete = 0;
    int checkmoved = 0;
    int nooverwrite = 0;
    int safe_upload = 0;  // send under a temporary name, then rename over the target
    int connections = MIN_CONNECTIONS;  // "connections N": sessions an update may open
    int checksum = 0;  // compare and record file content by SHA-256
    std::time_t state_time = 0;  // when the state file read was written (0: not known)
    int remote_state = 0;  // "remote-state": a copy of the state file lives on the server
    std::optional<std::string> remote_state_path;  // its path as given; none: the default
    int lock = 0;  // "lock": an update holds a lock directory on the server while it runs
    std::optional<std::string> lock_path;  // its path as given; none: the default
    int lock_stale_minutes = 10;  // "lock-stale": a holder silent this long has gone
    long long state_generation = 0;  // of the state the records came from; written + 1
    content_hash state_body_hash;    // the local state file's body, as its header says
    long long server_generation = -1;  // the server's copy as this run last saw it; -1: none
    std::vector<site_exclude> excludes;  // newest first
    std::array<std::string, MAX_ASCII_PATTERNS> ascii_patterns;
    int ascii_count = 0;
    std::unique_ptr<site_entry> files;  // head of the file list
    site_entry* files_last = nullptr;
    int count_new = 0;
    int count_changed = 0;
    int count_deleted = 0;
    int count_moved = 0;
    int count_unchanged = 0;
    int count_hashed = 0;  // "checksum" sites: local files the last scan read in full to hash
    // "checksum" sites: unchanged records whose hash or time the last scan filled in or
    // refreshed, which only a saved state keeps.
    int count_refreshed = 0;
    int needs_update = 0;
    int selected = 0;
    int ready = 0;  // passed its checks and its state was loaded (this run)
    int has_state = 0;  // its state file was read and records something (this run)
};

/// The sites of the run-control file, in file order.
extern std::vector<std::unique_ptr<site>> all_sites;

/// First site whose name equals name byte for byte, or nullptr.
site* site_find(const std::string& name);

/// New zero-filled record at the head / tail of the site's list.
site_entry* entry_prepend(site& s);
site_entry* entry_append(site& s);
/// Takes a record off the list and hands its ownership to the caller.
std::unique_ptr<site_entry> entry_unlink(site& s, site_entry* file);
/// Builds full_remote, full_local, rel_local and rel_remote from directory and filename.
void entry_set_paths(site_entry& file, const site& s);
/// Releases every record (and the `old` of moved ones). The counts stay as they are.
void site_free_entries(site& s);
/// The paths whose kind changed since the last run (a file became a directory, a link a
/// file...): the scan leaves the settled record of the old kind as deleted beside a new
/// record of the new kind. Each pair is (new record, old record).
std::vector<std::pair<site_entry*, site_entry*>> site_kind_changes(const site& s);
