// Text of the files a synthetic survey consists of, in the system's formats.
#pragma once

#include <cstdint>
#include <string>

namespace survey {

// Position line of a detector file: latitude, longitude, altitude.
struct Position {
    double latitude, longitude, altitude;
};

// Appends a spectrum file: the two times in microseconds (full 64-bit values),
// the 1024 counts, the four trailer zeros. With a position, the trailer's last
// line ends with a line break and the position line follows; without one the
// file ends like the convertor's own output, after the last trailer zero.
void append_spectrum(std::string* out, uint64_t live_us, uint64_t real_us, const uint32_t* channel,
                     const Position* position);

// Writes `content` to `path` in one piece, in place (not aside: the survey's
// folder is new, and made aside as a whole). On failure returns false with
// the problem ("cannot write: No space left on device") in *problem.
bool write_plain_file(const std::string& path, const std::string& content, std::string* problem);

}  // namespace survey
