// The Poisson fit: the sample's counts in the region channels fitted as
// Poisson counts whose means are the scaled local background plus the
// components' responses times their coefficients, by maximum likelihood.
//
// It is put together from the defined evaluation's own steps: the same
// passes, gain search, regions, compression, standards and decomposition.
// The counts fitted are the sample's own compressed counts, which are Poisson;
// the model is brought onto the sample's channel scale instead, by re-binning
// the standards, their backgrounds and the local background with the inverse
// of the gain the search chose. (The gain-corrected sample that the defined
// fit uses is interpolated, with negative values set to 1: at one-second
// points that alone biases thorium by +13 %.)
//
// The coefficients maximise the Poisson likelihood of the rows (Newton's
// method on the deviance, steps halved where they would raise it), starting
// from the defined fit's coefficients. They may come out negative, so the
// estimate stays unbiased near zero. The standard deviations are those of the
// Fisher information at the optimum, not scaled by the residual; the
// variance of a row that it uses is the predicted mean (never below the
// local background's own mean there) plus the counting variance of the
// subtracted local background and, through the decomposition, of the
// standards behind the responses; both are small beside the sample's own
// counts unless it is counted for nearly as long.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "lsq/fit_steps.h"
#include "lsq/gain_point.h"
#include "lsq/lsq.h"
#include "lsq/likelihood.h"
#include "lsq/small_matrix.h"

namespace lsq {

namespace {

using records::AssaySample;
using records::Calibration;
using records::MAX_COMPONENTS;
using records::Spectrum;

// Newton steps at most; it converges in a handful.
constexpr int MAX_ITERATIONS = 50;
// Converged when no coefficient moves by more than this many of its sd (the
// next Newton step would then be of the order of its square), or when a step
// of at most SMALL_STEP sd changes the deviance by less than
// DEVIANCE_TOLERANCE: the likelihood is flat there far below any figure that
// matters, and rounding, not the optimum, limits the steps.
constexpr double STEP_TOLERANCE = 1e-3;
constexpr double SMALL_STEP = 1e-2;
constexpr double DEVIANCE_TOLERANCE = 1e-6;
// Halvings of a step that would raise the deviance, at most.
constexpr int MAX_HALVINGS = 30;

}  // namespace

namespace ml {

// Predicted mean and variance of every row for coefficients b.
void predict(const Problem& p, const double* b, double* mean, double* variance) {
    double a[MAX_COMPONENTS] = {};
    for (int c = 0; c < p.C; ++c)
        for (int j = 0; j < p.C; ++j) a[c] += b[j] * p.unmix[j * p.C + c];
    for (int r = 0; r < p.P; ++r) {
        double mu = p.background_t[r];
        for (int j = 0; j < p.C; ++j) mu += b[j] * p.response[j * p.P + r];
        mean[r] = mu;
        // No mean is taken below the background's own: counts cannot vary
        // less than the background does, whatever a negative coefficient
        // makes of the model.
        double v = std::max(std::max(mu, p.background_t[r]), MEAN_FLOOR) + p.background_tt[r];
        for (int c = 0; c < p.C; ++c) v += a[c] * a[c] * p.standard_variance[c * p.P + r];
        variance[r] = v;
    }
}

// Fisher information F = sum_r R_j R_k / v_r.
static void information(const Problem& p, const double* variance, double* fisher) {
    const int C = p.C;
    for (int i = 0; i < C * C; ++i) fisher[i] = 0.0;
    for (int r = 0; r < p.P; ++r) {
        const double w = 1.0 / variance[r];
        for (int j = 0; j < C; ++j) {
            const double rj = p.response[j * p.P + r] * w;
            for (int k = 0; k < C; ++k) fisher[j * C + k] += rj * p.response[k * p.P + r];
        }
    }
}

// Poisson deviance of the rows for coefficients b, means below the floor
// taken as the floor.
double deviance_of(const Problem& p, const double* b) {
    double deviance = 0.0;
    for (int r = 0; r < p.P; ++r) {
        double mu = p.background_t[r];
        for (int j = 0; j < p.C; ++j) mu += b[j] * p.response[j * p.P + r];
        mu = std::max(mu, MEAN_FLOOR);
        const double y = p.y[r];
        deviance += 2.0 * ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu));
    }
    return deviance;
}

// Newton's step for the deviance at b: H d = g with g_j = sum_r R_j (y - mu)
// / mu and the observed information H_jk = sum_r R_j R_k y / mu^2; where H
// is not positive definite (too few counted rows), Fisher's step with
// sum_r R_j R_k / mu instead. *spread receives the square roots of the
// diagonal of the inverse used, the scale of the coefficients' errors.
static bool likelihood_step(const Problem& p, const double* b, double* step, double* spread) {
    const int C = p.C;
    double gradient[MAX_COMPONENTS] = {};
    double observed[MAX_COMPONENTS * MAX_COMPONENTS] = {};
    double expected[MAX_COMPONENTS * MAX_COMPONENTS] = {};
    for (int r = 0; r < p.P; ++r) {
        double mu = p.background_t[r];
        for (int j = 0; j < C; ++j) mu += b[j] * p.response[j * p.P + r];
        mu = std::max(mu, MEAN_FLOOR);
        const double y = p.y[r];
        for (int j = 0; j < C; ++j) {
            const double rj = p.response[j * p.P + r];
            gradient[j] += rj * (y - mu) / mu;
            for (int k = 0; k < C; ++k) {
                const double rjk = rj * p.response[k * p.P + r];
                observed[j * C + k] += rjk * y / (mu * mu);
                expected[j * C + k] += rjk / mu;
            }
        }
    }
    double inverse[MAX_COMPONENTS * MAX_COMPONENTS];
    if (!invert_spd(observed, C, inverse) && !invert_spd(expected, C, inverse)) return false;
    for (int j = 0; j < C; ++j) {
        step[j] = 0.0;
        for (int k = 0; k < C; ++k) step[j] += inverse[j * C + k] * gradient[k];
        spread[j] = std::sqrt(inverse[j * C + j]);
        if (!std::isfinite(step[j])) return false;
    }
    return true;
}

// The likelihood maximum from `start`. false when the information is
// singular or the iteration does not settle.
bool maximise(const Problem& p, const double* start, double* mean, double* variance, Solution* out) {
    return maximise(p, start, STEP_TOLERANCE, mean, variance, out);
}

bool maximise(const Problem& p, const double* start, double step_tolerance, double* mean, double* variance,
              Solution* out) {
    const int C = p.C;
    double b[MAX_COMPONENTS];
    std::copy(start, start + C, b);
    double fisher[MAX_COMPONENTS * MAX_COMPONENTS], covariance[MAX_COMPONENTS * MAX_COMPONENTS];
    bool settled = false;
    int iteration = 0;
    double before = deviance_of(p, b);  // at b, carried from step to step
    while (iteration < MAX_ITERATIONS && !settled) {
        ++iteration;
        double step[MAX_COMPONENTS], spread[MAX_COMPONENTS];
        if (!likelihood_step(p, b, step, spread)) return false;
        double largest = 0.0;  // the largest step in sd
        for (int j = 0; j < C; ++j) largest = std::max(largest, std::fabs(step[j]) / spread[j]);
        if (!(largest == largest)) return false;
        // A full step can overshoot where a row's mean comes near zero: a
        // step that raises the deviance is halved until it does not.
        double trial[MAX_COMPONENTS];
        double scale = 1.0, after = before;
        for (int halving = 0; halving < MAX_HALVINGS; ++halving) {
            for (int j = 0; j < C; ++j) trial[j] = b[j] + scale * step[j];
            after = deviance_of(p, trial);
            if (after <= before) break;
            scale *= 0.5;
        }
        settled = largest <= step_tolerance ||
                  (largest <= SMALL_STEP && std::fabs(before - after) <= DEVIANCE_TOLERANCE);
        std::copy(trial, trial + C, b);
        before = after;
    }
    if (!settled) return false;
    // The information at the optimum gives the deviations.
    predict(p, b, mean, variance);
    information(p, variance, fisher);
    if (!invert_spd(fisher, C, covariance)) return false;
    double deviance = 0.0;
    for (int r = 0; r < p.P; ++r) {
        const double mu = std::max(mean[r], MEAN_FLOOR);
        const double y = p.y[r];
        deviance += 2.0 * ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu));
    }
    for (int j = 0; j < C; ++j) {
        out->b[j] = b[j];
        out->sd[j] = std::sqrt(covariance[j * C + j]);
    }
    out->deviance = deviance;
    out->iterations = iteration;
    return true;
}

}  // namespace ml

namespace {

using ml::Problem;
using ml::Solution;
using ml::maximise;

// Re-bins W counts of the corrected (calibration) scale onto the scale of a
// sample whose gain factor is g, in place, with the library's gain
// correction by 1 / g. The calibration spectra are counted for hours, so
// rounding the re-binned counts back to whole counts changes nothing that
// matters.
void to_sample_scale(double g, int W, int32_t* counts) {
    float stretched[records::SPECTRUM_CHANNELS];
    for (int k = 0; k < W; ++k) stretched[k] = gain_point(0.0, 1.0 / g, counts, W, k);
    for (int k = 0; k < W; ++k) counts[k] = static_cast<int32_t>(std::lround(stretched[k]));
}

// The unmixing matrix M = (K^T)^-1 of the decomposition: the responses at a
// channel are R = M (S - q B), so the counting variance of the standards
// reaches R_j as sum_c M[j][c]^2 Var(S_c - q_c B_c).
bool unmixing(const fit::Standards& standards, double* unmix) {
    const int C = standards.C;
    // The decomposition fits net_c = sum_j K[j][c] R_j: the design is K^T.
    double kt[MAX_COMPONENTS * MAX_COMPONENTS];
    for (int c = 0; c < C; ++c)
        for (int j = 0; j < C; ++j) kt[c * C + j] = standards.composition[j * C + c];
    return invert_general(kt, C, unmix);
}

// The Poisson fit of an evaluation's final pass: the selected components'
// standards and the regions as that pass fitted them, at its gain. 0, or -1
// when it cannot be fitted.
int fit_final_pass(const Calibration& calibration, const Spectrum& local_background, const fit::Scale& scale,
                   const AssaySample& sample, float gain, const fit::FinalPass& final_pass, PoissonFit* poisson) {
    if (!final_pass.search.accepted || final_pass.search.failed) return -1;
    // A best gain at the edge of a search pass may lie outside it: at such a
    // gain the model is misaligned, and the Fisher deviations, which take the
    // gain as known, would state the misfit as precise.
    if (final_pass.search.at_search_edge) return -1;
    const int C = final_pass.selected_count;
    if (C < 1 || C > MAX_COMPONENTS) return -1;
    std::unique_ptr<Calibration> working;
    std::unique_ptr<fit::Standards> standards;
    std::unique_ptr<fit::Rows> rows;
    std::vector<double> block;
    try {
        working = std::make_unique<Calibration>();
        standards = std::make_unique<fit::Standards>();
        rows = std::make_unique<fit::Rows>();
        if (fit::plan_rows(final_pass.merged, scale, rows.get()) != 0) return -1;
        const std::size_t R = static_cast<std::size_t>(rows->P), Cs = static_cast<std::size_t>(C);
        // response, standards' variance, background x T and x TT, counts, mean, variance
        block.assign(R * Cs * 2 + R * 5 + 1, 0.0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int P = rows->P;
    const std::size_t R = static_cast<std::size_t>(P), Cs = static_cast<std::size_t>(C);
    double* response = block.data();
    double* standard_variance = response + R * Cs;
    double* background_t = standard_variance + R * Cs;
    double* background_tt = background_t + R;
    double* counts = background_tt + R;
    double* mean = counts + R;
    double* variance = mean + R;

    // The model on the sample's scale: sample channel k sits where the
    // corrected scale has channel (k + 1) g - 1. Every row must read inside
    // the calibration's fitted channels there.
    const double g = final_pass.search.best_factor;
    for (int r = 0; r < P; ++r) {
        const double source = (rows->channel[r] + 1) * g + 0.5;
        if (!(source >= 2.0 && source < scale.W)) return -1;
    }
    fit::build_working_calibration(calibration, final_pass.selected, C, working.get());
    fit::gather_standards(*working, scale.scheme, standards.get());
    for (int c = 0; c < C; ++c) {
        to_sample_scale(g, scale.W, standards->standard[c]);
        to_sample_scale(g, scale.W, standards->background[c]);
    }
    if (fit::decompose_rows(*standards, *rows, response) != 0) return -1;
    double unmix[MAX_COMPONENTS * MAX_COMPONENTS];
    if (!unmixing(*standards, unmix)) return -1;
    for (int r = 0; r < P; ++r) {
        const int ch = rows->channel[r];
        for (int c = 0; c < C; ++c) {
            const double q = standards->live_ratio[c];
            standard_variance[static_cast<std::size_t>(c) * R + static_cast<std::size_t>(r)] =
                static_cast<double>(standards->standard[c][ch]) +
                q * q * static_cast<double>(standards->background[c][ch]);
        }
    }

    const fit::SampleScales scales = fit::sample_scales(sample, local_background.live_time);
    int32_t fitted[records::SPECTRUM_CHANNELS];
    std::copy(local_background.channel, local_background.channel + records::SPECTRUM_CHANNELS, fitted);
    fit::compress_counts(scale.scheme, fitted);
    to_sample_scale(g, scale.W, fitted);
    fit::background_at_rows(fitted, *rows, scales, background_t, background_tt);
    // The sample's own counts on the fitted scale.
    std::copy(sample.spectrum.channel, sample.spectrum.channel + records::SPECTRUM_CHANNELS, fitted);
    fit::compress_counts(scale.scheme, fitted);
    for (int r = 0; r < P; ++r) counts[r] = static_cast<double>(fitted[rows->channel[r]]);

    const Problem problem{P, C, counts, background_t, background_tt, response, unmix, standard_variance};
    Solution solution{};
    if (!maximise(problem, final_pass.search.solution, mean, variance, &solution)) return -1;
    for (int i = 0; i < C; ++i) {
        const int k = final_pass.selected[i];
        poisson->activity[k] = static_cast<float>(solution.b[i] / scales.U);
        poisson->sd[k] = static_cast<float>(solution.sd[i] / scales.U);
    }
    poisson->gain = gain;
    poisson->deviance = solution.deviance;
    poisson->iterations = solution.iterations;
    return 0;
}

}  // namespace

namespace fit {

int poisson_final_pass(const Calibration& calibration, const Spectrum& local_background, const Scale& scale,
                       const AssaySample& original, float gain, const FinalPass& final_pass, PoissonFit* poisson) {
    return fit_final_pass(calibration, local_background, scale, original, gain, final_pass, poisson);
}

}  // namespace fit

}  // namespace lsq
