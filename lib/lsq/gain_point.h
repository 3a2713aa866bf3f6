// One output channel of the gain correction, shared by `gain` and by the
// activity fit, which needs only the channels of its regions. Both go
// through this one definition so that their values are the same bits.
#pragma once

#include <cstdint>

namespace lsq {

// The count combinations of the three-point interpolation around source
// channel e (1-based, 2 <= e < channel_count): slope, twice the middle count
// and curvature. They are 32-bit integers, formed unsigned so that extreme
// counts wrap instead of overflowing.
struct InterpolationTerms {
    int32_t slope;
    int32_t twice_middle;
    int32_t curvature;
};

inline InterpolationTerms interpolation_terms(const int32_t* c, int e) {
    const uint32_t y0 = static_cast<uint32_t>(c[e - 2]);
    const uint32_t y1 = static_cast<uint32_t>(c[e - 1]);
    const uint32_t y2 = static_cast<uint32_t>(c[e]);
    return InterpolationTerms{static_cast<int32_t>(y2 - y0), static_cast<int32_t>(2u * y1),
                              static_cast<int32_t>(y0 - 2u * y1 + y2)};
}

// The numerator of the interpolation at distance t = x - e from the terms,
// given as doubles (each term converts exactly); divided by twice the factor
// it is the corrected count.
inline double interpolation_value(double slope, double twice_middle, double curvature, double t) {
    return slope * t + twice_middle + curvature * t * t;
}

inline double interpolation_numerator(const int32_t* c, int e, double t) {
    const InterpolationTerms terms = interpolation_terms(c, e);
    return interpolation_value(terms.slope, terms.twice_middle, terms.curvature, t);
}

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
    const double v = interpolation_numerator(c, e, x - e) / (2 * factor);
    const float rounded = static_cast<float>(v);
    // A negative interpolation is no count; an exact 0 stays.
    return rounded < 0.0f ? 1.0f : rounded;
}

// gain_point with offset 0 at `count` output elements at once, for a factor
// of 0.001 or more: out[r] = gain_point(0.0, factor, c, channel_count, k_r),
// where number[r] = k_r + 1. The same arithmetic laid out in passes over the
// elements, so that their divisions run side by side; every value is the
// same bits. `x`, `numerator` and `fixed` are scratch of `count` each.
inline void gain_points(double factor, const int32_t* c, int channel_count, const double* number, int count,
                        double* x, double* numerator, float* fixed, double* out) {
    // (k + 1 - 0.0) is k + 1 exactly.
    for (int r = 0; r < count; ++r) x[r] = number[r] / factor;
    for (int r = 0; r < count; ++r) {
        const double nearest = x[r] + 0.5;
        numerator[r] = 0.0;
        if (!(nearest >= 2.0)) {
            fixed[r] = 1.0f;
            continue;
        }
        if (nearest >= static_cast<double>(channel_count)) {
            fixed[r] = 100000.0f;
            continue;
        }
        fixed[r] = -1.0f;  // interpolated
        const int e = static_cast<int>(nearest);
        numerator[r] = interpolation_numerator(c, e, x[r] - e);
    }
    const double denominator = 2 * factor;
    for (int r = 0; r < count; ++r) {
        const float rounded = static_cast<float>(numerator[r] / denominator);
        const float interpolated = rounded < 0.0f ? 1.0f : rounded;
        out[r] = static_cast<double>(fixed[r] < 0.0f ? interpolated : fixed[r]);
    }
}

}  // namespace lsq
