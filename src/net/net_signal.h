#pragma once

#include <csignal>

/// The number of a caught termination signal, 0 while none arrived. The front end's
/// handler only stores it; everything that blocks returns EINTR (no SA_RESTART), the socket
/// layer and the engine then fail or stop, the callbacks go quiet, and the front end prints
/// the signal lines, saves the site being updated and exits with 15. It lives here, in the
/// lowest layer, because every layer above reads it.
extern volatile std::sig_atomic_t caught_signal;

inline bool signal_pending() { return caught_signal != 0; }
