#pragma once

#include <string>

struct site_entry;

/// The front-end callbacks the engine reports through. They are the ui_ functions of the
/// front end; tests put recording ones in their place to see every question, start and
/// end in order with the driver calls.
struct engine_callbacks {
    int (*confirm_change)(const site_entry& file);
    void (*change_begin)(const site_entry& file);
    void (*change_end)(const site_entry& file, int success, const std::string* error);
    void (*local_begin)(const site_entry& file);
    void (*local_end)(const site_entry& file, int success, const std::string* error);
    void (*listing_entry)(const site_entry& file);
};

extern engine_callbacks engine_ui;
/// The front end's own callbacks, to put back after a test.
extern const engine_callbacks engine_ui_default;
