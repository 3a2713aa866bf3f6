// The localised excess score against independent truths: each window's tail
// summed here from the Poisson probabilities, a line planted in counts drawn
// from a known model, and the score's false alarms over many draws from a
// model that fits.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lsq/excess.h"
#include "lsq/gain_profile.h"

namespace {

// P(N >= y) for a Poisson N of mean m, term by term.
double poisson_tail(int y, double m) {
    double below = 0.0, p = std::exp(-m);
    for (int k = 0; k < y; ++k) {
        below += p;
        p *= m / (k + 1);
    }
    return 1.0 - below;
}

TEST(ExcessScore, OneWindowIsThePoissonTail) {
    const struct {
        int counts;
        double mean;
    } cases[] = {{0, 3.0}, {1, 0.5}, {7, 2.0}, {30, 12.5}, {12, 12.0}, {200, 150.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.counts);
        // Spread over the window's 8 channels unevenly: only the sums count.
        std::vector<double> y(8, 0.0), mu(8, c.mean / 16.0);
        y[3] = c.counts;
        mu[0] += c.mean / 2.0;
        const lsq::ExcessScore s = lsq::excess_score(y.data(), mu.data(), 8, 8, 1e-9);
        EXPECT_EQ(s.windows, 1);
        EXPECT_EQ(s.first, 0);
        const double tail = poisson_tail(c.counts, c.mean);
        EXPECT_NEAR(s.local_p, tail, 1e-12 + 1e-9 * tail);
        EXPECT_NEAR(s.p, tail, 1e-12 + 1e-9 * tail);
        // A single window's score is the normal quantile of its tail.
        if (tail < 0.999) EXPECT_NEAR(0.5 * std::erfc(s.z / std::sqrt(2.0)), tail, 1e-9 + 1e-7 * tail);
    }
}

TEST(ExcessScore, WindowsCoverEveryChannelAndFindTheLine) {
    // Windows of two blocks of half the width, a short last block joining
    // the one before.
    const struct {
        int n, windows;
    } spans[] = {{8, 1}, {64, 15}, {66, 15}, {70, 16}, {5, 1}, {1, 1}};
    for (const auto& s : spans) {
        std::vector<double> y(static_cast<std::size_t>(s.n), 1.0), mu(static_cast<std::size_t>(s.n), 1.0);
        EXPECT_EQ(lsq::excess_score(y.data(), mu.data(), s.n, 8, 1e-9).windows, s.windows) << s.n;
    }
    // Counts at their means but 20 extra counts over channels 41 to 46 of a
    // flat model of 2 a channel: the window holding them is found, the
    // look-elsewhere leaves it far beyond the flag's quantile.
    std::vector<double> y(100, 2.0), mu(100, 2.0);
    for (int i = 41; i <= 46; ++i) y[static_cast<std::size_t>(i)] += 20.0 / 6.0;
    const lsq::ExcessScore line = lsq::excess_score(y.data(), mu.data(), 100, 8, 1e-9);
    EXPECT_EQ(line.first, 40);
    EXPECT_DOUBLE_EQ(line.counts, 36.0);
    EXPECT_DOUBLE_EQ(line.expected, 16.0);
    EXPECT_GT(line.p, line.local_p);
    EXPECT_GT(line.z, lsq::MISFIT_Z);
    // A deficit is no excess.
    std::vector<double> low(100, 2.0);
    for (int i = 41; i <= 46; ++i) low[static_cast<std::size_t>(i)] = 0.0;
    EXPECT_LT(lsq::excess_score(low.data(), mu.data(), 100, 8, 1e-9).z, 0.0);
}

TEST(ExcessScore, FalseAlarmsStayBelowTheNominalRate) {
    // A falling spectrum of some 650 counts over 420 fitted channels, from
    // 5 counts a channel to a few hundredths, as at one-second points.
    const int n = 420, trials = 4000;
    std::vector<double> mu(n);
    for (int i = 0; i < n; ++i) mu[static_cast<std::size_t>(i)] = 5.0 * std::exp(-i / 70.0) + 0.03;
    std::mt19937_64 rng(20270102);
    std::vector<double> y(n);
    int alarms = 0;
    for (int t = 0; t < trials; ++t) {
        for (int i = 0; i < n; ++i)
            y[static_cast<std::size_t>(i)] = std::poisson_distribution<int>(mu[static_cast<std::size_t>(i)])(rng);
        alarms += lsq::excess_score(y.data(), mu.data(), n, 8, 1e-9).z > lsq::MISFIT_Z ? 1 : 0;
    }
    // p = 0.005 nominal, and the look-elsewhere chance is exact for these
    // counts: the rate is the nominal one, within the draws' spread (some
    // 20 of 4000, sd 4.5) and the counts' discreteness.
    const double rate = static_cast<double>(alarms) / trials;
    EXPECT_LE(rate, 0.005 + 3.0 * std::sqrt(0.005 / trials)) << alarms;
    EXPECT_GE(rate, 0.0025) << alarms;
}

}  // namespace
