#include "frontend/fe_status.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <ctime>

namespace {

constexpr int DEFAULT_COLUMNS = 80;

// ANSI: carriage return to column 0, then clear to the end of the line. Every terminal
// people run this in understands "\033[K"; the line is never drawn anywhere else.
constexpr const char* ERASE = "\r\033[K";

// Binary units with one decimal, as people compare them with file sizes in listings.
std::string size_text(double bytes) {
    static constexpr std::array<const char*, 5> UNITS = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    while (bytes >= 1024.0 && unit + 1 < UNITS.size()) {
        bytes /= 1024.0;
        ++unit;
    }
    std::array<char, 48> buf{};
    if (unit == 0)
        std::snprintf(buf.data(), buf.size(), "%.0f B", bytes);
    else
        std::snprintf(buf.data(), buf.size(), "%.1f %s", bytes, UNITS[unit]);
    return buf.data();
}

}  // namespace

std::string status_format(const status_counts& counts, double rate, int width) {
    std::array<char, 64> head{};
    std::snprintf(head.data(), head.size(), "%d/%d changes", counts.done, counts.total);
    std::array<char, 32> conns{};
    std::snprintf(conns.data(), conns.size(), "%d connection%s", counts.connections,
                  counts.connections == 1 ? "" : "s");
    std::string text = head.data();
    text += "  " + size_text(static_cast<double>(counts.bytes));
    text += "  " + size_text(rate < 0 ? 0 : rate) + "/s";
    text += "  ";
    text += conns.data();
    const std::size_t room = width > 1 ? static_cast<std::size_t>(width - 1) : 0;
    if (text.size() > room) text.resize(room);
    return text;
}

long long status_clock_monotonic() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

int status_terminal_width(int fd) {
    if (!::isatty(fd)) return 0;
    winsize ws{};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0 || ws.ws_col == 0) return DEFAULT_COLUMNS;
    return ws.ws_col;
}

status_line::status_line(std::FILE* out, int width, status_clock clock)
    : out_(out), width_(width), clock_(clock) {}

status_line::~status_line() { erase(); }

void status_line::update(const status_counts& counts) {
    if (width_ <= 0) return;
    const long long now = clock_();
    if (start_ms_ < 0) start_ms_ = now;
    if (last_draw_ms_ >= 0 && now - last_draw_ms_ < STATUS_REDRAW_MS) return;
    draw(counts, now);
}

void status_line::erase() {
    if (last_draw_ms_ < 0) return;
    std::fputs(ERASE, out_);
    std::fflush(out_);
    last_draw_ms_ = -1;
}

void status_line::draw(const status_counts& counts, long long now) {
    const long long elapsed = now - start_ms_;
    const double rate =
        elapsed > 0 ? static_cast<double>(counts.bytes) * 1000.0 / static_cast<double>(elapsed)
                    : 0.0;
    const std::string text = status_format(counts, rate, width_);
    // Drawn over the previous text in one write, so the line never flickers empty.
    std::fprintf(out_, "\r%s\033[K", text.c_str());
    std::fflush(out_);
    last_draw_ms_ = now;
}
