// Noise reduction over the run: the first pass that decomposes the run's
// spectra, the evaluation of a point with its smoothed fit, its details
// columns and the sidecar the report draws the decomposition from.
#include <cmath>
#include <memory>
#include <new>

#include "assay/run_steps.h"
#include "scan/utf8.h"

namespace assay {

int smooth_folds(lsq::SmoothMethod method) { return method == lsq::SmoothMethod::mnf ? 2 : 8; }

int smooth_fold_of(const std::string& name, int folds) {
    // FNV-1a: a spread of the names that every build gives alike, and one
    // that does not follow the route (halves of blocks along it fared worse).
    uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : name) hash = (hash ^ c) * 1099511628211ull;
    return static_cast<int>((hash >> 32) % static_cast<uint64_t>(folds));
}

records::Status smooth_first_pass(const RunOptions& options, RunContext* context) {
    auto list = std::make_unique<RunList>();
    if (open_run_list(CONFIG, list.get()) != RUN_LIST_OK)
        return records::Status::failure("cannot open the run list again for the second pass");
    const int W = lsq::fitted_channels(context->evaluator.options);
    lsq::SmoothAccumulator sums;
    const int folds = smooth_folds(options.smooth_method);
    std::vector<lsq::SmoothAccumulator> fold(static_cast<std::size_t>(folds));
    bool started = lsq::smooth_start(options.smooth_method, W, &sums) == 0;
    for (lsq::SmoothAccumulator& f : fold) started = started && lsq::smooth_start(options.smooth_method, W, &f) == 0;
    if (!started) return records::Status::failure("too little memory for the sums of the decomposition");
    RunCarry carry;
    auto job = std::make_unique<EvaluationJob>();
    RunFiles files;
    int32_t counts[SPECTRUM_CHANNELS];
    // The points in run order, read as the second pass reads them; their
    // warnings come once, from the second pass.
    while (next_evaluation(list.get(), &carry, std::string(), job.get(), &files)) {
        lsq::fitted_counts(context->evaluator.options, job->sample.spectrum, counts);
        smooth_add(&sums, counts);
        smooth_add(&fold[static_cast<std::size_t>(smooth_fold_of(job->name, folds))], counts);
    }
    auto components = std::make_shared<lsq::SmoothComponents>();
    const records::Status status = lsq::smooth_decompose(sums, options.smooth_components, components.get());
    if (!status.ok) return status;
    // Leave-one-fold-out: the components of seven eighths of the points are
    // nearly as sharp as the run's (those of a half were noisier and cost
    // precision), and each keeps as many as the whole run. With two folds
    // the rest is the other half as it was summed.
    context->smooth_fold.clear();
    for (int f = 0; f < folds; ++f) {
        lsq::SmoothAccumulator rest;
        if (folds == 2)
            rest = std::move(fold[static_cast<std::size_t>(1 - f)]);
        else if (lsq::smooth_complement(sums, fold[static_cast<std::size_t>(f)], &rest) != 0)
            return records::Status::failure("too little memory for the sums of the decomposition");
        auto part = std::make_shared<lsq::SmoothComponents>();
        const records::Status fold_status = lsq::smooth_decompose(rest, components->chosen, part.get());
        if (!fold_status.ok) return records::Status::failure(fold_status.reason + " without one fold of the points");
        context->smooth_fold.push_back(std::move(part));
    }
    context->smooth = std::move(components);
    return records::Status{};
}

void evaluate_smoothed(RunContext* context, PointJob* point) {
    EvaluationJob& job = point->job;
    const SampleEvaluator& evaluator = context->evaluator;
    int32_t counts[SPECTRUM_CHANNELS];
    // The counts as measured: the evaluation changes the sample.
    lsq::fitted_counts(evaluator.options, job.sample.spectrum, counts);
    const bool poisson = context->fit == FitMode::poisson;
    const bool at_search = !poisson || context->gain == GainMode::search;
    // The smoothed fit takes each point's own profile (its gain and the
    // model there); the Poisson columns stay as the run's fit and gain ask.
    auto own = std::make_unique<lsq::ProfileFit>();
    lsq::ProfileFit* profile = at_search ? own.get() : &job.profile;
    lsq::ProfileModel model;
    lsq::PoissonFit unused{};
    job.result = evaluate_profile(evaluator, &job.sample, &job.dose_rate, poisson ? &job.poisson : &unused, profile,
                                  &model, poisson && context->gain == GainMode::search,
                                  context->pool_route && !at_search ? point->span.get() : nullptr);
    job.smooth = lsq::SmoothFit{};
    if (job.result != 0 || profile->result != 0) return;
    // The model is in the analysis's units; the activities go to output units below.
    const lsq::SmoothComponents& other = *context->smooth_fold[static_cast<std::size_t>(smooth_fold_of(job.name, static_cast<int>(context->smooth_fold.size())))];
    if (lsq::smooth_fit(other, counts, model, *profile, &job.smooth) != 0) return;
    for (int k = 0; k < evaluator.component_count && k < MAX_COMPONENTS; ++k)
        if (evaluator.unit_divisor[k] != 0.0f) {
            const double divisor = evaluator.unit_divisor[k];
            job.smooth.activity[k] /= evaluator.unit_divisor[k];
            job.smooth.sd[k] /= evaluator.unit_divisor[k];
            job.smooth.sd_counting[k] /= evaluator.unit_divisor[k];
            job.smooth.bias_square[k] /= divisor * divisor;
        }
}

namespace {

void put_float(std::string* field, float value) {
    if (std::isfinite(value)) append_format(field, "%.9g", static_cast<double>(value));
}

}  // namespace

std::vector<DetailsColumn> smooth_columns(const LabelTable& labels, int component_count) {
    std::vector<DetailsColumn> columns;
    const char* const REAL = tables::type_name(tables::FieldType::real);
    const char* const FLAG = tables::type_name(tables::FieldType::flag);
    for (int pass = 0; pass < 2; ++pass)
        for (int k = 0; k < component_count && k < MAX_COMPONENTS; ++k) {
            const std::string l = scan::whole_utf8(labels.label[k].name), u = unit_token(labels.label[k].unit);
            columns.push_back(DetailsColumn{l + (pass == 0 ? "_sm_" : "_sm_sd_") + u, REAL,
                                            [k, pass](const EvaluationJob& j, std::string* f) {
                                                if (j.smooth.result == 0)
                                                    put_float(f, pass == 0 ? j.smooth.activity[k] : j.smooth.sd[k]);
                                            }});
        }
    columns.push_back(DetailsColumn{"sm_gain", REAL, [](const EvaluationJob& j, std::string* f) {
                                        if (j.smooth.result == 0 && std::isfinite(j.smooth.gain))
                                            append_format(f, "%.17g", j.smooth.gain);
                                    }});
    columns.push_back(DetailsColumn{"sm_fit_failed", FLAG, [](const EvaluationJob& j, std::string* f) {
                                        *f += j.smooth.result != 0 ? '1' : '0';
                                    }});
    return columns;
}

std::string smooth_sidecar_path(const std::string& details_path) { return details_path + ".smooth"; }

std::string smooth_sidecar_text(const lsq::SmoothComponents& c) {
    std::string text = "# decomposition of the run's spectra for the smoothed fit (corvane --smooth)\n";
    append_format(&text, "method %s\n", c.method == lsq::SmoothMethod::nasvd ? "nasvd" : "mnf");
    append_format(&text, "spectra %zu\n", c.spectra);
    append_format(&text, "channels %d\n", c.channels);
    append_format(&text, "components %d\n", c.chosen);
    append_format(&text, "components_given %d\n", c.given ? 1 : 0);
    append_format(&text, "noise_edge %.9g\n", c.noise_edge);
    text += "eigenvalues";
    for (double v : c.eigenvalues) append_format(&text, " %.9g", v);
    text += "\nmean";
    for (double v : c.mean) append_format(&text, " %.9g", v);
    text += "\n";
    const std::size_t W = static_cast<std::size_t>(c.channels);
    for (int k = 0; k < c.chosen && k < SIDECAR_COMPONENTS; ++k) {
        append_format(&text, "component%d", k + 1);
        for (std::size_t i = 0; i < W; ++i) append_format(&text, " %.9g", c.left[static_cast<std::size_t>(k) * W + i]);
        text += "\n";
    }
    return text;
}

}  // namespace assay
