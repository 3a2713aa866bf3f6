// Weighted linear least squares: normal equations solved in place by
// Gauss-Jordan elimination with full pivoting. The loop and summation orders
// below decide the results to the last bit, so every sum starts at 0.0 and
// adds its terms in ascending index order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lsq/lsq.h"
#include "lsq/solver_pair.h"

namespace lsq {

namespace {

// An absolute threshold: a pivot smaller than this counts as zero whatever
// the scale of the system.
constexpr double PIVOT_THRESHOLD = 1e-30;

inline double& at(const Matrix* m, int row, int col) {
    return m->data[static_cast<std::ptrdiff_t>(row) * m->cols + col];
}

// Right-hand side elements i .. i + B - 1, b_i = sum over ascending j of
// XW_ij x y_j started at 0.0, storing XW_ij = X_ij x w_j on the way; summed
// side by side for the same reason as the normal matrix.
template <int B>
void rhs_sums(const Matrix* design, Matrix* weighted_design, const double* w, const double* y, int i, int n,
              double* b) {
    const double* x[B];
    double* xw[B];
    double sum[B];
    for (int q = 0; q < B; ++q) {
        x[q] = &at(design, i + q, 0);
        xw[q] = &at(weighted_design, i + q, 0);
        sum[q] = 0.0;
    }
    for (int j = 0; j < n; ++j) {
#pragma GCC unroll 8
        for (int q = 0; q < B; ++q) {
            const double v = x[q][j] * w[j];
            xw[q][j] = v;
            sum[q] += v * y[j];
        }
    }
    for (int q = 0; q < B; ++q) b[i + q] = sum[q];
}

// Elements k .. k + B - 1 of one row of the normal matrix: each is the sum
// over ascending j of xw[j] x X(k + q, j), started at 0.0. Up to eight are
// summed side by side only so that their additions overlap in time; every
// element still adds its own terms in the same order.
template <int B>
void normal_sums(const double* xw, const Matrix* design, int k, int n, double* out) {
    const double* x[B];
    double sum[B];
    for (int q = 0; q < B; ++q) {
        x[q] = &at(design, k + q, 0);
        sum[q] = 0.0;
    }
    for (int j = 0; j < n; ++j) {
#pragma GCC unroll 8
        for (int q = 0; q < B; ++q) sum[q] += xw[j] * x[q][j];
    }
    for (int q = 0; q < B; ++q) out[q] = sum[q];
}

// Right-hand side, weighted design and normal matrix of M coefficients in
// one pass over the points: every b_i and A_ik still adds its own terms in
// ascending j from 0.0, exactly as the separate passes do; only the passes
// are interleaved, so that the M + M x M sums overlap in time.
template <int M>
void fused_sums(const Matrix* design, Matrix* weighted_design, const double* w, const double* y, int n,
                double* b, Matrix* normal) {
    const double* x[M];
    double* xw[M];
    double rhs[M];
    double a[M][M];
    for (int i = 0; i < M; ++i) {
        x[i] = &at(design, i, 0);
        xw[i] = &at(weighted_design, i, 0);
        rhs[i] = 0.0;
        for (int k = 0; k < M; ++k) a[i][k] = 0.0;
    }
    for (int j = 0; j < n; ++j) {
        double xj[M];
        double v[M];
#pragma GCC unroll 8
        for (int i = 0; i < M; ++i) {
            xj[i] = x[i][j];
            v[i] = xj[i] * w[j];
            xw[i][j] = v[i];
            rhs[i] += v[i] * y[j];
        }
#pragma GCC unroll 8
        for (int i = 0; i < M; ++i)
#pragma GCC unroll 8
            for (int k = 0; k < M; ++k) a[i][k] += v[i] * xj[k];
    }
    for (int i = 0; i < M; ++i) {
        b[i] = rhs[i];
        for (int k = 0; k < M; ++k) at(normal, i, k) = a[i][k];
    }
}

// Right-hand side and weighted design, then the normal matrix.
void separate_sums(const Matrix* design, Matrix* weighted_design, const double* w, const double* y, int m, int n,
                   double* b, Matrix* normal) {
    // Right-hand side and weighted design.
    for (int i = 0; i < m; i += 8) {
        switch (m - i) {
            case 1: rhs_sums<1>(design, weighted_design, w, y, i, n, b); break;
            case 2: rhs_sums<2>(design, weighted_design, w, y, i, n, b); break;
            case 3: rhs_sums<3>(design, weighted_design, w, y, i, n, b); break;
            case 4: rhs_sums<4>(design, weighted_design, w, y, i, n, b); break;
            case 5: rhs_sums<5>(design, weighted_design, w, y, i, n, b); break;
            case 6: rhs_sums<6>(design, weighted_design, w, y, i, n, b); break;
            case 7: rhs_sums<7>(design, weighted_design, w, y, i, n, b); break;
            default: rhs_sums<8>(design, weighted_design, w, y, i, n, b); break;
        }
    }

    // Normal matrix; both triangles are summed, since the two products of a
    // symmetric pair are not bit-identical.
    for (int i = 0; i < m; ++i) {
        const double* xw = &at(weighted_design, i, 0);
        for (int k = 0; k < m; k += 8) {
            double* out = &at(normal, i, k);
            switch (m - k) {
                case 1: normal_sums<1>(xw, design, k, n, out); break;
                case 2: normal_sums<2>(xw, design, k, n, out); break;
                case 3: normal_sums<3>(xw, design, k, n, out); break;
                case 4: normal_sums<4>(xw, design, k, n, out); break;
                case 5: normal_sums<5>(xw, design, k, n, out); break;
                case 6: normal_sums<6>(xw, design, k, n, out); break;
                case 7: normal_sums<7>(xw, design, k, n, out); break;
                default: normal_sums<8>(xw, design, k, n, out); break;
            }
        }
    }
}

// s^2 before its division: the sum over ascending j of
// (sqrt(w_j) x (y_j - f_j))^2 with f_j = sum over ascending i of X_ij x b_i
// from 0.0. The fitted values of a block of points are formed side by side;
// each keeps its own order, and the squares are added in j order.
double residual_sum(const Matrix* design, const double* w, const double* y, const double* b, int m, int n) {
    constexpr int BLOCK = 128;
    double part[BLOCK];
    double s2 = 0.0;
    for (int j0 = 0; j0 < n; j0 += BLOCK) {
        const int length = n - j0 < BLOCK ? n - j0 : BLOCK;
        for (int q = 0; q < length; ++q) part[q] = 0.0;
        for (int i = 0; i < m; ++i) {
            const double bi = b[i];
            const double* x = &at(design, i, j0);
            for (int q = 0; q < length; ++q) part[q] += x[q] * bi;
        }
        for (int q = 0; q < length; ++q) {
            const double term = std::sqrt(w[j0 + q]) * (y[j0 + q] - part[q]);
            part[q] = term * term;
        }
        for (int q = 0; q < length; ++q) s2 += part[q];
    }
    return s2;
}

// Gauss-Jordan elimination with full pivoting, in place on the m x m normal
// matrix with b as the right-hand side: b becomes the solution and the matrix
// its inverse. The pivot position of a pass carries over to the next one
// when nothing better is found (it then fails anyway). 0, or -1 when
// singular.
int eliminate(int m, Matrix* normal, double* b, double* mark) {
    for (int i = 0; i < m; ++i) mark[i] = 0.0;
    int pivot_row = 0;
    int pivot_col = 0;
    for (int pass = 0; pass < m; ++pass) {
        double best = 0.0;
        for (int j = 0; j < m; ++j) {
            if (mark[j] > 0.0) continue;
            for (int k = 0; k < m; ++k) {
                if (mark[k] > 1.0) return -1;
                if (mark[k] == 1.0) continue;
                // Strictly greater: the first of equal magnitudes wins and a
                // not-a-number element is never chosen.
                const double magnitude = std::fabs(at(normal, j, k));
                if (magnitude > best) {
                    best = magnitude;
                    pivot_row = j;
                    pivot_col = k;
                }
            }
        }
        mark[pivot_col] += 1.0;
        if (best < PIVOT_THRESHOLD) return -1;

        if (pivot_row != pivot_col) {
            for (int k = 0; k < m; ++k) {
                const double held = at(normal, pivot_row, k);
                at(normal, pivot_row, k) = at(normal, pivot_col, k);
                at(normal, pivot_col, k) = held;
            }
            const double held = b[pivot_row];
            b[pivot_row] = b[pivot_col];
            b[pivot_col] = held;
        }

        const int c = pivot_col;
        const double p = at(normal, c, c);
        at(normal, c, c) = 1.0;
        for (int k = 0; k < m; ++k) at(normal, c, k) /= p;
        b[c] /= p;

        for (int r = 0; r < m; ++r) {
            if (r == c) continue;
            const double d = at(normal, r, c);
            at(normal, r, c) = 0.0;
            for (int k = 0; k < m; ++k) at(normal, r, k) -= d * at(normal, c, k);
            b[r] -= d * b[c];
        }
    }
    return 0;
}

// The residual variance from the residual sum, and the standard deviations
// in place of the diagonal of the inverse; a square system keeps the plain sum.
double finish_solution(int m, int n, double s2, Matrix* normal) {
    if (m != n) {
        const int32_t dof = static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(m));
        s2 /= static_cast<double>(dof);
    }
    for (int i = 0; i < m; ++i) at(normal, i, i) = std::sqrt(std::fabs(at(normal, i, i) * s2));
    return s2;
}

}  // namespace

double* alloc_matrix(Matrix* matrix, int rows, int cols) {
    matrix->rows = rows;
    matrix->cols = cols;
    matrix->data = nullptr;
    // The element count must be a positive 32-bit product; one that would
    // wrap is refused rather than allocating less than rows x cols.
    const int64_t count = static_cast<int64_t>(rows) * cols;
    if (count <= 0 || count > INT32_MAX) return nullptr;
    matrix->data = static_cast<double*>(std::calloc(static_cast<std::size_t>(count), sizeof(double)));
    return matrix->data;
}

void free_matrix(Matrix* matrix) {
    matrix->rows = 0;
    matrix->cols = 0;
    std::free(matrix->data);
    matrix->data = nullptr;
}

int weighted_least_squares(int coefficients, int points, const Matrix* observed, const Matrix* weight,
                           const Matrix* design, Matrix* solution, Matrix* normal, Matrix* weighted_design,
                           Matrix* pivot_mark, double* residual_variance) {
    const int m = coefficients;
    const int n = points;
    const double* y = observed->data;
    const double* w = weight->data;
    double* b = solution->data;
    double* mark = pivot_mark->data;

    switch (m) {
        case 1: fused_sums<1>(design, weighted_design, w, y, n, b, normal); break;
        case 2: fused_sums<2>(design, weighted_design, w, y, n, b, normal); break;
        case 3: fused_sums<3>(design, weighted_design, w, y, n, b, normal); break;
        case 4: fused_sums<4>(design, weighted_design, w, y, n, b, normal); break;
        default: separate_sums(design, weighted_design, w, y, m, n, b, normal); break;
    }

    if (eliminate(m, normal, b, mark) != 0) return -1;

    // Residual variance and standard deviations.
    const double s2 = finish_solution(m, n, residual_sum(design, w, y, b, m, n), normal);

    *residual_variance = s2;
    return 0;
}

// The lane helpers below are always inlined into the copies of
// weighted_least_squares_lanes, so no call passes a vector in registers of another width
// (to the end of this file; some compilers report it only there).
#pragma GCC diagnostic ignored "-Wpsabi"

namespace {

// L doubles side by side, one fit per lane; every operation works on each
// lane alone, with the rounding of the scalar operation.
template <int L>
struct LaneVector;
template <>
struct LaneVector<2> {
    typedef double type __attribute__((vector_size(16)));
};
template <>
struct LaneVector<4> {
    typedef double type __attribute__((vector_size(32)));
};

template <int L>
using Lanes = typename LaneVector<L>::type;

template <int L>
[[gnu::always_inline]] inline Lanes<L> all_lanes(double v) {
    Lanes<L> out;
    for (int t = 0; t < L; ++t) out[t] = v;
    return out;
}

template <int L>
[[gnu::always_inline]] inline Lanes<L> gather_lanes(const double* const* p, int j) {
    Lanes<L> out;
    for (int t = 0; t < L; ++t) out[t] = p[t][j];
    return out;
}

// Where the lanes read a fit's vector of n: element j of fit t is p[t][j]
// (separate vectors), or p[j * L + t] (interleaved, one load a row).
template <int L>
struct SeparateLanes {
    const double* const* p;
    [[gnu::always_inline]] Lanes<L> at(int j) const { return gather_lanes<L>(p, j); }
};

template <int L>
struct InterleavedLanes {
    const double* p;
    [[gnu::always_inline]] Lanes<L> at(int j) const {
        Lanes<L> out;
        std::memcpy(&out, p + static_cast<std::ptrdiff_t>(j) * L, sizeof out);
        return out;
    }
};

// Where the lanes read the design, X_ij for all lanes at once: from the
// matrix (broadcast), or spread, X_ij in all four lanes of element
// (j * m + i) (one load).
template <int L, int M>
struct PlainDesign {
    const double* x[M > 0 ? M : 1];
    explicit PlainDesign(const Matrix* design) {
        for (int i = 0; i < M; ++i) x[i] = &at(design, i, 0);
    }
    [[gnu::always_inline]] Lanes<L> at_row(int i, int j) const { return all_lanes<L>(x[i][j]); }
};

template <int M>
struct SpreadDesign {
    const double* d;
    [[gnu::always_inline]] Lanes<4> at_row(int i, int j) const {
        Lanes<4> out;
        std::memcpy(&out, d + (static_cast<std::ptrdiff_t>(j) * M + i) * 4, sizeof out);
        return out;
    }
};

// Part of the sums of weighted_least_squares's steps 1 and 2 for L fits: rows FIRST ..
// FIRST + ROWS - 1 of A and, with RHS, all of b; lane t belongs to fit t.
// Every sum adds its terms in ascending j from 0.0. The sums are split into
// groups small enough that their running values stay in registers.
template <int L, int M, int FIRST, int ROWS, bool RHS, class D, class Y, class Wt>
[[gnu::always_inline]] inline void lane_rows(const D& x, const Y& y, const Wt& w, int n, Lanes<L>* rhs,
                                             Lanes<L> (*a)[records::MAX_COMPONENTS]) {
    Lanes<L> r[M];
    Lanes<L> s[ROWS][M];
    for (int i = 0; i < M; ++i) r[i] = all_lanes<L>(0.0);
    for (int q = 0; q < ROWS; ++q)
        for (int k = 0; k < M; ++k) s[q][k] = all_lanes<L>(0.0);
    for (int j = 0; j < n; ++j) {
        const Lanes<L> wj = w.at(j);
#pragma GCC unroll 8
        for (int q = 0; q < ROWS; ++q) {
            const Lanes<L> v = x.at_row(FIRST + q, j) * wj;
#pragma GCC unroll 8
            for (int k = 0; k < M; ++k) s[q][k] += v * x.at_row(k, j);
        }
        if (RHS) {
            const Lanes<L> yj = y.at(j);
#pragma GCC unroll 8
            for (int i = 0; i < M; ++i) r[i] += (x.at_row(i, j) * wj) * yj;
        }
    }
    for (int q = 0; q < ROWS; ++q)
        for (int k = 0; k < M; ++k) a[FIRST + q][k] = s[q][k];
    if (RHS)
        for (int i = 0; i < M; ++i) rhs[i] = r[i];
}

template <int L, int M, class D, class Y, class Wt>
[[gnu::always_inline]] inline void lane_sums(const D& design, const Y& y, const Wt& w, int n, Lanes<L>* rhs,
                                             Lanes<L> (*a)[records::MAX_COMPONENTS]) {
    if constexpr (M == 1 || M == 2) {
        lane_rows<L, M, 0, M, true>(design, y, w, n, rhs, a);
    } else if constexpr (M == 3) {
        lane_rows<L, 3, 0, 2, true>(design, y, w, n, rhs, a);
        lane_rows<L, 3, 2, 1, false>(design, y, w, n, rhs, a);
    } else if constexpr (M == 4) {
        lane_rows<L, 4, 0, 1, true>(design, y, w, n, rhs, a);
        lane_rows<L, 4, 1, 2, false>(design, y, w, n, rhs, a);
        lane_rows<L, 4, 3, 1, false>(design, y, w, n, rhs, a);
    } else if constexpr (M == 5) {
        lane_rows<L, 5, 0, 1, true>(design, y, w, n, rhs, a);
        lane_rows<L, 5, 1, 2, false>(design, y, w, n, rhs, a);
        lane_rows<L, 5, 3, 2, false>(design, y, w, n, rhs, a);
    } else if constexpr (M == 6) {
        lane_rows<L, 6, 0, 1, true>(design, y, w, n, rhs, a);
        lane_rows<L, 6, 1, 2, false>(design, y, w, n, rhs, a);
        lane_rows<L, 6, 3, 2, false>(design, y, w, n, rhs, a);
        lane_rows<L, 6, 5, 1, false>(design, y, w, n, rhs, a);
    }
}

// One residual term of weighted_least_squares's sum for L fits at row j:
// sqrt(w_j) x (y_j - sum over i of X_ij b_i), squared and added to s2.
template <int L, int M, class D>
[[gnu::always_inline]] inline void residual_term(const D& x, const Lanes<L>* bi, int j, Lanes<L> root,
                                                 Lanes<L> yj, Lanes<L>* s2) {
    Lanes<L> fitted = all_lanes<L>(0.0);
#pragma GCC unroll 8
    for (int i = 0; i < M; ++i) fitted += x.at_row(i, j) * bi[i];
    const Lanes<L> term = root * (yj - fitted);
    *s2 += term * term;
}

// weighted_least_squares's residual sum for L fits, lane t with the solution
// b[t], from separate vectors: the roots of the weights are taken a block at
// a time.
template <int L, int M>
[[gnu::always_inline]] inline Lanes<L> lane_residual(const Matrix* design, const double* const* y,
                                                     const double* const* w, const double* const* b, int n) {
    constexpr int BLOCK = 128;
    double root[L][BLOCK];
    const double* roots[L];
    for (int t = 0; t < L; ++t) roots[t] = root[t];
    Lanes<L> bi[M > 0 ? M : 1];
    for (int i = 0; i < M; ++i)
        for (int t = 0; t < L; ++t) bi[i][t] = b[t][i];
    const PlainDesign<L, M> x(design);
    Lanes<L> s2 = all_lanes<L>(0.0);
    for (int j0 = 0; j0 < n; j0 += BLOCK) {
        const int length = n - j0 < BLOCK ? n - j0 : BLOCK;
        for (int t = 0; t < L; ++t)
            for (int q = 0; q < length; ++q) root[t][q] = std::sqrt(w[t][j0 + q]);
        for (int q = 0; q < length; ++q)
            residual_term<L, M>(x, bi, j0 + q, gather_lanes<L>(roots, q), gather_lanes<L>(y, j0 + q), &s2);
    }
    return s2;
}

// The same from interleaved vectors with the roots of the weights given.
template <int L, int M, class D>
[[gnu::always_inline]] inline Lanes<L> lane_residual_interleaved(const D& x, const double* y, const double* root_w,
                                                                 const double* const* b, int n) {
    Lanes<L> bi[M > 0 ? M : 1];
    for (int i = 0; i < M; ++i)
        for (int t = 0; t < L; ++t) bi[i][t] = b[t][i];
    const InterleavedLanes<L> ys{y};
    const InterleavedLanes<L> roots{root_w};
    Lanes<L> s2 = all_lanes<L>(0.0);
    for (int j = 0; j < n; ++j) residual_term<L, M>(x, bi, j, roots.at(j), ys.at(j), &s2);
    return s2;
}

// One lane_fit of L fits: the sums, each lane's elimination, then (when any
// lane was solved) the residual sum `residual(b)` and the deviations.
template <int L, int M, class Sums, class Residual>
[[gnu::always_inline]] inline void lane_fit_from(int n, const Sums& sums, const Residual& residual, PairSolution* out) {
    Lanes<L> rhs[records::MAX_COMPONENTS];
    Lanes<L> a[records::MAX_COMPONENTS][records::MAX_COMPONENTS];
    sums(rhs, a);
    double normal[L][records::MAX_COMPONENTS * records::MAX_COMPONENTS];
    bool any = false;
    for (int t = 0; t < L; ++t) {
        double mark[records::MAX_COMPONENTS];
        Matrix matrix{M, M, normal[t]};
        for (int i = 0; i < M; ++i) {
            out[t].solution[i] = rhs[i][t];
            for (int k = 0; k < M; ++k) normal[t][i * M + k] = a[i][k][t];
        }
        out[t].result = eliminate(M, &matrix, out[t].solution, mark);
        any = any || out[t].result == 0;
    }
    if (!any) return;
    const double* b[L];
    for (int t = 0; t < L; ++t) b[t] = out[t].solution;
    const Lanes<L> s2 = residual(b);
    for (int t = 0; t < L; ++t) {
        if (out[t].result != 0) continue;
        Matrix matrix{M, M, normal[t]};
        out[t].residual_variance = finish_solution(M, n, s2[t], &matrix);
        for (int i = 0; i < M; ++i) out[t].deviation[i] = normal[t][i * M + i];
    }
}

template <int L, int M, class D, class Y, class Wt, class Residual>
[[gnu::always_inline]] inline void lane_fit(int n, const D& design, const Y& y, const Wt& w, const Residual& residual,
                                            PairSolution* out) {
    lane_fit_from<L, M>(
        n,
        [&](Lanes<L>* rhs, Lanes<L>(*a)[records::MAX_COMPONENTS]) __attribute__((always_inline)) {
            lane_sums<L, M>(design, y, w, n, rhs, a);
        },
        residual, out);
}

template <int L, int M>
[[gnu::always_inline]] inline void separate_fit(int n, const double* const* y, const double* const* w,
                                                const Matrix* design, PairSolution* out) {
    lane_fit<L, M>(
        n, PlainDesign<L, M>(design), SeparateLanes<L>{y}, SeparateLanes<L>{w},
        [&](const double* const* b) __attribute__((always_inline)) {
            return lane_residual<L, M>(design, y, w, b, n);
        },
        out);
}

template <int M, class D>
[[gnu::always_inline]] inline void interleaved_fit(int n, const D& design, const double* y, const double* w,
                                                   const double* root_w, PairSolution* out) {
    lane_fit<4, M>(
        n, design, InterleavedLanes<4>{y}, InterleavedLanes<4>{w},
        [&](const double* const* b) __attribute__((always_inline)) {
            return lane_residual_interleaved<4, M>(design, y, root_w, b, n);
        },
        out);
}

// std::sqrt of each lane.
[[gnu::always_inline]] inline void lane_sqrt(const Lanes<4>& v, Lanes<4>* out) {
    for (int t = 0; t < 4; ++t) (*out)[t] = __builtin_sqrt(v[t]);
}

// What weighed_rows adds for the group before: its residual sum, taken in
// the same pass (lane_residual_interleaved's terms in the same order).
struct NoResidual {
    static constexpr bool taken = false;
};

template <int M>
struct EarlierResidual {
    static constexpr bool taken = true;
    const double* net;
    const double* root;
    Lanes<4> b[M > 0 ? M : 1];
};

// Rows FIRST .. FIRST + ROWS - 1 of A and all of b, as lane_rows sums them,
// for four trials whose rows are weighed on the way from their corrected
// counts Z and the background's L T and L T^2 (interleaved): y = Z - L T,
// w = 0 where v = L T^2 + Z < 1, else 1 / sqrt(v), and sqrt(w) for the
// residual, each stored. The roots and divisions of a row run beside the
// sums of the rows before it (and the residual sum of the group before).
template <int M, int FIRST, int ROWS, class D, class E>
[[gnu::always_inline]] inline void weighed_rows(const D& x, int n, const double* corrected, const double* times_t,
                                                const double* times_tt, double* net, double* weight, double* root,
                                                const E& earlier, Lanes<4>* earlier_s2, Lanes<4>* rhs,
                                                Lanes<4> (*a)[records::MAX_COMPONENTS]) {
    Lanes<4> r[M > 0 ? M : 1];
    Lanes<4> s[ROWS > 0 ? ROWS : 1][M > 0 ? M : 1];
    for (int i = 0; i < M; ++i) r[i] = all_lanes<4>(0.0);
    for (int q = 0; q < ROWS; ++q)
        for (int k = 0; k < M; ++k) s[q][k] = all_lanes<4>(0.0);
    Lanes<4> s2 = all_lanes<4>(0.0);
    const InterleavedLanes<4> counts{corrected};
    const InterleavedLanes<4> background_t{times_t};
    const InterleavedLanes<4> background_tt{times_tt};
    for (int j = 0; j < n; ++j) {
        const Lanes<4> z = counts.at(j);
        const Lanes<4> yj = z - background_t.at(j);
        const Lanes<4> v = background_tt.at(j) + z;
        Lanes<4> root_v;
        lane_sqrt(v, &root_v);
        const Lanes<4> inverse = 1.0 / root_v;
        const Lanes<4> wj = v < 1.0 ? all_lanes<4>(0.0) : inverse;
        Lanes<4> root_w;
        lane_sqrt(wj, &root_w);
        std::memcpy(net + static_cast<std::ptrdiff_t>(j) * 4, &yj, sizeof yj);
        if (M > ROWS) std::memcpy(weight + static_cast<std::ptrdiff_t>(j) * 4, &wj, sizeof wj);
        std::memcpy(root + static_cast<std::ptrdiff_t>(j) * 4, &root_w, sizeof root_w);
#pragma GCC unroll 8
        for (int q = 0; q < ROWS; ++q) {
            const Lanes<4> u = x.at_row(FIRST + q, j) * wj;
#pragma GCC unroll 8
            for (int k = 0; k < M; ++k) s[q][k] += u * x.at_row(k, j);
        }
#pragma GCC unroll 8
        for (int i = 0; i < M; ++i) r[i] += (x.at_row(i, j) * wj) * yj;
        if constexpr (E::taken)
            residual_term<4, M>(x, earlier.b, j, InterleavedLanes<4>{earlier.root}.at(j),
                                InterleavedLanes<4>{earlier.net}.at(j), &s2);
    }
    for (int q = 0; q < ROWS; ++q)
        for (int k = 0; k < M; ++k) a[FIRST + q][k] = s[q][k];
    for (int i = 0; i < M; ++i) rhs[i] = r[i];
    *earlier_s2 = s2;
}

// lane_sums of four trials with their rows weighed in the first group's
// pass (weighed_rows); the other groups read what it stored.
template <int M, class D, class E>
[[gnu::always_inline]] inline void weighed_sums(const D& x, int n, const double* corrected, const double* times_t,
                                                const double* times_tt, double* net, double* weight, double* root,
                                                const E& earlier, Lanes<4>* earlier_s2, Lanes<4>* rhs,
                                                Lanes<4> (*a)[records::MAX_COMPONENTS]) {
    const InterleavedLanes<4> y{net};
    const InterleavedLanes<4> w{weight};
    if constexpr (M <= 3) {
        weighed_rows<M, 0, M>(x, n, corrected, times_t, times_tt, net, weight, root, earlier, earlier_s2, rhs, a);
    } else if constexpr (M == 4) {
        weighed_rows<4, 0, 1>(x, n, corrected, times_t, times_tt, net, weight, root, earlier, earlier_s2, rhs, a);
        lane_rows<4, 4, 1, 2, false>(x, y, w, n, rhs, a);
        lane_rows<4, 4, 3, 1, false>(x, y, w, n, rhs, a);
    } else if constexpr (M == 5) {
        weighed_rows<5, 0, 1>(x, n, corrected, times_t, times_tt, net, weight, root, earlier, earlier_s2, rhs, a);
        lane_rows<4, 5, 1, 2, false>(x, y, w, n, rhs, a);
        lane_rows<4, 5, 3, 2, false>(x, y, w, n, rhs, a);
    } else if constexpr (M == 6) {
        weighed_rows<6, 0, 1>(x, n, corrected, times_t, times_tt, net, weight, root, earlier, earlier_s2, rhs, a);
        lane_rows<4, 6, 1, 2, false>(x, y, w, n, rhs, a);
        lane_rows<4, 6, 3, 2, false>(x, y, w, n, rhs, a);
        lane_rows<4, 6, 5, 1, false>(x, y, w, n, rhs, a);
    }
}

// The deviations and s^2 of a pending group's solved lanes from its
// residual sums.
template <int M>
[[gnu::always_inline]] inline void finish_pending(PendingFits* pending, const Lanes<4>& s2) {
    for (int t = 0; t < 4; ++t) {
        PairSolution& out = pending->out[t];
        if (out.result != 0) continue;
        Matrix matrix{M, M, pending->normal[t]};
        out.residual_variance = finish_solution(M, pending->n, s2[t], &matrix);
        for (int i = 0; i < M; ++i) out.deviation[i] = pending->normal[t][i * M + i];
    }
    pending->any = false;
}

// lane_fit's sums and eliminations for one group, leaving its residual
// pending, with the residual sum of the group before (when it has a solved
// lane) taken in the same pass and that group finished.
template <int M>
[[gnu::always_inline]] inline void weighed_fit(int n, const double* spread_design, const double* corrected,
                                               const double* times_t, const double* times_tt, double* net,
                                               double* weight, double* root, PendingFits* earlier,
                                               PendingFits* pending, PairSolution* out) {
    const SpreadDesign<M> x{spread_design};
    Lanes<4> rhs[records::MAX_COMPONENTS];
    Lanes<4> a[records::MAX_COMPONENTS][records::MAX_COMPONENTS];
    Lanes<4> earlier_s2;
    if (earlier != nullptr && earlier->any) {
        EarlierResidual<M> residual{earlier->net, earlier->root, {}};
        for (int i = 0; i < M; ++i)
            for (int t = 0; t < 4; ++t) residual.b[i][t] = earlier->out[t].solution[i];
        weighed_sums<M>(x, n, corrected, times_t, times_tt, net, weight, root, residual, &earlier_s2, rhs, a);
        finish_pending<M>(earlier, earlier_s2);
    } else {
        weighed_sums<M>(x, n, corrected, times_t, times_tt, net, weight, root, NoResidual{}, &earlier_s2, rhs, a);
    }
    pending->m = M;
    pending->n = n;
    pending->net = net;
    pending->root = root;
    pending->out = out;
    pending->any = false;
    for (int t = 0; t < 4; ++t) {
        double mark[records::MAX_COMPONENTS];
        Matrix matrix{M, M, pending->normal[t]};
        for (int i = 0; i < M; ++i) {
            out[t].solution[i] = rhs[i][t];
            for (int k = 0; k < M; ++k) pending->normal[t][i * M + k] = a[i][k][t];
        }
        out[t].result = eliminate(M, &matrix, out[t].solution, mark);
        pending->any = pending->any || out[t].result == 0;
    }
}

template <int M>
[[gnu::always_inline]] inline void pending_residual(const double* spread_design, PendingFits* pending) {
    if (!pending->any) return;
    const double* b[4];
    for (int t = 0; t < 4; ++t) b[t] = pending->out[t].solution;
    finish_pending<M>(pending,
                      lane_residual_interleaved<4, M>(SpreadDesign<M>{spread_design}, pending->net, pending->root, b,
                                                      pending->n));
}

template <int L>
[[gnu::always_inline]] inline void lanes_fit(int m, int n, const double* const* y, const double* const* w,
                                             const Matrix* design, PairSolution* out) {
    switch (m) {
        case 0: separate_fit<L, 0>(n, y, w, design, out); break;
        case 1: separate_fit<L, 1>(n, y, w, design, out); break;
        case 2: separate_fit<L, 2>(n, y, w, design, out); break;
        case 3: separate_fit<L, 3>(n, y, w, design, out); break;
        case 4: separate_fit<L, 4>(n, y, w, design, out); break;
        case 5: separate_fit<L, 5>(n, y, w, design, out); break;
        case 6: separate_fit<L, 6>(n, y, w, design, out); break;
        default:  // more than a result block holds
            for (int t = 0; t < L; ++t) out[t].result = -1;
            break;
    }
}

}  // namespace

// Copies for wider vectors run where the processor has them; their lanes do
// the same operations, so the bits are the same.
__attribute__((target_clones("avx2", "default"))) void weighted_least_squares_lanes(
    int lanes, int m, int n, const double* const* y, const double* const* w, const Matrix* design, PairSolution* out) {
    if (lanes == 4)
        lanes_fit<4>(m, n, y, w, design, out);
    else
        lanes_fit<2>(m, n, y, w, design, out);
}

__attribute__((target_clones("avx2", "default"))) void weighted_least_squares_interleaved(
    int m, int n, const double* y, const double* w, const double* root_w, const Matrix* design,
    const double* spread_design, PairSolution* out) {
    // The fits read the spread copy of the design when one is given.
    switch (m) {
#define LSQ_INTERLEAVED_CASE(M)                                                                           \
    case M:                                                                                               \
        if (spread_design != nullptr)                                                                     \
            interleaved_fit<M>(n, SpreadDesign<M>{spread_design}, y, w, root_w, out);                     \
        else                                                                                              \
            interleaved_fit<M>(n, PlainDesign<4, M>(design), y, w, root_w, out);                          \
        break;
        LSQ_INTERLEAVED_CASE(0)
        LSQ_INTERLEAVED_CASE(1)
        LSQ_INTERLEAVED_CASE(2)
        LSQ_INTERLEAVED_CASE(3)
        LSQ_INTERLEAVED_CASE(4)
        LSQ_INTERLEAVED_CASE(5)
        LSQ_INTERLEAVED_CASE(6)
#undef LSQ_INTERLEAVED_CASE
        default:  // more than a result block holds
            for (int t = 0; t < 4; ++t) out[t].result = -1;
            break;
    }
}

__attribute__((target_clones("avx2", "default"))) void weigh_and_fit_interleaved(
    int m, int n, const double* corrected, const double* times_t, const double* times_tt, double* net,
    double* weight, double* root, const double* spread_design, PendingFits* earlier, PendingFits* pending,
    PairSolution* out) {
    switch (m) {
#define LSQ_WEIGHED_CASE(M)                                                                                        \
    case M:                                                                                                        \
        weighed_fit<M>(n, spread_design, corrected, times_t, times_tt, net, weight, root, earlier, pending, out); \
        break;
        LSQ_WEIGHED_CASE(0)
        LSQ_WEIGHED_CASE(1)
        LSQ_WEIGHED_CASE(2)
        LSQ_WEIGHED_CASE(3)
        LSQ_WEIGHED_CASE(4)
        LSQ_WEIGHED_CASE(5)
        LSQ_WEIGHED_CASE(6)
#undef LSQ_WEIGHED_CASE
        default:  // more than a result block holds
            for (int t = 0; t < 4; ++t) out[t].result = -1;
            *pending = PendingFits{};
            pending->out = out;
            break;
    }
}

__attribute__((target_clones("avx2", "default"))) void finish_pending_fits(const double* spread_design,
                                                                          PendingFits* pending) {
    switch (pending->m) {
        case 0: pending_residual<0>(spread_design, pending); break;
        case 1: pending_residual<1>(spread_design, pending); break;
        case 2: pending_residual<2>(spread_design, pending); break;
        case 3: pending_residual<3>(spread_design, pending); break;
        case 4: pending_residual<4>(spread_design, pending); break;
        case 5: pending_residual<5>(spread_design, pending); break;
        case 6: pending_residual<6>(spread_design, pending); break;
        default: break;
    }
}

void weighted_least_squares_pair(int m, int n, const double* y0, const double* w0, const double* y1,
                                 const double* w1, const Matrix* design, PairSolution out[2]) {
    const double* y[2] = {y0, y1};
    const double* w[2] = {w0, w1};
    weighted_least_squares_lanes(2, m, n, y, w, design, out);
}

}  // namespace lsq
