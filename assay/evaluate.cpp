// The sample evaluation at a `*` entry: the analysis of the accumulated
// sample, the activities in output units, and the dose rate.
#include "assay/assay.h"
#include "dose/dose.h"
#include "lsq/lsq.h"

namespace assay {

namespace {

// The assay processor evaluates in one pass, with no extra regions and no
// summary tests, on channel pairs.
constexpr int PAIR_COMPRESSION = 2;
constexpr double DEAD_TIME_LIMIT = 85.0;  // per cent; above it the dose rate is negated

}  // namespace

int evaluate_sample(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                    const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose, float* dose_rate) {
    const int result = lsq::lsq_calc_activity(sample, calibration, local_background, nullptr, SPECTRUM_CHANNELS,
                                              0, 0, 0, PAIR_COMPRESSION);
    // A failed analysis leaves the record's previous values: they are not
    // converted again, and the caller shows the line as failed.
    if (result == 0) {
        for (int k = 0; k < calibration->component_count && k < MAX_COMPONENTS; ++k) {
            if (unit_divisor[k] != 0.0f) {
                sample->activity[k] /= unit_divisor[k];
                sample->sd[k] /= unit_divisor[k];
            }
        }
    }
    dose::dose_calc_nai16(sample, dose_rate, dose->dose_factor, dose->dead_time_cubic, dose->dead_time_quadratic,
                          dose->dead_time_linear, DEAD_TIME_LIMIT, dose->dose_table);
    return result;
}

}  // namespace assay
