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

// A span of 420 fitted channels as at one-second points of some 650 counts:
// a falling continuum component, a component with a line of the resolution's
// width at channel 240, and a fixed background.
struct LineSpan {
    static constexpr int n = 420;
    std::vector<double> fixed, response, mean;
    double b[2] = {1.0, 6.0};
    LineSpan() : fixed(n), response(2 * n), mean(n) {
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            fixed[k] = 0.02;
            response[k] = 4.0 * std::exp(-i / 70.0);
            response[n + k] = gaussian(i, 240.0, 8.0 * std::sqrt(240.5 / 110.0) / 2.3548200450309493);
            mean[k] = fixed[k] + b[0] * response[k] + b[1] * response[n + k];
        }
    }
    // The share of a unit line of sd sigma at x in channel i.
    static double gaussian(int i, double x, double sigma) {
        return 0.5 * (std::erf((i + 1 - x) / (std::sqrt(2.0) * sigma)) - std::erf((i - x) / (std::sqrt(2.0) * sigma)));
    }
    lsq::PeakScan scan(const std::vector<double>& counts, const double* start) const {
        lsq::PeakScan s;
        s.n = n;
        s.counts = counts.data();
        s.fixed = fixed.data();
        s.response = response.data();
        s.components = 2;
        s.start = start;
        s.first = 0.0;
        s.width = 1.0;
        s.fwhm = 8.0;
        s.at = 110.0;
        return s;
    }
};

TEST(PeakScore, FindsALineTheModelLacksWithTheActivitiesRefitted) {
    const LineSpan span;
    // Counts at their means with 20 counts of a line at channel 110.3 that
    // no component holds, started from coefficients that took up part of it:
    // the refit with the line gives back the planted counts and the place.
    std::vector<double> y = span.mean;
    const double sigma = 8.0 / 2.3548200450309493;
    for (int i = 0; i < LineSpan::n; ++i) y[static_cast<std::size_t>(i)] += 20.0 * LineSpan::gaussian(i, 110.3, sigma);
    const double wrong[2] = {1.3, 5.0};
    const lsq::PeakScore line = lsq::peak_score(span.scan(y, wrong));
    EXPECT_EQ(line.candidates, LineSpan::n);
    EXPECT_NEAR(line.centre, 110.5, 1.0);
    EXPECT_NEAR(line.amplitude, 20.0, 2.0);
    EXPECT_GT(line.local_z, 4.0);
    EXPECT_GT(line.p, 0.5 * std::erfc(line.local_z / std::sqrt(2.0)));
    EXPECT_GT(line.z, lsq::MISFIT_Z);
    // The same line on a component's own line is taken up by it: no excess.
    std::vector<double> on_line = span.mean;
    for (int i = 0; i < LineSpan::n; ++i) on_line[static_cast<std::size_t>(i)] += 20.0 * span.response[LineSpan::n + static_cast<std::size_t>(i)];
    EXPECT_LT(lsq::peak_score(span.scan(on_line, span.b)).z, 0.0);
    // A deficit is no line.
    std::vector<double> low = span.mean;
    for (int i = 100; i < 120; ++i) low[static_cast<std::size_t>(i)] = 0.0;
    const lsq::PeakScore deficit = lsq::peak_score(span.scan(low, span.b));
    EXPECT_LE(deficit.local_z, 1.5);
    EXPECT_LT(deficit.z, 0.0);
}

TEST(PeakScore, FalseAlarmsStayNearTheNominalRate) {
    // Counts drawn from the model, fitted again: the look-elsewhere bound
    // keeps the rate at p = 0.005 or below it (some 10 of 2000, sd 3.2).
    const LineSpan span;
    const int trials = 2000;
    std::mt19937_64 rng(20270103);
    std::vector<double> y(LineSpan::n);
    int alarms = 0;
    for (int t = 0; t < trials; ++t) {
        for (int i = 0; i < LineSpan::n; ++i)
            y[static_cast<std::size_t>(i)] = std::poisson_distribution<int>(span.mean[static_cast<std::size_t>(i)])(rng);
        alarms += lsq::peak_score(span.scan(y, span.b)).z > lsq::MISFIT_Z ? 1 : 0;
    }
    const double rate = static_cast<double>(alarms) / trials;
    EXPECT_LE(rate, 0.005 + 3.0 * std::sqrt(0.005 / trials)) << alarms;
    EXPECT_GE(rate, 0.001) << alarms;
}

}  // namespace
