// Formatted reading of the system's text files as the C library's scans
// read them, and the loading of a whole input file within its limits.
#include "scan/scan.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

namespace scan {

namespace {

void fold_line_breaks(std::string* text) {
    std::size_t out = 0;
    for (std::size_t i = 0; i < text->size(); ++i) {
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

// Sign and decimal digits after skipping white space, as the C library's
// integer scans take them. The magnitude saturates at 2^64-1; `low32` is the
// exact magnitude modulo 2^32. When no digit follows, the read fails and a
// sign it took stays consumed (the library gives back only the one character
// after it), so "- 5" leaves the next read at " 5".
bool read_integer(TextInput* input, bool* negative, uint64_t* magnitude, bool* saturated,
                  uint32_t* low32 = nullptr) {
    skip_space(input);
    std::size_t p = input->pos;
    const std::string& t = input->text;
    *negative = false;
    if (p < t.size() && (t[p] == '+' || t[p] == '-')) {
        *negative = t[p] == '-';
        ++p;
    }
    if (p >= t.size() || !is_digit(t[p])) {
        input->pos = p;
        return false;
    }
    uint64_t value = 0;
    *saturated = false;
    // Up to 19 digits cannot reach 2^64, so they need no saturation test and
    // their low 32 bits are the value's own; only a longer run goes on below.
    const char* const text = t.data();
    const std::size_t short_end = std::min(t.size(), p + 19);
    while (p < short_end && is_digit(text[p])) value = value * 10u + static_cast<uint64_t>(text[p++] - '0');
    uint32_t low = static_cast<uint32_t>(value);
    constexpr uint64_t max = std::numeric_limits<uint64_t>::max();
    for (; p < t.size() && is_digit(t[p]); ++p) {
        const uint64_t digit = static_cast<uint64_t>(t[p] - '0');
        low = low * 10u + static_cast<uint32_t>(digit);
        if (value > (max - digit) / 10) {
            *saturated = true;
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

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool is_hex_digit(char c) {
    const char l = lower(c);
    return is_digit(c) || (l >= 'a' && l <= 'f');
}

// The characters a real-number scan ("%f", "%lf", no width) takes from `p`
// on, the way the C library collects them before converting: a sign, then
// "nan", "inf" or "infinity" in any case, or a decimal or "0x" hexadecimal
// mantissa with at most one point and an exponent ("e" or "p") that may
// carry a sign. Returns the end of what was taken. `convert` tells whether
// the library hands the text to its conversion at all: it gives up,
// keeping what it took, at a sign or "0x" with nothing after it and at a
// broken "nan" or "infinity" (whose last character is taken too).
std::size_t real_extent(const std::string& t, std::size_t p, bool* convert) {
    const std::size_t n = t.size();
    const std::size_t begin = p;
    *convert = false;
    if (p >= n) return p;
    bool got_sign = false;
    if (t[p] == '+' || t[p] == '-') {
        got_sign = true;
        ++p;
        if (p >= n) return p;
    }
    // Takes `word` after the first letter, one character at a time; a
    // mismatching character is taken as well.
    auto spelled = [&](const char* word) {
        for (const char* w = word; *w != '\0'; ++w) {
            if (p >= n) return false;
            if (lower(t[p++]) != *w) return false;
        }
        return true;
    };
    if (lower(t[p]) == 'n') {
        ++p;
        *convert = spelled("an");
        return p;
    }
    if (lower(t[p]) == 'i') {
        ++p;
        if (!spelled("nf")) return p;
        if (p < n && lower(t[p]) == 'i') {
            ++p;
            if (!spelled("nity")) return p;
        }
        *convert = true;
        return p;
    }
    bool hex = false, got_digit = false, got_dot = false, got_e = false;
    if (t[p] == '0') {
        ++p;
        if (p < n && lower(t[p]) == 'x') {
            hex = true;
            ++p;
        } else {
            got_digit = true;
        }
    }
    const char exponent = hex ? 'p' : 'e';
    for (; p < n; ++p) {
        const char c = t[p];
        if (is_digit(c) || (hex && !got_e && is_hex_digit(c))) {
            got_digit = true;
        } else if (got_e && lower(t[p - 1]) == exponent && (c == '+' || c == '-')) {
        } else if (got_digit && !got_e && lower(c) == exponent) {
            got_e = got_dot = true;
        } else if (!got_dot && c == '.') {
            got_dot = true;
        } else {
            break;
        }
    }
    const std::size_t taken = p - begin;
    *convert = taken != (got_sign ? 1u : 0u) && !(hex && taken == (got_sign ? 3u : 2u));
    return p;
}

// "%f" or "%lf": the text taken is converted by the library's own strtof or
// strtod; the read succeeds when they convert a leading part of it (so "1e"
// reads as 1 and consumes the "e").
template <typename Real>
bool read_real(TextInput* input, Real* out, Real (*convert)(const char*, char**)) {
    skip_space(input);
    bool convertible = false;
    const std::size_t begin = input->pos;
    const std::size_t end = real_extent(input->text, begin, &convertible);
    input->pos = end;
    if (!convertible) return false;
    // A terminated copy: the conversion must not look past what was taken.
    char small[64];
    std::string large;
    const std::size_t length = end - begin;
    char* text = small;
    if (length >= sizeof small) {
        large.assign(input->text, begin, length);
        text = large.data();
    } else {
        std::memcpy(small, input->text.data() + begin, length);
        small[length] = '\0';
    }
    char* stop = nullptr;
    const Real value = convert(text, &stop);
    if (stop == text) return false;
    *out = value;
    return true;
}

}  // namespace

namespace {

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "folder";
    if (S_ISFIFO(mode)) return "FIFO";
    if (S_ISSOCK(mode)) return "socket";
    if (S_ISCHR(mode)) return "character device";
    if (S_ISBLK(mode)) return "block device";
    return "special file";
}

// Whether `status` names a regular file within the limit; else the reason.
bool acceptable(const struct stat& status, std::uint64_t limit, LoadFailure* failure) {
    if (!S_ISREG(status.st_mode)) {
        failure->status = LOAD_NOT_REGULAR;
        failure->kind = kind_of(status.st_mode);
        return false;
    }
    if (static_cast<std::uint64_t>(status.st_size) > limit) {
        failure->status = LOAD_TOO_LARGE;
        failure->limit = limit;
        return false;
    }
    return true;
}

struct Descriptor {
    int fd;
    ~Descriptor() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

bool load_file_bytes(const std::string& path, std::string* bytes, std::uint64_t limit, LoadFailure* failure) {
    LoadFailure unused;
    LoadFailure* why = failure != nullptr ? failure : &unused;
    *why = LoadFailure{};
    // The kind is looked at before the file is opened (opening a FIFO would
    // wait for a writer, opening a device may act on it), and again on what
    // was opened, in case the name changed hands in between.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        why->status = LOAD_CANNOT_OPEN;
        why->error_number = errno;
        return false;
    }
    if (!acceptable(status, limit, why)) return false;
    const Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        why->status = LOAD_CANNOT_OPEN;
        why->error_number = errno;
        return false;
    }
    if (fstat(file.fd, &status) != 0) {
        why->status = LOAD_READ_ERROR;
        why->error_number = errno;
        return false;
    }
    if (!acceptable(status, limit, why)) return false;

    std::string text;
    try {
        // One byte more than the size, so that reaching the end needs no
        // second allocation; a file that grows is read on up to the limit.
        text.resize(static_cast<std::size_t>(status.st_size) + 1);
        std::size_t got = 0;
        for (;;) {
            if (got == text.size()) {
                if (got > limit) {
                    why->status = LOAD_TOO_LARGE;
                    why->limit = limit;
                    return false;
                }
                text.resize(got + std::max<std::size_t>(got / 2, 65536));
            }
            const ssize_t n = read(file.fd, text.data() + got, text.size() - got);
            if (n < 0) {
                if (errno == EINTR) continue;
                why->status = LOAD_READ_ERROR;
                why->error_number = errno;
                return false;
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got > limit) {
            why->status = LOAD_TOO_LARGE;
            why->limit = limit;
            return false;
        }
        text.resize(got);
    } catch (const std::bad_alloc&) {
        stop_out_of_memory(path);
    }
    *bytes = std::move(text);
    return true;
}

bool load_text_file(const std::string& path, TextInput* input, std::uint64_t limit, LoadFailure* failure) {
    std::string text;
    if (!load_file_bytes(path, &text, limit, failure)) return false;
    fold_line_breaks(&text);
    input->text = std::move(text);
    input->pos = 0;
    return true;
}

LoadFailure check_loadable(const std::string& path, std::uint64_t limit) {
    LoadFailure why;
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) {
        why.status = LOAD_CANNOT_OPEN;
        why.error_number = errno;
        return why;
    }
    if (!acceptable(status, limit, &why)) return why;
    const Descriptor file{open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) {
        why.status = LOAD_CANNOT_OPEN;
        why.error_number = errno;
    }
    return why;
}

std::string load_failure_text(const LoadFailure& failure) {
    switch (failure.status) {
        case LOAD_OK: return "was read";
        case LOAD_CANNOT_OPEN:
            return std::string("cannot be read (") + std::strerror(failure.error_number) + ")";
        case LOAD_NOT_REGULAR: return std::string("is a ") + failure.kind + ", not a regular file";
        case LOAD_TOO_LARGE: {
            const std::uint64_t limit = failure.limit;
            if (limit >= MEGABYTE && limit % MEGABYTE == 0)
                return "is larger than " + std::to_string(limit / MEGABYTE) + " MB, the limit for its kind";
            return "is larger than " + std::to_string(limit) + " bytes, the limit for its kind";
        }
        case LOAD_READ_ERROR:
            return std::string("cannot be read (") + std::strerror(failure.error_number) + ")";
        default: return "cannot be read";
    }
}

void stop_out_of_memory(const std::string& file) {
    std::fflush(stdout);
    if (file.empty())
        std::fprintf(stderr, "%s: not enough memory; the run stops\n", program_invocation_short_name);
    else
        std::fprintf(stderr, "%s: %s: not enough memory to read it; the run stops\n", program_invocation_short_name,
                     file.c_str());
    std::fflush(stderr);
    std::_Exit(2);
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

namespace {

// A spectrum's counts are short unsigned runs: up to nine digits ended by a
// non-digit (or the text's end) are read as themselves, far from any limit.
// Returns false, leaving *pos as it was, for everything that must go the
// general way.
inline bool read_short_count(const char* text, std::size_t size, std::size_t* pos, int32_t* out) {
    std::size_t p = *pos;
    while (p < size && is_space(text[p])) ++p;
    const std::size_t first = p;
    const std::size_t short_end = std::min(size, first + 9);
    uint32_t value = 0;
    while (p < short_end && is_digit(text[p])) value = value * 10u + static_cast<uint32_t>(text[p++] - '0');
    if (p == first || (p < size && is_digit(text[p]))) return false;
    *pos = p;
    *out = static_cast<int32_t>(value);
    return true;
}

}  // namespace

bool read_int32(TextInput* input, int32_t* out) {
    if (read_short_count(input->text.data(), input->text.size(), &input->pos, out)) return true;
    bool negative = false, saturated = false;
    uint64_t magnitude = 0;
    if (!read_integer(input, &negative, &magnitude, &saturated)) return false;
    constexpr uint64_t max_positive = static_cast<uint64_t>(std::numeric_limits<int32_t>::max());
    if (negative)
        *out = magnitude > max_positive ? std::numeric_limits<int32_t>::min()
                                        : -static_cast<int32_t>(magnitude);
    else
        *out = magnitude > max_positive ? std::numeric_limits<int32_t>::max()
                                        : static_cast<int32_t>(magnitude);
    return true;
}

bool read_int32s(TextInput* input, int32_t* out, int count) {
    bool all = true;
    const char* const text = input->text.data();
    const std::size_t size = input->text.size();
    std::size_t p = input->pos;
    for (int i = 0; i < count; ++i) {
        // read_int32's short run, with the position held here between reads.
        if (read_short_count(text, size, &p, &out[i])) continue;
        input->pos = p;
        all = read_int32(input, &out[i]) && all;
        p = input->pos;
    }
    input->pos = p;
    return all;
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

bool read_float(TextInput* input, float* out) { return read_real<float>(input, out, std::strtof); }

bool read_double(TextInput* input, double* out) { return read_real<double>(input, out, std::strtod); }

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
    if (digits == 0) return false;
    if (p < end && (t[p] == 'e' || t[p] == 'E')) {
        ++p;
        if (p < end && (t[p] == '+' || t[p] == '-')) ++p;
        std::size_t exponent_digits = 0;
        while (p < end && is_digit(t[p])) ++p, ++exponent_digits;
        if (exponent_digits == 0) return false;
    }
    if (p != end) return false;
    const std::string word(t, begin, end - begin);
    *out = std::strtod(word.c_str(), nullptr);
    input->pos = end;
    return true;
}

}  // namespace scan
