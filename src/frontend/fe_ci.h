#pragma once

// What a CI service shows of a run: GitHub Actions workflow commands (a group per pass,
// error annotations, a Markdown summary of the step) and GitLab CI's collapsible sections.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

enum { ci_none = 0, ci_github = 1, ci_gitlab = 2 };

/// ci_github when GITHUB_ACTIONS is "true", ci_gitlab when GITLAB_CI is "true", else ci_none.
int ci_detect();

/// GitHub's escaping of a workflow command's message ('%', CR, LF) and of a property value
/// (those and ':' and ',').
std::string ci_escape_data(std::string_view text);
std::string ci_escape_property(std::string_view text);

/// One change as the annotations and the summary show it.
struct ci_change {
    std::string op;
    std::string path;
    long long bytes = -1;  // -1: not a file
    bool ok = true;
    std::string reply;  // the server's answer on failure
};

/// GitHub keeps ten annotations per step: the first nine failures, then one "and N more".
constexpr std::size_t CI_ERRORS_SHOWN = 9;
/// The ::error:: lines for the failures among changes ("" when none failed).
std::string ci_github_errors(const std::vector<ci_change>& changes);

/// The step summary: a heading and a Markdown table of the changes, cut (with a last line
/// saying how many rows were left out) so that the text stays under limit bytes.
constexpr std::size_t CI_SUMMARY_LIMIT = 1024 * 1024 - 4096;
std::string ci_github_summary(const std::string& site, const std::vector<ci_change>& changes,
                              std::size_t limit = CI_SUMMARY_LIMIT);

/// A group around one pass: "::group::TITLE" / "::endgroup::" on GitHub, a collapsed section
/// on GitLab (name: letters, digits and '_'; when: Unix seconds). "" for ci_none.
std::string ci_group_start(int ci, const std::string& name, const std::string& title, long when);
std::string ci_group_end(int ci, const std::string& name, long when);
