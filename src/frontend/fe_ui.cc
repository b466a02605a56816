#include "frontend/fe_ui.h"

// Placeholder callbacks until the front end is in.
int ui_confirm_change(const site_entry&) { return 0; }
void ui_change_begin(const site_entry&) {}
void ui_change_end(const site_entry&, int, const std::string*) {}
void ui_local_begin(const site_entry&) {}
void ui_local_end(const site_entry&, int, const std::string*) {}
void ui_transfer_progress(long, long) {}
void ui_connection_status(int) {}
void ui_listing_entry(const site_entry&) {}
