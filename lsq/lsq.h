// The spectrum analysis library: everything that turns an accumulated sample
// into activities, standard deviations, fit quality, gain and flags.
//
// Results are plain integers: 0 for success, -1 for a failed fit. Nothing here
// prints, and nothing keeps state between calls, so samples may be evaluated
// on several threads at once with the results of a single-threaded run.
#pragma once

#include <cstdint>

#include "assay/records.h"
#include "lsq/roi.h"

namespace lsq {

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
int gain(double offset, double factor, const assay::Spectrum* spectrum, float* corrected,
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
int calc_activity(assay::AssaySample* sample, const assay::Calibration* calibration,
                  const assay::Spectrum* local_background, const RoiList* rois, int channel_count,
                  float* best_gain, float* gain_spectrum, int compression);

// ---- Limit checks ----------------------------------------------------------

inline constexpr int32_t LIMIT_PARTIAL = 1;
inline constexpr int32_t LIMIT_SUM = 2;
inline constexpr int32_t LIMIT_RATIO = 4;

// Marks over_limit per component; sets the value 1 in *flags when any is over.
void check_partial_limit(assay::AssaySample* sample, const assay::Calibration* calibration,
                         int32_t* flags);
// Sums the summary members and tests the sum and the ratio; returns the flag word.
int check_summary_limit(const assay::AssaySample* sample, const assay::Calibration* calibration,
                        int use_sum_limit, int use_ratio_limit, float sum_limit, int32_t* flags,
                        float* sum_out, float* ratio_out);

// ---- Detection checks ------------------------------------------------------

// 1 when some resolution-wide window of `sample` significantly exceeds `reference`.
int check_act_over_bg(const assay::AssaySample* sample, const assay::Spectrum* reference, int n);
// 1 when `sample` significantly exceeds what the fitted components and the
// background predict.
int check_unknown(const assay::AssaySample* sample, const assay::Calibration* calibration,
                  const assay::Spectrum* background, int n);

// ---- Analysis driver -------------------------------------------------------

// Evaluates one sample in one or two passes and fills its result block.
// Gives a background or local background with live time 0 a live and real
// time of 1 (its one lasting change). Returns 0, or -1 when a fit failed.
int lsq_calc_activity(assay::AssaySample* sample, assay::Calibration* calibration,
                      assay::Spectrum* local_background, const RoiList* extra_rois,
                      int channel_count, int two_pass, int use_sum_limit, int use_ratio_limit,
                      int compression);

}  // namespace lsq
