// Two (or four) weighted least-squares fits on one design at once, private to the
// analysis library: the gain search fits its trials in pairs. Each fit is
// weighted_least_squares's to the last bit (the same sums in the same order,
// the same elimination); the two only share the passes over the points, their sums
// running side by side in the two lanes of a vector.
#pragma once

#include <cstddef>

#include "lsq/lsq.h"

namespace lsq {

// What weighted_least_squares gives of one fit: its result and, after 0, the
// solution, the diagonal it leaves in `normal` (the standard deviations) and s^2.
struct PairSolution {
    int result;
    double solution[records::MAX_COMPONENTS];
    double deviation[records::MAX_COMPONENTS];
    double residual_variance;
};

// weighted_least_squares(m, n, y_t, w_t, design) for t = 0 and 1; its
// weighted design is not kept. An m outside 0 .. MAX_COMPONENTS gives -1 for both.
void weighted_least_squares_pair(int m, int n, const double* y0, const double* w0, const double* y1,
                                 const double* w1, const Matrix* design, PairSolution out[2]);

// The same for `lanes` fits at once (2 or 4): fit t has y[t] and w[t].
void weighted_least_squares_lanes(int lanes, int m, int n, const double* const* y, const double* const* w,
                                  const Matrix* design, PairSolution* out);

// The same for four fits whose vectors are interleaved: y, w and root_w
// (std::sqrt of each weight, as the residual takes it) hold element j of fit
// t at [j * 4 + t], so that a row of all four is one load. `spread_design`,
// when given, is the design with X_ij in all four of elements
// (j * m + i) * 4 .. + 3 (spread_design_in), read in place of `design`.
void weighted_least_squares_interleaved(int m, int n, const double* y, const double* w, const double* root_w,
                                        const Matrix* design, const double* spread_design, PairSolution* out);

// Four fits of weigh_and_fit_interleaved whose residual sums are still to
// be taken (their results and solutions are in `out` already).
struct PendingFits {
    int m = -1;
    int n = 0;
    const double* net = nullptr;   // the group's net counts, 4n interleaved
    const double* root = nullptr;  // the roots of its weights
    bool any = false;              // some lane was solved and waits for its residual
    PairSolution* out = nullptr;
    double normal[4][records::MAX_COMPONENTS * records::MAX_COMPONENTS];
};

// weighted_least_squares_interleaved for four trials of the gain search,
// weighing their rows on the way: from the corrected counts Z and the
// background's L T and L T^2 at each row (interleaved, 4n each), the net
// counts y = Z - L T, the weights w = 0 where v = L T^2 + Z < 1, else
// 1 / sqrt(v), and sqrt(w) go into `net`, `weight` and `root` (4n each; the
// weights only for more than three components), each as the separate steps
// form it. The fits' sums and eliminations are made into `out` (result and
// solution) and their residual sums left in *pending; those of `earlier`
// (a group of the same m, n and design pending before, whose net counts
// and roots are still in place, or null) are taken in the same pass, which
// finishes its fits. `spread_design` is required. Each fit is
// weighted_least_squares_interleaved's to the last bit once finished.
void weigh_and_fit_interleaved(int m, int n, const double* corrected, const double* times_t, const double* times_tt,
                               double* net, double* weight, double* root, const double* spread_design,
                               PendingFits* earlier, PendingFits* pending, PairSolution* out);

// Takes the residual sums of a pending group alone and finishes its fits.
void finish_pending_fits(const double* spread_design, PendingFits* pending);

// The spread copy of a design of m rows and n columns (4 m n doubles).
inline void spread_design_in(const Matrix& design, double* spread) {
    for (int j = 0; j < design.cols; ++j)
        for (int i = 0; i < design.rows; ++i)
            for (int t = 0; t < 4; ++t)
                spread[(static_cast<std::ptrdiff_t>(j) * design.rows + i) * 4 + t] =
                    design.data[static_cast<std::ptrdiff_t>(i) * design.cols + j];
}

}  // namespace lsq
