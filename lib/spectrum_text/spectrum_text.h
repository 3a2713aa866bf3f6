// The text of the system's spectrum files, written one way by every program
// that writes them: the two times in microseconds, the 1024 counts, the four
// trailer zeros and, in detector files, an optional position line.
//
// The body (times, counts, trailer) is formatted here without the formatted
// print, since it is the bulk of every file the chain writes; the bytes are
// those of the printf formats named below. Plain free functions, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include "records/records.h"

namespace spectrum_text {

using records::SPECTRUM_CHANNELS;

// The four trailer values as every writer gives them: "%f" of 0 each, the last
// without a line break.
inline constexpr char TRAILER[] = "0.000000\n0.000000\n0.000000\n0.000000";
inline constexpr std::size_t TRAILER_SIZE = sizeof TRAILER - 1;

// The longest body: two times of a sign and 19 digits or of 20 digits, 1024
// counts of 10 digits, each with its line break, and the trailer.
inline constexpr std::size_t BODY_MAX = 2 * 21 + SPECTRUM_CHANNELS * 11 + TRAILER_SIZE;

// The body of a spectrum file as the convertor writes its sums and totals:
// the times with "%lld\n" each, every channel with "%u\n", the trailer, and
// nothing after it. Writes at most BODY_MAX characters to `text` and returns
// how many.
std::size_t format_body(int64_t live_time, int64_t real_time, const uint32_t* channel, char* text);

// The same with the times printed "%llu\n" (the generator's and the
// importer's unsigned times).
std::size_t format_body_unsigned(uint64_t live_time, uint64_t real_time, const uint32_t* channel, char* text);

// Appending forms of the two.
void append_body(std::string* out, int64_t live_time, int64_t real_time, const uint32_t* channel);
void append_body_unsigned(std::string* out, uint64_t live_time, uint64_t real_time, const uint32_t* channel);

// Writes format_body to a stream. Returns 0, or -1 when the stream reports a
// write error.
int write_body(std::FILE* file, int64_t live_time, int64_t real_time, const uint32_t* channel);

// A detector file's position line, in the order of the file.
struct Position {
    double latitude;
    double longitude;
    double altitude;
};

// The position line that follows a body, in one of two spellings. Each starts
// with the line break that ends the trailer's last line and ends with one.
//
// "\n%.8f %.8f %.2f\n": the synthetic survey's detector files. Any value,
// however long its digits, is written whole.
void append_fixed_position(std::string* out, const Position& position);

// "\n" latitude " " longitude " " altitude "\n", each the shortest decimal
// that reads back as the same double (std::to_chars: "nan", "-nan", "inf",
// "-inf" for the values that are not finite): imported files.
void append_shortest_position(std::string* out, const Position& position);

}  // namespace spectrum_text
