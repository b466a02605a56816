#pragma once

// The lock an update holds on the server of a site with "lock" (see sites/site_lock.h):
// taken before the first change, kept alive while the run lasts, released at every exit.

#include "sites/engine_ui.h"

struct site;

/// The run stops before changing anything: another run holds the site's lock.
constexpr int LOCK_HELD_STATUS = 8;

/// Whether this run's mode changes the server or its state there, and so takes the lock.
bool fe_mode_takes_lock();

/// Takes the site's lock, waiting up to --lock-wait seconds for another run's and breaking
/// a stale one. 0 when held; LOCK_HELD_STATUS, or -1 when the server refused, with the
/// messages printed. A caught signal ends the wait with 0 (the caller checks for it).
int fe_take_lock(site& s);

/// Rewrites the owner file of every held lock when a heartbeat is due; cheap otherwise.
/// Safe to call from any thread.
void fe_lock_heartbeat();

/// The callbacks with the heartbeat checked at every change and progress report.
engine_callbacks fe_with_lock_heartbeat(engine_callbacks ui);

/// Releases every lock this run holds (at exit, signals included).
void fe_release_locks();
