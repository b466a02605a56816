/*
 * Runs site_check on site records built in memory and compares the returned code, plus the roots,
 * port and password it writes back into the record. The sites start from complete_site(), which
 * passes, and then have settings spoiled or added; a case with two faults pins down which of the
 * two is reported. The home directory, netrc entries and debug mask are globals, so SetUp gives
 * them known values before a test changes them. Tests that read traces must switch debug_mask on
 * before the call, since the fixture leaves it at 0.
 */
#include "config/site_check.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "config/startup_paths.h"
#include "config_test_util.h"
#include "net/net_socket.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "sites/site_service.h"
#include "test_util.h"

namespace {

class SiteCheckTest : public ::testing::Test {
protected:
    // Globals outlive the fixture object, so these assignments give a test the same start whatever
    // an earlier test in the process did to them. HomeRelativeLocalNeedsHome, for example, clears
    // home_dir.
    void SetUp() override {
        home_dir = home_.path();
        netrc_present = 0;
        netrc_entries.clear();
        debug_mask = 0;
        // complete_site() names web/ as its local root and nothing else in the fixture creates
        // that directory, so this write has to bring it into being. The regular file "plain"
        // serves the case of a local root that exists but is no directory.
        write_file(home_ / "web/index.html", "hi");
        write_file(home_ / "plain", "not a directory");
    }

    // A complete FTP site whose local root exists.
    site complete_site() {
        // TLS, proxy and ssh settings keep their defaults. So does the port, which then counts as
        // unset and makes site_check look one up and store it in the record.
        site s;
        s.name = "s";
        s.server = "ftp.example.org";
        s.username = "fred";
        s.password = "pw";
        s.remote_root_given = "/htdocs/";
        s.local_root_given = home_ / "web/";
        s.driver = &ftp_ops;
        s.protocol = proto_ftp;
        return s;
    }

    // Protocol and driver are two fields that have to change together, or the site would mix FTP
    // and WebDAV. TLS stays as it was, so the result is plain http unless the caller sets tls as
    // well.
    static void use_dav(site& s) {
        s.protocol = proto_dav;
        s.driver = &webdav_ops;
    }

    // Replaces the whole entry list rather than adding to it, and marks the netrc as present; a
    // test that wants entries without a file must clear netrc_present after this call. ASSERT_TRUE
    // returns from this helper only, so on a null stream the calling test carries on with the old
    // entries, already marked as failed.
    void set_netrc(const std::string& text) {
        unique_file f = stream_of(text);
        ASSERT_TRUE(f);
        netrc_entries = netrc_parse_stream(f.get(), "netrc");
        netrc_present = 1;
    }

    // The services database differs between machines, so the expected port is looked up the same
    // way instead of being fixed. A result of 0 means no such entry: expected_port("ftp", 21) then
    // gives 21.
    static int expected_port(const char* service, int fallback) {
        int p = net_service_port(service);
        return p != 0 ? p : fallback;
    }

    // Members are destroyed in reverse order, so the directory outlives the guard.
    temp_dir home_{"home"};
    config_globals_guard guard_;
};

// The first failing check decides, in a fixed order.
TEST_F(SiteCheckTest, CodesInTheirOrder) {
    // One row: change spoils a complete site, code is the expected result with 0 for a site that
    // passes, and what labels the row in a failure message.
    struct check_case {
        const char* what;
        std::function<void(site&)> change;
        int code;
    };
    // Rows with two faults fix the order of neighbouring checks: without server and username the
    // answer is site_no_server, without username and password it is site_no_username, and so on
    // through remote and local root. Swapping two checks in site_check would break one of these
    // rows.
    const check_case cases[] = {
        {"complete", [](site&) {}, 0},
        {"no server", [](site& s) { s.server.reset(); }, site_no_server},
        {"no server, no username",
         [](site& s) {
             s.server.reset();
             s.username.reset();
         },
         site_no_server},
        {"no username", [](site& s) { s.username.reset(); }, site_no_username},
        {"no username, no password",
         [](site& s) {
             s.username.reset();
             s.password.reset();
         },
         site_no_username},
        {"no password, no netrc", [](site& s) { s.password.reset(); }, site_no_password},
        {"no password, no remote",
         [](site& s) {
             s.password.reset();
             s.remote_root_given.reset();
         },
         site_no_password},
        {"no remote", [](site& s) { s.remote_root_given.reset(); }, site_no_remote},
        {"no remote, no local",
         [](site& s) {
             s.remote_root_given.reset();
             s.local_root_given.reset();
         },
         site_no_remote},
        {"no local", [](site& s) { s.local_root_given.reset(); }, site_no_local},
        {"local missing", [this](site& s) { s.local_root_given = home_ / "nowhere/"; },
         site_local_unreadable},
        {"local is a file", [this](site& s) { s.local_root_given = home_ / "plain/"; },
         site_local_unreadable},
        {"local missing beats maintain",
         [this](site& s) {
             // Both settings are faults for FTP. The unreadable directory is reported, so the
             // local root is tested before the limits of the protocol.
             s.local_root_given = home_ / "nowhere/";
             s.symlinks = sym_maintain;
         },
         site_local_unreadable},
        {"ftp maintain", [](site& s) { s.symlinks = sym_maintain; }, site_no_symlinks},
        {"ftp permissions all", [](site& s) { s.perms = perms_all; }, 0},
        {"ftp relative remote",
         [](site& s) {
             s.remote_root_given = "~/www/";
             // The record is filled by hand, so the flag has to be set along with the "~/" text.
             s.remote_home_rel = 1;
         },
         0},
        {"dav maintain",
         [](site& s) {
             use_dav(s);
             s.symlinks = sym_maintain;
         },
         0},
        {"dav relative remote",
         [](site& s) {
             use_dav(s);
             s.remote_root_given = "~/";
             s.remote_home_rel = 1;
             // Permissions are a second fault here, since perms_exec alone gives site_unsupported
             // on WebDAV. The expected code shows that the relative remote root is found first.
             s.perms = perms_exec;
         },
         site_no_relative_remote},
        {"dav permissions exec",
         [](site& s) {
             use_dav(s);
             s.perms = perms_exec;
         },
         site_unsupported},
        {"dav permissions all",
         [](site& s) {
             use_dav(s);
             s.perms = perms_all;
         },
         site_unsupported},
    };
    for (const check_case& c : cases) {
        // site_check writes into the record it is given, so each row gets a new one.
        site s = complete_site();
        c.change(s);
        EXPECT_EQ(c.code, site_check(s)) << c.what;
    }
}

TEST_F(SiteCheckTest, HomeRelativeLocalNeedsHome) {
    site s = complete_site();
    s.local_root_given = "~/web/";
    s.local_home_rel = 1;
    // Only the home-relative form depends on this global; the path text and the flag are otherwise
    // valid, so the missing home is the one fault left to report.
    home_dir.reset();
    EXPECT_EQ(site_no_home, site_check(s));
    // An absolute local root does not need it.
    site t = complete_site();
    EXPECT_EQ(0, site_check(t));
}

TEST_F(SiteCheckTest, RootsAreCompleted) {
    struct root_case {
        const char* remote_given;
        int remote_rel;
        const char* remote_root;
    };
    // With the flag set, the leading "~/" is cut from the remote root and nothing takes its place,
    // so "~/" becomes an empty string. Without the flag the text passes through unchanged, even
    // the relative "rel/".
    const root_case cases[] = {
        {"~/www/", 1, "www/"},
        {"~/", 1, ""},
        {"/var/www/", 0, "/var/www/"},
        {"rel/", 0, "rel/"},
    };
    for (const root_case& c : cases) {
        site s = complete_site();
        s.remote_root_given = c.remote_given;
        s.remote_home_rel = c.remote_rel;
        s.local_root_given = "~/web/";
        s.local_home_rel = 1;
        ASSERT_EQ(0, site_check(s)) << c.remote_given;
        EXPECT_EQ(c.remote_root, s.remote_root) << c.remote_given;
        // The local root is completed differently from the remote one: "~" is replaced by the home
        // path, so a home of /h would give "/h/web/".
        EXPECT_EQ(home_.path() + "/web/", s.local_root);
        // What the user wrote stays as written.
        EXPECT_EQ(c.remote_given, s.remote_root_given.value_or("-"));
        EXPECT_EQ("~/web/", s.local_root_given.value_or("-"));
    }
    site abs = complete_site();
    ASSERT_EQ(0, site_check(abs));
    EXPECT_EQ(home_ / "web/", abs.local_root);
}

TEST_F(SiteCheckTest, HomeWithTrailingSlashIsJoinedAsText) {
    // The "~" is replaced without tidying slashes: a home of "/h/" and "~/web/" give "/h//web/".
    // The directory is still found, because POSIX reads repeated slashes inside a path as one.
    home_dir = home_.path() + "/";
    site s = complete_site();
    s.local_root_given = "~/web/";
    s.local_home_rel = 1;
    ASSERT_EQ(0, site_check(s));
    EXPECT_EQ(home_.path() + "//web/", s.local_root);
}

TEST_F(SiteCheckTest, UnreadableLocalRootKeepsRootsButNotPort) {
    site s = complete_site();
    s.remote_root_given = "~/www/";
    s.remote_home_rel = 1;
    s.local_root_given = "~/nowhere/";
    s.local_home_rel = 1;
    // The code alone would not show how far the check got. Both roots are already completed when
    // the directory test fails, while the port is still 0 because it is assigned later; callers
    // can thus name the full path that could not be read.
    EXPECT_EQ(site_local_unreadable, site_check(s));
    EXPECT_EQ("www/", s.remote_root);
    EXPECT_EQ(home_.path() + "/nowhere/", s.local_root);
    EXPECT_EQ(0, s.port);
}

TEST_F(SiteCheckTest, PortFromDefinitionServicesOrDriver) {
    site given = complete_site();
    // Only 0 counts as unset. Other values, even -3 below, are kept as given and pass the check
    // without a lookup replacing them.
    given.port = 2121;
    ASSERT_EQ(0, site_check(given));
    EXPECT_EQ(2121, given.port);

    site negative = complete_site();
    negative.port = -3;
    ASSERT_EQ(0, site_check(negative));
    EXPECT_EQ(-3, negative.port);

    site ftp = complete_site();
    ASSERT_EQ(0, site_check(ftp));
    // With no port given, the service name decides first and the fixed number is just the
    // fallback, so the result follows the machine's services database.
    EXPECT_EQ(expected_port("ftp", 21), ftp.port);

    site dav = complete_site();
    use_dav(dav);
    ASSERT_EQ(0, site_check(dav));
    EXPECT_EQ(expected_port("http", 80), dav.port);
}

TEST_F(SiteCheckTest, PortTraces) {
    // A copy of the FTP driver with a service name that should not be in the services database
    // forces the fallback path. The site holds a pointer to this local, which works because it is
    // declared before the site and so outlives it.
    transfer_driver unknown = ftp_ops;
    unknown.service_name = "parvolen-no-such-service";
    unknown.default_port = 4321;
    site s = complete_site();
    s.driver = &unknown;
    debug_mask = DBG_RCFILE;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(0, site_check(s));
    // The whole of stderr is compared, so an additional trace line from site_check would fail here
    // too.
    EXPECT_EQ(
        "No port specified... lookup by name parvolen-no-such-service\n"
        "Could not find retrieve port by name, using fallback: 4321\n",
        ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(4321, s.port);

    // GTEST_SKIP leaves the test at once. It stands after the fallback half, so that half is
    // checked even on a machine without an ftp entry.
    if (net_service_port("ftp") == 0) GTEST_SKIP() << "no ftp service in the services database";
    site t = complete_site();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(0, site_check(t));
    EXPECT_EQ("No port specified... lookup by name ftp\nAssigned default port: " +
                  std::to_string(net_service_port("ftp")) + "\n",
              ::testing::internal::GetCapturedStderr());
}

TEST_F(SiteCheckTest, PasswordFromNetrc) {
    set_netrc("machine ftp.example.org login fred password fromnetrc\n");
    site s = complete_site();
    s.password.reset();
    debug_mask = DBG_RCFILE;
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(0, site_check(s));
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ("fromnetrc", s.password.value_or("-"));
    // Position 0 means the trace opens with the netrc line; the port lookup adds its own lines
    // after it, which is why the text is searched rather than compared whole.
    EXPECT_EQ(0u, err.find("Checking netrc for password for fred@ftp.example.org...found!\n"))
        << err;
    // The password that was found must not show up in the trace.
    EXPECT_EQ(std::string::npos, err.find("fromnetrc"));

    // A password in the definition wins; the netrc file is not consulted.
    site own = complete_site();
    ::testing::internal::CaptureStderr();
    ASSERT_EQ(0, site_check(own));
    // debug_mask is still on, so the missing word means the lookup did not run, not that tracing
    // was off.
    EXPECT_EQ(std::string::npos, ::testing::internal::GetCapturedStderr().find("netrc"));
    EXPECT_EQ("pw", own.password.value_or("-"));
}

TEST_F(SiteCheckTest, NetrcPasswordRules) {
    // In password, a null pointer means the site must end up without one, while "" means it must
    // have one that is empty.
    struct netrc_case {
        const char* what;
        const char* netrc;
        int present;
        int code;
        const char* password;
    };
    // The first entry that fits the host decides, and a default entry fits any host. If that entry
    // has another login or no password the search ends: with joe's entry ahead of fred's for the
    // same machine, fred gets site_no_password although his own entry follows.
    const netrc_case cases[] = {
        {"matching entry", "machine ftp.example.org login fred password np\n", 1, 0, "np"},
        {"first entry has another login",
         "machine ftp.example.org login joe password jp\n"
         "machine ftp.example.org login fred password np\n",
         1, site_no_password, nullptr},
        {"default entry first",
         "default login fred password dp\nmachine ftp.example.org login fred password np\n", 1,
         0, "dp"},
        {"default entry for another login",
         "default login anonymous password me@\n"
         "machine ftp.example.org login fred password np\n",
         1, site_no_password, nullptr},
        {"entry without password", "machine ftp.example.org login fred\n", 1, site_no_password,
         nullptr},
        {"empty password counts", "machine ftp.example.org login fred password \"\"\n", 1, 0, ""},
        {"host compared exactly", "machine FTP.example.org login fred password np\n", 1,
         site_no_password, nullptr},
        {"entries but no netrc file", "machine ftp.example.org login fred password np\n", 0,
         site_no_password, nullptr},
    };
    for (const netrc_case& c : cases) {
        set_netrc(c.netrc);
        // This must come after set_netrc, which sets the flag to 1; the last row needs 0 with
        // entries still loaded.
        netrc_present = c.present;
        site s = complete_site();
        s.password.reset();
        EXPECT_EQ(c.code, site_check(s)) << c.what;
        if (c.password)
            EXPECT_EQ(c.password, s.password.value_or("<none>")) << c.what;
        else
            EXPECT_FALSE(s.password) << c.what;
    }
}

TEST_F(SiteCheckTest, NetrcMissTraces) {
    set_netrc("machine other login fred password np\n");
    site s = complete_site();
    s.password.reset();
    debug_mask = DBG_RCFILE;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(site_no_password, site_check(s));
    // The check stops at the missing password, so no port lookup line follows and the whole output
    // can be compared.
    EXPECT_EQ("Checking netrc for password for fred@ftp.example.org...none found.\n",
              ::testing::internal::GetCapturedStderr());
}

TEST_F(SiteCheckTest, NetrcPasswordLookup) {
    // Three entries for the lookups below: a full one, one without a password, and a default that
    // answers for hosts not named before it.
    set_netrc("machine a login u password p\nmachine b login v\ndefault login w password q\n");
    EXPECT_EQ("p", netrc_password("a", "u").value_or("<none>"));
    // Logins are compared with case, so "U" does not match "u".
    EXPECT_FALSE(netrc_password("a", "U"));
    // Host and login match here, but an entry without a password yields nothing, just like no
    // match.
    EXPECT_FALSE(netrc_password("b", "v"));
    EXPECT_EQ("q", netrc_password("c", "w").value_or("<none>"));
    // Host "c" falls to the default entry, whose login is "w", so asking for "u" finds nothing.
    EXPECT_FALSE(netrc_password("c", "u"));
}

}  // namespace

namespace {

// Adds nothing to the fixture; the derived class just gives the TLS tests a suite name of their
// own.
class SiteCheckTls : public SiteCheckTest {};

// The TLS forms have their protocol's limits; TLS settings on a clear site are errors of
// their own, found after the protocol's.
TEST_F(SiteCheckTls, CodesOfTlsSites) {
    struct tls_check_case {
        const char* what;
        std::function<void(site&)> change;
        int code;
    };
    // These helpers change only what differs from a complete FTP site. The rows capture them by
    // reference, which holds because they are locals declared before the table.
    auto ftps = [](site& s) { s.tls = tls_explicit; };
    auto ftps_implicit = [](site& s) { s.tls = tls_implicit; };
    auto https = [](site& s) {
        use_dav(s);
        s.tls = tls_implicit;
    };
    const tls_check_case cases[] = {
        {"ftps", ftps, 0},
        {"ftps maintain",
         [&](site& s) {
             ftps(s);
             s.symlinks = sym_maintain;
         },
         site_no_symlinks},
        {"ftps-implicit maintain",
         [&](site& s) {
             ftps_implicit(s);
             s.symlinks = sym_maintain;
         },
         site_no_symlinks},
        {"https permissions",
         [&](site& s) {
             https(s);
             s.perms = perms_exec;
         },
         site_unsupported},
        {"https relative remote",
         [&](site& s) {
             https(s);
             s.remote_root_given = "~/";
             s.remote_home_rel = 1;
         },
         site_no_relative_remote},
        {"https with every setting",
         [&](site& s) {
             // The same three settings are errors on a clear site in the rows below; TLS being on
             // is what makes them acceptable.
             https(s);
             s.tls_ca = "/etc/ca.pem";
             s.tls_pins = {"sha256//x"};
             s.tls_noverify = 1;
         },
         0},
        {"ftp tls-ca", [](site& s) { s.tls_ca = "/etc/ca.pem"; }, site_tls_ca_without_tls},
        {"http tls-pin",
         [](site& s) {
             use_dav(s);
             s.tls_pins = {"sha256//x"};
         },
         site_tls_pin_without_tls},
        {"ftp noverify", [](site& s) { s.tls_noverify = 1; }, site_tls_noverify_without_tls},
        {"ftp pin and noverify",
         [](site& s) {
             s.tls_pins = {"sha256//x"};
             // With both set, the pin is reported, so it is tested before tls_noverify.
             s.tls_noverify = 1;
         },
         site_tls_pin_without_tls},
        {"maintain before tls-ca",
         [](site& s) {
             s.symlinks = sym_maintain;
             s.tls_ca = "/etc/ca.pem";
         },
         site_no_symlinks},
    };
    for (const tls_check_case& c : cases) {
        site s = complete_site();
        c.change(s);
        EXPECT_EQ(c.code, site_check(s)) << c.what;
    }
}

// Explicit FTPS starts on the FTP port; implicit FTPS and HTTPS have their own.
TEST_F(SiteCheckTls, DefaultPorts) {
    struct port_case {
        int protocol;
        int tls;
        const char* service;
        int fallback;
    };
    const port_case cases[] = {
        {proto_ftp, tls_explicit, "ftp", 21},
        {proto_ftp, tls_implicit, "ftps", 990},
        {proto_dav, tls_implicit, "https", 443},
    };
    for (const port_case& c : cases) {
        site s = complete_site();
        if (c.protocol == proto_dav) use_dav(s);
        s.tls = c.tls;
        // Tracing is on just around the call, so that the service name that was looked up can be
        // read from the output and not merely inferred from the port.
        debug_mask = DBG_RCFILE;
        ::testing::internal::CaptureStderr();
        ASSERT_EQ(0, site_check(s)) << c.service;
        const std::string trace = ::testing::internal::GetCapturedStderr();
        debug_mask = 0;
        EXPECT_EQ(expected_port(c.service, c.fallback), s.port) << c.service;
        EXPECT_EQ(0u, trace.find(std::string("No port specified... lookup by name ") + c.service +
                                 "\n"))
            << trace;
        // site_default_service must agree with the lookup inside site_check. It returns the
        // fallback number itself, such as 990 for implicit FTPS, not the port found in the
        // services database.
        const site_service service = site_default_service(s);
        EXPECT_STREQ(c.service, service.name);
        EXPECT_EQ(c.fallback, service.fallback_port);
    }
}

// An SFTP site logs in with a key when it has no password, keeps links, permissions and a
// home-relative remote, and connects to the ssh port; the ssh-* settings belong to it alone.
TEST_F(SiteCheckTest, SftpSites) {
    auto sftp = [](site& s) {
        s.protocol = proto_sftp;
        s.driver = &sftp_ops;
    };
    site s = complete_site();
    sftp(s);
    // FTP without a password fails, as the second site below shows; for SFTP the check goes on and
    // leaves the password unset.
    s.password.reset();
    s.symlinks = sym_maintain;
    s.perms = perms_all;
    s.remote_root_given = "~/www/";
    s.remote_home_rel = 1;
    s.ssh_hostkey_pins = {"SHA256:x"};
    s.ssh_key = "/k";
    ASSERT_EQ(0, site_check(s));
    EXPECT_FALSE(s.password);
    EXPECT_EQ("www/", s.remote_root);
    EXPECT_EQ(expected_port("ssh", 22), s.port);

    site ftp = complete_site();
    ftp.password.reset();
    EXPECT_EQ(site_no_password, site_check(ftp));

    // The netrc's password is still taken when it has one.
    set_netrc("machine ftp.example.org login fred password from-netrc\n");
    site n = complete_site();
    sftp(n);
    n.password.reset();
    ASSERT_EQ(0, site_check(n));
    EXPECT_EQ("from-netrc", n.password.value_or("-"));

    // Each change sets a single ssh setting, so a setting left out of the check would show up as
    // its own failure. They are tried on FTP and on WebDAV, since both must refuse them.
    const std::vector<std::function<void(site&)>> stray = {
        [](site& t) { t.ssh_known_hosts = "/k"; },
        [](site& t) { t.ssh_hostkey_pins = {"SHA256:x"}; },
        [](site& t) { t.ssh_accept_new = 1; },
        [](site& t) { t.ssh_key = "/k"; },
        [](site& t) { t.ssh_key_passphrase_env = "V"; },
    };
    for (const auto& change : stray) {
        site f = complete_site();
        change(f);
        EXPECT_EQ(site_ssh_without_sftp, site_check(f));
        site d = complete_site();
        use_dav(d);
        change(d);
        EXPECT_EQ(site_ssh_without_sftp, site_check(d));
    }
}

}  // namespace

namespace {

// A proxy serves WebDAV only, and only with its port: anything else is an error of the
// site, not a connection that silently goes elsewhere or fails as if the server were down.
TEST_F(SiteCheckTest, ProxySettings) {
    // An empty server means that no proxy is configured, whatever the port says.
    struct proxy_case {
        const char* what;
        int protocol;
        int tls;
        std::optional<std::string> server;
        int port;
        int code;
    };
    // Ports 1 to 65535 are the valid range: 65535 passes, while 0, -5 and 65536 count as no port.
    // The row "ftp without port" has two faults and shows that the wrong protocol is reported
    // before the missing port.
    const proxy_case cases[] = {
        {"http with port", proto_dav, tls_off, "proxy.example.org", 3128, 0},
        {"https with port", proto_dav, tls_implicit, "proxy.example.org", 3128, 0},
        {"http, highest port", proto_dav, tls_off, "proxy.example.org", 65535, 0},
        {"ftp", proto_ftp, tls_off, "proxy.example.org", 3128, site_proxy_without_dav},
        {"ftps", proto_ftp, tls_explicit, "proxy.example.org", 3128, site_proxy_without_dav},
        {"ftps-implicit", proto_ftp, tls_implicit, "proxy.example.org", 3128,
         site_proxy_without_dav},
        {"ftp without port", proto_ftp, tls_off, "proxy.example.org", 0, site_proxy_without_dav},
        {"http without port", proto_dav, tls_off, "proxy.example.org", 0, site_proxy_without_port},
        {"https without port", proto_dav, tls_implicit, "proxy.example.org", 0,
         site_proxy_without_port},
        {"negative port", proto_dav, tls_off, "proxy.example.org", -5, site_proxy_without_port},
        {"port too high", proto_dav, tls_off, "proxy.example.org", 65536, site_proxy_without_port},
        // proxy-port alone names no proxy: nothing goes anywhere else.
        {"ftp, port only", proto_ftp, tls_off, std::nullopt, 3128, 0},
        {"http, port only", proto_dav, tls_off, std::nullopt, 3128, 0},
    };
    for (const proxy_case& c : cases) {
        site s = complete_site();
        if (c.protocol == proto_dav) use_dav(s);
        s.tls = c.tls;
        s.proxy_server = c.server;
        s.proxy_port = c.port;
        // The user name is set in all rows, including those without a server, so it must not count
        // as a proxy setting that causes an error by itself.
        s.proxy_username = "pu";
        EXPECT_EQ(c.code, site_check(s)) << c.what;
    }
}

// The protocol's own limits and TLS settings on a clear site are found first.
TEST_F(SiteCheckTest, ProxyCheckComesAfterTheOthers) {
    site links = complete_site();
    links.symlinks = sym_maintain;
    // On an FTP site this alone would give site_proxy_without_dav, so the row really has two
    // competing faults.
    links.proxy_server = "proxy.example.org";
    EXPECT_EQ(site_no_symlinks, site_check(links));
    site clear = complete_site();
    clear.tls_ca = "/etc/ca.pem";
    clear.proxy_server = "proxy.example.org";
    EXPECT_EQ(site_tls_ca_without_tls, site_check(clear));
}

}  // namespace
