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
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <memory>

#include "assay/run_steps.h"
#include "lsq/lsq.h"

namespace assay {

namespace {

// Points in flight per thread: enough that no evaluating thread waits for the
// reading or the writing.
constexpr int POINTS_PER_THREAD = 4;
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
    // The shared records are prepared before the run and only read here.
    if (context->evaluate == evaluate_sample && context->fit == FitMode::poisson)
        job.result = evaluate_sample_poisson(context->plan.data ? &context->plan : nullptr, &job.sample,
                                             &context->calibration, &context->local_background,
                                             context->unit_divisor, &context->dose, &job.dose_rate, &job.poisson);
    else
        job.result = context->evaluate == evaluate_sample && context->plan.data
                         ? evaluate_planned_sample(&context->plan, &job.sample, context->component_count,
                                                   context->unit_divisor, &context->dose, &job.dose_rate)
                         : context->evaluate(&job.sample, &context->calibration, &context->local_background,
                                             context->unit_divisor, &context->dose, &job.dose_rate);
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
    bool took = false;
    if (!chain_run_point(&w->carry, &point->point, point->files.evaluated, &took)) {
        w->held_warnings.insert(w->held_warnings.end(), point->files.warnings.begin(), point->files.warnings.end());
        return false;
    }
    if (!took) return true;
    // Read again with what the points before accumulated: their warnings
    // come anew with it.
    w->held_warnings.clear();
    process_point(w->context, point);
    if (point->files.evaluated) return true;
    // Its `*` file went away meanwhile: it goes on as well.
    chain_run_point(&w->carry, &point->point, false, &took);
    w->held_warnings = point->files.warnings;
    return false;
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
        if (w->method_fault != lsq::METHOD_SOUND)
            ++w->failed_by_method;
        else
            warn(warnings, CONFIG,
                 "entry '" + job.name + "': the fit failed; its activity, sd, qfit and gain print as nan");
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
    if (w->details != nullptr) w->details_text += point->details_line;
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
    if (w->options->progress) w->options->progress(w->total, w->total);
}

void run_points(RunList* list, RunContext* context, PointWriter* writer, int threads) {
    if (threads <= 1) {
        auto point = std::make_unique<PointJob>();
        while (read_run_point(list, &point->point)) {
            process_point(context, point.get());
            write_point(writer, point.get());
        }
        return;
    }
    tbb::task_arena arena(threads);
    arena.execute([&] {
        tbb::parallel_pipeline(
            static_cast<std::size_t>(threads) * POINTS_PER_THREAD,
            tbb::make_filter<void, PointJob*>(tbb::filter_mode::serial_in_order,
                                              [list](tbb::flow_control& control) -> PointJob* {
                                                  auto point = std::make_unique<PointJob>();
                                                  if (!read_run_point(list, &point->point)) {
                                                      control.stop();
                                                      return nullptr;
                                                  }
                                                  return point.release();
                                              }) &
                tbb::make_filter<PointJob*, PointJob*>(tbb::filter_mode::parallel,
                                                       [context](PointJob* point) {
                                                           process_point(context, point);
                                                           return point;
                                                       }) &
                tbb::make_filter<PointJob*, void>(tbb::filter_mode::serial_in_order, [writer](PointJob* point) {
                    write_point(writer, point);
                    delete point;
                }));
    });
}

}  // namespace assay
