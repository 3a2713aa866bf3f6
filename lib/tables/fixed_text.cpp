// Fixed-point text of a double from its bits: value = m x 2^e exactly, so
// value x 10^p = m x 10^p x 2^e, formed in 128-bit integers and rounded to
// the nearest integer (a tie to the even one) before its digits are written.
#include "tables/fixed_text.h"

#include <bit>
#include <cstdint>
#include <cstdio>

#include "tables/text.h"

namespace tables {

namespace {

constexpr uint64_t POWERS_OF_TEN[] = {1,      10,      100,      1000,      10000,
                                      100000, 1000000, 10000000, 100000000, 1000000000};

// The largest binary exponent whose integers the 128-bit product holds:
// m < 2^53, 10^9 < 2^30, so m x 2^e x 10^p < 2^(83 + e) <= 2^123.
constexpr int LARGEST_EXPONENT = 40;

// The decimal digits of q, most significant first, into `digits` (at least
// 40 bytes); returns their count.
int decimal_digits(unsigned __int128 q, char* digits) {
    char reversed[40];
    int count = 0;
    while (q >= (static_cast<unsigned __int128>(1) << 64)) {
        reversed[count++] = static_cast<char>('0' + static_cast<int>(q % 10));
        q /= 10;
    }
    uint64_t low = static_cast<uint64_t>(q);
    do {
        reversed[count++] = static_cast<char>('0' + low % 10);
        low /= 10;
    } while (low != 0);
    for (int i = 0; i < count; ++i) digits[i] = reversed[count - 1 - i];
    return count;
}

}  // namespace

void append_fixed(std::string* out, double value, int width, int precision) {
    const uint64_t bits = std::bit_cast<uint64_t>(value);
    const bool negative = (bits >> 63) != 0;
    const int biased = static_cast<int>((bits >> 52) & 0x7ff);
    const bool plain = precision >= 0 && precision <= 9 && width >= 0 && width <= 60 && biased != 0x7ff &&
                       biased - 1075 <= LARGEST_EXPONENT;
    if (!plain) {
        tables::append_format(out, "%*.*f", width, precision, value);
        return;
    }
    uint64_t mantissa = bits & ((uint64_t{1} << 52) - 1);
    int exponent = -1074;  // a subnormal
    if (biased != 0) {
        mantissa |= uint64_t{1} << 52;
        exponent = biased - 1075;
    }
    const unsigned __int128 scaled =
        static_cast<unsigned __int128>(mantissa) * POWERS_OF_TEN[precision];  // < 2^83
    unsigned __int128 q = 0;
    if (exponent >= 0) {
        q = scaled << exponent;
    } else if (-exponent < 100) {
        const int shift = -exponent;
        q = scaled >> shift;
        const unsigned __int128 rest = scaled - (q << shift);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
    }
    // (Shifts of 100 or more leave q = 0: the scaled value is below 2^83,
    // far under half a unit.)
    // The digits with zeros before them up to one digit before the point.
    char digits[48];
    const int count = decimal_digits(q, digits);
    char body[48];
    int n = 0;
    for (int i = count; i <= precision; ++i) body[n++] = '0';
    for (int i = 0; i < count; ++i) body[n++] = digits[i];
    char text[64];
    int length = 0;
    if (negative) text[length++] = '-';
    for (int i = 0; i < n - precision; ++i) text[length++] = body[i];
    if (precision > 0) {
        text[length++] = '.';
        for (int i = n - precision; i < n; ++i) text[length++] = body[i];
    }
    if (length < width) out->append(static_cast<std::size_t>(width - length), ' ');
    out->append(text, static_cast<std::size_t>(length));
}

}  // namespace tables
