#pragma once

struct site;

// Results of the engine operations.
constexpr int ENGINE_OK = 0;
constexpr int ENGINE_LOOKUP_FAILED = 1;
constexpr int ENGINE_CONNECT_FAILED = 2;
constexpr int ENGINE_ERRORS = 3;
constexpr int ENGINE_LOGIN_FAILED = 4;
constexpr int ENGINE_LISTING_FAILED = 5;

/// Makes the server match the local tree. 0, 1, 2, 3 or 4.
[[nodiscard]] int engine_update(site& s);
/// Makes the local tree match the remembered remote state. 0, 3, or 1, 2, 4.
[[nodiscard]] int engine_synchronize(site& s);
/// Replaces the records with the remote listing. 0, 1, 2, 4, 5, or 931 (site_unsupported).
[[nodiscard]] int engine_fetch(site& s);
void engine_catchup(site& s);
void engine_initialize(site& s);
