/*
 * Feeds run-control text through the real reader and then site_check, to test where the server's
 * and the proxy's passwords come from: the text itself, an environment variable, a file or the
 * netrc. The fixture's check() joins the two steps and hands back the site, so a test can look at
 * the passwords and the stored errno. Files get exact modes because the mode decides whether they
 * are accepted, and env_guard holds variables in a known state around a check. Home directory,
 * netrc entries and debug mask are globals that SetUp resets.
 */
#include "config/site_secrets.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/rc_file.h"
#include "config/site_check.h"
#include "config/startup_paths.h"
#include "config_test_util.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "test_util.h"

namespace {

constexpr const char* VAR = "PARVOLEN_TEST_SECRET";
constexpr const char* PROXY_VAR = "PARVOLEN_TEST_PROXY_SECRET";

// Sets or unsets an environment variable for the life of the guard.
class env_guard {
public:
    env_guard(const char* name, const std::optional<std::string>& value) : name_(name) {
        // The old value is copied into a string at once, because the pointer from getenv may no
        // longer hold after the setenv or unsetenv below.
        if (const char* old = std::getenv(name)) old_ = old;
        // No value and an empty value are different states: the first removes the variable, the
        // second leaves it defined as "". The tests use both.
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    // Puts back the earlier state, including "not set". Guards on the same variable unwind
    // correctly when nested, since the later one is destroyed first.
    ~env_guard() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    // A copy would restore the variable a second time, possibly over a newer value.
    env_guard(const env_guard&) = delete;
    env_guard& operator=(const env_guard&) = delete;

private:
    // Only the pointer is kept, so the name must outlive the guard; the constants above do.
    const char* name_;
    std::optional<std::string> old_;
};

class SiteSecretsTest : public ::testing::Test {
protected:
    void SetUp() override {
        home_dir = home_.path();
        netrc_present = 0;
        netrc_entries.clear();
        debug_mask = 0;
        ::mkdir((home_ / "web").c_str(), 0755);
    }

    // A password file with the given content and mode, below the home directory.
    std::string secret_file(const std::string& name, const std::string& content, mode_t mode) {
        // Content is written before the mode is set, so a file can end up read-only, and chmod
        // gives the exact bits whatever the umask was.
        write_file(home_ / name, content);
        ::chmod((home_ / name).c_str(), mode);
        return home_ / name;
    }

    // Reads one site from run-control text (the site's lines after the common ones) and
    // checks it.
    int check(const std::string& lines, std::unique_ptr<site>& out) {
        // The common lines leave out a password, so the caller's lines decide its source. The "/"
        // joining home_ and "web" binds tighter than "+", so the path is built before it is added
        // to the text.
        const std::string text =
            "site s\nserver ftp.example.org\nusername fred\nremote /www\n"
            "local " +
            home_ / "web" + "\n" + lines;
        unique_file f = stream_of(text);
        std::vector<std::unique_ptr<site>> sites;
        // Text the reader refuses is a mistake in the test, not a result. ADD_FAILURE does not
        // leave the function, so -1 is returned and out keeps what it held before.
        if (!f || rc_read_stream(f.get(), "/store/", sites) != 0 || sites.size() != 1) {
            ADD_FAILURE() << "not accepted: " << text;
            return -1;
        }
        out = std::move(sites[0]);
        // The driver must be in place before site_check, which takes the service name and default
        // port from it.
        out->driver = &ftp_ops;
        return site_check(*out);
    }

    temp_dir home_{"secrets"};
    config_globals_guard guard_;
};

TEST_F(SiteSecretsTest, SourcesOfBothPasswords) {
    // Modes 0600 and 0400 are accepted; a bit for group or others is refused, even the write-only
    // one of 0620. Only the first line counts, without its LF or CR LF, so "dos pw\r\n" gives "dos
    // pw".
    const std::string priv = secret_file("priv", "from file\nsecond line\n", 0600);
    const std::string crlf = secret_file("crlf", "dos pw\r\n", 0400);
    const std::string bare = secret_file("bare", "no line end", 0600);
    const std::string world = secret_file("world", "pw\n", 0644);
    const std::string group = secret_file("group", "pw\n", 0640);
    const std::string group_write = secret_file("gw", "pw\n", 0620);
    const std::string empty_line = secret_file("emptyline", "\nsecond\n", 0600);
    const std::string empty = secret_file("empty", "", 0600);
    ::mkdir((home_ / "dir").c_str(), 0700);

    // An unset var or proxy_var means the variable is removed for that row. The two expected
    // passwords are compared only when code is 0.
    struct secret_case {
        const char* what;
        std::string lines;
        std::optional<std::string> var, proxy_var;
        int code;
        std::optional<std::string> password, proxy_password;
    };
    const std::string V = VAR, P = PROXY_VAR;
    // An empty variable counts as unset and an empty first line is an error, so neither yields an
    // empty password. Two sources for one password are refused even when both could be read.
    const std::vector<secret_case> cases = {
        {"env set", "password-env " + V + "\n", "env pw", {}, 0, "env pw", {}},
        {"env unset", "password-env " + V + "\n", {}, {}, site_password_env_unset, {}, {}},
        {"env empty", "password-env " + V + "\n", "", {}, site_password_env_unset, {}, {}},
        {"file 0600, first line only", "password-file " + priv + "\n", {}, {}, 0, "from file", {}},
        {"file 0400 with CR LF", "password-file " + crlf + "\n", {}, {}, 0, "dos pw", {}},
        {"file without line end", "password-file " + bare + "\n", {}, {}, 0, "no line end", {}},
        {"file below ~/", "password-file ~/priv\n", {}, {}, 0, "from file", {}},
        {"file 0644", "password-file " + world + "\n", {}, {}, site_password_file_exposed, {}, {}},
        {"file 0640", "password-file " + group + "\n", {}, {}, site_password_file_exposed, {}, {}},
        {"file 0620",
         "password-file " + group_write + "\n",
         {},
         {},
         site_password_file_exposed,
         {},
         {}},
        {"file missing",
         "password-file " + home_ / "none" + "\n",
         {},
         {},
         site_password_file_unreadable,
         {},
         {}},
        {"file is a directory",
         "password-file " + home_ / "dir" + "\n",
         {},
         {},
         site_password_file_unreadable,
         {},
         {}},
        {"first line empty",
         "password-file " + empty_line + "\n",
         {},
         {},
         site_password_file_empty,
         {},
         {}},
        {"file empty", "password-file " + empty + "\n", {}, {}, site_password_file_empty, {}, {}},
        {"password and env",
         "password pw\npassword-env " + V + "\n",
         "env pw",
         {},
         site_password_sources,
         {},
         {}},
        {"env and file",
         "password-env " + V + "\npassword-file " + priv + "\n",
         "env pw",
         {},
         site_password_sources,
         {},
         {}},
        {"password and file",
         "password-file " + priv + "\npassword pw\n",
         {},
         {},
         site_password_sources,
         {},
         {}},
        {"proxy env set",
         "password pw\nproxy-password-env " + P + "\n",
         {},
         "proxy env",
         0,
         "pw",
         "proxy env"},
        {"proxy env unset",
         "password pw\nproxy-password-env " + P + "\n",
         {},
         {},
         site_proxy_password_env_unset,
         {},
         {}},
        {"proxy file",
         "password pw\nproxy-password-file " + priv + "\n",
         {},
         {},
         0,
         "pw",
         "from file"},
        {"proxy file 0644",
         "password pw\nproxy-password-file " + world + "\n",
         {},
         {},
         site_proxy_password_file_exposed,
         {},
         {}},
        {"proxy file missing",
         "password pw\nproxy-password-file ~/none\n",
         {},
         {},
         site_proxy_password_file_unreadable,
         {},
         {}},
        {"proxy file empty",
         "password pw\nproxy-password-file " + empty + "\n",
         {},
         {},
         site_proxy_password_file_empty,
         {},
         {}},
        {"proxy password twice",
         "password pw\nproxy-password pp\nproxy-password-env " + P + "\n",
         {},
         "proxy env",
         site_proxy_password_sources,
         {},
         {}},
        // The server's password is checked first: its failure is the one reported.
        {"both env unset",
         "password-env " + V + "\nproxy-password-env " + P + "\n",
         {},
         {},
         site_password_env_unset,
         {},
         {}},
        // Each password has its own source: one from the environment, one from a file.
        {"one of each",
         "password-env " + V + "\nproxy-password-file " + priv + "\n",
         "env pw",
         {},
         0,
         "env pw",
         "from file"},
    };
    for (const secret_case& c : cases) {
        // The guards live for one iteration, so a variable set for one row is gone again before
        // the next.
        env_guard var(VAR, c.var);
        env_guard proxy_var(PROXY_VAR, c.proxy_var);
        std::unique_ptr<site> s;
        EXPECT_EQ(c.code, check(c.lines, s)) << c.what;
        // After a failed check the passwords are not compared, and a null site means the text was
        // not accepted, which check() has already reported.
        if (!s || c.code != 0) continue;
        // These are optionals, so an empty expectation demands that no password was set: "env set"
        // also proves that the proxy password stays absent.
        EXPECT_EQ(c.password, s->password) << c.what;
        EXPECT_EQ(c.proxy_password, s->proxy_password) << c.what;
    }
}

TEST_F(SiteSecretsTest, UnreadableFileKeepsTheSystemsReason) {
    std::unique_ptr<site> s;
    ASSERT_EQ(site_password_file_unreadable, check("password-file ~/none\n", s));
    EXPECT_EQ(ENOENT, s->check_errno);
    // Without HOME a "~/" path names nothing: no system error, the front end says why.
    home_dir.reset();
    ASSERT_EQ(site_password_file_unreadable, check("password-file ~/none\nproxy-password pp\n", s));
    // The second check() put a new site into s, so this 0 is not the ENOENT of the first one
    // cleared away.
    EXPECT_EQ(0, s->check_errno);
}

// The netrc file answers only for a site that names no password source of its own.
TEST_F(SiteSecretsTest, NetrcComesLast) {
    unique_file f = stream_of("machine ftp.example.org login fred password netrc-pw\n");
    ASSERT_TRUE(f);
    netrc_entries = netrc_parse_stream(f.get(), "netrc");
    netrc_present = 1;
    // A second guard on the same variable follows below. It is destroyed first and brings back
    // "env pw", then this one restores the state from before the test.
    env_guard var(VAR, std::string("env pw"));
    std::unique_ptr<site> s;
    ASSERT_EQ(0, check("password-env " + std::string(VAR) + "\n", s));
    EXPECT_EQ("env pw", s->password.value_or("-"));
    // Without lines of its own the site has no password source, and the same netrc entry that was
    // passed over before now answers.
    ASSERT_EQ(0, check("", s));
    EXPECT_EQ("netrc-pw", s->password.value_or("-"));
    // An unset variable is an error, not a reason to fall back on the netrc file.
    env_guard unset(VAR, std::nullopt);
    EXPECT_EQ(site_password_env_unset, check("password-env " + std::string(VAR) + "\n", s));
}

// Checking a site twice (the view, then an operation) finds the same password and no
// second source in the one it read the first time.
TEST_F(SiteSecretsTest, CheckingTwiceGivesTheSameResult) {
    env_guard var(VAR, std::string("env pw"));
    std::unique_ptr<site> s;
    ASSERT_EQ(0, check("password-env " + std::string(VAR) + "\n", s));
    // The first check has stored "env pw" in the password field. Taken for a written password, it
    // would clash with password-env and give site_password_sources.
    EXPECT_EQ(0, site_check(*s));
    EXPECT_EQ("env pw", s->password.value_or("-"));
}

TEST_F(SiteSecretsTest, TraceNamesTheSourceNeverThePassword) {
    const std::string priv = secret_file("priv", "file-secret\n", 0600);
    env_guard var(VAR, std::string("env-secret"));
    // Switched on before check(), so traces of the reader are captured along with those of
    // site_check.
    debug_mask = DBG_RCFILE;
    ::testing::internal::CaptureStderr();
    std::unique_ptr<site> s;
    const int code =
        check("password-env " + std::string(VAR) + "\nproxy-password-file " + priv + "\n", s);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(0, code);
    // The name and the path must appear. Without these two lines, an empty trace would satisfy the
    // checks below that the secrets are absent.
    EXPECT_NE(std::string::npos, err.find(VAR)) << err;
    EXPECT_NE(std::string::npos, err.find(priv)) << err;
    EXPECT_EQ(std::string::npos, err.find("env-secret")) << err;
    EXPECT_EQ(std::string::npos, err.find("file-secret")) << err;
}

}  // namespace
