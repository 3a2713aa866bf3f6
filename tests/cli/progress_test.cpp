// The progress line: its text, its drawing on a terminal (a pseudo-terminal
// here) at most once per interval and blanked out at the end, and nothing at
// all on a file.
#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::chrono_literals;

TEST(CliProgress, LineText) {
    struct Case {
        std::size_t done, total;
        double elapsed;
        std::size_t width;
        const char* text;
    } cases[] = {
        {0, 100, 0.0, 0, "corvane: 0 of 100 points evaluated (0%)"},
        {250, 1000, 2.0, 0, "corvane: 250 of 1000 points evaluated (25%), 125/s, 0:06 left"},
        {250, 1000, 0.3, 0, "corvane: 250 of 1000 points evaluated (25%)"},  // too early for a rate
        {500, 0, 2.0, 0, "corvane: 500 points evaluated, 250/s"},           // total unknown
        {1000, 1000, 4.0, 0, "corvane: 1000 of 1000 points evaluated (100%), 250/s"},
        {1200, 1000, 4.0, 0, "corvane: 1200 of 1000 points evaluated (100%), 300/s"},
        {1, 100000, 1.0, 0, "corvane: 1 of 100000 points evaluated (0%), 1/s, 27:46:39 left"},
        {61, 122, 1.0, 0, "corvane: 61 of 122 points evaluated (50%), 61/s, 0:01 left"},
        {250, 1000, 2.0, 17, "corvane: 250 of 1"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(cli::progress_text("corvane", "points evaluated", c.done, c.total, c.elapsed, c.width), c.text);
}

// Everything the terminal received so far.
std::string drain(int master) {
    std::string text;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

TEST(CliProgress, DrawsThrottledOnATerminalAndClearsAtTheEnd) {
    int master = -1, slave = -1;
    winsize size{};
    size.ws_col = 41;
    size.ws_row = 24;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    fcntl(master, F_SETFL, O_NONBLOCK);

    cli::ProgressMeter meter;
    cli::progress_open_fd(&meter, slave, "conv", "measurements summed");
    const auto t0 = meter.start;
    cli::progress_update_at(&meter, 1, 10, t0);          // the first update draws
    cli::progress_update_at(&meter, 2, 10, t0 + 50ms);   // within the interval: skipped
    cli::progress_update_at(&meter, 8, 10, t0 + 1s);     // drawn, with rate and time left
    cli::progress_update_at(&meter, 9, 10, t0 + 1100ms); // skipped
    cli::progress_finish(&meter);
    const std::string first = "conv: 1 of 10 measurements summed (10%)";
    // 40 columns: the line stops one short of the terminal's width.
    const std::string second = std::string("conv: 8 of 10 measurements summed (80%), 8/s, 0:00 left").substr(0, 40);
    EXPECT_EQ(drain(master), "\r" + first + "\r" + "\r" + second + "\r" + "\r" + std::string(40, ' ') + "\r");

    // A shorter line blanks out the rest of a longer one.
    cli::ProgressMeter again;
    cli::progress_open_fd(&again, slave, "c", "items");
    cli::progress_update_at(&again, 100000, 0, again.start);
    cli::progress_update_at(&again, 5, 0, again.start + 300ms);
    cli::progress_finish(&again);
    EXPECT_EQ(drain(master), "\rc: 100000 items\r\rc: 5 items     \r\r" + std::string(15, ' ') + "\r");
    close(slave);
    close(master);
}

TEST(CliProgress, NothingOnAFile) {
    test_support::ScratchDir dir;
    const std::string path = dir.file("stderr");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    cli::ProgressMeter meter;
    cli::progress_open_fd(&meter, fd, "corvane", "points evaluated");
    for (std::size_t i = 0; i <= 10; ++i) cli::progress_update(&meter, i, 10);
    cli::progress_finish(&meter);
    close(fd);
    EXPECT_EQ(test_support::read_file(path), "");
}

}  // namespace
