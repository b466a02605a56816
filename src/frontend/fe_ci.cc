/*
 * Turns the changes of a run into text for a CI service's log and summary page. Functions here
 * only build and return strings; printing or storing them is left to the caller, and the one
 * outside input is the environment read by ci_detect. Its result is the ci argument of the group
 * functions, while the error lines and the summary are in GitHub's format alone. Text placed in a
 * workflow command goes through the percent escapes, and paths and replies placed in the table go
 * through cell().
 */
#include "frontend/fe_ci.h"

#include <cstdlib>
#include <cstring>

namespace {

// The match is exact, so "TRUE" or "1" counts as unset.
bool env_true(const char* name) {
    const char* v = std::getenv(name);
    return v && std::strcmp(v, "true") == 0;
}

// A Markdown table cell: '|' and line ends would break the row.
std::string cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A backtick would end the code span that the summary puts around a path, so it becomes an
        // apostrophe.
        if (c == '|')
            out += "\\|";
        else if (c == '\n' || c == '\r')
            out += ' ';
        else if (c == '`')
            out += '\'';
        else
            out += c;
    }
    return out;
}

}  // namespace

// GitHub is tested first and wins if both variables are "true".
int ci_detect() {
    if (env_true("GITHUB_ACTIONS")) return ci_github;
    if (env_true("GITLAB_CI")) return ci_gitlab;
    return ci_none;
}

std::string ci_escape_data(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '%')
            out += "%25";
        else if (c == '\r')
            out += "%0D";
        else if (c == '\n')
            out += "%0A";
        else
            out += c;
    }
    return out;
}

std::string ci_escape_property(std::string_view text) {
    std::string out;
    // The data escapes run first. The other way round, the '%' of a fresh "%3A" would be escaped
    // again into "%253A". "a:b%" comes out as "a%3Ab%25".
    for (char c : ci_escape_data(text)) {
        if (c == ':')
            out += "%3A";
        else if (c == ',')
            out += "%2C";
        else
            out += c;
    }
    return out;
}

std::string ci_github_errors(const std::vector<ci_change>& changes) {
    std::string out;
    std::size_t failed = 0;
    for (const ci_change& c : changes) {
        if (c.ok) continue;
        // failed keeps counting past the cap, because the closing line needs the full number: 11
        // failures give nine lines and then "and 2 more failed changes".
        if (++failed > CI_ERRORS_SHOWN) continue;
        out += "::error title=" + ci_escape_property("parvolen: " + c.op + " failed") +
               "::" + ci_escape_data(c.path + ": " + c.reply) + "\n";
    }
    if (failed > CI_ERRORS_SHOWN)
        out += "::error title=" + ci_escape_property("parvolen: more failures") + "::" +
               ci_escape_data("and " + std::to_string(failed - CI_ERRORS_SHOWN) +
                              " more failed changes (see the log)") +
               "\n";
    return out;
}

std::string ci_github_summary(const std::string& site, const std::vector<ci_change>& changes,
                              std::size_t limit) {
    std::size_t ok = 0, failed = 0;
    for (const ci_change& c : changes) (c.ok ? ok : failed)++;
    std::string out = "### parvolen: site " + cell(site) + "\n\n" + std::to_string(ok) +
                      " changes made, " + std::to_string(failed) + " failed.\n\n";
    // With no changes the summary is just the heading and the zero counts, without an empty table.
    if (changes.empty()) return out;
    out += "| Change | Path | Bytes | Result |\n|---|---|---:|---|\n";
    // Room for the line that says how many rows were left out.
    const std::size_t reserve = 80;
    std::size_t shown = 0;
    for (const ci_change& c : changes) {
        std::string row = "| " + c.op + " | `" + cell(c.path) + "` | " +
                          (c.bytes >= 0 ? std::to_string(c.bytes) : std::string()) + " | " +
                          (c.ok ? std::string("ok") : "failed: " + cell(c.reply)) + " |\n";
        // A row goes in whole or not at all, and the first that doesn't fit ends the table even if
        // a later one is shorter. The rows shown are thus the first ones, and the number left out
        // is a plain subtraction.
        if (out.size() + row.size() + reserve > limit) break;
        out += row;
        ++shown;
    }
    if (shown < changes.size())
        out += "\n... and " + std::to_string(changes.size() - shown) + " more rows left out.\n";
    return out;
}

std::string ci_group_start(int ci, const std::string& name, const std::string& title, long when) {
    if (ci == ci_github) return "::group::" + ci_escape_data(title) + "\n";
    // GitLab pairs the two markers of a section by name, so ci_group_end needs the same name. The
    // carriage return and "\x1b[0K" wipe the marker from the displayed line, leaving the title.
    if (ci == ci_gitlab)
        return "\x1b[0Ksection_start:" + std::to_string(when) + ":" + name +
               "[collapsed=true]\r\x1b[0K" + title + "\n";
    return "";
}

std::string ci_group_end(int ci, const std::string& name, long when) {
    if (ci == ci_github) return "::endgroup::\n";
    if (ci == ci_gitlab)
        return "\x1b[0Ksection_end:" + std::to_string(when) + ":" + name + "\r\x1b[0K\n";
    return "";
}
