// The pieces of the profiled and tracked gain with an independent truth:
// the moments of a Poisson count's deviance summed over its distribution
// here, the score of a scaled chi-square against tabulated quantiles, and
// the track of a gain the test draws itself through noisy profiles with
// outliers among them.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "lsq/gain_profile.h"

namespace {

TEST(GainProfile, DevianceMomentsAreThoseOfThePoissonDistribution) {
    for (const double mu : {0.01, 0.3, 1.0, 4.5, 30.0, 800.0}) {
        SCOPED_TRACE(mu);
        // Summed term by term from the probability of every count.
        double m1 = 0.0, m2 = 0.0, p = std::exp(-mu);
        for (int y = 0; y < 3000; ++y) {
            const double d = 2.0 * ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu));
            m1 += p * d;
            m2 += p * d * d;
            p *= mu / (y + 1);
            if (mu > 700.0) break;  // the product underflows; the table's limit is checked below
        }
        double mean = 0.0, variance = 0.0;
        lsq::deviance_moments(mu, &mean, &variance);
        if (mu < 700.0) {
            EXPECT_NEAR(mean, m1, 2e-3 * m1);
            EXPECT_NEAR(variance, m2 - m1 * m1, 5e-3 * (m2 - m1 * m1));
        } else {
            // The chi-square limit of one degree of freedom.
            EXPECT_NEAR(mean, 1.0, 2e-3);
            EXPECT_NEAR(variance, 2.0, 2e-2);
        }
    }
    // Far below one count the deviance is about 2 mu and falls with it.
    double low = 0.0, v = 0.0;
    lsq::deviance_moments(1e-6, &low, &v);
    EXPECT_GT(low, 0.0);
    EXPECT_LT(low, 1e-4);
}

TEST(GainProfile, ScoreMatchesChiSquareQuantiles) {
    // chi-square quantiles of 50 and 200 degrees of freedom (0.5, 0.995).
    const struct {
        double nu, median, upper;
    } cases[] = {{50, 49.335, 79.490}, {200, 199.334, 255.264}};
    for (const auto& c : cases) {
        EXPECT_NEAR(lsq::deviance_score(c.median, c.nu, 2 * c.nu), 0.0, 0.01);
        EXPECT_NEAR(lsq::deviance_score(c.upper, c.nu, 2 * c.nu), lsq::MISFIT_Z, 0.02);
        // Scaled by 3: the same score.
        EXPECT_NEAR(lsq::deviance_score(3 * c.upper, 3 * c.nu, 18 * c.nu), lsq::MISFIT_Z, 0.02);
    }
}

// A profile of a point whose gain is measured as `measured` with sd `sd`:
// a parabola on the grid, the activity rising along the gain.
void parabola(double measured, double sd, lsq::ProfileFit* f) {
    *f = lsq::ProfileFit{};
    f->has_grid = true;
    f->result = 0;
    f->component_count = 1;
    f->slot[0] = 0;
    for (int i = 0; i < lsq::GAIN_GRID_COUNT; ++i) {
        const double g = lsq::GAIN_GRID_LOW + lsq::GAIN_GRID_STEP * i;
        f->grid_deviance[i] = static_cast<float>((g - measured) * (g - measured) / (sd * sd));
        f->grid_activity[0][i] = static_cast<float>(2.0 + 10.0 * (g - 1.0));
        f->grid_sd[0][i] = 0.1f;
    }
}

TEST(GainProfile, TrackFollowsASlowDriftAndPassesOverOutliers) {
    const int n = 2000;
    const double sd = 0.004;
    std::vector<std::unique_ptr<lsq::ProfileFit>> fits;
    std::vector<double> truth(n);
    uint64_t state = 12345;
    auto uniform = [&state] {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state >> 11) * 0x1.0p-53;
    };
    for (int i = 0; i < n; ++i) {
        truth[i] = 1.0 + 0.02 * std::sin(6.0 * i / n);
        // Box-Muller draw of the point's own error.
        const double z = std::sqrt(-2.0 * std::log(1.0 - uniform())) * std::cos(6.283185307179586 * uniform());
        auto f = std::make_unique<lsq::ProfileFit>();
        // One point in fifty is fooled into a sharp dip near an edge.
        if (i % 50 == 7)
            parabola(0.945, 0.001, f.get());
        else
            parabola(truth[i] + sd * z, sd, f.get());
        fits.push_back(std::move(f));
    }
    std::vector<lsq::ProfileFit*> pointers;
    for (auto& f : fits) pointers.push_back(f.get());
    lsq::GainTrack track;
    ASSERT_EQ(lsq::track_gain(pointers, 0.0, &track), 0);
    EXPECT_EQ(track.tracked, static_cast<std::size_t>(n));
    double square = 0.0, pulls = 0.0;
    for (int i = 0; i < n; ++i) {
        const lsq::ProfileFit& f = *fits[i];
        ASSERT_EQ(f.result, 0) << i;
        const double e = f.gain - truth[i];
        square += e * e;
        pulls += e * e / (f.gain_sd * f.gain_sd);
        // The activity at the tracked gain, as the grid's line gives it.
        EXPECT_NEAR(f.activity[0], 2.0 + 10.0 * (f.gain - 1.0), 1e-4);
        EXPECT_GT(f.sd[0], 0.1f - 1e-6f);
    }
    EXPECT_LT(std::sqrt(square / n), 0.001);  // a tenth of a point's own
    EXPECT_LT(std::sqrt(pulls / n), 1.5);
    EXPECT_GT(std::sqrt(pulls / n), 0.5);
}

}  // namespace
