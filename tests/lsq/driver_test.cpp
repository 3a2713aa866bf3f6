// The analysis driver: working calibration of the selected components,
// pooled and merged regions, the fit, limit flags, detection checks, the
// optional second pass and the spread of results back onto the slots.
//
// The fit itself is checked elsewhere; here every fitted number is compared
// bit for bit with a direct call of the fit on the working records the
// driver must have built.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lsq/lsq.h"
#include "tests/lsq/test_records.h"

namespace {

using records::AssaySample;
using records::Calibration;
using records::Component;
using records::Spectrum;
using records::Roi;
using records::RoiList;

constexpr int N = records::SPECTRUM_CHANNELS;
constexpr int PAIRS = 2;  // pair compression, as the assay processor asks

using lsq_test::regions;

// Counts per unit of activity per 1000 s of component j: a peak at 200, 400
// or 600 on a small continuum of its own.
double response(int j, int channel) {
    const double centre = 200.0 * (j + 1);
    const double d = (channel - centre) / 8.0;
    return 300.0 * std::exp(-0.5 * d * d) + 0.5 * (j + 1) * std::exp(-channel / 300.0);
}

Spectrum flat(uint64_t live_time, int32_t per_channel) {
    Spectrum s{};
    s.live_time = live_time;
    s.real_time = live_time + 3;
    for (int i = 0; i < N; ++i) s.channel[i] = per_channel;
    return s;
}

// Three components. Standard 0 also holds 2 units of component 2, so the
// standard-activity rows are not diagonal; the regions of component 0
// overlap those of component 2.
struct Method {
    Calibration calibration{};
    Spectrum local_background = flat(500, 10);

    Method() {
        calibration.component_count = 3;
        const float content[3][3] = {{10, 0, 2}, {0, 10, 0}, {0, 0, 10}};
        for (int c = 0; c < 3; ++c) {
            Component& k = calibration.component[c];
            k.standard_weight = 1.0f;
            for (int j = 0; j < 3; ++j) k.standard_activity[j] = content[c][j];
            k.background = flat(1000, 20);
            k.standard = flat(1000, 20);
            for (int i = 0; i < N; ++i) {
                double net = 0;
                for (int j = 0; j < 3; ++j) net += content[c][j] * response(j, i);
                k.standard.channel[i] += static_cast<int32_t>(std::lround(net));
            }
            k.roi_list = regions({{200 * (c + 1) - 24, 200 * (c + 1) + 24}});
            calibration.detection_limit[c] = -1e30f;
        }
        calibration.component[0].roi_list = regions({{176, 224}, {580, 600}});
    }
};

// 500 s of the given activities over the local background (weight 1).
AssaySample mixture(const Method& m, std::initializer_list<double> activity) {
    AssaySample s{};
    s.weightF = 1.0f;
    s.spectrum = m.local_background;
    for (int i = 0; i < N; ++i) {
        double net = 0;
        int j = 0;
        for (double a : activity) net += 0.5 * a * response(j++, i);
        s.spectrum.channel[i] += static_cast<int32_t>(std::lround(net));
    }
    lsq_test::fill_stale_result_block(&s);
    return s;
}

// The same mixture measured with a stretched channel scale: channel number
// i + 1 shows what the standards show at channel number (i + 1) * stretch,
// so the gain search finds a factor near `stretch`.
AssaySample stretched_mixture(const Method& m, std::initializer_list<double> activity, double stretch) {
    AssaySample s = mixture(m, {0, 0, 0});
    for (int i = 0; i < N; ++i) {
        const double x = (i + 1) * stretch - 1;
        const int at = static_cast<int>(std::lround(x));
        double net = 0;
        int j = 0;
        for (double a : activity) net += 0.5 * a * response(j++, at);
        s.spectrum.channel[i] += static_cast<int32_t>(std::lround(net));
    }
    return s;
}

// The fit called directly on the records the driver should hand it.
struct Direct {
    AssaySample sample;
    float gain;
    int result;
};

Direct direct_fit(const AssaySample& sample, const Calibration& working, const Spectrum& local_background,
                  const RoiList& merged, float gain = 1.0f) {
    Direct d{sample, gain, 0};
    std::vector<float> corrected(N);
    d.result = lsq::calc_activity(&d.sample, &working, &local_background, &merged, N, &d.gain,
                                  corrected.data(), PAIRS);
    return d;
}

// The working calibration of the components at `keep`, built by hand.
std::unique_ptr<Calibration> working_of(const Calibration& calibration, std::initializer_list<int> keep) {
    auto working = std::make_unique<Calibration>();
    int i = 0;
    for (int k : keep) {
        working->component[i] = calibration.component[k];
        working->detection_limit[i] = calibration.detection_limit[k];
        working->activity_limit[i] = calibration.activity_limit[k];
        int j = 0;
        for (int column : keep) working->component[i].standard_activity[j++] =
            calibration.component[k].standard_activity[column];
        for (; j < records::MAX_COMPONENTS; ++j) working->component[i].standard_activity[j] = 0.0f;
        ++i;
    }
    working->component_count = i;
    return working;
}

// Every evaluation of these tests is made twice: per call, and through a
// run plan built on copies of the records. Both must leave the same bytes in
// the sample and make the same lasting change to the records.
int run(AssaySample* sample, Method* m, const RoiList* extra = nullptr, int two_pass = 0, int sum = 0,
        int ratio = 0) {
    auto planned_method = std::make_unique<Method>(*m);
    AssaySample planned = *sample;
    const lsq::EvaluationOptions options = lsq_test::options(N, two_pass, sum, ratio, PAIRS, extra);
    lsq::Evaluator plan;
    int planned_result =
        lsq::make_evaluator(&planned_method->calibration, &planned_method->local_background, options, &plan).ok ? 0
                                                                                                                 : -1;
    if (planned_result == 0) planned_result = lsq::evaluate(plan, &planned);

    const int result = lsq::evaluate_once(sample, &m->calibration, &m->local_background, options);
    EXPECT_EQ(planned_result, result);
    EXPECT_EQ(0, std::memcmp(&planned, sample, sizeof(AssaySample))) << "the planned evaluation differs";
    EXPECT_EQ(0, std::memcmp(&planned_method->calibration, &m->calibration, sizeof(Calibration)));
    EXPECT_EQ(0, std::memcmp(&planned_method->local_background, &m->local_background, sizeof(Spectrum)));
    return result;
}

const RoiList ALL_THREE = regions({{176, 224}, {376, 424}, {576, 624}});

TEST(AnalysisDriver, OnePassGivesTheFitsValuesWithFlags) {
    auto m = std::make_unique<Method>();
    m->calibration.activity_limit[0] = 30.0f;   // 40 is over it
    m->calibration.activity_limit[2] = 1000.0f;
    m->calibration.detection_limit[1] = 1.0f;   // component 1 is absent
    AssaySample sample = mixture(*m, {40, 0, 25});
    const AssaySample before = sample;

    ASSERT_EQ(run(&sample, m.get()), 0);
    const Direct d = direct_fit(before, m->calibration, m->local_background, ALL_THREE);
    ASSERT_EQ(d.result, 0);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sample.activity[k], d.sample.activity[k]) << k;
        EXPECT_EQ(sample.sd[k], d.sample.sd[k]) << k;
    }
    EXPECT_EQ(sample.qfit, d.sample.qfit);
    EXPECT_EQ(sample.gain, d.gain);
    EXPECT_NEAR(sample.activity[0], 40.0, 0.5);
    EXPECT_NEAR(sample.activity[2], 25.0, 0.5);
    EXPECT_NEAR(sample.gain, 1.0, 0.003);

    EXPECT_EQ(sample.over_limit[0], 1);
    EXPECT_EQ(sample.over_limit[1], 0);
    EXPECT_EQ(sample.over_limit[2], 0);
    EXPECT_EQ(sample.limit_flags, lsq::LIMIT_PARTIAL);
    EXPECT_EQ(sample.not_detected[0], 0);
    EXPECT_EQ(sample.not_detected[1], 1);  // below its detection limit
    EXPECT_EQ(sample.not_detected[2], 0);
    EXPECT_EQ(sample.summary_sum, 0.0f);   // no summary member
    EXPECT_EQ(sample.summary_ratio, 0.0f);
    EXPECT_EQ(sample.unknown_found, 0);    // everything is explained
    // Slots from the component count up and the spectrum are not written.
    for (int k = 3; k < records::MAX_COMPONENTS; ++k) {
        EXPECT_EQ(sample.activity[k], before.activity[k]);
        EXPECT_EQ(sample.over_limit[k], 7);
        EXPECT_EQ(sample.not_detected[k], 7);
    }
    EXPECT_EQ(0, std::memcmp(&sample.spectrum, &before.spectrum, sizeof(Spectrum)));
}

TEST(AnalysisDriver, NotDetectedWhenDeviationExceedsActivity) {
    // Every detection limit is 0. A ripple on the sample that no component
    // explains widens the deviations; a weak component 1 then comes out
    // positive but below its deviation, a strong one above it.
    auto m = std::make_unique<Method>();
    for (int k = 0; k < 3; ++k) m->calibration.detection_limit[k] = 0.0f;
    for (double weak_or_strong : {0.2, 5.0}) {
        AssaySample sample = mixture(*m, {40, weak_or_strong, 25});
        for (int i = 0; i < N; ++i) sample.spectrum.channel[i] += (i / 2) % 2 ? -50 : 50;
        ASSERT_EQ(run(&sample, m.get()), 0);
        ASSERT_GT(sample.activity[1], 0.0f);
        EXPECT_EQ(sample.not_detected[1], sample.sd[1] > sample.activity[1] ? 1 : 0);
        EXPECT_EQ(sample.not_detected[1], weak_or_strong < 1.0 ? 1 : 0) << weak_or_strong;
        EXPECT_EQ(sample.not_detected[0], 0);
        EXPECT_EQ(sample.not_detected[2], 0);
    }
}

TEST(AnalysisDriver, UnexplainedPeakSetsUnknownFound) {
    auto m = std::make_unique<Method>();
    AssaySample sample = mixture(*m, {40, 0, 25});
    for (int i = 795; i <= 805; ++i) sample.spectrum.channel[i] += 3000;
    ASSERT_EQ(run(&sample, m.get()), 0);
    EXPECT_EQ(sample.unknown_found, 1);

    // A sample that shows nothing above the local background: no unknown,
    // whatever the record held.
    AssaySample quiet = mixture(*m, {0, 0, 0});
    ASSERT_EQ(run(&quiet, m.get()), 0);
    EXPECT_EQ(quiet.unknown_found, 0);
}

TEST(AnalysisDriver, UnknownIsJudgedOnTheGainCorrectedSample) {
    // Measured with a stretched scale every peak sits away from where the
    // standards put it; only the gain-corrected sample lines up with them.
    auto m = std::make_unique<Method>();
    AssaySample sample = stretched_mixture(*m, {40, 0, 25}, 1.03);
    ASSERT_EQ(run(&sample, m.get()), 0);
    EXPECT_NEAR(sample.gain, 1.03, 0.003);
    EXPECT_NEAR(sample.activity[0], 40.0, 2.0);
    EXPECT_EQ(sample.unknown_found, 0);
}

TEST(AnalysisDriver, SecondPassDropsTheMiddleComponent) {
    auto m = std::make_unique<Method>();
    m->calibration.detection_limit[1] = 5.0f;     // the absent component 1 falls below
    m->calibration.activity_limit[2] = 20.0f;     // 25 is over it: flagged in slot 2
    m->calibration.component[2].summary_member = 1;
    AssaySample sample = mixture(*m, {40, 0, 25});
    sample.summary_limit = 10.0f;
    const AssaySample before = sample;

    ASSERT_EQ(run(&sample, m.get(), nullptr, 1, 1, 1), 0);

    const Direct first = direct_fit(before, m->calibration, m->local_background, ALL_THREE);
    ASSERT_LT(first.sample.activity[1], 5.0f);
    const auto working = working_of(m->calibration, {0, 2});
    EXPECT_EQ(working->component[0].standard_activity[1], 2.0f);  // the content of component 2 in standard 0
    const Direct second =
        direct_fit(before, *working, m->local_background, regions({{176, 224}, {576, 624}}), first.gain);
    ASSERT_EQ(second.result, 0);

    EXPECT_EQ(sample.activity[0], second.sample.activity[0]);
    EXPECT_EQ(sample.sd[0], second.sample.sd[0]);
    EXPECT_EQ(sample.activity[2], second.sample.activity[1]);
    EXPECT_EQ(sample.sd[2], second.sample.sd[1]);
    EXPECT_EQ(sample.qfit, second.sample.qfit);
    EXPECT_EQ(sample.gain, second.gain);
    EXPECT_EQ(sample.activity[1], 0.0f);
    EXPECT_EQ(sample.sd[1], 0.0f);
    EXPECT_EQ(sample.over_limit[1], 0);
    EXPECT_EQ(sample.not_detected[1], 1);
    EXPECT_EQ(sample.over_limit[0], 0);
    EXPECT_EQ(sample.over_limit[2], 1);
    EXPECT_EQ(sample.not_detected[0], 0);
    EXPECT_EQ(sample.not_detected[2], 0);
    // The summary of the second pass: component 2 alone, above the sum limit.
    const float x = second.sample.activity[1] + second.sample.sd[1];
    EXPECT_EQ(sample.summary_sum, x);
    EXPECT_EQ(sample.summary_ratio, x / 20.0f);
    EXPECT_EQ(sample.limit_flags, lsq::LIMIT_PARTIAL | lsq::LIMIT_SUM | lsq::LIMIT_RATIO);
}

TEST(AnalysisDriver, SecondPassWithNothingDroppedRepeatsTheFirst) {
    auto m = std::make_unique<Method>();
    AssaySample one = mixture(*m, {40, 10, 25});
    AssaySample two = one;
    ASSERT_EQ(run(&one, m.get()), 0);
    ASSERT_EQ(run(&two, m.get(), nullptr, 1), 0);
    EXPECT_EQ(0, std::memcmp(&one, &two, sizeof(AssaySample)));
}

TEST(AnalysisDriver, ActivityEqualToItsDetectionLimitIsKept) {
    auto m = std::make_unique<Method>();
    AssaySample one = mixture(*m, {40, 10, 25});
    AssaySample two = one;
    ASSERT_EQ(run(&one, m.get()), 0);
    m->calibration.detection_limit[1] = one.activity[1];  // not below it
    ASSERT_EQ(run(&two, m.get(), nullptr, 1), 0);
    EXPECT_EQ(two.activity[1], one.activity[1]);
    EXPECT_EQ(two.qfit, one.qfit);
}

TEST(AnalysisDriver, SecondPassWithNoComponentLeft) {
    auto m = std::make_unique<Method>();
    for (int k = 0; k < 3; ++k) m->calibration.detection_limit[k] = 1e30f;
    AssaySample sample = mixture(*m, {40, 0, 25});
    const AssaySample before = sample;
    ASSERT_EQ(run(&sample, m.get(), nullptr, 1), 0);

    // The second fit has no component and no region.
    const Direct first = direct_fit(before, m->calibration, m->local_background, ALL_THREE);
    const Calibration empty{};
    const Direct second = direct_fit(before, empty, m->local_background, RoiList{}, first.gain);
    ASSERT_EQ(second.result, 0);
    EXPECT_EQ(sample.qfit, second.sample.qfit);
    EXPECT_EQ(sample.gain, second.gain);
    for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(sample.activity[k], 0.0f);
        EXPECT_EQ(sample.sd[k], 0.0f);
        EXPECT_EQ(sample.over_limit[k], 0);
        EXPECT_EQ(sample.not_detected[k], 1);
    }
}

TEST(AnalysisDriver, EmptyBackgroundsAreInitialisedForGood) {
    // Zero live time: the counts are cleared, not scaled.
    auto m = std::make_unique<Method>();
    m->local_background.live_time = 0;
    m->calibration.component[1].background.live_time = 0;
    // The same method with the backgrounds given empty from the start.
    auto given_empty = std::make_unique<Method>();
    given_empty->local_background = flat(1, 0);
    given_empty->local_background.real_time = 1;
    given_empty->calibration.component[1].background = flat(1, 0);
    given_empty->calibration.component[1].background.real_time = 1;

    AssaySample sample = mixture(*m, {40, 0, 25});
    AssaySample expected = sample;
    ASSERT_EQ(run(&sample, m.get()), 0);
    ASSERT_EQ(run(&expected, given_empty.get()), 0);
    EXPECT_EQ(0, std::memcmp(&sample, &expected, sizeof(AssaySample)));
    EXPECT_EQ(0, std::memcmp(&m->calibration, &given_empty->calibration, sizeof(Calibration)));
    EXPECT_EQ(0, std::memcmp(&m->local_background, &given_empty->local_background, sizeof(Spectrum)));
}

// Backgrounds prepared once up front: the evaluation then finds nothing to
// change, and gives what it gives when it prepares them itself.
TEST(AnalysisDriver, PreparedBackgroundsAreLeftAsTheyAre) {
    auto m = std::make_unique<Method>();
    m->local_background.live_time = 0;
    m->calibration.component[2].background.live_time = 0;
    auto prepared = std::make_unique<Method>(*m);
    lsq::prepare_backgrounds(&prepared->calibration, &prepared->local_background, records::SPECTRUM_CHANNELS);
    EXPECT_EQ(prepared->local_background.live_time, 1u);
    EXPECT_EQ(prepared->local_background.channel[500], 0);
    EXPECT_EQ(prepared->calibration.component[2].background.real_time, 1u);
    const auto before = std::make_unique<Method>(*prepared);

    AssaySample sample = mixture(*m, {40, 0, 25});
    AssaySample expected = sample;
    ASSERT_EQ(run(&sample, prepared.get()), 0);
    ASSERT_EQ(run(&expected, m.get()), 0);
    EXPECT_EQ(0, std::memcmp(&sample, &expected, sizeof(AssaySample)));
    EXPECT_EQ(0, std::memcmp(&prepared->calibration, &before->calibration, sizeof(Calibration)));
    EXPECT_EQ(0, std::memcmp(&prepared->local_background, &before->local_background, sizeof(Spectrum)));
}

TEST(AnalysisDriver, ExtraRegionsAreMergedWithTheComponents) {
    auto m = std::make_unique<Method>();
    AssaySample sample = mixture(*m, {40, 10, 25});
    const AssaySample before = sample;
    const RoiList extra = regions({{210, 240}, {700, 720}, {370, 380}});
    ASSERT_EQ(run(&sample, m.get(), &extra), 0);
    const Direct d = direct_fit(before, m->calibration, m->local_background,
                                regions({{176, 240}, {370, 424}, {576, 624}, {700, 720}}));
    for (int k = 0; k < 3; ++k) EXPECT_EQ(sample.activity[k], d.sample.activity[k]) << k;
    EXPECT_EQ(sample.qfit, d.sample.qfit);
    // The regions made a difference.
    const Direct without = direct_fit(before, m->calibration, m->local_background, ALL_THREE);
    EXPECT_NE(sample.qfit, without.sample.qfit);
}

TEST(AnalysisDriver, PoolLargerThanAListMayMergeIntoOne) {
    auto m = std::make_unique<Method>();
    AssaySample sample = mixture(*m, {40, 10, 25});
    AssaySample plain = sample;
    ASSERT_EQ(run(&plain, m.get()), 0);
    // Twelve more pooled regions, all inside the components' own: same merged list.
    const RoiList extra = regions({{180, 190}, {190, 200}, {380, 390}, {390, 400}, {580, 590}, {590, 600},
                                   {600, 610}, {610, 620}, {400, 410}, {200, 210}});
    for (int c = 0; c < 3; ++c) {
        RoiList& own = m->calibration.component[c].roi_list;
        own.roi[own.count++] = own.roi[0];
    }
    ASSERT_EQ(run(&sample, m.get(), &extra), 0);
    EXPECT_EQ(0, std::memcmp(&sample, &plain, sizeof(AssaySample)));
}

TEST(AnalysisDriver, MoreThanTenMergedRegionsAreRefused) {
    auto m = std::make_unique<Method>();
    AssaySample sample = mixture(*m, {40, 10, 25});
    const RoiList extra = regions({{10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}, {60, 61}, {70, 71},
                                   {80, 81}});
    ASSERT_EQ(run(&sample, m.get(), &extra), -1);  // 11 regions
    EXPECT_EQ(sample.activity[0], 111.0f);
    EXPECT_EQ(sample.not_detected[0], 1);
    const RoiList seven = regions({{10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}, {60, 61}, {70, 71}});
    EXPECT_EQ(run(&sample, m.get(), &seven), 0);  // exactly 10
}

// The record after a failed call: entry values, the rest as before.
void expect_failure_record(const AssaySample& after, const AssaySample& before, int count) {
    EXPECT_EQ(after.summary_sum, 0.0f);
    EXPECT_EQ(after.summary_ratio, 0.0f);
    EXPECT_EQ(after.limit_flags, 0);
    for (int k = 0; k < records::MAX_COMPONENTS; ++k) {
        EXPECT_EQ(after.activity[k], before.activity[k]);
        EXPECT_EQ(after.sd[k], before.sd[k]);
        EXPECT_EQ(after.over_limit[k], k < count ? 0 : before.over_limit[k]);
        EXPECT_EQ(after.not_detected[k], k < count ? 1 : before.not_detected[k]);
    }
    EXPECT_EQ(after.qfit, before.qfit);
    EXPECT_EQ(after.unknown_found, before.unknown_found);
    EXPECT_EQ(after.gain, before.gain);
}

TEST(AnalysisDriver, FailingFitLeavesTheEntryValues) {
    auto m = std::make_unique<Method>();
    m->calibration.component[2].roi_list = regions({{1000, 1023}});  // past the last channel pair
    m->local_background.live_time = 0;
    AssaySample sample = mixture(*m, {40, 10, 25});
    const AssaySample before = sample;
    EXPECT_EQ(run(&sample, m.get()), -1);
    expect_failure_record(sample, before, 3);
    EXPECT_EQ(m->local_background.live_time, 1u);  // the initialisation remains
}

TEST(AnalysisDriver, FailureInTheSecondPassDiscardsTheFirst) {
    // Component 1 brings no region of its own. When the second pass keeps
    // only it, its fit has no row and fails.
    auto m = std::make_unique<Method>();
    m->calibration.component[1].roi_list = RoiList{};
    m->calibration.detection_limit[0] = 1e30f;
    m->calibration.detection_limit[2] = 1e30f;
    AssaySample sample = mixture(*m, {40, 10, 25});
    const AssaySample before = sample;
    AssaySample one_pass = sample;
    ASSERT_EQ(run(&one_pass, m.get()), 0);
    EXPECT_EQ(run(&sample, m.get(), nullptr, 1), -1);
    expect_failure_record(sample, before, 3);
}

TEST(AnalysisDriver, RecordsBeyondTheirCapacityAreRefused) {
    auto m = std::make_unique<Method>();
    m->local_background.live_time = 0;
    AssaySample sample = mixture(*m, {40, 10, 25});
    const AssaySample before = sample;
    EXPECT_EQ(lsq::evaluate_once(&sample, &m->calibration, &m->local_background,
                                 lsq_test::options(N + 1, 0, 0, 0, PAIRS)),
              -1);
    m->calibration.component_count = records::MAX_COMPONENTS + 1;
    EXPECT_EQ(run(&sample, m.get()), -1);
    EXPECT_EQ(0, std::memcmp(&sample, &before, sizeof(AssaySample)));
    EXPECT_EQ(m->local_background.live_time, 0u);  // nothing touched
}

// Two samples evaluated at the same time on two threads give exactly what
// they give one after the other.
TEST(AnalysisDriver, ConcurrentEvaluationsMatchSequentialOnes) {
    auto m = std::make_unique<Method>();
    m->calibration.detection_limit[1] = 5.0f;
    const AssaySample first = mixture(*m, {40, 0, 25});
    AssaySample second = mixture(*m, {12, 30, 3});
    for (int i = 795; i <= 805; ++i) second.spectrum.channel[i] += 3000;

    AssaySample expected[2] = {first, second};
    for (AssaySample& s : expected) ASSERT_EQ(run(&s, m.get(), nullptr, 1), 0);

    constexpr int ROUNDS = 20;
    std::vector<AssaySample> results[2];
    auto evaluate = [&](int which) {
        for (int r = 0; r < ROUNDS; ++r) {
            AssaySample s = which == 0 ? first : second;
            if (run(&s, m.get(), nullptr, 1) != 0) return;
            results[which].push_back(s);
        }
    };
    std::thread a(evaluate, 0);
    std::thread b(evaluate, 1);
    a.join();
    b.join();
    for (int which = 0; which < 2; ++which) {
        ASSERT_EQ(results[which].size(), static_cast<size_t>(ROUNDS));
        for (const AssaySample& s : results[which])
            EXPECT_EQ(0, std::memcmp(&s, &expected[which], sizeof(AssaySample))) << which;
    }
}

// The flag tells that the best trial of a search pass was its first or last:
// a true gain beyond the searched 0.94 .. 1.06 ends there; one inside does not.
// Only the final pass counts, and a stale flag in the record is replaced.
TEST(AnalysisDriver, GainAtTheSearchEdgeIsFlagged) {
    struct Case {
        double stretch;
        int two_pass;
        int flag;
    };
    const Case cases[] = {
        {1.0, 0, 0}, {1.03, 0, 0}, {0.96, 1, 0}, {1.10, 0, 1}, {0.90, 0, 1}, {1.10, 1, 1},
    };
    auto m = std::make_unique<Method>();
    m->calibration.detection_limit[1] = 5.0f;  // the second pass drops component 1
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "stretch " << c.stretch << ", two_pass " << c.two_pass);
        AssaySample sample = stretched_mixture(*m, {40, 0, 25}, c.stretch);
        sample.gain_at_search_edge = 7;
        ASSERT_EQ(run(&sample, m.get(), nullptr, c.two_pass), 0);
        EXPECT_EQ(sample.gain_at_search_edge, c.flag);
        if (c.flag == 1) {
            EXPECT_GT(std::fabs(sample.gain - 1.0f), 0.057f);
        }
    }
    // A failed evaluation leaves the entry value 0.
    m->calibration.component[2].roi_list = regions({{1000, 1023}});
    AssaySample failed = mixture(*m, {40, 10, 25});
    failed.gain_at_search_edge = 7;
    EXPECT_EQ(run(&failed, m.get()), -1);
    EXPECT_EQ(failed.gain_at_search_edge, 0);
}

// One plan read by several threads at once gives every sample what it gives
// alone; the plan of a single pass refuses nothing the one pass needs.
TEST(RunPlan, SharedByThreadsMatchesSequentialEvaluations) {
    auto m = std::make_unique<Method>();
    m->calibration.detection_limit[1] = 5.0f;
    const AssaySample samples[3] = {mixture(*m, {40, 0, 25}), mixture(*m, {12, 30, 3}),
                                    stretched_mixture(*m, {5, 8, 60}, 0.97)};
    for (int two_pass : {0, 1}) {
        AssaySample expected[3] = {samples[0], samples[1], samples[2]};
        for (AssaySample& s : expected) ASSERT_EQ(run(&s, m.get(), nullptr, two_pass), 0);
        lsq::Evaluator plan;
        ASSERT_TRUE(lsq::make_evaluator(&m->calibration, &m->local_background,
                                        lsq_test::options(N, two_pass, 0, 0, PAIRS), &plan)
                        .ok);
        constexpr int ROUNDS = 10;
        std::vector<AssaySample> results[3];
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                for (int r = 0; r < ROUNDS; ++r) {
                    AssaySample s = samples[t];
                    if (lsq::evaluate(plan, &s) != 0) return;
                    results[t].push_back(s);
                }
            });
        for (std::thread& t : threads) t.join();
        for (int t = 0; t < 3; ++t) {
            ASSERT_EQ(results[t].size(), static_cast<std::size_t>(ROUNDS)) << t;
            for (const AssaySample& s : results[t])
                EXPECT_EQ(0, std::memcmp(&s, &expected[t], sizeof(AssaySample))) << two_pass << " " << t;
        }
    }
    AssaySample none = samples[0];
    const lsq::Evaluator empty;
    EXPECT_EQ(lsq::evaluate(empty, &none), -1);
}

// ---- the fitted model ---------------------------------------------------------

// The model at its row channels, put through the trial fit's weighted solve
// (net counts = observed - background, weight 1 / sqrt(L T^2 + observed) with
// L and T taken from the records), gives back the fitted coefficients; they
// and the activities are the evaluation's to the last bit.
TEST(FittedModel, FittingTheModelReturnsTheActivities) {
    struct Case {
        const char* what;
        int two_pass;
        double stretch;
        std::vector<int> slots;
    };
    const Case cases[] = {
        {"one pass, all components", 0, 1.0, {0, 1, 2}},
        {"stretched scale", 0, 1.03, {0, 1, 2}},
        {"second pass without component 1", 1, 1.0, {0, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = std::make_unique<Method>();
        m->calibration.detection_limit[1] = 5.0f;
        const AssaySample sample = stretched_mixture(*m, {40, 0, 25}, c.stretch);
        AssaySample expected = sample;
        ASSERT_EQ(run(&expected, m.get(), nullptr, c.two_pass), 0);
        auto model = std::make_unique<lsq::FittedModel>();
        AssaySample evaluated = sample;
        ASSERT_EQ(lsq::evaluate_once(&evaluated, &m->calibration, &m->local_background,
                                     lsq_test::options(N, c.two_pass, 0, 0, PAIRS), {nullptr, model.get()}),
                  0);

        EXPECT_EQ(model->channel_count, 512);
        ASSERT_EQ(model->component_count, static_cast<int>(c.slots.size()));
        for (std::size_t i = 0; i < c.slots.size(); ++i) EXPECT_EQ(model->component_slot[i], c.slots[i]);
        EXPECT_EQ(model->gain, expected.gain);
        EXPECT_EQ(static_cast<float>(model->gain_factor), expected.gain);
        EXPECT_EQ(model->qfit, expected.qfit);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(model->activity[k], expected.activity[k]) << k;
            EXPECT_EQ(model->sd[k], expected.sd[k]) << k;
        }

        // The rows: the fitted regions on the pair scale, in order.
        std::vector<int> rows;
        for (int i = 0; i < model->regions.count; ++i)
            for (int ch = model->regions.roi[i].start; ch <= model->regions.roi[i].end; ++ch) rows.push_back(ch);
        ASSERT_FALSE(rows.empty());
        Spectrum background = m->local_background;
        lsq::reduce_spc_iva(background.channel);
        const double T = static_cast<double>(sample.spectrum.live_time) /
                         static_cast<double>(m->local_background.live_time);
        const int C = model->component_count;
        const int P = static_cast<int>(rows.size());
        std::vector<double> y(P), w(P), design(C * P), weighted(C * P);
        for (int r = 0; r < P; ++r) {
            const int ch = rows[r];
            y[r] = model->observed[ch] - model->background[ch];
            const double v = static_cast<double>(background.channel[ch]) * (T * T) + model->observed[ch];
            w[r] = v < 1 ? 0.0 : 1 / std::sqrt(v);
            for (int j = 0; j < C; ++j) {
                design[j * P + r] = model->response[j][ch];
                EXPECT_EQ(model->component[j][ch], model->response[j][ch] * model->coefficient[j]);
            }
        }
        std::vector<double> solution(C), normal(C * C), pivot(C);
        lsq::Matrix my{1, P, y.data()}, mw{1, P, w.data()}, md{C, P, design.data()};
        lsq::Matrix ms{1, C, solution.data()}, mn{C, C, normal.data()}, mwd{C, P, weighted.data()};
        lsq::Matrix mp{1, C, pivot.data()};
        double s2 = 0.0;
        ASSERT_EQ(lsq::lst_sqr(C, P, &my, &mw, &md, &ms, &mn, &mwd, &mp, &s2), 0);
        EXPECT_EQ(static_cast<float>(s2), expected.qfit);
        const double U = static_cast<double>(sample.weightF) * static_cast<double>(sample.spectrum.live_time) / 1000;
        for (int j = 0; j < C; ++j) {
            EXPECT_EQ(solution[j], model->coefficient[j]) << j;
            EXPECT_EQ(static_cast<float>(solution[j] / U), expected.activity[c.slots[j]]) << j;
            EXPECT_EQ(static_cast<float>(normal[j * C + j] / U), expected.sd[c.slots[j]]) << j;
        }
        // Away from the rows the model still covers the scale.
        EXPECT_GT(model->component[0][100], 0.0);
    }
}

TEST(FittedModel, FailedEvaluationGivesAnEmptyModel) {
    auto m = std::make_unique<Method>();
    m->calibration.component[2].roi_list = regions({{1000, 1023}});  // past the last channel pair
    const AssaySample sample = mixture(*m, {40, 10, 25});
    auto model = std::make_unique<lsq::FittedModel>();
    model->component_count = 9;
    AssaySample evaluated = sample;
    EXPECT_EQ(lsq::evaluate_once(&evaluated, &m->calibration, &m->local_background,
                                 lsq_test::options(N, 0, 0, 0, PAIRS), {nullptr, model.get()}),
              -1);
    EXPECT_EQ(model->component_count, 0);
    EXPECT_EQ(model->channel_count, 0);
}

// ---- the evaluation's options and its method check ---------------------------

// Options no evaluation can use are refused with their reason, before the
// records are touched (the empty local background keeps live time 0).
TEST(EvaluationOptions, UnusableOptionsAreRefusedWithTheirReasonAndNothingTouched) {
    struct Case {
        const char* what;
        lsq::EvaluationOptions options;
        const char* reason_part;  // null: usable
    };
    const auto with = [](auto change) {
        lsq::EvaluationOptions o;
        change(&o);
        return o;
    };
    const Case cases[] = {
        {"defaults", lsq::EvaluationOptions{}, nullptr},
        {"fewer channels, no compression", with([](auto* o) { o->channel_count = 700, o->compression = 0; }), nullptr},
        {"no channels", with([](auto* o) { o->channel_count = 0; }), "channel count 0"},
        {"more channels than a spectrum", with([](auto* o) { o->channel_count = N + 1; }), "channel count 1025"},
        {"unknown compression", with([](auto* o) { o->compression = 3; }), "compression 3"},
        {"extra list past its capacity", with([](auto* o) { o->extra_rois.count = 11; }), "extra regions count 11"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const records::Status status = lsq::check_options(c.options);
        ASSERT_EQ(status.ok, c.reason_part == nullptr) << status.reason;
        auto m = std::make_unique<Method>();
        m->local_background.live_time = 0;
        lsq::Evaluator evaluator;
        const records::Status built = lsq::make_evaluator(&m->calibration, &m->local_background, c.options, &evaluator);
        EXPECT_EQ(built.ok, status.ok);
        if (status.ok) {
            EXPECT_EQ(m->local_background.live_time, 1u);
            continue;
        }
        EXPECT_NE(status.reason.find(c.reason_part), std::string::npos) << status.reason;
        EXPECT_EQ(built.reason, status.reason);
        EXPECT_FALSE(evaluator.plan);
        AssaySample sample = mixture(*m, {40, 10, 25});
        const AssaySample before = sample;
        EXPECT_EQ(lsq::evaluate_once(&sample, &m->calibration, &m->local_background, c.options), -1);
        EXPECT_EQ(lsq::evaluate(evaluator, &sample), -1);
        EXPECT_EQ(0, std::memcmp(&sample, &before, sizeof(AssaySample)));
        EXPECT_EQ(m->local_background.live_time, 0u);
    }
}

// The method check names the cause that fails every fit, and a method it
// passes evaluates: the evaluation itself is the reference.
TEST(MethodCheck, NamesTheCauseThatFailsEveryFit) {
    struct Case {
        const char* what;
        void (*change)(Method* m, lsq::EvaluationOptions* o);
        bool with_labels;
        const char* reason;  // null: sound
    };
    const Case cases[] = {
        {"sound", [](Method*, lsq::EvaluationOptions*) {}, true, nullptr},
        {"eleven regions",
         [](Method*, lsq::EvaluationOptions* o) {
             o->extra_rois = regions({{10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}, {60, 61}, {70, 71},
                                      {80, 81}, {90, 91}});
         },
         true, "more than ten regions of interest remain after merging"},
        {"region past the last channel pair",
         [](Method* m, lsq::EvaluationOptions*) { m->calibration.component[2].roi_list = regions({{1000, 1023}}); },
         true, "a region of interest lies outside the fitted channels"},
        {"the same region without compression",
         [](Method* m, lsq::EvaluationOptions* o) {
             m->calibration.component[2].roi_list = regions({{1000, 1023}});
             o->compression = lsq::COMPRESSION_NONE;
         },
         true, nullptr},
        {"missing standard, by label",
         [](Method* m, lsq::EvaluationOptions*) { m->calibration.component[1].standard = Spectrum{}; }, true,
         "the standard of component U is missing"},
        {"missing standard, by slot",
         [](Method* m, lsq::EvaluationOptions*) { m->calibration.component[1].standard = Spectrum{}; }, false,
         "the standard of component 1 is missing"},
    };
    records::LabelTable labels{};
    labels.label_count = 3;
    std::strcpy(labels.label[0].name, "K");
    std::strcpy(labels.label[1].name, "U");
    std::strcpy(labels.label[2].name, "Th");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = std::make_unique<Method>();
        lsq::EvaluationOptions options;
        c.change(m.get(), &options);
        const records::Status status = lsq::check_method(m->calibration, options, c.with_labels ? &labels : nullptr);
        EXPECT_EQ(status.ok, c.reason == nullptr);
        EXPECT_EQ(status.reason, c.reason == nullptr ? "" : c.reason);
        AssaySample sample = mixture(*m, {40, 10, 25});
        EXPECT_EQ(lsq::evaluate_once(&sample, &m->calibration, &m->local_background, options), status.ok ? 0 : -1);
    }
}

// ---- one evaluation, its extras on request --------------------------------------

// The Poisson fit and the fitted model asked for together come from the
// evaluation the sample gets anyway: its bytes, and each extra as asked for
// alone, with a run's evaluator or without one.
TEST(Evaluator, ExtrasTogetherAreThoseOfTheSameEvaluation) {
    auto m = std::make_unique<Method>();
    m->calibration.detection_limit[1] = 5.0f;
    const lsq::EvaluationOptions options = lsq_test::options(N, 1, 0, 0, PAIRS);
    const AssaySample sample = stretched_mixture(*m, {40, 0, 25}, 1.02);

    AssaySample plain = sample;
    auto alone = std::make_unique<Method>(*m);
    ASSERT_EQ(lsq::evaluate_once(&plain, &alone->calibration, &alone->local_background, options), 0);
    lsq::PoissonFit poisson_alone{};
    auto model_alone = std::make_unique<lsq::FittedModel>();
    {
        AssaySample s = sample;
        auto copy = std::make_unique<Method>(*m);
        ASSERT_EQ(lsq::evaluate_once(&s, &copy->calibration, &copy->local_background, options,
                                     {&poisson_alone, nullptr}),
                  0);
        s = sample;
        ASSERT_EQ(lsq::evaluate_once(&s, &copy->calibration, &copy->local_background, options,
                                     {nullptr, model_alone.get()}),
                  0);
    }
    ASSERT_EQ(poisson_alone.result, 0);
    ASSERT_EQ(model_alone->component_count, 2);  // the second pass left component 1 out

    lsq::Evaluator evaluator;
    ASSERT_TRUE(lsq::make_evaluator(&m->calibration, &m->local_background, options, &evaluator).ok);
    for (bool planned : {false, true}) {
        SCOPED_TRACE(planned ? "with the run's evaluator" : "alone");
        AssaySample s = sample;
        lsq::PoissonFit poisson{};
        auto model = std::make_unique<lsq::FittedModel>();
        auto copy = std::make_unique<Method>(*m);
        const lsq::EvaluationExtras extras{&poisson, model.get()};
        ASSERT_EQ(planned ? lsq::evaluate(evaluator, &s, extras)
                          : lsq::evaluate_once(&s, &copy->calibration, &copy->local_background, options, extras),
                  0);
        EXPECT_EQ(0, std::memcmp(&s, &plain, sizeof(AssaySample)));
        EXPECT_EQ(0, std::memcmp(&poisson, &poisson_alone, sizeof(lsq::PoissonFit)));
        EXPECT_EQ(0, std::memcmp(model.get(), model_alone.get(), sizeof(lsq::FittedModel)));
    }
}

}  // namespace
