// Evaluation of the run's points with the assay processor's own functions:
// the accumulated samples, the flags when no details table is at hand, and
// the fitted model of the spectrum panels.
#include <atomic>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "lsq/lsq.h"
#include "platform/workers.h"
#include "report/report.h"
#include "scan/utf8.h"
#include "tables/text.h"

namespace report {

namespace {

using tables::in_folder;

// Flags and times of an evaluated sample, as the details table gives them:
// the result block as the analysis left it, also after a failed fit.
void take_evaluation(const records::AssaySample& s, int result, float dose_rate, bool damaged, int n, Point* p) {
    const double live = static_cast<double>(s.spectrum.live_time);
    const double real = static_cast<double>(s.spectrum.real_time);
    p->live_time_s = live;
    p->real_time_s = real;
    // The share of real time lost, in percent: real 10 and live 9 give 10. A real time of zero
    // gives NaN instead of a division by zero, so whatever shows this value must allow for it.
    p->dead_time_pct = real > 0 ? (real - live) / real * 100.0 : std::numeric_limits<double>::quiet_NaN();
    p->dead_time_over_limit = assay::dead_time_over_limit(s.spectrum);
    p->damaged_input = damaged;
    p->fit_failed = result != 0;
    // One word of flag bits feeds two fields: the partial limit has its own, while the sum and
    // ratio limits share summary_limit.
    p->partial_limit = (s.limit_flags & lsq::LIMIT_PARTIAL) != 0;
    p->summary_limit = (s.limit_flags & (lsq::LIMIT_SUM | lsq::LIMIT_RATIO)) != 0;
    p->unknown_radiation = s.unknown_found != 0;
    p->gain_at_edge = s.gain_at_search_edge != 0;
    // The sample's flag arrays hold MAX_COMPONENTS entries, so n must not be above that.
    for (int k = 0; k < n; ++k) {
        p->over_limit[k] = s.over_limit[k] != 0;
        p->not_detected[k] = s.not_detected[k] != 0;
    }
    (void)dose_rate;
}

}  // namespace

// Fills the run in the order its parts depend on each other: dose calibration, method file, and
// last the evaluator, which is built from both. Any failure sets the error and returns ERROR_EXIT,
// possibly with the run partly filled, so it must not be used then.
int read_run_calibration(const Survey& survey, RunCalibration* run, std::string* error) {
    const std::string dose_path = in_folder(survey.folder, assay::DOSE);
    std::vector<assay::Warning> dose_problem;
    const assay::Warnings dose_sink{assay::collect_warning, &dose_problem};
    // The warnings of the dose file are collected rather than printed, because the first of them
    // becomes the error text; a plain message stands in when there is none.
    if (!assay::read_dose_calibration(dose_path, &run->dose, &dose_sink)) {
        *error = dose_problem.empty() ? dose_path + ": cannot be read"
                                      : dose_problem[0].file + ": " + dose_problem[0].problem;
        return ERROR_EXIT;
    }
    // The method file and the spectra it names lie in the run folder, as
    // corvane reads them.
    const std::string method_path = in_folder(survey.folder, survey.method_file);
    std::vector<assay::Warning> warnings;
    const assay::Warnings sink{assay::collect_warning, &warnings};
    bool opened = false;
    assay::read_calibration_text(method_path, &run->calibration, &run->labels, run->unit_divisor,
                                 &run->local_background, nullptr, nullptr, &sink, &opened, nullptr, nullptr,
                                 survey.folder);
    // Printed before the check on opening, so that what the reader reported is seen even when the
    // method file could not be opened.
    print_warnings(warnings);
    if (!opened) {
        *error = method_path + ": cannot open the method file";
        return ERROR_EXIT;
    }
    // The points were read with the survey's component count, while the evaluator and point_model
    // go by the calibration's. Unequal counts would pair figures with the wrong components, so the
    // run is refused here.
    if (run->calibration.component_count != survey.component_count) {
        *error = method_path + ": holds " + std::to_string(run->calibration.component_count) +
                 " components where result.txt shows " + std::to_string(survey.component_count);
        return ERROR_EXIT;
    }
    // corvane's own evaluator, built as corvane builds it.
    const records::Status prepared = assay::make_sample_evaluator(&run->calibration, &run->local_background,
                                                                  run->unit_divisor, run->dose, &run->evaluator);
    if (!prepared.ok) {
        *error = method_path + ": " + prepared.reason;
        return ERROR_EXIT;
    }
    return 0;
}

// Rebuilds a point's run-list entry and has the assay processor gather its files again. Nothing is
// fitted here: evaluate_points, or another caller, does what it needs with the sample. The sample
// and the damaged mark are written only on success.
int accumulate_point(const std::string& folder, const Point& point, records::AssaySample* sample, bool* damaged,
                     std::string* error, std::vector<assay::Warning>* warnings) {
    assay::RunPoint run;
    run.name = "*" + point.name;
    run.weightF = point.run_weight;
    run.entries = point.entries;
    // The job lives on the heap because it holds a whole sample with its 1024-channel spectrum,
    // and this function runs on worker threads.
    auto job = std::make_unique<assay::EvaluationJob>();
    assay::RunFiles files;
    assay::gather_run_point(run, folder, job.get(), &files);
    if (!files.evaluated) {
        *error = in_folder(folder, point.name) + ": cannot open the spectrum file";
        return ERROR_EXIT;
    }
    *sample = job->sample;
    *damaged = job->damaged_input;
    // Only a damaged file is worth a warning here: the run told of the
    // entries it skipped.
    // It names the file as the run list does, as corvane's run in the run
    // folder names it.
    const auto as_listed = [&](assay::Warning w) {
        // Finds the entry whose path within the folder equals the warning's file and puts the
        // listed name in its place: an entry "+det1/a.spe" is compared, and reported, as
        // "det1/a.spe". A warning that matches no entry keeps its path.
        for (const assay::RunEntry& e : point.entries) {
            if (e.kind == assay::RunEntry::WARNING) continue;
            // A `+` or `*` entry's word begins with its mark.
            const std::string name = e.kind == assay::RunEntry::REPLACE_FILE ? e.text : e.text.substr(1);
            if (in_folder(folder, name) == w.file) {
                w.file = name;
                break;
            }
        }
        return w;
    };
    for (const assay::Warning& w : files.warnings)
        for (const assay::RunFile& f : files.read)
            if (!f.complete && f.path == w.file) {
                // The caller may pass no list, as the misfit banner does; the warnings are then
                // dropped. The break after it keeps a file that was read twice from giving the
                // same warning twice.
                if (warnings != nullptr) warnings->push_back(as_listed(w));
                break;
            }
    return 0;
}

void print_warnings(const std::vector<assay::Warning>& warnings) {
    for (const assay::Warning& w : warnings)
        std::fprintf(stderr, "survey-report: %s: %s\n", scan::printable(w.file).c_str(),
                     scan::printable(w.problem).c_str());
}

// Evaluates the points in parallel, then goes through the outcomes on the calling thread. The
// flags are written into the survey's points during the parallel part, so a run that ends in an
// error has already changed them; flags_source is set only when all points agree.
int evaluate_points(const RunCalibration* run, Survey* survey, int threads, std::string* error,
                    const Progress& progress) {
    const int n = survey->component_count;
    const std::size_t count = survey->points.size();
    // One slot per point for each kind of outcome, sized beforehand: a job writes only to its own
    // index, so no lock is needed.
    std::vector<std::string> errors(count);
    std::vector<std::vector<assay::Warning>> warnings(count);
    // char rather than bool, because vector<bool> packs neighbours into shared words and jobs
    // writing to different points would then race.
    std::vector<char> mismatch(count, 0);
    auto evaluate_one = [&](std::size_t i) {
        Point& p = survey->points[i];
        auto sample = std::make_unique<records::AssaySample>();
        bool damaged = false;
        if (accumulate_point(survey->folder, p, sample.get(), &damaged, &errors[i], &warnings[i]) != 0) return;
        float dose_rate = 0.0f;
        const int result = assay::evaluate(run->evaluator, sample.get(), &dose_rate);
        take_evaluation(*sample, result, dose_rate, damaged, n, &p);
        // The evaluation must give result.txt's figures, as printed there.
        char mine[400], theirs[400];  // room for any double in %7.2f
        // A failed fit has no figures to compare, hence the test on result. The comparison is made
        // on the printed text because result.txt keeps two decimals: 12.341 and 12.34 both print
        // as 12.34 and agree.
        for (int k = 0; k < n && result == 0; ++k) {
            std::snprintf(mine, sizeof mine, "%7.2f", static_cast<double>(sample->activity[k]));
            std::snprintf(theirs, sizeof theirs, "%7.2f", p.activity[k]);
            if (std::string(mine) != theirs) mismatch[i] = 1;
        }
    };
    if (count == 0) return 0;
    std::atomic<std::size_t> done{0};
    auto tell = [&]() {
        // fetch_add returns the count before this point, hence the 1. The update is called from
        // inside the jobs, so it can come from several threads at once and the counts can arrive
        // out of order.
        const std::size_t now = done.fetch_add(1) + 1;
        if (progress.update) progress.update(now, count);
    };
    // A thread count of zero or less is passed on as 0, which leaves the choice to thread_count.
    platform::Workers workers(platform::thread_count(threads > 0 ? static_cast<unsigned>(threads) : 0));
    if (const std::string shortfall = workers.shortfall(); !shortfall.empty())
        std::fprintf(stderr, "survey-report: threads: %s\n", shortfall.c_str());
    platform::for_each_index(workers, count, [&](std::size_t k) {
        evaluate_one(k);
        tell();
    });
    if (progress.finish) progress.finish();
    std::size_t differing = 0;
    // Going by index keeps the output the same however the jobs were scheduled. The first point
    // with an error ends the run, after its own warnings and those of the points before it are
    // printed.
    for (std::size_t i = 0; i < count; ++i) {
        print_warnings(warnings[i]);
        if (!errors[i].empty()) {
            *error = errors[i];
            return ERROR_EXIT;
        }
        // Mismatches are counted over all points before the run is refused, so the message tells
        // how many differ.
        differing += mismatch[i] != 0;
    }
    if (differing > 0) {
        *error = "result.txt: " + std::to_string(differing) +
                 " points differ from their evaluation from the run list, method file and spectra; the run folder "
                 "changed after the run";
        return ERROR_EXIT;
    }
    survey->flags_source = "the evaluation of every point by this report (no details table)";
    return 0;
}

// The model is the analysis library's own, from the run's evaluator: the
// same evaluation as corvane's, laid out on every fitted channel.
int point_model(const RunCalibration* run, const records::AssaySample& sample, PanelModel* m, std::string* error) {
    using records::SPECTRUM_CHANNELS;
    auto model = std::make_unique<lsq::FittedModel>();
    // The evaluation writes its results into the sample it is given, so it works on a copy and the
    // caller's sample stays as it was.
    auto evaluated = std::make_unique<records::AssaySample>(sample);
    m->result = lsq::evaluate(run->evaluator.analysis, evaluated.get(), lsq::EvaluationExtras{nullptr, model.get()});
    const int n = run->calibration.component_count;
    const int fitted = lsq::fitted_channels(run->evaluator.options);
    m->component.assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(fitted), 0.0));
    m->regions.clear();
    // A failed fit is not an error of this function: it returns 0 and the caller tells the case by
    // m->result. The background and components are then zero on every fitted channel, and activity
    // and weight_scale are not set.
    if (m->result != 0) {
        // No model: the counts on the fitted scale as measured.
        std::vector<int32_t> counts(SPECTRUM_CHANNELS);
        lsq::fitted_counts(run->evaluator.options, sample.spectrum, counts.data());
        m->channels = fitted;
        m->gain = 1.0;
        m->observed.assign(counts.begin(), counts.begin() + fitted);
        m->background.assign(static_cast<std::size_t>(fitted), 0.0);
        return 0;
    }
    const int W = model->channel_count;
    // W sets how much is copied out of the model's arrays below, so a count outside 1..1024 is
    // refused before anything is read.
    if (W <= 0 || W > SPECTRUM_CHANNELS) {
        *error = "the fitted model has " + std::to_string(W) + " channels";
        return ERROR_EXIT;
    }
    m->channels = W;
    m->gain = model->gain;
    m->weight_scale = static_cast<double>(sample.weightF) * static_cast<double>(sample.spectrum.live_time) / 1000;
    m->observed.assign(model->observed, model->observed + W);
    m->background.assign(model->background, model->background + W);
    // Sized anew, since the model's channel count need not equal the fitted count used above. A
    // component that the fit left out keeps its zeros.
    m->component.assign(static_cast<std::size_t>(n), std::vector<double>(static_cast<std::size_t>(W), 0.0));
    for (int j = 0; j < model->component_count; ++j) {
        // The model numbers only the components it used; the slot gives each one's place in the
        // method. With slots 0 and 2, the second curve goes to component 2 and component 1 stays
        // zero.
        const int slot = model->component_slot[j];
        if (slot < 0 || slot >= n) continue;
        m->component[static_cast<std::size_t>(slot)].assign(model->component[j], model->component[j] + W);
    }
    for (int k = 0; k < n; ++k) {
        // Brings the activity to the unit of the labels: 50 with a divisor of 2 gives 25. A
        // divisor of zero means no conversion and the value is taken as it is.
        const float divisor = run->unit_divisor[k];
        m->activity[k] = divisor != 0.0f ? static_cast<double>(model->activity[k] / divisor) : model->activity[k];
    }
    // Bounded by the list's capacity as well as its count, so a count above ten can't read past
    // the array.
    for (int r = 0; r < model->regions.count && r < records::ROI_LIST_CAPACITY; ++r)
        m->regions.push_back(model->regions.roi[r]);
    return 0;
}

}  // namespace report
