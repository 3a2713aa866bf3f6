// The evaluation pipeline of a run: the run list is cut into points in
// order, the points' files are read and their samples evaluated on every
// thread, and one writer puts their lines, rows and warnings out in run-list
// order, so that the output is the same for any number of threads. No thread
// waits for a batch: a point is written as soon as it and every point before
// it are done, and only a few points per thread are in flight, which bounds
// the memory.
//
// A point is read on its own, from an empty spectrum. When the `*` file of a
// point cannot be opened, its entries belong to the next point: the writer
// reads that point again with them in front of its own (so a plain entry of
// it still replaces them) and evaluates it again.
#include <cerrno>
#include <memory>

#include "assay/run_steps.h"
#include "lsq/lsq.h"
#include "platform/workers.h"

namespace assay {

namespace {

// The console, result and details text go out in blocks of about this size.
constexpr std::size_t BLOCK_SIZE = 1 << 16;

void flush_blocks(PointWriter* w) {
    if (!w->console_text.empty()) std::fwrite(w->console_text.data(), 1, w->console_text.size(), stdout);
    const auto failed = [w] {
        if (!w->write_failed) w->write_errno = errno;
        w->write_failed = true;
    };
    if (!write_output(w->result, w->file_text.data(), w->file_text.size())) failed();
    if (w->details != nullptr && !write_output(w->details, w->details_text.data(), w->details_text.size()))
        failed();
    w->console_text.clear();
    w->file_text.clear();
    w->details_text.clear();
}

void emit(const PointWriter* w, const std::vector<Warning>& warnings) {
    for (const Warning& warning : warnings) warn(&w->options->warnings, warning.file, warning.problem);
}

}  // namespace

void evaluate_point(RunContext* context, PointJob* point) {
    EvaluationJob& job = point->job;
    job.dose_rate = 0.0f;
    if (context->pool_route) {
        if (!point->span) point->span = std::make_unique<lsq::ProfileSpan>();
        point->span->channels = 0;
    }
    // The shared records are prepared before the run and only read here.
    if (context->stand_in != nullptr)
        job.result = context->stand_in(&job.sample, &context->calibration, &context->local_background,
                                       context->unit_divisor, &context->dose, &job.dose_rate);
    else if (context->smooth)
        evaluate_smoothed(context, point);
    else if (context->fit == FitMode::poisson && context->gain != GainMode::search)
        job.result = evaluate_profile(context->evaluator, &job.sample, &job.dose_rate, &job.poisson, &job.profile,
                                      nullptr, false, context->pool_route ? point->span.get() : nullptr);
    else
        job.result = evaluate(context->evaluator, &job.sample, &job.dose_rate,
                              context->fit == FitMode::poisson ? &job.poisson : nullptr);
    for (int k = 0; k < context->component_count; ++k)
        job.count_rate[k] = count_rate(job.sample.spectrum, context->region[k]);
}

void format_point(const RunContext& context, PointJob* point) {
    const int n = context.component_count;
    point->console_line = result_line(point->job, n, false);
    point->file_line = result_line(point->job, n, true);
    if (context.columns != nullptr) point->details_line = details_row(*context.columns, point->job);
}

void process_point(RunContext* context, PointJob* point) {
    gather_run_point(point->point, std::string(), &point->job, &point->files);
    if (!point->files.evaluated) return;
    evaluate_point(context, point);
    format_point(*context, point);
}

namespace {

// Chains a point to those before it whose `*` file could not be opened:
// false when it is not evaluated either (its warnings are held, to come
// with the point that takes its entries).
bool take_carry(PointWriter* w, PointJob* point) {
    switch (tables::chain_run_point(&w->carry, &point->point, point->files.evaluated)) {
        case tables::Chained::handed_on:
            w->held_warnings.insert(w->held_warnings.end(), point->files.warnings.begin(),
                                    point->files.warnings.end());
            return false;
        case tables::Chained::evaluated: return true;
        case tables::Chained::read_again: break;
    }
    // Read again with what the points before accumulated: their warnings
    // come anew with it.
    w->held_warnings.clear();
    process_point(w->context, point);
    if (tables::settle_run_point(&w->carry, &point->point, point->files.evaluated)) return true;
    // Its `*` file went away meanwhile: it goes on as well.
    w->held_warnings = point->files.warnings;
    return false;
}

}  // namespace

std::string row_before(const std::string& line, std::size_t columns) {
    std::size_t cut = 0;
    std::size_t commas = 0;
    bool quoted = false;
    for (; cut < line.size() && commas < columns; ++cut) {
        if (line[cut] == '"') quoted = !quoted;
        if (line[cut] == ',' && !quoted) ++commas;
    }
    return line.substr(0, cut);
}

namespace {

// The row's columns before the Poisson fit's, and what its Poisson columns
// are written from once the gain is tracked.
void hold_tracked_row(PointWriter* w, PointJob* point) {
    w->held_rows.push_back(row_before(point->details_line, w->track_from));
    w->held_fits.push_back(std::make_unique<PointWriter::HeldFit>(
        PointWriter::HeldFit{point->job.result, point->job.poisson, point->job.profile, point->job.smooth}));
}

}  // namespace

void write_point(PointWriter* w, PointJob* point) {
    if (!take_carry(w, point)) return;
    emit(w, point->files.warnings);
    const EvaluationJob& job = point->job;
    const Warnings* warnings = &w->options->warnings;
    if (job.result != 0) {
        // A cause in the method fails every entry alike: it is named once at
        // the end, with the count.
        if (w->method_fault != 0)
            ++w->failed_by_method;
        else
            warn(warnings, CONFIG,
                 "entry '" + job.name + "': the fit failed; its activity, sd, qfit and gain print as nan");
    }
    if (job.result == 0 && w->misfit_ratio > 0.0) {
        ++w->fitted;
        if (job.sample.gain_at_search_edge != 0)
            ++w->at_edge;
        else if (fit_ratio(job.sample, w->context->calibration) > w->misfit_ratio)
            ++w->far_above;
    }
    if (job.dose_rate != job.dose_rate) {
        const Spectrum& s = job.sample.spectrum;
        if (s.real_time == 0 && s.live_time > 0)
            warn(warnings, CONFIG,
                 "entry '" + job.name + "': real time 0 with a positive live time; the dose rate prints as nan");
        else
            warn(warnings, CONFIG, "entry '" + job.name + "': the dose rate is not a number");
    }
    w->console_text += point->console_line;
    w->file_text += point->file_line;
    if (w->details != nullptr && w->context->pool_route) {
        hold_route_point(w, point);
    } else if (w->details != nullptr && w->context->gain == GainMode::track) {
        hold_tracked_row(w, point);
    } else if (w->details != nullptr && w->context->smooth) {
        w->held_rows.push_back(row_before(point->details_line, w->smooth_from));
        w->held_smooth.push_back(point->job.smooth);
    }
    else if (w->details != nullptr)
        w->details_text += point->details_line;
    if (w->file_text.size() >= BLOCK_SIZE || w->details_text.size() >= BLOCK_SIZE) flush_blocks(w);
    w->done = point->point.star_entries;
    if (w->options->progress) w->options->progress(w->done, w->total);
}

void finish_writing(PointWriter* w) {
    emit(w, w->held_warnings);
    w->held_warnings.clear();
    flush_blocks(w);
    if (w->failed_by_method > 0) {
        std::string problem;
        append_format(&problem, "the fit failed for %zu %s: %s; %s activity, sd, qfit and gain print as nan",
                      w->failed_by_method, w->failed_by_method == 1 ? "entry" : "entries",
                      w->method_fault_text.c_str(), w->failed_by_method == 1 ? "its" : "their");
        warn(&w->options->warnings, w->method_file, problem);
    }
    if (w->fitted > 0 && 2 * (w->at_edge + w->far_above) > w->fitted) {
        std::string problem;
        append_format(&problem,
                      "does not fit this detector: of %zu fitted points %zu ended with the gain at the edge of the "
                      "search (0.94 to 1.06) and %zu fit more than %.1f times worse than counting allows; build "
                      "a method for this detector (method-build) and evaluate again",
                      w->fitted, w->at_edge, w->far_above, MISFIT_RATIO);
        warn(&w->options->warnings, w->method_file, problem);
    }
    if (w->options->progress) w->options->progress(w->total, w->total);
}

void run_points(RunList* list, RunContext* context, PointWriter* writer, platform::Workers* workers) {
    const bool parallel = workers->threads() > 1;
    std::vector<std::unique_ptr<PointJob>> slots(platform::slots_for(*workers));
    platform::OrderedSteps steps;
    // Pooling along the route reads the run in chunks: the writer holds a
    // chunk's points until their pooled scans, made on all the threads
    // between chunks, are done.
    const bool pooling = context->pool_route && writer->details != nullptr;
    std::size_t in_chunk = 0;
    bool more = true;
    steps.read = [&](std::size_t slot) {
        if (pooling && in_chunk == ROUTE_CHUNK) return false;
        // On one thread a point's record serves the next; in parallel each
        // point is read into a fresh one.
        if (parallel || !slots[slot]) slots[slot] = std::make_unique<PointJob>();
        if (!read_run_point(list, &slots[slot]->point)) {
            more = false;
            return false;
        }
        ++in_chunk;
        return true;
    };
    steps.work = [&](std::size_t slot) { process_point(context, slots[slot].get()); };
    steps.write = [&](std::size_t slot) {
        write_point(writer, slots[slot].get());
        if (parallel) slots[slot].reset();
        return true;
    };
    if (!pooling) {
        platform::ordered_map(*workers, slots.size(), steps);
        return;
    }
    do {
        in_chunk = 0;
        platform::ordered_map(*workers, slots.size(), steps);
        pool_route(writer, workers, !more);
    } while (more);
}

}  // namespace assay
