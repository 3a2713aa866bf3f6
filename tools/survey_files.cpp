/*
 * Builds a spectrum's text in a string owned by the caller and writes finished strings to disk in
 * one call, reporting a failure on stderr and as false.
 */
#include "tools/survey_files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/survey_physics.h"

namespace survey {

namespace {

// Decimal digits of an unsigned value, as "%llu" prints them; this is the
// bulk of every file, so it avoids the formatted print.
void append_decimal(std::string* out, uint64_t v) {
    // The largest 64-bit value has 20 digits, so 24 suffice. Digits come out lowest first and are
    // pushed in reverse: 305 is stored as 5, 0, 3. The do loop gives 0 its one digit.
    char digits[24];
    int n = 0;
    do {
        digits[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v != 0);
    while (n > 0) out->push_back(digits[--n]);
}

}  // namespace

void append_spectrum(std::string* out, uint64_t live_us, uint64_t real_us, const uint32_t* channel,
                     const Position* position) {
    append_decimal(out, live_us);
    out->push_back('\n');
    append_decimal(out, real_us);
    out->push_back('\n');
    for (int i = 0; i < CHANNELS; ++i) {
        append_decimal(out, channel[i]);
        out->push_back('\n');
    }
    // The last zero has no newline; the position line brings its own, so text without a position
    // ends right after that zero.
    out->append("0.000000\n0.000000\n0.000000\n0.000000");
    if (position != nullptr) {
        char line[128];
        std::snprintf(line, sizeof line, "\n%.8f %.8f %.2f\n", position->latitude, position->longitude,
                      position->altitude);
        out->append(line);
    }
}

bool write_whole_file(const std::string& path, const std::string& content) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        std::fprintf(stderr, "make_survey: %s: cannot create: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // fclose may overwrite errno, so the reason for a short write is kept first. Buffered data can
    // also fail only at closing, hence both results count.
    const int saved = errno;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "make_survey: %s: cannot write: %s\n", path.c_str(),
                     std::strerror(written ? errno : saved));
        return false;
    }
    return true;
}

}  // namespace survey
