#pragma once

#include <atomic>
#include <csignal>

/// The number of a caught termination signal, 0 while none arrived. The front end's
/// handler only stores it; everything that blocks returns EINTR (no SA_RESTART), the socket
/// layer and the engine then fail or stop, the callbacks go quiet, and the front end prints
/// the signal lines, saves the site being updated and exits with 15. It lives here, in the
/// lowest layer, because every layer above reads it.
extern volatile std::sig_atomic_t caught_signal;

/// Set on a worker thread of a parallel run: while the flag it points to is false, this
/// thread does not see a caught signal, so that a transfer already in flight may finish
/// (and be recorded) during the short grace the run gives after a signal. Once the run
/// gives up, it sets the flag and the thread's blocking calls end as for anyone else.
extern thread_local const std::atomic<bool>* signal_grace;

inline bool signal_pending() {
    return caught_signal != 0 && (signal_grace == nullptr || signal_grace->load());
}
