#include "sites/site_safe_upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(SiteSafeUpload, TemporaryPathsStayInTheTargetsDirectory) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"/www/index.html", "/www/parvolen-tmp.index.html"},
        {"/www/a b/\xc3\xbc" "ber.txt", "/www/a b/parvolen-tmp.\xc3\xbc" "ber.txt"},
        {"/index.html", "/parvolen-tmp.index.html"},
        {"index.html", "parvolen-tmp.index.html"},
        {"~/www/.htaccess", "~/www/parvolen-tmp..htaccess"},
    };
    for (const auto& [target, temp] : cases) {
        EXPECT_EQ(temp, safe_upload_temp_path(target)) << target;
        // The same every time: a later upload replaces a leftover.
        EXPECT_EQ(temp, safe_upload_temp_path(target)) << target;
    }
}

TEST(SiteSafeUpload, LongNamesAreCutToTheLimit) {
    const std::size_t fits = SAFE_UPLOAD_NAME_MAX - std::string(SAFE_UPLOAD_PREFIX).size();
    const std::string longest(fits, 'a');
    EXPECT_EQ(SAFE_UPLOAD_PREFIX + longest, safe_upload_temp_name(longest));

    // One byte more, and two names that differ only at their end.
    const std::string over1 = longest + "b";
    const std::string over2 = longest + "c";
    const std::string t1 = safe_upload_temp_name(over1);
    const std::string t2 = safe_upload_temp_name(over2);
    EXPECT_EQ(SAFE_UPLOAD_NAME_MAX, t1.size());
    EXPECT_EQ(SAFE_UPLOAD_NAME_MAX, t2.size());
    EXPECT_NE(t1, t2);
    EXPECT_EQ(t1, safe_upload_temp_name(over1));
    EXPECT_TRUE(safe_upload_is_temp_name(t1));

    // A cut never splits a UTF-8 sequence: every byte kept before the '~' starts or
    // continues a whole character.
    std::string wide;
    while (wide.size() < 400) wide += "\xc3\xbc";  // u with diaeresis, two bytes
    // (Two ASCII bytes first put a plain cut at the limit inside a character.)
    const std::string t = safe_upload_temp_name("xy" + wide);
    ASSERT_LE(t.size(), SAFE_UPLOAD_NAME_MAX);
    const std::size_t tilde = t.rfind('~');
    ASSERT_NE(std::string::npos, tilde);
    const std::size_t start = std::string(SAFE_UPLOAD_PREFIX).size() + 2;
    const std::string kept = t.substr(start, tilde - start);
    EXPECT_EQ(0u, kept.size() % 2);
    EXPECT_EQ(0, kept.compare(0, kept.size(), wide, 0, kept.size()));
}

TEST(SiteSafeUpload, TemporaryNamesAreRecognised) {
    EXPECT_TRUE(safe_upload_is_temp_name("parvolen-tmp.index.html"));
    EXPECT_TRUE(safe_upload_is_temp_name(safe_upload_temp_name("x")));
    EXPECT_FALSE(safe_upload_is_temp_name("parvolen-tmp."));
    EXPECT_FALSE(safe_upload_is_temp_name("index.html"));
    EXPECT_FALSE(safe_upload_is_temp_name(".parvolen-tmp.index.html"));
    EXPECT_FALSE(safe_upload_is_temp_name("my-parvolen-tmp.html"));
}

}  // namespace
