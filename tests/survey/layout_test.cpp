// The generated route of a long survey: it folds into columns of lines side
// by side instead of running north without end (10^7 measurements went past
// the pole), the columns too far apart to be summed together, and a short
// survey's route as it always was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "survey/layout.h"

namespace {

TEST(Layout, ALongRouteFoldsIntoColumnsWithinABandOfLatitude) {
    // Some 20 measurements a line: 400 000 fill more than three columns.
    const survey::SurveyPlan plan = survey::make_plan(400000, 3);
    struct Extent {
        double x_lo = 1e300, x_hi = -1e300;
    };
    std::map<int, Extent> columns;
    double lat_lo = 90.0, lat_hi = -90.0;
    for (const survey::SurveyPoint& p : plan.points) {
        lat_lo = std::min(lat_lo, p.latitude);
        lat_hi = std::max(lat_hi, p.latitude);
        Extent& e = columns[p.line / survey::LINES_PER_COLUMN];
        e.x_lo = std::min(e.x_lo, p.x_m);
        e.x_hi = std::max(e.x_hi, p.x_m);
    }
    // 6000 lines 50 m apart: 300 km, 2.7 degrees north of 49.
    EXPECT_GT(lat_lo, 48.99);
    EXPECT_LT(lat_hi, 49.0 + 2.71);
    ASSERT_GE(columns.size(), 3u);
    for (auto it = columns.begin(); std::next(it) != columns.end(); ++it)
        EXPECT_GT(std::next(it)->second.x_lo - it->second.x_hi, survey::SUM_RADIUS_M) << "column " << it->first;
}

TEST(Layout, TheFirstColumnIsTheRouteOfOneColumn) {
    // The first column's lines lie where a short survey's lie: 50 m apart
    // from the origin north, 400 m long, driven back and forth.
    const survey::SurveyPlan plan = survey::make_plan(2000, 5);
    for (const survey::SurveyPoint& p : plan.points) {
        EXPECT_NEAR(p.y_m, p.line * survey::LINE_SPACING_M, 10.0);
        EXPECT_GE(p.x_m, 0.0);
        EXPECT_LE(p.x_m, survey::LINE_LENGTH_M);
    }
    const survey::LinePlace second = survey::place_of_line(survey::LINES_PER_COLUMN);
    EXPECT_EQ(second.x0_m, survey::LINE_LENGTH_M + survey::COLUMN_GAP_M);
    EXPECT_EQ(second.y_m, 0.0);
}

}  // namespace
