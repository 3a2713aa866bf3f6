// Weighted linear least squares: normal equations solved in place by
// Gauss-Jordan elimination with full pivoting. The loop and summation orders
// below decide the results to the last bit, so every sum starts at 0.0 and
// adds its terms in ascending index order.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lsq/lsq.h"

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

int lst_sqr(int coefficients, int points, const Matrix* observed, const Matrix* weight,
            const Matrix* design, Matrix* solution, Matrix* normal, Matrix* weighted_design,
            Matrix* pivot_mark, double* residual_variance) {
    const int m = coefficients;
    const int n = points;
    const double* y = observed->data;
    const double* w = weight->data;
    double* b = solution->data;
    double* mark = pivot_mark->data;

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

    // Gauss-Jordan elimination. The pivot position of a pass carries over to
    // the next one when nothing better is found (it then fails anyway).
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

    // Residual variance; a square system keeps the plain sum.
    double s2 = 0.0;
    for (int j = 0; j < n; ++j) {
        double fitted = 0.0;
        for (int i = 0; i < m; ++i) fitted += at(design, i, j) * b[i];
        const double term = std::sqrt(w[j]) * (y[j] - fitted);
        s2 += term * term;
    }
    if (m != n) {
        const int32_t dof = static_cast<int32_t>(static_cast<uint32_t>(n) - static_cast<uint32_t>(m));
        s2 /= static_cast<double>(dof);
    }

    // Standard deviations in place of the diagonal of the inverse.
    for (int i = 0; i < m; ++i) at(normal, i, i) = std::sqrt(std::fabs(at(normal, i, i) * s2));

    *residual_variance = s2;
    return 0;
}

}  // namespace lsq
