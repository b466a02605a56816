/*
 * Defines the signal flag and grace pointer, both initially unset.
 */
#include "net/net_signal.h"

volatile std::sig_atomic_t caught_signal = 0;
thread_local const std::atomic<bool>* signal_grace = nullptr;
