#pragma once

#include <functional>
#include <string>

// Connection stages reported while a session opens.
enum { conn_lookup = 0, conn_connecting = 1, conn_connected = 2 };

/// How the socket layer, the protocol clients and the sessions tell the front end what
/// happens: handed down by whoever opens a session, never reached by calling up. An empty
/// function is a callback nobody listens to.
struct net_callbacks {
    /// One call per block moved (5120 bytes); the arguments are the bytes so far and the
    /// total (-1 unknown).
    std::function<void(long done, long total)> transfer_progress;
    /// conn_lookup, conn_connecting, conn_connected.
    std::function<void(int stage)> connection_status;
    /// A warning for standard error (without the program name and line end).
    std::function<void(const std::string& text)> warning;
};
