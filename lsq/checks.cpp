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
int usable_channels(int n) { return n > assay::SPECTRUM_CHANNELS ? assay::SPECTRUM_CHANNELS : n; }

}  // namespace

int check_act_over_bg(const assay::AssaySample* sample, const assay::Spectrum* reference, int n) {
    n = usable_channels(n);
    const int32_t* gross_counts = sample->spectrum.channel;
    const int32_t* reference_counts = reference->channel;
    const float s = static_cast<float>(sample->spectrum.live_time) /
                    static_cast<float>(reference->live_time);
    int result = 0;
    int c = 2;
    do {
        c = c + 1;
        const float centre = static_cast<float>(c);
        const float w =
            static_cast<float>(RESOLUTION / std::sqrt(static_cast<double>(c))) * centre / PER_CENT;
        if (centre - w < LOWEST_START) continue;
        const int lo = static_cast<int>(centre - w);
        const int hi = static_cast<int>(centre + w);
        if (hi > n) return result;
        if (hi <= lo || lo >= n - 1) continue;
        // Half-open window [lo, hi); the last channel is never summed.
        float gross = 0.0f;
        float ref = 0.0f;
        for (int i = lo; i < hi && i < n - 1; ++i) {
            gross += static_cast<float>(gross_counts[i]);
            ref += static_cast<float>(reference_counts[i]) * s;
        }
        if (ref == 0.0f) continue;
        const float t = static_cast<float>(SIGNIFICANCE * std::sqrt(static_cast<double>(gross)));
        if (gross - t > t + ref && ref > REFERENCE_FLOOR) {
            result = 1;
            c = hi;  // resume just above the window
        }
    } while (c < n - 1);
    return result;
}

int check_unknown(const assay::AssaySample* sample, const assay::Calibration* calibration,
                  const assay::Spectrum* background, int n) {
    n = usable_channels(n);
    int count = calibration->component_count;
    if (count > assay::MAX_COMPONENTS) count = assay::MAX_COMPONENTS;

    const float live = static_cast<float>(sample->spectrum.live_time);
    const float background_live = static_cast<float>(background->live_time);

    assay::Spectrum predicted{};
    predicted.live_time = sample->spectrum.live_time;
    for (int i = 0; i < n; ++i) {
        float e = static_cast<float>(background->channel[i]) / background_live * live;
        for (int c = 0; c < count; ++c) {
            const assay::Component& component = calibration->component[c];
            const float own_activity = component.standard_activity[c];
            const float f = static_cast<float>(component.standard.channel[i]) /
                                static_cast<float>(component.standard.live_time) * live *
                                (sample->activity[c] / own_activity) -
                            static_cast<float>(component.background.channel[i]) /
                                static_cast<float>(component.background.live_time) * live;
            // A component adds only where its net prediction is positive (a
            // not-a-number contribution adds nothing).
            e = e + (f > 0.0f ? f : 0.0f);
        }
        predicted.channel[i] = truncate_count(e);
    }
    return check_act_over_bg(sample, &predicted, n);
}

}  // namespace lsq
