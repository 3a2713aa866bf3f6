// The assay processor's spectrum-file reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>

#include "assay/assay.h"
#include "tests/assay/test_support.h"
#include "tests/support/test_support.h"

namespace {

using records::AssaySample;

// A spectrum file in the convertor's layout; channel i holds first + i.
std::string spectrum_text(const std::string& live, const std::string& real, int first = 0,
                          const char* line_break = "\n") {
    // The text is the two times, then one count per channel, then four trailer values. That order
    // is the only thing that tells the reader which number is which.
    std::string text = live + line_break + real + line_break;
    for (int i = 0; i < records::SPECTRUM_CHANNELS; ++i) text += std::to_string(first + i) + line_break;
    // The last trailer value has no line break after it, so a caller that appends text has to
    // start with one.
    text += std::string("0.000000") + line_break + "0.000000" + line_break + "0.000000" + line_break + "0.000000";
    return text;
}

// A record that looks used: its times (77, 78) and counts (9) differ from every value the tests
// expect from a file, so a leftover can be told from a value that was read.
std::unique_ptr<AssaySample> filled_sample() {
    auto sample = std::make_unique<AssaySample>();
    sample->weightF = 2.5f;
    sample->spectrum.live_time = 77;
    sample->spectrum.real_time = 78;
    for (int i = 0; i < records::SPECTRUM_CHANNELS; ++i) sample->spectrum.channel[i] = 9;
    // 2.5 and 1.25 are exact in binary, which lets the tests compare these floats with plain
    // equality.
    sample->gain = 1.25f;
    return sample;
}

// The file counts in millionths of a second and the fraction is dropped, not rounded: 1999999
// becomes 1.
TEST(AssayReadSample, TimesBecomeWholeSeconds) {
    const struct {
        const char* live;
        const char* real;
        // 64 bits are needed here: the saturated row expects 18446744073709, far beyond a 32-bit
        // count.
        uint64_t live_s;
        uint64_t real_s;
    } cases[] = {
        {"2000000", "2000000", 2, 2},
        {"999999", "1999999", 0, 1},
        {"0", "1000000", 0, 1},
        // Times past 32 bits are read whole: 72 hours of live time.
        {"259200000000", "259202000000", 259200, 259202},
        {"4294967296", "4294967295", 4294, 4294},
        // Past 64 bits the value saturates at 2^64-1; its double quotient truncates.
        {"99999999999999999999999", "18446744073709551615", 18446744073709ull, 18446744073709ull},
    };
    test_support::ScratchDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file("s.spc");
        test_support::write_file(path, spectrum_text(c.live, c.real));
        // A new record for each case. The second and third rows both expect 0 and 1, so a reused
        // record could hide a read that stored nothing.
        auto sample = filled_sample();
        ASSERT_EQ(assay::read_sample(path, sample.get()), 1) << c.live;
        EXPECT_EQ(sample->spectrum.live_time, c.live_s) << c.live;
        EXPECT_EQ(sample->spectrum.real_time, c.real_s) << c.real;
    }
}

TEST(AssayReadSample, ChannelsAreSignedAndSaturate) {
    test_support::ScratchDir dir;
    const std::string path = dir.file("s.spc");
    // These are the two times and channels 0 to 5, parted by spaces instead of line breaks. The
    // last count, 4294967293, is 2^32 - 3: keeping only its low 32 bits would give -3, while
    // saturation gives 2147483647.
    std::string text = "1000000 1000000 -3 2147483647 2147483648 -2147483648 -99999999999 4294967293";
    // Starts at 6 because the text above already holds six counts; from here on each channel holds
    // its own number.
    for (int i = 6; i < records::SPECTRUM_CHANNELS; ++i) {
        text += ' ';
        text += std::to_string(i);
    }
    text += " 0 0 0 0";
    test_support::write_file(path, text);
    auto sample = filled_sample();
    ASSERT_EQ(assay::read_sample(path, sample.get()), 1);
    const int32_t expected[] = {-3, 2147483647, 2147483647, std::numeric_limits<int32_t>::min(),
                                std::numeric_limits<int32_t>::min(), 2147483647, 6};
    // Index 6 is the first ordinary count after the extremes, so it shows that none of them
    // shifted the channels behind it.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(sample->spectrum.channel[i], expected[i]) << i;
    EXPECT_EQ(sample->spectrum.channel[1023], 1023);
    // The reader fills only the spectrum.
    EXPECT_EQ(sample->weightF, 2.5f);
    EXPECT_EQ(sample->gain, 1.25f);
}

TEST(AssayReadSample, CrLfFileAndConvertorLayoutReadAlike) {
    test_support::ScratchDir dir;
    test_support::write_file(dir.file("lf.spc"), spectrum_text("3000000", "3100000", 5));
    test_support::write_file(dir.file("crlf.spc"), spectrum_text("3000000", "3100000", 5, "\r\n"));
    auto lf = filled_sample();
    auto crlf = filled_sample();
    ASSERT_EQ(assay::read_sample(dir.file("lf.spc"), lf.get()), 1);
    ASSERT_EQ(assay::read_sample(dir.file("crlf.spc"), crlf.get()), 1);
    // Compares both times and all channels at once. It would also pass if both files were misread
    // in the same way, hence the fixed values below.
    EXPECT_EQ(std::memcmp(&lf->spectrum, &crlf->spectrum, sizeof lf->spectrum), 0);
    EXPECT_EQ(lf->spectrum.live_time, 3u);
    // The counts start at 5, so the last channel holds 5 + 1023.
    EXPECT_EQ(lf->spectrum.channel[1023], 1028);
}

TEST(AssayReadSample, UnopenablePathLeavesSampleUnchanged) {
    test_support::ScratchDir dir;
    // On POSIX systems a folder can often be opened for reading and fails only at the first read,
    // so it is a case of its own beside the missing file.
    test_support::make_dir(dir.file("folder.spc"));
    for (const std::string& path : {dir.file("missing.spc"), dir.file("folder.spc"), std::string()}) {
        auto sample = filled_sample();
        EXPECT_EQ(assay::read_sample(path, sample.get()), 0) << path;
        // 77 and 9 come from filled_sample; a reader that cleared the record before it had the
        // file open would fail here.
        EXPECT_EQ(sample->spectrum.live_time, 77u) << path;
        EXPECT_EQ(sample->spectrum.channel[500], 9) << path;
    }
}

// A file that opens gives 1 even when it is empty; damage shows only in the completeness flag and
// the warning.
TEST(AssayReadSample, ShortOrDamagedFileReadsMissingValuesAsZeroWithOneWarning) {
    const struct {
        const char* text;
        uint64_t live_s;
        uint64_t real_s;
        int32_t channel0;
        int32_t channel1;
    } cases[] = {
        {"", 0, 0, 0, 0},
        {"5000000", 5, 0, 0, 0},
        {"5000000 6000000 4 5", 5, 6, 4, 5},
        {"5000000 6000000 4 x 6", 5, 6, 4, 0},
        // A lone sign is consumed by its failed read: one channel is lost,
        // the next count stays the next channel.
        {"5000000 6000000 - 5", 5, 6, 0, 5},
        // "%lu%lu" is one scan: after its first time fails, the second is
        // not read, and the next value is channel 0.
        {"- 5000000 4 5", 0, 0, 5000000, 4},
    };
    test_support::ScratchDir dir;
    const std::string path = dir.file("short.spc");
    for (const auto& c : cases) {
        test_support::write_file(path, c.text);
        auto sample = filled_sample();
        assay_test::CollectedWarnings warnings;
        // Starts as the opposite of the expected value, so the check proves that the reader set
        // it.
        bool complete = true;
        ASSERT_EQ(assay::read_sample(path, sample.get(), &warnings.channel, &complete), 1) << c.text;
        EXPECT_FALSE(complete) << c.text;
        const std::string err = warnings.text();
        EXPECT_EQ(sample->spectrum.live_time, c.live_s) << c.text;
        EXPECT_EQ(sample->spectrum.real_time, c.real_s) << c.text;
        EXPECT_EQ(sample->spectrum.channel[0], c.channel0) << c.text;
        EXPECT_EQ(sample->spectrum.channel[1], c.channel1) << c.text;
        // No count of an earlier spectrum survives in the record.
        EXPECT_EQ(sample->spectrum.channel[1023], 0) << c.text;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        // Each of these texts lacks over a thousand values, yet the reader must sum them up in a
        // single line.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
    // A complete file warns about nothing, whatever follows its trailer.
    test_support::write_file(path, spectrum_text("1000000", "1000000") + "\n50.1 14.4 230\n");
    auto sample = filled_sample();
    assay_test::CollectedWarnings warnings;
    // Starts false for the same reason as it starts true above.
    bool complete = false;
    ASSERT_EQ(assay::read_sample(path, sample.get(), &warnings.channel, &complete), 1);
    EXPECT_TRUE(complete);
    EXPECT_TRUE(warnings.list.empty());
}

TEST(AssayReadSample, RealMeasuredSpectra) {
    const std::string dir = test_support::real_data_dir();
    if (dir.empty()) GTEST_SKIP() << "the real measured spectra are not beside the project";
    const struct {
        const char* file;
        uint64_t live_s;
        uint64_t real_s;
    } cases[] = {
        {"Nievenheim_DORNIE_1.spc", 3600, 3602},
        {"background_spectrum.spc", 259200, 259202},
        {"calibration_spectrum.spc", 10000, 10014},
    };
    for (const auto& c : cases) {
        auto sample = std::make_unique<AssaySample>();
        assay_test::CollectedWarnings warnings;
        ASSERT_EQ(assay::read_sample(dir + "/" + c.file, sample.get(), &warnings.channel), 1) << c.file;
        EXPECT_TRUE(warnings.list.empty()) << c.file;
        EXPECT_EQ(sample->spectrum.live_time, c.live_s) << c.file;
        EXPECT_EQ(sample->spectrum.real_time, c.real_s) << c.file;
        // 1024 counts of up to 2^31 - 1 can add up to nearly 2^41, too much for 32 bits.
        int64_t total = 0;
        for (int32_t count : sample->spectrum.channel) {
            EXPECT_GE(count, 0);
            total += count;
        }
        // Values that cannot be read become 0, so a positive total shows that counts really
        // arrived.
        EXPECT_GT(total, 0) << c.file;
    }
}

// 2147483520 is the largest float below 2^31, where floats lie 128 apart. Whatever does not fit,
// NaN and large positive values included, gives the minimum, unlike channel counts, which saturate
// at the nearer end. For -2147483648 the minimum is the true result.
TEST(AssayTruncateTrailer, TowardZeroAndOutOfRange) {
    const struct {
        float value;
        int32_t expected;
    } cases[] = {
        {-2.7f, -2},
        {2.7f, 2},
        {-0.5f, 0},
        {0.0f, 0},
        {2147483520.0f, 2147483520},
        {-2147483648.0f, std::numeric_limits<int32_t>::min()},
        {3e9f, std::numeric_limits<int32_t>::min()},
        {-3e9f, std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<int32_t>::min()},
        {std::numeric_limits<float>::infinity(), std::numeric_limits<int32_t>::min()},
    };
    // A plain cast of an out-of-range float to an integer is undefined in C++, so these rows pin
    // the function's own answer.
    for (const auto& c : cases) EXPECT_EQ(assay::truncate_trailer(c.value), c.expected) << c.value;
}

}  // namespace
