// The sample evaluation at a `*` entry: the analysis of the accumulated
// sample, the activities in output units, and the dose rate.
#include <cstring>

#include "assay/assay.h"
#include "assay/run_steps.h"
#include "dose/dose.h"
#include "lsq/lsq.h"

namespace assay {

// Shared last step of evaluate_sample and evaluate. It converts in place, so it must run once per
// analysis: a second call with result 0 would divide the same values again. The dose pointer is
// read whatever the result, so it must not be null.
void finish_evaluation(int result, int component_count, AssaySample* sample, const float unit_divisor[MAX_COMPONENTS],
                       const DoseCalibration* dose, float* dose_rate) {
    // A failed analysis leaves the record's previous values: they are not
    // converted again, and the caller shows the line as failed.
    if (result == 0) {
        for (int k = 0; k < component_count && k < MAX_COMPONENTS; ++k) {
            // A divisor of 0 leaves the component in the units of the analysis. With a divisor of
            // 10, an activity of 50 with sd 5 becomes 5 with sd 0.5, so the relative error is
            // unchanged.
            if (unit_divisor[k] != 0.0f) {
                sample->activity[k] /= unit_divisor[k];
                sample->sd[k] /= unit_divisor[k];
            }
        }
    }
    // Outside the test of result, so a dose rate is computed for a failed analysis too.
    dose::spectrum_dose_rate(sample, dose_rate, dose->dose_factor, dose->dead_time_cubic, dose->dead_time_quadratic,
                             dose->dead_time_linear, DEAD_TIME_LIMIT, dose->dose_table);
}

// Both ways of evaluating take their settings from here, which keeps a single evaluation and a
// prepared evaluator on the same options.
lsq::EvaluationOptions evaluation_options() {
    lsq::EvaluationOptions options;
    options.channel_count = SPECTRUM_CHANNELS;
    options.two_pass = EVALUATION_TWO_PASS != 0;
    options.use_sum_limit = EVALUATION_SUM_LIMIT != 0;
    options.use_ratio_limit = EVALUATION_RATIO_LIMIT != 0;
    options.compression = EVALUATION_COMPRESSION;
    return options;
}

int evaluate_sample(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                    const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose, float* dose_rate) {
    const int result = lsq::evaluate_once(sample, calibration, local_background, evaluation_options());
    finish_evaluation(result, calibration->component_count, sample, unit_divisor, dose, dose_rate);
    return result;
}

records::Status make_sample_evaluator(Calibration* calibration, Spectrum* local_background,
                                      const float unit_divisor[MAX_COMPONENTS], const DoseCalibration& dose,
                                      SampleEvaluator* evaluator) {
    evaluator->component_count = calibration->component_count;
    // The size comes from the member: the parameter is a pointer despite its bound, and its sizeof
    // would cover only the pointer.
    std::memcpy(evaluator->unit_divisor, unit_divisor, sizeof evaluator->unit_divisor);
    evaluator->dose = dose;
    evaluator->options = evaluation_options();
    // Needs the options set just above. The fields before it are filled even when the returned
    // status reports a failure.
    return lsq::make_evaluator(calibration, local_background, evaluator->options, &evaluator->analysis);
}

int evaluate(const SampleEvaluator& evaluator, AssaySample* sample, float* dose_rate, lsq::PoissonFit* poisson,
             lsq::FittedModel* model) {
    const int result = lsq::evaluate(evaluator.analysis, sample, lsq::EvaluationExtras{poisson, model});
    const int count = evaluator.component_count;
    finish_evaluation(result, count, sample, evaluator.unit_divisor, &evaluator.dose, dose_rate);
    // The Poisson values in the output units of the defined ones.
    if (poisson != nullptr && poisson->result == 0)
        for (int k = 0; k < count && k < MAX_COMPONENTS; ++k)
            if (evaluator.unit_divisor[k] != 0.0f) {
                // Depends on the Poisson fit's own result, not on that of the main analysis, so
                // either can be converted without the other.
                poisson->activity[k] /= evaluator.unit_divisor[k];
                poisson->sd[k] /= evaluator.unit_divisor[k];
            }
    return result;
}

}  // namespace assay
