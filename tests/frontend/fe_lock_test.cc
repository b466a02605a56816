// The heartbeat of a held lock, against vsftpd: the owner file gets a newer heartbeat once
// the interval has passed, and a run waiting for the lock never takes a beating holder
// for a dead one, though it breaks the same lock soon after the beats stop. The lock's
// timing is shortened to seconds; the code is the one a run uses.

#include "frontend/fe_lock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frontend/fe_settings.h"
#include "peers/ftp_servers.h"
#include "sites/driver.h"
#include "sites/site.h"
#include "sites/site_lock.h"
#include "test_util.h"

namespace {

// A run's --lock-wait, put back when the test ends.
class lock_wait_guard {
public:
    explicit lock_wait_guard(int seconds) : saved_(lock_wait_option) { lock_wait_option = seconds; }
    ~lock_wait_guard() { lock_wait_option = saved_; }
    void set(int seconds) { lock_wait_option = seconds; }

private:
    int saved_;
};

// Releases what a test still holds, whatever way it ends.
struct release_guard {
    ~release_guard() { fe_release_locks(); }
};

class LockHeartbeat : public ::testing::Test {
protected:
    void SetUp() override {
        std::string why;
        ftp = ftp_server_get("vsftpd", &why);
        if (!ftp) {
            if (peers_required()) FAIL() << why;
            GTEST_SKIP() << why;
        }
        remote = ftp->make_area("heartbeat", &served);
    }

    // A site as a run sees it after its checks: one more is another run on the same lock.
    // The fixture keeps them past the test body, where the locks they hold are released.
    site& new_site() {
        auto& s = sites.emplace_back(std::make_unique<site>());
        s->name = "web";
        s->server = "127.0.0.1";
        s->port = ftp->port;
        s->username = ftp->user;
        s->password = ftp->password;
        s->remote_root = remote;
        s->remote_root_given = remote;
        s->driver = &ftp_ops;
        s->lock = 1;
        return *s;
    }

    lock_owner owner() {
        lock_owner o;
        EXPECT_TRUE(
            lock_owner_parse(read_file(served + "/" + LOCK_NAME + "/" + LOCK_OWNER_NAME), o));
        return o;
    }

    ftp_server* ftp = nullptr;
    std::string remote, served;
    std::vector<std::unique_ptr<site>> sites;
};

void sleep_for(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

TEST_F(LockHeartbeat, OwnerFileBeatsAfterTheInterval) {
    release_guard release;
    lock_wait_guard wait(0);
    site& s = new_site();
    lock_timing timing;
    timing.heartbeat_seconds = 1;
    ASSERT_EQ(0, fe_take_lock(s, timing));
    const lock_owner taken = owner();
    // Not due yet: the owner file stays as it was written.
    fe_lock_heartbeat();
    EXPECT_EQ(taken.heartbeat, owner().heartbeat);
    // A second or more later the time in whole seconds has moved on.
    sleep_for(1.2);
    fe_lock_heartbeat();
    const lock_owner beaten = owner();
    EXPECT_EQ(taken.token, beaten.token);
    EXPECT_GT(beaten.heartbeat, taken.heartbeat);
    EXPECT_EQ(taken.started, beaten.started);
    fe_release_locks();
    EXPECT_FALSE(path_exists(served + "/" + LOCK_NAME));
}

// A holder that is quiet (at a prompt, hashing before its first change) still beats: its
// heartbeats do not wait for the engine's callbacks, and another run that judges a silent
// holder gone finds it alive. (Breaking a lock whose holder did go silent: the stale-lock
// test of the command line.)
TEST_F(LockHeartbeat, QuietHolderIsNeverStale) {
    release_guard release;
    lock_wait_guard wait(0);
    site& holder = new_site();
    lock_timing beating;
    beating.heartbeat_seconds = 0.5;
    ASSERT_EQ(0, fe_take_lock(holder, beating));
    const lock_owner taken = owner();

    // Another run judges a holder silent for 2 seconds dead, and waits 5 for the lock.
    site& other = new_site();
    lock_timing impatient;
    impatient.stale_seconds = 2;
    impatient.poll_first = 0.3;
    impatient.poll_max = 0.5;
    wait.set(5);
    EXPECT_EQ(LOCK_HELD_STATUS, fe_take_lock(other, impatient));
    const lock_owner beaten = owner();
    EXPECT_EQ(taken.token, beaten.token);
    EXPECT_GE(beaten.heartbeat, taken.heartbeat + 3);
    fe_release_locks();
    EXPECT_FALSE(path_exists(served + "/" + LOCK_NAME));
}

}  // namespace
