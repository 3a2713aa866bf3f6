// The localised excess score. Each window's tail probability is the
// regularised incomplete gamma function, P(N >= y | m) = P(y, m), so that a
// window of a few counts is judged by the Poisson distribution itself and not
// by a normal approximation.
//
// The chance of an excess as unlikely somewhere: window k is blocks k and
// k + 1, and it is as unlikely as the one seen when its counts reach c_k,
// the least count whose tail is at most the seen one's. With f_k(b) the
// chance that no window before k reached its c and block k holds b counts,
// f_{k+1}(b') = P(B_{k+1} = b') sum over b < c_k - b' of f_k(b); the chance
// that none did is the sum of the last f.
#include "lsq/excess.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include <boost/math/special_functions/erf.hpp>
#include <boost/math/special_functions/gamma.hpp>

#include "lsq/small_matrix.h"

namespace lsq {

namespace {

// P(N >= y) for a Poisson N of mean m.
double upper_tail(double y, double m) {
    if (!(y > 0.0)) return 1.0;
    return boost::math::gamma_p(y, m);
}

// The normal score of an upper-tail probability; within the range a double
// can state.
double normal_score(double p) {
    p = std::clamp(p, DBL_MIN, 1.0 - DBL_EPSILON);
    return std::sqrt(2.0) * boost::math::erfc_inv(2.0 * p);
}

// The least count whose tail under mean m is at most p (p > 0); z is p's
// normal score, whose normal approximation lands within a few counts of it.
int threshold_count(double m, double p, double z) {
    const double guess = m + z * std::sqrt(m) + (z * z - 1.0) / 6.0 + 1.0;
    int y = std::max(1, static_cast<int>(std::ceil(std::min(guess, 2e9))));
    while (y > 1 && upper_tail(y - 1, m) <= p) --y;
    while (upper_tail(y, m) > p) ++y;
    return y;
}

// P(B = b) for b in [0, count) of a Poisson B of mean m; from the mode's
// neighbourhood outwards, so that no start underflows.
void poisson_probabilities(double m, int count, std::vector<double>* out) {
    out->assign(static_cast<std::size_t>(count), 0.0);
    if (count <= 0) return;
    if (!(m > 0.0)) {
        (*out)[0] = 1.0;
        return;
    }
    const int mode = std::min(count - 1, static_cast<int>(m));
    const double log_m = std::log(m);
    double p = std::exp(mode * log_m - m - std::lgamma(mode + 1.0));
    (*out)[static_cast<std::size_t>(mode)] = p;
    for (int b = mode + 1; b < count; ++b) (*out)[static_cast<std::size_t>(b)] = p *= m / b;
    p = (*out)[static_cast<std::size_t>(mode)];
    for (int b = mode; b > 0 && p > 0.0; --b) (*out)[static_cast<std::size_t>(b - 1)] = p *= b / m;
}

// The chance that no window's counts reach its threshold.
double none_reach(const std::vector<double>& block_mean, const std::vector<int>& threshold) {
    const std::size_t blocks = block_mean.size();
    std::vector<double> f, pmf, prefix;
    if (blocks == 1) {
        poisson_probabilities(block_mean[0], threshold[0], &pmf);
        double sum = 0.0;
        for (double v : pmf) sum += v;
        return sum;
    }
    poisson_probabilities(block_mean[0], threshold[0], &f);
    for (std::size_t k = 0; k + 1 < blocks; ++k) {
        const int c = threshold[k];
        prefix.assign(f.size() + 1, 0.0);
        for (std::size_t b = 0; b < f.size(); ++b) prefix[b + 1] = prefix[b] + f[b];
        poisson_probabilities(block_mean[k + 1], c, &pmf);
        // Block k + 1 holds b' < c; block k then below c - b'.
        for (int b = 0; b < c; ++b) {
            const std::size_t below = std::min(f.size(), static_cast<std::size_t>(c - b));
            pmf[static_cast<std::size_t>(b)] *= prefix[below];
        }
        f.swap(pmf);
    }
    double sum = 0.0;
    for (double v : f) sum += v;
    return sum;
}

}  // namespace

ExcessScore excess_score(const double* counts, const double* mean, int n, int width, double mean_floor) {
    ExcessScore out;
    if (n <= 0 || width <= 0) return out;
    const int step = std::max(1, width / 2);
    // Blocks of `step` channels; a last one shorter than a step joins the one before.
    std::vector<int> start;
    for (int b = 0; b < n; b += step) start.push_back(b);
    if (start.size() > 1 && n - start.back() < step) start.pop_back();
    const std::size_t blocks = start.size();
    std::vector<double> block_counts(blocks, 0.0), block_mean(blocks, 0.0);
    for (std::size_t k = 0; k < blocks; ++k) {
        const int end = k + 1 < blocks ? start[k + 1] : n;
        for (int i = start[k]; i < end; ++i) {
            block_counts[k] += counts[i];
            block_mean[k] += mean[i];
        }
    }
    const std::size_t windows = blocks == 1 ? 1 : blocks - 1;
    std::vector<double> window_mean(windows);
    for (std::size_t k = 0; k < windows; ++k) {
        const double y = blocks == 1 ? block_counts[0] : block_counts[k] + block_counts[k + 1];
        const double m = std::max(blocks == 1 ? block_mean[0] : block_mean[k] + block_mean[k + 1], mean_floor);
        window_mean[k] = m;
        const double p = upper_tail(y, m);
        if (out.first < 0 || p < out.local_p) {
            out.first = start[k];
            out.counts = y;
            out.expected = m;
            out.local_p = p;
        }
    }
    out.windows = static_cast<int>(windows);
    if (!(out.local_p > 0.0)) {
        out.p = 0.0;
    } else if (out.local_p >= 1.0) {
        out.p = 1.0;
    } else {
        // Each block's mean as the window's floor leaves it: a floored
        // window's share falls on its first block.
        std::vector<double> means = block_mean;
        for (std::size_t k = 0; k < windows; ++k) {
            const double sum = blocks == 1 ? means[0] : means[k] + means[k + 1];
            if (sum < window_mean[k]) means[k] += window_mean[k] - sum;
        }
        std::vector<int> threshold(windows);
        const double z = normal_score(out.local_p);
        for (std::size_t k = 0; k < windows; ++k) threshold[k] = threshold_count(window_mean[k], out.local_p, z);
        out.p = std::max(1.0 - none_reach(means, threshold), out.local_p);
    }
    out.z = normal_score(out.p);
    return out;
}

namespace {

constexpr int MAX_PARAMETERS = 12;
// Fisher-scoring steps of a span fit at most, and the deviance change that ends them.
constexpr int SPAN_ITERATIONS = 30;
constexpr double SPAN_TOLERANCE = 1e-6;
// Centres whose score test passes this are refitted for their likelihood
// ratio, at most this many of them (the largest local maxima of the score).
constexpr double REFIT_SCORE = 1.5;
constexpr int REFIT_MOST = 6;
// A template reaches this many sd either side of its centre.
constexpr double TEMPLATE_REACH = 4.0;

struct Column {
    const double* values;  // n, or the template's own within [lo, hi)
    int lo, hi;
};

double poisson_deviance(const double* y, const double* mu, int n) {
    double d = 0.0;
    for (int i = 0; i < n; ++i) d += 2.0 * ((y[i] > 0.0 ? y[i] * std::log(y[i] / mu[i]) : 0.0) - (y[i] - mu[i]));
    return d;
}

void means_of(const PeakScan& s, const std::vector<Column>& cols, const double* theta, double* mu) {
    for (int i = 0; i < s.n; ++i) mu[i] = s.fixed[i];
    for (std::size_t k = 0; k < cols.size(); ++k)
        for (int i = cols[k].lo; i < cols[k].hi; ++i) mu[i] += theta[k] * cols[k].values[i - cols[k].lo];
    for (int i = 0; i < s.n; ++i) mu[i] = std::max(mu[i], s.mean_floor);
}

// Maximises the span's Poisson likelihood over theta (Fisher scoring with
// the step halved while the deviance rises); the deviance at the end.
double fit_span(const PeakScan& s, const std::vector<Column>& cols, double* theta, std::vector<double>* mu_out) {
    const int K = static_cast<int>(cols.size());
    std::vector<double>& mu = *mu_out;
    std::vector<double> trial(static_cast<std::size_t>(s.n));
    mu.resize(static_cast<std::size_t>(s.n));
    means_of(s, cols, theta, mu.data());
    double deviance = poisson_deviance(s.counts, mu.data(), s.n);
    for (int iteration = 0; iteration < SPAN_ITERATIONS; ++iteration) {
        double info[MAX_PARAMETERS * MAX_PARAMETERS] = {}, grad[MAX_PARAMETERS] = {}, inverse[MAX_PARAMETERS * MAX_PARAMETERS];
        for (int k = 0; k < K; ++k) {
            for (int i = cols[k].lo; i < cols[k].hi; ++i) {
                const double x = cols[k].values[i - cols[k].lo];
                grad[k] += x * (s.counts[i] / mu[i] - 1.0);
            }
            for (int l = 0; l <= k; ++l) {
                const int lo = std::max(cols[k].lo, cols[l].lo), hi = std::min(cols[k].hi, cols[l].hi);
                double v = 0.0;
                for (int i = lo; i < hi; ++i) v += cols[k].values[i - cols[k].lo] * cols[l].values[i - cols[l].lo] / mu[i];
                info[k * K + l] = info[l * K + k] = v;
            }
        }
        if (!invert_spd(info, K, inverse)) break;
        double step[MAX_PARAMETERS] = {};
        for (int k = 0; k < K; ++k)
            for (int l = 0; l < K; ++l) step[k] += inverse[k * K + l] * grad[l];
        double scale = 1.0, next[MAX_PARAMETERS];
        double next_deviance = deviance;
        for (int halving = 0; halving < 20; ++halving, scale *= 0.5) {
            for (int k = 0; k < K; ++k) next[k] = theta[k] + scale * step[k];
            means_of(s, cols, next, trial.data());
            next_deviance = poisson_deviance(s.counts, trial.data(), s.n);
            if (next_deviance <= deviance + 1e-12) break;
        }
        if (!(next_deviance <= deviance + 1e-12)) break;
        std::copy(next, next + K, theta);
        mu.swap(trial);
        const double change = deviance - next_deviance;
        deviance = next_deviance;
        if (change < SPAN_TOLERANCE) break;
    }
    return deviance;
}

double upper_normal(double z) { return 0.5 * std::erfc(z / std::sqrt(2.0)); }

double sigma_of(const PeakScan& s, double x) { return s.fwhm * std::sqrt(std::max(x, 1.0) / s.at) / 2.3548200450309493; }

// A Gaussian line of unit counts centred at x (calibration scale) over the
// span's channels it reaches, [lo, hi); its sd.
double line_template(const PeakScan& s, double x, std::vector<double>* values, int* lo, int* hi) {
    const double sigma = sigma_of(s, x);
    *lo = std::max(0, static_cast<int>(std::floor((x - TEMPLATE_REACH * sigma - s.first) / s.width)));
    *hi = std::min(s.n, static_cast<int>(std::ceil((x + TEMPLATE_REACH * sigma - s.first) / s.width)) + 1);
    values->assign(static_cast<std::size_t>(std::max(*hi - *lo, 0)), 0.0);
    const double root2 = std::sqrt(2.0) * sigma;
    // Neighbouring channels share an edge: each edge's erf is taken once.
    double below = std::erf((s.first + *lo * s.width - x) / root2);
    for (int i = *lo; i < *hi; ++i) {
        const double above = std::erf((s.first + (i + 1) * s.width - x) / root2);
        (*values)[static_cast<std::size_t>(i - *lo)] = 0.5 * (above - below);
        below = above;
    }
    return sigma;
}

}  // namespace

PeakScore peak_score(const PeakScan& s) {
    PeakScore out;
    const int n = s.n, C = s.components;
    if (n < 2 || C < 0 || C + 1 > MAX_PARAMETERS) return out;
    std::vector<Column> cols;
    for (int j = 0; j < C; ++j) cols.push_back(Column{s.response + static_cast<std::size_t>(j) * n, 0, n});
    double theta[MAX_PARAMETERS] = {};
    std::copy(s.start, s.start + C, theta);
    std::vector<double> mu;
    const double null_deviance = fit_span(s, cols, theta, &mu);
    double null_info[MAX_PARAMETERS * MAX_PARAMETERS] = {}, null_inverse[MAX_PARAMETERS * MAX_PARAMETERS] = {};
    for (int j = 0; j < C; ++j)
        for (int k = 0; k <= j; ++k) {
            double v = 0.0;
            for (int i = 0; i < n; ++i) v += cols[j].values[i] * cols[k].values[i] / mu[i];
            null_info[j * C + k] = null_info[k * C + j] = v;
        }
    if (C > 0 && !invert_spd(null_info, C, null_inverse)) return out;

    // The efficient score of a peak at every channel's centre, at the null
    // fit: cheap, and where it is large the likelihood ratio is taken.
    std::vector<double> score(static_cast<std::size_t>(n), 0.0), initial(static_cast<std::size_t>(n), 0.0);
    std::vector<double> g;
    double upcrossing_length = 0.0;
    const auto template_of = [&s](int c, std::vector<double>* values, int* lo, int* hi) {
        return line_template(s, s.first + (c + 0.5) * s.width, values, lo, hi);
    };
    for (int c = 0; c < n; ++c) {
        int lo = 0, hi = 0;
        const double sigma = template_of(c, &g, &lo, &hi);
        upcrossing_length += s.width / (sigma * std::sqrt(2.0));
        double u = 0.0, iaa = 0.0, iab[MAX_PARAMETERS] = {};
        for (int i = lo; i < hi; ++i) {
            const double x = g[static_cast<std::size_t>(i - lo)];
            u += x * (s.counts[i] / mu[i] - 1.0);
            iaa += x * x / mu[i];
            for (int j = 0; j < C; ++j) iab[j] += x * cols[j].values[i] / mu[i];
        }
        double eff = iaa;
        for (int j = 0; j < C; ++j)
            for (int k = 0; k < C; ++k) eff -= iab[j] * null_inverse[j * C + k] * iab[k];
        if (eff > 0.0) {
            score[static_cast<std::size_t>(c)] = u / std::sqrt(eff);
            initial[static_cast<std::size_t>(c)] = u / eff;
        }
    }
    out.candidates = n;

    // The likelihood ratio at the score's largest local maxima.
    std::vector<int> peaks;
    for (int c = 0; c < n; ++c) {
        const double v = score[static_cast<std::size_t>(c)];
        if (v > REFIT_SCORE && (c == 0 || v >= score[static_cast<std::size_t>(c - 1)]) &&
            (c + 1 == n || v > score[static_cast<std::size_t>(c + 1)]))
            peaks.push_back(c);
    }
    std::sort(peaks.begin(), peaks.end(), [&score](int a, int b) {
        return score[static_cast<std::size_t>(a)] > score[static_cast<std::size_t>(b)];
    });
    if (peaks.size() > static_cast<std::size_t>(REFIT_MOST)) peaks.resize(REFIT_MOST);
    double best = 0.0;
    for (int c = 0; c < n; ++c) best = std::max(best, score[static_cast<std::size_t>(c)]);
    if (!peaks.empty()) best = 0.0;
    std::vector<double> alternative_mu;
    for (int c : peaks) {
        int lo = 0, hi = 0;
        template_of(c, &g, &lo, &hi);
        std::vector<Column> with = cols;
        with.push_back(Column{g.data(), lo, hi});
        double t[MAX_PARAMETERS] = {};
        std::copy(theta, theta + C, t);
        t[C] = std::max(initial[static_cast<std::size_t>(c)], 0.0);
        const double d = fit_span(s, with, t, &alternative_mu);
        const double z = t[C] > 0.0 ? std::sqrt(std::max(null_deviance - d, 0.0)) : 0.0;
        if (z > best || out.centre < 0.0) {
            best = std::max(best, z);
            out.centre = s.first + (c + 0.5) * s.width;
            out.amplitude = t[C];
        }
    }
    out.local_z = best;
    const double p = upper_normal(best) + upcrossing_length / (2.0 * 3.14159265358979323846) * std::exp(-0.5 * best * best);
    out.p = std::clamp(p, 0.0, 1.0);
    out.z = normal_score(out.p);
    return out;
}

double line_z_at(const PeakScan& s, double centre) {
    const int n = s.n, C = s.components;
    if (n < 2 || C < 0 || C + 1 > MAX_PARAMETERS) return 0.0;
    if (!(centre >= s.first && centre < s.first + n * s.width)) return 0.0;
    std::vector<Column> cols;
    for (int j = 0; j < C; ++j) cols.push_back(Column{s.response + static_cast<std::size_t>(j) * n, 0, n});
    double theta[MAX_PARAMETERS] = {};
    std::copy(s.start, s.start + C, theta);
    std::vector<double> mu, g;
    const double null_deviance = fit_span(s, cols, theta, &mu);
    int lo = 0, hi = 0;
    line_template(s, centre, &g, &lo, &hi);
    if (hi <= lo) return 0.0;
    // The line's counts to start from: the score over its information at
    // the components' fit (the components held).
    double u = 0.0, info = 0.0;
    for (int i = lo; i < hi; ++i) {
        const double x = g[static_cast<std::size_t>(i - lo)];
        u += x * (s.counts[i] / mu[i] - 1.0);
        info += x * x / mu[i];
    }
    cols.push_back(Column{g.data(), lo, hi});
    double t[MAX_PARAMETERS] = {};
    std::copy(theta, theta + C, t);
    t[C] = info > 0.0 ? u / info : 0.0;
    const double d = fit_span(s, cols, t, &mu);
    const double root = std::sqrt(std::max(null_deviance - d, 0.0));
    return t[C] < 0.0 ? -root : root;
}

}  // namespace lsq
