/*
 * Exercises looking up a site by name and the record list that a site owns. The list is owned
 * forwards, from files through next, while prev and files_last only point back into it, so the
 * tests compare both directions after a change. Path building needs directory, filename and the
 * two roots filled in first. The lookup works on the shared all_sites, which its test empties
 * before and after use.
 */
#include "sites/site.h"

#include <gtest/gtest.h>

#include "sites/sites_fixture.h"

TEST(SiteFind, ExactNameOnlyFirstWins) {
    all_sites.clear();
    for (const char* name : {"alpha", "Beta", "alpha"}) {
        all_sites.push_back(std::make_unique<site>());
        all_sites.back()->name = name;
    }
    EXPECT_EQ(all_sites[0].get(), site_find("alpha"));
    EXPECT_EQ(all_sites[1].get(), site_find("Beta"));
    EXPECT_EQ(nullptr, site_find("beta"));
    EXPECT_EQ(nullptr, site_find("alph"));
    all_sites.clear();
}

TEST(EntryList, PrependAppendUnlinkKeepBothEnds) {
    site s;
    site_entry* b = entry_append(s);
    site_entry* a = entry_prepend(s);
    site_entry* c = entry_append(s);
    b->filename = "b";
    a->filename = "a";
    c->filename = "c";
    EXPECT_EQ(a, s.files.get());
    EXPECT_EQ(c, s.files_last);
    EXPECT_EQ(b, a->next.get());
    EXPECT_EQ(a, b->prev);

    // Middle, then both ends: files and files_last follow, the record is handed back whole.
    auto taken = entry_unlink(s, b);
    EXPECT_EQ(b, taken.get());
    EXPECT_EQ(nullptr, taken->next);
    EXPECT_EQ(nullptr, taken->prev);
    EXPECT_EQ(c, a->next.get());
    EXPECT_EQ(a, c->prev);
    // The returned owner is dropped, so a is destroyed here, while b lives on in taken.
    entry_unlink(s, a);
    EXPECT_EQ(c, s.files.get());
    EXPECT_EQ(nullptr, c->prev);
    entry_unlink(s, c);
    EXPECT_EQ(nullptr, s.files);
    EXPECT_EQ(nullptr, s.files_last);
    // Prepending to an emptied list has to set files_last too, since the single record is both
    // ends.
    site_entry* d = entry_prepend(s);
    EXPECT_EQ(d, s.files_last);
}

TEST(EntrySetPaths, RootAndSubdirectory) {
    site s;
    s.local_root = "/home/u/site/";
    s.remote_root = "htdocs/";
    site_entry& top = *entry_append(s);
    top.filename = "index.html";
    entry_set_paths(top, s);
    EXPECT_EQ("/index.html", top.rel_local);
    EXPECT_EQ("/index.html", top.rel_remote);
    EXPECT_EQ("htdocs/index.html", top.full_remote);
    EXPECT_EQ("/home/u/site/index.html", top.full_local);

    site_entry& deep = *entry_append(s);
    // The directory ends in a slash and has none in front. Paths are plain joins: "/" or a root,
    // then "a/b/", then "c.txt", so a root must be empty or end in a slash.
    deep.directory = "a/b/";
    deep.filename = "c.txt";
    s.remote_root = "";  // a "remote" of just ~/
    entry_set_paths(deep, s);
    EXPECT_EQ("/a/b/c.txt", deep.rel_local);
    EXPECT_EQ("a/b/c.txt", deep.full_remote);
    EXPECT_EQ("/home/u/site/a/b/c.txt", deep.full_local);
}

TEST(SiteFreeEntries, ReleasesMovedFormerPlacesAndLongLists) {
    site s;
    for (int i = 0; i < 100000; ++i) entry_append(s);  // released without deep recursion
    site_entry* moved = entry_prepend(s);
    moved->diff = file_moved;
    // The former place hangs off its record and is not a list member of its own.
    moved->old = std::make_unique<site_entry>();
    s.count_moved = 1;
    site_free_entries(s);
    EXPECT_EQ(nullptr, s.files);
    EXPECT_EQ(nullptr, s.files_last);
    EXPECT_EQ(1, s.count_moved);  // counts stay
}
