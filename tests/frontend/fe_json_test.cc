#include "frontend/fe_json.h"

#include <gtest/gtest.h>

#include <string>

#include "sites/site.h"

namespace {

TEST(FeJson, StringEscapes) {
    const struct {
        const char* what;
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", "a/b.html", "\"a/b.html\""},
        {"quote and backslash", "say \"hi\"\\", "\"say \\\"hi\\\"\\\\\""},
        {"named controls", "\n\r\t\b\f", "\"\\n\\r\\t\\b\\f\""},
        {"other controls", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\""},
        {"NUL", std::string("a\0b", 3), "\"a\\u0000b\""},
        {"valid UTF-8 kept", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
         "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"Latin-1 byte", "caf\xe9.html", "\"caf\\ufffd.html\""},
        {"cut sequence", "x\xe2\x82", "\"x\\ufffd\\ufffd\""},
        {"overlong", "\xc0\xaf", "\"\\ufffd\\ufffd\""},
        {"surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
        {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
        {"lone continuation", "\x80", "\"\\ufffd\""},
        {"empty", "", "\"\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.out, json_string(c.in)) << c.what;
}

TEST(FeJson, EventLine) {
    json_event ev("change");
    ev.str("path", "/a\"b").num("bytes", 12).boolean("ok", true).null("reply");
    EXPECT_EQ("{\"event\":\"change\",\"path\":\"/a\\\"b\",\"bytes\":12,\"ok\":true,\"reply\":null",
              ev.text());
}

TEST(FeJson, ChangeOps) {
    site_entry e;
    const struct {
        int diff, dir, link;
        const char* op;
    } cases[] = {
        {file_new, 0, 0, "upload"},  {file_changed, 0, 0, "upload"}, {file_deleted, 0, 0, "delete"},
        {file_new, 1, 0, "mkdir"},   {file_deleted, 1, 0, "rmdir"},  {file_moved, 0, 0, "move"},
        {file_new, 0, 1, "link"},    {file_deleted, 0, 1, "unlink"},
    };
    for (const auto& c : cases) {
        e.diff = c.diff;
        e.dir = c.dir;
        e.link = c.link;
        EXPECT_STREQ(c.op, json_change_op(e)) << c.op;
    }
}

}  // namespace
