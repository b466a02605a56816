// The README, the manual pages, the usage text and the completions must name every option
// and run-control keyword the program takes. The names come from the parser's own tables,
// so a new option or keyword fails here until it is documented everywhere.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/rc_file.h"
#include "frontend/fe_options.h"
#include "frontend/fe_settings.h"

namespace {

std::string read_source(const std::string& relative) {
    std::ifstream in(std::string(PARVOLEN_SOURCE_DIR) + "/" + relative);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The lines of text from the one starting with `from` up to (not including) the next one
// starting with `to`; empty when `from` is missing.
std::string section(const std::string& text, const std::string& from, const std::string& to) {
    std::size_t start = text.find("\n" + from);
    if (start == std::string::npos) return {};
    std::size_t end = text.find("\n" + to, start + from.size() + 1);
    return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A Markdown table: its header line and the rows that follow it; empty when missing.
std::string table(const std::string& text, const std::string& header) {
    std::size_t start = text.find("\n" + header);
    if (start == std::string::npos) return {};
    std::size_t end = start + 1;
    while (end < text.size() && text[end] == '|') {
        std::size_t next = text.find('\n', end);
        end = next == std::string::npos ? text.size() : next + 1;
    }
    return text.substr(start, end - start);
}

std::string usage_text() {
    progname = "parvolen";
    testing::internal::CaptureStdout();
    fe_print_usage();
    return testing::internal::GetCapturedStdout();
}

struct document {
    const char* what;
    std::string text;
    std::string (*long_form)(const std::string& name);
    std::string (*short_form)(char letter);  // null: short options are not checked there
};

}  // namespace

TEST(FeDocs, EveryOptionIsDocumentedAndCompleted) {
    const std::string manual = read_source("doc/parvolen.1");
    const std::string readme = read_source("README.md");
    const std::string readme_options =
        table(readme, "| Option | Meaning |") + table(readme, "| Mode | What it does |");
    const std::vector<document> docs = {
        {"the README's option and mode tables", readme_options,
         [](const std::string& n) { return "`--" + n; },
         [](char c) { return std::string("`-") + c; }},
        {"parvolen(1)", manual, [](const std::string& n) { return "Fl \\-" + n; },
         [](char c) { return std::string("Fl ") + c; }},
        {"--help", usage_text(), [](const std::string& n) { return "--" + n; },
         [](char c) { return std::string("-") + c + ","; }},
        {"bash completion", read_source("completion/parvolen.bash"),
         [](const std::string& n) { return "--" + n; }, nullptr},
        {"zsh completion", read_source("completion/_parvolen"),
         [](const std::string& n) { return "--" + n; }, nullptr},
    };
    const std::string synopsis = section(manual, ".Sh SYNOPSIS", ".Sh ");
    for (const document& d : docs) {
        ASSERT_FALSE(d.text.empty()) << d.what;
        for (const std::string& name : fe_long_option_names()) {
            EXPECT_NE(std::string::npos, d.text.find(d.long_form(name)))
                << d.what << " lacks --" << name;
        }
        if (d.short_form == nullptr) continue;
        for (char letter : fe_short_option_letters())
            EXPECT_NE(std::string::npos, d.text.find(d.short_form(letter)))
                << d.what << " lacks -" << letter;
    }
    // The synopsis names the options by letter, and the one mode that has none by name.
    for (char letter : fe_short_option_letters())
        EXPECT_NE(std::string::npos, synopsis.find(letter)) << "the synopsis lacks -" << letter;
    EXPECT_NE(std::string::npos, synopsis.find("\\-verify")) << "the synopsis lacks --verify";

    // And the other way round: the README's tables name no option the program lacks.
    const std::vector<std::string> names = fe_long_option_names();
    for (std::size_t at = readme_options.find("`--"); at != std::string::npos;
         at = readme_options.find("`--", at + 3)) {
        std::size_t end = readme_options.find_first_of("=` ", at + 3);
        const std::string name = readme_options.substr(at + 3, end - at - 3);
        EXPECT_NE(names.end(), std::find(names.begin(), names.end(), name))
            << "the README's tables name --" << name << ", which the program lacks";
    }
}

TEST(FeDocs, EveryKeywordIsInTheTablesAndTheManual) {
    const std::string readme = read_source("README.md");
    const std::string manual = read_source("doc/parvolenrc.5");
    std::vector<std::string> alone;
    for (const rc_keyword& k : rc_keywords()) {
        const std::string name = k.name;
        EXPECT_NE(std::string::npos, readme.find("\n| `" + name + "` |"))
            << "the README's keyword table lacks " << name;
        EXPECT_NE(std::string::npos, manual.find("\n.It Ic " + name + (k.takes_value ? " " : "\n")))
            << "parvolenrc(5) lacks " << name;
        if (!k.takes_value) alone.push_back(name);
    }
    // Both say which keywords take no value, in one sentence each.
    const std::string readme_alone = section(readme, "- Keywords are lower case", "- ");
    const std::string manual_alone = section(manual, "Keywords are lower case", ".It");
    for (const std::string& name : alone) {
        EXPECT_NE(std::string::npos, readme_alone.find("`" + name + "`"))
            << "the README's list of keywords without a value lacks " << name;
        EXPECT_NE(std::string::npos, manual_alone.find("Ic " + name))
            << "parvolenrc(5)'s list of keywords without a value lacks " << name;
    }
}
