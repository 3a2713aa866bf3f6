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
int lst_sqr(int coefficients, int points, const Matrix* observed, const Matrix* weight,
            const Matrix* design, Matrix* solution, Matrix* normal, Matrix* weighted_design,
            Matrix* pivot_mark, double* residual_variance);

// ---- Gain interpolation ----------------------------------------------------

// Gain-corrected float copy of the first `channel_count` counts of
// `spectrum`; a factor below 0.001 gives the plain copy. Always returns 0.
int gain(double offset, double factor, const records::Spectrum* spectrum, float* corrected,
         int channel_count);

// ---- Channel compression ---------------------------------------------------

// Graded widths: 1024 counts become 282 in place (the rest set to 0).
int reduce_spc_loi(int32_t* channels);
// A region bound on the graded scale.
int reduce_ch_loi(int bound);
// Pairs: 1024 counts become 512 in place (the rest set to 0).
int reduce_spc_iva(int32_t* channels);
// A region bound on the pair scale.
int reduce_ch_iva(int bound);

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
int check_act_over_bg(const records::AssaySample* sample, const records::Spectrum* reference, int n);
// 1 when `sample` significantly exceeds what the fitted components and the
// background predict.
int check_unknown(const records::AssaySample* sample, const records::Calibration* calibration,
                  const records::Spectrum* background, int n);

// ---- Analysis driver -------------------------------------------------------

// Gives every component background (components 0 .. component_count-1) and
// the local background that has live time 0 a live and real time of 1 and no
// counts in channels 0 .. channel_count-1, so that every division by their
// live times is defined. Callers that apply it once after reading a
// calibration may then evaluate samples in any order, or at once: the
// analysis finds nothing left to change.
void prepare_backgrounds(records::Calibration* calibration, records::Spectrum* local_background,
                         int channel_count);

// Causes in a method that fail the fit of every sample alike, whatever its
// spectrum, in the order method_fault looks for them.
inline constexpr int METHOD_SOUND = 0;
inline constexpr int METHOD_TOO_MANY_REGIONS = 1;  // more than ten regions remain after merging
inline constexpr int METHOD_REGION_OUTSIDE = 2;    // a merged region outside the fitted channels
inline constexpr int METHOD_NO_STANDARD = 3;       // a component's standard is missing (live time 0)

// The first such cause for a first pass (every component taking part) of
// lsq_calc_activity with these arguments, or METHOD_SOUND. For
// METHOD_NO_STANDARD, *component (when given) receives the component.
int method_fault(const records::Calibration* calibration, const RoiList* extra_rois, int channel_count,
                 int compression, int* component);

// Evaluates one sample in one or two passes and fills its result block.
// Prepares the backgrounds first (prepare_backgrounds, its one lasting
// change). Returns 0, or -1 when a fit failed.
int lsq_calc_activity(records::AssaySample* sample, records::Calibration* calibration,
                      records::Spectrum* local_background, const RoiList* extra_rois,
                      int channel_count, int two_pass, int use_sum_limit, int use_ratio_limit,
                      int compression);

// ---- Run plan --------------------------------------------------------------

// What every evaluation of a run shares: the calibration and local
// background as the evaluations read them, the compressed spectra, the region
// plan and, for every component selection the passes can reach, the
// decomposition at its rows. Built once, then only read: any number of
// threads may evaluate with one plan at once.
struct RunPlanData;
struct RunPlan {
    std::shared_ptr<const RunPlanData> data;
};

// Prepares the evaluations that lsq_calc_activity would make with these
// arguments. Makes its one lasting change (empty backgrounds get live time
// 1) on the caller's records; later changes to them do not reach the plan.
// 0, or -1 when the records are beyond their capacity (nothing touched) or
// memory is short.
int build_run_plan(records::Calibration* calibration, records::Spectrum* local_background,
                   const RoiList* extra_rois, int channel_count, int two_pass, int use_sum_limit,
                   int use_ratio_limit, int compression, RunPlan* plan);

// lsq_calc_activity with the arguments the plan was built from: the same
// result block to the last bit. -1 also without a plan.
int lsq_calc_activity(const RunPlan* plan, records::AssaySample* sample);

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
    // As lsq_calc_activity leaves them, by calibration slot (dropped components 0).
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

// Evaluates a copy of `sample` exactly as lsq_calc_activity does with the
// same arguments (the same passes, the same gain search, the same one lasting
// change to empty backgrounds) and fills `model` with its final pass.
// Returns lsq_calc_activity's result; after -1 the model holds zeros.
int fitted_model(const records::AssaySample* sample, records::Calibration* calibration,
                 records::Spectrum* local_background, const RoiList* extra_rois, int channel_count, int two_pass,
                 int use_sum_limit, int use_ratio_limit, int compression, FittedModel* model);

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

// Evaluates `sample` exactly as lsq_calc_activity does with the same
// arguments (its result block and its result are that function's) and then
// fits the final pass by Poisson maximum likelihood into *poisson. Thread-safe
// like the evaluation: all storage belongs to the call.
int lsq_calc_activity_poisson(records::AssaySample* sample, records::Calibration* calibration,
                              records::Spectrum* local_background, const RoiList* extra_rois, int channel_count,
                              int two_pass, int use_sum_limit, int use_ratio_limit, int compression,
                              PoissonFit* poisson);
// The same on a run's plan: lsq_calc_activity(plan, sample), then the
// Poisson fit of its final pass.
int lsq_calc_activity_poisson(const RunPlan* plan, records::AssaySample* sample, PoissonFit* poisson);

}  // namespace lsq
