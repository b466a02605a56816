#include "frontend/fe_ui.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>

#include "frontend/fe_settings.h"
#include "sites/site.h"

// Everything here stays silent once a termination signal is pending: the front end is
// about to print the signal lines, and nothing may come between. The one exception is a
// change the engine shows whole after it ended (several connections replay each finished
// change as begin, progress, end): one the engine records must also be printed, and it
// makes whole lines.

namespace {

int showing_whole_change = 0;

bool silenced() { return signal_pending() && !showing_whole_change; }

constexpr std::size_t ANSWER_MAX = 127;  // characters of an answer that are looked at

// Paths are shown without their leading '/' ("a/b.html") in the progress lines and with
// it ("/a/b.html") in questions and failure reports.
const char* short_path(const site_entry& e) {
    return e.rel_local.empty() ? "" : e.rel_local.c_str() + 1;
}

const char* old_short_path(const site_entry& e) { return e.old ? short_path(*e.old) : ""; }

const char* error_or_empty(const std::string* error) { return error ? error->c_str() : ""; }

// A link is shown as the file it stands for: made or changed, it is uploaded; removed, it
// is deleted; brought back by synchronize, it is downloaded.
bool is_upload(const site_entry& e) {
    return !e.dir && (e.diff == file_new || e.diff == file_changed);
}

bool is_download(const site_entry& e) {
    return !e.dir && (e.diff == file_changed || e.diff == file_deleted);
}

// Reads one answer line from descriptor 0, a byte at a time, so that nothing after the
// line is taken from standard input. Leading whitespace is skipped; a signal, an error
// or the end of input ends the answer.
std::string read_answer() {
    std::string answer;
    for (;;) {
        char c;
        ssize_t n = ::read(0, &c, 1);
        if (n < 0) {
            if (errno == EINTR && !signal_pending()) continue;
            break;
        }
        if (n == 0 || c == '\n') break;
        if (answer.empty() && std::isspace(static_cast<unsigned char>(c))) continue;
        if (answer.size() < ANSWER_MAX) answer += c;
    }
    return answer;
}

}  // namespace

int ui_confirm_change(const site_entry& file) {
    if (signal_pending()) return 0;
    const char* path = file.rel_local.c_str();
    if (file.dir)
        std::printf(file.diff == file_new ? "Create %s/" : "Delete %s/", path);
    else if (file.diff == file_new || file.diff == file_changed)
        std::printf("Upload %s", path);
    else if (file.diff == file_deleted)
        std::printf("Delete %s", path);
    else if (file.diff == file_moved)
        std::printf("Move %s->/%s", file.old ? file.old->rel_local.c_str() : "",
                    file.directory.c_str());
    std::printf("? (y/n) ");
    std::fflush(stdout);
    std::string answer = read_answer();
    if (signal_pending()) return 0;
    return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

void ui_change_begin(const site_entry& file) {
    if (silenced() || quiet >= 2) return;
    if (quiet == 1) {
        std::printf("%s\n", short_path(file));
        return;
    }
    const char* path = short_path(file);
    if (file.dir)
        std::printf(file.diff == file_new ? "Creating %s/: " : "Deleting %s/: ", path);
    else if (file.diff == file_new || file.diff == file_changed)
        std::printf("Uploading %s: [", path);
    else if (file.diff == file_deleted)
        std::printf("Deleting %s: ", path);
    else if (file.diff == file_moved)
        std::printf("Moving %s->%s: ", old_short_path(file), file.directory.c_str());
    // Show the line before the transfer starts.
    std::fflush(stdout);
}

void ui_change_end(const site_entry& file, int success, const std::string* error) {
    if (silenced()) return;
    if (quiet >= 1) {
        if (!success)
            std::printf("Failed to update %s:\n%s\n", file.rel_local.c_str(),
                        error_or_empty(error));
        return;
    }
    const char* close = is_upload(file) ? "] " : "";
    if (success)
        std::printf("%sdone.\n", close);
    else
        std::printf("%sfailed:\n%s\n", close, error_or_empty(error));
}

void ui_local_begin(const site_entry& file) {
    if (silenced()) return;
    if (quiet >= 1) {
        std::printf("%s\n", file.rel_local.c_str());
        return;
    }
    const char* path = short_path(file);
    // Synchronize runs the other way round: what is new locally is removed, what is
    // gone locally comes back.
    if (file.dir)
        std::printf(file.diff == file_new ? "Deleting %s/: " : "Creating %s/: ", path);
    else if (file.diff == file_changed || file.diff == file_deleted)
        std::printf("Downloading %s: [", path);
    else if (file.diff == file_new)
        std::printf("Deleting %s: ", path);
    else if (file.diff == file_moved)
        std::printf("Moving %s->%s: ", path, file.old ? file.old->directory.c_str() : "");
    std::fflush(stdout);
}

void ui_local_end(const site_entry& file, int success, const std::string* error) {
    if (silenced()) return;
    if (quiet >= 1) {
        // The path line is already out; a failure must still name its file, as an
        // update's does at these levels.
        if (!success)
            std::printf("Failed to update %s:\n%s\n", file.rel_local.c_str(),
                        error_or_empty(error));
        return;
    }
    const char* close = is_download(file) ? "] " : "";
    if (success)
        std::printf("%sdone.\n", close);
    else
        std::printf("%sfailed:\n%s\n", close, error_or_empty(error));
}

void ui_transfer_progress(long, long) {
    if (silenced() || quiet != 0) return;
    std::printf(".");
    std::fflush(stdout);
}

void ui_connection_status(int) {}

void ui_whole_change(int on) { showing_whole_change = on; }

void ui_warning(const std::string& text) {
    // Standard output first, so that the warning shows after the lines printed before it.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", progname.c_str(), text.c_str());
}

void ui_links_refused(const site& s, const std::string& answer) {
    if (signal_pending()) return;
    ui_warning("the server of site `" + s.name + "' cannot keep symbolic links: it answered \"" +
               answer +
               "\" to the first one. Use `symlinks follow' (upload what each link points to) or "
               "`symlinks ignore' in the site; until then every link fails.");
}

engine_callbacks ui_engine_callbacks() {
    engine_callbacks ui;
    ui.confirm_change = ui_confirm_change;
    ui.change_begin = ui_change_begin;
    ui.change_end = ui_change_end;
    ui.local_begin = ui_local_begin;
    ui.local_end = ui_local_end;
    ui.listing_entry = ui_listing_entry;
    ui.whole_change = ui_whole_change;
    ui.net.transfer_progress = ui_transfer_progress;
    ui.net.connection_status = ui_connection_status;
    ui.net.warning = ui_warning;
    ui.links_refused = ui_links_refused;
    return ui;
}
