// The steps of the activity fit, private to the analysis library: every fit
// of the library (calc_activity, the fitted model, the planned evaluation of
// a run) is put together from these, so that they give the same bits.
//
// Notation (the sizes and scales of one fit):
//   W     fitted channels: 282 (graded widths) or 512 (pairs) when the
//         spectra have 1024 channels and compression is asked for, else the
//         channel count
//   P     rows: the region channels in list order, each region from its start
//         to its end on the fitted scale; ch(r) is the channel of row r
//   C     components in use (the working calibration's component_count)
//   S, B  a component's standard and background counts at a fitted channel
//   q_c   live time of standard c / live time of its background
//   K     composition, K[j][c] = standard_activity[j] of c x weight x live time of standard c / 1000
//   R     response, R[j][ch]: counts of component j per unit activity per 1000 s
//   U     weightF x sample live time / 1000: turns coefficients into activities
//   T     sample live time / local background live time
//   L     local background counts at a fitted channel
//   Z_g   the sample gain-corrected with factor g on the fitted scale
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lsq/lsq.h"

namespace lsq::fit {

using records::MAX_COMPONENTS;
using records::SPECTRUM_CHANNELS;

// Residual variance that any real trial beats; also the qfit of a fit that
// accepted no trial.
inline constexpr double NO_RESIDUAL = 6e12;
inline constexpr int TRIALS_PER_PASS = 50;
// The first pass spans these gain factors; the second spans one first-pass
// step on either side of the best gain found.
inline constexpr double FIRST_PASS_LOW = 0.94;
inline constexpr double FIRST_PASS_HIGH = 1.06;

enum class Scheme { none, graded, pairs };

// The fitted channel scale: its compression and its W.
struct Scale {
    Scheme scheme;
    int W;
};

Scale fit_scale(int channel_count, int compression);
// Compresses 1024 counts in place (nothing for Scheme::none).
void compress_counts(Scheme scheme, int32_t* channels);
int compress_bound(Scheme scheme, int bound);

// The rows of a fit and its regions on the fitted scale.
struct Rows {
    int P;
    RoiList regions;
    int channel[SPECTRUM_CHANNELS];  // ch(r), r < P
};

// Maps the regions onto the fitted scale and lists the rows. -1 when the list
// holds more than its ten entries, when a region does not lie inside the W
// fitted channels, or when the rows outnumber them (overlapping regions).
int plan_rows(const RoiList& rois, const Scale& scale, Rows* rows);

// The components in use on the fitted scale: compressed standards and
// backgrounds, live-time ratios and the composition.
struct Standards {
    int C;
    int32_t standard[MAX_COMPONENTS][SPECTRUM_CHANNELS];
    int32_t background[MAX_COMPONENTS][SPECTRUM_CHANNELS];
    double live_ratio[MAX_COMPONENTS];                   // q_c
    double composition[MAX_COMPONENTS * MAX_COMPONENTS];  // K[j][c] at j * C + c
};

// `calibration` holds the components in use in slots 0 .. C - 1 (C <= 6).
void gather_standards(const records::Calibration& calibration, Scheme scheme, Standards* standards);

// The decomposition at one fitted channel: the background-corrected
// standards there solved for the response of every component, R[j][ch] into
// out[j * stride]. 0, or -1 when the solve is singular (out then unspecified).
int decompose_channel(const Standards& standards, int channel, double* out, std::ptrdiff_t stride);

// The responses at the rows, element (j, r) at j * P + r (C x P doubles).
// -1 at the first row whose decomposition is singular.
int decompose_rows(const Standards& standards, const Rows& rows, double* response);

// Time scales of one sample.
struct SampleScales {
    double U;
    double T;
    double TT;  // T x T, formed once
};

SampleScales sample_scales(const records::AssaySample& sample, uint64_t local_background_live_time);

// The local background at the rows: L x T and L x TT, from its counts on the
// fitted scale.
void background_at_rows(const int32_t* fitted_background, const Rows& rows, const SampleScales& scales,
                        double* times_t, double* times_tt);

// The work storage of the trial fits, which run four at a time: the row
// vectors of P and, interleaved, those of the four trials (element r of
// trial t at [r * 4 + t], 4P each).
struct SearchWork {
    double* number;            // ch(r) + 1, the output channel numbers of the rows
    double* times_t;           // L x T of each row, once for each trial
    double* times_tt;          // L x TT of each row, once for each trial
    double* corrected;         // Z at the rows
    double* net_counts;        // Z - L T
    double* channel_weight;    // the weights w (with the spread design only where a later pass reads them)
    double* root_weight;       // sqrt(w), as the solver's residual takes it
    double* variance;          // scratch of the weights
    double* inverse_root;      // scratch of the weights
    // The net counts and roots of the weights of the group of trials before,
    // whose residual sums wait for the next group's pass over the rows.
    double* earlier_net_counts;
    double* earlier_root_weight;
    double* spread_design;     // the responses spread across the lanes (spread_design_in), 4 C P
    int32_t source[4 * SPECTRUM_CHANNELS];  // 4 x the source channel of each row and trial (its terms' start)
    // The sample's interpolation terms around each source channel e (2 <= e
    // < W; the rest 0): the count combinations of interpolation_numerator
    // as doubles, the same for every trial of a search, at 4 e: slope, twice
    // the middle count, curvature, 0.
    double terms[4 * SPECTRUM_CHANNELS];
};

// Doubles a SearchWork needs for P rows.
std::size_t search_work_doubles(int P);
// Points a SearchWork into `storage` (search_work_doubles(P) doubles).
void search_work_in(double* storage, int P, SearchWork* work);

// The source positions of the first pass's trials at the rows, which depend
// on the rows and W alone: for every four trials (the last two with two
// lanes that repeat the last), SearchWork's interleaved layout of the source
// channel (four times it, where its terms start), the distance from it and the value of a row outside the
// interpolated run (or -1). Empty when not prepared.
struct FirstPassSources {
    std::vector<int32_t> source;
    std::vector<double> distance;
    std::vector<double> fixed;
    // The same for the second pass centred on each first-pass trial's float
    // factor (`centre`), one block of the first pass's size a centre; empty
    // when the rows are too many for SECOND_PASS_TABLE_LIMIT bytes.
    std::vector<float> centre;
    std::vector<int32_t> second_source;
    std::vector<double> second_distance;
    std::vector<double> second_fixed;
};

// The most bytes a plan's second-pass tables may take (beyond it the second
// pass finds its own source positions, as it does without a plan).
inline constexpr std::size_t SECOND_PASS_TABLE_LIMIT = std::size_t{16} << 20;

// Prepares the first pass's source positions. -1 when memory is short.
int plan_first_pass(const Rows& rows, int W, FirstPassSources* sources);

// gain(0.0, factor, ...) of the first n counts (n at most a spectrum's),
// four channels side by side: the same bits.
void gain_spectrum(double factor, const int32_t* counts, int n, float* corrected);

// What the gain search found.
struct SearchOutcome {
    bool accepted;  // some trial was accepted
    bool failed;    // a trial fit was singular; the search stopped there
    double best_factor;    // the double trial factor of the best trial
    double best_residual;  // its s^2 (NO_RESIDUAL when none was accepted)
    double solution[MAX_COMPONENTS];   // its coefficients b_j
    double deviation[MAX_COMPONENTS];  // their standard deviations
    // The best trial of a pass (among those accepted in that pass) was its
    // first or its last.
    bool at_search_edge;
};

// The two-pass gain search on the sample's counts on the fitted scale
// (`fitted`, W of them), with the responses at the rows (C x P) and the local
// background at the rows. *best_gain receives the float factor of every
// newly accepted trial; the second pass is centred on it.
// `first_pass`, when given and prepared for these rows and W, saves the
// first pass its source positions; the outcome is the same without it.
void search_gain(const int32_t* fitted, int W, const Rows& rows, int C, const double* response,
                 const double* background_times_t, const double* background_times_tt, float* best_gain,
                 SearchWork* work, SearchOutcome* outcome, const FirstPassSources* first_pass = nullptr);

// Activities and deviations (coefficients / U, in float) and qfit of an
// accepted search into the sample's result block; a search with no accepted
// trial writes zeros and NO_RESIDUAL.
void store_results(const SearchOutcome& outcome, const SampleScales& scales, int C,
                   records::AssaySample* sample);

// Zeros for the C components and NO_RESIDUAL: the block of a fit that failed
// before any trial was accepted.
void store_no_trial(int C, records::AssaySample* sample);

// ---- Prepared fits: what is the same for every sample ----------------------

// The fitted scale and the local background on it.
struct BackgroundPlan {
    Scale scale;
    uint64_t live_time;                 // of the local background
    int32_t fitted[SPECTRUM_CHANNELS];  // its counts on the fitted scale
};

void plan_background(const records::Spectrum& local_background, const Scale& scale, BackgroundPlan* plan);

// The fit of one sample on prepared rows and responses (C x P) against the
// prepared local background: activity, sd and qfit of `sample` and
// *best_gain as calc_activity leaves them, the gain spectrum left to the
// caller. 0, or -1 when a trial fit was singular or memory is short.
int fit_prepared(const Rows& rows, int C, const double* response, const BackgroundPlan& background,
                 records::AssaySample* sample, float* best_gain, SearchOutcome* outcome,
                 const FirstPassSources* first_pass = nullptr);

// calc_activity, telling also what its search found (outcome->accepted
// false when no trial ran or none was accepted).
int fit_sample(records::AssaySample* sample, const records::Calibration* calibration,
               const records::Spectrum* local_background, const RoiList* rois, int channel_count,
               float* best_gain, float* gain_spectrum, int compression, SearchOutcome* outcome);

// ---- The driver's steps ------------------------------------------------------

// The working calibration of one pass: the selected components in
// calibration order, each with its standard-activity row restricted to the
// selected columns. Slots and elements from the working count up are zero.
void build_working_calibration(const records::Calibration& calibration, const int* selected, int selected_count,
                               records::Calibration* working);

// What the last pass of an evaluation fitted.
struct FinalPass {
    int selected[MAX_COMPONENTS];  // calibration slots of the working components
    int selected_count;
    RoiList merged;  // its merged regions on the 1024-channel scale
    SearchOutcome search;
};

// An evaluation with each pass prepared for the call, on records whose
// options passed check_options, telling also what its last pass fitted
// (when final_pass is given; written only when the evaluation succeeds).
int evaluate_unplanned(records::AssaySample* sample, records::Calibration* calibration,
                       records::Spectrum* local_background, const EvaluationOptions& options,
                       FinalPass* final_pass);

// One component selection of the driver's passes with its fit prepared.
struct SelectionPlan {
    // -1 when every fit of this selection fails before its search: more than
    // ten merged regions, a region outside the fitted channels, or a
    // singular decomposition.
    int status;
    int selected[MAX_COMPONENTS];  // calibration slots, ascending
    int selected_count;
    records::Calibration working;  // the pass's working calibration
    RoiList merged;                // its merged regions
    Rows rows;
    std::vector<double> response;  // C x P
    FirstPassSources first_pass;   // of these rows
};

// Prepares the selection's working calibration, merged regions, rows and
// responses, and with `sources` (for a plan that many samples share) the
// first pass's source positions. -1 only when memory is short.
int plan_selection(const records::Calibration& calibration, const int* selected, int selected_count,
                   const RoiList* extra_rois, const BackgroundPlan& background, SelectionPlan* plan,
                   bool sources = false);

// Prepares the backgrounds and every selection the passes can reach. -1 when
// memory is short.
int build_plan(records::Calibration* calibration, records::Spectrum* local_background,
               const EvaluationOptions& options, std::shared_ptr<const RunPlanData>* plan);

// The evaluation on a run's plan, telling also what its last pass fitted
// (when final_pass is given; written only when the evaluation succeeds).
int evaluate_planned(const RunPlanData& plan, records::AssaySample* sample, FinalPass* final_pass);

// The fitted model of an evaluation's final pass: `original` the sample as it
// came in, `evaluated` with the result block the evaluation gave it, on the
// calibration and local background the evaluation read. 0, or -1 when
// memory is short.
int lay_out_model(const records::Calibration& calibration, const records::Spectrum& local_background,
                  const Scale& scale, const records::AssaySample& original, const records::AssaySample& evaluated,
                  const FinalPass& final_pass, FittedModel* model);

// The Poisson fit of an evaluation's final pass into *poisson (its result
// left to the caller), at the evaluation's gain: 0, or -1 when it cannot be
// fitted.
int poisson_final_pass(const records::Calibration& calibration, const records::Spectrum& local_background,
                       const Scale& scale, const records::AssaySample& original, float gain,
                       const FinalPass& final_pass, PoissonFit* poisson);

// The Poisson fit of an evaluation's final pass with the gain profiled into
// *profile (gain_profile.h): 0, or -1 when it cannot be fitted.
int profile_final_pass(const records::Calibration& calibration, const records::Spectrum& local_background,
                       const Scale& scale, const records::AssaySample& original, const FinalPass& final_pass,
                       ProfileFit* profile, ProfileModel* model = nullptr, ProfileSpan* span = nullptr);

}  // namespace lsq::fit

namespace lsq {

// The content of an Evaluator: the run's records as the evaluations read them
// and a prepared fit for every selection the passes can reach, indexed by
// the selection's bit mask (bit k: calibration component k takes part).
struct RunPlanData {
    records::Calibration calibration;
    records::Spectrum local_background;
    EvaluationOptions options;
    fit::BackgroundPlan background;
    std::vector<std::unique_ptr<fit::SelectionPlan>> selection;
};

}  // namespace lsq
