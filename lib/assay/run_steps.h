// The steps of a run, shared by the run's sources (not offered outside the
// module): what the evaluations share, the evaluation pipeline and its
// ordered writer.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "assay/assay.h"
#include "lsq/gain_profile.h"
#include "platform/workers.h"

namespace assay {

// After an evaluation: the defined fit's activities and sd in output units when
// the analysis succeeded (a failed one keeps the record's values), then the
// dose rate.
void finish_evaluation(int result, int component_count, AssaySample* sample, const float unit_divisor[MAX_COMPONENTS],
                       const DoseCalibration* dose, float* dose_rate);

// Everything the evaluations share; only read while they run.
struct RunContext {
    Calibration calibration;
    LabelTable labels;
    float unit_divisor[MAX_COMPONENTS];
    Spectrum local_background;
    DoseCalibration dose;
    Roi region[MAX_COMPONENTS];  // first regions, clamped, for the count rates
    int component_count;
    Evaluator stand_in;  // null: the evaluator
    SampleEvaluator evaluator;  // what every evaluation of the run shares
    FitMode fit;
    GainMode gain = GainMode::search;
    const std::vector<DetailsColumn>* columns = nullptr;  // of the details table, when it is written
    // With RunOptions::smooth: the run's components, from the first pass.
    std::shared_ptr<const lsq::SmoothComponents> smooth;
    // The same of the run without each fold of its points (smooth_fold_of):
    // a point is fitted with the components of the points outside its fold,
    // so that its own noise has no part in the components that reconstruct
    // it (fitted with its own, the sd came out 10 to 15 % small with NASVD
    // and 20 to 40 % large with MNF).
    std::vector<std::shared_ptr<const lsq::SmoothComponents>> smooth_fold;
    // With the gain profiled or tracked and a details table: every point's
    // span is kept for the line scan over it and its neighbours along the
    // route (route.cpp).
    bool pool_route = false;
};

// The folds the points are split into for the smoothed fit: eight for
// NASVD; two for MNF, whose noise estimate from neighbours' differences
// does not subtract fold by fold (each half keeps its own).
int smooth_folds(lsq::SmoothMethod method);
// The fold of the points a point belongs to, by its name (the same in
// either pass, whatever the order the points are read in).
int smooth_fold_of(const std::string& name, int folds);

// One point on its way through the run: its entries are cut from the run
// list in order, its files read and accumulated and the sample evaluated on
// any thread, and it is written in order.
struct PointJob {
    RunPoint point;     // cut from the run list
    EvaluationJob job;  // set when its files are read
    RunFiles files;     // what reading them gave
    // Set when it is evaluated: its result lines and details row.
    std::string console_line, file_line, details_line;
    // With RunContext::pool_route: its profile's span (channels 0 when none).
    std::unique_ptr<lsq::ProfileSpan> span;
};

// ---- Evaluating and writing -------------------------------------------------

// The first pass of a smoothed run: every point of the run list read in
// order (as the run reads it, its warnings left to the second pass) and its
// counts on the fitted scale summed, then decomposed into context->smooth.
// Not ok, with the reason, when nothing can be decomposed.
records::Status smooth_first_pass(const RunOptions& options, RunContext* context);
// Evaluates a point of a smoothed run: the defined fit, the profile fit (the
// Poisson columns as the run's fit and gain ask) and the smoothed fit.
void evaluate_smoothed(RunContext* context, PointJob* point);

// Evaluates a point (on any thread; the context is only read).
void evaluate_point(RunContext* context, PointJob* point);
// The result lines and details row of an evaluated point (any thread).
void format_point(const RunContext& context, PointJob* point);
// Reads and, when its `*` file could be opened, evaluates and formats a point.
void process_point(RunContext* context, PointJob* point);

// The ordered writing of the points: console, result file, details table,
// warnings and progress.
struct PointWriter {
    RunContext* context = nullptr;
    const RunOptions* options = nullptr;
    OutputFile* result = nullptr;
    OutputFile* details = nullptr;  // null without a details table
    std::vector<DetailsColumn> columns;
    std::string method_file;
    int method_fault = 0;                // 1: lsq::check_method finds a cause that fails every fit
    std::string method_fault_text;       // the cause, for the warning
    std::size_t failed_by_method = 0;    // failed evaluations laid to it
    // Whether the method fits this detector: points evaluated, those whose
    // gain ended at the search edge or whose fit ratio is far above the
    // standards' own (misfit_ratio; 0: not checked).
    double misfit_ratio = 0.0;
    std::size_t fitted = 0, at_edge = 0, far_above = 0;
    std::size_t total = 0;               // `*` entries in the run list (0: not counted)
    std::size_t done = 0;
    // The entries of points whose `*` file could not be opened: they belong
    // to the next point, which is then read again with them. Their warnings
    // come with it, or at the end when no point takes them.
    RunCarry carry;
    std::vector<Warning> held_warnings;
    std::string console_text, file_text, details_text;  // written in blocks
    bool write_failed = false;
    int write_errno = 0;  // the errno of the first failed write
    // GainMode::track: the rows wait for the run's end. The columns from
    // `track_from` on (the Poisson fit's) are written then, from the profile.
    std::size_t track_from = 0;
    std::vector<std::string> held_rows;  // each row's columns before track_from, with its comma
    struct HeldFit {
        int result;
        lsq::PoissonFit poisson;
        lsq::ProfileFit profile;
        lsq::SmoothFit smooth;
    };
    std::vector<std::unique_ptr<HeldFit>> held_fits;
    // A smoothed run (without a tracked gain): the rows wait for the run's
    // end too, the columns from `smooth_from` on (the smoothed fit's) written
    // then, once the components' share of the sd is known.
    std::size_t smooth_from = 0;
    std::vector<lsq::SmoothFit> held_smooth;
    // RunContext::pool_route: the points wait, in run order, until the
    // neighbours their line scan pools are known; a released point stays as
    // long as a later one may pool it. The Poisson columns (and what comes
    // after) are written once it is released.
    struct RouteEntry {
        std::string prefix;  // the row's columns before track_from, with its comma
        std::unique_ptr<HeldFit> fit;
        std::unique_ptr<lsq::ProfileSpan> span;  // null when the profile fit failed
        double latitude = 0.0, longitude = 0.0;
    };
    std::deque<RouteEntry> route;
    std::size_t route_next = 0;         // the first entry of `route` not released
    double route_step_limit = -1.0;     // the distance in metres between neighbours pooled; -1 not yet known
};

// Writes one evaluated point, in run-list order.
void write_point(PointWriter* writer, PointJob* point);

// The first `columns` columns of a details row, with the comma after the last.
std::string row_before(const std::string& line, std::size_t columns);

// ---- Pooling along the route (route.cpp) -----------------------------------

// Points read, evaluated and written at a time when pooling: what the writer
// holds at most, besides a few neighbours.
inline constexpr std::size_t ROUTE_CHUNK = 1024;

// Holds a written point (RunContext::pool_route) until its neighbours are known.
void hold_route_point(PointWriter* writer, PointJob* point);
// The pooled line scan of every held point whose neighbours are known (all
// of them when `last`), on the workers' threads, then the points released in
// order into the details table or what holds it.
void pool_route(PointWriter* writer, platform::Workers* workers, bool last);
// GainMode::track: tracks the gain over the held rows and writes them.
void finish_tracked_rows(PointWriter* writer);

// A smoothed run: widens the held smoothed fits' sd by the components' share
// and writes the held rows.
void finish_smoothed_rows(PointWriter* writer);

// Writes what is still held and the method's summary warning.
void finish_writing(PointWriter* writer);

// Reads, evaluates and writes every point of the run list: reading and the
// writing in order on one thread each at a time, the evaluations on all the
// workers' threads; at most a few points per thread are in flight.
void run_points(RunList* list, RunContext* context, PointWriter* writer, platform::Workers* workers);

}  // namespace assay
