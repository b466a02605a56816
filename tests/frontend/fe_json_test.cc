#include "frontend/fe_json.h"

#include <gtest/gtest.h>

#include <string>

#include "frontend/fe_test_records.h"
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

// The reply code goes beside the reply text only when the text starts with one: a local
// error or a lost connection that merely mentions a number has none.
TEST(FeJson, ReplyCodes) {
    const struct {
        const char* reply;
        int code;
    } cases[] = {
        {"550 Permission denied.", 550},
        {"553-Could not create file.", 553},
        {"421", 421},
        {"HTTP/1.1 403 Forbidden", 403},
        {"HTTP/1.0 502 Bad Gateway", 502},
        {"HTTP/2 409 Conflict", 409},
        {"HTTP/1.1 40 Short", -1},
        {"HTTP/1.1", -1},
        {"5500 not a reply", -1},
        {"099 below the range", -1},
        {"600 above the range", -1},
        {"Permission denied", -1},
        {"Could not open local file: 404 files", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(c.code, json_reply_code(c.reply)) << c.reply;
}

// The reason comes from the record's own state: an uncertain record is settled whatever
// its diff, and a path that changed kind names that for both its old and its new record.
TEST(FeJson, ChangeReasons) {
    site s;
    fe_add_entry(s, "/new.html", file_new);
    fe_add_entry(s, "/edited.html", file_changed);
    fe_add_entry(s, "/gone.html", file_deleted);
    fe_add_moved(s, "/old.html", "/moved.html");
    fe_add_entry(s, "/doubt.html", file_new)->uncertain = 1;
    fe_add_entry(s, "/was-file", file_deleted);
    fe_add_entry(s, "/was-file", file_new, 1);
    fe_add_entry(s, "/same-kind", file_deleted);
    fe_add_entry(s, "/same-kind", file_new);
    fe_add_entry(s, "/link", file_deleted, 1);
    fe_add_entry(s, "/link", file_new)->link = 1;
    const auto kinds = json_kind_changes(s);
    const char* expected[] = {"new",  "changed", "deleted", "moved", "uncertain", "kind",
                              "kind", "deleted", "new",     "kind",  "kind"};
    std::size_t i = 0;
    for (const site_entry* e = s.files.get(); e; e = e->next.get(), ++i) {
        ASSERT_LT(i, std::size(expected));
        EXPECT_STREQ(expected[i], json_change_reason(*e, e->diff, kinds.count(e->rel_local) != 0))
            << e->rel_local << " #" << i;
    }
    EXPECT_EQ(std::size(expected), i);
    // A step shown in another state keeps its record's reason: the deletion that goes
    // before a nooverwrite upload is part of a change.
    site_entry* edited = s.files->next.get();
    edited->diff = file_deleted;
    EXPECT_STREQ("changed", json_change_reason(*edited, file_changed, false));
}

}  // namespace
