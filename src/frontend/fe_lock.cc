#include "frontend/fe_lock.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "frontend/fe_json.h"
#include "frontend/fe_settings.h"
#include "frontend/fe_ui.h"
#include "net/debug_trace.h"
#include "net/net_signal.h"
#include "sites/driver.h"
#include "sites/engine.h"
#include "sites/remote_session.h"
#include "sites/site.h"
#include "sites/site_lock.h"

namespace {

using clock_type = std::chrono::steady_clock;

struct held_lock {
    site* s = nullptr;
    lock_owner me;
    clock_type::time_point last_beat;
    bool lost = false;
    double heartbeat_seconds = 0;
};

// The locks this process holds, for the heartbeat and the release at exit. Guarded by
// locks_mutex: the heartbeat may be asked for from a transfer thread.
std::vector<held_lock> held_locks;
std::mutex locks_mutex;

// Asks for the heartbeats while locks are held, whatever the run is doing: one that waits
// at a prompt, hashes many files before its first change or sends one long file must not
// look gone to another run. Each lock beats at its own interval.
class heartbeat_timer {
public:
    void start(double period) {
        std::lock_guard<std::mutex> g(m_);
        if (thread_.joinable()) return;
        stop_ = false;
        thread_ = std::thread([this, period] { run(period); });
    }
    // Waits for a beat under way (a few round trips), then ends the thread.
    void stop() {
        std::thread t;
        {
            std::lock_guard<std::mutex> g(m_);
            stop_ = true;
            t.swap(thread_);
        }
        cv_.notify_all();
        if (t.joinable()) t.join();
    }
    ~heartbeat_timer() { stop(); }

private:
    void run(double period) {
        // Termination signals go to the main thread, whose waits they must interrupt.
        sigset_t set;
        sigemptyset(&set);
        for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGABRT, SIGHUP}) sigaddset(&set, sig);
        pthread_sigmask(SIG_BLOCK, &set, nullptr);
        const auto tick = std::chrono::duration<double>(std::max(period / 4, 0.05));
        std::unique_lock<std::mutex> g(m_);
        while (!stop_) {
            cv_.wait_for(g, tick, [this] { return stop_; });
            if (stop_) break;
            g.unlock();
            fe_lock_heartbeat();
            g.lock();
        }
    }

    std::mutex m_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};
// Defined after the locks it beats for, so that it is stopped before they go at exit.
heartbeat_timer timer;

const char* pn() { return progname.c_str(); }

net_callbacks quiet_net() {
    net_callbacks net;
    net.warning = ui_warning;
    return net;
}

std::time_t now_seconds() { return std::time(nullptr); }

std::string age_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    if (seconds < 120) return std::to_string(seconds) + " seconds";
    if (seconds < 7200) return std::to_string(seconds / 60) + " minutes";
    return std::to_string(seconds / 3600) + " hours";
}

// Sleeps up to seconds, ending early on a caught signal.
void pause_for(double seconds) {
    timespec ts{};
    ts.tv_sec = static_cast<time_t>(seconds);
    ts.tv_nsec = static_cast<long>((seconds - static_cast<double>(ts.tv_sec)) * 1e9);
    while (!signal_pending() && nanosleep(&ts, &ts) != 0) {
    }
}

}  // namespace

bool fe_mode_takes_lock() {
    return operation_mode == mode_update || operation_mode == mode_fetch ||
           operation_mode == mode_catchup || operation_mode == mode_init;
}

int fe_take_lock(site& s, const lock_timing& timing) {
    const char* name = s.name.c_str();
    const std::string dir = lock_dir_path(s);
    lock_owner me = lock_owner_of_this_run(now_seconds());
    const auto deadline = clock_type::now() + std::chrono::seconds(lock_wait_option);
    std::mt19937 jitter(static_cast<unsigned>(me.pid) ^ static_cast<unsigned>(me.started));
    double pause = timing.poll_first;
    const long long stale_after = timing.stale_seconds >= 0
                                      ? timing.stale_seconds
                                      : static_cast<long long>(s.lock_stale_minutes) * 60;
    bool told = false;
    int breaks_lost = 0;  // breaks another run was quicker to
    // A holder that never wrote its owner file: aged by how long this run has seen it so.
    std::string unknown_seen;
    clock_type::time_point unknown_since;
    for (;;) {
        if (signal_pending()) return 0;
        std::unique_ptr<remote_session> session;
        if (int ret = connect_site(s, quiet_net(), session); ret != ENGINE_OK) {
            json_print_error(&s, "lock",
                             "%s: Error: Could not take the lock of site `%s' (%s): no "
                             "connection to the server.\n",
                             pn(), name, dir.c_str());
            return -1;
        }
        lock_owner holder;
        bool known = false;
        std::string text, error;
        const int got = lock_try(*session, s, me, holder, known, text, &error);
        if (got == lock_taken) {
            session->finish();
            std::lock_guard<std::mutex> g(locks_mutex);
            held_locks.push_back(
                held_lock{&s, me, clock_type::now(), false, timing.heartbeat_seconds});
            timer.start(timing.heartbeat_seconds);
            debug_trace(DBG_FILES, "Lock %s taken: %s\n", dir.c_str(), me.token.c_str());
            json_event("lock").str("site", s.name).str("action", "taken").str("path", dir).emit();
            return 0;
        }
        if (got < 0) {
            session->finish();
            json_print_error(&s, "lock",
                             "%s: Error: Could not take the lock of site `%s' (%s): %s\n", pn(),
                             name, dir.c_str(), error.c_str());
            return -1;
        }
        long long age;
        if (known) {
            age = static_cast<long long>(now_seconds()) - holder.heartbeat;
            unknown_seen.clear();
        } else {
            if (unknown_seen.empty() || unknown_seen != text + "\x01") {
                unknown_seen = text + "\x01";
                unknown_since = clock_type::now();
            }
            age = std::chrono::duration_cast<std::chrono::seconds>(clock_type::now() -
                                                                   unknown_since)
                      .count();
        }
        const std::string who = lock_holder_text(known ? &holder : nullptr);
        if (age > stale_after) {
            std::printf("%s: Breaking the stale lock of site `%s' (%s): %s, silent for %s.\n",
                        pn(), name, dir.c_str(), who.c_str(), age_text(age).c_str());
            std::fflush(stdout);
            json_event("lock")
                .str("site", s.name)
                .str("action", "breaking")
                .str("path", dir)
                .str("holder", who)
                .num("age", age)
                .emit();
            std::string refusal;
            const int broken = lock_break(*session, s, me, known ? text : std::string(), &refusal);
            session->finish();
            unknown_seen.clear();
            // Take a fresh one, or find the run that was quicker. A rename the server
            // refuses is asked again at the next poll, not at once.
            if (broken == 0 || (refusal.empty() && ++breaks_lost < 3)) continue;
            if (clock_type::now() >= deadline) {
                json_print_error(
                    &s, "lock", "%s: Error: Could not break the stale lock of site `%s' (%s): %s\n",
                    pn(), name, dir.c_str(),
                    refusal.empty() ? "it kept changing" : refusal.c_str());
                return -1;
            }
        } else {
            session->finish();
        }
        const auto now = clock_type::now();
        if (now >= deadline) {
            json_event("lock")
                .str("site", s.name)
                .str("action", "held")
                .str("path", dir)
                .str("holder", who)
                .num("age", age)
                .emit();
            json_print_error(
                &s, "lock",
                "%s: Error: Site `%s' is locked by another run (%s): %s, last heard of %s ago. "
                "Nothing was changed; wait for it with --lock-wait=SECONDS.\n",
                pn(), name, dir.c_str(), who.c_str(), age_text(age).c_str());
            return LOCK_HELD_STATUS;
        }
        if (!told) {
            std::printf("%s: Site `%s' is locked by another run (%s): waiting up to %d seconds.\n",
                        pn(), name, who.c_str(), lock_wait_option);
            std::fflush(stdout);
            told = true;
            json_event("lock")
                .str("site", s.name)
                .str("action", "waiting")
                .str("path", dir)
                .str("holder", who)
                .num("age", age)
                .emit();
        }
        // Politely: a growing pause with some jitter, so that waiting runs spread out.
        const double left = std::chrono::duration<double>(deadline - now).count();
        std::uniform_real_distribution<double> spread(0.75, 1.25);
        double wait = std::min(pause * spread(jitter), left);
        pause = std::min(pause * 1.5, timing.poll_max);
        pause_for(wait);
    }
}

void fe_lock_heartbeat() {
    std::unique_lock<std::mutex> g(locks_mutex, std::try_to_lock);
    if (!g.owns_lock() || signal_pending()) return;
    const auto now = clock_type::now();
    for (held_lock& h : held_locks) {
        if (h.lost || now - h.last_beat < std::chrono::duration<double>(h.heartbeat_seconds))
            continue;
        h.last_beat = now;
        std::unique_ptr<remote_session> session;
        if (connect_site(*h.s, quiet_net(), session) != ENGINE_OK) continue;  // next time
        const int beat = lock_beat(*session, *h.s, h.me, now_seconds());
        session->finish();
        debug_trace(DBG_FILES, "Lock heartbeat: %d\n", beat);
        if (beat == 1) {
            h.lost = true;
            ui_warning("The lock of site `" + h.s->name +
                       "' was broken by another run: this run no longer holds it.");
        }
    }
}

void fe_release_locks() {
    timer.stop();
    std::vector<held_lock> locks;
    {
        std::lock_guard<std::mutex> g(locks_mutex);
        locks.swap(held_locks);
    }
    // A signal must not stop the release: the sessions below would fail at once.
    const std::sig_atomic_t pending = caught_signal;
    caught_signal = 0;
    for (held_lock& h : locks) {
        if (h.lost) continue;
        std::unique_ptr<remote_session> session;
        int released = -1;
        if (connect_site(*h.s, quiet_net(), session) == ENGINE_OK) {
            released = lock_release(*session, *h.s, h.me);
            session->finish();
        }
        debug_trace(DBG_FILES, "Lock release: %d\n", released);
        json_event("lock")
            .str("site", h.s->name)
            .str("action", released == 0 ? "released" : "not-released")
            .str("path", lock_dir_path(*h.s))
            .emit();
        if (released < 0)
            ui_warning("Could not release the lock of site `" + h.s->name + "' (" +
                       lock_dir_path(*h.s) + "): the next run waits until it goes stale.");
    }
    caught_signal = pending;
}
