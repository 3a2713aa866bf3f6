// The dose rate of a 1024-channel NaI spectrum. Each step keeps its precision
// and order exactly as written: the results are compared bit for bit.
#include <cmath>
#include <cstdint>
#include <limits>

#include "dose/dose.h"

namespace dose {

float dead_time_percent(const records::Spectrum& spectrum) {
    const float t_live = static_cast<float>(spectrum.live_time) / 1000.0f;
    const float t_real = static_cast<float>(spectrum.real_time) / 1000.0f;
    return (1.0f - t_live / t_real) * 100.0f;
}

void spectrum_dose_rate(const records::AssaySample* sample, float* dose_rate, float dose_factor,
                        double dead_time_cubic, double dead_time_quadratic, double dead_time_linear,
                        double dead_time_limit, int dose_table) {
    *dose_rate = 0.0f;
    const records::Spectrum& spectrum = sample->spectrum;

    // Times in thousands of seconds, single precision.
    const float t_live = static_cast<float>(spectrum.live_time) / 1000.0f;
    if (!(t_live > 0.0f)) return;
    // Without a real time there is no dead-time percentage: the dose rate is
    // undefined, and the caller reports it.
    if (spectrum.real_time == 0) {
        *dose_rate = std::numeric_limits<float>::quiet_NaN();
        return;
    }

    const float* table = dose_table == 1 ? dose_factors_sv : dose_factors_gy;

    // Group sums are 32-bit integers; they are added unsigned so that a sum
    // past the int32 range wraps instead of overflowing.
    float s = 0.0f;
    for (int g = 0; g < DOSE_GROUPS; ++g) {
        const int32_t* c = spectrum.channel + 4 * g;
        const uint32_t group = static_cast<uint32_t>(c[0]) + static_cast<uint32_t>(c[1]) +
                               static_cast<uint32_t>(c[2]) + static_cast<uint32_t>(c[3]);
        s += static_cast<float>(static_cast<int32_t>(group)) * table[g];
    }

    const float dt = dead_time_percent(spectrum);
    const double d = dt;
    const float n = dose_factor * s;

    // The coefficients are given in thousandths and rounded to float first.
    const float q3 = static_cast<float>(dead_time_cubic / 1000.0);
    const float q2 = static_cast<float>(dead_time_quadratic / 1000.0);
    const float q1 = static_cast<float>(dead_time_linear / 1000.0);
    const float q1dt = q1 * dt;
    const double correction = (static_cast<double>(q2) * d * d + static_cast<double>(q3) * std::pow(d, 3.0)) +
                              static_cast<double>(q1dt) + 1.0;

    const float denominator = static_cast<float>(correction) * t_live;
    float result = n / denominator;
    // A dead time above the limit is reported by the sign alone.
    if (d > dead_time_limit) result = -result;
    *dose_rate = result;
}

}  // namespace dose
