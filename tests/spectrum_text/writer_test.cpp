// The spectrum file writer against the C library's own prints of the same
// values: the times with "%lld" or "%llu", the counts with "%u", the trailer
// with "%f", the generator's position line with "%.8f %.8f %.2f".
#include <gtest/gtest.h>

#include <cstdarg>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "spectrum_text/spectrum_text.h"

namespace {

using spectrum_text::BODY_MAX;
using spectrum_text::Position;
using spectrum_text::SPECTRUM_CHANNELS;

// The attribute stands on a separate declaration because GCC does not take it there on a
// definition. It has the compiler check the arguments against the format string, so a 64-bit value
// passed for "%u" draws a warning.
std::string printed(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string printed(const char* format, ...) {
    va_list args, again;
    va_start(args, format);
    // The first vsnprintf uses up args while it measures, so the printing pass needs a copy taken
    // before it.
    va_copy(again, args);
    const int n = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    // vsnprintf ends its output with a null character, which needs a byte beyond the n counted;
    // the last resize drops it again.
    std::string text(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(text.data(), text.size(), format, again);
    va_end(again);
    text.resize(static_cast<std::size_t>(n));
    return text;
}

std::string reference_counts_and_trailer(const std::vector<uint32_t>& channel) {
    std::string text;
    for (const uint32_t c : channel) text += printed("%u\n", c);
    return text + printed("%f\n%f\n%f\n%f", 0.0, 0.0, 0.0, 0.0);
}

// Every count length from one to ten digits at both ends of its range, and
// the limits of the signed and unsigned 32-bit ranges.
std::vector<uint32_t> edge_channels() {
    // These limits come first, so they fill channels 0 to 4.
    std::vector<uint32_t> edges = {0u, 4294967295u, 2147483647u, 2147483648u, 4294967294u};
    uint32_t power = 1;
    // power runs 1, 10, 100 and so on, and each round adds the least and the greatest number of
    // that length: 1 and 9, then 10 and 99. The tenth round adds 1000000000 alone, since ten nines
    // do not fit in 32 bits; 4294967295 above is the top of that length.
    for (int digits = 1; digits <= 10; ++digits) {
        edges.push_back(power);
        if (digits < 10) {
            edges.push_back(power * 10u - 1u);
            power *= 10u;
        }
    }
    std::vector<uint32_t> channel(SPECTRUM_CHANNELS);
    // The 24 edges are followed by scattered values of many lengths. The product is unsigned and
    // wraps at 32 bits, and k % 32 keeps the shift below the width of the type: channel 32 keeps
    // all its bits, channel 63 just the top one.
    for (int k = 0; k < SPECTRUM_CHANNELS; ++k)
        channel[k] = k < static_cast<int>(edges.size()) ? edges[k] : static_cast<uint32_t>(k * 2654435761u >> (k % 32));
    return channel;
}

TEST(SpectrumTextBody, SignedTimesAsPrintfPrintsThem) {
    const std::vector<uint32_t> channel = edge_channels();
    // The second time may be smaller than the first or negative: the writer is held to printing
    // the numbers, not to judging them.
    const int64_t times[][2] = {{0, 0},
                                {1000000, 1003000},
                                {2000000, 2000000},
                                {-1, -1000000},
                                {INT64_MAX, INT64_MIN},
                                {INT64_MIN, 4294967296000000LL}};
    for (const auto& t : times) {
        SCOPED_TRACE(std::to_string(t[0]) + " " + std::to_string(t[1]));
        const std::string expected =
            printed("%lld\n%lld\n", static_cast<long long>(t[0]), static_cast<long long>(t[1])) +
            reference_counts_and_trailer(channel);

        // Formatting must stay within BODY_MAX: a guard beyond it stays put.
        std::vector<char> text(BODY_MAX + 64, '#');
        const std::size_t size = spectrum_text::format_body(t[0], t[1], channel.data(), text.data());
        // Stops the test before a string is built from a size that could reach past the buffer.
        ASSERT_LE(size, BODY_MAX);
        EXPECT_EQ(std::string(text.data(), size), expected);
        EXPECT_EQ(std::string(text.data() + BODY_MAX, 64), std::string(64, '#'));

        // The append form must keep what the string already holds and add the same bytes as the
        // form above.
        std::string appended = "before";
        spectrum_text::append_body(&appended, t[0], t[1], channel.data());
        EXPECT_EQ(appended, "before" + expected);
    }
}

TEST(SpectrumTextBody, UnsignedTimesAsPrintfPrintsThem) {
    const std::vector<uint32_t> channel = edge_channels();
    // Values above INT64_MAX tell the unsigned form from the signed one: UINT64_MAX taken as
    // signed would print as -1.
    const uint64_t times[][2] = {{0, 0},
                                 {1000000, 1000000 + 12345},
                                 {UINT64_MAX, 9223372036854775808ULL},
                                 {9223372036854775807ULL, 1}};
    for (const auto& t : times) {
        SCOPED_TRACE(std::to_string(t[0]) + " " + std::to_string(t[1]));
        const std::string expected =
            printed("%llu\n%llu\n", static_cast<unsigned long long>(t[0]), static_cast<unsigned long long>(t[1])) +
            reference_counts_and_trailer(channel);
        std::vector<char> text(BODY_MAX);
        EXPECT_EQ(std::string(text.data(),
                              spectrum_text::format_body_unsigned(t[0], t[1], channel.data(), text.data())),
                  expected);
        std::string appended = "x";
        spectrum_text::append_body_unsigned(&appended, t[0], t[1], channel.data());
        EXPECT_EQ(appended, "x" + expected);
    }
}

// The longest body there is fills BODY_MAX exactly: the room is neither
// short nor merely generous by accident.
TEST(SpectrumTextBody, LongestBodyFillsTheRoomExactly) {
    // Ten digits and a line feed make 11 bytes a channel. INT64_MIN has 19 digits and a sign,
    // UINT64_MAX has 20 digits, so both forms come to the same length.
    const std::vector<uint32_t> channel(SPECTRUM_CHANNELS, 4294967295u);
    std::vector<char> text(BODY_MAX);
    EXPECT_EQ(spectrum_text::format_body(INT64_MIN, INT64_MIN, channel.data(), text.data()), BODY_MAX);
    EXPECT_EQ(spectrum_text::format_body_unsigned(UINT64_MAX, UINT64_MAX, channel.data(), text.data()), BODY_MAX);
}

TEST(SpectrumTextBody, StreamGetsTheBodyAndReportsAWriteError) {
    const std::vector<uint32_t> channel = edge_channels();
    std::FILE* f = std::tmpfile();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(spectrum_text::write_body(f, 6000000, 4294967296000000LL, channel.data()), 0);
    // One byte more than the longest body, so a stream that held too much would show up as a
    // longer text.
    std::string written(BODY_MAX + 1, '\0');
    // A stream open for both needs a repositioning between writing and reading; this also flushes
    // the body to the file.
    std::rewind(f);
    written.resize(std::fread(written.data(), 1, written.size(), f));
    std::fclose(f);
    EXPECT_EQ(written, printed("%lld\n%lld\n", 6000000LL, 4294967296000000LL) + reference_counts_and_trailer(channel));

    // Each write to /dev/full fails with ENOSPC. The skip comes last, so the checks above have run
    // even where the device is missing.
    std::FILE* full = std::fopen("/dev/full", "w");
    if (full == nullptr) GTEST_SKIP() << "no /dev/full on this machine";
    // Without a buffer the error arises inside write_body; a buffered stream could hold the bytes
    // back until fclose.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_EQ(spectrum_text::write_body(full, 1, 1, channel.data()), -1);
    std::fclose(full);
}

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();

TEST(SpectrumTextPosition, FixedLineAsPrintfPrintsIt) {
    // The halves show why printf is the judge: 0.005 is stored slightly above its decimal value,
    // so "%.2f" gives 0.01 and not a tie.
    const Position positions[] = {
        {50.1, 14.4, 230},
        {-33.123456789, -70.5000000049, -12.345},  // negatives, rounding at the last digit
        {0.000000005, -0.000000005, 0.005},       // halves that are not exact in binary
        {-0.0, 0.0, -0.0},
        {NaN, -NaN, NaN},
        {INF, -INF, 1e6},
        {1e300, -1.7976931348623157e308, 1e200},  // hundreds of digits
    };
    for (const Position& p : positions) {
        const std::string expected = printed("\n%.8f %.8f %.2f\n", p.latitude, p.longitude, p.altitude);
        // 1e300 prints 301 digits before its point, so the trace shows just the start.
        SCOPED_TRACE(expected.substr(0, 60));
        // The trailer of a body ends without a line feed, so the position line brings its own in
        // front.
        std::string line = "0.000000";
        spectrum_text::append_fixed_position(&line, p);
        EXPECT_EQ(line, "0.000000" + expected);
    }
}

TEST(SpectrumTextPosition, ShortestLineReadsBackExactly) {
    struct Case {
        Position position;
        const char* expected;
    };
    // The expected texts are the fewest digits that give the same double: 0.1 + 0.2 needs 17,
    // while the smallest positive double needs just "5e-324".
    const Case cases[] = {
        {{50.1, 14.4, 230}, "\n50.1 14.4 230\n"},
        {{-33.8688, -151.20929999999998, -0.5}, "\n-33.8688 -151.20929999999998 -0.5\n"},
        {{0.1 + 0.2, 1e-7, 1e300}, "\n0.30000000000000004 1e-07 1e+300\n"},
        {{-0.0, 0.0, 4.9406564584124654e-324}, "\n-0 0 5e-324\n"},
        {{NaN, -NaN, INF}, "\nnan -nan inf\n"},
        {{-INF, 1, 2}, "\n-inf 1 2\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string line = "x";
        spectrum_text::append_shortest_position(&line, c.position);
        EXPECT_EQ(line, std::string("x") + c.expected);

        // Read back as glibc's "%lf" reads it: the same doubles, bit for bit.
        const double* value[3] = {&c.position.latitude, &c.position.longitude, &c.position.altitude};
        // Starts after the "x". strtod skips the line feed and the spaces itself, and each end is
        // the start of the next number.
        char* p = line.data() + 1;
        for (const double* v : value) {
            char* end = nullptr;
            const double back = std::strtod(p, &end);
            // strtod leaves end at p when it finds no number.
            ASSERT_NE(end, p);
            // NaN is unequal to itself and its other bits may change on the way, so it is tested
            // by kind. The rest are compared as bytes, which tells -0 from 0 where == would not.
            if (std::isnan(*v))
                EXPECT_TRUE(std::isnan(back));
            else
                EXPECT_EQ(std::memcmp(&back, v, sizeof back), 0) << back;
            p = end;
        }
    }
}

}  // namespace
