/*
 * Binds the engine's callbacks to the front end's ui_ functions, in a constant table and a
 * writable one that start out alike.
 */
#include "sites/engine_ui.h"

#include "frontend/fe_ui.h"

// Members not named here, status and net, keep their defaults, so status is empty.
const engine_callbacks engine_ui_default = {
    .confirm_change = ui_confirm_change,
    .change_begin = ui_change_begin,
    .change_end = ui_change_end,
    .local_begin = ui_local_begin,
    .local_end = ui_local_end,
    .listing_entry = ui_listing_entry,
};

// Changes made here leave engine_ui_default intact; a callback added to one table must be added to
// both.
engine_callbacks engine_ui = {
    .confirm_change = ui_confirm_change,
    .change_begin = ui_change_begin,
    .change_end = ui_change_end,
    .local_begin = ui_local_begin,
    .local_end = ui_local_end,
    .listing_entry = ui_listing_entry,
};
