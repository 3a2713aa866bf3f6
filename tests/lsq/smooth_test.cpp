// The decomposition of a run's spectra against cases worked by hand, the
// reconstruction of a rank-2 set, and the smoothed fit's counting sd against
// the scatter of Poisson draws whose means the test knows.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "lsq/smooth.h"

namespace {

using lsq::SmoothAccumulator;
using lsq::SmoothComponents;
using lsq::SmoothMethod;

// Two spectra (1, 1, 0) and (0, 1, 1), each `half` times, in turns.
SmoothAccumulator two_shapes(SmoothMethod method, int half) {
    SmoothAccumulator sums;
    EXPECT_EQ(lsq::smooth_start(method, 3, &sums), 0);
    const int32_t a[3] = {1, 1, 0}, b[3] = {0, 1, 1};
    for (int i = 0; i < half; ++i) {
        lsq::smooth_add(&sums, a);
        lsq::smooth_add(&sums, b);
    }
    return sums;
}

// Mean (1/2, 1, 1/2); second moments [[1/2, 1/2, 0], [1/2, 1, 1/2], [0, 1/2,
// 1/2]]; scaled by 1 / sqrt(mean) the tridiagonal [[1, a, 0], [a, 1, a], [0,
// a, 1]] with a = 1 / sqrt 2, whose eigenvalues are 1 + 2 a cos(k pi / 4):
// 2, 1, 0, the first with the vector (1/2, 1/sqrt 2, 1/2).
TEST(SmoothDecomposition, NasvdEigenvaluesAndReconstructionAsWorkedByHand) {
    const SmoothAccumulator sums = two_shapes(SmoothMethod::nasvd, 100);  // 200 spectra: more than one block
    SmoothComponents one;
    ASSERT_TRUE(lsq::smooth_decompose(sums, 1, &one).ok);
    ASSERT_EQ(one.eigenvalues.size(), 3u);
    EXPECT_NEAR(one.eigenvalues[0], 2.0, 1e-12);
    EXPECT_NEAR(one.eigenvalues[1], 1.0, 1e-12);
    EXPECT_NEAR(one.eigenvalues[2], 0.0, 1e-12);
    EXPECT_NEAR(one.mean[0], 0.5, 1e-15);
    EXPECT_EQ(one.spectra, 200u);
    EXPECT_TRUE(one.given);
    // (1, 1, 0) scaled is (sqrt 2, 1, 0); its score on the first vector is
    // sqrt 2, which gives back (1/2, 1, 1/2): the mean of the two shapes.
    const int32_t a[3] = {1, 1, 0};
    double smoothed[3];
    lsq::smooth_reconstruct(one, a, smoothed);
    EXPECT_NEAR(smoothed[0], 0.5, 1e-12);
    EXPECT_NEAR(smoothed[1], 1.0, 1e-12);
    EXPECT_NEAR(smoothed[2], 0.5, 1e-12);
    // Two components span both shapes.
    SmoothComponents two;
    ASSERT_TRUE(lsq::smooth_decompose(sums, 2, &two).ok);
    lsq::smooth_reconstruct(two, a, smoothed);
    EXPECT_NEAR(smoothed[0], 1.0, 1e-12);
    EXPECT_NEAR(smoothed[1], 1.0, 1e-12);
    EXPECT_NEAR(smoothed[2], 0.0, 1e-12);
    // Chosen from the noise: with 3 channels and 200 spectra the edge is
    // (1 + sqrt(3 / 200))^2, and the eigenvalue 1 of a noiseless shape lies
    // below it: one component.
    SmoothComponents chosen;
    ASSERT_TRUE(lsq::smooth_decompose(sums, 0, &chosen).ok);
    EXPECT_NEAR(chosen.noise_edge, std::pow(1.0 + std::sqrt(3.0 / 200.0), 2.0), 1e-12);
    EXPECT_EQ(chosen.chosen, 1);
    EXPECT_FALSE(chosen.given);
}

// A rank-2 set of many channels, channels that never count among them:
// both methods give every spectrum back from two components, and all of
// them give any spectrum back.
TEST(SmoothDecomposition, RankTwoSetsComeBackWhole) {
    constexpr int W = 24;
    std::vector<int32_t> s1(W), s2(W);
    for (int i = 0; i < W; ++i) {
        s1[static_cast<std::size_t>(i)] = i < 20 ? 40 - 2 * i : 0;
        s2[static_cast<std::size_t>(i)] = i < 20 ? 5 + (i % 7) * 3 : 0;
    }
    for (SmoothMethod method : {SmoothMethod::nasvd, SmoothMethod::mnf}) {
        SCOPED_TRACE(method == SmoothMethod::nasvd ? "nasvd" : "mnf");
        SmoothAccumulator sums;
        ASSERT_EQ(lsq::smooth_start(method, W, &sums), 0);
        std::vector<std::vector<int32_t>> spectra;
        for (int n = 0; n < 150; ++n) {
            std::vector<int32_t> x(W);
            const int a = 1 + n % 5, b = 1 + (n * 7) % 4;
            for (int i = 0; i < W; ++i)
                x[static_cast<std::size_t>(i)] = a * s1[static_cast<std::size_t>(i)] + b * s2[static_cast<std::size_t>(i)];
            lsq::smooth_add(&sums, x.data());
            spectra.push_back(x);
        }
        SmoothComponents two, all;
        ASSERT_TRUE(lsq::smooth_decompose(sums, 2, &two).ok);
        ASSERT_TRUE(lsq::smooth_decompose(sums, W, &all).ok);
        EXPECT_EQ(all.chosen, 20);  // the channels that counted
        std::vector<double> back(W);
        for (const auto& x : {spectra[0], spectra[77]}) {
            lsq::smooth_reconstruct(two, x.data(), back.data());
            for (int i = 0; i < W; ++i) EXPECT_NEAR(back[static_cast<std::size_t>(i)], x[static_cast<std::size_t>(i)], 1e-8);
        }
        std::vector<int32_t> other(W, 0);
        for (int i = 0; i < 20; ++i) other[static_cast<std::size_t>(i)] = (i * i) % 11;
        lsq::smooth_reconstruct(all, other.data(), back.data());
        for (int i = 0; i < W; ++i) EXPECT_NEAR(back[static_cast<std::size_t>(i)], other[static_cast<std::size_t>(i)], 1e-6);
    }
}

TEST(SmoothDecomposition, RefusesTooFewSpectra) {
    SmoothAccumulator sums;
    ASSERT_EQ(lsq::smooth_start(SmoothMethod::nasvd, 4, &sums), 0);
    const int32_t x[4] = {1, 2, 3, 4};
    lsq::smooth_add(&sums, x);
    SmoothComponents c;
    EXPECT_FALSE(lsq::smooth_decompose(sums, 0, &c).ok);
}

// The fit of reconstructed counts: its counting sd is the spread of the
// fitted activities over Poisson draws of a known mean, and the mean of the
// activities is the truth (the components span the means).
TEST(SmoothFit, CountingSdMatchesThePoissonScatter) {
    constexpr int W = 40, P = 20, C = 2;
    std::vector<double> shape[C];
    for (int c = 0; c < C; ++c) shape[c].resize(W);
    for (int i = 0; i < W; ++i) {
        shape[0][static_cast<std::size_t>(i)] = 3.0 * std::exp(-i / 12.0) + 0.3;
        shape[1][static_cast<std::size_t>(i)] = 1.5 * std::exp(-0.5 * (i - 24.0) * (i - 24.0) / 9.0) + 0.2;
    }
    // The components from noiseless spectra of many mixtures.
    SmoothAccumulator sums;
    ASSERT_EQ(lsq::smooth_start(SmoothMethod::nasvd, W, &sums), 0);
    for (int n = 0; n < 64; ++n) {
        std::vector<int32_t> x(W);
        for (int i = 0; i < W; ++i)
            x[static_cast<std::size_t>(i)] = static_cast<int32_t>(std::lround(
                1000.0 * ((1 + n % 4) * shape[0][static_cast<std::size_t>(i)] + (1 + n % 3) * shape[1][static_cast<std::size_t>(i)])));
        lsq::smooth_add(&sums, x.data());
    }
    SmoothComponents components;
    ASSERT_TRUE(lsq::smooth_decompose(sums, 2, &components).ok);

    // The model: responses the two shapes on rows 10 .. 29, no background.
    const double truth[C] = {2.0, 1.5};
    lsq::ProfileModel model;
    model.rows = P;
    model.components = C;
    model.gain = 1.0;
    model.step = 0.001;
    model.gain_sd = 0.0;
    model.unit = 1.0;
    for (int r = 0; r < P; ++r) model.channel.push_back(10 + r);
    for (int k = 0; k < 3; ++k) {
        model.response[k].resize(static_cast<std::size_t>(C) * P);
        model.background[k].assign(P, 0.0);
        for (int c = 0; c < C; ++c)
            for (int r = 0; r < P; ++r)
                model.response[k][static_cast<std::size_t>(c) * P + r] = shape[c][static_cast<std::size_t>(10 + r)];
    }
    std::vector<double> mean(W);
    for (int i = 0; i < W; ++i)
        mean[static_cast<std::size_t>(i)] = truth[0] * shape[0][static_cast<std::size_t>(i)] + truth[1] * shape[1][static_cast<std::size_t>(i)];
    for (int r = 0; r < P; ++r) model.variance.push_back(mean[static_cast<std::size_t>(10 + r)]);
    model.model_variance.assign(P, 0.0);
    lsq::ProfileFit profile;
    profile.result = 0;
    profile.component_count = C;
    profile.slot[0] = 0;
    profile.slot[1] = 1;

    std::mt19937_64 random(20270102);
    constexpr int DRAWS = 4000;
    double sum[C] = {}, squares[C] = {}, predicted[C] = {};
    std::vector<int32_t> counts(W);
    for (int d = 0; d < DRAWS; ++d) {
        for (int i = 0; i < W; ++i)
            counts[static_cast<std::size_t>(i)] = std::poisson_distribution<int32_t>(mean[static_cast<std::size_t>(i)])(random);
        lsq::SmoothFit fit;
        ASSERT_EQ(lsq::smooth_fit(components, counts.data(), model, profile, &fit), 0);
        for (int c = 0; c < C; ++c) {
            sum[c] += fit.activity[c];
            squares[c] += static_cast<double>(fit.activity[c]) * fit.activity[c];
            predicted[c] += static_cast<double>(fit.sd_counting[c]) * fit.sd_counting[c];
        }
    }
    for (int c = 0; c < C; ++c) {
        SCOPED_TRACE(c);
        const double m = sum[c] / DRAWS, spread = std::sqrt(squares[c] / DRAWS - m * m);
        const double sd = std::sqrt(predicted[c] / DRAWS);
        EXPECT_NEAR(m, truth[c], 4.0 * spread / std::sqrt(DRAWS));
        EXPECT_NEAR(spread / sd, 1.0, 0.05);  // the ratio's own spread is about 0.011
    }
    // Not fitted when the profile was not.
    profile.result = -1;
    lsq::SmoothFit fit;
    EXPECT_EQ(lsq::smooth_fit(components, counts.data(), model, profile, &fit), -1);
    EXPECT_EQ(fit.result, -1);
}

// The components' share of the error, drawn as the test knows it: along
// the run, stretches of 500 points where the components hold the ground
// (nothing missed) alternate with stretches where each point's smoothed
// activity misses b (normal, sd 0.8); every residual fit holds b and noise of
// known variance. Combined, the error falls well below both the smoothed
// fit's and the raw one's (smoothed + residual), and the sd follow the
// stretches: not too narrow where the components miss, not too wide where
// they hold. (With one run-wide share: 0.76 and 0.57 of the squares, 62 %
// and 92 % within 1 and 2 sd where they miss, 77 % and 98 % where they hold.)
TEST(SmoothFit, CombinationWithTheResidualFollowsTheGround) {
    constexpr int POINTS = 20000;
    std::mt19937_64 random(4242);
    std::normal_distribution<double> normal(0.0, 1.0);
    std::vector<lsq::SmoothFit> fits(POINTS);
    std::vector<lsq::SmoothFit*> pointers;
    const double truth = 2.0, counting = 0.45, residual_sd = 0.7;
    for (int i = 0; i < POINTS; ++i) {
        lsq::SmoothFit& f = fits[static_cast<std::size_t>(i)];
        const bool missing = (i / 500) % 2 == 1;
        const double missed = missing ? 0.8 * normal(random) : 0.0;
        f.result = 0;
        f.reconstructed[1] = truth - missed + counting * normal(random);
        f.residual[1] = missed + residual_sd * normal(random);
        f.residual_variance[1] = residual_sd * residual_sd;
        f.bias_square[1] = f.residual[1] * f.residual[1] - f.residual_variance[1];
        f.sd_counting[1] = static_cast<float>(counting);
        pointers.push_back(&f);
        if (i == POINTS / 2) {  // not fitted: passed over
            static lsq::SmoothFit failed;
            failed.bias_square[1] = 1e6;
            pointers.push_back(&failed);
        }
    }
    lsq::smooth_finish(pointers);
    double square = 0.0, smoothed = 0.0, raw = 0.0;
    int within[2][2] = {}, count[2] = {};
    for (int i = 0; i < POINTS; ++i) {
        const lsq::SmoothFit& f = fits[static_cast<std::size_t>(i)];
        const double e = f.activity[1] - truth;
        square += e * e;
        smoothed += (f.reconstructed[1] - truth) * (f.reconstructed[1] - truth);
        raw += (f.reconstructed[1] + f.residual[1] - truth) * (f.reconstructed[1] + f.residual[1] - truth);
        const int missing = (i / 500) % 2;
        ++count[missing];
        within[missing][0] += std::fabs(e) < f.sd[1];
        within[missing][1] += std::fabs(e) < 2.0 * f.sd[1];
    }
    EXPECT_LT(square, 0.72 * smoothed);
    EXPECT_LT(square, 0.54 * raw);
    const double held[2] = {static_cast<double>(within[0][0]) / count[0], static_cast<double>(within[0][1]) / count[0]};
    const double missed[2] = {static_cast<double>(within[1][0]) / count[1], static_cast<double>(within[1][1]) / count[1]};
    EXPECT_LT(held[0], 0.74);
    EXPECT_LT(held[1], 0.978);
    EXPECT_GT(missed[0], 0.65);
    EXPECT_GT(missed[1], 0.935);
}

// A run shorter than the neighbourhood: the weight of the residual is the
// missed share over it and the residual's variance, (B - C) / (B + R), and
// the variance (1 - w)^2 B + w^2 R + 2 w C beside the counting part, as
// worked by hand. A share below 0 (counting alone explains the residuals)
// leaves the smoothed fit as it was.
TEST(SmoothFit, SmallRunsCombineByTheRunsShare) {
    lsq::SmoothFit a, b;
    a.result = b.result = 0;
    for (lsq::SmoothFit* f : {&a, &b}) {
        f->sd_counting[0] = 3.0f;
        f->reconstructed[0] = 10.0;
        f->residual_variance[0] = 12.0;
        f->cross[0] = 1.0;
    }
    a.residual[0] = 2.0;
    b.residual[0] = -1.0;
    a.bias_square[0] = 20.0;
    b.bias_square[0] = 12.0;  // B = 16: w = 15 / 28
    std::vector<lsq::SmoothFit*> fits = {&a, &b};
    lsq::smooth_finish(fits);
    const double w = 15.0 / 28.0;
    EXPECT_NEAR(a.activity[0], 10.0 + 2.0 * w, 1e-5);
    EXPECT_NEAR(b.activity[0], 10.0 - w, 1e-5);
    EXPECT_NEAR(a.sd[0], std::sqrt(9.0 + (1 - w) * (1 - w) * 16.0 + w * w * 12.0 + 2.0 * w), 1e-5);
    a.bias_square[0] = b.bias_square[0] = -4.0;
    lsq::smooth_finish(fits);
    EXPECT_FLOAT_EQ(a.activity[0], 10.0f);
    EXPECT_FLOAT_EQ(a.sd[0], 3.0f);
}

}  // namespace

namespace {

// The run without one fold, by subtraction, decomposes as the sums of the
// rest gathered directly; a channel that counted only in the fold drops out.
TEST(SmoothDecomposition, ComplementMatchesTheRestSummedDirectly) {
    constexpr int W = 6;
    std::mt19937 draw(7);
    std::poisson_distribution<int32_t> poisson(30.0);
    SmoothAccumulator whole, fold, rest;
    for (SmoothAccumulator* s : {&whole, &fold, &rest}) ASSERT_EQ(lsq::smooth_start(SmoothMethod::nasvd, W, s), 0);
    for (int n = 0; n < 200; ++n) {  // more than a block, so that both flushed and pending sums take part
        std::vector<int32_t> x(W);
        for (int i = 0; i < W; ++i) x[static_cast<std::size_t>(i)] = poisson(draw) * (1 + i % 3);
        const bool in_fold = n % 8 == 3;
        x[W - 1] = in_fold ? x[W - 1] : 0;
        lsq::smooth_add(&whole, x.data());
        lsq::smooth_add(in_fold ? &fold : &rest, x.data());
    }
    SmoothAccumulator complement;
    ASSERT_EQ(lsq::smooth_complement(whole, fold, &complement), 0);
    EXPECT_EQ(complement.spectra, rest.spectra);
    SmoothComponents a, b;
    ASSERT_TRUE(lsq::smooth_decompose(complement, 3, &a).ok);
    ASSERT_TRUE(lsq::smooth_decompose(rest, 3, &b).ok);
    ASSERT_EQ(a.eigenvalues.size(), static_cast<std::size_t>(W - 1));
    ASSERT_EQ(a.eigenvalues.size(), b.eigenvalues.size());
    for (std::size_t k = 0; k < a.eigenvalues.size(); ++k) EXPECT_NEAR(a.eigenvalues[k], b.eigenvalues[k], 1e-9 * b.eigenvalues[0]);
    for (std::size_t i = 0; i < a.left.size(); ++i) EXPECT_NEAR(a.left[i], b.left[i], 1e-6);
    EXPECT_EQ(a.mean[W - 1], 0.0);

    SmoothAccumulator other;
    ASSERT_EQ(lsq::smooth_start(SmoothMethod::nasvd, W + 1, &other), 0);
    EXPECT_EQ(lsq::smooth_complement(whole, other, &complement), -1);
}

}  // namespace
