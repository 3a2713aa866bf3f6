// The formatted readers: integer saturation and wrap, reals, words,
// characters and the whole-word numbers of the run list.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "scan/scan.h"

namespace {

// One row of the signed test. A failing row gives 5 as its value, the number the test puts in the
// output beforehand, so a reader that writes before it fails shows up. pos_after counts only in
// rows with ok set.
struct IntCase {
    const char* text;
    bool ok;
    int64_t value;
    std::size_t pos_after;
};

// Out-of-range text is still a successful read: 2147483648 gives 2147483647 and all ten digits are
// consumed. Leading blanks are skipped and reading stops at the first character that cannot belong
// to the number, so "  42 " ends at 4 and "+7x" at 2.
TEST(ScanReaders, Int32SaturatesAndLeavesValueOnFailure) {
    const IntCase cases[] = {
        {"  42 ", true, 42, 4},
        {"-3", true, -3, 2},
        {"+7x", true, 7, 2},
        {"2147483647", true, 2147483647, 10},
        {"2147483648", true, 2147483647, 10},
        {"-2147483648", true, -2147483648LL, 11},
        {"-99999999999999999999999", true, -2147483648LL, 24},
        {"abc", false, 5, 0},
        {"-", false, 5, 0},
        {"", false, 5, 0},
    };
    for (const IntCase& c : cases) {
        scan::TextInput in = scan::text_input(c.text);
        int32_t value = 5;
        EXPECT_EQ(scan::read_int32(&in, &value), c.ok) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
        if (c.ok) {
            EXPECT_EQ(in.pos, c.pos_after) << c.text;
        }
    }
}

// The two directions differ. A value above the range sticks at 4294967295, while a negative one is
// taken modulo 2^32: -3 gives 4294967296 - 3 = 4294967293, and -4294967297 is -1 after one full
// turn, so 4294967295.
TEST(ScanReaders, Uint32WrapsNegativesAndSaturatesLargeValues) {
    const struct {
        const char* text;
        uint32_t value;
    } cases[] = {
        {"-3", 4294967293u}, {"4294967295", 4294967295u}, {"4294967296", 4294967295u},
        {"99999999999999999999999", 4294967295u}, {"-0", 0u}, {"17", 17u},
        // negative values wrap by their exact value, also past 64 bits
        {"-4294967297", 4294967295u}, {"-18446744073709551616", 0u},
        {"-99999999999999999999999", 159383553u},
    };
    for (const auto& c : cases) {
        scan::TextInput in = scan::text_input(c.text);
        uint32_t value = 0;
        ASSERT_TRUE(scan::read_uint32(&in, &value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ScanReaders, Uint64AndInt64) {
    // All four numbers come from one input, so each call has to start where the one before
    // stopped.
    scan::TextInput in = scan::text_input("4294967296 259200000000 18446744073709551616 -5");
    uint64_t value = 0;
    ASSERT_TRUE(scan::read_uint64(&in, &value));
    EXPECT_EQ(value, 4294967296ull);
    ASSERT_TRUE(scan::read_uint64(&in, &value));
    EXPECT_EQ(value, 259200000000ull);
    ASSERT_TRUE(scan::read_uint64(&in, &value));
    EXPECT_EQ(value, UINT64_MAX);
    ASSERT_TRUE(scan::read_uint64(&in, &value));
    // -5 wraps to 2^64 - 5, which is UINT64_MAX - 4, while 2^64 itself saturated just above.
    EXPECT_EQ(value, UINT64_MAX - 4);

    // Each number lies one step outside the signed range, on either side.
    scan::TextInput big = scan::text_input("9223372036854775808 -9223372036854775809");
    int64_t signed_value = 0;
    ASSERT_TRUE(scan::read_int64(&big, &signed_value));
    EXPECT_EQ(signed_value, INT64_MAX);
    ASSERT_TRUE(scan::read_int64(&big, &signed_value));
    EXPECT_EQ(signed_value, INT64_MIN);
}

// The reads share one input and their order matters, since each depends on the exact place where
// the last one stopped.
TEST(ScanReaders, RealsWordsAndCharacters) {
    scan::TextInput in = scan::text_input("0.1 -2.7e1\r\nword\tx");
    float f = 0;
    double d = 0;
    ASSERT_TRUE(scan::read_float(&in, &f));
    EXPECT_EQ(f, 0.1f);
    ASSERT_TRUE(scan::read_double(&in, &d));
    EXPECT_EQ(d, -27.0);
    char c = 0;
    // Unlike the number readers, read_char does not skip white space: it returns the line break
    // right after the number.
    ASSERT_TRUE(scan::read_char(&in, &c));
    EXPECT_EQ(c, '\n');  // CR LF reads as one line break
    std::string word;
    ASSERT_TRUE(scan::read_word(&in, &word));
    EXPECT_EQ(word, "word");
    // A new value, so that the failed read below cannot pass by leaving the old 0.1.
    f = 9.0f;
    EXPECT_FALSE(scan::read_float(&in, &f));  // "x" is no number
    EXPECT_EQ(f, 9.0f);
    scan::TextInput none = scan::text_input("  ");
    EXPECT_FALSE(scan::read_word(&none, &word));
    EXPECT_EQ(word, "word");
}

TEST(ScanReaders, DecimalWordTakesNotANumberAsPrinted) {
    // printf writes a NaN position as "nan" or "-nan"; both are positions.
    for (const char* text : {"nan", "-nan", "NaN"}) {
        scan::TextInput in = scan::text_input(text);
        double value = 0;
        EXPECT_TRUE(scan::read_decimal_word(&in, &value)) << text;
        EXPECT_TRUE(std::isnan(value)) << text;
    }
}

// The whole word must be a number. "12abc" is refused here although read_int32 accepts the start
// of "+7x", and hexadecimal is refused too.
TEST(ScanReaders, DecimalWordTakesOnlyWordsThatAreNumbersThroughout) {
    const struct {
        const char* text;
        bool ok;
        double value;
    } cases[] = {
        {"14.1", true, 14.1},   {"-50.25", true, -50.25}, {"+3", true, 3.0},   {"1e3", true, 1000.0},
        {".5", true, 0.5},      {"5.", true, 5.0},        {"+file", false, 0}, {"-x.spc", false, 0},
        {"nanfile", false, 0},  {"info.spc", false, 0},   {"12abc", false, 0}, {"1e", false, 0},
        {"inf", true, HUGE_VAL}, {"-inf", true, -HUGE_VAL}, {"-Infinity", true, -HUGE_VAL},
        {"*sum/a", false, 0},   {"0x10", false, 0},
    };
    for (const auto& c : cases) {
        scan::TextInput in = scan::text_input(c.text);
        double value = 0;
        EXPECT_EQ(scan::read_decimal_word(&in, &value), c.ok) << c.text;
        // After a refusal the position must still be 0, so that a caller can read the same word
        // again as something else.
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        } else {
            EXPECT_EQ(in.pos, 0u) << c.text;
        }
    }
}

}  // namespace
