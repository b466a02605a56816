/*
 * Exercises startup in the order a run goes through it: startup_paths fills in the paths that were
 * not given from the home directory, config_check tests that they exist and sets netrc_present,
 * and netrc_load reads entries from the netrc file. The run-control and storage paths are passed
 * as arguments, while home_dir, netrc_path, netrc_present and netrc_entries are globals shared by
 * these calls. netrc_load goes by the netrc_present it finds, so the check has to come before the
 * load.
 */
#include "config/startup_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>

#include "config_test_util.h"
#include "test_util.h"

namespace {

class StartupPathsTest : public ::testing::Test {
protected:
    // gtest makes a new fixture object for each test, so its members start empty by themselves;
    // these globals would carry values from one test into the next.
    void SetUp() override {
        home_dir.reset();
        netrc_path.reset();
        netrc_present = 0;
        netrc_entries.clear();
        debug_mask = 0;
    }

    temp_dir home_{"home"};
    config_globals_guard guard_;
    // The paths as the options left them.
    std::optional<std::string> rcfile_path;
    // Empty means not given: startup_paths then derives the path from the home directory, or
    // returns 1 when there is none.
    std::optional<std::string> storage_dir;
};

TEST_F(StartupPathsTest, DefaultsComeFromHome) {
    config_globals_guard::set_home(home_.path());
    ASSERT_EQ(0, startup_paths(rcfile_path, storage_dir));
    // An unset optional shows up as "-" in the failure message instead of being dereferenced.
    EXPECT_EQ(home_.path(), home_dir.value_or("-"));
    EXPECT_EQ(home_ / ".parvolenrc", rcfile_path.value_or("-"));
    EXPECT_EQ(home_ / ".parvolen/", storage_dir.value_or("-"));
    EXPECT_EQ(home_ / ".netrc", netrc_path.value_or("-"));
}

TEST_F(StartupPathsTest, GivenPathsStayAndNetrcStillComesFromHome) {
    config_globals_guard::set_home("/home/u/");
    rcfile_path = "/etc/rc";
    storage_dir = "/var/store/";
    ASSERT_EQ(0, startup_paths(rcfile_path, storage_dir));
    EXPECT_EQ("/etc/rc", rcfile_path.value_or("-"));
    EXPECT_EQ("/var/store/", storage_dir.value_or("-"));
    // Joined as text: the doubled slash stays.
    EXPECT_EQ("/home/u//.netrc", netrc_path.value_or("-"));

    // With one path cleared and the other still set, the second call shows that each is defaulted
    // on its own.
    rcfile_path.reset();
    ASSERT_EQ(0, startup_paths(rcfile_path, storage_dir));
    EXPECT_EQ("/home/u//.parvolenrc", rcfile_path.value_or("-"));
    EXPECT_EQ("/var/store/", storage_dir.value_or("-"));
}

TEST_F(StartupPathsTest, WithoutHomeBothPathsMustBeGiven) {
    struct home_case {
        bool rc;
        bool store;
        int result;
    };
    const home_case cases[] = {
        {true, true, 0},
        {true, false, 1},
        {false, true, 1},
        {false, false, 1},
    };
    for (const home_case& c : cases) {
        config_globals_guard::set_home(std::nullopt);
        rcfile_path = c.rc ? std::optional<std::string>("/r") : std::nullopt;
        storage_dir = c.store ? std::optional<std::string>("/s/") : std::nullopt;
        // The leftover value makes the check below mean something: startup_paths has to clear
        // netrc_path when there is no home, also in the case that returns 0.
        netrc_path = "/stale/.netrc";
        EXPECT_EQ(c.result, startup_paths(rcfile_path, storage_dir)) << c.rc << c.store;
        EXPECT_FALSE(home_dir);
        EXPECT_FALSE(netrc_path);
    }
}

TEST_F(StartupPathsTest, ConfigCheckOrder) {
    config_globals_guard::set_home(home_.path());
    ASSERT_EQ(0, startup_paths(rcfile_path, storage_dir));
    debug_mask = DBG_RCFILE;

    // Nothing there: the run-control file is reported first.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(rc_open_failed, config_check(rcfile_path, storage_dir));
    EXPECT_EQ("stat failed on " + home_ / ".parvolenrc" + ": No such file or directory\n",
              ::testing::internal::GetCapturedStderr());

    // The storage directory next; the netrc file has been looked at by then.
    write_file(home_ / ".parvolenrc", "");
    write_file(home_ / ".netrc", "machine h login u\n");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(store_open_failed, config_check(rcfile_path, storage_dir));
    EXPECT_EQ("stat failed on " + home_ / ".parvolen/" + ": No such file or directory\n",
              ::testing::internal::GetCapturedStderr());
    // Set even though the check as a whole returned an error.
    EXPECT_EQ(1, netrc_present);

    // Writing a file inside it also brings the missing storage directory into being, which is what
    // the check looks for.
    write_file(home_ / ".parvolen/keep", "");
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(0, config_check(rcfile_path, storage_dir));
    EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
    EXPECT_EQ(1, netrc_present);

    // A missing netrc file is no error, and the flag falls from 1 back to 0: each check sets it
    // anew.
    ASSERT_EQ(0, std::remove((home_ / ".netrc").c_str()));
    EXPECT_EQ(0, config_check(rcfile_path, storage_dir));
    EXPECT_EQ(0, netrc_present);
}

TEST_F(StartupPathsTest, OnlyExistenceIsChecked) {
    // A storage "directory" that is a file, and files readable by anyone, pass.
    write_file(home_ / "rc", "");
    write_file(home_ / "store", "");
    // startup_paths is not called here, so config_check runs with netrc_path unset.
    rcfile_path = home_ / "rc";
    storage_dir = home_ / "store";
    ASSERT_EQ(0, ::chmod(rcfile_path->c_str(), 0644));
    EXPECT_EQ(0, config_check(rcfile_path, storage_dir));
}

TEST_F(StartupPathsTest, NoHomeMeansNoNetrc) {
    config_globals_guard::set_home(std::nullopt);
    write_file(home_ / "rc", "");
    rcfile_path = home_ / "rc";
    storage_dir = home_.path() + "/";
    ASSERT_EQ(0, startup_paths(rcfile_path, storage_dir));
    EXPECT_EQ(0, config_check(rcfile_path, storage_dir));
    EXPECT_EQ(0, netrc_present);
    EXPECT_EQ(0, netrc_load());
    EXPECT_TRUE(netrc_entries.empty());
}

TEST_F(StartupPathsTest, NetrcLoad) {
    struct load_case {
        const char* what;
        const char* content;  // nullptr: no file
        int present;
        int result;
        std::size_t entries;
    };
    // The load fails when something was not understood and no usable entry came of the file:
    // "bogus" after a machine with a login gives 0 and one entry, alone it gives 1. An entry
    // without a login is dropped but is no error. A missing file fails only if netrc_present said
    // it was there.
    const load_case cases[] = {
        {"no netrc file", nullptr, 0, 0, 0},
        {"usable entries", "machine h login u password p\ndefault login anon\n", 1, 0, 2},
        {"empty file", "", 1, 0, 0},
        {"only comments", "# nothing\n\n# here\n", 1, 0, 0},
        {"entries without login", "machine h password p\n", 1, 0, 0},
        {"stray words beside an entry", "machine h login u\nbogus\n", 1, 0, 1},
        {"only unknown words", "bogus words\n", 1, 1, 0},
        {"a value before any machine", "login u password p\n", 1, 1, 0},
        {"a keyword without its value", "machine h password p\nmachine\n", 1, 1, 0},
        {"vanished after the check", nullptr, 1, 1, 0},
    };
    netrc_path = home_ / ".netrc";
    for (const load_case& c : cases) {
        std::remove(netrc_path->c_str());
        if (c.content) write_file(*netrc_path, c.content);
        netrc_present = c.present;
        // Stands for an earlier load: the list must be replaced, not added to, so two usable
        // entries give 2 and not 5, and a failed load leaves 0.
        netrc_entries.assign(3, netrc_entry{});
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(c.result, netrc_load()) << c.what;
        ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(c.entries, netrc_entries.size()) << c.what;
    }
}

}  // namespace
