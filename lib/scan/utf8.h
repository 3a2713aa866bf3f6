// Text as the tools write it: valid UTF-8, names shortened on character
// boundaries, control characters made visible, and cells a spreadsheet
// would take for a formula kept as text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace scan {

// What stands for a byte that is not part of valid UTF-8: U+FFFD.
inline constexpr const char* REPLACEMENT_MARK = "\xEF\xBF\xBD";

// The length of the longest prefix of `text` of at most `max_bytes` bytes
// that does not end inside a character (a valid multi-byte sequence).
std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes);

// `text` cut to at most `max_bytes` bytes on a character boundary.
std::string utf8_prefix(std::string_view text, std::size_t max_bytes);

// `text` with every byte that is not part of valid UTF-8 (overlong forms,
// surrogates and code points above U+10FFFF included) replaced by
// REPLACEMENT_MARK; *replaced (optional) counts them.
std::string valid_utf8(std::string_view text, std::size_t* replaced = nullptr);

// A label or name that a fixed field cut (the method file's 9 bytes, say):
// a character the cut broke at its end is dropped, then the rest is made
// valid as valid_utf8 does.
std::string whole_utf8(std::string_view text, std::size_t* replaced = nullptr);

// `text` made valid, with its control characters (C0, DEL and the C1 range,
// which terminals obey) written as "\xHH" (the code point in hexadecimal),
// so that printing it can neither move the cursor nor retitle or clear a
// terminal.
std::string printable(std::string_view text);

// A text cell of a CSV-like output: one that begins with '=', '+', '-',
// '@', a tab or a carriage return, which spreadsheets read as a formula,
// gets a leading apostrophe, which they show as text.
std::string formula_safe(std::string_view cell);

}  // namespace scan
