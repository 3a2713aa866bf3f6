// Channel compression: the graded and the pair scheme on whole spectra, and
// the tables that map region bounds onto the compressed scales.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

#include "lsq/lsq.h"
#include "tests/support/test_support.h"

namespace {

// Both compressions work in place on a buffer of N channels, so the tests also check that the
// unused tail comes out as zero.
constexpr int N = records::SPECTRUM_CHANNELS;

TEST(ChannelCompression, GradedWidthsOfOnes) {
    std::vector<int32_t> c = test_support::channels_of<int32_t>([](int) { return 1; });
    EXPECT_EQ(lsq::compress_to_graded_widths(c.data()), 0);
    int64_t total = 0;
    for (int k = 0; k < N; ++k) {
        // The widths use up the spectrum exactly: 36 * 1 + 116 * 2 + 71 * 4 + 59 * 8 = 1024, which
        // leaves 282 compressed channels.
        const int32_t expected = k < 36 ? 1 : k < 152 ? 2 : k < 223 ? 4 : k < 282 ? 8 : 0;
        ASSERT_EQ(c[k], expected) << k;
        total += c[k];
    }
    EXPECT_EQ(total, N);
}

TEST(ChannelCompression, GradedWidthsSumTheRightInputs) {
    std::vector<int32_t> c = test_support::channels_of<int32_t>([](int i) { return i; });
    lsq::compress_to_graded_widths(c.data());
    EXPECT_EQ(c[35], 35);
    EXPECT_EQ(c[36], 36 + 37);
    // Two-wide channel k starts at input 36 + 2 * (k - 36), so 151 starts at 266 and the four-wide
    // ones begin at 268.
    EXPECT_EQ(c[151], 266 + 267);
    EXPECT_EQ(c[152], 268 + 269 + 270 + 271);
    EXPECT_EQ(c[222], 548 + 549 + 550 + 551);
    // Eight inputs from 552 on: 8 * 552 plus the offsets 0 + 1 + ... + 7 = 28.
    EXPECT_EQ(c[223], 552 * 8 + 28);
    EXPECT_EQ(c[281], 1016 * 8 + 28);
    EXPECT_EQ(c[282], 0);
}

// Every bound n in 1..1024 maps to the compressed channel that holds input
// channel n - 1.
TEST(ChannelCompression, GradedBoundIsTheChannelHoldingTheInputBeforeIt) {
    for (int n = 1; n <= N; ++n) {
        std::vector<int32_t> c(N, 0);
        c[n - 1] = 1;
        lsq::compress_to_graded_widths(c.data());
        // Stays -1 if the single count was lost, which no expected bound matches.
        int holder = -1;
        for (int k = 0; k < N; ++k)
            if (c[k] == 1) holder = k;
        ASSERT_EQ(lsq::graded_scale_bound(n), holder) << n;
    }
}

TEST(ChannelCompression, GradedBoundTable) {
    // Rows sit on both sides of each width change; a bound outside 1..1024, zero and negatives
    // included, gives the last channel, 281.
    const int table[][2] = {
        {1, 0},      {36, 35},    {37, 36},    {38, 36},   {39, 37},  {268, 151},
        {269, 152},  {272, 152},  {273, 153},  {552, 222}, {553, 223}, {560, 223},
        {561, 224},  {1024, 281}, {0, 281},    {-5, 281},  {1025, 281},
        {std::numeric_limits<int>::min(), 281}, {std::numeric_limits<int>::max(), 281},
    };
    for (const auto& row : table) EXPECT_EQ(lsq::graded_scale_bound(row[0]), row[1]) << row[0];
}

TEST(ChannelCompression, PairsOfCounts) {
    std::vector<int32_t> c = test_support::channels_of<int32_t>([](int i) { return i; });
    EXPECT_EQ(lsq::compress_to_pairs(c.data()), 0);
    // Inputs 2k and 2k + 1 add up to 4k + 1.
    for (int k = 0; k < 512; ++k) ASSERT_EQ(c[k], 4 * k + 1) << k;
    for (int k = 512; k < N; ++k) ASSERT_EQ(c[k], 0) << k;
}

TEST(ChannelCompression, SumsWrapInThirtyTwoBits) {
    std::vector<int32_t> c(N, 0);
    c[0] = std::numeric_limits<int32_t>::max();
    c[1] = 1;
    // Graded channels 0 and 1 are one input wide and add nothing, so the overflow needs 36 and 37,
    // the first summed pair.
    c[36] = std::numeric_limits<int32_t>::max();
    c[37] = 2;
    // Copied first, because compressing overwrites its input.
    std::vector<int32_t> pairs = c;
    lsq::compress_to_pairs(pairs.data());
    EXPECT_EQ(pairs[0], std::numeric_limits<int32_t>::min());
    lsq::compress_to_graded_widths(c.data());
    EXPECT_EQ(c[36], std::numeric_limits<int32_t>::min() + 1);
}

// Half the bound, halves rounded away from zero.
TEST(ChannelCompression, PairBoundTable) {
    // The largest int is odd, so its half rounds up to 1073741824; adding 1 before halving would
    // overflow an int there.
    const int table[][2] = {
        {0, 0},      {1, 1},       {2, 1},     {3, 2},     {100, 50}, {101, 51}, {103, 52},
        {1022, 511}, {1023, 512},  {-1, -1},   {-2, -1},   {-3, -2},
        {std::numeric_limits<int>::max(), 1073741824}, {std::numeric_limits<int>::min(), -1073741824},
    };
    for (const auto& row : table) EXPECT_EQ(lsq::pair_scale_bound(row[0]), row[1]) << row[0];
}

}  // namespace
