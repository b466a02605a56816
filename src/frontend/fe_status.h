#pragma once

#include <cstdio>
#include <string>

// The status line of an update on a terminal: how many changes are done, the bytes moved,
// the rate and the connections alive, redrawn in place. It is for people watching, so it
// is drawn only on a terminal; what a script reads is the change lines, which the status
// line steps aside for.

/// What the status line reports.
struct status_counts {
    int done = 0;         // changes finished, failed ones included
    int total = 0;        // changes the update will make
    long long bytes = 0;  // file bytes moved so far
    int connections = 0;  // sessions open now
};

/// The text of the line, without line feed or terminal controls, cut to fit into width - 1
/// columns (writing the last column makes some terminals wrap). rate is in bytes per
/// second. "12/2000 changes  96.0 KiB  48.0 KiB/s  8 connections".
std::string status_format(const status_counts& counts, double rate, int width);

/// Milliseconds on a clock that only goes forward.
using status_clock = long long (*)();
long long status_clock_monotonic();

/// The columns of the terminal on fd, or 0 when fd is not a terminal. A terminal that does
/// not tell its size counts as 80 columns.
int status_terminal_width(int fd);

/// Draws the line on out, at most once per STATUS_REDRAW_MS of the clock, and takes it off
/// again. Borrows out. With width 0 it never writes anything.
class status_line {
public:
    static constexpr long long STATUS_REDRAW_MS = 250;

    status_line(std::FILE* out, int width, status_clock clock);
    /// Erases what is shown: the line never outlives the run.
    ~status_line();
    status_line(const status_line&) = delete;
    status_line& operator=(const status_line&) = delete;

    /// Shows counts, unless the last drawing is less than STATUS_REDRAW_MS old. The rate
    /// is the bytes over the time since the first update.
    void update(const status_counts& counts);
    /// Takes the line off the screen, leaving the cursor at the start of the empty line:
    /// call it before printing anything else. The next update draws at once.
    void erase();

private:
    void draw(const status_counts& counts, long long now);

    std::FILE* out_;
    int width_;
    status_clock clock_;
    long long start_ms_ = -1;      // the first update; -1 before it
    long long last_draw_ms_ = -1;  // -1 when nothing is shown
};
