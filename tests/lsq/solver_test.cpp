// The weighted least-squares solver: hand-solved systems, the pivot rules
// (row exchanges without a final column reordering), the absolute singularity
// threshold, and the residual variance of square and empty systems.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "lsq/lsq.h"
#include "lsq/solver_pair.h"

namespace {

using lsq::Matrix;

// The records of one solve, sized for m coefficients and n points. The
// design may be laid out with a wider row stride than n, as the fit does.
struct System {
    int m;
    int n;
    std::vector<double> y, w, x, b, a, xw, mark;
    Matrix observed, weight, design, solution, normal, weighted_design, pivot;
    double s2 = -12345.0;

    System(int m_, int n_, int stride = 0) : m(m_), n(n_) {
        const int cols = stride > 0 ? stride : n;
        y.assign(n + 1, 0.0);
        w.assign(n + 1, 0.0);
        x.assign(static_cast<size_t>(m) * cols + 1, 0.0);
        b.assign(m + 1, 0.0);
        a.assign(static_cast<size_t>(m) * m + 1, 0.0);
        xw.assign(static_cast<size_t>(m) * cols + 1, 0.0);
        mark.assign(m + 1, 0.0);
        observed = {1, n, y.data()};
        weight = {1, n, w.data()};
        design = {m, cols, x.data()};
        solution = {1, m, b.data()};
        normal = {m, m, a.data()};
        weighted_design = {m, cols, xw.data()};
        pivot = {1, m, mark.data()};
    }
    double& X(int i, int j) { return x[static_cast<size_t>(i) * design.cols + j]; }
    double A(int i, int k) const { return a[static_cast<size_t>(i) * m + k]; }
    int solve() {
        return lsq::weighted_least_squares(m, n, &observed, &weight, &design, &solution, &normal, &weighted_design,
                                           &pivot, &s2);
    }
};

TEST(LeastSquares, OneCoefficientHasTheClosedForm) {
    System s(1, 4);
    const double x[] = {1.5, 2.0, -0.5, 3.25};
    const double y[] = {3.1, 4.2, -0.9, 6.4};
    const double w[] = {0.5, 2.0, 1.0, 0.25};
    for (int j = 0; j < 4; ++j) {
        s.X(0, j) = x[j];
        s.y[j] = y[j];
        s.w[j] = w[j];
    }
    ASSERT_EQ(s.solve(), 0);

    // The same operations in the same order: one pass divides the weighted
    // right-hand side by the single normal element.
    double rhs = 0.0, den = 0.0;
    for (int j = 0; j < 4; ++j) rhs += (x[j] * w[j]) * y[j];
    for (int j = 0; j < 4; ++j) den += (x[j] * w[j]) * x[j];
    const double b = rhs / den;
    double sum = 0.0;
    for (int j = 0; j < 4; ++j) {
        const double t = std::sqrt(w[j]) * (y[j] - x[j] * b);
        sum += t * t;
    }
    const double s2 = sum / 3.0;
    EXPECT_EQ(s.b[0], b);
    EXPECT_EQ(s.s2, s2);
    EXPECT_EQ(s.A(0, 0), std::sqrt(std::fabs((1.0 / den) * s2)));
    for (int j = 0; j < 4; ++j) EXPECT_EQ(s.xw[j], x[j] * w[j]);
}

// X X^T = [[2,1,0],[1,2,1],[0,1,2]], whose inverse is [[3,-2,1],[-2,4,-2],
// [1,-2,3]] / 4. y = X^T (1,2,3) plus 0.5 (1,-1,1,-1), a vector that X maps
// to zero, so the solution is (1,2,3) and s^2 = 4 x 0.25 / (4 - 3) = 1.
TEST(LeastSquares, PositiveDefiniteSystemGivesSolutionInverseAndDeviations) {
    System s(3, 4, 7);  // rows of the design 7 apart, as in wider work storage
    for (int i = 0; i < 3; ++i) {
        s.X(i, i) = 1.0;
        s.X(i, i + 1) = 1.0;
        for (int j = 4; j < 7; ++j) s.X(i, j) = 1e9;  // past the points: never read
    }
    const double y[] = {1.5, 2.5, 5.5, 2.5};
    for (int j = 0; j < 4; ++j) {
        s.y[j] = y[j];
        s.w[j] = 1.0;
    }
    ASSERT_EQ(s.solve(), 0);

    const double inverse[3][3] = {{0.75, -0.5, 0.25}, {-0.5, 1.0, -0.5}, {0.25, -0.5, 0.75}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(s.b[i], i + 1.0, 1e-14);
        EXPECT_NEAR(s.A(i, i), std::sqrt(inverse[i][i]), 1e-14);
        for (int k = 0; k < 3; ++k) {
            if (k == i) continue;
            EXPECT_NEAR(s.A(i, k), inverse[i][k], 1e-14) << i << "," << k;
        }
    }
    EXPECT_NEAR(s.s2, 1.0, 1e-14);
    EXPECT_EQ(s.mark[0], 1.0);
    EXPECT_EQ(s.mark[1], 1.0);
    EXPECT_EQ(s.mark[2], 1.0);
}

// Weights (2, -1) on X = [[1,1],[1,-1]] give the normal matrix [[1,3],[3,1]],
// whose largest element is off the diagonal: the rows are exchanged. The
// solution is still right, but the columns of the inverse are left in pivot
// order, and the negative weight turns s^2 and the deviations into NaN.
TEST(LeastSquares, OffDiagonalPivotExchangesRowsWithoutReorderingColumns) {
    System s(2, 2);
    s.X(0, 0) = 1.0;
    s.X(0, 1) = 1.0;
    s.X(1, 0) = 1.0;
    s.X(1, 1) = -1.0;
    s.w[0] = 2.0;
    s.w[1] = -1.0;
    s.y[0] = 3.0;
    s.y[1] = 1.0;
    ASSERT_EQ(s.solve(), 0);
    EXPECT_NEAR(s.b[0], 2.0, 1e-15);
    EXPECT_NEAR(s.b[1], 1.0, 1e-15);
    // The true inverse is [[-1,3],[3,-1]] / 8.
    EXPECT_NEAR(s.A(0, 1), -0.125, 1e-15);
    EXPECT_NEAR(s.A(1, 0), -0.125, 1e-15);
    EXPECT_TRUE(std::isnan(s.s2));
    EXPECT_TRUE(std::isnan(s.A(0, 0)));
    EXPECT_TRUE(std::isnan(s.A(1, 1)));
}

// Weights (1, -1) on X = [[2,1],[1.5,0]] give the normal matrix
// [[3,3],[3,2.25]]: the first two elements tie for the pivot, and the first
// in scan order, on the diagonal, wins. No rows are exchanged, so the
// off-diagonal elements are those of the true inverse, [[-1,4/3],[4/3,-4/3]].
TEST(LeastSquares, PivotTieGoesToTheFirstInScanOrder) {
    System s(2, 2);
    s.X(0, 0) = 2.0;
    s.X(0, 1) = 1.0;
    s.X(1, 0) = 1.5;
    s.X(1, 1) = 0.0;
    s.w[0] = 1.0;
    s.w[1] = -1.0;
    s.y[0] = 1.0;
    s.y[1] = 2.0;
    ASSERT_EQ(s.solve(), 0);
    EXPECT_NEAR(s.b[0], 2.0, 1e-15);
    EXPECT_NEAR(s.b[1], -2.0, 1e-15);
    EXPECT_NEAR(s.A(0, 1), 4.0 / 3.0, 1e-15);
    EXPECT_NEAR(s.A(1, 0), 4.0 / 3.0, 1e-15);
}

// A general system to the last bit, from an independent evaluation of the
// defined arithmetic: every sum order, the divisions by the pivot and both
// triangles of the normal matrix (whose two off-diagonal elements (1,2) and
// (2,1) end one unit in the last place apart).
TEST(LeastSquares, ReferenceValuesOfAGeneralSystem) {
    System s(3, 5);
    const double x[3][5] = {
        {0.7, 1.3, 2.9, 0.25, 1.1}, {1.9, 0.4, 0.8, 3.3, 0.6}, {0.15, 2.2, 1.05, 0.9, 2.7}};
    const double w[] = {1.5, 0.8, 2.25, 0.6, 1.1};
    const double y[] = {3.3, 4.1, 5.9, 4.4, 4.8};
    for (int j = 0; j < 5; ++j) {
        for (int i = 0; i < 3; ++i) s.X(i, j) = x[i][j];
        s.w[j] = w[j];
        s.y[j] = y[j];
    }
    ASSERT_EQ(s.solve(), 0);
    const double b[] = {0x1.6c470d01d7a8ep+0, 0x1.0d521a48b1036p+0, 0x1.d13c97aa4c6f5p-1};
    const double a[] = {0x1.3e06dcd3491b4p-4,  -0x1.c6d3f63cde274p-6, -0x1.17537de7b0317p-4,
                        -0x1.c6d3f63cde274p-6, 0x1.45db6b69150a9p-4,  -0x1.49f6bfcbab820p-6,
                        -0x1.17537de7b0317p-4, -0x1.49f6bfcbab81fp-6, 0x1.7b46256eff936p-4};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(s.b[i], b[i]) << i;
    for (int i = 0; i < 9; ++i) EXPECT_EQ(s.a[i], a[i]) << i;
    EXPECT_EQ(s.s2, 0x1.05ab1eb9587cbp-4);
}

TEST(LeastSquares, SingularSystemsFail) {
    {
        SCOPED_TRACE("all-zero design");
        System s(2, 5);
        for (int j = 0; j < 5; ++j) {
            s.y[j] = j + 1.0;
            s.w[j] = 1.0;
        }
        EXPECT_EQ(s.solve(), -1);
        EXPECT_EQ(s.s2, -12345.0);  // not written on failure
    }
    {
        SCOPED_TRACE("no points");
        System s(1, 0);
        EXPECT_EQ(s.solve(), -1);
        EXPECT_EQ(s.s2, -12345.0);
    }
    {
        SCOPED_TRACE("dependent basis vectors");
        System s(2, 3);
        for (int j = 0; j < 3; ++j) {
            s.X(0, j) = j + 1.0;
            s.X(1, j) = 2.0 * (j + 1.0);
            s.y[j] = 1.0;
            s.w[j] = 1.0;
        }
        EXPECT_EQ(s.solve(), -1);
    }
}

// The threshold is absolute: a normal element of exactly 1e-30 is accepted,
// the next double below is not, and a perfectly conditioned system scaled to
// 1e-31 is singular.
TEST(LeastSquares, PivotThresholdIsAbsolute) {
    struct Case {
        double weight;
        int result;
    };
    const Case cases[] = {
        {1e-30, 0},
        {std::nextafter(1e-30, 0.0), -1},
        {1e-31, -1},
        {1e-29, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.weight);
        System s(2, 2);
        s.X(0, 0) = 1.0;
        s.X(1, 1) = 1.0;
        s.w[0] = c.weight;
        s.w[1] = c.weight;
        s.y[0] = 1.0;
        s.y[1] = 2.0;
        EXPECT_EQ(s.solve(), c.result);
        if (c.result == 0) {
            EXPECT_EQ(s.b[0], 1.0);
            EXPECT_EQ(s.b[1], 2.0);
        }
    }
}

// With as many points as coefficients s^2 is the plain weighted sum of the
// squared residuals (here rounding noise); dividing by n - m = 0 would give
// infinity or NaN.
TEST(LeastSquares, SquareSystemKeepsUndividedSum) {
    System s(2, 2);
    s.X(0, 0) = 0.1;
    s.X(0, 1) = 0.7;
    s.X(1, 0) = 0.3;
    s.X(1, 1) = 0.9;
    s.y[0] = 0.2;
    s.y[1] = 0.55;
    s.w[0] = 1.3;
    s.w[1] = 0.6;
    ASSERT_EQ(s.solve(), 0);
    double sum = 0.0;
    for (int j = 0; j < 2; ++j) {
        const double f = s.X(0, j) * s.b[0] + s.X(1, j) * s.b[1];
        const double t = std::sqrt(s.w[j]) * (s.y[j] - f);
        sum += t * t;
    }
    EXPECT_TRUE(std::isfinite(s.s2));
    EXPECT_EQ(s.s2, sum);
}

// No coefficients: every fitted value is 0 and s^2 is the weighted sum of
// the squared observations over n (or 0 when there are no points either).
TEST(LeastSquares, NoCoefficients) {
    System s(0, 3);
    const double y[] = {1.0, -2.0, 4.0};
    const double w[] = {0.25, 1.0, 4.0};  // exact square roots
    for (int j = 0; j < 3; ++j) {
        s.y[j] = y[j];
        s.w[j] = w[j];
    }
    ASSERT_EQ(s.solve(), 0);
    EXPECT_EQ(s.s2, (0.25 + 4.0 + 64.0) / 3.0);

    System empty(0, 0);
    ASSERT_EQ(empty.solve(), 0);
    EXPECT_EQ(empty.s2, 0.0);
}

TEST(LeastSquares, MatrixRecordIsAllocatedZeroedAndReleased) {
    Matrix m{};
    double* data = lsq::alloc_matrix(&m, 3, 4);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(m.data, data);
    EXPECT_EQ(m.rows, 3);
    EXPECT_EQ(m.cols, 4);
    for (int i = 0; i < 12; ++i) EXPECT_EQ(data[i], 0.0);
    lsq::free_matrix(&m);
    EXPECT_EQ(m.rows, 0);
    EXPECT_EQ(m.cols, 0);
    EXPECT_EQ(m.data, nullptr);

    // A shape whose element count does not fit in 32 bits is refused, not
    // allocated at its wrapped size.
    EXPECT_EQ(lsq::alloc_matrix(&m, 65536, 65537), nullptr);
    EXPECT_EQ(m.data, nullptr);
    EXPECT_EQ(lsq::alloc_matrix(&m, -2, 3), nullptr);
}

// The gain search's paired (four-lane, interleaved) solve gives each of its fits exactly what
// weighted_least_squares gives it alone: solution, deviations and s^2 to the
// last bit, and its result, also when only one of the two is singular. Weights run from 0
// to large, one negative, and the design's row stride is wider than n.
TEST(LeastSquares, PairedFitsAreTheSingleFits) {
    struct Case {
        const char* what;
        int m;
        int n;
        bool singular_second;  // second fit all weights 0
    };
    const Case cases[] = {
        {"three components, many points", 3, 225, false}, {"one component", 1, 40, false},
        {"six components", 6, 300, false},               {"square", 4, 4, false},
        {"no components", 0, 17, false},                  {"no points", 2, 0, false},
        {"no components and no points", 0, 0, false},     {"second singular", 3, 50, true},
        {"five components, long rows", 5, 700, false},
    };
    uint32_t state = 7;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return static_cast<double>(state >> 8) / 16777216.0;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<System> single;
        for (int t = 0; t < 4; ++t) single.emplace_back(c.m, c.n, c.n + 3);
        for (int j = 0; j < c.n; ++j)
            for (int i = 0; i < c.m; ++i) {
                const double x = 0.1 + 50.0 * next() * next();
                for (System& f : single) f.X(i, j) = x;
            }
        for (int t = 0; t < 4; ++t)
            for (int j = 0; j < c.n; ++j) {
                single[t].y[j] = 400.0 * next() - 20.0;
                single[t].w[j] = c.singular_second && t % 2 == 1 ? 0.0 : (j % 13 == 0 ? 0.0 : next() * next());
            }
        if (c.n > 5) single[0].w[5] = -0.25;  // not-a-number s^2 and deviations
        lsq::PairSolution paired[2];
        lsq::weighted_least_squares_pair(c.m, c.n, single[0].y.data(), single[0].w.data(), single[1].y.data(),
                          single[1].w.data(), &single[0].design, paired);
        lsq::PairSolution four[4];
        const double* y[4];
        const double* w[4];
        for (int t = 0; t < 4; ++t) {
            y[t] = single[t].y.data();
            w[t] = single[t].w.data();
        }
        lsq::weighted_least_squares_lanes(4, c.m, c.n, y, w, &single[0].design, four);
        // The interleaved form the search uses, element j of fit t at [j * 4 + t].
        std::vector<double> yi(4 * static_cast<std::size_t>(c.n) + 1), wi(yi.size()), ri(yi.size());
        for (int j = 0; j < c.n; ++j)
            for (int t = 0; t < 4; ++t) {
                yi[4 * j + t] = y[t][j];
                wi[4 * j + t] = w[t][j];
                ri[4 * j + t] = std::sqrt(w[t][j]);
            }
        lsq::PairSolution interleaved[4], spread[4];
        lsq::weighted_least_squares_interleaved(c.m, c.n, yi.data(), wi.data(), ri.data(), &single[0].design,
                                                nullptr, interleaved);
        // The spread copy is made from the design's values without its wider stride.
        std::vector<double> values(static_cast<std::size_t>(c.m) * c.n + 1);
        for (int i = 0; i < c.m; ++i)
            for (int j = 0; j < c.n; ++j) values[static_cast<std::size_t>(i) * c.n + j] = single[0].X(i, j);
        std::vector<double> spread_design(4 * values.size());
        lsq::spread_design_in(Matrix{c.m, c.n, values.data()}, spread_design.data());
        lsq::weighted_least_squares_interleaved(c.m, c.n, yi.data(), wi.data(), ri.data(), &single[0].design,
                                                spread_design.data(), spread);
        for (int t = 0; t < 4; ++t) {
            SCOPED_TRACE(t);
            const int result = single[t].solve();
            for (const lsq::PairSolution* fit :
                 {t < 2 ? &paired[t] : &four[t], &four[t], &interleaved[t], &spread[t]}) {
                ASSERT_EQ(fit->result, result);
                if (result != 0) continue;
                EXPECT_EQ(std::bit_cast<uint64_t>(fit->residual_variance), std::bit_cast<uint64_t>(single[t].s2));
                for (int i = 0; i < c.m; ++i) {
                    EXPECT_EQ(std::bit_cast<uint64_t>(fit->solution[i]), std::bit_cast<uint64_t>(single[t].b[i]))
                        << i;
                    EXPECT_EQ(std::bit_cast<uint64_t>(fit->deviation[i]), std::bit_cast<uint64_t>(single[t].A(i, i)))
                        << i;
                }
            }
        }
    }
}

}  // namespace
