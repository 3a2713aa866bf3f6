// Great-circle distances of the convertor: published values, the
// acceptance rules of a neighbour, symmetry.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <string>

#include "convertor/convertor.h"
#include "tests/support/test_support.h"

namespace {

// Checks the convertor's distance and neighbour test on fixed cases and on random pairs. Published
// distances are compared as text with six decimals, but the acceptance limit, the angle
// conversions and the symmetry are compared without tolerance, because one bit can decide whether
// a pair counts as neighbours. The tests share no state, so they may run in any order.
std::string printed(double x) { return test_support::printed("%f", x); }

TEST(ConvertorDistance, PublishedValues) {
    const struct {
        double lat1, lon1, lat2, lon2;
        char unit;
        const char* value;
    } cases[] = {
        // one degree of longitude on the equator
        {0, 0, 0, 1, 'K', "111.189577"},
        {0, 0, 0, 1, 'M', "69.090000"},
        {0, 0, 0, 1, 'x', "69.090000"},
        {0, 0, 0, 1, 'N', "59.997756"},
        {0, 0, 0, 0.001, 'K', "0.111190"},
        // a quarter of a great circle
        {0, 0, 90, 0, 'K', "10007.061926"},
        {-45, 170, -45, -170, 'K', "1568.445094"},
        {12, 34, 12, 34, 'K', "0.000000"},
    };
    // Six decimals of a kilometre resolve a millimetre. The unit x must print the same 69.090000
    // as M.
    for (const auto& c : cases)
        EXPECT_EQ(printed(convertor::distance(c.lat1, c.lon1, c.lat2, c.lon2, c.unit)), c.value)
            << c.lat1 << " " << c.lon1 << " " << c.lat2 << " " << c.lon2 << " " << c.unit;
    EXPECT_EQ(convertor::deg2rad(180), convertor::PI);
    EXPECT_EQ(convertor::rad2deg(convertor::PI), 180.0);
    EXPECT_EQ(convertor::deg2rad(1), convertor::PI / 180);
}

TEST(ConvertorDistance, AcceptanceRules) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Taken from distance itself, so the radius equals the computed value bit for bit; nextafter
    // then gives the next smaller double, which must refuse the pair.
    const double at_radius = convertor::distance(50.1, 14.4, 50.1, 14.401, 'K');
    const struct {
        const char* what;
        double own_lat, own_lon, lat, lon, radius;
        bool accepted;
    } cases[] = {
        {"equal positions, whatever the radius", 50.1, 14.4, 50.1, 14.4, 1e9, false},
        {"positions without a position line", 0, 0, 0, 0, 1e9, false},
        {"exactly at the radius", 50.1, 14.4, 50.1, 14.401, at_radius, true},
        {"just beyond the radius", 50.1, 14.4, 50.1, 14.401, std::nextafter(at_radius, 0.0), false},
        {"0.001 degree on the equator, 120 m", 0, 0, 0, 0.001, 0.12, true},
        {"the same, the other way", 0, 0.001, 0, 0, 0.12, true},
        {"distance exactly 0: longitudes 0 and 360", 0, 0, 0, 360, 1e9, false},
        {"cosine term rounds above 1", 8, 0, 8, 1e-9, 1e9, false},
        {"a coordinate that is not a number", nan, 0, 0, 0.001, 1e9, false},
        {"the default radius of 5 mm", 0, 0, 0, 0.001, 0.000005, false},
        {"a radius of 0", 0, 0, 0, 0.001, 0, false},
        {"a radius that is not a number", 0, 0, 0, 0.001, nan, false},
    };
    for (const auto& c : cases) {
        // No distance is negative, so a -1 in a failure message means that the call stored
        // nothing.
        double d = -1;
        EXPECT_EQ(convertor::accepts_neighbour(c.own_lat, c.own_lon, c.lat, c.lon, c.radius, &d), c.accepted)
            << c.what << " d=" << d;
    }
    // These two results explain refusals in the table: 0 fails the rule that a distance is above
    // 0, and a NaN fails every comparison.
    EXPECT_EQ(convertor::distance(0, 0, 0, 360, 'K'), 0.0);
    EXPECT_TRUE(std::isnan(convertor::distance(8, 0, 8, 1e-9, 'K')));
}

// Swapping the positions gives the same distance to the bit, so m is a
// neighbour of i exactly when i is one of m.
TEST(ConvertorDistance, Symmetric) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> lat(-90, 90), lon(-180, 540), tiny(-1e-4, 1e-4);
    for (int k = 0; k < 100000; ++k) {
        const double lat1 = lat(random), lon1 = lon(random);
        // Even rounds use pairs at most 0.0001 degree apart in each coordinate, about 11 m, where
        // the cosine term is close to 1 and rounding matters.
        const bool near = k % 2 == 0;
        const double lat2 = near ? lat1 + tiny(random) : lat(random);
        const double lon2 = near ? lon1 + tiny(random) : lon(random);
        const double d12 = convertor::distance(lat1, lon1, lat2, lon2, 'K');
        const double d21 = convertor::distance(lat2, lon2, lat1, lon1, 'K');
        // A NaN is unequal to itself, so two NaN results need their own condition.
        ASSERT_TRUE(d12 == d21 || (std::isnan(d12) && std::isnan(d21))) << lat1 << " " << lon1 << " " << lat2
                                                                        << " " << lon2;
    }
}

}  // namespace
