#include <cstdint>

#include "lsq/lsq.h"

namespace lsq {

namespace {

// The count combinations are formed as 32-bit integers; done unsigned so
// that extreme counts wrap instead of overflowing.
int32_t wrap(uint32_t value) { return static_cast<int32_t>(value); }

}  // namespace

int gain(double offset, double factor, const assay::Spectrum* spectrum, float* corrected,
         int channel_count) {
    const int32_t* c = spectrum->channel;
    if (factor < 0.001) {
        for (int k = 0; k < channel_count; ++k) corrected[k] = static_cast<float>(c[k]);
        return 0;
    }
    for (int k = 0; k < channel_count; ++k) {
        // 1-based source channel number of output channel number k + 1
        const double x = (static_cast<double>(k + 1) - offset) / factor;
        const double nearest = x + 0.5;
        // e = trunc(x + 0.5); e <= 1 exactly when x + 0.5 < 2, e >= channel_count
        // exactly when x + 0.5 >= channel_count. Compared in double so that no
        // out-of-range value is ever converted to int.
        if (!(nearest >= 2.0)) {
            corrected[k] = 1.0f;
            continue;
        }
        if (nearest >= static_cast<double>(channel_count)) {
            corrected[k] = 100000.0f;
            continue;
        }
        const int e = static_cast<int>(nearest);
        const uint32_t y0 = static_cast<uint32_t>(c[e - 2]);
        const uint32_t y1 = static_cast<uint32_t>(c[e - 1]);
        const uint32_t y2 = static_cast<uint32_t>(c[e]);
        const int32_t slope = wrap(y2 - y0);
        const int32_t twice_middle = wrap(2u * y1);
        const int32_t curvature = wrap(y0 - 2u * y1 + y2);
        const double t = x - e;
        const double v = (slope * t + twice_middle + curvature * t * t) / (2 * factor);
        const float rounded = static_cast<float>(v);
        corrected[k] = rounded < 0.0f ? 1.0f : rounded;
    }
    return 0;
}

}  // namespace lsq
