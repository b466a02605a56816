/*
 * Writes enabled traces to standard error, flushing standard output first to keep their order.
 */
#include "net/debug_trace.h"

#include <cstdarg>
#include <cstdio>

int debug_mask = 0;

void debug_trace(int channel, const char* fmt, ...) {
    if (!debug_on(channel)) return;
    std::fflush(stdout);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}
