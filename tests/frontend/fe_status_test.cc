/*
 * Checks the progress line in three layers: turning counts and a rate into text of limited width,
 * drawing and erasing that text on a stream, and finding a terminal's width. The drawing tests
 * write to a memory stream and move a fake clock by hand, so redraw times and rates are exact and
 * no test has to sleep. The width tests use pipes, an invalid descriptor and a pseudo-terminal.
 */
#include "frontend/fe_status.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

TEST(FeStatus, FormatCountsBytesRateAndConnections) {
    struct format_case {
        // In order: changes done, changes in all, bytes, connections.
        status_counts counts;
        double rate;
        int width;
        std::string expected;
    };
    // Units step at 1024: 1023 stays in bytes, 1024 becomes 1.0 KiB, and 98304 / 1024 gives 96.0
    // KiB. Only a count of 1 takes the singular "connection"; 0 takes the plural. At width 20 the
    // text is cut to 19 characters, which ends it right after "96".
    const format_case cases[] = {
        {{0, 0, 0, 0}, 0, 80, "0/0 changes  0 B  0 B/s  0 connections"},
        {{12, 2000, 98304, 8}, 49152, 80, "12/2000 changes  96.0 KiB  48.0 KiB/s  8 connections"},
        {{1, 1, 1023, 1}, 1023.4, 80, "1/1 changes  1023 B  1023 B/s  1 connection"},
        {{5, 9, 1024, 2}, 1536, 80, "5/9 changes  1.0 KiB  1.5 KiB/s  2 connections"},
        {{7, 7, 5LL << 30, 16}, 3.5 * 1024 * 1024, 80,
         "7/7 changes  5.0 GiB  3.5 MiB/s  16 connections"},
        {{7, 7, 3LL << 40, 1}, 0, 80, "7/7 changes  3.0 TiB  0 B/s  1 connection"},
        // Past the largest unit the number just grows.
        {{0, 1, 2048LL << 40, 1}, 0, 80, "0/1 changes  2048.0 TiB  0 B/s  1 connection"},
        // A negative rate (a clock that went back) shows as nothing moving.
        {{0, 1, 0, 1}, -5, 80, "0/1 changes  0 B  0 B/s  1 connection"},
        // Cut to one column less than the terminal has.
        {{12, 2000, 98304, 8}, 49152, 20, "12/2000 changes  96"},
        {{12, 2000, 98304, 8}, 49152, 1, ""},
        {{12, 2000, 98304, 8}, 49152, 0, ""},
    };
    for (const format_case& c : cases)
        EXPECT_EQ(c.expected, status_format(c.counts, c.rate, c.width)) << c.expected;
}

// The renderer's clock, moved by hand.
long long fake_now = 0;
// Counts in milliseconds: 4096 bytes over a move of 500 come out as 8.0 KiB/s.
long long fake_clock() { return fake_now; }

class FeStatusLine : public testing::Test {
protected:
    void SetUp() override {
        fake_now = 1000;
        // The stream allocates buf_ itself and may move it while growing; buf_ and len_ are valid
        // only after a flush or a close.
        out_ = open_memstream(&buf_, &len_);
        ASSERT_NE(nullptr, out_);
    }
    // The stream is closed before the buffer is freed, because closing still writes into it.
    void TearDown() override {
        if (out_) std::fclose(out_);
        std::free(buf_);
    }
    // Everything written since the last call.
    std::string written() {
        // Without the flush, buf_ and len_ would lag behind what was printed. seen_ then marks how
        // much has been handed out already.
        std::fflush(out_);
        std::string all(buf_, len_);
        std::string fresh = all.substr(seen_);
        seen_ = all.size();
        return fresh;
    }

    std::FILE* out_ = nullptr;
    char* buf_ = nullptr;
    std::size_t len_ = 0;
    std::size_t seen_ = 0;
};

TEST_F(FeStatusLine, RedrawsAtMostEveryQuarterSecondAndErasesAtTheEnd) {
    {
        // The inner scope ends the line's life while out_ is still open, so the erasing done by
        // its destructor can be checked.
        status_line line(out_, 80, fake_clock);
        line.update({0, 10, 0, 1});
        // The first update is drawn at once. The carriage return goes back to the line's start,
        // and the escape sequence clears whatever a longer earlier text left behind.
        EXPECT_EQ("\r0/10 changes  0 B  0 B/s  1 connection\033[K", written());
        fake_now += 100;
        line.update({1, 10, 1024, 2});
        EXPECT_EQ("", written());
        fake_now += 149;
        line.update({2, 10, 2048, 2});
        // 100 + 149 is 249 ms after the drawing, one short of the limit.
        EXPECT_EQ("", written());
        // A quarter of a second after the first drawing; 4 KiB in 0.5 s since the start.
        fake_now += 251;
        line.update({3, 10, 4096, 2});
        EXPECT_EQ("\r3/10 changes  4.0 KiB  8.0 KiB/s  2 connections\033[K", written());
    }
    EXPECT_EQ("\r\033[K", written());
}

TEST_F(FeStatusLine, ErasedForOtherOutputAndBackAtOnce) {
    status_line line(out_, 80, fake_clock);
    line.update({0, 2, 0, 1});
    // Takes the first drawing out of the way of the next comparison.
    written();
    line.erase();
    EXPECT_EQ("\r\033[K", written());
    // Nothing is left to erase.
    line.erase();
    EXPECT_EQ("", written());
    // The change line printed in between took the line's place: it comes back without
    // waiting for the quarter second.
    line.update({1, 2, 0, 1});
    EXPECT_EQ("\r1/2 changes  0 B  0 B/s  1 connection\033[K", written());
}

TEST_F(FeStatusLine, NotATerminalGetsNothing) {
    {
        // Width 0 stands for no terminal: not even a full second's wait brings a drawing, and
        // neither erase nor the destructor writes anything.
        status_line line(out_, 0, fake_clock);
        line.update({0, 1, 0, 1});
        fake_now += 1000;
        line.update({1, 1, 10, 1});
        line.erase();
    }
    EXPECT_EQ("", written());
}

TEST(FeStatusTerminal, PipesAndFilesAreNotTerminals) {
    int fds[2];
    ASSERT_EQ(0, ::pipe(fds));
    EXPECT_EQ(0, status_terminal_width(fds[0]));
    EXPECT_EQ(0, status_terminal_width(fds[1]));
    ::close(fds[0]);
    ::close(fds[1]);
    // An invalid descriptor counts as no terminal too.
    EXPECT_EQ(0, status_terminal_width(-1));
}

TEST(FeStatusTerminal, PseudoTerminalTellsItsColumns) {
    // O_NOCTTY keeps the pseudo-terminal from becoming the test process's controlling terminal.
    // The other side can be opened only after grantpt and unlockpt.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(0, ::grantpt(master));
    ASSERT_EQ(0, ::unlockpt(master));
    const int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    // A terminal that reports 0 columns does not know its size, and 80 is assumed.
    for (const auto& [cols, expected] : {std::pair{132, 132}, {40, 40}, {0, 80}}) {
        winsize ws{};
        ws.ws_row = 24;
        ws.ws_col = static_cast<unsigned short>(cols);
        ASSERT_EQ(0, ::ioctl(slave, TIOCSWINSZ, &ws));
        EXPECT_EQ(expected, status_terminal_width(slave)) << cols;
    }
    ::close(slave);
    ::close(master);
}

}  // namespace
