// Gain interpolation: the plain copy, the 1.0 and 100000.0 runs at both ends,
// three-point quadratic interpolation (exact on quadratic counts), the
// negative-value rule and the 32-bit count combinations.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

#include "lsq/fit_steps.h"
#include "lsq/gain_point.h"
#include "lsq/lsq.h"

namespace {

using records::Spectrum;

std::unique_ptr<Spectrum> counts_of(int32_t (*count)(int index)) {
    auto s = std::make_unique<Spectrum>();
    for (int i = 0; i < records::SPECTRUM_CHANNELS; ++i) s->channel[i] = count(i);
    return s;
}

std::vector<float> corrected(double offset, double factor, const Spectrum& s, int channels) {
    std::vector<float> out(channels + 1, -7.0f);  // one guard element past the end
    EXPECT_EQ(lsq::gain(offset, factor, &s, out.data(), channels), 0);
    EXPECT_EQ(out[channels], -7.0f) << "written past the channel count";
    out.pop_back();
    return out;
}

TEST(GainInterpolation, FactorBelowOneThousandthIsThePlainCopy) {
    auto s = counts_of([](int i) { return static_cast<int32_t>(i * 37 % 101) - 20; });
    s->channel[1023] = 16777217;  // rounds to float
    for (double factor : {0.0, 0.000999, -1.0}) {
        SCOPED_TRACE(factor);
        const std::vector<float> out = corrected(0.0, factor, *s, 1024);
        for (int k = 0; k < 1024; ++k) ASSERT_EQ(out[k], static_cast<float>(s->channel[k])) << k;
    }
    // 0.001 itself already re-bins: its first output reads channel number
    // 1000, past the end of 512 channels.
    EXPECT_EQ(corrected(0.0, 0.001, *s, 512)[0], 100000.0f);
}

TEST(GainInterpolation, UnitFactorCopiesAllButTheEnds) {
    auto s = counts_of([](int i) { return i * 3 + 5; });
    const std::vector<float> out = corrected(0.0, 1.0, *s, 512);
    EXPECT_EQ(out[0], 1.0f);
    for (int k = 1; k <= 510; ++k) ASSERT_EQ(out[k], static_cast<float>(s->channel[k])) << k;
    EXPECT_EQ(out[511], 100000.0f);
}

// With offset 0.5 output k reads channel number k + 0.5, so x + 0.5 lands
// exactly on a whole number: output 0 is at the low run's edge (e = 1) and
// the last output exactly at the high run's (e = channel count); the rest
// interpolate halfway between two counts.
TEST(GainInterpolation, RunEdgesAtExactHalfChannels) {
    auto s = counts_of([](int i) { return 10 * (i + 1); });
    s->channel[64] = 5000;  // past the 64 channels: never read
    const std::vector<float> out = corrected(0.5, 1.0, *s, 64);
    EXPECT_EQ(out[0], 1.0f);
    for (int k = 1; k < 63; ++k) ASSERT_EQ(out[k], 10.0f * k + 5.0f) << k;
    EXPECT_EQ(out[63], 100000.0f);
}

// Counts that are a quadratic in the channel number n (count n^2 at index
// n - 1) are reproduced exactly by the interpolation, divided by the factor.
TEST(GainInterpolation, QuadraticCountsAreInterpolatedExactly) {
    auto s = counts_of([](int i) { return (i + 1) * (i + 1); });
    struct Case {
        double factor;
        int first;  // first interpolated output
        int last;   // last interpolated output
    };
    // factor 2: x = (k + 1) / 2 is a whole or half channel number;
    // factor 0.5: x = 2 (k + 1) reaches channel 1024 at output 511.
    for (const Case& c : {Case{2.0, 2, 1023}, Case{0.5, 0, 510}}) {
        SCOPED_TRACE(c.factor);
        const std::vector<float> out = corrected(0.0, c.factor, *s, 1024);
        for (int k = 0; k < c.first; ++k) EXPECT_EQ(out[k], 1.0f) << k;
        for (int k = c.first; k <= c.last; ++k) {
            const double x = (k + 1) / c.factor;
            ASSERT_EQ(out[k], static_cast<float>(x * x / c.factor)) << k;
        }
        for (int k = c.last + 1; k < 1024; ++k) ASSERT_EQ(out[k], 100000.0f) << k;
    }
}

TEST(GainInterpolation, HighRunStartsWhereTheSourceRoundsToTheLastChannel) {
    auto s = counts_of([](int) { return 50; });
    const std::vector<float> out = corrected(0.0, 0.94, *s, 512);
    // Output 479 reads channel number 510.6 (interpolated), 480 reads 511.7.
    EXPECT_FLOAT_EQ(out[479], 50.0f / 0.94f);
    for (int k = 480; k < 512; ++k) EXPECT_EQ(out[k], 100000.0f) << k;
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_FLOAT_EQ(out[1], 50.0f / 0.94f);  // channel number 2.13
}

// With offset 0.4 and factor 1 output k reads channel number k + 0.6: the
// nearest channel is k + 1 and t = -0.4.
TEST(GainInterpolation, ValueRules) {
    struct Case {
        const char* what;
        int32_t y0, y1, y2;  // counts at indices 9, 10, 11
        float expected;      // output 10
    };
    const Case cases[] = {
        // (100 x -0.4 + 0 + 100 x 0.16) / 2 = -12
        {"negative becomes 1.0", 0, 0, 100, 1.0f},
        {"exact zero stays", 0, 0, 0, 0.0f},
        // (2 x -0.4 + 2 x 3 + 2 x 0.16) / 2 = 2.76
        {"interpolated", 3, 3, 5, 2.76f},
        // y2 - y0 and y0 - 2 y1 + y2 wrap to -1 in 32 bits:
        // (0.4 + 0 - 0.16) / 2 = 0.12
        {"32-bit combinations wrap", std::numeric_limits<int32_t>::min(), 0,
         std::numeric_limits<int32_t>::max(), 0.12f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto s = counts_of([](int) { return 0; });
        s->channel[9] = c.y0;
        s->channel[10] = c.y1;
        s->channel[11] = c.y2;
        const std::vector<float> out = corrected(0.4, 1.0, *s, 64);
        if (c.expected == 0.0f || c.expected == 1.0f) {
            EXPECT_EQ(out[10], c.expected);
        } else {
            EXPECT_FLOAT_EQ(out[10], c.expected);
        }
    }
}

TEST(GainInterpolation, WholeRangeInTheEndRuns) {
    auto s = counts_of([](int) { return 9; });
    struct Case {
        double factor;
        int channels;
        float value;
    };
    const Case cases[] = {
        {1e6, 1024, 1.0f},       // every source position below channel 2
        {0.001, 512, 100000.0f}, // every source position past the end
        {1.0, 1, 1.0f},          // one channel: channel number 1 is the low run
        {1.0, 2, 100000.0f},     // second output reads the last channel
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.factor);
        const std::vector<float> out = corrected(0.0, c.factor, *s, c.channels);
        EXPECT_EQ(out.back(), c.value);
        for (float v : out) EXPECT_TRUE(v == 1.0f || v == 100000.0f);
    }
}

// The fit's batched correction at a set of output channels gives the bits of
// the channel-by-channel one, for the search's factors and for factors that
// put rows into either end run, on counts with extreme values that wrap.
TEST(GainInterpolation, BatchedChannelsMatchSingleChannels) {
    auto s = counts_of([](int i) {
        if (i % 97 == 5) return std::numeric_limits<int32_t>::max();
        if (i % 89 == 7) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>((i * 7919) % 2003) - 300;
    });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int channels : {512, 1024, 3}) {
        std::vector<double> number;
        for (int k = 0; k < channels; ++k) number.push_back(k + 1);
        for (int k = channels - 1; k >= 0; k -= 3) number.push_back(k + 1);  // repeated rows, any order
        const int count = static_cast<int>(number.size());
        std::vector<double> x(count), numerator(count), out(count);
        std::vector<float> fixed(count);
        for (double factor : {0.94, 0.9424, 1.0, 1.0576, 1.06, 0.001, 0.3, 7.5, nan}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, factor " << factor);
            lsq::gain_points(factor, s->channel, channels, number.data(), count, x.data(), numerator.data(),
                             fixed.data(), out.data());
            for (int r = 0; r < count; ++r) {
                const int k = static_cast<int>(number[r]) - 1;
                const float single = lsq::gain_point(0.0, factor, s->channel, channels, k);
                ASSERT_EQ(std::bit_cast<uint64_t>(out[r]), std::bit_cast<uint64_t>(static_cast<double>(single)))
                    << "channel " << k;
            }
        }
    }
}

// The probe's whole-spectrum correction, four channels side by side, gives
// gain's bits for every channel count (those that leave a tail of one to
// three channels among them), factors into either end run, the plain copy
// below 0.001 and not-a-number, on counts with extreme values that wrap.
TEST(GainInterpolation, SpectrumFourChannelsAtATimeMatchesGain) {
    auto s = counts_of([](int i) {
        if (i % 97 == 5) return std::numeric_limits<int32_t>::max();
        if (i % 89 == 7) return std::numeric_limits<int32_t>::min();
        return static_cast<int32_t>((i * 7919) % 2003) - 300;
    });
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int channels : {1, 3, 4, 5, 282, 511, 512, 1023, 1024}) {
        for (double factor : {0.94, 0.9424, 1.0, 1.0576, 1.06, 0.001, 0.0005, 0.3, 7.5, nan}) {
            SCOPED_TRACE(testing::Message() << channels << " channels, factor " << factor);
            std::vector<float> expected(channels), fast(channels);
            lsq::gain(0.0, factor, s.get(), expected.data(), channels);
            lsq::fit::gain_spectrum(factor, s->channel, channels, fast.data());
            for (int k = 0; k < channels; ++k)
                ASSERT_EQ(std::bit_cast<uint32_t>(fast[k]), std::bit_cast<uint32_t>(expected[k])) << "channel " << k;
        }
    }
}

}  // namespace
