// The gain search against the plain search it stands for: every trial's
// corrected rows from gain_point, its net counts and weights as the
// definition forms them, one weighted_least_squares fit after the other.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include "lsq/fit_steps.h"
#include "lsq/gain_point.h"
#include "lsq/lsq.h"

namespace {

using lsq::fit::SearchOutcome;

struct Search {
    int W;
    std::vector<int32_t> fitted;  // W counts (and the rest of a spectrum, 0)
    lsq::fit::Rows rows;
    int C;
    std::vector<double> response;  // C x P
    std::vector<double> times_t, times_tt;
};

void plain_search(const Search& s, float* best_gain, SearchOutcome* out) {
    const int P = s.rows.P;
    *out = SearchOutcome{};
    out->best_residual = lsq::fit::NO_RESIDUAL;
    std::vector<double> net(P + 1), weight(P + 1), solution(s.C + 1), normal(s.C * s.C + 1),
        weighted_design(static_cast<std::size_t>(s.C) * P + 1), mark(s.C + 1);
    const lsq::Matrix design{s.C, P, const_cast<double*>(s.response.data())};
    const double first_step = (lsq::fit::FIRST_PASS_HIGH - lsq::fit::FIRST_PASS_LOW) / lsq::fit::TRIALS_PER_PASS;
    for (int pass = 0; pass < 2 && !out->failed; ++pass) {
        double lo = lsq::fit::FIRST_PASS_LOW;
        double step = first_step;
        if (pass == 1) {
            const double centre = static_cast<double>(*best_gain);
            lo = centre - first_step;
            step = (centre + first_step - lo) / lsq::fit::TRIALS_PER_PASS;
        }
        int pass_best = -1;
        for (int k = 0; k < lsq::fit::TRIALS_PER_PASS; ++k) {
            const double g = k * step + lo;
            for (int r = 0; r < P; ++r) {
                const double Z =
                    static_cast<double>(lsq::gain_point(0.0, g, s.fitted.data(), s.W, s.rows.channel[r]));
                net[r] = Z - s.times_t[r];
                const double v = s.times_tt[r] + Z;
                weight[r] = v < 1 ? 0.0 : 1 / std::sqrt(v);
            }
            lsq::Matrix y{1, P, net.data()}, w{1, P, weight.data()}, b{1, s.C, solution.data()};
            lsq::Matrix a{s.C, s.C, normal.data()}, xw{s.C, P, weighted_design.data()}, m{1, s.C, mark.data()};
            double s2 = 0.0;
            if (lsq::weighted_least_squares(s.C, P, &y, &w, &design, &b, &a, &xw, &m, &s2) != 0) {
                out->failed = true;
                break;
            }
            if (s2 < out->best_residual) {
                *best_gain = static_cast<float>(g);
                for (int j = 0; j < s.C; ++j) {
                    out->solution[j] = solution[j];
                    out->deviation[j] = normal[j * s.C + j];
                }
                out->best_factor = g;
                out->best_residual = s2;
                out->accepted = true;
                pass_best = k;
            }
        }
        if (pass_best == 0 || pass_best == lsq::fit::TRIALS_PER_PASS - 1) out->at_search_edge = true;
    }
}

uint64_t bits(double v) { return std::bit_cast<uint64_t>(v); }

// Rows at both ends of the channels (source channels below the second and
// past the last), graded and uncompressed widths, one to six components (each
// count its own grouping of the weighed fit's sums),
// counts so large that the interpolation's integers wrap, an empty sample
// whose first trial is singular.
TEST(GainSearch, SameBitsAsThePlainSearch) {
    struct Case {
        const char* what;
        int W;
        int first_row;
        int rows;
        int C;
        int32_t count_scale;  // counts up to 2000 x this; 0: an empty sample
    };
    const Case cases[] = {
        {"pairs, the demo's rows", 512, 60, 226, 3, 1},
        {"pairs, rows to the last channel", 512, 300, 212, 3, 1},
        {"uncompressed, rows from channel 0", 1024, 0, 40, 2, 1},
        {"graded, one component", 282, 20, 250, 1, 1},
        {"four components", 512, 80, 180, 4, 1},
        {"five components", 1024, 200, 257, 5, 1},
        {"six components, odd row count", 1024, 500, 301, 6, 1},
        {"three channels", 3, 0, 3, 1, 1},
        {"wrapping counts", 512, 100, 150, 3, 1000000},
        {"empty sample", 512, 60, 100, 3, 0},
        {"rows beyond the second pass's tables", 1024, 100, 400, 3, 1},
    };
    uint32_t state = 99;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Search s;
        s.W = c.W;
        s.C = c.C;
        s.fitted.assign(records::SPECTRUM_CHANNELS, 0);
        for (int i = 0; i < c.W; ++i) {
            const int32_t base = static_cast<int32_t>(next() % 2000) + (i % 97 == 0 ? 5000 : 0);
            // Formed unsigned, so that the large scale wraps (modulo 2^32) as counts read from a file may.
            const uint32_t scaled = static_cast<uint32_t>(base) * static_cast<uint32_t>(c.count_scale);
            s.fitted[i] = c.count_scale == 0 ? 0 : static_cast<int32_t>(scaled - (i % 53 == 0 ? 7u : 0u));
        }
        s.rows.P = c.rows;
        for (int r = 0; r < c.rows; ++r) s.rows.channel[r] = c.first_row + r;
        for (int j = 0; j < c.C; ++j)
            for (int r = 0; r < c.rows; ++r) s.response.push_back(0.01 + (next() % 1000) / 997.0);
        for (int r = 0; r < c.rows; ++r) {
            const double L = c.count_scale == 0 ? 0.0 : (next() % 300) / 3.0;
            s.times_t.push_back(L * 0.75);
            s.times_tt.push_back(L * 0.5625);
        }

        float plain_gain = 1.0f;
        SearchOutcome plain{};
        plain_search(s, &plain_gain, &plain);

        std::vector<double> storage(lsq::fit::search_work_doubles(c.rows));
        lsq::fit::SearchWork work;
        lsq::fit::search_work_in(storage.data(), c.rows, &work);
        // Alone, and with the first pass's source positions prepared as a
        // run's plan holds them.
        lsq::fit::FirstPassSources sources;
        ASSERT_EQ(lsq::fit::plan_first_pass(s.rows, c.W, &sources), 0);
        // The second pass's tables, 50 centres of 13 groups of 4 lanes a row, each an int and two doubles.
        const bool second_fits = std::size_t{50} * 13 * 4 * c.rows * 20 <= lsq::fit::SECOND_PASS_TABLE_LIMIT;
        EXPECT_EQ(sources.second_source.empty(), !second_fits);
        for (const lsq::fit::FirstPassSources* first_pass : {static_cast<lsq::fit::FirstPassSources*>(nullptr),
                                                             &sources}) {
            SCOPED_TRACE(first_pass == nullptr ? "alone" : "planned");
            float gain = 1.0f;
            SearchOutcome fast{};
            lsq::fit::search_gain(s.fitted.data(), c.W, s.rows, c.C, s.response.data(), s.times_t.data(),
                                  s.times_tt.data(), &gain, &work, &fast, first_pass);

            EXPECT_EQ(std::bit_cast<uint32_t>(gain), std::bit_cast<uint32_t>(plain_gain));
            EXPECT_EQ(fast.accepted, plain.accepted);
            EXPECT_EQ(fast.failed, plain.failed);
            EXPECT_EQ(fast.at_search_edge, plain.at_search_edge);
            EXPECT_EQ(bits(fast.best_factor), bits(plain.best_factor));
            EXPECT_EQ(bits(fast.best_residual), bits(plain.best_residual));
            for (int j = 0; j < c.C; ++j) {
                EXPECT_EQ(bits(fast.solution[j]), bits(plain.solution[j])) << j;
                EXPECT_EQ(bits(fast.deviation[j]), bits(plain.deviation[j])) << j;
            }
        }
    }
}

}  // namespace
