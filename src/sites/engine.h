#pragma once

#include "sites/engine_ui.h"

struct site;

/// What the user asked for about the run as a whole.
struct engine_options {
    int prompting = 0;   // ask before every remote change
    int keep_going = 0;  // run the later update passes even after a failure
    int connections = 1;  // sessions the run may open at once; prompting uses one
};

// Results of the engine operations.
constexpr int ENGINE_OK = 0;
constexpr int ENGINE_LOOKUP_FAILED = 1;
constexpr int ENGINE_CONNECT_FAILED = 2;
constexpr int ENGINE_ERRORS = 3;
constexpr int ENGINE_LOGIN_FAILED = 4;
constexpr int ENGINE_LISTING_FAILED = 5;
constexpr int ENGINE_PROXY_LOGIN_FAILED = 6;  // the HTTP proxy refused its login

/// Makes the server match the local tree. 0, 1, 2, 3, 4 or 6.
[[nodiscard]] int engine_update(site& s, const engine_callbacks& ui, const engine_options& opt);
/// Makes the local tree match the remembered remote state. 0, 3, or 1, 2, 4, 6.
[[nodiscard]] int engine_synchronize(site& s, const engine_callbacks& ui,
                                     const engine_options& opt = engine_options{});
/// Replaces the records with the remote listing. 0, 1, 2, 4, 5, 6, or 931 (site_unsupported).
[[nodiscard]] int engine_fetch(site& s, const engine_callbacks& ui);
struct verify_result;
/// Reads the server's tree and compares it with the records into out; changes nothing.
/// 0, 1, 2, 4, 5, 6, or 931 (site_unsupported).
[[nodiscard]] int engine_verify(site& s, const engine_callbacks& ui, verify_result& out);
void engine_catchup(site& s);
void engine_initialize(site& s);
