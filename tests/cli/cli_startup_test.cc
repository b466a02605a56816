// The built program from the command line up to the choice of sites: options, start-up
// files, the run-control file and the site checks.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli_util.h"

namespace {

// Runs the built program in a temporary home directory and compares its messages and exit status
// with the expected text. A test prepares only as much of the home as it wants found, so the error
// that appears also shows which check comes first: options, then the run-control file, then the
// storage directory, then the choice of sites. Status 255 marks runs that end before a site is
// handled, while 1 comes from a listing that finds something to update. Wording, line breaks and
// message order therefore count as behaviour here, and a changed message must be changed in these
// strings too.
const std::string TRY = "Try `parvolen --help' for more information.\n";
const std::string VERSION = "parvolen 0.8.4: FTP, WebDAV, SFTP, TLS, IPv6, debugging, Linux.\n";

// The home is complete, with run-control file, storage directory and local tree, so the missing
// site name is the one thing left to complain about. A defined site is not picked by default.
TEST(CliStartup, NoArgumentsMeansNoSites) {
    cli_home h;
    h.write_rc(cli_site());
    h.make_store();
    h.local_file("index.html", "hi");
    run_result r = h.run({});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("parvolen: No sites specified.\n" + TRY, r.out);
    EXPECT_EQ("", r.err);
}

TEST(CliStartup, OptionErrorsEndBeforeAnyFileIsRead) {
    // No run-control file and no storage directory: option problems are found first.
    cli_home h;
    const std::string conflict =
        "parvolen: Error: Only specify ONE operation mode at a time.\n" + TRY;
    // Conflicting modes are tried in both orders and in short and long form, since the answer must
    // not depend on which comes first. The last two cases are an unknown option and an option
    // without its argument; both leave just the hint on standard output.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"-u", "-s"}, conflict},
        {{"-l", "-u"}, conflict},
        {{"-v", "-c"}, conflict},
        {{"--flatlist", "-u"}, conflict},
        {{"-u", "--flatlist"}, conflict},
        {{"-V"}, VERSION},
        {{"--version", "web"}, VERSION},
        {{"-x"}, TRY},
        {{"--rcfile"}, TRY},
    };
    for (const auto& [args, out] : cases) {
        run_result r = h.run(args);
        EXPECT_EQ(255, r.status) << args[0];
        EXPECT_EQ(out, r.out) << args[0];
    }
    run_result r = h.run({"-h"});
    EXPECT_EQ(255, r.status);
    // A find() result of 0 means the output begins with this text, so the option list after the
    // usage line can change without breaking the test.
    EXPECT_EQ(0u, r.out.find(VERSION + "Usage: parvolen [OPTIONS] [MODE] [sitename]...\n"));
    // An empty -p argument gets the same help text as -h.
    EXPECT_EQ(r.out, h.run({"-p", ""}).out);
    EXPECT_NE("", h.run({"-x"}).err);  // the library's diagnostic
}

TEST(CliStartup, MissingFilesAndHome) {
    cli_home h;
    // The run-control file, the storage directory and the site name are all missing here, and only
    // the first is reported.
    run_result r = h.run({});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("parvolen: Error: Could not open rcfile: " + h.rcfile() + "\n", r.out);

    h.write_rc(cli_site());
    // Still no site is named, but the storage directory is checked before that matters.
    r = h.run({});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("parvolen: Error: Could not open storage directory: " + h.store() +
                  "\nparvolen: You need to create this directory and set the permissions to "
                  "0700.\n",
              r.out);

    // -p gets its final slash.
    r = h.run({"-p", h.path("elsewhere")});
    EXPECT_EQ("parvolen: Error: Could not open storage directory: " + h.path("elsewhere/") +
                  "\nparvolen: You need to create this directory and set the permissions to "
                  "0700.\n",
              r.out);

    // The entry without a value follows the HOME= entry that run() puts first, and leaves the
    // program without HOME. The run-control file is given by -r, so it is the default storage
    // directory that still needs HOME.
    r = h.run({"-r", h.rcfile()}, {"HOME"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("parvolen: Error: Environment variable HOME not set.\n", r.out);
}

TEST(CliStartup, BrokenNetrcAndCorruptRcFile) {
    cli_home h;
    h.make_store();
    h.write_rc(cli_site());
    h.local_file("index.html", "hi");
    // A netrc with no entries is a netrc all the same: the site needs none.
    for (const char* text : {"", "# nothing but a comment\n", "machine h password p\n"}) {
        write_file(h.path(".netrc"), text);
        run_result r = h.run({"web"});
        EXPECT_EQ(0u, r.out.find("parvolen: Showing changes to site `web'")) << text << r.out;
        EXPECT_EQ("", r.err) << text;
    }
    // Words that are not netrc, or a file that cannot be read, stop the run.
    write_file(h.path(".netrc"), "bogus words\n");
    run_result r = h.run({"web"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("parvolen: Error: Could not parse ~/.netrc.\n", r.out);
    ::unlink(h.path(".netrc").c_str());
    ::mkdir(h.path(".netrc").c_str(), 0700);
    // A directory in the file's place cannot be read as a file even by root, whereas removing the
    // permissions would not stop root.
    r = h.run({"web"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("parvolen: Error: Could not parse ~/.netrc.\n", r.out);
    ::rmdir(h.path(".netrc").c_str());

    ::unlink(h.path(".netrc").c_str());
    h.write_rc("# sites\n" + cli_site() + "  Server other\nsite b\n");
    r = h.run({"web"});
    EXPECT_EQ(255, r.status);
    EXPECT_EQ("parvolen: rcfile corrupt at line 8:\n  Server other\n", r.out);
}

// Apart from the last one, each site has a single defect, so it must give its own message and no
// other. The messages follow the order of the definitions, and a refused site does not keep later
// ones from being handled.
TEST(CliStartup, SiteCheckMessages) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    write_file(h.path("plain"), "not a directory");
    h.write_rc(
        "site noserver\n username u\n password p\n remote /r\n local ~/site\n"
        "site nouser\n server h\n password p\n remote /r\n local ~/site\n"
        "site nopass\n server h\n username u\n remote /r\n local ~/site\n"
        "site noremote\n server h\n username u\n password p\n local ~/site\n"
        "site nolocal\n server h\n username u\n password p\n remote /r\n"
        "site badlocal\n server h\n username u\n password p\n remote /r\n local ~/plain\n"
        "site links\n server h\n username u\n password p\n remote /r\n local ~/site\n"
        " symlinks maintain\n"
        "site relative\n server h\n username u\n password p\n remote ~/r\n local ~/site\n"
        " protocol http\n"
        "site perms\n server h\n username u\n password p\n remote /r\n local ~/site\n"
        " protocol http\n permissions exec\n" +
        cli_site("ftpproxy", "h", "  protocol ftps\n  proxy-server p\n  proxy-port 3128\n") +
        cli_site("noport", "h", "  protocol http\n  proxy-server p\n") + cli_site("good"));
    run_result r = h.run({"-a"});
    EXPECT_EQ(
        "parvolen: Server not specified in site `noserver'.\n"
        "parvolen: Username not specified in site `nouser'.\n"
        "parvolen: Password not specified in site `nopass'.\n"
        "parvolen: Remote directory not specified in site `noremote'.\n"
        "parvolen: Local directory not specified in site `nolocal'.\n"
        "parvolen: Could not read directory for `badlocal':\n\t" +
            h.path("plain/") +
            "\n"
            "parvolen: FTP cannot maintain symbolic links (site `links').\n"
            "parvolen: Cannot use a relative remote directory in WebDAV (site `relative').\n"
            "parvolen: File permissions are not supported in WebDAV (site `perms').\n"
            "parvolen: proxy-server is only for WebDAV (http, https) (site `ftpproxy').\n"
            "parvolen: proxy-server needs a proxy-port from 1 to 65535 (site `noport').\n"
            "parvolen: Showing changes to site `good' (on ftp.example.org in /www/)\n"
            "* These items have been added since the last update:\n"
            "/index.html\n"
            "parvolen: The remote site needs updating.\n",
        r.out);
    // The status comes from the one good site, which needs updating; the refused sites do not turn
    // it into 255.
    EXPECT_EQ(1, r.status);

    // The only site named fails its checks: nothing is left to do.
    r = h.run({"nopass"});
    EXPECT_EQ(
        "parvolen: Password not specified in site `nopass'.\n"
        "parvolen: No sites specified.\n" +
            TRY,
        r.out);
    EXPECT_EQ(255, r.status);

    // A netrc entry supplies the missing password.
    write_file(h.path(".netrc"), "machine h login u password p\n");
    // The entry matches the site's server h and username u. Status 1 instead of 255 shows that the
    // site now passes its checks and is listed with changes.
    r = h.run({"nopass"});
    EXPECT_EQ(1, r.status) << r.out;
}

TEST(CliStartup, HomeRelativeLocalWithoutHome) {
    cli_home h;
    h.make_store();
    h.write_rc(cli_site());
    // With both -r and -p given, start-up gets by without HOME, and the run reaches the site
    // check, where ~/site cannot be resolved.
    run_result r = h.run({"-r", h.rcfile(), "-p", h.store(), "web"}, {"HOME"});
    EXPECT_EQ(
        "parvolen: The local directory of site `web' is in the home directory, but HOME is not "
        "set.\n"
        "parvolen: No sites specified.\n" +
            TRY,
        r.out);
    EXPECT_EQ(255, r.status);
}

TEST(CliStartup, SelectingSitesByName) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    // The two definitions called `one' differ in their server, which is how the output tells them
    // apart.
    h.write_rc(cli_site("one") + cli_site("two", "second.example.org") +
               cli_site("one", "duplicate.example.org"));
    const std::string one =
        "parvolen: Showing changes to site `one' (on ftp.example.org in /www/)\n";
    const std::string two =
        "parvolen: Showing changes to site `two' (on second.example.org in /www/)\n";
    const std::string body =
        "* These items have been added since the last update:\n/index.html\n"
        "parvolen: The remote site needs updating.\n";

    // Run-control order, each site once, the first of two same-named definitions only.
    run_result r = h.run({"two", "nosuch", "one", "one"});
    // The unknown name is reported ahead of both listings although it was given between them:
    // names are looked up before sites are handled.
    EXPECT_EQ(
        "parvolen: Error: No site called `nosuch' found - skipping.\n" + one + body + two + body,
        r.out);
    EXPECT_EQ(1, r.status);
    // Names are compared with their case.
    EXPECT_EQ(0u, h.run({"ONE"}).out.find("parvolen: Error: No site called `ONE' found"));

    // -a ignores the names and processes every definition.
    r = h.run({"-a", "nosuch"});
    // With -a even the unknown name passes without an error, and the second `one' appears as well.
    EXPECT_EQ(one + body + two + body +
                  "parvolen: Showing changes to site `one' (on duplicate.example.org in /www/)\n" +
                  body,
              r.out);

    // 21 names: the warning, then the first 20 are looked up.
    std::vector<std::string> names;
    // Appended rather than "n" + std::to_string(i): g++ 12 at -O3 reports a false overlap
    // (-Wrestrict) inside the inlined operator+.
    for (int i = 1; i <= 20; ++i) names.push_back(std::string("n").append(std::to_string(i)));
    // The 21st name is the only one that exists. If the limit let it through, its listing would
    // appear and the status would be 1, not 255.
    names.push_back("one");
    r = h.run(names);
    EXPECT_EQ(0u, r.out.find("parvolen: Warning: Only 20 sites can be specified on the command "
                             "line!\nExtra entries are being skipped.\n"
                             "parvolen: Error: No site called `n1' found - skipping.\n"));
    EXPECT_EQ(std::string::npos, r.out.find("`one'"));
    EXPECT_EQ(255, r.status);
}

}  // namespace
