/*
 * Passes progress and stages to the installed callbacks, if there are any.
 */
#include "net/net_hook.h"

namespace {

const net_callbacks* installed = nullptr;

}  // namespace

void net_hook_progress(long done, long total) {
    if (installed && installed->transfer_progress) installed->transfer_progress(done, total);
}

void net_hook_status(int stage) {
    if (installed && installed->connection_status) installed->connection_status(stage);
}

net_hook_scope::net_hook_scope(const net_callbacks& events) : previous_(installed) {
    // Only the address is kept: events must outlive the scope, and nested scopes must end in
    // reverse order.
    installed = &events;
}

net_hook_scope::~net_hook_scope() { installed = previous_; }
