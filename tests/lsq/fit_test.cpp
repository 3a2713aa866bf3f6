// The activity fit on constructed spectra with a known answer, reference
// values of whole fits, the failure cases with what each leaves behind, and
// the edge cases of empty component and region lists.
//
// The constructed spectra use only basic arithmetic (no library functions),
// so their counts, and with them the reference values, are the same on every
// machine.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lsq/lsq.h"
#include "tests/lsq/test_records.h"
#include "tests/support/test_support.h"

namespace {

using records::AssaySample;
using records::Calibration;
using records::Component;
using records::Spectrum;
using records::Roi;
using records::RoiList;

constexpr int N = records::SPECTRUM_CHANNELS;
constexpr int NONE = 0;
constexpr int GRADED = 1;
constexpr int PAIRS = 2;
constexpr double FIRST_STEP = (1.06 - 0.94) / 50;

// ---- constructed data -------------------------------------------------------

using lsq_test::regions;

// Counts per unit of activity per 1000 s of component j at channel number n:
// a peak at 300, 600 or 850 of half width 12 on a falling continuum.
double response(int j, double n) {
    const double centre[] = {300.0, 600.0, 850.0};
    const double d = (n - centre[j]) / 12.0;
    return 300.0 / (1.0 + d * d) + 0.5 * (j + 1) * (1100.0 - n) / 1100.0;
}

int32_t round_count(double v) { return static_cast<int32_t>(v + 0.5); }

// Three pure standards of 10 units each over 1000 s, each with a flat
// background of 20 counts in 1000 s, and a local background of 5 counts per
// channel in 1000 s.
struct Method {
    Calibration calibration{};
    Spectrum local_background{};

    Method() {
        calibration.component_count = 3;
        for (int c = 0; c < 3; ++c) {
            Component& k = calibration.component[c];
            k.standard_weight = 1.0f;
            k.standard_activity[c] = 10.0f;
            k.standard.live_time = 1000;
            k.background.live_time = 1000;
            for (int i = 0; i < N; ++i) {
                k.background.channel[i] = 20;
                k.standard.channel[i] = 20 + round_count(10.0 * response(c, i + 1));
            }
        }
        local_background.live_time = 1000;
        for (int i = 0; i < N; ++i) local_background.channel[i] = 5;
    }
};

// 500 s of the given activities at weight 1 over the local background, its
// channel scale stretched so that gain factor g0 lines it up again: channel
// number n holds g0 x (net counts at g0 x n + background).
AssaySample mixture(std::initializer_list<double> activity, double g0) {
    AssaySample s{};
    s.weightF = 1.0f;
    s.spectrum.live_time = 500;
    s.spectrum.real_time = 503;
    for (int i = 0; i < N; ++i) {
        const double n = g0 * (i + 1);
        double net = 2.5;
        int j = 0;
        for (double a : activity) net += 0.5 * a * response(j++, n);
        s.spectrum.channel[i] = round_count(g0 * net);
    }
    lsq_test::fill_stale_result_block(&s);
    return s;
}

const RoiList THREE_PEAKS = regions({{263, 335}, {563, 635}, {813, 885}});

// Six components, each standard holding some of every other, fitted on
// seven rows (one degree of freedom), with weight factor, live times and
// their ratios all inexact.
struct SixComponentCase {
    Method method;
    AssaySample sample;
    RoiList rois = regions({{400, 411}});
};

std::unique_ptr<SixComponentCase> six_component_case() {
    auto c = std::make_unique<SixComponentCase>();
    Calibration& cal = c->method.calibration;
    cal.component_count = 6;
    for (int k = 0; k < 6; ++k) {
        Component& comp = cal.component[k];
        comp = Component{};
        comp.standard_weight = 1.0f;
        for (int j = 0; j < 6; ++j) comp.standard_activity[j] = j == k ? 50.0f : 1.5f * ((j + 2 * k) % 5);
        comp.standard.live_time = 900 + 70 * k;
        comp.background.live_time = 1300;
        for (int i = 0; i < N; ++i) {
            const double d = (i - 398.0 - 3.0 * k) / (4.0 + k);
            comp.background.channel[i] = 15 + (i * 7 + k) % 9;
            comp.standard.channel[i] = comp.background.channel[i] + round_count(4000.0 / (1.0 + d * d));
        }
    }
    c->method.local_background.live_time = 1300;
    for (int i = 0; i < N; ++i) c->method.local_background.channel[i] = 6 + i % 4;
    c->sample = mixture({}, 1.0);
    c->sample.weightF = 0.85f;
    c->sample.spectrum.live_time = 700;
    for (int i = 0; i < N; ++i) {
        const double d = (i - 405.0) / 7.0;
        c->sample.spectrum.channel[i] = 4 + i % 3 + round_count(9000.0 / (1.0 + d * d));
    }
    return c;
}

// ---- running a fit ----------------------------------------------------------

struct Fit {
    AssaySample sample;
    float gain;
    std::vector<float> spectrum;
    int result;
};

Fit fit(const AssaySample& sample, const Method& m, const RoiList& rois, int compression,
        int channels = N, float gain = 1.0f) {
    Fit f{sample, gain, std::vector<float>(N + 1, -3.0f), 0};
    f.result = lsq::calc_activity(&f.sample, &m.calibration, &m.local_background, &rois, channels, &f.gain,
                                  f.spectrum.data(), compression);
    return f;
}

bool same_bytes(const AssaySample& a, const AssaySample& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The fit's corrected spectrum is the caller's uncompressed sample at the gain
// it ends with; nothing past the channel count is written.
void expect_corrected_spectrum(const Fit& f, const AssaySample& sample, int channels = N) {
    std::vector<float> expected(N, 0.0f);
    lsq::gain(0.0, f.gain, &sample.spectrum, expected.data(), channels);
    for (int i = 0; i < channels; ++i) ASSERT_EQ(f.spectrum[i], expected[i]) << "channel " << i;
    for (int i = channels; i <= N; ++i) ASSERT_EQ(f.spectrum[i], -3.0f) << "channel " << i;
}

// Only activity and sd of the first `count` slots and qfit may differ.
void expect_rest_of_block_kept(const AssaySample& after, const AssaySample& before, int count) {
    AssaySample masked = after;
    for (int j = 0; j < count; ++j) {
        masked.activity[j] = before.activity[j];
        masked.sd[j] = before.sd[j];
    }
    masked.qfit = before.qfit;
    EXPECT_TRUE(same_bytes(masked, before));
}

// The same fit reached through a run plan and the planned evaluation: the
// first component carries the regions (disjoint and sorted, so the merge
// keeps them as they are), one pass, the search starting at gain 1.
void expect_planned_evaluation_agrees(const AssaySample& sample, const Method& m, const RoiList& rois,
                                      int compression, const Fit& f) {
    auto planned = std::make_unique<Method>(m);
    planned->calibration.component[0].roi_list = rois;
    lsq::Evaluator plan;
    ASSERT_TRUE(lsq::make_evaluator(&planned->calibration, &planned->local_background,
                                    lsq_test::options(N, 0, 0, 0, compression), &plan)
                    .ok);
    AssaySample s = sample;
    ASSERT_EQ(lsq::evaluate(plan, &s), f.result);
    EXPECT_EQ(std::bit_cast<uint32_t>(s.gain), std::bit_cast<uint32_t>(f.gain));
    for (int j = 0; j < m.calibration.component_count; ++j) {
        EXPECT_EQ(std::bit_cast<uint32_t>(s.activity[j]), std::bit_cast<uint32_t>(f.sample.activity[j])) << j;
        EXPECT_EQ(std::bit_cast<uint32_t>(s.sd[j]), std::bit_cast<uint32_t>(f.sample.sd[j])) << j;
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(s.qfit), std::bit_cast<uint32_t>(f.sample.qfit));
}

// ---- known answers ----------------------------------------------------------

TEST(ActivityFit, RecoversKnownMixtureAndGain) {
    struct Case {
        int compression;
        double g0;
    };
    const Case cases[] = {
        {PAIRS, 1.0}, {PAIRS, 0.97}, {PAIRS, 1.035}, {NONE, 1.0}, {NONE, 1.02}, {GRADED, 1.0},
    };
    auto m = std::make_unique<Method>();
    const auto pristine = std::make_unique<Method>();
    const double truth[] = {40.0, 25.0, 60.0};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << c.compression << ", gain " << c.g0);
        const AssaySample sample = mixture({truth[0], truth[1], truth[2]}, c.g0);
        const RoiList rois = THREE_PEAKS;
        const Fit f = fit(sample, *m, rois, c.compression);
        ASSERT_EQ(f.result, 0);
        EXPECT_NEAR(f.gain, c.g0, FIRST_STEP);
        for (int j = 0; j < 3; ++j) {
            EXPECT_NEAR(f.sample.activity[j], truth[j], 0.01 * truth[j]) << "component " << j;
            EXPECT_GT(f.sample.sd[j], 0.0f);
            EXPECT_LT(f.sample.sd[j], 0.05 * truth[j]);
        }
        EXPECT_GT(f.sample.qfit, 0.0f);
        EXPECT_LT(f.sample.qfit, 10.0f);
        expect_rest_of_block_kept(f.sample, sample, 3);
        expect_corrected_spectrum(f, sample);
        expect_planned_evaluation_agrees(sample, *m, rois, c.compression, f);
        // Compression worked on private copies.
        EXPECT_EQ(std::memcmp(&m->calibration, &pristine->calibration, sizeof(Calibration)), 0);
        EXPECT_EQ(std::memcmp(&m->local_background, &pristine->local_background, sizeof(Spectrum)), 0);
        EXPECT_EQ(std::memcmp(&rois, &THREE_PEAKS, sizeof(RoiList)), 0);
    }
}

// ---- reference values -------------------------------------------------------

struct Expected {
    int result;
    float gain;
    float activity[records::MAX_COMPONENTS];
    float sd[records::MAX_COMPONENTS];
    float qfit;
};

// A fit that failed before any trial was accepted: activities and sds of
// the components in use 0, qfit 6e12, the gain as passed in, the rest of the
// block kept and the corrected spectrum filled with that gain.
void expect_failed_without_a_trial(const Fit& f, const AssaySample& sample, int count, float gain_in) {
    EXPECT_EQ(f.result, -1);
    for (int j = 0; j < count; ++j) {
        EXPECT_EQ(f.sample.activity[j], 0.0f);
        EXPECT_EQ(f.sample.sd[j], 0.0f);
    }
    EXPECT_EQ(f.sample.qfit, 6e12f);
    EXPECT_EQ(f.gain, gain_in);
    expect_rest_of_block_kept(f.sample, sample, count);
    expect_corrected_spectrum(f, sample);
}

void expect_values(const Fit& f, const Expected& e, int count) {
    EXPECT_EQ(f.result, e.result);
    EXPECT_EQ(std::bit_cast<uint32_t>(f.gain), std::bit_cast<uint32_t>(e.gain)) << f.gain << " vs " << e.gain;
    for (int j = 0; j < count; ++j) {
        EXPECT_EQ(std::bit_cast<uint32_t>(f.sample.activity[j]), std::bit_cast<uint32_t>(e.activity[j]))
            << "activity " << j << ": " << f.sample.activity[j] << " vs " << e.activity[j];
        EXPECT_EQ(std::bit_cast<uint32_t>(f.sample.sd[j]), std::bit_cast<uint32_t>(e.sd[j]))
            << "sd " << j << ": " << f.sample.sd[j] << " vs " << e.sd[j];
    }
    EXPECT_EQ(std::bit_cast<uint32_t>(f.sample.qfit), std::bit_cast<uint32_t>(e.qfit))
        << f.sample.qfit << " vs " << e.qfit;
}

// Whole fits to the last bit, from an independent evaluation of the defined
// arithmetic. Centring the second pass on the double trial value instead of
// the stored float gain changes every one of them.
TEST(ActivityFit, ReferenceValuesOfConstructedMixtures) {
    struct Case {
        int compression;
        double g0;
        float start_gain;
        Expected expected;
    };
    const Case cases[] = {
        {PAIRS, 1.035, 1.0f,
         {0, 0x1.08f218p+0f, {0x1.400ceap+5f, 0x1.8fdc1ap+4f, 0x1.dfee0ep+5f},
          {0x1.9a1abap-7f, 0x1.6d8d9cp-7f, 0x1.c44e5cp-7f}, 0x1.75b212p+0f}},
        {NONE, 0.97, 0.5f,
         {0, 0x1.f09d8cp-1f, {0x1.4017c8p+5f, 0x1.8fded2p+4f, 0x1.dff89cp+5f},
          {0x1.4f0c98p-7f, 0x1.2aa38ap-7f, 0x1.71883ap-7f}, 0x1.6079c2p-1f}},
        {GRADED, 0.985, 1.0f,
         {0, 0x1.fcf3dcp-1f, {0x1.3ee7d8p+5f, 0x1.8b8c08p+4f, 0x1.dd5c1ap+5f},
          {0x1.72f256p-1f, 0x1.14fbb4p-1f, 0x1.5740f4p-1f}, 0x1.afae9ep+12f}},
    };
    auto m = std::make_unique<Method>();
    // A standard that also holds 2 units of component 2 makes the
    // decomposition a real 3 x 3 solve.
    m->calibration.component[0].standard_activity[2] = 2.0f;
    for (int i = 0; i < N; ++i)
        m->calibration.component[0].standard.channel[i] += round_count(2.0 * response(2, i + 1));
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "compression " << c.compression);
        const AssaySample sample = mixture({40.0, 25.0, 60.0}, c.g0);
        const Fit f = fit(sample, *m, THREE_PEAKS, c.compression, N, c.start_gain);
        expect_values(f, c.expected, 3);
        if (c.start_gain == 1.0f) expect_planned_evaluation_agrees(sample, *m, THREE_PEAKS, c.compression, f);
    }
}

TEST(ActivityFit, ReferenceValuesOfSixComponents) {
    const auto c = six_component_case();
    const Fit f = fit(c->sample, c->method, c->rois, PAIRS);
    const Expected expected{0,
                            0x1.013448p+0f,
                            {0x1.c28098p+2f, 0x1.7b628ap+3f, 0x1.70361ep+4f, 0x1.9e2f96p+7f, -0x1.45b0b6p+1f,
                             0x1.f7aa3ap+2f},
                            {0x1.632ddp-5f, 0x1.676a1cp-5f, 0x1.aee15ap-5f, 0x1.9af426p-4f, 0x1.016f82p-3f,
                             0x1.eaa53p-5f},
                            0x1.9e564ap-12f};
    expect_values(f, expected, 6);
    expect_planned_evaluation_agrees(c->sample, c->method, c->rois, PAIRS, f);
}

// A spectrum file of the system's format: live and real time in
// microseconds, then the counts.
bool read_spc(const std::string& path, Spectrum* s) {
    std::ifstream in(path);
    uint64_t live = 0, real = 0;
    if (!(in >> live >> real)) return false;
    s->live_time = live / 1000000;
    s->real_time = real / 1000000;
    for (int i = 0; i < N; ++i) {
        if (!(in >> s->channel[i])) return false;
    }
    return true;
}

// Field spectra as standards and sample, the shielded background as every
// background: the fit as the assay processor runs it, pinned bit for bit.
TEST(ActivityFit, ReferenceValuesOfMeasuredSpectra) {
    const std::string dir = test_support::real_data_dir();
    if (dir.empty()) GTEST_SKIP() << "the measured spectra are not available";
    const std::string nai = dir + "/";
    auto m = std::make_unique<Method>();
    AssaySample sample{};
    sample.weightF = 1.0f;
    ASSERT_TRUE(read_spc(nai + "Nievenheim_DORNIE_4.spc", &sample.spectrum));
    ASSERT_TRUE(read_spc(nai + "background_spectrum.spc", &m->local_background));
    const char* standards[] = {"Nievenheim_DORNIE_1.spc", "Nievenheim_DORNIE_2.spc",
                               "calibration_spectrum.spc"};
    const float content[3][3] = {{100.0f, 3.5f, 0.0f}, {12.25f, 100.0f, 3.5f}, {0.0f, 0.0f, 100.0f}};
    for (int c = 0; c < 3; ++c) {
        Component& k = m->calibration.component[c];
        k = Component{};
        k.standard_weight = 1.0f;
        for (int j = 0; j < 3; ++j) k.standard_activity[j] = content[c][j];
        ASSERT_TRUE(read_spc(nai + standards[c], &k.standard));
        k.background = m->local_background;
    }
    const RoiList rois = regions({{430, 500}, {530, 590}, {780, 880}});
    const Expected expected{0, 0x1.0433d8p+0f, {-0x1.a9f0cap+3f, 0x1.578efap+4f, 0x1.8e5ba6p+6f},
                            {0x1.403538p+2f, 0x1.afcbbp+2f, 0x1.4aa7d6p+0f}, 0x1.ff7412p+3f};
    const Fit f = fit(sample, *m, rois, PAIRS);
    expect_values(f, expected, 3);
    expect_planned_evaluation_agrees(sample, *m, rois, PAIRS, f);
}

// ---- the gain search --------------------------------------------------------

// A flat sample with no components: the residual falls as the gain grows, so
// the last trial of each pass wins, and the second pass spans one first-pass
// step around the float best gain of the first.
TEST(ActivityFit, SearchEndsOnTheLastTrialOfAFallingResidual) {
    auto m = std::make_unique<Method>();
    m->calibration.component_count = 0;
    m->local_background.channel[400] = 0;
    AssaySample sample = mixture({}, 1.0);
    for (int i = 0; i < N; ++i) sample.spectrum.channel[i] = 100;
    const Fit f = fit(sample, *m, regions({{400, 400}}), NONE);
    ASSERT_EQ(f.result, 0);

    const float first = static_cast<float>(49 * FIRST_STEP + 0.94);
    const double lo = static_cast<double>(first) - FIRST_STEP;
    const double hi = static_cast<double>(first) + FIRST_STEP;
    const double g = 49 * ((hi - lo) / 50) + lo;
    EXPECT_EQ(f.gain, static_cast<float>(g));

    // One row at an interpolated channel: y = Z, v = Z, w = 1 / sqrt(Z),
    // divided by P - count = 1.
    const double z = static_cast<float>(200 / (2 * g));
    const double term = std::sqrt(1 / std::sqrt(z)) * z;
    EXPECT_EQ(f.sample.qfit, static_cast<float>(term * term));
    expect_rest_of_block_kept(f.sample, sample, 0);
}

// With no components and no regions every trial has s^2 = 0: the first trial
// is kept against every tie, in either pass.
TEST(ActivityFit, NoComponentsAndNoRegionsKeepsTheFirstTrial) {
    auto m = std::make_unique<Method>();
    m->calibration.component_count = 0;
    const AssaySample sample = mixture({40.0, 25.0, 60.0}, 1.0);
    const Fit f = fit(sample, *m, RoiList{}, PAIRS);
    EXPECT_EQ(f.result, 0);
    EXPECT_EQ(f.gain, 0.94f);
    EXPECT_EQ(f.sample.qfit, 0.0f);
    expect_rest_of_block_kept(f.sample, sample, 0);
    expect_corrected_spectrum(f, sample);
}

TEST(ActivityFit, ZeroSampleLiveTimeIsNoError) {
    auto m = std::make_unique<Method>();
    AssaySample sample = mixture({40.0, 25.0, 60.0}, 1.0);
    sample.spectrum.live_time = 0;
    const Fit f = fit(sample, *m, THREE_PEAKS, PAIRS);
    ASSERT_EQ(f.result, 0);
    for (int j = 0; j < 3; ++j) {
        EXPECT_FALSE(std::isfinite(f.sample.activity[j])) << j;
        EXPECT_FALSE(std::isfinite(f.sample.sd[j])) << j;
    }
    EXPECT_TRUE(std::isfinite(f.sample.qfit));
}

// Pair compression applies to 1024 channels only; on 600 the fit must be
// that of no compression, bit for bit.
TEST(ActivityFit, CompressionNeedsAllChannels) {
    auto m = std::make_unique<Method>();
    const AssaySample sample = mixture({40.0, 25.0, 60.0}, 1.01);
    const RoiList rois = regions({{263, 335}, {563, 599}});
    const Fit pairs = fit(sample, *m, rois, PAIRS, 600);
    const Fit none = fit(sample, *m, rois, NONE, 600);
    ASSERT_EQ(pairs.result, 0);
    EXPECT_TRUE(same_bytes(pairs.sample, none.sample));
    EXPECT_EQ(pairs.gain, none.gain);
    expect_corrected_spectrum(pairs, sample, 600);
}

// Several fits at once give the single-threaded results.
TEST(ActivityFit, ConcurrentFitsAgree) {
    auto m = std::make_unique<Method>();
    const double gains[] = {0.95, 0.99, 1.02, 1.05};
    std::vector<Fit> serial, parallel(4);
    for (double g : gains) serial.push_back(fit(mixture({40.0, 25.0, 60.0}, g), *m, THREE_PEAKS, PAIRS));
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back(
            [&, t] { parallel[t] = fit(mixture({40.0, 25.0, 60.0}, gains[t]), *m, THREE_PEAKS, PAIRS); });
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < 4; ++t) {
        EXPECT_TRUE(same_bytes(serial[t].sample, parallel[t].sample)) << t;
        EXPECT_EQ(serial[t].gain, parallel[t].gain) << t;
        EXPECT_EQ(serial[t].spectrum, parallel[t].spectrum) << t;
    }
}

// ---- failures ---------------------------------------------------------------

// Refused before any fitting: the caller's record and gain stay exactly as
// they were, and the corrected spectrum is the sample at the caller's gain.
TEST(ActivityFit, RefusedInputsLeaveTheSampleAsItWas) {
    struct Case {
        const char* what;
        RoiList rois;
        int compression;
        int channels;
        int component_count;
        int result;
    };
    RoiList eleven{};
    eleven.count = 11;
    for (int i = 0; i < 10; ++i) eleven.roi[i] = {i * 20 + 200, i * 20 + 210};
    const Case cases[] = {
        {"region ending at 1023 ends past the last pair", regions({{1000, 1023}}), PAIRS, N, 3, -1},
        {"region ending at 1022 ends on the last pair", regions({{1000, 1022}}), PAIRS, N, 3, 0},
        {"graded start 0 maps to the last channel", regions({{0, 100}}), GRADED, N, 3, -1},
        {"graded start and end both on the last channel", regions({{0, 1024}}), GRADED, N, 1, 0},
        {"negative start", regions({{263, 335}, {-1, 5}}), NONE, N, 3, -1},
        {"end before start", regions({{263, 335}, {40, 39}}), NONE, N, 3, -1},
        {"end before start after compression", regions({{263, 335}, {42, 40}}), PAIRS, N, 3, -1},
        {"end at the channel count", regions({{263, 300}}), NONE, 300, 3, -1},
        {"more than ten regions", eleven, PAIRS, N, 3, -1},
        {"more rows than channels", regions({{0, 299}, {0, 99}}), NONE, 300, 3, -1},
        {"pairs shared by two regions", regions({{100, 101}, {102, 105}}), PAIRS, N, 3, 0},
        {"more components than result slots", THREE_PEAKS, PAIRS, N, 7, -1},
        {"negative component count", THREE_PEAKS, PAIRS, N, -1, -1},
    };
    auto m = std::make_unique<Method>();
    const AssaySample sample = mixture({40.0, 25.0, 60.0}, 1.0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m->calibration.component_count = c.component_count;
        for (int k = 3; k < records::MAX_COMPONENTS; ++k)
            m->calibration.component[k] = m->calibration.component[k % 3];
        const Fit f = fit(sample, *m, c.rois, c.compression, c.channels, 0.98f);
        EXPECT_EQ(f.result, c.result);
        if (c.result == 0) continue;
        EXPECT_TRUE(same_bytes(f.sample, sample));
        EXPECT_EQ(f.gain, 0.98f);
        expect_corrected_spectrum(f, sample, c.channels);
    }
}

TEST(ActivityFit, ChannelCountBeyondTheRecordsIsRefused) {
    auto m = std::make_unique<Method>();
    const AssaySample sample = mixture({40.0, 25.0, 60.0}, 1.0);
    AssaySample s = sample;
    float gain = 0.98f;
    std::vector<float> spectrum(N + 8, -3.0f);
    EXPECT_EQ(lsq::calc_activity(&s, &m->calibration, &m->local_background, &THREE_PEAKS, N + 1, &gain,
                                 spectrum.data(), NONE),
              -1);
    EXPECT_TRUE(same_bytes(s, sample));
    EXPECT_EQ(gain, 0.98f);
}

// A standard that holds nothing makes the decomposition singular: zeros for
// the components in use, qfit 6e12, the gain untouched.
TEST(ActivityFit, SingularDecompositionFails) {
    auto m = std::make_unique<Method>();
    m->calibration.component[1].standard_activity[1] = 0.0f;
    const AssaySample sample = mixture({40.0, 25.0, 60.0}, 1.0);
    const Fit f = fit(sample, *m, THREE_PEAKS, PAIRS, N, 0.98f);
    expect_failed_without_a_trial(f, sample, 3, 0.98f);
}

// A row where a standard and its background are both empty has variance 0
// and weighs 1 in the decomposition, which stays solvable: the component's
// response there is 0 and the fit goes on.
TEST(ActivityFit, EmptyStandardChannelWeighsOne) {
    auto m = std::make_unique<Method>();
    m->calibration.component_count = 1;
    m->calibration.component[0].standard.channel[300] = 0;
    m->calibration.component[0].background.channel[300] = 0;
    const AssaySample sample = mixture({40.0}, 1.0);
    const Fit f = fit(sample, *m, regions({{263, 335}}), NONE);
    ASSERT_EQ(f.result, 0);
    EXPECT_NEAR(f.sample.activity[0], 40.0, 0.4);
}

// No regions: the first trial fit has no points and is singular.
TEST(ActivityFit, NoRegionsFailsOnTheFirstTrial) {
    auto m = std::make_unique<Method>();
    const AssaySample sample = mixture({40.0, 25.0, 60.0}, 1.0);
    const Fit f = fit(sample, *m, RoiList{}, PAIRS, N, 0.98f);
    expect_failed_without_a_trial(f, sample, 3, 0.98f);
}

// The two rows are channels 100 and 300; the sample is empty at channels
// 0 to 101 and 251 to 302. At low gains both rows read counts, but as the
// gain grows both sources slide into the empty stretches at the same trial
// (the 24th, gain 0.9952): every weight becomes 0 and the trial fit is
// singular. The search stops there and keeps its best trial before it.
TEST(ActivityFit, SingularTrialKeepsTheBestTrialBeforeIt) {
    auto m = std::make_unique<Method>();
    m->calibration.component_count = 1;
    for (int i = 0; i < N; ++i) m->local_background.channel[i] = 0;
    AssaySample sample = mixture({}, 1.0);
    for (int i = 0; i < N; ++i)
        sample.spectrum.channel[i] = (i >= 102 && i <= 250) || i >= 303 ? 1000 + 37 * (i % 3) : 0;
    const Fit f = fit(sample, *m, regions({{100, 100}, {300, 300}}), NONE, N, 0.5f);
    EXPECT_EQ(f.result, -1);
    EXPECT_GE(f.gain, 0.94f);
    EXPECT_LT(f.gain, static_cast<float>(23 * FIRST_STEP + 0.94));
    expect_values(f, Expected{-1, 0x1.fc5048p-1f, {0x1.762910p-1f}, {0x1.40c868p-7f}, 0x1.a25d64p-3f}, 1);
    expect_rest_of_block_kept(f.sample, sample, 1);
    expect_corrected_spectrum(f, sample);
}

}  // namespace
