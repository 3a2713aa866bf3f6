// Dose rate of a 1024-channel NaI spectrum from a conversion table and a
// dead-time correction.
#pragma once

#include "records/records.h"

namespace dose {

inline constexpr int DOSE_GROUPS = 256;  // one factor per four adjacent channels

extern const float dose_factors_gy[DOSE_GROUPS];
extern const float dose_factors_sv[DOSE_GROUPS];

// The dead-time percentage of a spectrum as the dose rate forms it, in single
// precision: (1 - T_live / T_real) x 100 with both times in thousands of
// seconds. Not a number (or infinite) when the real time is 0.
float dead_time_percent(const records::Spectrum& spectrum);

// Stores the dose rate of the sample's spectrum into *dose_rate: 0 for a zero
// live time, not-a-number for a positive live time with a zero real time (no
// dead-time percentage can be formed; the function prints nothing, the caller
// warns), negated when the dead-time percentage exceeds dead_time_limit.
// dose_table 1 selects dose_factors_sv, any other value dose_factors_gy.
void spectrum_dose_rate(const records::AssaySample* sample, float* dose_rate, float dose_factor,
                        double dead_time_cubic, double dead_time_quadratic, double dead_time_linear,
                        double dead_time_limit, int dose_table);

}  // namespace dose
