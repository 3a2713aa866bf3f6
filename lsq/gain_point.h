// One output channel of the gain correction, shared by `gain` and by the
// activity fit, which needs only the channels of its regions. Both go
// through this one definition so that their values are the same bits.
#pragma once

#include <cstdint>

namespace lsq {

// Output element k (0-based) of the gain-corrected copy of the first
// channel_count counts `c`: a factor below 0.001 is the plain copy; else the
// source is read at 1-based channel number x = (k + 1 - offset) / factor by
// three-point quadratic interpolation, with 1.0 before the second source
// channel and 100000.0 from the last one on.
inline float gain_point(double offset, double factor, const int32_t* c, int channel_count, int k) {
    if (factor < 0.001) return static_cast<float>(c[k]);
    const double x = (static_cast<double>(k + 1) - offset) / factor;
    const double nearest = x + 0.5;
    // e = trunc(x + 0.5); e <= 1 exactly when x + 0.5 < 2 (not-a-number
    // included), e >= channel_count exactly when x + 0.5 >= channel_count.
    // Compared in double so that no out-of-range value is converted to int.
    if (!(nearest >= 2.0)) return 1.0f;
    if (nearest >= static_cast<double>(channel_count)) return 100000.0f;
    const int e = static_cast<int>(nearest);
    // The count combinations are 32-bit integers; formed unsigned so that
    // extreme counts wrap instead of overflowing.
    const uint32_t y0 = static_cast<uint32_t>(c[e - 2]);
    const uint32_t y1 = static_cast<uint32_t>(c[e - 1]);
    const uint32_t y2 = static_cast<uint32_t>(c[e]);
    const int32_t slope = static_cast<int32_t>(y2 - y0);
    const int32_t twice_middle = static_cast<int32_t>(2u * y1);
    const int32_t curvature = static_cast<int32_t>(y0 - 2u * y1 + y2);
    const double t = x - e;
    const double v = (slope * t + twice_middle + curvature * t * t) / (2 * factor);
    const float rounded = static_cast<float>(v);
    // A negative interpolation is no count; an exact 0 stays.
    return rounded < 0.0f ? 1.0f : rounded;
}

}  // namespace lsq
