#pragma once

// A connection to a peer as an object: it owns the descriptor and a read buffer, so any
// reader (line, block, exact) can take over after any other without peeking at the socket.
// Plain TCP and TLS are two implementations of the same interface; nothing above src/net
// knows which one it holds.
//
// Every blocking call gives up when a termination signal is pending, and a read gives up
// after NET_READ_TIMEOUT seconds of silence.

#include <cstddef>
#include <memory>
#include <string>

#include "net/net_events.h"

class net_transport {
public:
    virtual ~net_transport() = default;
    net_transport(const net_transport&) = delete;
    net_transport& operator=(const net_transport&) = delete;

    /// Reads one line through its LF into line (line ends kept). Returns its length; -1 when
    /// the peer closed, went silent or failed before a whole line came; -2 when max - 1 bytes
    /// came without a LF (those bytes are consumed and returned in line).
    virtual int read_line(std::string& line, std::size_t max) = 0;
    /// Up to len bytes: from the buffer when it holds any, else one read from the peer.
    /// 0 at the end of the stream or after the time-out, -1 on failure.
    virtual long read_some(void* buf, std::size_t len) = 0;
    /// 0 when all len bytes arrived; -1 when the stream ended, went silent or failed.
    /// Built on read_some, so every transport reads exactly alike.
    int read_exact(void* buf, std::size_t len);
    /// The next byte without taking it: 1, 0 at the end of the stream or after the
    /// time-out, -1 on failure.
    virtual int peek(char& c) = 0;
    /// Writes everything (repeating short writes). 0, or -1 when the peer is gone or the
    /// write failed: a failed write is reported here, not left for the next read.
    virtual int write_all(const void* buf, std::size_t len) = 0;
    int write_all(const std::string& text) { return write_all(text.data(), text.size()); }
    /// Sends length bytes of the open file fd from its current offset (sendfile on a plain
    /// socket), reporting progress once per NET_CHUNK block started through events.
    /// Returns the bytes sent, or -1 on a read or write failure.
    virtual long send_file(int fd, long length, const net_callbacks* events) = 0;
    /// Without blocking: 1 when bytes are buffered or waiting, 0 when none, -1 when the peer
    /// closed the connection or it failed.
    virtual int waiting() = 0;
    /// True when the peer closed an idle connection (or sent bytes nobody asked for): the
    /// connection must not carry another request.
    virtual bool peer_closed() = 0;
    /// Tells the peer at once that nothing more will be sent (TLS: close_notify, then the end
    /// of the TCP stream; the peer's bytes can still be read), without
    /// waiting for anything: whatever the caller sends elsewhere next (the FTP command after a
    /// transfer) need not wait for close() and its wait for the peer. close() still follows.
    /// 0, or -1 when it could not be sent. A plain TCP stream ends with its close(): nothing.
    virtual int end_output() { return 0; }
    /// Ends the stream in an orderly way (TLS: close_notify unless end_output sent it, then
    /// waits a bounded time for the peer's) and closes the descriptor. 0, or -1 when the
    /// close itself failed.
    virtual int close() = 0;
    /// As close(), but waiting for nothing from the peer (TLS: close_notify goes out, the
    /// peer's is not awaited): for a caller that has read all it wants from a peer that has
    /// read all it was sent, such as an HTTP client after a whole response. Whatever the
    /// peer sends later is dropped. 0, or -1 when the close failed.
    virtual int close_now() { return close(); }
    /// The descriptor, for readiness waits and the address queries; -1 once closed.
    virtual int fd() const = 0;

protected:
    net_transport() = default;
};
