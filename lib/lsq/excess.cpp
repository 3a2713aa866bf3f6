// The localised excess score. Each window's tail probability is the
// regularised incomplete gamma function, P(N >= y | m) = P(y, m), so that a
// window of a few counts is judged by the Poisson distribution itself and not
// by a normal approximation.
#include "lsq/excess.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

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

}  // namespace

ExcessScore excess_score(const double* counts, const double* mean, int n, int width, double mean_floor) {
    ExcessScore out;
    if (n <= 0 || width <= 0) return out;
    const int step = std::max(1, width / 2);
    for (int start = 0;; start += step) {
        // The last window ends at the last channel.
        const int begin = std::min(start, std::max(0, n - width));
        const int end = std::min(begin + width, n);
        double y = 0.0, m = 0.0;
        for (int i = begin; i < end; ++i) {
            y += counts[i];
            m += mean[i];
        }
        m = std::max(m, mean_floor);
        const double p = upper_tail(y, m);
        ++out.windows;
        if (out.first < 0 || p < out.local_p) {
            out.first = begin;
            out.counts = y;
            out.expected = m;
            out.local_p = p;
        }
        if (end >= n) break;
    }
    // Sidak: 1 - (1 - p)^K, kept accurate where p is small.
    out.p = -std::expm1(out.windows * std::log1p(-std::min(out.local_p, 1.0 - DBL_EPSILON)));
    out.p = std::max(out.p, out.local_p);
    out.z = normal_score(out.p);
    return out;
}

}  // namespace lsq
