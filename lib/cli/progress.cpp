// The progress line: drawn in place on a terminal with a carriage return,
// never more often than the meter's interval, and blanked out at the end, so
// that nothing of it stays on the screen or reaches a file.
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cli/cli.h"

namespace cli {

namespace {

void write_all(int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::write(fd, text.data() + at, text.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // a terminal that is gone: the line is not essential
        at += static_cast<std::size_t>(n);
    }
}

// The terminal's width less one column, so the line never wraps.
std::size_t line_width(int fd) {
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_col > 1) return size.ws_col - 1;
    return 79;
}

std::string duration_text(double seconds) {
    const long long s = static_cast<long long>(seconds + 0.5);
    char text[48];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
    return text;
}

// Blanks out what is shown and puts the cursor at the start of the line.
std::string blank(std::size_t shown) { return "\r" + std::string(shown, ' ') + "\r"; }

}  // namespace

std::string progress_text(const std::string& program, const std::string& what, std::size_t done, std::size_t total,
                          double elapsed_seconds, std::size_t width) {
    std::string text = program + ": " + std::to_string(done);
    if (total > 0) text += " of " + std::to_string(total);
    text += " " + what;
    if (total > 0) {
        const std::size_t shown = done < total ? done : total;
        text += " (" + std::to_string(shown * 100 / total) + "%)";
    }
    // A rate needs a little time behind it to mean anything.
    if (elapsed_seconds >= 0.5 && done > 0) {
        const double rate = static_cast<double>(done) / elapsed_seconds;
        char rate_text[48];
        std::snprintf(rate_text, sizeof rate_text, ", %.0f/s", rate);
        text += rate_text;
        if (total > done) text += ", " + duration_text(static_cast<double>(total - done) / rate) + " left";
    }
    if (width > 0 && text.size() > width) text.resize(width);
    return text;
}

void progress_open_fd(ProgressMeter* meter, int fd, const std::string& program, const std::string& what) {
    meter->fd = (fd >= 0 && isatty(fd)) ? fd : -1;
    meter->program = program;
    meter->what = what;
    meter->start = ProgressMeter::Clock::now();
    meter->last_draw = meter->start;
    meter->drawn = false;
    meter->shown = 0;
}

void progress_open(ProgressMeter* meter, const std::string& program, const std::string& what, bool quiet) {
    progress_open_fd(meter, quiet ? -1 : STDERR_FILENO, program, what);
}

void progress_update_at(ProgressMeter* meter, std::size_t done, std::size_t total,
                        ProgressMeter::Clock::time_point now) {
    if (meter->fd < 0) return;
    std::unique_lock<std::mutex> lock(meter->drawing, std::try_to_lock);
    if (!lock.owns_lock()) return;
    if (meter->drawn && now - meter->last_draw < meter->interval) return;
    const double elapsed = std::chrono::duration<double>(now - meter->start).count();
    const std::string text = progress_text(meter->program, meter->what, done, total, elapsed, line_width(meter->fd));
    // The cursor stays at the start of the line, so that a warning printed
    // meanwhile starts at the left edge instead of behind the line.
    std::string out = "\r" + text;
    if (meter->shown > text.size()) out += std::string(meter->shown - text.size(), ' ');
    out += '\r';
    write_all(meter->fd, out);
    meter->shown = text.size() > meter->shown ? text.size() : meter->shown;
    meter->drawn = true;
    meter->last_draw = now;
}

void progress_update(ProgressMeter* meter, std::size_t done, std::size_t total) {
    if (meter->fd < 0) return;
    progress_update_at(meter, done, total, ProgressMeter::Clock::now());
}

void progress_finish(ProgressMeter* meter) {
    if (meter->fd < 0) return;
    std::lock_guard<std::mutex> lock(meter->drawing);
    if (meter->drawn) write_all(meter->fd, blank(meter->shown));
    meter->drawn = false;
    meter->shown = 0;
}

std::string progress_blank_text(const ProgressMeter& meter) {
    return meter.fd < 0 ? std::string() : blank(line_width(meter.fd));
}

bool progress_active(const ProgressMeter& meter) { return meter.fd >= 0; }

void progress_message(ProgressMeter* meter, const std::string& line) {
    if (meter->fd < 0) {
        std::fwrite(line.data(), 1, line.size(), stderr);
        return;
    }
    std::lock_guard<std::mutex> lock(meter->drawing);
    std::string out = meter->drawn ? blank(meter->shown) : std::string();
    out += line;
    write_all(meter->fd, out);
    meter->drawn = false;
    meter->shown = 0;
}

std::FILE* progress_message_stream(ProgressMeter* meter) {
    cookie_io_functions_t functions{};
    functions.write = [](void* cookie, const char* data, std::size_t size) -> ssize_t {
        try {
            progress_message(static_cast<ProgressMeter*>(cookie), std::string(data, size));
        } catch (...) {
            return -1;  // nothing may leave through the C library: a write error instead
        }
        return static_cast<ssize_t>(size);
    };
    std::FILE* stream = fopencookie(meter, "w", functions);
    // Unbuffered, as stderr is: each message passes when it is written.
    if (stream != nullptr) std::setvbuf(stream, nullptr, _IONBF, 0);
    return stream;
}

}  // namespace cli
