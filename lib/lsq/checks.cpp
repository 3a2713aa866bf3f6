// The detection checks after a fit: a resolution-wide sliding window that
// looks for a significant excess of a spectrum over a reference, and the
// test for radiation that the fitted components and background do not explain.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "lsq/count_conversion.h"
#include "lsq/lsq.h"

namespace lsq {

namespace {

// Relative peak width of the detector at channel c: 118.65 / sqrt(c) per cent.
constexpr double RESOLUTION = 118.65;
constexpr float PER_CENT = 100.0f;
// A window whose lower edge lies below this channel is not tested.
constexpr float LOWEST_START = 2.0f;
// t = 10 sqrt(gross); an excess counts only above 2 t.
constexpr double SIGNIFICANCE = 10.0;
// Windows whose scaled reference holds 40 counts or fewer are too thin to judge.
constexpr float REFERENCE_FLOOR = 40.0f;

// The records hold 1024 channels; a larger channel count reads only those.
int usable_channels(int n) { return n > records::SPECTRUM_CHANNELS ? records::SPECTRUM_CHANNELS : n; }

}  // namespace

namespace {

// The scan's view of one centre channel.
enum class Centre : uint8_t { skipped, stop, window };

// Sums of window q: gross and scaled reference over channels lo .. end - 1,
// each added in ascending channel order from 0.
struct WindowSums {
    int lo[records::SPECTRUM_CHANNELS];
    int end[records::SPECTRUM_CHANNELS];
    float gross[records::SPECTRUM_CHANNELS];
    float ref[records::SPECTRUM_CHANNELS];
};

// The window edges c - w and c + w of the centres 3 .. last, with
// w = (118.65 / sqrt(c), rounded to single) x c / 100. The centres are
// independent, so they go side by side, in a copy for wider vectors where
// the processor has them (the same bits in every copy).
__attribute__((target_clones("avx2", "default"))) void window_edges(int last, float* lower, float* upper) {
    for (int c = 3; c <= last; ++c) {
        const float centre = static_cast<float>(c);
        const float w =
            static_cast<float>(RESOLUTION / std::sqrt(static_cast<double>(c))) * centre / PER_CENT;
        lower[c] = centre - w;
        upper[c] = centre + w;
    }
}

// Up to GROUP windows are summed side by side: each keeps its own order of
// additions, only their chains overlap in time.
constexpr int GROUP = 8;

// Only the reference sums of windows begin .. end - 1, GROUP x 2 side by side.
void sum_reference(const float* scaled_reference, int begin, int count, WindowSums* w) {
    // count: one past the last window summed
    constexpr int WIDE = 2 * GROUP;
    for (int first = begin; first < count; first += WIDE) {
        const int size = count - first < WIDE ? count - first : WIDE;
        float ref[WIDE] = {};
        int common = w->end[first] - w->lo[first];
        for (int q = 1; q < size; ++q) {
            const int length = w->end[first + q] - w->lo[first + q];
            if (length < common) common = length;
        }
        if (size == WIDE) {
            for (int t = 0; t < common; ++t) {
#pragma GCC unroll 16
                for (int q = 0; q < WIDE; ++q) ref[q] += scaled_reference[w->lo[first + q] + t];
            }
        } else {
            common = 0;
        }
        for (int q = 0; q < size; ++q) {
            for (int i = w->lo[first + q] + common; i < w->end[first + q]; ++i) ref[q] += scaled_reference[i];
            w->ref[first + q] = ref[q];
        }
    }
}

// Gross and reference sums of windows begin .. end - 1, GROUP side by side.
void sum_windows(const float* gross_counts, const float* scaled_reference, int begin, int count, WindowSums* w) {
    // count: one past the last window summed
    for (int first = begin; first < count; first += GROUP) {
        const int size = count - first < GROUP ? count - first : GROUP;
        float gross[GROUP] = {};
        float ref[GROUP] = {};
        int common = w->end[first] - w->lo[first];
        for (int q = 1; q < size; ++q) {
            const int length = w->end[first + q] - w->lo[first + q];
            if (length < common) common = length;
        }
        if (size == GROUP) {
            for (int t = 0; t < common; ++t) {
#pragma GCC unroll 8
                for (int q = 0; q < GROUP; ++q) {
                    gross[q] += gross_counts[w->lo[first + q] + t];
                    ref[q] += scaled_reference[w->lo[first + q] + t];
                }
            }
        } else {
            common = 0;
        }
        for (int q = 0; q < size; ++q) {
            for (int i = w->lo[first + q] + common; i < w->end[first + q]; ++i) {
                gross[q] += gross_counts[i];
                ref[q] += scaled_reference[i];
            }
            w->gross[first + q] = gross[q];
            w->ref[first + q] = ref[q];
        }
    }
}

// Where the scan of n channels looks: the kind of each centre 3 .. last and,
// for a window, its index and the sums' bounds; for a window or a stop, the
// upper edge.
struct WindowLayout {
    int last_centre;
    int windows;
    Centre kind[records::SPECTRUM_CHANNELS + 1];
    int window_of[records::SPECTRUM_CHANNELS + 1];
    int hi_of[records::SPECTRUM_CHANNELS + 1];
    int lo[records::SPECTRUM_CHANNELS];
    int end[records::SPECTRUM_CHANNELS];
};

void lay_out_windows(int n, WindowLayout* layout) {
    // Centres 3 .. n - 1 are the most the scan can visit (the first, 3,
    // also when n is smaller).
    const int last_centre = n - 1 > 3 ? n - 1 : 3;
    layout->last_centre = last_centre;
    int windows = 0;
    float lower_edge[records::SPECTRUM_CHANNELS + 1];
    float upper_edge[records::SPECTRUM_CHANNELS + 1];
    window_edges(last_centre, lower_edge, upper_edge);
    for (int c = 3; c <= last_centre; ++c) {
        layout->kind[c] = Centre::skipped;
        if (lower_edge[c] < LOWEST_START) continue;
        const int lo = static_cast<int>(lower_edge[c]);
        const int hi = static_cast<int>(upper_edge[c]);
        layout->hi_of[c] = hi;
        if (hi > n) {
            layout->kind[c] = Centre::stop;
            continue;
        }
        if (hi <= lo || lo >= n - 1) continue;
        // Half-open window [lo, hi); the last channel is never summed.
        layout->kind[c] = Centre::window;
        layout->window_of[c] = windows;
        layout->lo[windows] = lo;
        const int end = hi < n - 1 ? hi : n - 1;
        layout->end[windows] = end > lo ? end : lo;  // nothing summed: ref stays 0
        ++windows;
    }
    layout->windows = windows;
}

// The layout depends on n alone; that of a whole spectrum, which nearly every
// scan has, is laid out once and then only read.
const WindowLayout& full_spectrum_layout() {
    static const WindowLayout layout = [] {
        WindowLayout made;
        lay_out_windows(records::SPECTRUM_CHANNELS, &made);
        return made;
    }();
    return layout;
}

// What bounds on a window's reference sum tell of its test: it cannot fire,
// it must fire, or only the sum itself can tell.
enum class Verdict : uint8_t { quiet, exceeds, open };

// Bounds on the single-precision sums of the scaled reference over any
// window, from double running totals. For k non-negative terms the float sum
// lies within gamma(k) = k u / (1 - k u) (u = 2^-24) of the exact sum, which
// lies within the running totals' own error of their difference; the bounds
// widen both, are rounded outward to single, and are used only through the
// monotone float operations of the test, so a verdict other than open is the
// answer the sum itself would give.
struct ReferenceBounds {
    double running[records::SPECTRUM_CHANNELS + 1];
    double slack;  // a bound of the running totals' error

    // False (no bounds) unless every term before the last channel is finite
    // and not negative.
    bool prepare(const float* terms, int n) {
        running[0] = 0.0;
        for (int i = 0; i < n - 1; ++i) {
            const float v = terms[i];
            if (!(v >= 0.0f) || !std::isfinite(v)) return false;
            running[i + 1] = running[i] + static_cast<double>(v);
        }
        const int last = n - 1 > 0 ? n - 1 : 0;
        // Each running total is within last x 2^-53 of its exact value
        // relative to the largest; twice that and more covers a difference.
        slack = 4.0 * (last + 1) * 0x1p-53 * running[last];
        return std::isfinite(running[last]);
    }

    Verdict judge(int lo, int end, float excess, float t) const {
        const int k = end - lo;
        const double exact = running[end] - running[lo];
        // Three times k u covers gamma of the k - 1 roundings (k u is at
        // most 2^-14 here) and the rounding of these very products.
        const double relative = 3.0 * k * 0x1p-24 + 0x1p-40;
        const double high = (exact + slack) * (1.0 + relative);
        const double low = (exact - slack) * (1.0 - relative);
        // Rounded outward: a normal float is within 2^-24 of the double it
        // rounds. Tiny bounds need no care: below 1 the lower one is 0, and
        // an upper one that small is quiet whatever it is.
        const float high_f = static_cast<float>(high * (1.0 + 0x1p-21));
        const float low_f = low < 1.0 ? 0.0f : static_cast<float>(low * (1.0 - 0x1p-21));
        // ref <= 40 (0 included) never fires.
        if (high_f <= REFERENCE_FLOOR) return Verdict::quiet;
        // t + ref is at least t + low in single precision.
        // (A not-a-number excess never fires either.)
        if (!(excess > t + low_f)) return Verdict::quiet;
        if (low_f > REFERENCE_FLOOR && excess > t + high_f) return Verdict::exceeds;
        return Verdict::open;
    }
};

// Windows whose sums are taken at once when the scan first reads one of them.
constexpr int SUM_BLOCK = 4 * GROUP;

}  // namespace

// The scan walks the centres in order with its jumps; the sums of a window
// are taken, a block of windows side by side, when the scan first reads it,
// and the scan ends at the first window that exceeds (no later window can
// change the answer then).
int exceeds_reference(const records::AssaySample* sample, const records::Spectrum* reference, int n) {
    n = usable_channels(n);
    const int32_t* gross_counts = sample->spectrum.channel;
    const int32_t* reference_counts = reference->channel;
    const float s = static_cast<float>(sample->spectrum.live_time) /
                    static_cast<float>(reference->live_time);

    WindowLayout own_layout;
    const WindowLayout* layout = &own_layout;
    if (n == records::SPECTRUM_CHANNELS)
        layout = &full_spectrum_layout();
    else
        lay_out_windows(n, &own_layout);
    const int windows = layout->windows;
    WindowSums sums_storage;
    WindowSums* sums = &sums_storage;
    std::copy(layout->lo, layout->lo + windows, sums->lo);
    std::copy(layout->end, layout->end + windows, sums->end);

    float gross_f[records::SPECTRUM_CHANNELS];
    float scaled_reference[records::SPECTRUM_CHANNELS];
    for (int i = 0; i < n; ++i) {
        gross_f[i] = static_cast<float>(gross_counts[i]);
        scaled_reference[i] = static_cast<float>(reference_counts[i]) * s;
    }
    // When the counts that any window can sum add up to at most 2^24 in
    // magnitude, every partial gross sum is an integer that single precision
    // holds exactly, so each window's gross sum is its exact integer sum,
    // whatever the order: it is taken from running totals.
    int64_t magnitude = 0;
    for (int i = 0; i < n - 1; ++i) {
        const int64_t v = gross_counts[i];
        magnitude += v < 0 ? -v : v;
    }
    const bool exact_gross = magnitude <= (int64_t{1} << 24);
    int64_t running[records::SPECTRUM_CHANNELS + 1];
    if (exact_gross) {
        running[0] = 0;
        for (int i = 0; i < n; ++i) running[i + 1] = running[i] + gross_counts[i];
    }
    int summed = 0;  // windows 0 .. summed - 1 hold their sums
    auto sum_up_to = [&](int q) {
        while (summed <= q) {
            const int stop = summed + SUM_BLOCK < windows ? summed + SUM_BLOCK : windows;
            if (exact_gross) {
                for (int k = summed; k < stop; ++k)
                    sums->gross[k] = static_cast<float>(running[sums->end[k]] - running[sums->lo[k]]);
                sum_reference(scaled_reference, summed, stop, sums);
            } else {
                sum_windows(gross_f, scaled_reference, summed, stop, sums);
            }
            summed = stop;
        }
    };
    // With the gross sums exact and a reference of finite terms of one sign
    // or zero, most windows are judged from bounds on their reference sums
    // alone; only a window whose test the bounds leave open is summed.
    ReferenceBounds bounds;
    const bool bounded = exact_gross && bounds.prepare(scaled_reference, n);

    int c = 2;
    do {
        c = c + 1;
        if (layout->kind[c] == Centre::stop) return 0;
        if (layout->kind[c] != Centre::window) continue;
        const int q = layout->window_of[c];
        if (bounded) {
            const int lo = sums->lo[q];
            const int end = sums->end[q];
            const float gross = static_cast<float>(running[end] - running[lo]);
            const float t = static_cast<float>(SIGNIFICANCE * std::sqrt(static_cast<double>(gross)));
            const Verdict verdict = bounds.judge(lo, end, gross - t, t);
            if (verdict == Verdict::quiet) continue;
            if (verdict == Verdict::exceeds) return 1;
            float ref = 0.0f;
            for (int i = lo; i < end; ++i) ref += scaled_reference[i];
            if (ref == 0.0f) continue;
            if (gross - t > t + ref && ref > REFERENCE_FLOOR) return 1;
            continue;
        }
        sum_up_to(q);
        const float gross = sums->gross[q];
        const float ref = sums->ref[q];
        if (ref == 0.0f) continue;
        const float t = static_cast<float>(SIGNIFICANCE * std::sqrt(static_cast<double>(gross)));
        if (gross - t > t + ref && ref > REFERENCE_FLOOR) return 1;
    } while (c < n - 1);
    return 0;
}

namespace {

// The local background's part of the predicted spectrum, channel by channel.
__attribute__((target_clones("avx2", "default"))) void predict_background(int n, const int32_t* counts,
                                                                          float background_live, float live,
                                                                          float* expected) {
    for (int i = 0; i < n; ++i) expected[i] = static_cast<float>(counts[i]) / background_live * live;
}

// Adds one component's net prediction where it is positive (a not-a-number
// contribution adds nothing). The channels are independent, so they go side
// by side, in a copy for wider vectors where the processor has them; each
// channel's value is computed as written, with the same bits in every copy.
__attribute__((target_clones("avx2", "default"))) void add_component(int n, const int32_t* standard,
                                                                     const int32_t* background,
                                                                     float standard_live, float background_live,
                                                                     float live, float activity_ratio,
                                                                     float* expected) {
    for (int i = 0; i < n; ++i) {
        const float f = static_cast<float>(standard[i]) / standard_live * live * activity_ratio -
                        static_cast<float>(background[i]) / background_live * live;
        expected[i] = expected[i] + (f > 0.0f ? f : 0.0f);
    }
}

}  // namespace

int check_unknown(const records::AssaySample* sample, const records::Calibration* calibration,
                  const records::Spectrum* background, int n) {
    n = usable_channels(n);
    int count = calibration->component_count;
    if (count > records::MAX_COMPONENTS) count = records::MAX_COMPONENTS;

    const float live = static_cast<float>(sample->spectrum.live_time);
    const float background_live = static_cast<float>(background->live_time);

    // Every channel starts from the scaled local background and adds the
    // components in order.
    float expected[records::SPECTRUM_CHANNELS];
    predict_background(n, background->channel, background_live, live, expected);
    for (int c = 0; c < count; ++c) {
        const records::Component& component = calibration->component[c];
        const float own_activity = component.standard_activity[c];
        add_component(n, component.standard.channel, component.background.channel,
                      static_cast<float>(component.standard.live_time),
                      static_cast<float>(component.background.live_time), live, sample->activity[c] / own_activity,
                      expected);
    }
    records::Spectrum predicted{};
    predicted.live_time = sample->spectrum.live_time;
    for (int i = 0; i < n; ++i) predicted.channel[i] = truncate_count(expected[i]);
    return exceeds_reference(sample, &predicted, n);
}

}  // namespace lsq
