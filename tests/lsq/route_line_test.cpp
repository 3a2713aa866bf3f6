// The line scan over neighbouring points' counts pooled: a line at a known
// centre against the one-parameter likelihood ratio maximised here by
// bisection, a weak line planted in every neighbour's counts (the generator
// knows where), the pooled scan's false alarms over draws from a model that
// fits, and a clean point beside a strong one.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "lsq/excess.h"
#include "lsq/route_line.h"

namespace {

constexpr double SIGMA_AT_110 = 8.0 / 2.3548200450309493;

// The share of a unit line of sd sigma at x in channel i (of unit width from 0).
double gaussian(int i, double x, double sigma) {
    return 0.5 * (std::erf((i + 1 - x) / (std::sqrt(2.0) * sigma)) - std::erf((i - x) / (std::sqrt(2.0) * sigma)));
}

// A point's span of 420 channels: a falling continuum and a line component
// at channel 240, a little local background; a line at channel 80 that no
// component holds can be planted.
struct Point {
    static constexpr int n = 420;
    static constexpr double line_at = 80.0;
    lsq::ProfileSpan span;
    std::vector<double> mean;
    explicit Point(double gain = 1.0) : mean(n) {
        span.first = 0;
        span.channels = n;
        span.components = 2;
        span.slot[0] = 0;
        span.slot[1] = 1;
        span.gain = gain;
        span.coefficient[0] = 1.0;
        span.coefficient[1] = 6.0;
        span.fixed.assign(n, 0.02);
        span.response.assign(2 * n, 0.0);
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            span.response[k] = 4.0 * std::exp(-i / 70.0);
            span.response[n + k] = gaussian(i, 240.0, SIGMA_AT_110 * std::sqrt(240.5 / 110.0));
            mean[k] = span.fixed[k] + span.coefficient[0] * span.response[k] + span.coefficient[1] * span.response[n + k];
        }
        span.counts = mean;
    }
    // The line's mean counts in channel i (on the calibration's scale at this gain).
    double line(int i, double counts) const {
        return counts * gaussian(i, line_at / span.gain, SIGMA_AT_110 * std::sqrt(line_at / 110.0) / span.gain);
    }
    void draw(std::mt19937_64* rng, double line_counts) {
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            span.counts[k] = std::poisson_distribution<int>(mean[k] + line(i, line_counts))(*rng);
        }
    }
};

lsq::PeakScan scan_of(const Point& p, const std::vector<double>& counts) {
    lsq::PeakScan s;
    s.n = Point::n;
    s.counts = counts.data();
    s.fixed = p.span.fixed.data();
    s.response = p.span.response.data();
    s.components = 2;
    s.start = p.span.coefficient;
    s.first = 0.0;
    s.width = 1.0;
    s.fwhm = lsq::LINE_FWHM;
    s.at = lsq::LINE_FWHM_AT;
    return s;
}

TEST(RouteLine, LineAtAKnownCentreIsTheLikelihoodRatioOfItsCounts) {
    // No components: the only parameter is the line's counts a, whose
    // likelihood's maximum is where sum g_i (y_i / (f_i + a g_i) - 1) = 0.
    const int n = 60;
    const double centre = 30.0;
    std::vector<double> fixed(n, 3.0), g(n);
    for (int i = 0; i < n; ++i) g[static_cast<std::size_t>(i)] = gaussian(i, centre, SIGMA_AT_110 * std::sqrt(centre / 110.0));
    const struct {
        double planted;
    } cases[] = {{25.0}, {6.0}, {-10.0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.planted);
        std::vector<double> y(n);
        for (int i = 0; i < n; ++i) y[static_cast<std::size_t>(i)] = std::round(fixed[0] + c.planted * g[static_cast<std::size_t>(i)]);
        const auto score = [&](double a) {
            double u = 0.0;
            for (int i = 0; i < n; ++i) {
                const std::size_t k = static_cast<std::size_t>(i);
                u += g[k] * (y[k] / (fixed[k] + a * g[k]) - 1.0);
            }
            return u;
        };
        double lo = -20.0, hi = 200.0;
        for (int step = 0; step < 200; ++step) (score(0.5 * (lo + hi)) > 0.0 ? lo : hi) = 0.5 * (lo + hi);
        const double a = 0.5 * (lo + hi);
        double ratio = 0.0;
        for (int i = 0; i < n; ++i) {
            const std::size_t k = static_cast<std::size_t>(i);
            const double mu = fixed[k] + a * g[k];
            ratio += 2.0 * (y[k] * std::log(mu / fixed[k]) - (mu - fixed[k]));
        }
        const double expected = (a < 0.0 ? -1.0 : 1.0) * std::sqrt(ratio);
        lsq::PeakScan s;
        s.n = n;
        s.counts = y.data();
        s.fixed = fixed.data();
        s.components = 0;
        s.first = 0.0;
        s.width = 1.0;
        EXPECT_NEAR(lsq::line_z_at(s, centre), expected, 1e-4);
        // A centre beyond the span has no line.
        EXPECT_EQ(lsq::line_z_at(s, n + 5.0), 0.0);
    }
}

TEST(RouteLine, PooledNeighboursFindALineNoSinglePointShows) {
    // Five neighbours at gains a little apart, each with 12 counts of a line
    // at channel 80 over some 10 of the model within its width: a single
    // point's scan passes p = 0.005 seldom, the pooled scan nearly always,
    // at the line's place; the flag follows where the point's own counts
    // show the line there (some four in five).
    std::mt19937_64 rng(20270102);
    std::vector<Point> points = {Point(0.996), Point(0.998), Point(1.0), Point(1.002), Point(1.004)};
    std::vector<const lsq::ProfileSpan*> spans;
    for (const Point& p : points) spans.push_back(&p.span);
    const int trials = 100;
    int single = 0, pooled = 0, flagged = 0, placed = 0;
    for (int t = 0; t < trials; ++t) {
        for (Point& p : points) p.draw(&rng, 12.0);
        single += lsq::peak_score(scan_of(points[2], points[2].span.counts)).z > lsq::MISFIT_Z ? 1 : 0;
        const lsq::RouteLine line = lsq::route_line(spans, 2);
        EXPECT_EQ(line.points, 5);
        pooled += line.z > lsq::ROUTE_Z ? 1 : 0;
        placed += std::fabs(line.centre - Point::line_at) < 3.0 ? 1 : 0;
        lsq::ProfileFit fit;
        lsq::apply_route_line(line, &fit);
        flagged += fit.misfit;
    }
    EXPECT_LE(single, 0.3 * trials) << single;
    EXPECT_GE(pooled, 0.95 * trials) << pooled;
    EXPECT_GE(placed, 0.95 * trials);
    EXPECT_GE(flagged, 0.7 * trials) << flagged;
}

TEST(RouteLine, PooledFalseAlarmsStayNearTheNominalRate) {
    // Five neighbours drawn from a model that fits: the pooled scan's
    // look-elsewhere keeps its rate at p = 0.005 or below (some 5 of 1000).
    std::mt19937_64 rng(20270104);
    std::vector<Point> points = {Point(0.998), Point(0.999), Point(1.0), Point(1.001), Point(1.002)};
    std::vector<const lsq::ProfileSpan*> spans;
    for (const Point& p : points) spans.push_back(&p.span);
    const int trials = 1000;
    int alarms = 0;
    for (int t = 0; t < trials; ++t) {
        for (Point& p : points) p.draw(&rng, 0.0);
        alarms += lsq::route_line(spans, 2).z > lsq::ROUTE_Z ? 1 : 0;
    }
    EXPECT_LE(alarms, 0.005 * trials + 3.0 * std::sqrt(0.005 * trials)) << alarms;
}

TEST(RouteLine, ACleanPointBesideAStrongLineKeepsItsFlagOff) {
    // The neighbours hold 60 counts of the line each, the point none: the
    // pooled score is high for all of them, the flag only where the
    // point's own counts show the line.
    std::vector<Point> points(5);
    for (std::size_t p = 0; p < points.size(); ++p)
        if (p != 2)
            for (int i = 0; i < Point::n; ++i)
                points[p].span.counts[static_cast<std::size_t>(i)] = std::round(points[p].mean[static_cast<std::size_t>(i)] + points[p].line(i, 60.0));
    std::vector<const lsq::ProfileSpan*> spans;
    for (const Point& p : points) spans.push_back(&p.span);
    lsq::ProfileFit clean, hot;
    const lsq::RouteLine beside = lsq::route_line(spans, 2);
    lsq::apply_route_line(beside, &clean);
    EXPECT_GT(beside.z, lsq::ROUTE_Z);
    EXPECT_LT(beside.own_z, 1.0);
    EXPECT_EQ(clean.misfit, 0);
    EXPECT_EQ(clean.route_points, 5);
    std::swap(spans[0], spans[2]);
    const lsq::RouteLine own = lsq::route_line(spans, 2);
    lsq::apply_route_line(own, &hot);
    EXPECT_GT(own.own_z, lsq::ROUTE_OWN_Z);
    EXPECT_EQ(hot.misfit, 1);
    // A neighbour fitted over other channels or with other components is
    // left out; a point without a span has no pooled score.
    Point shifted, fewer;
    shifted.span.first = 4;
    fewer.span.components = 1;
    fewer.span.response.resize(Point::n);
    const lsq::RouteLine some = lsq::route_line({&points[2].span, &shifted.span, &fewer.span, nullptr, &points[1].span}, 0);
    EXPECT_EQ(some.points, 2);
    EXPECT_EQ(lsq::route_line({nullptr, &points[1].span}, 0).points, 0);
    EXPECT_TRUE(std::isnan(lsq::route_line({nullptr, &points[1].span}, 0).z));
}

}  // namespace
