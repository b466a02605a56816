// The TLS settings of a site as the user meets them: the site checks' messages and -v.

#include <gtest/gtest.h>

#include <string>

#include "cli_util.h"

namespace {

// Runs the built program on run-control files that combine TLS settings with different protocols,
// and compares the whole output. One test lists with -a to see which combinations the site checks
// refuse, the other uses -v to see how accepted settings are described. Sites come from
// cli_site(), whose extra lines add the protocol and TLS settings to an otherwise complete FTP
// site.
const char* const PIN = "sha256//47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

TEST(CliTls, SettingsOnAClearSiteAreRefused) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    // Sites `ca' and `noverify' name no protocol and so are plain FTP, while `pin' uses http,
    // which covers both kinds of clear connection. Sites `links' and `perms' show that ftps and
    // https keep the limits of FTP and WebDAV. The last site has the same tls-ca line as the
    // first, accepted because of its protocol.
    h.write_rc(cli_site("ca", "h", "  tls-ca /etc/ssl/certs/\n") +
               cli_site("pin", "h", std::string("  protocol http\n  tls-pin ") + PIN + "\n") +
               cli_site("noverify", "h", "  tls noverify\n") +
               cli_site("links", "h", "  protocol ftps\n  symlinks maintain\n") +
               cli_site("perms", "h", "  protocol https\n  permissions all\n") +
               cli_site("good", "ftp.example.org", "  protocol ftps\n  tls-ca /etc/ssl/certs/\n"));
    run_result r = h.run({"-a"});
    EXPECT_EQ(
        "parvolen: tls-ca is only for a TLS protocol (ftps, ftps-implicit, https) (site `ca').\n"
        "parvolen: tls-pin is only for a TLS protocol (ftps, ftps-implicit, https) "
        "(site `pin').\n"
        "parvolen: tls noverify is only for a TLS protocol (ftps, ftps-implicit, https) "
        "(site `noverify').\n"
        "parvolen: FTP cannot maintain symbolic links (site `links').\n"
        "parvolen: File permissions are not supported in WebDAV (site `perms').\n"
        "parvolen: Showing changes to site `good' (on ftp.example.org in /www/)\n"
        "* These items have been added since the last update:\n"
        "/index.html\n"
        "parvolen: The remote site needs updating.\n",
        r.out);
    // Only `good' is listed, and its new file gives the 1.
    EXPECT_EQ(1, r.status);
}

TEST(CliTls, ViewShowsTheTlsSettings) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    // A pin alone, noverify alone, and both together: the description differs for each.
    h.write_rc(cli_site("ftps", "ftp.example.org",
                        std::string("  protocol ftps-implicit\n  tls-pin ") + PIN + "\n") +
               cli_site("dav", "dav.example.org", "  protocol https\n  tls noverify\n") +
               cli_site("pinned", "dav.example.org",
                        std::string("  protocol https\n  tls-pin ") + PIN + "\n  tls noverify\n"));
    // Unlike a listing, -v needs no site name and shows all three definitions.
    run_result r = h.run({"-v"});
    // The sites set no port, so the expected one is taken from this machine's services database,
    // with the usual number if the lookup fails. From a line such as "ftps 990/tcp" the text is
    // cut at the first digit, and stoi stops at the slash, giving 990.
    const int ftps = [] {
        run_result p = run_program({"getent", "services", "ftps"});
        return p.status == 0 ? std::stoi(p.out.substr(p.out.find_first_of("0123456789"))) : 990;
    }();
    const int https = [] {
        run_result p = run_program({"getent", "services", "https"});
        return p.status == 0 ? std::stoi(p.out.substr(p.out.find_first_of("0123456789"))) : 443;
    }();
    // A pin by itself is shown in addition to the check against the authorities. Together with
    // noverify the authorities line goes, and the closing words say that the pinned key still
    // decides.
    EXPECT_EQ("Site: ftps\n\tServer: ftp.example.org  Port: " + std::to_string(ftps) +
                  "\n"
                  "\tProtocol: FTPS (implicit TLS)\n\tUsername: fred\n"
                  "\tServer certificate checked against: the system's authorities\n"
                  "\tServer key accepted by pin: " +
                  PIN +
                  "\n"
                  "\tRemote directory: /www/\n\tLocal directory: ~/site/\n"
                  "\tPermissions: Ignored     Symlinks: Followed\n"
                  "Site: dav\n\tServer: dav.example.org  Port: " +
                  std::to_string(https) +
                  "\n"
                  "\tProtocol: WebDAV over HTTPS\n\tUsername: fred\n"
                  "\tServer certificate will not be verified.\n"
                  "\tRemote directory: /www/\n\tLocal directory: ~/site/\n"
                  "\tPermissions: Ignored     Symlinks: Followed\n"
                  "Site: pinned\n\tServer: dav.example.org  Port: " +
                  std::to_string(https) +
                  "\n"
                  "\tProtocol: WebDAV over HTTPS\n\tUsername: fred\n"
                  "\tServer key accepted by pin: " +
                  PIN +
                  "\n"
                  "\tServer certificate will not be verified; only a pinned key is accepted.\n"
                  "\tRemote directory: /www/\n\tLocal directory: ~/site/\n"
                  "\tPermissions: Ignored     Symlinks: Followed\n",
              r.out);
    // Viewing compares nothing, so the file not yet uploaded does not make this 1.
    EXPECT_EQ(0, r.status);
}

}  // namespace
