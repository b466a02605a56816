/*
 * Sends formatted trace text to standard error or, when this thread has a capture installed, to
 * that capture's sink. Captures form a per-thread stack through their saved previous pointers, so
 * they must be destroyed in reverse order of creation.
 */
#include "net/debug_trace.h"

#include <cstdarg>
#include <cstdio>
#include <utility>

int debug_mask = 0;

namespace {
// The sink of this thread's innermost debug_capture, or none.
thread_local const std::function<void(const std::string&)>* capture_sink = nullptr;
}  // namespace

void debug_trace(int channel, const char* fmt, ...) {
    if (!debug_on(channel)) return;
    va_list ap;
    va_start(ap, fmt);
    if (capture_sink) {
        const std::string text = vformat_text(fmt, ap);
        va_end(ap);
        if (!text.empty()) (*capture_sink)(text);
        return;
    }
    std::fflush(stdout);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
}

std::string vformat_text(const char* fmt, std::va_list ap) {
    std::va_list again;
    // Measuring uses up ap, so the writing pass needs its own copy: for "%d" with 42 the first
    // pass returns 2 and the second fills two bytes.
    va_copy(again, ap);
    const int n = std::vsnprintf(nullptr, 0, fmt, ap);
    std::string text(n > 0 ? static_cast<std::size_t>(n) : 0, '\0');
    if (n > 0) std::vsnprintf(text.data(), text.size() + 1, fmt, again);
    va_end(again);
    return text;
}

void debug_emit(const std::string& text) {
    std::fflush(stdout);
    std::fwrite(text.data(), 1, text.size(), stderr);
}

debug_capture::debug_capture(std::function<void(const std::string&)> sink)
    : sink_(std::move(sink)), previous_(capture_sink) {
    capture_sink = &sink_;
}

debug_capture::~debug_capture() { capture_sink = previous_; }
