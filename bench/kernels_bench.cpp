// Google Benchmark kernels of the evaluation chain: the solver, the gain
// correction, the activity fit, the analysis driver per call and on a run
// plan, the detection scan, the dose rate, and the spectrum files' reading
// and writing. Figures only; nothing here is a test.
//
//   kernels_bench [--benchmark_filter=REGEX] [other Google Benchmark flags]
//
// The method is built in memory like the demo survey's: three components
// (K, U, Th) with their windows, pair compression, a sample of a few
// thousand counts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "assay/assay.h"
#include "convertor/convertor.h"
#include "dose/dose.h"
#include "lsq/lsq.h"
#include "spectrum_text/spectrum_text.h"

namespace {

using records::AssaySample;
using records::Calibration;
using records::RoiList;
using records::Spectrum;

constexpr int N = records::SPECTRUM_CHANNELS;
constexpr int PAIRS = 2;

// Counts per channel of component j per unit content over 1000 s: one or
// more lines on a falling continuum.
double shape(int j, int i) {
    // Each row holds the line centres of one component in channels; a 0 fills the row and is
    // skipped below.
    const double lines[3][3] = {{488, 0, 0}, {203, 586, 734}, {197, 313, 870}};
    double v = 40.0 * std::exp(-i / 250.0);
    for (double centre : lines[j]) {
        if (centre == 0) continue;
        // The line width grows with the channel: 4 + 0.012 * 488 gives about 9.9 channels for the
        // line at 488.
        const double d = (i - centre) / (4.0 + 0.012 * centre);
        v += 60.0 * std::exp(-0.5 * d * d);
    }
    return v;
}

// The list starts zeroed and count advances with each region. Nothing here checks the capacity of
// roi, so callers must keep their lists within it.
RoiList regions(std::initializer_list<records::Roi> list) {
    RoiList out{};
    for (const records::Roi& r : list) out.roi[out.count++] = r;
    return out;
}

// The fixed inputs of the evaluation benchmarks. They are computed from formulas without random
// numbers, so each run works on the same counts. The benchmarks keep the object on the heap
// because its spectra are large.
struct Method {
    Calibration calibration{};
    Spectrum local_background{};
    RoiList merged{};

    Method() {
        calibration.component_count = 3;
        // Rows are standards and columns are components. The largest value of each row lies on the
        // diagonal, so each standard is dominated by its own component and the three can be told
        // apart.
        const float content[3][3] = {{6.0f, 1.0f, 2.5f}, {1.2f, 40.0f, 3.0f}, {1.2f, 2.0f, 80.0f}};
        // The windows enclose the lines given in shape: 456 to 523 holds the line at 488, and 553
        // to 620 the one at 586. Moving a line there means moving its window here and in merged.
        const RoiList own[3] = {regions({{456, 523}}), regions({{553, 620}, {360, 385}, {715, 753}, {90, 125}}),
                                regions({{803, 936}, {290, 335}, {185, 210}})};
        for (int c = 0; c < 3; ++c) {
            records::Component& k = calibration.component[c];
            k.standard_weight = 1.0f;
            for (int j = 0; j < 3; ++j) k.standard_activity[j] = content[c][j];
            k.standard.live_time = k.standard.real_time = 3600;
            k.background.live_time = k.background.real_time = 3600;
            for (int i = 0; i < N; ++i) {
                double net = 0;
                // shape gives counts for 1000 s and the standards run 3600 s, hence the factor
                // 3.6.
                for (int j = 0; j < 3; ++j) net += content[c][j] * shape(j, i) * 3.6;
                k.background.channel[i] = static_cast<int32_t>(30.0 * std::exp(-i / 300.0) * 3.6);
                // The standard is its own background plus the net counts, so subtracting that
                // background gives back the net part, cut to whole counts.
                k.standard.channel[i] = k.background.channel[i] + static_cast<int32_t>(net);
            }
            k.roi_list = own[c];
        }
        local_background.live_time = local_background.real_time = 1800;
        // The same scaling for 1800 s: channel 0 holds 15 * 1.8 = 27 counts.
        for (int i = 0; i < N; ++i)
            local_background.channel[i] = static_cast<int32_t>(15.0 * std::exp(-i / 300.0) * 1.8);
        // The windows of the three components in one list, ascending and without overlap.
        merged = regions({{90, 125}, {185, 210}, {290, 335}, {360, 385}, {456, 523}, {553, 620}, {715, 753},
                          {803, 936}});
    }
};

// Four seconds of 2 % K, 3 ppm U, 9 ppm Th over the local background, its
// scale stretched by 1 %.
AssaySample survey_sample() {
    AssaySample s{};
    s.weightF = 1.0f;
    s.spectrum.live_time = 4;
    s.spectrum.real_time = 4;
    const double content[3] = {2.0, 3.0, 9.0};
    for (int i = 0; i < N; ++i) {
        // Channel i takes the value that belongs at about 1.01 times its place, so the line at 488
        // appears at channel 483. The last ten channels, 1014 to 1023, would reach past the end;
        // the remainder wraps them to 0 to 9 and keeps the index in range.
        const int at = static_cast<int>(std::lround((i + 1) * 1.01 - 1)) % N;
        // The factors reduce to 0.004, which gives 0.06 counts in channel 0. That is the local
        // background's 27 counts in 1800 s scaled to 4 s.
        double v = 15.0 * std::exp(-at / 300.0) * 4.0 / 1000.0 * 1000.0 / 1800.0 * 1.8;
        for (int j = 0; j < 3; ++j) v += content[j] * shape(j, at) * 0.004 * 6.0;
        // Adding 0.5 rounds to the nearest count. Counts here are small, so plain truncation would
        // lose a noticeable share of them.
        s.spectrum.channel[i] = static_cast<int32_t>(v + 0.5);
    }
    return s;
}

void BM_lst_sqr(benchmark::State& state) {
    const int m = static_cast<int>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    std::vector<double> y(n), w(n), x(m * n), b(m), normal(m * m), xw(m * n), pivot(m);
    for (int j = 0; j < n; ++j) {
        // Values run from 100 to 110 and the weights are one over their square root, as for
        // counted events. No value is 0, so the weight is always finite.
        y[j] = 100.0 + (j * 37) % 11;
        w[j] = 1.0 / std::sqrt(y[j]);
        // The remainder scatters the entries between 1.00 and 2.00 the same way in each run: i =
        // 0, j = 0 gives 1.22. Row i holds the values of one unknown.
        for (int i = 0; i < m; ++i) x[i * n + j] = 1.0 + ((i + 1) * (j + 3) * 7919) % 101 * 0.01;
    }
    // The matrices point into the vectors above, which must not be resized while they are in use.
    // The work space is made once, outside the timed loop.
    lsq::Matrix my{1, n, y.data()}, mw{1, n, w.data()}, mx{m, n, x.data()}, mb{1, m, b.data()};
    lsq::Matrix mn{m, m, normal.data()}, mxw{m, n, xw.data()}, mp{1, m, pivot.data()};
    double s2 = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(lsq::lst_sqr(m, n, &my, &mw, &mx, &mb, &mn, &mxw, &mp, &s2));
        benchmark::DoNotOptimize(s2);
    }
}
// The pairs are unknowns and points. The last case has as many points as unknowns.
BENCHMARK(BM_lst_sqr)->Args({3, 225})->Args({1, 225})->Args({6, 225})->Args({3, 3});

void BM_gain(benchmark::State& state) {
    const AssaySample s = survey_sample();
    std::vector<float> out(N);
    for (auto _ : state) {
        lsq::gain(0.0, 1.0137, &s.spectrum, out.data(), N);
        benchmark::DoNotOptimize(out.data());
    }
}
BENCHMARK(BM_gain);

void BM_calc_activity(benchmark::State& state) {
    auto m = std::make_unique<Method>();
    const AssaySample sample = survey_sample();
    std::vector<float> corrected(N);
    auto s = std::make_unique<AssaySample>();
    // The sample is passed by a modifiable pointer, so each iteration starts from a fresh copy.
    // The copying is part of the measured time, here and in the evaluate benchmarks.
    for (auto _ : state) {
        *s = sample;
        // The gain is also passed by address and is set back so that each iteration starts from 1.
        float gain = 1.0f;
        benchmark::DoNotOptimize(lsq::calc_activity(s.get(), &m->calibration, &m->local_background, &m->merged, N,
                                                    &gain, corrected.data(), PAIRS));
    }
}
BENCHMARK(BM_calc_activity);

// One pass over every channel in pairs, as the assay processor evaluates.
lsq::EvaluationOptions bench_options() {
    lsq::EvaluationOptions options;
    options.channel_count = N;
    options.compression = PAIRS;
    return options;
}

void BM_evaluate_once(benchmark::State& state) {
    auto m = std::make_unique<Method>();
    const AssaySample sample = survey_sample();
    auto s = std::make_unique<AssaySample>();
    const lsq::EvaluationOptions options = bench_options();
    // The calibration and background are handed over in each call, so whatever is prepared from
    // them is timed too. BM_evaluate_with_evaluator gives the figure to compare.
    for (auto _ : state) {
        *s = sample;
        benchmark::DoNotOptimize(lsq::evaluate_once(s.get(), &m->calibration, &m->local_background, options));
    }
}
BENCHMARK(BM_evaluate_once);

void BM_evaluate_with_evaluator(benchmark::State& state) {
    auto m = std::make_unique<Method>();
    lsq::Evaluator plan;
    // The plan is made before the timed loop, so the figure covers the evaluation alone. If it
    // cannot be made, the benchmark is reported as an error and left before the loop.
    if (!lsq::make_evaluator(&m->calibration, &m->local_background, bench_options(), &plan).ok) {
        state.SkipWithError("no evaluator");
        return;
    }
    const AssaySample sample = survey_sample();
    auto s = std::make_unique<AssaySample>();
    for (auto _ : state) {
        *s = sample;
        benchmark::DoNotOptimize(lsq::evaluate(plan, s.get()));
    }
}
BENCHMARK(BM_evaluate_with_evaluator);

void BM_check_act_over_bg(benchmark::State& state) {
    auto m = std::make_unique<Method>();
    const AssaySample sample = survey_sample();
    for (auto _ : state) benchmark::DoNotOptimize(lsq::check_act_over_bg(&sample, &m->local_background, N));
}
BENCHMARK(BM_check_act_over_bg);

void BM_dose_calc_nai16(benchmark::State& state) {
    AssaySample sample = survey_sample();
    // survey_sample sets both times to 4 s; this makes the real time longer than the live time.
    sample.spectrum.real_time = 5;
    float rate = 0.0f;
    for (auto _ : state) {
        dose::dose_calc_nai16(&sample, &rate, 1.0f, 0.0, 0.0, 1e-6, 85.0, 0);
        benchmark::DoNotOptimize(rate);
    }
}
BENCHMARK(BM_dose_calc_nai16);

// A spectrum file in the convertor's form, in a private temporary folder.
struct SpectrumFile {
    std::string dir;
    std::string path;
    SpectrumFile() {
        // mkdtemp writes the final name into this array, so it cannot be a string literal used
        // directly.
        char name[] = "/tmp/kernels_bench.XXXXXX";
        if (mkdtemp(name) != nullptr) dir = name;
        path = dir + "/s000001.spc";
        std::FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) return;
        const AssaySample s = survey_sample();
        std::vector<uint32_t> channel(N);
        // The factor lengthens the numbers in the text, 13 becoming 520, and so the work of
        // scanning them.
        for (int i = 0; i < N; ++i) channel[i] = static_cast<uint32_t>(s.spectrum.channel[i]) * 40u;
        spectrum_text::write_body(f, 4000000, 4100000, channel.data());
        std::fclose(f);
    }
    ~SpectrumFile() {
        // The file goes first because rmdir removes just an empty folder.
        std::remove(path.c_str());
        if (!dir.empty()) rmdir(dir.c_str());
    }
};

void BM_assay_read_sample(benchmark::State& state) {
    // The file is written once before the loop and removed when the benchmark ends, so opening and
    // parsing are timed but not writing. BM_convertor_read_sample reads an identical file, which
    // makes the two readers comparable.
    const SpectrumFile file;
    auto s = std::make_unique<AssaySample>();
    for (auto _ : state) benchmark::DoNotOptimize(assay::read_sample(file.path, s.get()));
}
BENCHMARK(BM_assay_read_sample);

void BM_convertor_read_sample(benchmark::State& state) {
    const SpectrumFile file;
    auto s = std::make_unique<convertor::ConvertorSample>();
    for (auto _ : state) benchmark::DoNotOptimize(convertor::read_sample(file.path, s.get()));
}
BENCHMARK(BM_convertor_read_sample);

void BM_spectrum_text_write_body(benchmark::State& state) {
    // /dev/null discards the output, so the figure is the formatting cost without a disk.
    std::FILE* sink = std::fopen("/dev/null", "w");
    if (sink == nullptr) {
        state.SkipWithError("no /dev/null");
        return;
    }
    const AssaySample s = survey_sample();
    std::vector<uint32_t> channel(N);
    for (int i = 0; i < N; ++i) channel[i] = static_cast<uint32_t>(s.spectrum.channel[i]) * 40u;
    for (auto _ : state) benchmark::DoNotOptimize(spectrum_text::write_body(sink, 4000000, 4100000, channel.data()));
    std::fclose(sink);
}
BENCHMARK(BM_spectrum_text_write_body);

}  // namespace

// The BENCHMARK lines above register their functions during static initialisation; this main
// parses the flags and runs those the filter selects.
BENCHMARK_MAIN();
