#include "scan/utf8.h"

#include <cstdio>

namespace scan {

namespace {

// The length of the valid UTF-8 sequence at text[i], 0 when there is none
// (RFC 3629: no overlong form, no surrogate, nothing above U+10FFFF).
std::size_t sequence_at(std::string_view text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char b = byte(i);
    if (b < 0x80) return 1;
    std::size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) length = 2;
    else if (b == 0xE0) length = 3, low = 0xA0;
    else if (b >= 0xE1 && b <= 0xEC) length = 3;
    else if (b == 0xED) length = 3, high = 0x9F;
    else if (b >= 0xEE && b <= 0xEF) length = 3;
    else if (b == 0xF0) length = 4, low = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) length = 4;
    else if (b == 0xF4) length = 4, high = 0x8F;
    else return 0;
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

// Whether text[i..] is the start of a valid sequence that the end of the
// text cut short.
bool cut_sequence_at(std::string_view text, std::size_t i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    std::size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 0;
    if (length == 0 || i + length <= text.size()) return false;
    // What is there must fit a sequence: pad it with the smallest
    // continuation the lead byte allows and check that.
    std::string padded(text.substr(i));
    while (padded.size() < length) padded += static_cast<char>(padded.size() == 1 && b == 0xE0   ? 0xA0
                                                               : padded.size() == 1 && b == 0xF0 ? 0x90
                                                                                                 : 0x80);
    return sequence_at(padded, 0) == length;
}

}  // namespace

std::size_t utf8_prefix_length(std::string_view text, std::size_t max_bytes) {
    std::size_t end = 0;
    while (end < text.size()) {
        const std::size_t length = sequence_at(text, end);
        const std::size_t step = length == 0 ? 1 : length;  // a stray byte stands alone
        if (end + step > max_bytes) break;
        end += step;
    }
    return end;
}

std::string utf8_prefix(std::string_view text, std::size_t max_bytes) {
    return std::string(text.substr(0, utf8_prefix_length(text, max_bytes)));
}

std::string valid_utf8(std::string_view text, std::size_t* replaced) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = sequence_at(text, i);
        if (length == 0) {
            out += REPLACEMENT_MARK;
            if (replaced != nullptr) ++*replaced;
            ++i;
        } else {
            out.append(text.substr(i, length));
            i += length;
        }
    }
    return out;
}

std::string whole_utf8(std::string_view text, std::size_t* replaced) {
    // The last lead byte, if a cut sequence begins there.
    for (std::size_t back = 1; back <= 3 && back <= text.size(); ++back) {
        const std::size_t i = text.size() - back;
        if (cut_sequence_at(text, i)) {
            text = text.substr(0, i);
            break;
        }
    }
    return valid_utf8(text, replaced);
}

std::string printable(std::string_view text) {
    const std::string valid = valid_utf8(text);
    std::string out;
    out.reserve(valid.size());
    char hex[8];
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const unsigned char b = static_cast<unsigned char>(valid[i]);
        if (b < 0x20 || b == 0x7F) {
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            out += hex;
        } else if (b == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) < 0xA0) {
            // U+0080 to U+009F
            std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(valid[i + 1]));
            out += hex;
            ++i;
        } else {
            out += static_cast<char>(b);
        }
    }
    return out;
}

std::string formula_safe(std::string_view cell) {
    if (!cell.empty() &&
        (cell[0] == '=' || cell[0] == '+' || cell[0] == '-' || cell[0] == '@' || cell[0] == '\t' || cell[0] == '\r'))
    {
        std::string text(1, '\'');
        return text.append(cell);
    }
    return std::string(cell);
}

}  // namespace scan
