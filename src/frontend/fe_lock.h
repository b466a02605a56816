#pragma once

// The lock an update holds on the server of a site with "lock" (see sites/site_lock.h):
// taken before the first change, kept alive while the run lasts, released at every exit.

struct site;

/// The run stops before changing anything: another run holds the site's lock.
constexpr int LOCK_HELD_STATUS = 8;

/// Whether this run's mode changes the server or its state there, and so takes the lock.
bool fe_mode_takes_lock();

/// How a lock behaves in time. A run uses the defaults; tests shorten them to watch
/// heartbeats and stale locks within seconds.
struct lock_timing {
    double heartbeat_seconds = 60;  // a held lock's owner file is rewritten this often
    double poll_first = 2;          // the first pause while another run holds the lock
    double poll_max = 15;           // the longest pause between two polls
    long long stale_seconds = -1;   // a holder silent longer has gone; -1: the site's lock-stale
};

/// Takes the site's lock, waiting up to --lock-wait seconds for another run's and breaking
/// a stale one. 0 when held; LOCK_HELD_STATUS, or -1 when the server refused, with the
/// messages printed. A caught signal ends the wait with 0 (the caller checks for it).
/// The lock keeps its timing for its heartbeats.
int fe_take_lock(site& s, const lock_timing& timing = {});

/// Rewrites the owner file of every held lock whose heartbeat is due; cheap otherwise.
/// Safe to call from any thread. A timer of the held locks calls it while the run lasts,
/// whatever the run is doing.
void fe_lock_heartbeat();

/// Releases every lock this run holds (at exit, signals included).
void fe_release_locks();
