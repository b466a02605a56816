#include "frontend/fe_ci.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string golden(const std::string& name) {
    std::ifstream in(std::string(PARVOLEN_SOURCE_DIR) + "/tests/frontend/golden/" + name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Eleven failures among good changes, with the characters GitHub's commands must not see
// raw in a message (%, CR, LF) or a property.
std::vector<ci_change> changes_with_failures() {
    std::vector<ci_change> out;
    out.push_back({"mkdir", "/docs", -1, true, ""});
    out.push_back({"upload", "/docs/a|b.html", 120, true, ""});
    for (int i = 0; i < 11; ++i)
        out.push_back({"upload", "/f" + std::to_string(i) + ",50%.html", 10 + i, false,
                       "550 Permission denied.\r\nline two"});
    out.push_back({"delete", "/old.html", 7, true, ""});
    return out;
}

TEST(FeCi, Escapes) {
    EXPECT_EQ("100%25 a%0D%0Ab: c, d", ci_escape_data("100% a\r\nb: c, d"));
    EXPECT_EQ("100%25 a%0D%0Ab%3A c%2C d", ci_escape_property("100% a\r\nb: c, d"));
}

TEST(FeCi, GithubGolden) {
    const auto changes = changes_with_failures();
    EXPECT_EQ(golden("github_errors.txt"), ci_github_errors(changes));
    EXPECT_EQ(golden("github_summary.md"), ci_github_summary("web", changes));
    EXPECT_EQ("", ci_github_errors({{"upload", "/a", 1, true, ""}}));
    EXPECT_EQ("::group::parvolen: Updating site web\n",
              ci_group_start(ci_github, "parvolen_update", "parvolen: Updating site web", 1));
    EXPECT_EQ("::endgroup::\n", ci_group_end(ci_github, "parvolen_update", 2));
}

TEST(FeCi, GitlabGolden) {
    EXPECT_EQ(golden("gitlab_section.txt"),
              ci_group_start(ci_gitlab, "parvolen_update", "parvolen: Updating site web",
                             1700000000) +
                  "Uploading index.html\n" +
                  ci_group_end(ci_gitlab, "parvolen_update", 1700000042));
    EXPECT_EQ("", ci_group_start(ci_none, "x", "y", 1));
}

// The step summary stays under its limit however many changes there are, and says how
// many rows it left out.
TEST(FeCi, SummaryKeptUnderLimit) {
    std::vector<ci_change> many(50000, ci_change{"upload", "/" + std::string(100, 'p'), 1, true, ""});
    const std::string text = ci_github_summary("web", many);
    EXPECT_LT(text.size(), 1024u * 1024u);
    EXPECT_NE(std::string::npos, text.find(" more rows left out.\n"));
    const std::string small = ci_github_summary("web", many, 600);
    EXPECT_LE(small.size(), 600u);
}

TEST(FeCi, Detect) {
    ::unsetenv("GITHUB_ACTIONS");
    ::unsetenv("GITLAB_CI");
    EXPECT_EQ(ci_none, ci_detect());
    ::setenv("GITLAB_CI", "true", 1);
    EXPECT_EQ(ci_gitlab, ci_detect());
    ::setenv("GITHUB_ACTIONS", "true", 1);
    EXPECT_EQ(ci_github, ci_detect());
    ::setenv("GITHUB_ACTIONS", "false", 1);
    EXPECT_EQ(ci_gitlab, ci_detect());
    ::unsetenv("GITHUB_ACTIONS");
    ::unsetenv("GITLAB_CI");
}

}  // namespace
