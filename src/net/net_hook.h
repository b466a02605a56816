#pragma once

#include "net/net_events.h"

// The callbacks of the engine run in progress, for the socket layer and the protocol
// clients that do not yet hold callbacks of their own. The engine installs them with a
// net_hook_scope for the length of one run; outside a run nobody listens.

/// Reports one block moved to whoever listens (nobody outside a run).
void net_hook_progress(long done, long total);
/// Reports a connection stage (conn_lookup, conn_connecting, conn_connected).
void net_hook_status(int stage);

/// Installs callbacks for its lifetime and puts the previous ones back afterwards.
class net_hook_scope {
public:
    explicit net_hook_scope(const net_callbacks& events);
    ~net_hook_scope();
    net_hook_scope(const net_hook_scope&) = delete;
    net_hook_scope& operator=(const net_hook_scope&) = delete;

private:
    const net_callbacks* previous_;
};
