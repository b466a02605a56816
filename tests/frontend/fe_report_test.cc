/*
 * Compares the text of the reports, for people and for programs, with exact expected strings.
 * Sites, file records and verify findings are filled in by hand, so no server or scan takes part.
 * The change and verify reports get their data as arguments, whereas the site listing reads the
 * global all_sites, which the FeReportSites fixture fills and empties. Settings such as
 * connections_option, prompting and quiet, and the TZ variable, also affect or could affect the
 * output, so tests that change them put them back.
 */
#include "frontend/fe_report.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include "fe_test_records.h"
#include "frontend/fe_settings.h"
#include "frontend/fe_ui.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "sites/site_verify.h"

namespace {

// The normal report takes no stream and writes to standard output, so it can only be read by
// capturing that.
std::string normal_report(const site& s) {
    testing::internal::CaptureStdout();
    report_changes(s);
    return testing::internal::GetCapturedStdout();
}

// Passes stdout as the report's stream, so that the flat form can be captured in the same way as
// the normal one.
std::string flat_report(const site& s) {
    testing::internal::CaptureStdout();
    report_changes_flat(stdout, s);
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// One of each kind of change, in list order, with unchanged records in between that
// no section may show.
void add_every_change(site& s) {
    // A final argument of 1 makes the record a directory; without it the record is a file. The
    // reports mark the difference as "dir:/img" or "/img/".
    fe_add_entry(s, "/a.html", file_new);
    fe_add_entry(s, "/same.html", file_unchanged);
    fe_add_entry(s, "/img", file_new, 1);
    fe_add_entry(s, "/docs/c.txt", file_changed);
    fe_add_entry(s, "/old.html", file_deleted);
    fe_add_entry(s, "/gone", file_deleted, 1);
    // The old path comes first, then the new one. The second move ends in the root directory,
    // whose target must be shown as a plain "/".
    fe_add_moved(s, "/a/x.html", "/b/x.html");
    fe_add_moved(s, "/a/y.html", "/y.html");
}

// One finding of each kind, a directory among them, and a name with a line feed that the
// server might send.
verify_result every_finding() {
    verify_result r;
    // After the kind and the path come the directory flag, the leftover flag, the recorded size
    // and the size on the server. The sizes matter only for the last kind: 120 bytes recorded
    // against 80 found.
    r.findings = {
        {verify_unrecorded, "/new.html", 0, 0, 0, 0},
        {verify_unrecorded, "/img", 1, 0, 0, 0},
        {verify_unrecorded, "/a/parvolen-tmp.b.html", 0, 1, 0, 0},
        {verify_unrecorded, "/odd\nname", 0, 0, 0, 0},
        {verify_missing, "/gone.html", 0, 0, 0, 0},
        {verify_missing, "/docs", 1, 0, 0, 0},
        {verify_size_differs, "/big.html", 0, 0, 120, 80},
    };
    // The counts are a separate field that nothing fills in here, so they are set to match the
    // list: 4 + 2 + 1 for its seven findings.
    r.count[verify_unrecorded] = 4;
    r.count[verify_missing] = 2;
    r.count[verify_size_differs] = 1;
    return r;
}

TEST(FeReport, VerifyReportsForPeopleAndPrograms) {
    site s;
    s.name = "web";
    s.url = "http://www.example.org/";
    const verify_result r = every_finding();
    testing::internal::CaptureStdout();
    report_verify(r);
    // The line feed in "/odd\nname" must come out as "?", because a raw one would split the name
    // over two lines of the report.
    EXPECT_EQ(
        "* These items are on the server but not in the state file:\n"
        "/new.html, dir:/img, /a/parvolen-tmp.b.html (left by an interrupted safe upload), "
        "/odd?name\n"
        "* These items are in the state file but not on the server:\n"
        "/gone.html, dir:/docs\n"
        "* These files have another size on the server than in the state file:\n"
        "/big.html (120 bytes recorded, 80 on the server)\n",
        testing::internal::GetCapturedStdout());

    testing::internal::CaptureStdout();
    report_verify_flat(stdout, s, r);
    std::fflush(stdout);
    // In the flat form a line feed in a name would start a false record, so it is replaced here
    // too. Directories end in a slash, a leftover is marked by an extra field, and sizes follow
    // the path as recorded|server. One finding is enough to close the site with "outofstep".
    EXPECT_EQ(
        "sitestart|web|http://www.example.org/\n"
        "sectstart|unrecorded\n"
        "item|/new.html\nitem|/img/\nitem|/a/parvolen-tmp.b.html|leftover\nitem|/odd?name\n"
        "sectend|unrecorded\n"
        "sectstart|missing\nitem|/gone.html\nitem|/docs/\nsectend|missing\n"
        "sectstart|sizediffers\nitem|/big.html|120|80\nsectend|sizediffers\n"
        "siteend|outofstep\n",
        testing::internal::GetCapturedStdout());

    // A server in step: nothing for people, the bare frame for programs.
    const verify_result none;
    // Without a URL the opening record must lose the whole field, separator included:
    // "sitestart|web".
    s.url.reset();
    testing::internal::CaptureStdout();
    report_verify(none);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    testing::internal::CaptureStdout();
    report_verify_flat(stdout, s, none);
    std::fflush(stdout);
    EXPECT_EQ("sitestart|web\nsiteend|instep\n", testing::internal::GetCapturedStdout());
}

TEST(FeReport, NormalReportSectionsInOrder) {
    site s;
    s.name = "web";
    add_every_change(s);
    // Sections come in a fixed order, and inside each the items keep the order of the list. The
    // unchanged "/same.html" appears nowhere. A move shows the old path and only the directory it
    // went to.
    EXPECT_EQ(
        "* These items have been added since the last update:\n"
        "/a.html, dir:/img\n"
        "* These items have been changed since the last update:\n"
        "/docs/c.txt\n"
        "* These items have been deleted since the last update:\n"
        "/old.html, dir:/gone\n"
        "* These items have been moved since the last update:\n"
        "/a/x.html->/b/, /a/y.html->/\n",
        normal_report(s));

    // The same deleted records now need the other heading, and the usual one must be gone, or the
    // report would announce deletions that the site's setting rules out.
    s.nodelete = 1;
    std::string kept = normal_report(s);
    EXPECT_NE(std::string::npos,
              kept.find("* These items have been deleted, but will be left on the server:\n"
                        "/old.html, dir:/gone\n"));
    EXPECT_EQ(std::string::npos, kept.find("deleted since"));
}

// Records that are all unchanged count as no change. People see nothing, while programs still get
// the opening and closing records, so each site they ask about has an answer.
TEST(FeReport, NothingForASiteWithoutChanges) {
    site s;
    s.name = "web";
    fe_add_entry(s, "/index.html", file_unchanged);
    fe_add_entry(s, "/img", file_unchanged, 1);
    EXPECT_EQ("", normal_report(s));
    EXPECT_EQ("sitestart|web\nsiteend|unchanged\n", flat_report(s));
}

TEST(FeReport, FlatReportRecords) {
    site s;
    s.name = "web";
    s.url = "http://www.example.org/";
    add_every_change(s);
    s.nodelete = 1;  // no heading of its own in the flat form
    // A move is written with the new path first and then the old one, the reverse of the normal
    // report, and with the full target path instead of its directory.
    EXPECT_EQ(
        "sitestart|web|http://www.example.org/\n"
        "sectstart|added\nitem|/a.html\nitem|/img/\nsectend|added\n"
        "sectstart|changed\nitem|/docs/c.txt\nsectend|changed\n"
        "sectstart|deleted\nitem|/old.html\nitem|/gone/\nsectend|deleted\n"
        "sectstart|moved\nitem|/b/x.html|/a/x.html\nitem|/y.html|/a/y.html\nsectend|moved\n"
        "siteend|changed\n",
        flat_report(s));
}

// Records an interrupted run left uncertain: on their own in the normal report, whatever
// the scan made of them, and among the changed items of the flat one.
TEST(FeReport, UncertainRecordsAreChangesOfTheirOwn) {
    site s;
    s.name = "web";
    fe_add_entry(s, "/a.html", file_new);
    // fe_add_entry returns the record it added, which lets the flag be set in the same statement.
    // The three flagged records have different states, changed, deleted and new, to show that the
    // flag outweighs each of them.
    fe_add_entry(s, "/u.html", file_changed)->uncertain = 1;
    fe_add_entry(s, "/gone.html", file_deleted)->uncertain = 1;
    fe_add_entry(s, "/d", file_new, 1)->uncertain = 1;
    EXPECT_EQ(
        "* These items have been added since the last update:\n"
        "/a.html\n"
        "* These items were being changed on the server when a run was cut short; the next "
        "run asks the server about them:\n"
        "/u.html, /gone.html, dir:/d\n",
        normal_report(s));
    // The deleted "/gone.html" and the new "/d" both move to the changed section, so there is no
    // deleted section at all and only "/a.html" counts as added.
    EXPECT_EQ(
        "sitestart|web\n"
        "sectstart|added\nitem|/a.html\nsectend|added\n"
        "sectstart|changed\nitem|/u.html\nitem|/gone.html\nitem|/d/\nsectend|changed\n"
        "siteend|changed\n",
        flat_report(s));
}

// The flat report must write to the stream it is handed and nowhere else: standard output is
// captured during the call and has to stay empty.
TEST(FeReport, FlatReportGoesToTheGivenStream) {
    site s;
    s.name = "web";
    fe_add_entry(s, "/a", file_new);
    std::FILE* f = std::tmpfile();
    ASSERT_NE(nullptr, f);
    testing::internal::CaptureStdout();
    report_changes_flat(f, s);
    EXPECT_EQ("", testing::internal::GetCapturedStdout());
    // A stream open for both writing and reading needs a repositioning between the two. This one
    // also goes back to the start and flushes what was written.
    std::rewind(f);
    char buf[256] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    EXPECT_EQ("sitestart|web\nsectstart|added\nitem|/a\nsectend|added\nsiteend|changed\n",
              std::string(buf, n));
}

// Gives each test its own list of sites. The list owns them through unique_ptr, so a reference
// from add_site() stays valid when later sites make the vector grow, but not after TearDown() has
// cleared it.
class FeReportSites : public testing::Test {
protected:
    void TearDown() override { all_sites.clear(); }
    site& add_site(const std::string& name) {
        all_sites.push_back(std::make_unique<site>());
        site& s = *all_sites.back();
        s.name = name;
        // Each site starts with the FTP driver. A test that wants WebDAV has to change both the
        // protocol and the driver, as they are separate fields.
        s.driver = &ftp_ops;
        return s;
    }
    static std::string listing() {
        testing::internal::CaptureStdout();
        report_sites();
        return testing::internal::GetCapturedStdout();
    }
};

TEST_F(FeReportSites, EveryFieldAndOption) {
    site& a = add_site("main");
    a.server = "ftp.example.org";
    a.port = 2121;
    a.username = "fred";
    // The listing shows directories as the user typed them, so only the "given" fields are set and
    // "~/www/" must come out with its tilde.
    a.remote_root_given = "~/www/";
    a.local_root_given = "~/site/";
    a.url = "http://hidden.example/";  // never shown
    site& b = add_site("dav");
    b.protocol = proto_dav;
    b.driver = &webdav_ops;
    b.server = "dav.example.org";
    b.username = "joe";
    b.ftp_pasv = 0;  // shown whatever the protocol
    b.remote_root_given = "/dav/";
    b.local_root_given = "/home/joe/dav/";
    b.perms = perms_exec;
    b.symlinks = sym_maintain;
    b.nodelete = 1;
    b.checkmoved = 1;
    b.safe_upload = 1;
    site& c = add_site("all");
    c.server = "h";
    c.username = "u";
    c.remote_root_given = "/r/";
    c.local_root_given = "/l/";
    c.perms = perms_all;
    c.symlinks = sym_ignore;
    c.ftp_pipeline = 1;
    // An explicit port is printed as a number, a missing one as the name of the protocol's
    // service, "ftp" or "http". Options left at their defaults add no line: the passive mode line
    // appears only for the site that turned it off.
    EXPECT_EQ(
        "Site: main\n\tServer: ftp.example.org  Port: 2121\n"
        "\tProtocol: FTP\n\tUsername: fred\n"
        "\tRemote directory: ~/www/\n\tLocal directory: ~/site/\n"
        "\tPermissions: Ignored     Symlinks: Followed\n"
        "Site: dav\n\tServer: dav.example.org  Port: http\n"
        "\tProtocol: WebDAV\n\tUsername: joe\n"
        "\tPassive mode FTP will not be used.\n"
        "\tRemote directory: /dav/\n\tLocal directory: /home/joe/dav/\n"
        "\tPermissions: Maintained for executables     Symlinks: Maintained\n"
        "\tRemote files will not be deleted.\n"
        "\tFiles will be moved remotely if moved locally.\n"
        "\tFiles will be uploaded under a temporary name, then renamed.\n"
        "Site: all\n\tServer: h  Port: ftp\n"
        "\tProtocol: FTP\n\tUsername: u\n"
        "\tFTP commands will be pipelined.\n"
        "\tRemote directory: /r/\n\tLocal directory: /l/\n"
        "\tPermissions: Always maintained     Symlinks: Ignored\n",
        listing());
}

// The count in use is shown, and only when it is above one: -j overrides the sites' own
// value, and prompting always runs with one connection.
TEST_F(FeReportSites, ConnectionsLineOnlyAboveOne) {
    add_site("one").connections = 1;
    add_site("four").connections = 4;
    // These are the listings without a connections line. The line belongs at the very end of a
    // site's block, so each expected text is made by appending to them.
    const std::string head_one =
        "Site: one\n\tServer: (none)  Port: ftp\n"
        "\tProtocol: FTP\n\tUsername: (none)\n"
        "\tRemote directory: (none)\n\tLocal directory: (none)\n"
        "\tPermissions: Ignored     Symlinks: Followed\n";
    const std::string head_four =
        "Site: four\n\tServer: (none)  Port: ftp\n"
        "\tProtocol: FTP\n\tUsername: (none)\n"
        "\tRemote directory: (none)\n\tLocal directory: (none)\n"
        "\tPermissions: Ignored     Symlinks: Followed\n";
    struct view_case {
        int option;
        int prompt;
        std::string expected;
    };
    // With option 2 both sites show 2, the one set to 1 as well as the one set to 4. Option 1
    // removes the line from both. In the last two rows prompting brings the count down to one,
    // even against an option of 8.
    const view_case cases[] = {
        {0, 0, head_one + head_four + "\tConnections: 4\n"},
        {2, 0, head_one + "\tConnections: 2\n" + head_four + "\tConnections: 2\n"},
        {1, 0, head_one + head_four},
        {0, 1, head_one + head_four},
        {8, 1, head_one + head_four},
    };
    for (const view_case& c : cases) {
        connections_option = c.option;
        prompting = c.prompt;
        EXPECT_EQ(c.expected, listing()) << c.option << " " << c.prompt;
    }
    // The fixture clears only the sites, so these globals have to be put back here.
    connections_option = 0;
    prompting = 0;
}

// A site with little more than a name can still be listed. Each unset text field prints as
// "(none)", and the port falls back to the service name.
TEST_F(FeReportSites, MissingFieldsDoNotCrash) {
    add_site("bare");
    EXPECT_EQ(
        "Site: bare\n\tServer: (none)  Port: ftp\n"
        "\tProtocol: FTP\n\tUsername: (none)\n"
        "\tRemote directory: (none)\n\tLocal directory: (none)\n"
        "\tPermissions: Ignored     Symlinks: Followed\n",
        listing());
}

TEST(FeListingEntry, DirectoriesAndFilesWithLocalTime) {
    // The value is copied because the pointer from getenv may no longer hold after setenv changes
    // the variable. The optional keeps "not set" apart from "set but empty", which are restored
    // differently.
    std::optional<std::string> saved_tz;
    if (const char* tz = std::getenv("TZ")) saved_tz = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();

    auto dir = fe_make_entry("/img/icons", file_deleted, 1);
    auto file = fe_make_entry("/img/logo.png", file_deleted);
    // Zero is a real time here and has to be printed as the start of 1970, not treated as unknown.
    file->remote_mtime = 0;
    auto later = fe_make_entry("/index.html", file_deleted);
    // In UTC this is 9 September 2001, 01:46:40. The listing prints local time, so the expected
    // text holds only while the zone is fixed.
    later->remote_mtime = 1000000000;
    quiet = 2;  // the listing ignores the quiet level
    testing::internal::CaptureStdout();
    ui_listing_entry(*dir);
    ui_listing_entry(*file);
    ui_listing_entry(*later);
    std::string out = testing::internal::GetCapturedStdout();
    quiet = 0;

    // The zone is restored before the comparison, and tzset() must follow, since the C library
    // keeps its own copy of the zone.
    if (saved_tz)
        ::setenv("TZ", saved_tz->c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    // Paths lose their leading slash, and a directory gets a slash at its end but no time.
    EXPECT_EQ(
        "Directory: img/icons/\n"
        "File: img/logo.png - modified Thu Jan  1 00:00:00 1970\n"
        "File: index.html - modified Sun Sep  9 01:46:40 2001\n",
        out);
}

}  // namespace

namespace {

// The TLS forms name themselves, and every TLS setting a site names is shown.
TEST_F(FeReportSites, TlsSettings) {
    // The five sites cover explicit and implicit FTPS, WebDAV over HTTPS with and without a port
    // of its own, and a site with TLS settings but no TLS.
    site& a = add_site("ftps");
    a.server = "ftp.example.org";
    a.username = "fred";
    a.tls = tls_explicit;
    site& b = add_site("implicit");
    b.server = "ftp.example.org";
    b.username = "fred";
    b.tls = tls_implicit;
    b.tls_ca = "/etc/ssl/mine.pem";
    // Each pin gets a line of its own, in the order given, and they come in addition to the
    // authorities line, not in place of it.
    b.tls_pins = {"sha256//one=", "sha256//two="};
    site& c = add_site("https");
    c.protocol = proto_dav;
    c.driver = &webdav_ops;
    c.server = "dav.example.org";
    c.port = 8443;
    c.username = "joe";
    c.tls = tls_implicit;
    // With verification off, the line naming the authorities gives way to one that says the
    // certificate is not verified.
    c.tls_noverify = 1;
    site& d = add_site("https-default");
    d.protocol = proto_dav;
    d.driver = &webdav_ops;
    d.tls = tls_implicit;
    site& e = add_site("clear");  // fails its checks; the listing shows why
    // As TLS is off here, the file is listed under the plain label "TLS authorities" and not as
    // something the certificate is checked against.
    e.tls_ca = "/etc/ssl/mine.pem";
    e.tls_noverify = 1;
    const std::string tail =
        "\tRemote directory: (none)\n\tLocal directory: (none)\n"
        "\tPermissions: Ignored     Symlinks: Followed\n";
    // The missing port follows the form of TLS: "ftp" for explicit, which starts on the ordinary
    // port, "ftps" for implicit, and "https" for WebDAV. The TLS lines stand between the user name
    // and the directories.
    EXPECT_EQ(
        "Site: ftps\n\tServer: ftp.example.org  Port: ftp\n"
        "\tProtocol: FTPS (explicit TLS)\n\tUsername: fred\n"
        "\tServer certificate checked against: the system's authorities\n" +
            tail +
            "Site: implicit\n\tServer: ftp.example.org  Port: ftps\n"
            "\tProtocol: FTPS (implicit TLS)\n\tUsername: fred\n"
            "\tServer certificate checked against: /etc/ssl/mine.pem\n"
            "\tServer key accepted by pin: sha256//one=\n"
            "\tServer key accepted by pin: sha256//two=\n" +
            tail +
            "Site: https\n\tServer: dav.example.org  Port: 8443\n"
            "\tProtocol: WebDAV over HTTPS\n\tUsername: joe\n"
            "\tServer certificate will not be verified.\n" +
            tail +
            "Site: https-default\n\tServer: (none)  Port: https\n"
            "\tProtocol: WebDAV over HTTPS\n\tUsername: (none)\n"
            "\tServer certificate checked against: the system's authorities\n" +
            tail +
            "Site: clear\n\tServer: (none)  Port: ftp\n"
            "\tProtocol: FTP\n\tUsername: (none)\n"
            "\tTLS authorities: /etc/ssl/mine.pem\n"
            "\tServer certificate will not be verified.\n" +
            tail,
        listing());
}

}  // namespace
