// Spectrum file text. The integers go through std::to_chars, which gives the
// digits of "%u", "%llu" and "%lld" without the formatted print's parsing of
// its format and locale; the position lines are printed once per file and
// keep the formatted print (or std::to_chars) that defines their spelling.
#include "spectrum_text/spectrum_text.h"

#include <charconv>
#include <cstring>

namespace spectrum_text {

namespace {

// Room for the longest integer of each kind; to_chars never writes past it.
constexpr std::size_t INT64_ROOM = 20;  // a sign and 19 digits, or 20 digits
constexpr std::size_t UINT32_ROOM = 10;

template <typename Time>
std::size_t format(Time live_time, Time real_time, const uint32_t* channel, char* text) {
    char* p = text;
    p = std::to_chars(p, p + INT64_ROOM, live_time).ptr;
    *p++ = '\n';
    p = std::to_chars(p, p + INT64_ROOM, real_time).ptr;
    *p++ = '\n';
    for (int k = 0; k < SPECTRUM_CHANNELS; ++k) {
        p = std::to_chars(p, p + UINT32_ROOM, channel[k]).ptr;
        *p++ = '\n';
    }
    std::memcpy(p, TRAILER, TRAILER_SIZE);
    p += TRAILER_SIZE;
    return static_cast<std::size_t>(p - text);
}

template <typename Time>
void append(std::string* out, Time live_time, Time real_time, const uint32_t* channel) {
    const std::size_t start = out->size();
    out->resize(start + BODY_MAX);
    out->resize(start + format(live_time, real_time, channel, out->data() + start));
}

void append_shortest(std::string* out, double v) {
    char text[64];
    out->append(text, std::to_chars(text, text + sizeof text, v).ptr);
}

}  // namespace

std::size_t format_body(int64_t live_time, int64_t real_time, const uint32_t* channel, char* text) {
    return format(live_time, real_time, channel, text);
}

std::size_t format_body_unsigned(uint64_t live_time, uint64_t real_time, const uint32_t* channel, char* text) {
    return format(live_time, real_time, channel, text);
}

void append_body(std::string* out, int64_t live_time, int64_t real_time, const uint32_t* channel) {
    append(out, live_time, real_time, channel);
}

void append_body_unsigned(std::string* out, uint64_t live_time, uint64_t real_time, const uint32_t* channel) {
    append(out, live_time, real_time, channel);
}

int write_body(std::FILE* file, int64_t live_time, int64_t real_time, const uint32_t* channel) {
    char text[BODY_MAX];
    const std::size_t size = format_body(live_time, real_time, channel, text);
    std::fwrite(text, 1, size, file);
    return std::ferror(file) ? -1 : 0;
}

void append_fixed_position(std::string* out, const Position& position) {
    constexpr char FORM[] = "\n%.8f %.8f %.2f\n";
    char line[128];
    const int n = std::snprintf(line, sizeof line, FORM, position.latitude, position.longitude, position.altitude);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof line) {
        out->append(line, static_cast<std::size_t>(n));
        return;
    }
    // Values of hundreds of digits: print again into room of their size.
    const std::size_t start = out->size();
    out->resize(start + static_cast<std::size_t>(n) + 1);
    std::snprintf(out->data() + start, static_cast<std::size_t>(n) + 1, FORM, position.latitude,
                  position.longitude, position.altitude);
    out->resize(start + static_cast<std::size_t>(n));
}

void append_shortest_position(std::string* out, const Position& position) {
    out->push_back('\n');
    append_shortest(out, position.latitude);
    out->push_back(' ');
    append_shortest(out, position.longitude);
    out->push_back(' ');
    append_shortest(out, position.altitude);
    out->push_back('\n');
}

}  // namespace spectrum_text
