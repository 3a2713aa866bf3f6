// The result lines' fixed-point numbers against the C library's own "%*.*f".
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tables/fixed_text.h"

namespace {

std::string library(double value, int width, int precision) {
    char text[512];
    std::snprintf(text, sizeof text, "%*.*f", width, precision, value);
    return text;
}

std::string ours(double value, int width, int precision) {
    std::string out = "x";  // appended to what is there
    tables::append_fixed(&out, value, width, precision);
    return out.substr(1);
}

// The widths and precisions of the result lines and either side of them.
const int WIDTHS[] = {0, 4, 7, 10, 12};
const int PRECISIONS[] = {0, 1, 2, 3, 4, 7, 9};

void expect_alike(double value, int* failures) {
    for (int width : WIDTHS)
        for (int precision : PRECISIONS) {
            const std::string expected = library(value, width, precision);
            const std::string got = ours(value, width, precision);
            if (got != expected && ++*failures <= 10)
                ADD_FAILURE() << std::hexfloat << value << " %" << width << "." << precision << "f: \"" << got
                              << "\", the library \"" << expected << "\"";
        }
}

TEST(FixedText, ValuesByHandAsTheLibraryWritesThem) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double values[] = {
        // zeros, signs, and what rounds to a signed zero
        0.0, -0.0, 0.001, -0.001, -0.004, -0.005, -0.0049999,
        // exact ties at one, two and four decimals, both parities
        0.5, 1.5, 2.5, -2.5, 0.125, 0.375, -0.125, 0.03125, 1.00005, 2.675, 0.045, 1e-5 * 5,
        // the values the lines carry
        2.57, 3.15, 9.45, 0.07, 1.0144, 16.0000679, 48.9999873, 429.36, 83.14, 4252.5, 562.5, 817.5,
        static_cast<double>(2.565f), static_cast<double>(1.01440001f), static_cast<double>(0.0680108741f),
        // carries through every digit, and the largest and smallest magnitudes
        9.995, 99.995, 999999.9999999, 0.9999999999, 1e15, 1e20, 4e27, 2.0 * (1ull << 40) * (1ull << 52),
        1e30, 1e300, -1e300, DBL_MAX, -DBL_MAX, DBL_MIN, 1e-320, -1e-320, std::numeric_limits<double>::denorm_min(),
        static_cast<double>(FLT_MAX), static_cast<double>(FLT_MIN),
        // neither numbers nor finite
        nan, -nan, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    };
    int failures = 0;
    for (double v : values) expect_alike(v, &failures);
}

TEST(FixedText, RandomValuesAsTheLibraryWritesThem) {
    std::mt19937_64 random(2027);
    int failures = 0;
    // Every bit pattern of a double: all exponents, subnormals, not-a-numbers.
    for (int i = 0; i < 4000; ++i) expect_alike(std::bit_cast<double>(random()), &failures);
    // Floats widened, as the activities, deviations, qfit and gain are.
    for (int i = 0; i < 10000; ++i) {
        const uint32_t bits = static_cast<uint32_t>(random());
        expect_alike(static_cast<double>(std::bit_cast<float>(bits)), &failures);
    }
    // Magnitudes of the lines' numbers, and exact binary fractions m / 2^k,
    // where the ties lie.
    std::uniform_real_distribution<double> magnitude(-12.0, 9.0);
    std::uniform_int_distribution<int64_t> numerator(-2000000, 2000000);
    std::uniform_int_distribution<int> power(0, 14);
    for (int i = 0; i < 10000; ++i) {
        expect_alike(std::pow(10.0, magnitude(random)) * (i % 2 == 0 ? 1 : -1), &failures);
        expect_alike(std::ldexp(static_cast<double>(numerator(random)), -power(random)), &failures);
    }
}

}  // namespace
