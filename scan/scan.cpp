/*
 * Loads text into a TextInput and reads it value by value from a position that moves forward. The
 * readers other than read_char first skip white space, then work out the value with a local
 * position or end pointer and store it only on success. A failed read therefore passes at most
 * that white space and leaves its output alone, so a caller can try another reader at the same
 * place. The integer readers share read_integer, which gives sign and magnitude, and each applies
 * the limits of its own type.
 */
#include "scan/scan.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

namespace scan {

namespace {

// Compacts the text in place: `out` never runs ahead of `i`, so no character is overwritten before
// it has been read.
void fold_line_breaks(std::string* text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text->size(); ++i) {
        // Drops a CR only when an LF follows directly. "a\r\nb" becomes "a\nb", while a CR alone
        // or at the very end stays.
        if ((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n') continue;
        (*text)[out++] = (*text)[i];
    }
    text->resize(out);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string lower_case(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// Sign and decimal digits after skipping white space. The magnitude saturates
// at 2^64-1; `low32` is the exact magnitude modulo 2^32. Nothing is consumed
// when no digit follows.
bool read_integer(TextInput* input, bool* negative, uint64_t* magnitude, bool* saturated,
                  uint32_t* low32 = nullptr) {
    skip_space(input);
    // Scans with a copy of the position, so a sign without a digit after it, as in "-x", is still
    // unread when this returns false.
    std::size_t p = input->pos;
    const std::string& t = input->text;
    *negative = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
        *negative = t[p] == '-';
        ++p;
    }
    if (p >= t.size() || !is_digit(t[p])) return false;
    uint64_t value = 0;
    uint32_t low = 0;
    *saturated = false;
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (; p < t.size() && is_digit(t[p]); ++p) {
        const uint64_t digit = static_cast<uint64_t>(t[p] - '0');
        // Unsigned arithmetic wraps, so this stays exact modulo 2^32 even after `value` has
        // saturated: 4294967297 leaves 1 here.
        low = low * 10u + static_cast<uint32_t>(digit);
        // Tests before multiplying, since the product itself could wrap. For 18446744073709551615
        // the last digit gives (max - 5) / 10 = 1844674407370955161, equal to `value`, so it fits;
        // a last digit of 6 gives one less and saturates.
        if (value > (max - digit) / 10) {
            *saturated = true;
            // With `value` at the maximum the test above holds for whatever digit follows, so the
            // loop only consumes the rest of the number.
            value = max;
        } else if (!*saturated) {
            value = value * 10 + digit;
        }
    }
    input->pos = p;
    *magnitude = value;
    if (low32 != nullptr) *low32 = low;
    return true;
}

}  // namespace

bool load_text_file(const std::string& path, TextInput* input) {
    struct stat status {};
    // Folders are refused up front, because on Linux fopen can succeed on one in read mode.
    if (stat(path.c_str(), &status) != 0 || S_ISDIR(status.st_mode)) return false;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    std::string text;
    char buffer[65536];
    std::size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
    // fread returns 0 both at the end and on an error, so the stream has to be asked, and before
    // fclose makes it invalid.
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) return false;
    fold_line_breaks(&text);
    // The input changes only once the whole file has been read, so after a failure it still holds
    // its earlier text and position.
    input->text = std::move(text);
    input->pos = 0;
    return true;
}

TextInput text_input(const std::string& text) {
    TextInput input;
    input.text = text;
    fold_line_breaks(&input.text);
    return input;
}

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

void skip_space(TextInput* input) {
    while (input->pos < input->text.size() && is_space(input->text[input->pos])) ++input->pos;
}

bool at_end(const TextInput* input) { return input->pos >= input->text.size(); }

bool read_char(TextInput* input, char* out) {
    if (at_end(input)) return false;
    *out = input->text[input->pos++];
    return true;
}

bool read_word(TextInput* input, std::string* out) {
    skip_space(input);
    const std::size_t begin = input->pos;
    std::size_t p = begin;
    while (p < input->text.size() && !is_space(input->text[p])) ++p;
    if (p == begin) return false;
    out->assign(input->text, begin, p - begin);
    input->pos = p;
    return true;
}

bool read_int32(TextInput* input, int32_t* out) {
    bool negative = false, saturated = false;
    uint64_t magnitude = 0;
    if (!read_integer(input, &negative, &magnitude, &saturated)) return false;
    // For -2147483648 the magnitude is one above this limit, so it takes the saturating branch,
    // whose result is exactly that value. Negating it after a cast to int32_t would not work, as
    // +2147483648 does not fit. read_int64 relies on the same.
    constexpr uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (negative)
        *out = magnitude > max_positive ? std::numeric_limits<int32_t>::min()
                                        : -static_cast<int32_t>(magnitude);
    else
        *out = magnitude > max_positive ? std::numeric_limits<int32_t>::max()
                                        : static_cast<int32_t>(magnitude);
    return true;
}

bool read_uint32(TextInput* input, uint32_t* out) {
    bool negative = false, saturated = false;
    uint64_t magnitude = 0;
    uint32_t low32 = 0;
    if (!read_integer(input, &negative, &magnitude, &saturated, &low32)) return false;
    constexpr uint64_t max = std::numeric_limits<uint32_t>::max();
    if (negative)
        *out = 0u - low32;  // the exact value modulo 2^32, however long
    else
        *out = magnitude > max ? static_cast<uint32_t>(max) : static_cast<uint32_t>(magnitude);
    return true;
}

// "-1" gives 18446744073709551615 by wrapping. A negative number too long for 64 bits is not
// negated and stays at the maximum.
bool read_uint64(TextInput* input, uint64_t* out) {
    bool negative = false, saturated = false;
    uint64_t magnitude = 0;
    if (!read_integer(input, &negative, &magnitude, &saturated)) return false;
    *out = negative && !saturated ? 0u - magnitude : magnitude;
    return true;
}

bool read_int64(TextInput* input, int64_t* out) {
    bool negative = false, saturated = false;
    uint64_t magnitude = 0;
    if (!read_integer(input, &negative, &magnitude, &saturated)) return false;
    constexpr uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (negative)
        *out = magnitude > max_positive ? std::numeric_limits<int64_t>::min()
                                        : -static_cast<int64_t>(magnitude);
    else
        *out = magnitude > max_positive ? std::numeric_limits<int64_t>::max()
                                        : static_cast<int64_t>(magnitude);
    return true;
}

bool read_float(TextInput* input, float* out) {
    skip_space(input);
    if (at_end(input)) return false;
    const char* begin = input->text.c_str() + input->pos;
    char* end = nullptr;
    // strtof rounds straight to float, where reading a double and narrowing it could round twice.
    // It stops at the first character that is not part of a number, so "1.5x" gives 1.5 and leaves
    // "x" for the next read.
    const float value = std::strtof(begin, &end);
    if (end == begin) return false;
    input->pos += static_cast<std::size_t>(end - begin);
    *out = value;
    return true;
}

bool read_double(TextInput* input, double* out) {
    skip_space(input);
    if (at_end(input)) return false;
    const char* begin = input->text.c_str() + input->pos;
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    if (end == begin) return false;
    input->pos += static_cast<std::size_t>(end - begin);
    *out = value;
    return true;
}

// Checks the word against a decimal grammar before converting, because strtod alone would accept a
// leading part of a word, or hexadecimal such as "0x10".
bool read_decimal_word(TextInput* input, double* out) {
    skip_space(input);
    const std::string& t = input->text;
    const std::size_t begin = input->pos;
    std::size_t end = begin;
    while (end < t.size() && !is_space(t[end])) ++end;
    // sign, digits with an optional point (at least one digit), optional exponent
    std::size_t p = begin;
    if (p < end && (t[p] == '+' || t[p] == '-')) ++p;
    // A position that printf wrote as not-a-number or infinity ("nan",
    // "-nan", "inf") is a number too: taking it for a name would shift the
    // following words and give the entry another entry's position.
    const std::string rest = lower_case(t.substr(p, end - p));
    if (rest == "nan" || rest == "inf" || rest == "infinity") {
        const std::string word(t, begin, end - begin);
        *out = std::strtod(word.c_str(), nullptr);
        input->pos = end;
        return true;
    }
    std::size_t digits = 0;
    while (p < end && is_digit(t[p])) ++p, ++digits;
    if (p < end && t[p] == '.') {
        ++p;
        while (p < end && is_digit(t[p])) ++p, ++digits;
    }
    // Digits on either side of the point count together, so "5." and ".5" pass while "." and "-"
    // do not.
    if (digits == 0) return false;
    if (p < end && (t[p] == 'e' || t[p] == 'E')) {
        ++p;
        if (p < end && (t[p] == '+' || t[p] == '-')) ++p;
        std::size_t exponent_digits = 0;
        while (p < end && is_digit(t[p])) ++p, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    // The grammar has to cover the whole word: "12abc" stops at "a" and stays unread, so the
    // caller can still take it as a name.
    if (p != end) return false;
    const std::string word(t, begin, end - begin);
    *out = std::strtod(word.c_str(), nullptr);
    input->pos = end;
    return true;
}

}  // namespace scan
