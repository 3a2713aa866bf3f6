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

}  // namespace lsq
