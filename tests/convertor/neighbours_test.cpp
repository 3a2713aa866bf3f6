// The neighbour search against testing every pair, far coordinates, the
// neighbourhood sums and the packed pair sums.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "convertor/convertor.h"

namespace {

using convertor::Neighbour;

// The summation's rule as written: every other measurement in ascending
// order, equal positions skipped, accepted when 0 < d <= radius.
std::vector<Neighbour> plain_neighbours(const std::vector<double>& lat, const std::vector<double>& lon,
                                        double radius, int i) {
    std::vector<Neighbour> found;
    for (int m = 0; m < static_cast<int>(lat.size()); ++m) {
        if (m == i) continue;
        if (lat[m] == lat[i] && lon[m] == lon[i]) continue;
        const double d = convertor::distance(lat[i], lon[i], lat[m], lon[m], 'K');
        if (d <= radius && d > 0) found.push_back({m, d});
    }
    return found;
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

struct Positions {
    std::vector<double> lat, lon;
    void add(double la, double lo) {
        lat.push_back(la);
        lon.push_back(lo);
    }
};

// A survey of tracks with a spacing around the radius, repeated and signed
// zero positions, the poles, the date line, longitudes beyond +-180,
// latitudes beyond +-90, coordinates that are not finite or huge, and one
// pair exactly at the radius (returned in *radius_at).
Positions random_survey(uint64_t seed, double radius, double* exact_radius) {
    std::mt19937_64 random(seed);
    std::uniform_real_distribution<double> unit(0, 1);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const double step_km = std::isfinite(radius) && radius > 0 ? std::min(radius, 3000.0) : 0.1;
    Positions p;
    const double starts[][2] = {{50.1, 14.4}, {89.9999, 10}, {-89.99995, -120}, {-20, 179.9995},
                                {0.0, -0.0005},  {45, 359.9998}, {91, 30}, {-10, 539.9999},
                                {-200.5, 1200}, {3, 40000}, {60, -65535.9995}, {10, 70000}, {-1e5, 65535.9999}};
    for (const auto& start : starts) {
        double la = start[0], lo = start[1];
        const double heading = unit(random) * 2 * convertor::PI;
        for (int k = 0; k < 60; ++k) {
            p.add(la, lo);
            const double s = step_km * (0.2 + 1.3 * unit(random)) / 111.19;
            la += s * std::cos(heading + 0.3 * (unit(random) - 0.5));
            lo += s * std::sin(heading) / std::max(0.01, std::cos(la * convertor::PI / 180));
        }
    }
    const double special[][2] = {
        {90, 0},      {90, 77},     {-90, 0},    {-90, -180}, {0, 180},     {0, -180},  {0, 0},
        {-0.0, 0},    {0, -0.0},    {0, 0},      {0, 360},    {0, 720},     {nan, 0},   {0, nan},
        {nan, nan},   {inf, 0},     {0, -inf},   {1e5, 3},    {3, 1e300},   {-1e200, 0}, {1000, 1000},
        {1000.5, 0},  {8, 0},       {8, 1e-9},   {50.1, 14.4}, {50.1, 14.4}, {180, 0},  {-270, 45},
    };
    for (const auto& s : special) p.add(s[0], s[1]);
    // pairs a hair inside the radius, laid along the three axes of the unit
    // vectors: along the equator, along a meridian, and across the pole
    for (int k = 0; k < 40; ++k) {
        const double arc_deg = step_km / 111.19 * (1 + 1e-4 * (unit(random) - 0.5));
        const double x = unit(random) - 0.5;
        p.add(0, x);
        p.add(0, x + arc_deg);
        p.add(x, 90);
        p.add(x + arc_deg, 90);
        p.add(90 - arc_deg * unit(random), 0);
        p.add(90 - arc_deg * unit(random), 180);
    }
    // longitudes so large that one unit in the last place is 16 degrees
    for (int k = 0; k < 40; ++k) p.add(10 * (unit(random) - 0.5), 1e17 + 16.0 * (k % 8));
    // repeats of earlier positions
    for (int k = 0; k < 60; ++k) {
        const std::size_t from = static_cast<std::size_t>(unit(random) * p.lat.size());
        p.add(p.lat[from], p.lon[from]);
    }
    // a pair whose distance is the radius itself
    p.add(-33.3, 151.2);
    const double offset = step_km / (111.19 * std::cos(-33.3 * convertor::PI / 180));
    p.add(-33.3, 151.2 + offset);
    *exact_radius = convertor::distance(-33.3, 151.2, -33.3, 151.2 + offset, 'K');
    // shuffle so that neighbours are not at consecutive indices
    for (std::size_t k = p.lat.size() - 1; k > 0; --k) {
        const std::size_t j = static_cast<std::size_t>(unit(random) * (k + 1)) % (k + 1);
        std::swap(p.lat[k], p.lat[j]);
        std::swap(p.lon[k], p.lon[j]);
    }
    return p;
}

TEST(ConvertorNeighbours, GridFindsExactlyWhatTestingAllFinds) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double radii[] = {0.000005, 0.01, 0.02, 0.12, 0.5, 3, 50, 2000, 25000, 0, -1, nan, 1e308};
    int seed = 0;
    for (const double base : radii) {
        double exact = 0;
        const Positions p = random_survey(static_cast<uint64_t>(++seed), base, &exact);
        // the radius as given, and the distance of the pair laid exactly on it
        for (const double radius : {base, std::isfinite(base) && base > 0 ? exact : base}) {
            convertor::NeighbourIndex index;
            convertor::build_neighbour_index(p.lat, p.lon, radius, &index);
            std::size_t accepted = 0;
            std::vector<Neighbour> fast;
            for (int i = 0; i < static_cast<int>(p.lat.size()); ++i) {
                const std::vector<Neighbour> reference = plain_neighbours(p.lat, p.lon, radius, i);
                convertor::find_neighbours(index, i, &fast);
                ASSERT_EQ(fast.size(), reference.size()) << "radius " << radius << " i " << i;
                for (std::size_t k = 0; k < fast.size(); ++k) {
                    ASSERT_EQ(fast[k].index, reference[k].index) << "radius " << radius << " i " << i;
                    ASSERT_TRUE(same_bits(fast[k].distance, reference[k].distance));
                }
                accepted += fast.size();
            }
            if (std::isfinite(radius) && radius > 0.1) {
                EXPECT_GT(accepted, 0u) << "radius " << radius;
            }
        }
    }
}

// Latitudes beyond 90 and longitudes beyond 180, up to the grid's limit,
// are points on the sphere like any other: each measurement is tested
// against a few near ones only. Far longitudes are tested within their
// latitude band only.
TEST(ConvertorNeighbours, StaysLocalFarBeyondTheCoordinateRanges) {
    std::mt19937_64 random(11);
    std::uniform_real_distribution<double> unit(0, 1);
    const struct {
        double lat, lat_spread, lon, lon_spread;
        std::size_t most_tested;
    } cases[] = {
        {95, 0.2, 5000, 0.2, 150},  // beyond 90 and 1000 degrees
        {-1e4, 0.2, -30000, 0.2, 150},
        {0, 160, 1e9, 1e6, 150},  // far longitudes, spread over latitudes
    };
    for (const auto& c : cases) {
        Positions p;
        for (int k = 0; k < 1500; ++k)
            p.add(c.lat + c.lat_spread * (unit(random) - 0.5), c.lon + c.lon_spread * (unit(random) - 0.5));
        const double radius = 0.5;
        convertor::NeighbourIndex index;
        convertor::build_neighbour_index(p.lat, p.lon, radius, &index);
        std::vector<Neighbour> fast;
        std::size_t most = 0, accepted = 0;
        for (int i = 0; i < static_cast<int>(p.lat.size()); ++i) {
            std::size_t tested = 0;
            convertor::find_neighbours(index, i, &fast, &tested);
            most = std::max(most, tested);
            accepted += fast.size();
            const std::vector<Neighbour> reference = plain_neighbours(p.lat, p.lon, radius, i);
            ASSERT_EQ(fast.size(), reference.size()) << "lat " << c.lat << " i " << i;
            for (std::size_t k = 0; k < fast.size(); ++k) ASSERT_EQ(fast[k].index, reference[k].index);
        }
        EXPECT_LE(most, c.most_tested) << "lat " << c.lat << " lon " << c.lon;
        if (c.lon_spread < 1) {
            EXPECT_GT(accepted, 0u);
        }
    }
}

TEST(ConvertorNeighbours, SumAddsBothDetectorsOfEveryAcceptedNeighbour) {
    convertor::Survey survey;
    // b is 0.111190 km from a, c 0.222380 km, d at a's own position
    const double longitude[] = {0, 0.001, 0.002, 0};
    std::vector<std::vector<uint32_t>> pair(4, std::vector<uint32_t>(1024));
    for (int m = 0; m < 4; ++m) {
        for (int k = 0; k < 1024; ++k) pair[m][k] = (m + 1) * 100 + (k == 9 ? 4294967000u : 0);
        convertor::add_measurement(&survey, std::string(1, static_cast<char>('a' + m)), 0, longitude[m], 0,
                                   pair[m].data());
    }
    convertor::NeighbourIndex index;
    convertor::build_neighbour_index(survey.latitude, survey.longitude, 0.2, &index);

    std::string lines;
    std::vector<convertor::Neighbour> found;
    std::vector<uint32_t> sum = pair[0];
    int64_t t1 = 2000000, t2 = 2000000;
    EXPECT_EQ(convertor::sum_neighbours(survey, index, 0, sum.data(), &t1, &t2, &lines, &found), 2);
    EXPECT_EQ(t1, 4000000);
    EXPECT_EQ(t2, 4000000);
    EXPECT_EQ(sum[0], 300u);
    EXPECT_EQ(sum[9], 100u + 4294967000u + 200u + 4294967000u);  // modulo 2^32

    // b has a, c and d; d, at a's position, has b only
    for (const int i : {1, 3}) {
        sum = pair[i];
        EXPECT_EQ(convertor::sum_neighbours(survey, index, i, sum.data(), &t1, &t2, &lines, &found), i == 1 ? 4 : 2);
    }
    EXPECT_EQ(sum[0], 600u);
    EXPECT_EQ(t1, 4000000 + 6000000 + 2000000);
    EXPECT_EQ(lines,
              "b P 1 D 0.111190\n"
              "a P 0 D 0.111190\n"
              "c P 2 D 0.111190\n"
              "d P 3 D 0.111190\n"
              "b P 1 D 0.111190\n");
}

// Packed channels add exactly what they hold, for counts of every width.
TEST(ConvertorPacked, AddsExactlyWhatWasPacked) {
    std::mt19937_64 random(5);
    std::vector<uint8_t> packed;
    std::vector<std::vector<uint32_t>> spectra;
    for (int s = 0; s < 40; ++s) {
        std::vector<uint32_t> c(1024);
        const int width = s % 33;  // 0 .. 32 bits
        for (int k = 0; k < 1024; ++k) {
            const uint64_t top = width == 0 ? 0 : (uint64_t{1} << width) - 1;
            c[k] = static_cast<uint32_t>(k % 97 == 0 ? top : random() & top);
        }
        if (s == 39) c.assign(1024, 4294967295u);
        spectra.push_back(c);
        convertor::pack_channels(c.data(), &packed);
    }
    const uint8_t* p = packed.data();
    std::vector<uint32_t> total(1024, 7), expected(1024, 7);
    for (const auto& c : spectra) {
        std::vector<uint32_t> alone(1024, 0);
        const std::size_t used = convertor::add_packed(p, alone.data());
        ASSERT_EQ(alone, c);
        convertor::add_packed(p, total.data());
        for (int k = 0; k < 1024; ++k) expected[k] += c[k];
        p += used;
    }
    EXPECT_EQ(p, packed.data() + packed.size());
    EXPECT_EQ(total, expected);
}

}  // namespace
