// The sample evaluation at a `*` entry: the analysis of the accumulated
// sample, the activities in output units, and the dose rate.
#include "assay/assay.h"
#include "dose/dose.h"
#include "lsq/lsq.h"

namespace assay {

namespace {

// Activities and deviations of a successful analysis in output units, then
// the dose rate.
void finish_evaluation(int result, int component_count, AssaySample* sample, const float unit_divisor[MAX_COMPONENTS],
                       const DoseCalibration* dose, float* dose_rate) {
    // A failed analysis leaves the record's previous values: they are not
    // converted again, and the caller shows the line as failed.
    if (result == 0) {
        for (int k = 0; k < component_count && k < MAX_COMPONENTS; ++k) {
            if (unit_divisor[k] != 0.0f) {
                sample->activity[k] /= unit_divisor[k];
                sample->sd[k] /= unit_divisor[k];
            }
        }
    }
    dose::dose_calc_nai16(sample, dose_rate, dose->dose_factor, dose->dead_time_cubic, dose->dead_time_quadratic,
                          dose->dead_time_linear, DEAD_TIME_LIMIT, dose->dose_table);
}

}  // namespace

int evaluate_sample(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                    const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose, float* dose_rate) {
    const int result = lsq::lsq_calc_activity(sample, calibration, local_background, nullptr, SPECTRUM_CHANNELS,
                                              EVALUATION_TWO_PASS, EVALUATION_SUM_LIMIT, EVALUATION_RATIO_LIMIT,
                                              EVALUATION_COMPRESSION);
    finish_evaluation(result, calibration->component_count, sample, unit_divisor, dose, dose_rate);
    return result;
}

int plan_evaluations(Calibration* calibration, Spectrum* local_background, lsq::RunPlan* plan) {
    return lsq::build_run_plan(calibration, local_background, nullptr, SPECTRUM_CHANNELS, EVALUATION_TWO_PASS,
                               EVALUATION_SUM_LIMIT, EVALUATION_RATIO_LIMIT, EVALUATION_COMPRESSION, plan);
}

int evaluate_sample_poisson(const lsq::RunPlan* plan, AssaySample* sample, Calibration* calibration,
                            Spectrum* local_background, const float unit_divisor[MAX_COMPONENTS],
                            const DoseCalibration* dose, float* dose_rate, lsq::PoissonFit* poisson) {
    const int result = plan != nullptr
                           ? lsq::lsq_calc_activity_poisson(plan, sample, poisson)
                           : lsq::lsq_calc_activity_poisson(sample, calibration, local_background, nullptr,
                                                            SPECTRUM_CHANNELS, EVALUATION_TWO_PASS,
                                                            EVALUATION_SUM_LIMIT, EVALUATION_RATIO_LIMIT,
                                                            EVALUATION_COMPRESSION, poisson);
    const int count = calibration->component_count;
    finish_evaluation(result, count, sample, unit_divisor, dose, dose_rate);
    // The Poisson values in the output units of the defined ones.
    if (poisson->result == 0)
        for (int k = 0; k < count && k < MAX_COMPONENTS; ++k)
            if (unit_divisor[k] != 0.0f) {
                poisson->activity[k] /= unit_divisor[k];
                poisson->sd[k] /= unit_divisor[k];
            }
    return result;
}

int evaluate_planned_sample(const lsq::RunPlan* plan, AssaySample* sample, int component_count,
                            const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose, float* dose_rate) {
    const int result = lsq::lsq_calc_activity(plan, sample);
    finish_evaluation(result, component_count, sample, unit_divisor, dose, dose_rate);
    return result;
}

}  // namespace assay
