// Inverses of the small matrices of the likelihood fits (at most six
// coefficients and the gain), private to the analysis library.
#pragma once

#include <algorithm>
#include <cmath>
#include <utility>

namespace lsq {

// The largest matrix: six components and the gain.
inline constexpr int SMALL_MATRIX_MAX = 7;

// Inverse of a symmetric positive-definite n x n matrix by Cholesky; false
// when it is not positive definite.
inline bool invert_spd(const double* a, int n, double* inverse) {
    double l[SMALL_MATRIX_MAX * SMALL_MATRIX_MAX] = {};
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j <= i; ++j) {
            double s = a[i * n + j];
            for (int k = 0; k < j; ++k) s -= l[i * n + k] * l[j * n + k];
            if (i == j) {
                if (!(s > 0)) return false;
                l[i * n + i] = std::sqrt(s);
            } else {
                l[i * n + j] = s / l[j * n + j];
            }
        }
    }
    // inverse = L^-T L^-1, column by column from the unit vectors.
    for (int col = 0; col < n; ++col) {
        double y[SMALL_MATRIX_MAX];
        for (int i = 0; i < n; ++i) {
            double s = i == col ? 1.0 : 0.0;
            for (int k = 0; k < i; ++k) s -= l[i * n + k] * y[k];
            y[i] = s / l[i * n + i];
        }
        for (int i = n - 1; i >= 0; --i) {
            double s = y[i];
            for (int k = i + 1; k < n; ++k) s -= l[k * n + i] * inverse[k * n + col];
            inverse[i * n + col] = s / l[i * n + i];
        }
    }
    return true;
}

// Inverse of a general n x n matrix by Gauss-Jordan elimination with partial
// pivoting; false when it is singular.
inline bool invert_general(const double* a, int n, double* inverse) {
    double m[SMALL_MATRIX_MAX * SMALL_MATRIX_MAX];
    std::copy(a, a + n * n, m);
    for (int i = 0; i < n * n; ++i) inverse[i] = 0.0;
    for (int i = 0; i < n; ++i) inverse[i * n + i] = 1.0;
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r)
            if (std::fabs(m[r * n + c]) > std::fabs(m[pivot * n + c])) pivot = r;
        if (!(std::fabs(m[pivot * n + c]) > 0)) return false;
        if (pivot != c)
            for (int k = 0; k < n; ++k) {
                std::swap(m[c * n + k], m[pivot * n + k]);
                std::swap(inverse[c * n + k], inverse[pivot * n + k]);
            }
        const double p = m[c * n + c];
        for (int k = 0; k < n; ++k) {
            m[c * n + k] /= p;
            inverse[c * n + k] /= p;
        }
        for (int r = 0; r < n; ++r) {
            if (r == c) continue;
            const double d = m[r * n + c];
            if (d == 0) continue;
            for (int k = 0; k < n; ++k) {
                m[r * n + k] -= d * m[c * n + k];
                inverse[r * n + k] -= d * inverse[c * n + k];
            }
        }
    }
    return true;
}

}  // namespace lsq
