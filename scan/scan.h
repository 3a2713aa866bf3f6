// Formatted reading of the system's text files.
//
// A file is read whole into memory the way a text-mode platform reads it:
// every CR LF pair becomes one line break. The readers then behave like the
// C library's formatted scans ("%d", "%u", "%lu", "%lld", "%f", "%lf", "%s",
// "%c"): each numeric or word read skips white space first; a read that
// fails consumes nothing and leaves its output unchanged. Where the C library
// leaves the result of an out-of-range number open, these readers define it:
// every integer read saturates at the limits of its type, except that a
// negative "%u" value wraps modulo 2^32 as the library's unsigned scans do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace scan {

struct TextInput {
    std::string text;
    std::size_t pos = 0;
};

// Loads a whole file. Returns false when it cannot be opened or read, and for
// a path that names a folder.
bool load_text_file(const std::string& path, TextInput* input);

// A text held in memory, with CR LF pairs folded as for a file.
TextInput text_input(const std::string& text);

bool is_space(char c);
void skip_space(TextInput* input);
bool at_end(const TextInput* input);

// "%c": the next character, white space included.
bool read_char(TextInput* input, char* out);
// "%s": the next word, of any length.
bool read_word(TextInput* input, std::string* out);
// "%d": signed 32-bit, saturating at the limits.
bool read_int32(TextInput* input, int32_t* out);
// "%u": unsigned 32-bit; a negative value wraps modulo 2^32 (-3 reads as
// 4294967293), a value above 4294967295 saturates.
bool read_uint32(TextInput* input, uint32_t* out);
// "%lu" as a 64-bit value: saturates at 2^64-1; a negative value wraps
// modulo 2^64.
bool read_uint64(TextInput* input, uint64_t* out);
// "%lld": signed 64-bit, saturating at the limits.
bool read_int64(TextInput* input, int64_t* out);
// "%f" and "%lf": a real number in the C library's own rounding.
bool read_float(TextInput* input, float* out);
bool read_double(TextInput* input, double* out);
// A whole word that is a decimal number (sign, digits, point, exponent), or
// a not-a-number or infinity as printf writes it ("nan", "-nan", "inf");
// any other word, "nanfile" or "+x" for example, is left unread.
bool read_decimal_word(TextInput* input, double* out);

}  // namespace scan
