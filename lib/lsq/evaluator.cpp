// The evaluation entries: the options checked once, the run's evaluator
// built once, and each evaluation giving on request the Poisson fit and the
// fitted model of its own final pass.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "lsq/fit_steps.h"
#include "lsq/gain_profile.h"
#include "lsq/lsq.h"

namespace lsq {

namespace {

using records::AssaySample;
using records::Calibration;
using records::Spectrum;
using records::Status;

// What the extras read from the evaluation they come with.
struct EvaluationRecords {
    const Calibration& calibration;  // as the evaluation read it (backgrounds prepared)
    const Spectrum& local_background;
    fit::Scale scale;
};

// Clears the extras asked for: a Poisson fit not made and a model of zeros,
// as they stay when the evaluation fails.
void clear_extras(const EvaluationExtras& extras) {
    if (extras.poisson != nullptr) {
        *extras.poisson = PoissonFit{};
        extras.poisson->result = -1;
    }
    if (extras.model != nullptr) *extras.model = FittedModel{};
    if (extras.profile != nullptr) *extras.profile = ProfileFit{};
    if (extras.profile_model != nullptr) extras.profile_model->rows = 0;
    if (extras.profile_span != nullptr) extras.profile_span->channels = 0;
}

// Runs `evaluation` (given the final pass to fill, or null) and then the
// extras asked for from its final pass. The extras read the sample's counts
// as they came in.
template <typename Evaluation>
int evaluate_with_extras(AssaySample* sample, const EvaluationExtras& extras, const Evaluation& evaluation,
                         const EvaluationRecords& records) {
    clear_extras(extras);
    if (extras.poisson == nullptr && extras.model == nullptr && extras.profile == nullptr) return evaluation(nullptr);
    std::unique_ptr<AssaySample> original;
    try {
        original = std::make_unique<AssaySample>(*sample);
    } catch (const std::bad_alloc&) {
        // Without room for the extras the evaluation is still made.
        return evaluation(nullptr);
    }
    fit::FinalPass final_pass{};
    const int result = evaluation(&final_pass);
    if (result != 0) return result;
    if (extras.poisson != nullptr)
        extras.poisson->result = fit::poisson_final_pass(records.calibration, records.local_background, records.scale,
                                                         *original, sample->gain, final_pass, extras.poisson);
    if (extras.profile != nullptr)
        extras.profile->result = fit::profile_final_pass(records.calibration, records.local_background, records.scale,
                                                         *original, final_pass, extras.profile,
                                                         extras.profile_model, extras.profile_span);
    if (extras.model != nullptr &&
        fit::lay_out_model(records.calibration, records.local_background, records.scale, *original, *sample,
                           final_pass, extras.model) != 0)
        *extras.model = FittedModel{};
    return result;
}

// The records' own capacity: more components than a calibration holds.
Status check_calibration(const Calibration& calibration) {
    if (calibration.component_count > records::MAX_COMPONENTS)
        return Status::failure("the calibration holds " + std::to_string(calibration.component_count) +
                               " components, more than " + std::to_string(records::MAX_COMPONENTS));
    return Status{};
}

}  // namespace

int fitted_channels(const EvaluationOptions& options) {
    return fit::fit_scale(options.channel_count, options.compression).W;
}

void fitted_counts(const EvaluationOptions& options, const Spectrum& spectrum, int32_t* counts) {
    std::copy(spectrum.channel, spectrum.channel + records::SPECTRUM_CHANNELS, counts);
    fit::compress_counts(fit::fit_scale(options.channel_count, options.compression).scheme, counts);
}

Status check_options(const EvaluationOptions& options) {
    if (options.channel_count < 1 || options.channel_count > records::SPECTRUM_CHANNELS)
        return Status::failure("the channel count " + std::to_string(options.channel_count) +
                               " is not within 1 to " + std::to_string(records::SPECTRUM_CHANNELS));
    if (options.compression != COMPRESSION_NONE && options.compression != COMPRESSION_GRADED &&
        options.compression != COMPRESSION_PAIRS)
        return Status::failure("the compression " + std::to_string(options.compression) +
                               " is none of 0 (none), 1 (graded) and 2 (pairs)");
    if (options.extra_rois.count < 0 || options.extra_rois.count > ROI_LIST_CAPACITY)
        return Status::failure("the extra regions count " + std::to_string(options.extra_rois.count) +
                               ", not 0 to " + std::to_string(ROI_LIST_CAPACITY));
    return Status{};
}

Status make_evaluator(Calibration* calibration, Spectrum* local_background, const EvaluationOptions& options,
                      Evaluator* evaluator) {
    evaluator->plan.reset();
    Status status = check_options(options);
    if (status.ok) status = check_calibration(*calibration);
    if (!status.ok) return status;
    if (fit::build_plan(calibration, local_background, options, &evaluator->plan) != 0)
        return Status::failure("not enough memory to prepare the evaluations");
    return status;
}

int evaluate(const Evaluator& evaluator, AssaySample* sample, const EvaluationExtras& extras) {
    if (!evaluator.plan) {
        clear_extras(extras);
        return -1;
    }
    const RunPlanData& data = *evaluator.plan;
    return evaluate_with_extras(
        sample, extras, [&](fit::FinalPass* final_pass) { return fit::evaluate_planned(data, sample, final_pass); },
        EvaluationRecords{data.calibration, data.local_background, data.background.scale});
}

int evaluate_once(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                  const EvaluationOptions& options, const EvaluationExtras& extras) {
    // Beyond what the records can hold nothing is touched.
    if (!check_options(options).ok || !check_calibration(*calibration).ok) {
        clear_extras(extras);
        return -1;
    }
    return evaluate_with_extras(
        sample, extras,
        [&](fit::FinalPass* final_pass) {
            return fit::evaluate_unplanned(sample, calibration, local_background, options, final_pass);
        },
        EvaluationRecords{*calibration, *local_background, fit::fit_scale(options.channel_count, options.compression)});
}

}  // namespace lsq
