// The spectrum analysis library: everything that turns an accumulated sample
// into activities, standard deviations, fit quality, gain and flags.
//
// Results are plain integers: 0 for success, -1 for a failed fit. Nothing here
// prints, and nothing keeps state between calls, so samples may be evaluated
// on several threads at once with the results of a single-threaded run.
#pragma once

#include <cstdint>
#include <memory>

#include "records/records.h"

namespace lsq {

// The region records are the chain's shared ones; the library names them as its own.
using records::ROI_LIST_CAPACITY;
using records::Roi;
using records::RoiList;

// ---- Linear least-squares solver -------------------------------------------

// A dense row-major matrix of doubles; element (r, c) is data[r * cols + c].
// A vector is a one-row matrix. Storage belongs to whoever allocated it.
struct Matrix {
    int32_t rows;
    int32_t cols;
    double* data;
};

// Stores the shape, allocates rows * cols zeroed doubles and returns them
// (null, with a null `data`, when the allocation fails).
double* alloc_matrix(Matrix* matrix, int rows, int cols);
// Releases `data` and clears the record.
void free_matrix(Matrix* matrix);

// Weighted linear least squares by normal equations and Gauss-Jordan
// elimination with full pivoting. Returns 0, or -1 when the system is
// singular (outputs then partly overwritten, residual_variance unwritten).
int weighted_least_squares(int coefficients, int points, const Matrix* observed, const Matrix* weight,
                           const Matrix* design, Matrix* solution, Matrix* normal, Matrix* weighted_design,
                           Matrix* pivot_mark, double* residual_variance);

// ---- Gain interpolation ----------------------------------------------------

// Gain-corrected float copy of the first `channel_count` counts of
// `spectrum`; a factor below 0.001 gives the plain copy. Always returns 0.
int gain(double offset, double factor, const records::Spectrum* spectrum, float* corrected,
         int channel_count);

// ---- Channel compression ---------------------------------------------------

// Graded widths: 1024 counts become 282 in place (the rest set to 0).
int compress_to_graded_widths(int32_t* channels);
// A region bound on the graded scale.
int graded_scale_bound(int bound);
// Pairs: 1024 counts become 512 in place (the rest set to 0).
int compress_to_pairs(int32_t* channels);
// A region bound on the pair scale.
int pair_scale_bound(int bound);

// ---- Region-of-interest merging --------------------------------------------

// Merges `in` until no two regions overlap and appends the result to `out`;
// returns the new count of `out` (or the count of `in` when it is <= 0).
int roi_join_all(const RoiList* in, RoiList* out);
// Clears `out`, merges `in` into it and sorts it by start.
void roi_join_sort(const RoiList* in, RoiList* out);

// ---- Activity fit ----------------------------------------------------------

// Fits the sample against the standards of the first component_count
// components over the channels of `rois`, with a two-pass gain search.
// Writes activity, sd and qfit of `sample`, the best gain into *best_gain and
// the gain-corrected sample into gain_spectrum (channel_count floats).
int calc_activity(records::AssaySample* sample, const records::Calibration* calibration,
                  const records::Spectrum* local_background, const RoiList* rois, int channel_count,
                  float* best_gain, float* gain_spectrum, int compression);

// ---- Limit checks ----------------------------------------------------------

inline constexpr int32_t LIMIT_PARTIAL = 1;
inline constexpr int32_t LIMIT_SUM = 2;
inline constexpr int32_t LIMIT_RATIO = 4;

// Marks over_limit per component; sets the value 1 in *flags when any is over.
void check_partial_limit(records::AssaySample* sample, const records::Calibration* calibration,
                         int32_t* flags);
// Sums the summary members and tests the sum and the ratio; returns the flag word.
int check_summary_limit(const records::AssaySample* sample, const records::Calibration* calibration,
                        int use_sum_limit, int use_ratio_limit, float sum_limit, int32_t* flags,
                        float* sum_out, float* ratio_out);

// ---- Detection checks ------------------------------------------------------

// 1 when some resolution-wide window of `sample` significantly exceeds `reference`.
int exceeds_reference(const records::AssaySample* sample, const records::Spectrum* reference, int n);
// 1 when `sample` significantly exceeds what the fitted components and the
// background predict.
int check_unknown(const records::AssaySample* sample, const records::Calibration* calibration,
                  const records::Spectrum* background, int n);

// ---- Evaluation options ----------------------------------------------------

// How the channels are compressed before the fit (1024-channel spectra only).
inline constexpr int32_t COMPRESSION_NONE = 0;
inline constexpr int32_t COMPRESSION_GRADED = 1;  // graded widths: 282 fitted channels
inline constexpr int32_t COMPRESSION_PAIRS = 2;   // channel pairs: 512 fitted channels

// How every sample of a run is evaluated. The defaults are one pass over
// every channel in pairs, with no extra regions and no summary tests.
struct EvaluationOptions {
    RoiList extra_rois{};  // pooled with the regions of every pass (count 0: none)
    int32_t channel_count = records::SPECTRUM_CHANNELS;  // channels 0 .. channel_count-1 take part
    bool two_pass = false;  // a second pass without the components below their detection limit
    bool use_sum_limit = false;
    bool use_ratio_limit = false;
    int32_t compression = COMPRESSION_PAIRS;
};

// The fitted channels W of these options: 282 (graded) or 512 (pairs) for a
// compressed 1024-channel evaluation, else the channel count.
int fitted_channels(const EvaluationOptions& options);
// The counts of `spectrum` on the fitted scale of these options into
// `counts` (SPECTRUM_CHANNELS of them; those from W on are 0 when compressed).
void fitted_counts(const EvaluationOptions& options, const records::Spectrum& spectrum, int32_t* counts);

// Whether the options can be evaluated at all: the channel count within a
// spectrum's, a known compression, at most ten extra regions.
records::Status check_options(const EvaluationOptions& options);

// Gives every component background (components 0 .. component_count-1) and
// the local background that has live time 0 a live and real time of 1 and no
// counts in channels 0 .. channel_count-1, so that every division by their
// live times is defined. Callers that apply it once after reading a
// calibration may then evaluate samples in any order, or at once: the
// analysis finds nothing left to change.
void prepare_backgrounds(records::Calibration* calibration, records::Spectrum* local_background,
                         int channel_count);

// Whether a method can give any fit with these options: not ok when a cause
// fails the first pass (every component taking part) of every sample alike,
// whatever its spectrum. The reason names the first such cause: more than
// ten regions after merging, a merged region outside the fitted channels, or
// a component's missing standard (live time 0; named by its label when
// `labels` is given, else by its slot).
records::Status check_method(const records::Calibration& calibration, const EvaluationOptions& options,
                             const records::LabelTable* labels = nullptr);

// ---- Evaluation --------------------------------------------------------------

struct FittedModel;
struct PoissonFit;
struct ProfileFit;
struct ProfileModel;
struct ProfileSpan;

// What an evaluation also gives, on request, from its final pass. The
// evaluation is the same with or without them.
struct EvaluationExtras {
    PoissonFit* poisson = nullptr;  // the Poisson maximum-likelihood fit
    FittedModel* model = nullptr;   // the fit laid out on every fitted channel
    ProfileFit* profile = nullptr;  // the Poisson fit with the gain profiled (gain_profile.h)
    ProfileModel* profile_model = nullptr;  // with `profile`: its model at the peak (gain_profile.h)
    ProfileSpan* profile_span = nullptr;    // with `profile`: its span's channels at the peak (gain_profile.h)
};

// What every evaluation of a run shares: the calibration and local
// background as the evaluations read them, the options, the compressed
// spectra, the region plan and, for every component selection the passes can
// reach, the decomposition at its rows. Built once, then only read: any
// number of threads may evaluate with one evaluator at once.
struct RunPlanData;
struct Evaluator {
    std::shared_ptr<const RunPlanData> plan;
};

// Builds the evaluator of a run. Makes its one lasting change
// (prepare_backgrounds) on the caller's records; later changes to them do
// not reach the evaluator. Not ok, with nothing touched, when the options do
// not pass check_options or the calibration holds more components than it
// can; not ok also when memory is short.
records::Status make_evaluator(records::Calibration* calibration, records::Spectrum* local_background,
                               const EvaluationOptions& options, Evaluator* evaluator);

// Evaluates one sample in one or two passes and fills its result block; the
// extras asked for are filled from the same evaluation. Returns 0, or -1
// when a fit failed (-1 also for an evaluator that was not built).
int evaluate(const Evaluator& evaluator, records::AssaySample* sample, const EvaluationExtras& extras = {});

// The same evaluation of a single sample without a run's evaluator: each
// pass is prepared for the call (no work for selections it does not reach).
// Prepares the backgrounds first (prepare_backgrounds, its one lasting
// change). -1, with nothing touched, when the options do not pass
// check_options or the calibration holds too many components.
int evaluate_once(records::AssaySample* sample, records::Calibration* calibration,
                  records::Spectrum* local_background, const EvaluationOptions& options,
                  const EvaluationExtras& extras = {});

// ---- Fitted model ----------------------------------------------------------

// One sample's fit laid out on the fitted channel scale, for showing the fit
// beside the measurement. Channel i < channel_count of every array is fitted
// channel i; at the fitted rows the values are those the fit itself used.
struct FittedModel {
    int32_t channel_count;    // W: 282 (graded), 512 (pairs) or the evaluation's channel count
    int32_t component_count;  // components of the final pass
    int32_t component_slot[records::MAX_COMPONENTS];  // calibration slot of each, in order
    RoiList regions;  // the fitted regions, bounds on the fitted scale
    float gain;       // as the result block holds it
    double gain_factor;  // the trial factor of the best fit, with which `observed` is corrected
    // As the evaluation leaves them, by calibration slot (dropped components 0).
    float activity[records::MAX_COMPONENTS];
    float sd[records::MAX_COMPONENTS];
    float qfit;
    double coefficient[records::MAX_COMPONENTS];  // fitted coefficient of each component of the final pass
    double observed[records::SPECTRUM_CHANNELS];    // the gain-corrected sample counts
    double background[records::SPECTRUM_CHANNELS];  // the local background scaled to the sample's live time
    // Counts per unit coefficient (not-a-number at a channel whose
    // decomposition is singular), and times the fitted coefficient.
    double response[records::MAX_COMPONENTS][records::SPECTRUM_CHANNELS];
    double component[records::MAX_COMPONENTS][records::SPECTRUM_CHANNELS];
};

// ---- Poisson fit -----------------------------------------------------------

// The maximum-likelihood fit of one sample's counts as Poisson counts: the
// regions, compression, standards and gain of the evaluation's final pass,
// the sample's own counts against the model brought onto its channel scale,
// with standard deviations from the Fisher information at the optimum.
struct PoissonFit {
    // 0, or -1 when it was not fitted: the evaluation failed, its gain lies at
    // the edge of a search pass (gain_at_search_edge), or the likelihood has
    // no maximum.
    int32_t result;
    // By calibration slot, as the result block (0 for a dropped component).
    float activity[records::MAX_COMPONENTS];
    float sd[records::MAX_COMPONENTS];
    float gain;          // the evaluation's gain, at which the counts were fitted
    double deviance;     // Poisson deviance of the fitted rows at the optimum
    int32_t iterations;  // Newton steps taken
};

}  // namespace lsq
