/*
 * Stands in for the transfer server and the user interface, so that tests can script failures and
 * compare the exact sequence of calls. Session calls, the driver's open function and the interface
 * callbacks all append text lines to the one global log, which therefore shows how prompts,
 * progress reports and server operations interleave. The same global object holds the script:
 * which call texts fail, what the user answers and what the server lists. Constructing the guard
 * resets that object and installs the callbacks, so a test has to script its behaviour after that.
 */
#include "sites/sites_fixture.h"

#include <csignal>

#include "net/net_signal.h"
#include "sites/remote_session.h"

fake_world fake;

namespace {

// Written only when a scripted failure or signal is hit; a later successful call leaves the old
// text in place.
std::string fake_error;
bool fake_unknown = false;  // the last failure may have changed the server

// Logs the call and tells whether it fails.
int call(const std::string& text) {
    // Logged before the outcome is chosen, so failed calls appear in the log too.
    fake.log.push_back(text);
    fake_unknown = false;
    // The signal arrives during the call whose text matches exactly. The result is scripted
    // separately: 0 means the call still succeeded although a signal is now pending, anything else
    // is a failure that may have changed the server.
    if (!fake.signal_at.empty() && text == fake.signal_at) {
        caught_signal = SIGINT;
        fake_error = fake.error_text;
        fake_unknown = fake.signal_call_result != 0;
        return fake.signal_call_result;
    }
    // Both sets make the call return 1. Only a text in the cut set also marks the server's state
    // as unknown, and it does so even if the text is in both.
    if (fake.failing.count(text) || fake.cut.count(text)) {
        fake_error = fake.error_text;
        fake_unknown = fake.cut.count(text) != 0;
        return 1;
    }
    // For tests that need a particular result code; the server counts as unchanged here.
    if (auto it = fake.failing_with.find(text); it != fake.failing_with.end()) {
        fake_error = fake.error_text;
        return it->second;
    }
    return 0;
}

// The fake server's session: logs every call, fails those the test names.
class fake_session final : public remote_session {
public:
    int finish() override {
        fake.log.push_back("finish");
        return 0;
    }
    int file_move(const std::string& from, const std::string& to) override {
        return call("move " + from + " " + to);
    }
    int file_upload(const std::string& local, const std::string& remote, int ascii) override {
        return call("upload " + local + " " + remote + (ascii ? " ascii" : ""));
    }
    int file_download(const std::string& local, const std::string& remote, off_t size,
                      int ascii) override {
        // The size is only logged; the bytes written come from the script, whatever size was asked
        // for.
        int r = call("download " + local + " " + remote + " " + std::to_string(size) +
                     (ascii ? " ascii" : ""));
        // A failed download leaves the local file as it was.
        if (r == 0) write_file(local, fake.download_content);
        return r;
    }
    int file_delete(const std::string& remote) override { return call("delete " + remote); }
    int file_chmod(const std::string& remote, mode_t mode) override {
        char octal[16];
        // The mask drops the file type bits, so mode 0100644 is logged as "644".
        std::snprintf(octal, sizeof octal, "%o", static_cast<unsigned>(mode & 07777));
        return call("chmod " + remote + " " + octal);
    }
    int dir_create(const std::string& remote) override { return call("mkdir " + remote); }
    int dir_remove(const std::string& remote) override { return call("rmdir " + remote); }
    int link_create(const std::string& remote, const std::string& target) override {
        return call("link_create " + remote + " " + target);
    }
    int link_change(const std::string& remote, const std::string& target) override {
        return call("link_change " + remote + " " + target);
    }
    int link_delete(const std::string& remote) override { return call("link_delete " + remote); }
    int fetch_list(const std::string& root, std::vector<listing_entry>& out) override {
        int r = call("fetch " + root);
        // Filled even when the fetch fails, so a caller can be given entries together with an
        // error.
        out = fake.listing;
        return r;
    }
    const std::string& last_error() const override { return fake_error; }
    int path_stat(const std::string& remote, int dir, remote_stat& out) override {
        // Bypasses the common call helper, so a stat made after a failure keeps that failure's
        // error text and its known or unknown server state.
        fake.log.push_back(std::string(dir ? "stat dir " : "stat ") + remote);
        out = remote_stat{};
        // -1 means the stat itself failed. A path the script doesn't mention returns 0 with a
        // default result instead.
        if (fake.stat_fails.count(remote)) return -1;
        auto it = fake.remote.find(remote);
        if (it != fake.remote.end()) out = it->second;
        return 0;
    }
    int failure_left_server_unchanged() const override { return fake_unknown ? 0 : 1; }
};

int f_open(const session_params& params, const net_callbacks&,
           std::unique_ptr<remote_session>& out) {
    const host_spec& server = params.server;
    // Gives for example "init r/ example.test:21 fred", with " via host:port" added when a proxy
    // is set.
    std::string text = "init " + params.remote_root + " " + server.hostname + ":" +
                       std::to_string(server.port) + " " + server.username;
    if (params.proxy)
        text += " via " + params.proxy->hostname + ":" + std::to_string(params.proxy->port);
    fake.log.push_back(text);
    fake.params = params;
    out.reset();
    // Any result but the failures counts as opened, as it does for the engine.
    int r = fake.init_result;
    if (r != DRIVER_LOOKUP_FAILED && r != DRIVER_CONNECT_FAILED && r != DRIVER_LOGIN_FAILED &&
        r != DRIVER_PROXY_LOGIN_FAILED)
        out = std::make_unique<fake_session>();
    return fake.init_result;
}

const char* diff_word(int diff) {
    switch (diff) {
        case file_unchanged:
            return "unchanged";
        case file_changed:
            return "changed";
        case file_new:
            return "new";
        case file_deleted:
            return "deleted";
        case file_moved:
            return "moved";
    }
    return "?";
}

// Directories get a trailing slash: "/img/ new" against "/a.html changed".
std::string describe(const site_entry& e) {
    return e.rel_local + (e.dir ? "/ " : " ") + diff_word(e.diff);
}

// Takes one scripted answer per question, in order; once they run out, the answer is no.
int r_confirm(const site_entry& e) {
    int yes = 0;
    if (!fake.answers.empty()) {
        yes = fake.answers.front();
        fake.answers.pop_front();
    }
    fake.log.push_back("ask " + describe(e) + (yes ? " yes" : " no"));
    return yes;
}
void r_begin(const site_entry& e) { fake.log.push_back("begin " + describe(e)); }
void r_end(const site_entry& e, int ok, const std::string* error) {
    fake.log.push_back("end " + describe(e) + (ok ? " ok" : " failed: " + (error ? *error : "?")));
}
void r_local_begin(const site_entry& e) { fake.log.push_back("local " + describe(e)); }
void r_local_end(const site_entry& e, int ok, const std::string* error) {
    fake.log.push_back("local_end " + describe(e) +
                       (ok ? " ok" : " failed: " + (error ? *error : "?")));
}
void r_listing(const site_entry& e) { fake.log.push_back("listed " + describe(e)); }

}  // namespace

const transfer_driver fake_ops = {
    .open = f_open,
    .service_name = "fake",
    .default_port = 1,
    .protocol_name = "Fake",
    .can_fetch = 1,
};

// The same driver without a listing, as WebDAV is.
const transfer_driver fake_ops_no_fetch = [] {
    // Copies the driver defined above, which has to come first so that it is already initialized
    // here.
    transfer_driver d = fake_ops;
    d.can_fetch = 0;
    return d;
}();

fake_guard::fake_guard() {
    fake = fake_world{};
    fake_error.clear();
    caught_signal = 0;
    ui.confirm_change = r_confirm;
    ui.change_begin = r_begin;
    ui.change_end = r_end;
    ui.local_begin = r_local_begin;
    ui.local_end = r_local_end;
    ui.listing_entry = r_listing;
    // Warnings go to a list of their own and don't appear in the call log.
    ui.net.warning = [](const std::string& text) { fake.warnings.push_back(text); };
}

// Keeps a simulated signal from reaching whatever runs after the test.
fake_guard::~fake_guard() { caught_signal = 0; }

// The state file lies in a directory separate from the local tree, so a scan of the tree doesn't
// meet it. Both roots end in a slash.
std::unique_ptr<site> make_site(const temp_dir& root, const temp_dir& state) {
    auto s = std::make_unique<site>();
    s->name = "site";
    s->server = "example.test";
    s->port = 21;
    s->username = "fred";
    s->password = "secret";
    s->driver = &fake_ops;
    s->local_root = root.path() + "/";
    s->remote_root = "r/";
    s->state_path = state.path() + "/site";
    return s;
}

// The path must start with a slash. "/b/f" has its last slash at 2, giving the name "f" and the
// directory "b/"; "/a" gives "a" and an empty directory. The full paths are set only after these
// two parts are in place. The site's list owns the returned entry.
site_entry& add_entry(site& s, const std::string& rel, int diff, int dir) {
    site_entry& e = *entry_append(s);
    std::size_t slash = rel.rfind('/');
    e.filename = rel.substr(slash + 1);
    e.directory = rel.substr(1, slash);
    entry_set_paths(e, s);
    e.diff = diff;
    e.dir = dir;
    return e;
}

// One string per entry in list order, with the state as its number: "/a.html:1". An entry with an
// old record adds "<" and the old path.
std::vector<std::string> list_summary(const site& s) {
    std::vector<std::string> out;
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        std::string text = e->rel_local + ":" + std::to_string(e->diff);
        if (e->old) text += "<" + e->old->rel_local;
        out.push_back(text);
    }
    return out;
}
