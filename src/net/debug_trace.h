#pragma once

#include <cstdarg>
#include <functional>
#include <string>

// Debug channels: each is one bit of debug_mask, set with -d/--debug.
constexpr int DBG_SOCKET = 1;
constexpr int DBG_FILES = 2;
constexpr int DBG_RCFILE = 4;
constexpr int DBG_HTTP = 8;
constexpr int DBG_FTP = 16;
constexpr int DBG_XML = 32;  // the WebDAV multistatus reader
constexpr int DBG_SSH = 64;  // the SSH connection and the SFTP requests
constexpr int DBG_AUTH = 128;
constexpr int DBG_UPDATE = 512;

extern int debug_mask;

/// True when every bit of channel is enabled; lets hot loops skip building a trace.
inline bool debug_on(int channel) { return (debug_mask & channel) == channel; }

/// Writes a printf-style text to standard error (after flushing standard output)
/// when every bit of channel is set in debug_mask. Adds no prefix and no line end.
void debug_trace(int channel, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

/// The text printf would write for fmt and ap (ap is used up).
std::string vformat_text(const char* fmt, std::va_list ap);

/// Writes text to standard error as debug_trace does (channel checks already made), for a
/// trace kept by a debug_capture and given out later.
void debug_emit(const std::string& text);

/// While one lives, every text debug_trace would write on this thread goes to sink
/// instead: a connection opened ahead of its request on a thread of its own keeps its
/// trace until the request that uses it comes. Captures nest; each ends with its scope.
class debug_capture {
public:
    explicit debug_capture(std::function<void(const std::string&)> sink);
    ~debug_capture();
    debug_capture(const debug_capture&) = delete;
    debug_capture& operator=(const debug_capture&) = delete;

private:
    std::function<void(const std::string&)> sink_;
    const std::function<void(const std::string&)>* previous_;
};
