// The generator's Cs-137 source as a buried source looks from a metre above
// the ground: the photopeak a minority of the counts (peak-to-total some 0.2
// to 0.35), most counts scattered below the Compton edge, none above the line
// but the resolution's tail.
#include <gtest/gtest.h>

#include <cmath>

#include "survey/physics.h"

namespace {

TEST(Physics, CesiumInTheSoilIsMostlyScatteredCounts) {
    survey::DetectorModel model;
    survey::build_detector_model(&model);
    const survey::SourceModel& cs = model.source[survey::SRC_CS];
    EXPECT_NEAR(cs.rate, 1.0, 1e-12);  // per count per second
    // 7 % FWHM at 662 keV.
    const double line = 661.66, sigma = 0.07 * line / 2.3548200450309493;
    const double edge = line * (2.0 * line / 511.0) / (1.0 + 2.0 * line / 511.0);
    EXPECT_NEAR(edge, 477.3, 0.1);
    double peak = 0.0, below_edge = 0.0, above = 0.0;
    for (int b = 0; b < survey::GRID_KEV; ++b) {
        const double e = b + 0.5, v = cs.density[static_cast<std::size_t>(b)];
        if (std::fabs(e - line) < 2.0 * sigma) peak += v;
        if (e < edge) below_edge += v;
        if (e > line + 4.0 * sigma) above += v;
    }
    EXPECT_GT(peak / cs.rate, 0.2);
    EXPECT_LT(peak / cs.rate, 0.35);
    EXPECT_GT(below_edge / cs.rate, 0.5);
    EXPECT_LT(above / cs.rate, 1e-3);
}

}  // namespace
