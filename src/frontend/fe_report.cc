#include "frontend/fe_report.h"

#include <array>
#include <ctime>
#include <optional>
#include <string>

#include "frontend/fe_settings.h"
#include "frontend/fe_ui.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "sites/site_remote_state.h"
#include "sites/site_service.h"
#include "sites/site_verify.h"

namespace {

// A definition that failed its checks is still listed in view mode, with whatever
// it lacks shown as "(none)".
const char* text_or_none(const std::optional<std::string>& text) {
    // The result points into the caller's string, so it is good only while that optional exists
    // unchanged.
    return text ? text->c_str() : "(none)";
}

// The heading carries its own line feed, while the label has none, because the flat records add
// theirs.
struct section {
    int diff;
    const char* label;    // flat report
    const char* heading;  // normal report
};

// The row order is the section order of both change reports. An entry whose diff is none of these
// four kinds is listed nowhere.
const std::array<section, 4> SECTIONS = {{
    {file_new, "added", "* These items have been added since the last update:\n"},
    {file_changed, "changed", "* These items have been changed since the last update:\n"},
    {file_deleted, "deleted", "* These items have been deleted since the last update:\n"},
    {file_moved, "moved", "* These items have been moved since the last update:\n"},
}};

// A record whose change an interrupted run cut short is listed on its own in the normal
// report, and with the changed items in the flat one: the server may hold the old copy,
// the new one or neither, and the next run asks it.
constexpr const char* UNCERTAIN_HEADING =
    "* These items were being changed on the server when a run was cut short; the next run "
    "asks the server about them:\n";

bool in_section(const site_entry& e, int diff, bool flat) {
    if (e.uncertain) return flat && diff == file_changed;
    return e.diff == diff;
}

int section_count(const site& s, int diff, bool flat) {
    int n = 0;
    for (const site_entry* e = s.files.get(); e; e = e->next.get())
        if (in_section(*e, diff, flat)) ++n;
    return n;
}

// A moved item shows its old path and the new directory without repeating the file name: old path
// "/a/x.html" and directory "b" give "/a/x.html->/b".
void print_item(const site_entry& e) {
    if (e.diff == file_moved) {
        std::printf("%s->/%s", e.old ? e.old->rel_local.c_str() : "", e.directory.c_str());
    } else {
        // Only added and deleted directories get the prefix here; moved ones took the branch
        // above.
        if (e.dir && e.diff != file_changed) std::fputs("dir:", stdout);
        std::fputs(e.rel_local.c_str(), stdout);
    }
}

// The default covers every value other than the two named ones, so the listing has a text for any
// setting.
const char* perms_text(int perms) {
    switch (perms) {
        case perms_exec:
            return "Maintained for executables";
        case perms_all:
            return "Always maintained";
        default:
            return "Ignored";
    }
}

const char* symlinks_text(int symlinks) {
    switch (symlinks) {
        case sym_maintain:
            return "Maintained";
        case sym_follow:
            return "Followed";
        default:
            return "Ignored";
    }
}

// Shown for every site that names them, TLS or not: a clear site naming them fails its
// checks, and the listing shows why.
void print_tls_settings(const site& s) {
    if (s.tls != tls_off && !s.tls_noverify) {
        std::printf("\tServer certificate checked against: %s\n",
                    s.tls_ca ? s.tls_ca->c_str() : "the system's authorities");
    } else if (s.tls_ca) {
        std::printf("\tTLS authorities: %s\n", s.tls_ca->c_str());
    }
    for (const std::string& pin : s.tls_pins)
        std::printf("\tServer key accepted by pin: %s\n", pin.c_str());
    // With pins, noverify gives up only what the pins never looked at.
    if (s.tls_noverify && s.tls_pins.empty())
        std::printf("\tServer certificate will not be verified.\n");
    else if (s.tls_noverify)
        std::printf("\tServer certificate will not be verified; only a pinned key is accepted.\n");
}

// Where a password comes from, when the run-control file names its source: never the
// password itself. A password line, or one from the netrc file, shows nothing, as always.
void print_password_source(const site& s) {
    if (s.password_env)
        std::printf("\tPassword from environment variable: %s\n", s.password_env->c_str());
    if (s.password_file) std::printf("\tPassword from file: %s\n", s.password_file->c_str());
    if (s.proxy_password_env)
        std::printf("\tProxy password from environment variable: %s\n",
                    s.proxy_password_env->c_str());
    if (s.proxy_password_file)
        std::printf("\tProxy password from file: %s\n", s.proxy_password_file->c_str());
}

// kind serves twice, as an index into verify_result's count and as the value compared with each
// finding, so it must stay within that array.
struct verify_section {
    int kind;
    const char* label;    // flat report
    const char* heading;  // normal report
};

const std::array<verify_section, 3> VERIFY_SECTIONS = {{
    {verify_unrecorded, "unrecorded",
     "* These items are on the server but not in the state file:\n"},
    {verify_missing, "missing", "* These items are in the state file but not on the server:\n"},
    {verify_size_differs, "sizediffers",
     "* These files have another size on the server than in the state file:\n"},
}};

// A path from the server, with control bytes shown as '?': a server must not drive the
// terminal or break a line of the flat report.
std::string printable_path(const std::string& path) {
    // Works on a copy, so the finding keeps its real path.
    std::string out = path;
    for (char& c : out) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and would
        // test as below 0x20, turning UTF-8 names into question marks. As it is, "a\nb" becomes
        // "a?b" and other bytes stay.
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    }
    return out;
}

}  // namespace

void report_verify(const verify_result& r) {
    for (const verify_section& sec : VERIFY_SECTIONS) {
        if (r.count[sec.kind] <= 0) continue;
        std::printf("%s", sec.heading);
        bool first = true;
        // Findings of all kinds share one list, so each section walks it in full and keeps the
        // list's order within the section.
        for (const verify_finding& f : r.findings) {
            if (f.kind != sec.kind) continue;
            // The separator goes before each item but the first, so the line has no trailing
            // comma.
            if (!first) std::fputs(", ", stdout);
            first = false;
            if (f.dir) std::fputs("dir:", stdout);
            std::fputs(printable_path(f.path).c_str(), stdout);
            if (f.leftover) std::fputs(" (left by an interrupted safe upload)", stdout);
            if (f.kind == verify_size_differs)
                std::printf(" (%lld bytes recorded, %lld on the server)",
                            static_cast<long long>(f.recorded_size),
                            static_cast<long long>(f.remote_size));
        }
        std::printf("\n");
    }
}

void report_verify_flat(std::FILE* out, const site& s, const verify_result& r) {
    std::fprintf(out, "sitestart|%s", s.name.c_str());
    // The URL field is left out when the site has none, so a reader must accept this record with
    // two or three fields.
    if (s.url) std::fprintf(out, "|%s", s.url->c_str());
    std::fprintf(out, "\n");
    for (const verify_section& sec : VERIFY_SECTIONS) {
        if (r.count[sec.kind] <= 0) continue;
        std::fprintf(out, "sectstart|%s\n", sec.label);
        for (const verify_finding& f : r.findings) {
            if (f.kind != sec.kind) continue;
            // Directories are marked by a trailing slash here, not by "dir:". A file recorded with
            // 10 bytes but holding 12 on the server gives "item|PATH|10|12".
            std::fprintf(out, "item|%s%s", printable_path(f.path).c_str(), f.dir ? "/" : "");
            if (f.leftover) std::fprintf(out, "|leftover");
            if (f.kind == verify_size_differs)
                std::fprintf(out, "|%lld|%lld", static_cast<long long>(f.recorded_size),
                             static_cast<long long>(f.remote_size));
            std::fprintf(out, "\n");
        }
        std::fprintf(out, "sectend|%s\n", sec.label);
    }
    // This record is printed even when no section was, and it is decided by the list of findings,
    // not by the counts.
    std::fprintf(out, "siteend|%s\n", r.findings.empty() ? "instep" : "outofstep");
}

void report_changes(const site& s) {
    for (const section& sec : SECTIONS) {
        if (section_count(s, sec.diff, false) <= 0) continue;
        if (sec.diff == file_deleted && s.nodelete)
            std::printf("* These items have been deleted, but will be left on the server:\n");
        else
            std::printf("%s", sec.heading);
        bool first = true;
        for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
            if (!in_section(*e, sec.diff, false)) continue;
            if (!first) std::fputs(", ", stdout);
            first = false;
            print_item(*e);
        }
        std::printf("\n");
    }
    bool first = true;
    for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
        if (!e->uncertain) continue;
        std::fputs(first ? UNCERTAIN_HEADING : ", ", stdout);
        first = false;
        if (e->dir) std::fputs("dir:", stdout);
        std::fputs(e->rel_local.c_str(), stdout);
    }
    if (!first) std::printf("\n");
}

void report_changes_flat(std::FILE* out, const site& s) {
    std::fprintf(out, "sitestart|%s", s.name.c_str());
    if (s.url) std::fprintf(out, "|%s", s.url->c_str());
    std::fprintf(out, "\n");
    for (const section& sec : SECTIONS) {
        if (section_count(s, sec.diff, true) <= 0) continue;
        std::fprintf(out, "sectstart|%s\n", sec.label);
        for (const site_entry* e = s.files.get(); e; e = e->next.get()) {
            if (!in_section(*e, sec.diff, true)) continue;
            std::fprintf(out, "item|%s%s", e->rel_remote.c_str(), e->dir ? "/" : "");
            if (e->old)
                std::fprintf(out, "|%s\n", e->old->rel_remote.c_str());
            else
                std::fprintf(out, "\n");
        }
        std::fprintf(out, "sectend|%s\n", sec.label);
    }
    std::fprintf(out, "siteend|%s\n", s.needs_update ? "changed" : "unchanged");
}

void report_sites() {
    for (const auto& sp : all_sites) {
        const site& s = *sp;
        std::printf("Site: %s\n\tServer: %s", s.name.c_str(), text_or_none(s.server));
        std::printf("  Port: ");
        if (s.port != 0)
            std::printf("%d\n", s.port);
        else
            std::printf("%s\n", site_default_service(s).name);
        std::printf("\tProtocol: %s\n\tUsername: %s\n", site_protocol_text(s),
                    text_or_none(s.username));
        print_password_source(s);
        print_tls_settings(s);
        if (s.ftp_pasv == 0) std::printf("\tPassive mode FTP will not be used.\n");
        if (s.ftp_pipeline) std::printf("\tFTP commands will be pipelined.\n");
        std::printf("\tRemote directory: %s\n\tLocal directory: %s\n",
                    text_or_none(s.remote_root_given), text_or_none(s.local_root_given));
        std::printf("\tPermissions: %s     Symlinks: %s\n", perms_text(s.perms),
                    symlinks_text(s.symlinks));
        // Only a site that uses more than one connection gets the line, so that the view
        // of every other site reads as it always has.
        const int connections = fe_site_connections(s);
        if (connections > 1) std::printf("\tConnections: %d\n", connections);
        if (s.nodelete) std::printf("\tRemote files will not be deleted.\n");
        if (s.checkmoved) std::printf("\tFiles will be moved remotely if moved locally.\n");
        if (s.safe_upload)
            std::printf("\tFiles will be uploaded under a temporary name, then renamed.\n");
        if (s.checksum) std::printf("\tFile contents are compared by SHA-256 checksum.\n");
        if (s.remote_state)
            std::printf("\tA copy of the state file is kept on the server: %s\n",
                        remote_state_path(s).c_str());
    }
}

void ui_listing_entry(const site_entry& file) {
    // The callback cannot stop its caller, so after a signal it just stays silent until the run
    // reaches its next signal check.
    if (signal_pending()) return;
    // Drops the leading slash, so "/docs/a.html" prints as "docs/a.html". The test for empty keeps
    // the pointer from stepping past the end of the string.
    const char* path = file.rel_local.empty() ? "" : file.rel_local.c_str() + 1;
    if (file.dir) {
        std::printf("Directory: %s/\n", path);
        return;
    }
    // ctime's text ends in a line feed, which ends the line. A time too far out for
    // it (years past 9999) is shown as the number of seconds.
    std::array<char, 64> when{};
    std::time_t t = file.remote_mtime;
    if (ctime_r(&t, when.data()))
        std::printf("File: %s - modified %s", path, when.data());
    else
        std::printf("File: %s - modified %ld\n", path, static_cast<long>(t));
}
