// The Poisson fit: the evaluation it runs is the defined one, bit for bit;
// on exact expected counts it returns the true activity with the Fisher
// information's deviation worked out by hand; on Poisson draws of a known
// mixture it is unbiased (also for a component that is absent) with pulls of
// unit spread.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "lsq/lsq.h"
#include "tests/lsq/test_records.h"

namespace {

using records::AssaySample;
using records::Calibration;
using records::Component;
using records::Spectrum;

constexpr int N = records::SPECTRUM_CHANNELS;
constexpr int NO_COMPRESSION = 0;
constexpr int PAIRS = 2;

// A peak of height 1 at `centre` with half width 10 channels.
double peak(double centre, int i) {
    const double d = (i - centre) / 10.0;
    return 1.0 / (1.0 + d * d);
}

struct Method {
    Calibration calibration{};
    Spectrum local_background{};
};

// Deterministic Poisson draws (Knuth's product of uniforms on pieces of at
// most 30), so the test sees the same samples on every machine.
struct Draws {
    uint64_t state;
    double uniform() {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return (static_cast<double>(state >> 11) + 1.0) * 0x1.0p-53;
    }
    int32_t poisson(double mean) {
        int32_t n = 0;
        while (mean > 0.0) {
            const double piece = mean > 30.0 ? 30.0 : mean;
            mean -= piece;
            const double limit = std::exp(-piece);
            double p = uniform();
            while (p > limit) {
                ++n;
                p *= uniform();
            }
        }
        return n;
    }
};

struct Evaluated {
    AssaySample sample;
    int result;
    lsq::PoissonFit poisson;
};

Evaluated evaluate_poisson(const AssaySample& sample, Method* m, int compression) {
    Evaluated e{sample, 0, {}};
    e.result = lsq::evaluate_once(&e.sample, &m->calibration, &m->local_background,
                                  lsq_test::options(N, 0, 0, 0, compression), {&e.poisson, nullptr});
    return e;
}

// One pure standard of 10 units over 1000 s: 5 s_i counts with s_i = 200 on
// a peak of 1800 at channel 300, no background counts, no local background.
// 1000 s of 2 units then hold exactly s_i counts: the fit is perfect.
TEST(PoissonFit, ExactCountsGiveTheActivityWithTheFisherDeviation) {
    auto m = std::make_unique<Method>();
    Calibration& cal = m->calibration;
    cal.component_count = 1;
    Component& k = cal.component[0];
    k.standard_weight = 1.0f;
    k.standard_activity[0] = 10.0f;
    k.standard.live_time = k.background.live_time = 1000;
    m->local_background.live_time = 1000;
    cal.component[0].roi_list.count = 1;
    cal.component[0].roi_list.roi[0] = {280, 320};
    AssaySample s{};
    s.weightF = 1.0f;
    s.spectrum.live_time = s.spectrum.real_time = 1000;
    std::vector<int32_t> level(N);
    for (int i = 0; i < N; ++i) {
        level[i] = 200 + static_cast<int32_t>(1800.0 * peak(300, i) + 0.5);
        k.standard.channel[i] = 5 * level[i];
        s.spectrum.channel[i] = level[i];
    }
    lsq_test::fill_stale_result_block(&s);
    const Evaluated e = evaluate_poisson(s, m.get(), NO_COMPRESSION);
    ASSERT_EQ(e.result, 0);
    ASSERT_EQ(e.poisson.result, 0);
    EXPECT_NEAR(e.sample.gain, 1.0f, 1e-6f);

    // Response R_i = 5 s_i / 10, mean y_i = s_i, and the standard's own
    // counting variance reaches the row as (b / K)^2 x 5 s_i with b = 2, K = 10.
    double information = 0.0;
    for (int i = 280; i <= 320; ++i) {
        const double response = 0.5 * level[i];
        const double variance = level[i] + 0.04 * 5.0 * level[i];
        information += response * response / variance;
    }
    EXPECT_NEAR(e.poisson.activity[0], 2.0, 1e-5);
    EXPECT_NEAR(e.poisson.sd[0], 1.0 / std::sqrt(information), 1e-6);
    EXPECT_NEAR(e.poisson.deviance, 0.0, 1e-6);
    // The defined deviation is scaled by the residual, which a perfect fit
    // does not have.
    EXPECT_LT(e.sample.sd[0], 1e-3f);
}

// Two standards: K-like (peak at 460) and Th-like (peaks at 200 and 800), each
// with some of the other, over a flat standard background, and a local
// background of 2.5 counts per channel in the 50 s of a sample, as over a
// survey, where cosmic radiation and radon keep every channel's mean well
// above 0; pair compression. Samples are Poisson draws of 50 s of 3 units of
// the first and none of the second.
struct MixtureCase {
    Method method;
    double expected[N];
};

std::unique_ptr<MixtureCase> mixture_case() {
    auto c = std::make_unique<MixtureCase>();
    Calibration& cal = c->method.calibration;
    cal.component_count = 2;
    const double content[2][2] = {{10.0, 1.0}, {0.5, 20.0}};
    auto shape = [](int j, int i) {
        return j == 0 ? 50.0 * peak(460, i) + 2.0 * (1100.0 - i) / 1100.0
                      : 30.0 * peak(200, i) + 20.0 * peak(800, i) + 3.0 * (1100.0 - i) / 1100.0;
    };
    for (int s = 0; s < 2; ++s) {
        Component& k = cal.component[s];
        k.standard_weight = 1.0f;
        k.standard_activity[0] = static_cast<float>(content[s][0]);
        k.standard_activity[1] = static_cast<float>(content[s][1]);
        k.standard.live_time = 20000;
        k.background.live_time = 40000;
        for (int i = 0; i < N; ++i) {
            // per 1000 s: the contents' shapes and 4 background counts
            const double rate = content[s][0] * shape(0, i) + content[s][1] * shape(1, i) + 4.0;
            k.standard.channel[i] = static_cast<int32_t>(20.0 * rate + 0.5);
            k.background.channel[i] = 160;
        }
        k.roi_list.count = s == 0 ? 1 : 2;
        if (s == 0) k.roi_list.roi[0] = {420, 500};
        else {
            k.roi_list.roi[0] = {170, 230};
            k.roi_list.roi[1] = {760, 840};
        }
    }
    c->method.local_background.live_time = 40000;
    for (int i = 0; i < N; ++i) {
        c->method.local_background.channel[i] = 2000;
        // 50 s of 3 units of the first component over a local background of 50 per 1000 s
        c->expected[i] = 0.05 * (3.0 * shape(0, i) + 50.0);
    }
    return c;
}

TEST(PoissonFit, PoissonDrawsGiveUnbiasedEstimatesWithUnitPulls) {
    auto c = mixture_case();
    Draws draws{20240611};
    const int samples = 1000;
    const double truth[2] = {3.0, 0.0};
    double sum[2] = {}, pull_sum[2] = {}, pull_squares[2] = {}, sd_sum[2] = {};
    int within_1sd[2] = {}, negative = 0;
    for (int n = 0; n < samples; ++n) {
        AssaySample s{};
        s.weightF = 1.0f;
        s.spectrum.live_time = s.spectrum.real_time = 50;
        for (int i = 0; i < N; ++i) s.spectrum.channel[i] = draws.poisson(c->expected[i]);
        const Evaluated e = evaluate_poisson(s, &c->method, PAIRS);
        ASSERT_EQ(e.poisson.result, 0) << "draw " << n;
        for (int j = 0; j < 2; ++j) {
            const double error = e.poisson.activity[j] - truth[j];
            const double pull = error / e.poisson.sd[j];
            sum[j] += e.poisson.activity[j];
            sd_sum[j] += e.poisson.sd[j];
            pull_sum[j] += pull;
            pull_squares[j] += pull * pull;
            within_1sd[j] += std::fabs(error) <= e.poisson.sd[j] ? 1 : 0;
        }
        negative += e.poisson.activity[1] < 0.0f ? 1 : 0;
    }
    for (int j = 0; j < 2; ++j) {
        SCOPED_TRACE(j);
        const double mean_sd = sd_sum[j] / samples;
        const double pull_mean = pull_sum[j] / samples;
        const double pull_sd = std::sqrt(pull_squares[j] / samples - pull_mean * pull_mean);
        // The mean of 1000 draws scatters by sd / 32: a bound of six of those.
        EXPECT_NEAR(sum[j] / samples, truth[j], 0.2 * mean_sd);
        EXPECT_GT(pull_sd, 0.9);
        EXPECT_LT(pull_sd, 1.1);
        EXPECT_NEAR(static_cast<double>(within_1sd[j]) / samples, 0.683, 0.06);
    }
    // The absent component comes out negative about half the time: nothing
    // clips it at zero.
    EXPECT_GT(negative, samples / 3);
}

// Over a very low background (0.12 counts per channel in a 20 s sample) the
// absent component's estimate can cancel nearly all the background in some
// region channels, where the count is 0 and the likelihood keeps lowering the
// mean. An information taken at such means would state a deviation far too
// small (pulls of 5 and more); no mean is taken below the background's own.
TEST(PoissonFit, NegativeEstimatesOverALowBackgroundKeepSoundDeviations) {
    auto c = mixture_case();
    for (int i = 0; i < N; ++i) {
        c->method.local_background.channel[i] = 240;
        // 20 s of the same 3 units over 6 counts of local background per 1000 s
        c->expected[i] = 0.02 * (c->expected[i] / 0.05 - 50.0) + 0.02 * 6.0;
    }
    Draws draws{99};
    int reported = 0, unsound = 0;
    for (int n = 0; n < 300; ++n) {
        AssaySample s{};
        s.weightF = 1.0f;
        s.spectrum.live_time = s.spectrum.real_time = 20;
        for (int i = 0; i < N; ++i) s.spectrum.channel[i] = draws.poisson(c->expected[i]);
        const Evaluated e = evaluate_poisson(s, &c->method, PAIRS);
        if (e.poisson.result != 0) continue;
        ++reported;
        unsound += std::fabs(e.poisson.activity[1] / e.poisson.sd[1]) > 5.0 ? 1 : 0;
    }
    EXPECT_GT(reported, 200);
    EXPECT_EQ(unsound, 0);
}

// The evaluation inside the Poisson fit is the defined one: the same bytes
// of the result block and the same result, also for a fit that fails (then
// the Poisson fit fails too), and the same initialisation of an empty
// background; on a run's plan both fits give the same bytes again.
TEST(PoissonFit, TheDefinedEvaluationIsUnchanged) {
    auto c = mixture_case();
    Draws draws{7};
    struct Case {
        const char* name;
        int regions_of_first;  // -1: keep
        bool empty_local_background;
    } cases[] = {{"mixture", -1, false}, {"empty local background", -1, true}, {"no regions: fit fails", 0, false}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        auto plain = std::make_unique<MixtureCase>(*c);
        if (k.regions_of_first >= 0)
            for (int s = 0; s < 2; ++s) plain->method.calibration.component[s].roi_list.count = 0;
        if (k.empty_local_background) plain->method.local_background = Spectrum{};
        auto with_poisson = std::make_unique<MixtureCase>(*plain);
        AssaySample s{};
        s.weightF = 0.9f;
        s.spectrum.live_time = s.spectrum.real_time = 50;
        for (int i = 0; i < N; ++i) s.spectrum.channel[i] = draws.poisson(c->expected[i]);
        lsq_test::fill_stale_result_block(&s);
        AssaySample defined = s;
        const int defined_result = lsq::evaluate_once(&defined, &plain->method.calibration,
                                                      &plain->method.local_background,
                                                      lsq_test::options(N, 0, 0, 0, PAIRS));
        const Evaluated e = evaluate_poisson(s, &with_poisson->method, PAIRS);
        EXPECT_EQ(e.result, defined_result);
        EXPECT_EQ(std::memcmp(&e.sample, &defined, sizeof defined), 0);
        EXPECT_EQ(std::memcmp(&with_poisson->method.local_background, &plain->method.local_background,
                              sizeof(Spectrum)),
                  0);
        EXPECT_EQ(e.poisson.result, defined_result == 0 ? 0 : -1);

        // On a run's plan: the same bytes of both fits.
        auto planned_method = std::make_unique<MixtureCase>(*plain);
        lsq::Evaluator plan;
        ASSERT_TRUE(lsq::make_evaluator(&planned_method->method.calibration,
                                        &planned_method->method.local_background, lsq_test::options(N, 0, 0, 0, PAIRS),
                                        &plan)
                        .ok);
        AssaySample planned = s;
        lsq::PoissonFit planned_poisson{};
        EXPECT_EQ(lsq::evaluate(plan, &planned, {&planned_poisson, nullptr}), defined_result);
        EXPECT_EQ(std::memcmp(&planned, &defined, sizeof defined), 0);
        EXPECT_EQ(planned_poisson.result, e.poisson.result);
        EXPECT_EQ(std::memcmp(planned_poisson.activity, e.poisson.activity, sizeof e.poisson.activity), 0);
        EXPECT_EQ(std::memcmp(planned_poisson.sd, e.poisson.sd, sizeof e.poisson.sd), 0);
        EXPECT_EQ(std::memcmp(&planned_poisson.deviance, &e.poisson.deviance, sizeof(double)), 0);
    }
}

}  // namespace
