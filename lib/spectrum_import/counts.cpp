// Count lists, durations and the channel scale.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "spectrum_import/spectrum_import.h"

namespace spectrum_import {

namespace {

using u128 = unsigned __int128;

// Times beyond this are refused: they print the same through "%lld" and
// "%llu" and leave room for sums.
constexpr u128 MAX_TIME_US = (u128(1) << 62);

// These are the six white-space characters of the C locale, spelled out so that the split into
// words does not depend on the locale set at run time.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Digits[.digits] (no sign, no exponent) times `unit`, rounded half up.
// False when the text is not of that form or the result is out of range.
bool scaled_decimal(const char* begin, const char* end, u128 unit, u128* out) {
    // Works in exact integers, without binary floating point. "1.5" with a unit of 1000000 gives
    // whole 1, fraction 5 and scale 10, and so 1500000.
    const char* p = begin;
    u128 whole = 0;
    bool any_digit = false;
    while (p < end && *p >= '0' && *p <= '9') {
        whole = whole * 10 + static_cast<unsigned>(*p - '0');
        // Checked at each digit, so a long run of digits is refused before the 128-bit value can
        // overflow. It also bounds whole * unit below: at most 2^62 times a week in microseconds,
        // which is under 2^102.
        if (whole > MAX_TIME_US) return false;
        any_digit = true;
        ++p;
    }
    // Decimals past the eighteenth are below any unit used here.
    u128 fraction = 0, scale = 1;
    if (p < end && *p == '.') {
        ++p;
        // Digits past the eighteenth are dropped but still stepped over, because p has to reach
        // the end for the text to be accepted. Setting any_digit here as well lets ".5" and "5."
        // through, while a lone "." is refused.
        for (int kept = 0; p < end && *p >= '0' && *p <= '9'; ++p, any_digit = true) {
            if (kept++ < 18) {
                fraction = fraction * 10 + static_cast<unsigned>(*p - '0');
                scale *= 10;
            }
        }
    }
    if (!any_digit || p != end) return false;
    // Adding half of the divisor before dividing rounds half up. "0.0000005" seconds in
    // microseconds has fraction 5 and scale 10^7, so the term is (10^7 + 10^7) / (2 * 10^7) = 1,
    // while "0.0000004" gives 0.
    const u128 value = whole * unit + (fraction * unit * 2 + scale) / (scale * 2);
    if (value > MAX_TIME_US) return false;
    *out = value;
    return true;
}

// Whole is the one answer that comes with a value; for the other three classify leaves *value as
// it was. Negative wins over Fraction, so "-0.5" is Negative, and a zero with a minus sign is
// Whole.
enum class Word { Whole, Negative, Fraction, NotNumber };

// A count word as a decimal number, judged exactly from its digits (no
// binary rounding, no hexadecimal or infinities): [+-]digits[.digits]
// [(e|E)[+-]digits]. *value saturates at UINT64_MAX.
Word classify(const std::string& word, uint64_t* value) {
    const char* p = word.c_str();
    const char* end = p + word.size();
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    std::string digits;
    // The digits are kept without their point, and an exponent just moves this position. "1.5e1"
    // has digits "15" and point 1 + 1 = 2, hence the whole number 15; "1e2" has digits "1" and
    // point 3, and the two missing places are read as zeros.
    long long point = 0;  // digits before the decimal point
    while (p < end && *p >= '0' && *p <= '9') digits += *p++;
    point = static_cast<long long>(digits.size());
    if (p < end && *p == '.') {
        ++p;
        while (p < end && *p >= '0' && *p <= '9') digits += *p++;
    }
    if (digits.empty()) return Word::NotNumber;
    if (p < end && (*p == 'e' || *p == 'E')) {
        ++p;
        bool down = false;
        if (p < end && (*p == '+' || *p == '-')) down = *p++ == '-';
        if (p == end) return Word::NotNumber;
        long long exponent = 0;
        while (p < end && *p >= '0' && *p <= '9') {
            // Once the exponent has reached 10^8 further digits are skipped but still consumed, so
            // it stays below 10^9 and the sum with point cannot overflow.
            if (exponent < 100000000) exponent = exponent * 10 + (*p - '0');
            ++p;
        }
        point += down ? -exponent : exponent;
    }
    if (p != end) return Word::NotNumber;
    // Zero is settled before the sign and the exponent are looked at: "-0" is a plain 0, and
    // "0e999999999" does not send the loop below through a billion places.
    if (digits.find_first_not_of('0') == std::string::npos) {
        *value = 0;
        return Word::Whole;
    }
    if (negative) return Word::Negative;
    // A nonzero digit at or after the point makes a fraction. "100e-2" has point 1 and zeros
    // behind it, so it is the whole number 1; "5e-3" has point -2, which max raises to 0 so that
    // the 5 is seen.
    for (long long i = std::max(point, 0LL); i < static_cast<long long>(digits.size()); ++i)
        if (digits[static_cast<std::size_t>(i)] != '0') return Word::Fraction;
    uint64_t v = 0;
    for (long long i = 0; i < point; ++i) {
        const unsigned d = i < static_cast<long long>(digits.size()) ? digits[static_cast<std::size_t>(i)] - '0' : 0;
        // The test is made before multiplying, since v * 10 + d exceeds UINT64_MAX exactly when v
        // is above this quotient. It also ends the loop early for a huge exponent: some twenty
        // places after the first nonzero digit are enough to saturate.
        if (v > (UINT64_MAX - d) / 10) {
            *value = UINT64_MAX;
            return Word::Whole;
        }
        v = v * 10 + d;
    }
    *value = v;
    return Word::Whole;
}

}  // namespace

int parse_seconds_us(const std::string& text, uint64_t* us, std::string* error) {
    const char* begin = text.c_str();
    const char* end = begin + text.size();
    while (begin < end && is_blank(*begin)) ++begin;
    while (end > begin && is_blank(end[-1])) --end;
    // One plus sign is taken off here because scaled_decimal accepts no sign. A minus sign, an
    // empty text and an exponent are therefore refused, and *us is then left unchanged.
    if (begin < end && *begin == '+') ++begin;
    u128 value = 0;
    if (!scaled_decimal(begin, end, 1000000, &value)) {
        *error = "time \"" + text + "\" is not a number of seconds";
        return -1;
    }
    *us = static_cast<uint64_t>(value);
    return 0;
}

// Reads number and unit letter pairs and adds them up in microseconds. "PT1H2M3.5S" gives
// 3600000000 + 120000000 + 3500000 = 3723500000. *us is written only when the whole text has been
// accepted.
int parse_duration_us(const std::string& text, uint64_t* us, std::string* error) {
    const char* p = text.c_str();
    const char* end = p + text.size();
    while (p < end && is_blank(*p)) ++p;
    while (end > p && is_blank(end[-1])) --end;
    const auto refuse = [&]() {
        *error = "duration \"" + text + "\" is not an ISO 8601 duration of days, hours, minutes and seconds";
        return -1;
    };
    if (p == end || *p != 'P') return refuse();
    ++p;
    bool in_time = false, any_part = false;
    u128 total = 0;
    while (p < end) {
        // The T decides what an M means: after it M is minutes, before it M would be months and
        // falls through to the refusal.
        if (*p == 'T') {
            if (in_time) return refuse();
            in_time = true;
            ++p;
            continue;
        }
        const char* number = p;
        while (p < end && ((*p >= '0' && *p <= '9') || *p == '.')) ++p;
        // The first test catches a number without a unit letter ("PT5"), the second a letter
        // without a number ("PTS").
        if (p == end || p == number) return refuse();
        u128 unit = 0;
        if (!in_time && *p == 'D') unit = u128(86400) * 1000000;
        else if (!in_time && *p == 'W') unit = u128(7) * 86400 * 1000000;
        else if (in_time && *p == 'H') unit = u128(3600) * 1000000;
        else if (in_time && *p == 'M') unit = u128(60) * 1000000;
        else if (in_time && *p == 'S') unit = 1000000;
        else return refuse();  // years and months have no fixed length
        u128 part = 0;
        if (!scaled_decimal(number, p, unit, &part)) return refuse();
        total += part;
        // Each part and the total so far are at most 2^62, so the sum cannot overflow before this
        // check.
        if (total > MAX_TIME_US) return refuse();
        any_part = true;
        ++p;
    }
    // "P" and "PT" pass the loop without a single part; they are refused rather than read as zero.
    if (!any_part) return refuse();
    *us = static_cast<uint64_t>(total);
    return 0;
}

// Splits the text at white space and stores one channel per count. With counted_zeroes a 0 is not
// stored itself but announces that the next word is a number of empty channels: "5 0 3 7" becomes
// 5, 0, 0, 0, 7. On failure counts holds the channels read so far, so it is usable only after a
// return of 0. Blank text succeeds with no channels.
int parse_counts(const std::string& text, bool counted_zeroes, std::vector<uint32_t>* counts,
                 std::string* error) {
    counts->clear();
    const char* p = text.c_str();
    const char* end = p + text.size();
    bool expect_run = false;  // the word after a counted-zeroes 0
    while (true) {
        while (p < end && is_blank(*p)) ++p;
        if (p == end) break;
        const char* word = p;
        while (p < end && !is_blank(*p)) ++p;
        // Plain digits, the bulk of every file, are taken as they stand.
        uint64_t value = 0;
        // Nine digits are at most 999999999, which fits 32 bits, so no overflow check is needed.
        // Longer words, signs, points and exponents go on to classify, and so does a run length,
        // which has limits of its own.
        if (p - word <= 9 && std::all_of(word, p, [](char c) { return c >= '0' && c <= '9'; })) {
            for (const char* d = word; d < p; ++d) value = value * 10 + static_cast<unsigned>(*d - '0');
            if (!expect_run) {
                if (counted_zeroes && value == 0) {
                    expect_run = true;
                    continue;
                }
                if (counts->size() >= MAX_FILE_CHANNELS) {
                    *error = "channel " + std::to_string(counts->size()) + ": more than " +
                             std::to_string(MAX_FILE_CHANNELS) + " channels";
                    return -1;
                }
                counts->push_back(static_cast<uint32_t>(value));
                continue;
            }
        }
        const std::string token(word, p);
        const std::string where = "channel " + std::to_string(counts->size());
        const Word kind = classify(token, &value);
        if (kind == Word::NotNumber) {
            *error = where + ": \"" + token + "\" is not a count";
            return -1;
        }
        // This comes before the tests for negative and fractional counts, so a bad run length is
        // reported as such. Capping value first also keeps the addition below from wrapping when
        // classify has saturated it.
        if (expect_run) {
            if (kind != Word::Whole || value < 1 || value > MAX_FILE_CHANNELS) {
                *error = where + ": counted-zeroes run \"" + token + "\" is not a whole number of channels";
                return -1;
            }
            if (counts->size() + value > MAX_FILE_CHANNELS) {
                *error = where + ": more than " + std::to_string(MAX_FILE_CHANNELS) + " channels";
                return -1;
            }
            counts->insert(counts->end(), static_cast<std::size_t>(value), 0u);
            expect_run = false;
            continue;
        }
        if (kind == Word::Negative) {
            *error = where + ": negative count " + token;
            return -1;
        }
        if (kind == Word::Fraction) {
            *error = where + ": count " + token + " is not a whole number";
            return -1;
        }
        if (value > MAX_COUNT) {
            *error = where + ": count " + token + " is above " + std::to_string(MAX_COUNT);
            return -1;
        }
        // Zeros in another spelling, such as "0.0", "+0" or more than nine zeros, get here and
        // start a run just as a plain "0" does.
        if (counted_zeroes && value == 0) {
            expect_run = true;
            continue;
        }
        if (counts->size() >= MAX_FILE_CHANNELS) {
            *error = where + ": more than " + std::to_string(MAX_FILE_CHANNELS) + " channels";
            return -1;
        }
        counts->push_back(static_cast<uint32_t>(value));
    }
    if (expect_run) {
        *error = "channel " + std::to_string(counts->size()) + ": counted-zeroes 0 without its run length";
        return -1;
    }
    return 0;
}

int rebin(const std::vector<uint32_t>& in, int channels, std::vector<uint32_t>* out, std::string* error) {
    const u128 n = in.size(), m = static_cast<unsigned>(channels);
    out->assign(static_cast<std::size_t>(channels), 0u);
    if (n == 0 || channels <= 0) {
        *error = "no channels to re-bin";
        return -1;
    }
    // Input channel i spans [i m, (i + 1) m) and output channel j spans
    // [j n, (j + 1) n) on a common scale of n m units. m C(x) is exact:
    // m * (counts below channel i) + count_i * (x - i m).
    std::vector<u128> below(in.size() + 1, 0);
    for (std::size_t i = 0; i < in.size(); ++i) below[i + 1] = below[i] + in[i];
    // Gives the counts below position x, rounded down, taking the counts of an input channel as
    // spread evenly over its width. At the upper end of the scale x / m equals n, where there is
    // no channel left to share out, so the full total is returned.
    const auto floor_cumulative = [&](u128 x) -> u128 {
        const u128 i = x / m;
        if (i >= n) return below[in.size()];
        return (m * below[static_cast<std::size_t>(i)] + u128(in[static_cast<std::size_t>(i)]) * (x - i * m)) / m;
    };
    // Each output channel is the difference of two rounded cumulative values, so rounding errors
    // do not pile up and the outputs add up to the exact input total. One channel of 3 counts
    // split in two gives cumulative values 1 and 3, hence 1 and 2.
    u128 previous = 0;
    for (int j = 0; j < channels; ++j) {
        const u128 next = floor_cumulative(u128(j + 1) * n);
        const u128 value = next - previous;
        if (value > MAX_COUNT) {
            *error = "re-binned channel " + std::to_string(j) + " would hold more than " +
                     std::to_string(MAX_COUNT) + " counts";
            return -1;
        }
        (*out)[static_cast<std::size_t>(j)] = static_cast<uint32_t>(value);
        previous = next;
    }
    return 0;
}

}  // namespace spectrum_import
