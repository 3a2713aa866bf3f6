// The Poisson fit with the gain profiled: the evaluation of a sample and the
// profile's values in output units.
#include "assay/assay.h"
#include "assay/run_steps.h"
#include "dose/dose.h"

namespace assay {

// Resets the target first, so fields the profile does not supply keep their defaults. Values are
// copied without conversion, so they carry whatever units the profile holds at the time of the
// call.
void poisson_from_profile(const lsq::ProfileFit& profile, lsq::PoissonFit* poisson) {
    *poisson = lsq::PoissonFit{};
    poisson->result = profile.result;
    for (int k = 0; k < MAX_COMPONENTS; ++k) {
        poisson->activity[k] = profile.activity[k];
        poisson->sd[k] = profile.sd[k];
    }
    poisson->gain = static_cast<float>(profile.gain);
    poisson->deviance = profile.deviance;
}

// Runs one evaluation with the profile requested through the extras, then converts the outputs in
// place. Both poisson and profile must be non-null, as they are dereferenced on every call.
int evaluate_profile(const SampleEvaluator& evaluator, AssaySample* sample, float* dose_rate,
                     lsq::PoissonFit* poisson, lsq::ProfileFit* profile, lsq::ProfileModel* model,
                     bool poisson_at_search, lsq::ProfileSpan* span) {
    lsq::EvaluationExtras extras;
    extras.profile = profile;
    extras.profile_model = model;
    extras.profile_span = span;
    if (poisson_at_search) extras.poisson = poisson;
    const int result = lsq::evaluate(evaluator.analysis, sample, extras);
    const int count = evaluator.component_count;
    const float* unit_divisor = evaluator.unit_divisor;
    finish_evaluation(result, count, sample, unit_divisor, &evaluator.dose, dose_rate);
    // Every activity of the profile, its grid's included, in output units.
    for (int k = 0; k < count && k < MAX_COMPONENTS; ++k)
        if (unit_divisor[k] != 0.0f) {
            // A divisor of 4 turns activity 10 with sd 2 into 2.5 with sd 0.5; a zero divisor
            // leaves the values undivided.
            profile->activity[k] /= unit_divisor[k];
            profile->sd[k] /= unit_divisor[k];
            profile->sd_known_gain[k] /= unit_divisor[k];
        }
    for (int j = 0; j < profile->component_count; ++j) {
        // Grid rows count the profile's own components, while divisors go by slot: with slot[1] =
        // 3, row 1 is divided by unit_divisor[3].
        const float divisor = unit_divisor[profile->slot[j]];
        if (divisor == 0.0f) continue;
        for (int i = 0; i < lsq::GAIN_GRID_COUNT; ++i) {
            profile->grid_activity[j][i] /= divisor;
            profile->grid_sd[j][i] /= divisor;
        }
    }
    if (!poisson_at_search) {
        // Must follow the scaling above: the copy is then already in output units and is not
        // divided again.
        poisson_from_profile(*profile, poisson);
    } else if (poisson->result == 0) {
        for (int k = 0; k < count && k < MAX_COMPONENTS; ++k)
            if (unit_divisor[k] != 0.0f) {
                poisson->activity[k] /= unit_divisor[k];
                poisson->sd[k] /= unit_divisor[k];
            }
    }
    // The profile's own status stays separate, in profile->result.
    return result;
}

}  // namespace assay
