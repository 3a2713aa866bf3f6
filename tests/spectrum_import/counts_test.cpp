// Count lists, durations and re-binning of the spectrum import.
#include <gtest/gtest.h>

#include <numeric>

#include "spectrum_import/spectrum_import.h"

namespace {

using spectrum_import::parse_counts;
using spectrum_import::parse_duration_us;
using spectrum_import::rebin;

// Fields add up before the result is given in microseconds: PT1H2M3.25S is 3600 + 120 + 3.25 =
// 3723.25 seconds. A fraction is allowed on hours as well, so PT0.1H is 360 seconds, and white
// space around the text is ignored.
TEST(ImportDuration, IsoDurationsToMicroseconds) {
    const struct {
        const char* text;
        uint64_t us;
    } cases[] = {
        {"PT3600S", 3600000000ull},
        {" PT3602.000S\n", 3602000000ull},
        {"PT1H2M3.25S", 3723250000ull},
        {"P1DT0.5S", 86400500000ull},
        {"PT0.1H", 360000000ull},
        {"PT0.0000005S", 1},  // half a microsecond rounds up
        {"PT0.0000004999S", 0},
        {"PT259200S", 259200000000ull},  // beyond 32 bits
    };
    for (const auto& c : cases) {
        uint64_t us = 99;
        std::string error;
        EXPECT_EQ(parse_duration_us(c.text, &us, &error), 0) << c.text << ": " << error;
        EXPECT_EQ(us, c.us) << c.text;
    }
    // These cover a missing P, no field at all, years and months, hours without the T, a sign, a
    // unit without digits, digits without a unit, a second decimal point and a repeated T.
    for (const char* bad : {"3600", "PT", "P", "P1Y", "P1M", "P1H", "PT-5S", "PTS", "PT1S2", "PT1.2.3S", "PT1STT"}) {
        // No good case gives 99, so finding it afterwards proves that a refused text leaves the
        // output alone.
        uint64_t us = 99;
        std::string error;
        EXPECT_EQ(parse_duration_us(bad, &us, &error), -1) << bad;
        EXPECT_EQ(us, 99u) << bad;
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

// With counted zeroes, a zero is followed by the length of its run: "5 0 3 7" means 5, three
// zeroes, 7. The zero and the length may be written as reals, as in "0.0 1.0E0". Without the flag
// each zero stands for one channel.
TEST(ImportCounts, PlainAndCountedZeroes) {
    const struct {
        const char* text;
        bool counted_zeroes;
        std::vector<uint32_t> counts;
    } cases[] = {
        {"1 2\n 3\t4", false, {1, 2, 3, 4}},
        {"0 0 5", false, {0, 0, 5}},
        {"1.0E2 7.000 2147483647", false, {100, 7, 2147483647u}},
        {"-0 +3 12.50e1 125000e-3 0.0e5", false, {0, 3, 125, 125, 0}},
        {"5 0 3 7", true, {5, 0, 0, 0, 7}},
        {"0 2 9 0.0 1.0E0", true, {0, 0, 9, 0}},
        {"", false, {}},
    };
    for (const auto& c : cases) {
        // The old 42 must disappear: the parser replaces the list and does not append, even for
        // empty text.
        std::vector<uint32_t> counts{42};
        std::string error;
        EXPECT_EQ(parse_counts(c.text, c.counted_zeroes, &counts, &error), 0) << c.text << ": " << error;
        EXPECT_EQ(counts, c.counts) << c.text;
    }
}

// Channels are numbered from 0 and count expanded channels, not words: in "1 0 2 3 0" the run
// fills channels 1 and 2, so the last zero is channel 4. The digits themselves decide what is
// whole, because 1.0000000000000001 would round to 1 as a double.
TEST(ImportCounts, RefusedCountsNameTheChannel) {
    const struct {
        const char* text;
        bool counted_zeroes;
        const char* message;
    } cases[] = {
        {"1 2 -3", false, "channel 2: negative count -3"},
        {"4 2.5", false, "channel 1: count 2.5 is not a whole number"},
        {"4 x7", false, "channel 1: \"x7\" is not a count"},
        {"4 nan", false, "channel 1: \"nan\" is not a count"},
        {"4 0x10", false, "channel 1: \"0x10\" is not a count"},
        {"4 inf", false, "channel 1: \"inf\" is not a count"},
        {"4 1e", false, "channel 1: \"1e\" is not a count"},
        {"4 1.0000000000000001", false, "channel 1: count 1.0000000000000001 is not a whole number"},
        {"4 5E-1", false, "channel 1: count 5E-1 is not a whole number"},
        {"4 1e30", false, "channel 1: count 1e30 is above 2147483647"},
        {"2147483648", false, "channel 0: count 2147483648 is above 2147483647"},
        {"1 0 2 3 0", true, "channel 4: counted-zeroes 0 without its run length"},
        {"1 0 2.5", true, "channel 1: counted-zeroes run \"2.5\""},
        {"1 0 -2", true, "channel 1: counted-zeroes run \"-2\""},
        {"0 4294967296", true, "channel 0: counted-zeroes run"},
    };
    for (const auto& c : cases) {
        std::vector<uint32_t> counts;
        std::string error;
        EXPECT_EQ(parse_counts(c.text, c.counted_zeroes, &counts, &error), -1) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
    }
}

// Counts of a rough spectrum shape, some large, some zero.
std::vector<uint32_t> shaped(std::size_t n) {
    std::vector<uint32_t> counts(n);
    uint32_t state = 12345;
    for (std::size_t i = 0; i < n; ++i) {
        // Unsigned arithmetic wraps modulo 2^32, and with the fixed seed each run of the tests
        // sees the same counts.
        state = state * 1103515245u + 12345u;
        // Each 17th channel is zero, the first eighth of the channels goes up to 99999 and the
        // rest up to 49. The shift drops the low bits, which repeat quickly in this kind of
        // generator.
        counts[i] = (i % 17 == 0) ? 0 : (state >> 8) % (i < n / 8 ? 100000u : 50u);
    }
    return counts;
}

uint64_t total(const std::vector<uint32_t>& counts) {
    // The start value sets the type of the sum, so the total is added up in 64 bits.
    return std::accumulate(counts.begin(), counts.end(), uint64_t{0});
}

// Sizes such as 1000 or 1025 put output edges inside input channels, so counts must be split.
// Rounding each share by itself could gain or lose counts; the total may not change by even one.
TEST(ImportRebin, KeepsTheTotalFromOneTo16384Channels) {
    for (const std::size_t n : {1u, 3u, 100u, 512u, 1000u, 1023u, 1024u, 1025u, 2048u, 4096u, 16384u}) {
        const std::vector<uint32_t> in = shaped(n);
        std::vector<uint32_t> out;
        std::string error;
        ASSERT_EQ(rebin(in, 1024, &out, &error), 0) << n << ": " << error;
        ASSERT_EQ(out.size(), 1024u);
        EXPECT_EQ(total(out), total(in)) << n << " channels";
        if (n == 1024) {
            EXPECT_EQ(out, in);
        }
    }
}

TEST(ImportRebin, AlignedEdgesGiveExactSumsAndHalves) {
    // 2048 channels: each output channel is exactly two input channels.
    const std::vector<uint32_t> fine = shaped(2048);
    std::vector<uint32_t> out;
    std::string error;
    ASSERT_EQ(rebin(fine, 1024, &out, &error), 0);
    for (int j = 0; j < 1024; ++j) ASSERT_EQ(out[j], fine[2 * j] + fine[2 * j + 1]) << j;

    // 512 channels of even counts: each splits into two equal halves.
    std::vector<uint32_t> coarse = shaped(512);
    // Doubling makes each count even, so that both halves are whole numbers.
    for (uint32_t& c : coarse) c *= 2;
    ASSERT_EQ(rebin(coarse, 1024, &out, &error), 0);
    for (int j = 0; j < 1024; ++j) ASSERT_EQ(out[j], coarse[j / 2] / 2) << j;

    // An odd count puts its spare count where the cumulative count crosses
    // a whole number: in the upper half.
    ASSERT_EQ(rebin({3, 1}, 4, &out, &error), 0);
    EXPECT_EQ(out, (std::vector<uint32_t>{1, 2, 0, 1}));
}

// Input channels 10 and 11 both fall into output channel 5. Each is below 2147483647, but their
// sum of 4000000000 is not. It would still fit in uint32_t, so the limit has to be tested for;
// waiting for a wrap would miss it.
TEST(ImportRebin, RefusesAChannelBeyondTheCountLimit) {
    std::vector<uint32_t> in(2048, 0);
    in[10] = 2000000000u;
    in[11] = 2000000000u;
    std::vector<uint32_t> out;
    std::string error;
    EXPECT_EQ(rebin(in, 1024, &out, &error), -1);
    EXPECT_NE(error.find("re-binned channel 5"), std::string::npos) << error;
}

}  // namespace
