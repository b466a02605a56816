// Passwords kept out of the run-control file (password-env, password-file), the warning
// for a run-control file that others can read, and runs at every trace level whose every
// output is searched for the password.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "cli_util.h"
#include "http/http.h"
#include "peers/ftp_servers.h"
#include "peers/http_servers.h"
#include "sites/driver.h"
#include "sites/remote_session.h"

namespace {

// The value given to -d. The tests also require a trace line about the login on standard error, so
// that a run with no trace output cannot pass for one that keeps the secret.
constexpr int EVERY_TRACE = 1023;

// The extra lines go straight after the fixed ones, so each must bring its own indent and newline.
// An empty string would give a site with no password line.
std::string site_with(const std::string& password_lines, const std::string& name = "web") {
    return "site " + name +
           "\n  server ftp.example.org\n  username fred\n  remote /www\n  local ~/site\n" +
           password_lines;
}

// Every form of the secret a careless program could print: as it is, and Base64 on its
// own and as the Basic credentials of the user.
void expect_secret_absent(const run_result& r, const std::string& user, const std::string& secret,
                          const std::string& what) {
    // Both Base64 forms are needed. Base64 encodes three bytes at a time, so text in front of the
    // secret shifts its grouping: after "fred:", five bytes, the encoding of the secret alone need
    // not appear inside the encoding of the pair.
    const std::vector<std::string> forms = {secret, base64_encode(secret),
                                            base64_encode(user + ":" + secret)};
    for (const std::string& form : forms) {
        EXPECT_EQ(std::string::npos, r.out.find(form))
            << what << ": standard output shows " << form << "\n"
            << r.out;
        EXPECT_EQ(std::string::npos, r.err.find(form)) << what << ": standard error shows " << form;
    }
}

TEST(CliSecrets, ViewNamesTheSourceNeverThePassword) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    write_file(h.path("pw"), "file-secret\n");
    ::chmod(h.path("pw").c_str(), 0600);
    // Three sources in one file: a variable and a password file for web, and a password written
    // out for plain. Each holds a different secret, so a failed search below names the source that
    // leaked.
    h.write_rc(site_with("  password-env PARVOLEN_TEST_PW\n  proxy-password-file ~/pw\n") +
               site_with("  password written-secret\n", "plain"));
    run_result r = h.run({"-v"}, {"PARVOLEN_TEST_PW=env-secret"});
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // The view prints the name of the variable and the path as written, with "~" not expanded.
    EXPECT_NE(std::string::npos,
              r.out.find("\tUsername: fred\n\tPassword from environment variable: "
                         "PARVOLEN_TEST_PW\n\tProxy password from file: ~/pw\n"))
        << r.out;
    // A password written in the file shows in the view as it always has: not at all.
    EXPECT_NE(std::string::npos, r.out.find("Site: plain\n\tServer: ftp.example.org  Port: 21\n"
                                            "\tProtocol: FTP\n\tUsername: fred\n\tRemote"))
        << r.out;
    for (const char* secret : {"env-secret", "file-secret", "written-secret"}) {
        EXPECT_EQ(std::string::npos, r.out.find(secret)) << r.out;
        EXPECT_EQ(std::string::npos, r.err.find(secret)) << r.err;
    }
    // The run-control file holds a written password here, so the empty standard error also means
    // that no warning about its permissions was given.
    EXPECT_EQ("", r.err);
}

TEST(CliSecrets, FailedSourcesLeaveTheSiteOutWithAMessage) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    // This file has a usable password but mode 0644, so the permissions are the one reason to
    // refuse it. The next is the reverse: private, but with nothing on its first line.
    write_file(h.path("open"), "open-secret\n");
    ::chmod(h.path("open").c_str(), 0644);
    write_file(h.path("blank"), "\n");
    ::chmod(h.path("blank").c_str(), 0600);
    struct message_case {
        std::string lines;
        std::string message;
    };
    // Each entry pairs the password lines of a site with the start of the expected output. Where a
    // password is given twice, the second source is a bad one as well (an empty variable, a blank
    // file), yet the message is about the repetition: that check comes before the source is read.
    // The proxy cases set a plain password first, so that only the proxy's source can fail.
    const std::vector<message_case> cases = {
        {"  password-env PARVOLEN_TEST_UNSET\n",
         "parvolen: Environment variable PARVOLEN_TEST_UNSET (the password of site `web') is not "
         "set or empty.\n"},
        {"  password-env PARVOLEN_TEST_EMPTY\n",
         "parvolen: Environment variable PARVOLEN_TEST_EMPTY (the password of site `web') is not "
         "set or empty.\n"},
        {"  password-file ~/open\n",
         "parvolen: The password file ~/open of site `web' is open to other users: allow its "
         "owner only (chmod 600).\n"},
        {"  password-file ~/missing\n",
         "parvolen: Could not read the password file ~/missing of site `web': No such file or "
         "directory\n"},
        {"  password-file ~/blank\n",
         "parvolen: The password file ~/blank of site `web' has an empty first line.\n"},
        {"  password pw\n  password-env PARVOLEN_TEST_EMPTY\n",
         "parvolen: The password of site `web' is given more than once: keep one of password, "
         "password-env and password-file.\n"},
        {"  password pw\n  proxy-password-env PARVOLEN_TEST_UNSET\n",
         "parvolen: Environment variable PARVOLEN_TEST_UNSET (the proxy password of site `web') "
         "is not set or empty.\n"},
        {"  password pw\n  proxy-password-file ~/open\n",
         "parvolen: The proxy password file ~/open of site `web' is open to other users: allow "
         "its owner only (chmod 600).\n"},
        {"  password pw\n  proxy-password pp\n  proxy-password-file ~/blank\n",
         "parvolen: The proxy password of site `web' is given more than once: keep one of "
         "proxy-password, proxy-password-env and proxy-password-file.\n"},
    };
    for (const message_case& c : cases) {
        h.write_rc(site_with(c.lines));
        // The trailing "=" sets the variable to an empty value. PARVOLEN_TEST_UNSET is not passed
        // at all, and relies on the environment of the test not having it. Both must give the same
        // wording.
        run_result r = h.run({"web"}, {"PARVOLEN_TEST_EMPTY="});
        // The one site of the file is left out, so nothing remains to run and the status is 255
        // instead of the 1 of a listing with changes.
        EXPECT_EQ(255, r.status) << c.lines;
        EXPECT_EQ(0u, r.out.find(c.message)) << c.lines << r.out;
        // A password file that is refused for its permissions must not have its content quoted in
        // the message.
        EXPECT_EQ(std::string::npos, r.out.find("open-secret")) << r.out;
    }
}

TEST(CliSecrets, PasswordInAFileOthersCanReadIsWarnedAboutOnce) {
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    const std::string warning = "parvolen: Warning: The rcfile " + h.rcfile() +
                                " holds a password and other users can read it: chmod 600 it, "
                                "or use password-env or password-file.\n";
    // Two sites with passwords, one a proxy's: still one warning. The run goes on.
    h.write_rc(site_with("  password a\n") + site_with("  password-env PARVOLEN_TEST_PW\n"
                                                       "  proxy-password b\n",
                                                       "other"));
    ::chmod(h.rcfile().c_str(), 0644);
    // The variable is set because the site "other" reads its password from it; without a value
    // that site would add a message of its own.
    run_result r = h.run({"web"}, {"PARVOLEN_TEST_PW=x"});
    // Comparing the whole of standard error is what proves "once": a second copy of the warning
    // would fail the test.
    EXPECT_EQ(warning, r.err);
    // The warning goes to standard error alone, so the listing still begins at the first byte of
    // standard output.
    EXPECT_EQ(0u, r.out.find("parvolen: Showing changes to site `web'")) << r.out;

    // Readable by the group alone is as bad.
    ::chmod(h.rcfile().c_str(), 0640);
    EXPECT_EQ(warning, h.run({"web"}, {"PARVOLEN_TEST_PW=x"}).err);

    // Private, or open but without a password in it: nothing to say.
    ::chmod(h.rcfile().c_str(), 0600);
    EXPECT_EQ("", h.run({"web"}, {"PARVOLEN_TEST_PW=x"}).err);
    // The password now comes from the environment, so the same mode 0644 that brought the warning
    // above is accepted.
    h.write_rc(site_with("  password-env PARVOLEN_TEST_PW\n"));
    ::chmod(h.rcfile().c_str(), 0644);
    EXPECT_EQ("", h.run({"web"}, {"PARVOLEN_TEST_PW=x"}).err);
}

// A failed login over WebDAV (Basic, the password merely encoded on the wire) and over
// FTP, with every trace on: neither the password nor its Base64 forms show anywhere. The
// successful run with the right password is searched as well: there every request carries
// the credentials.
TEST(CliSecrets, PasswordNeverShowsInAnyTraceOfWebdav) {
    std::string why;
    running_server* apache = shared_server(peer_apache, why);
    REQUIRE_SERVER(apache, why);
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    {
        // Creates the remote directory through the WebDAV code directly, with the right password,
        // before the program runs. The result of dir_create is dropped, so a directory that is
        // already there does not stop the test. The block ends the session before the first run.
        session_params params;
        params.remote_root = "/";
        params.server = host_spec{"127.0.0.1", apache->port, DAV_USER, DAV_PASSWORD};
        std::unique_ptr<remote_session> session;
        ASSERT_EQ(0, webdav_ops.open(params, {}, session));
        (void)session->dir_create("/basic/secrets/");
        session->finish();
    }
    write_file(h.path("pw"), std::string(DAV_PASSWORD) + "\n");
    ::chmod(h.path("pw").c_str(), 0600);
    const std::string site = "site web\n  server 127.0.0.1\n  port " +
                             std::to_string(apache->port) + "\n  protocol http\n  username " +
                             DAV_USER + "\n  remote /basic/secrets/\n  local ~/site\n";
    // Long and unlikely on purpose of the search: a short word could turn up in ordinary trace
    // output and fail the test for nothing.
    const std::string wrong = "Wrong-Secret-7f3a";
    h.write_rc(site + "  password-env PARVOLEN_TEST_PW\n");
    run_result r =
        h.run({"-d", std::to_string(EVERY_TRACE), "-u", "web"}, {"PARVOLEN_TEST_PW=" + wrong});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("parvolen: Error: Could not authorise user on server.\n"))
        << r.out;
    // Guards the search that follows. If the program had never sent credentials, finding no
    // password in its output would prove nothing.
    EXPECT_NE(std::string::npos, r.err.find("Authorization: ")) << "no credentials were sent";
    expect_secret_absent(r, DAV_USER, wrong, "refused login");
    // The JSON report of the same refusal carries no secret either.
    r = h.run({"--json", "-d", std::to_string(EVERY_TRACE), "-u", "web"},
              {"PARVOLEN_TEST_PW=" + wrong});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    // Shows that the report was written to its summary, so the search covers the output of --json
    // and not an empty stream.
    EXPECT_NE(std::string::npos, r.out.find("\"event\":\"summary\"")) << r.out;
    expect_secret_absent(r, DAV_USER, wrong, "refused login, --json");

    // Only the source of the password changes: the file made above holds the right one, and no
    // variable is passed.
    h.write_rc(site + "  password-file ~/pw\n");
    r = h.run({"-d", std::to_string(EVERY_TRACE), "-u", "web"});
    EXPECT_EQ(0, r.status) << r.out;
    // Read from the server's own directory on disk, so the upload is proved without trusting the
    // program's report. It also shows that the refused runs did not record index.html as sent;
    // otherwise this run would have had nothing to upload.
    EXPECT_EQ("hi", read_file(apache->docroot + "/basic/secrets/index.html"));
    expect_secret_absent(r, DAV_USER, DAV_PASSWORD, "accepted login");
}

TEST(CliSecrets, PasswordNeverShowsInAnyTraceOfFtp) {
    FTP_SERVER_OR_SKIP(server, "vsftpd");
    // make_area returns the path as the server's clients see it and fills in the place of the same
    // directory on disk, which the last check reads.
    std::string local;
    const std::string remote = server->make_area("secrets", &local);
    cli_home h;
    h.make_store();
    h.local_file("index.html", "hi");
    // No protocol line is given, so the site uses FTP. The password comes from a variable, which
    // lets one run-control file serve the refused and the accepted logins: only the environment
    // differs between the runs.
    const std::string site = "site web\n  server 127.0.0.1\n  port " +
                             std::to_string(server->port) + "\n  username " + server->user +
                             "\n  remote " + remote + "\n  local ~/site\n" +
                             "  password-env PARVOLEN_TEST_PW\n";
    h.write_rc(site);
    const std::string wrong = "Wrong-Secret-7f3a";
    run_result r =
        h.run({"-d", std::to_string(EVERY_TRACE), "-u", "web"}, {"PARVOLEN_TEST_PW=" + wrong});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos,
              r.out.find("parvolen: Error: Could not authorise user on server.\n"))
        << r.out;
    // The trace shows the command with the password masked. Requiring that line proves that the
    // login got as far as sending it, so the search below has something to find.
    EXPECT_NE(std::string::npos, r.err.find("PASS xxxxxxxx")) << "no password was sent";
    expect_secret_absent(r, server->user, wrong, "refused login");
    r = h.run({"--json", "-d", std::to_string(EVERY_TRACE), "-u", "web"},
              {"PARVOLEN_TEST_PW=" + wrong});
    EXPECT_EQ(2, r.status) << r.out << r.err;
    EXPECT_NE(std::string::npos, r.out.find("\"event\":\"summary\"")) << r.out;
    expect_secret_absent(r, server->user, wrong, "refused login, --json");

    // The same command as the first run, now with the server's real password. The upload must
    // still be due after two refusals.
    r = h.run({"-d", std::to_string(EVERY_TRACE), "-u", "web"},
              {"PARVOLEN_TEST_PW=" + server->password});
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ("hi", read_file(local + "/index.html"));
    // The search is repeated with the real password, since an accepted login goes on to the
    // transfer and traces more steps than a refused one.
    expect_secret_absent(r, server->user, server->password, "accepted login");
}

}  // namespace
