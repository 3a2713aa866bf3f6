// The two conversion tables: the known rows exactly, the shape between them.
#include <gtest/gtest.h>

#include <iterator>

#include "dose/dose.h"

namespace {

using dose::DOSE_GROUPS;

struct Row {
    int group;
    float gy;
    float sv;
};

// The known rows; every other entry of groups 4 to 254 is interpolated.
constexpr Row kListed[] = {
    {4, 0.04442464f, 0.07165694f},     {7, 0.023406195f, 0.039369218f}, {8, 0.023591423f, 0.03911458f},
    {25, 0.11212809f, 0.1468878f},     {50, 0.45911732f, 0.5463496f},   {100, 1.0414414f, 1.215511f},
    {150, 1.5265254f, 1.7685887f},     {200, 1.8281684f, 2.1023936f},   {254, 2.0801017f, 2.3728611f},
};

struct Table {
    const char* name;
    const float* entry;
    int lowest;  // group of the smallest non-zero entry
    float Row::*listed;
};

const Table kTables[] = {
    {"dose_factors_gy", dose::dose_factors_gy, 7, &Row::gy},
    {"dose_factors_sv", dose::dose_factors_sv, 8, &Row::sv},
};

TEST(DoseTables, ListedRowsAreExact) {
    for (const Table& t : kTables)
        for (const Row& r : kListed) EXPECT_EQ(t.entry[r.group], r.*t.listed) << t.name << " group " << r.group;
}

TEST(DoseTables, EdgesAreZeroAndAllElseIsPositive) {
    for (const Table& t : kTables)
        for (int g = 0; g < DOSE_GROUPS; ++g) {
            if (g < 4 || g == 255)
                EXPECT_EQ(t.entry[g], 0.0f) << t.name << " group " << g;
            else
                EXPECT_GT(t.entry[g], 0.0f) << t.name << " group " << g;
        }
}

TEST(DoseTables, FallToTheLowestGroupThenRiseToGroup254) {
    for (const Table& t : kTables) {
        for (int g = 5; g <= t.lowest; ++g) EXPECT_LT(t.entry[g], t.entry[g - 1]) << t.name << " group " << g;
        for (int g = t.lowest + 1; g <= 254; ++g) EXPECT_GT(t.entry[g], t.entry[g - 1]) << t.name << " group " << g;
        for (int g = 4; g <= 254; ++g) {
            if (g != t.lowest) {
                EXPECT_GT(t.entry[g], t.entry[t.lowest]) << t.name << " group " << g;
            }
            EXPECT_LE(t.entry[g], t.entry[254]) << t.name << " group " << g;
        }
    }
}

// Guards the written-out values: each unlisted entry is the interpolation of
// its listed neighbours in double, rounded to float.
TEST(DoseTables, UnlistedEntriesInterpolateTheirListedNeighbours) {
    for (const Table& t : kTables)
        for (size_t i = 0; i + 1 < std::size(kListed); ++i) {
            const int g0 = kListed[i].group, g1 = kListed[i + 1].group;
            const double v0 = t.entry[g0], v1 = t.entry[g1];
            for (int g = g0 + 1; g < g1; ++g)
                EXPECT_EQ(t.entry[g], static_cast<float>(v0 + (v1 - v0) * (g - g0) / (g1 - g0)))
                    << t.name << " group " << g;
        }
}

}  // namespace
