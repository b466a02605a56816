/*
 * Checks the text of a lock's owner file, where the lock directory lies on the server, and how a
 * holder is named to the user. Owner text is written and parsed back, then damaged texts are
 * refused. The path test changes one site step by step, so each expectation builds on the settings
 * before it.
 */
#include "sites/site_lock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "sites/site.h"

namespace {

// What one run writes, the next reads back, whatever bytes the host name and the CI
// address hold.
TEST(SiteLock, OwnerTextReadsBack) {
    lock_owner o;
    // The values hold a percent sign, a space, a line feed and an equals sign, which could break
    // the "key=value" lines or the escaping itself.
    o.token = "h.1.2.ab%cd";
    o.host = "runner 1\n%x=y";
    o.pid = 4242;
    o.started = 1700000000;
    o.heartbeat = 1700000060;
    o.ci_url = "https://ci.example/a b";
    const std::string text = lock_owner_text(o);
    // Position 0 makes this a prefix test. The percent sign becomes %25, the space %20 and the
    // line feed %0A, while "=" inside a value stays as it is.
    EXPECT_EQ(0u, text.find("parvolen-lock 1\ntoken=h.1.2.ab%25cd\nhost=runner%201%0A%25x=y\n"))
        << text;
    lock_owner back;
    ASSERT_TRUE(lock_owner_parse(text, back));
    EXPECT_EQ(o.token, back.token);
    EXPECT_EQ(o.host, back.host);
    EXPECT_EQ(o.pid, back.pid);
    EXPECT_EQ(o.started, back.started);
    EXPECT_EQ(o.heartbeat, back.heartbeat);
    EXPECT_EQ(o.ci_url, back.ci_url);
}

// A half-written or foreign owner file is not a holder this run can judge.
TEST(SiteLock, OwnerTextRefused) {
    const struct {
        // The last line feed is required because "heartbeat=5" without it could be the start of a
        // longer number. An unknown key is accepted as long as token and heartbeat are there.
        const char* what;
        const char* text;
        bool ok;
    } cases[] = {
        {"minimal, unknown key", "parvolen-lock 1\ntoken=t\nheartbeat=5\nlater=1\n", true},
        {"cut before the last LF", "parvolen-lock 1\ntoken=t\nheartbeat=5", false},
        {"no token", "parvolen-lock 1\nheartbeat=5\n", false},
        {"empty token", "parvolen-lock 1\ntoken=\nheartbeat=5\n", false},
        {"no heartbeat", "parvolen-lock 1\ntoken=t\n", false},
        {"signed heartbeat", "parvolen-lock 1\ntoken=t\nheartbeat=-5\n", false},
        {"bad escape", "parvolen-lock 1\ntoken=t%4\nheartbeat=5\n", false},
        {"other format", "parvolen-lock 2\ntoken=t\nheartbeat=5\n", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        lock_owner o;
        EXPECT_EQ(c.ok, lock_owner_parse(c.text, o)) << c.what;
    }
}

TEST(SiteLock, DirectoryPath) {
    site s;
    s.remote_root = "/www/";
    EXPECT_EQ("/www/.htparvolen-lock", lock_dir_path(s));
    s.lock_path = "private/web.lock/";
    // A relative path is joined to the remote root, and its trailing slash is dropped.
    EXPECT_EQ("/www/private/web.lock", lock_dir_path(s));
    s.lock_path = "/locks/web";
    EXPECT_EQ("/locks/web", lock_dir_path(s));
    // Without a path of its own, beside a state kept elsewhere on the server.
    s.lock_path.reset();
    s.remote_state = 1;
    EXPECT_EQ("/www/.htparvolen-lock", lock_dir_path(s));
    s.remote_state_path = "/private/web.state";
    EXPECT_EQ("/private/.htparvolen-lock", lock_dir_path(s));
    s.remote_state_path = "state/web";
    EXPECT_EQ("/www/state/.htparvolen-lock", lock_dir_path(s));
    s.lock_path = "web.lock";
    // A lock path of its own wins over the directory of the remote state.
    EXPECT_EQ("/www/web.lock", lock_dir_path(s));
}

TEST(SiteLock, HolderAndCiAddress) {
    ::setenv("GITHUB_SERVER_URL", "https://github.com", 1);
    ::setenv("GITHUB_REPOSITORY", "me/site", 1);
    ::setenv("GITHUB_RUN_ID", "42", 1);
    ::setenv("CI_JOB_URL", "https://gitlab.example/job/7", 1);
    // Both services are set, and the GitHub address is preferred.
    EXPECT_EQ("https://github.com/me/site/actions/runs/42", lock_ci_url());
    ::unsetenv("GITHUB_RUN_ID");
    // One of its three parts is gone, so no GitHub address can be built and the job address is
    // used.
    EXPECT_EQ("https://gitlab.example/job/7", lock_ci_url());
    ::unsetenv("CI_JOB_URL");
    ::unsetenv("GITHUB_SERVER_URL");
    ::unsetenv("GITHUB_REPOSITORY");
    // The environment belongs to the whole process, so the variables are removed again, which also
    // gives the empty case.
    EXPECT_EQ("", lock_ci_url());

    lock_owner a = lock_owner_of_this_run(1700000000);
    lock_owner b = lock_owner_of_this_run(1700000000);
    EXPECT_NE(a.token, b.token);  // two runs of one process id and second still differ
    EXPECT_EQ("host " + a.host + ", process " + std::to_string(a.pid) +
                  ", started 2023-11-14 22:13:20 UTC",
              lock_holder_text(&a));
    EXPECT_EQ("an unknown run", lock_holder_text(nullptr));
}

}  // namespace
