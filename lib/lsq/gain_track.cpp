// The gain along a run: a hidden Markov chain whose state is the gain on a
// fine grid, moving as a random walk from point to point, observed through
// each point's likelihood profile exp(-D(g) / 2). The forward and backward
// passes give every point's gain given the whole run; its mean is the
// tracked gain and its sd the tracked gain's uncertainty. A profile with
// two dips (a peak of another element mistaken for the one sought) is
// weighed as a whole, so the neighbours decide between them.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <new>
#include <vector>

#include "lsq/gain_profile.h"

namespace lsq {

namespace {

constexpr double FINE_STEP = 0.00025;
constexpr int FINE_PER_COARSE = 8;  // GAIN_GRID_STEP / FINE_STEP
constexpr int FINE_COUNT = (GAIN_GRID_COUNT - 1) * FINE_PER_COARSE + 1;
// Random-walk steps tried when none is given: gain per point.
constexpr double STEP_CANDIDATES[] = {1e-5, 3e-5, 1e-4, 3e-4, 1e-3, 3e-3};

// The likelihood of a gain that a point's profile rules out, against its peak.
constexpr double OUTLIER_FLOOR = 1e-6;

double fine_gain(int s) { return GAIN_GRID_LOW + FINE_STEP * s; }

// A grid array at fine state s, quadratic through the three nearest coarse
// gains; not-a-number where one of them is.
double at_fine(const float* coarse, int s) {
    const double x = static_cast<double>(s) / FINE_PER_COARSE;
    int i = static_cast<int>(std::lround(x));
    i = std::clamp(i, 1, GAIN_GRID_COUNT - 2);
    const double t = x - i;
    const double y0 = coarse[i - 1], y1 = coarse[i], y2 = coarse[i + 1];
    return y1 + 0.5 * t * (y2 - y0) + 0.5 * t * t * (y0 - 2.0 * y1 + y2);
}

// The same at a gain, with its slope along the gain.
void at_gain(const float* coarse, double g, double* value, double* slope) {
    const double x = (g - GAIN_GRID_LOW) / GAIN_GRID_STEP;
    int i = static_cast<int>(std::lround(x));
    i = std::clamp(i, 1, GAIN_GRID_COUNT - 2);
    const double t = x - i;
    const double y0 = coarse[i - 1], y1 = coarse[i], y2 = coarse[i + 1];
    *value = y1 + 0.5 * t * (y2 - y0) + 0.5 * t * t * (y0 - 2.0 * y1 + y2);
    *slope = (0.5 * (y2 - y0) + t * (y0 - 2.0 * y1 + y2)) / GAIN_GRID_STEP;
}

// The point's likelihood over the fine grid, scaled to a largest value of 1.
void emission(const ProfileFit& fit, double* out) {
    double low = std::numeric_limits<double>::infinity();
    for (int s = 0; s < FINE_COUNT; ++s) {
        const double d = fit.has_grid ? at_fine(fit.grid_deviance, s) : 0.0;
        out[s] = d == d ? d : std::numeric_limits<double>::infinity();
        low = std::min(low, out[s]);
    }
    // A floor under the likelihood: a point whose profile denies what its
    // neighbours agree on (a failed fit, a peak of the wrong element) is an
    // outlier of the track, not its master.
    for (int s = 0; s < FINE_COUNT; ++s)
        out[s] = (std::isfinite(low) ? std::exp(-0.5 * (out[s] - low)) : 1.0) + OUTLIER_FLOOR;
}

// The random walk's step over the fine grid: the normal's mass in each
// fine cell around 0.
std::vector<double> walk_kernel(double step_sd) {
    const int reach = std::max(1, static_cast<int>(std::ceil(5.0 * step_sd / FINE_STEP)));
    std::vector<double> kernel(static_cast<std::size_t>(2 * reach + 1));
    double sum = 0.0;
    for (int k = -reach; k <= reach; ++k) {
        const double a = (k - 0.5) * FINE_STEP / (step_sd * std::sqrt(2.0));
        const double b = (k + 0.5) * FINE_STEP / (step_sd * std::sqrt(2.0));
        const double mass = 0.5 * (std::erf(b) - std::erf(a));
        kernel[static_cast<std::size_t>(k + reach)] = mass;
        sum += mass;
    }
    for (double& v : kernel) v /= sum;
    return kernel;
}

void spread(const std::vector<double>& kernel, const double* in, double* out) {
    const int reach = static_cast<int>(kernel.size() / 2);
    for (int s = 0; s < FINE_COUNT; ++s) {
        double v = 0.0;
        const int lo = std::max(0, s - reach), hi = std::min(FINE_COUNT - 1, s + reach);
        for (int t = lo; t <= hi; ++t) v += kernel[static_cast<std::size_t>(t - s + reach)] * in[t];
        out[s] = v;
    }
}

// The forward pass: *alpha (n x FINE_COUNT, when given) receives the
// filtered distributions; returns the log marginal likelihood.
double forward(const std::vector<ProfileFit*>& fits, const std::vector<double>& kernel, std::vector<float>* alpha) {
    std::vector<double> state(FINE_COUNT, 1.0 / FINE_COUNT), predicted(FINE_COUNT), e(FINE_COUNT);
    double log_likelihood = 0.0;
    for (std::size_t t = 0; t < fits.size(); ++t) {
        if (t > 0)
            spread(kernel, state.data(), predicted.data());
        else
            predicted = state;
        emission(*fits[t], e.data());
        double sum = 0.0;
        for (int s = 0; s < FINE_COUNT; ++s) {
            state[static_cast<std::size_t>(s)] = predicted[static_cast<std::size_t>(s)] * e[static_cast<std::size_t>(s)];
            sum += state[static_cast<std::size_t>(s)];
        }
        if (!(sum > 0.0)) {
            // The profile excludes everything the track allows: it is
            // taken as it stands.
            state = e;
            sum = 0.0;
            for (double v : state) sum += v;
            log_likelihood -= 1e3;
        }
        for (double& v : state) v /= sum;
        log_likelihood += std::log(sum);
        if (alpha != nullptr)
            for (int s = 0; s < FINE_COUNT; ++s)
                (*alpha)[t * FINE_COUNT + static_cast<std::size_t>(s)] = static_cast<float>(state[static_cast<std::size_t>(s)]);
    }
    return log_likelihood;
}

// Refits a point at the tracked gain g with sd s from its grid.
void refit(ProfileFit* fit, double g, double s) {
    fit->gain = g;
    fit->gain_sd = s;
    const bool inside = g >= GAIN_RANGE_LOW && g <= GAIN_RANGE_HIGH;
    fit->gain_outside = inside ? 0 : 1;
    bool ok = inside;
    double deviance = 0.0, slope = 0.0;
    at_gain(fit->grid_deviance, g, &deviance, &slope);
    ok = ok && deviance == deviance;
    for (int j = 0; j < fit->component_count && ok; ++j) {
        double value = 0.0, value_slope = 0.0, sd = 0.0, sd_slope = 0.0;
        at_gain(fit->grid_activity[j], g, &value, &value_slope);
        at_gain(fit->grid_sd[j], g, &sd, &sd_slope);
        if (!(value == value) || !(sd > 0.0)) {
            ok = false;
            break;
        }
        const int k = fit->slot[j];
        fit->activity[k] = static_cast<float>(value);
        fit->sd_known_gain[k] = static_cast<float>(sd);
        fit->sd[k] = static_cast<float>(std::sqrt(sd * sd + value_slope * value_slope * s * s));
    }
    // The deviance at the tracked gain; the fit-quality figures stay those
    // of the point's own peak.
    if (ok) fit->deviance += std::max(deviance, 0.0);
    fit->result = ok ? 0 : -1;
}

}  // namespace

int track_gain(const std::vector<ProfileFit*>& fits_in, double step_sd, GainTrack* track) {
    *track = GainTrack{};
    try {
        std::vector<ProfileFit*> fits;
        for (ProfileFit* f : fits_in)
            if (f->has_grid) fits.push_back(f);
        track->tracked = fits.size();
        if (fits.empty()) return 0;
        if (!(step_sd > 0.0)) {
            double best = -std::numeric_limits<double>::infinity();
            for (double candidate : STEP_CANDIDATES) {
                const double l = forward(fits, walk_kernel(candidate), nullptr);
                if (l > best) {
                    best = l;
                    step_sd = candidate;
                }
            }
        }
        track->step_sd = step_sd;
        const std::vector<double> kernel = walk_kernel(step_sd);
        std::vector<float> alpha(fits.size() * FINE_COUNT);
        forward(fits, kernel, &alpha);
        std::vector<double> beta(FINE_COUNT, 1.0), weighted(FINE_COUNT), e(FINE_COUNT);
        for (std::size_t t = fits.size(); t-- > 0;) {
            if (t + 1 < fits.size()) {
                emission(*fits[t + 1], e.data());
                for (int s = 0; s < FINE_COUNT; ++s) weighted[static_cast<std::size_t>(s)] = e[static_cast<std::size_t>(s)] * beta[static_cast<std::size_t>(s)];
                spread(kernel, weighted.data(), beta.data());
                double sum = 0.0;
                for (double v : beta) sum += v;
                if (sum > 0.0)
                    for (double& v : beta) v /= sum;
                else
                    std::fill(beta.begin(), beta.end(), 1.0);
            }
            double total = 0.0, mean = 0.0, square = 0.0;
            for (int s = 0; s < FINE_COUNT; ++s) {
                const double p = alpha[t * FINE_COUNT + static_cast<std::size_t>(s)] * beta[static_cast<std::size_t>(s)];
                total += p;
                mean += p * fine_gain(s);
            }
            if (!(total > 0.0)) continue;
            mean /= total;
            for (int s = 0; s < FINE_COUNT; ++s) {
                const double p = alpha[t * FINE_COUNT + static_cast<std::size_t>(s)] * beta[static_cast<std::size_t>(s)];
                square += p * (fine_gain(s) - mean) * (fine_gain(s) - mean);
            }
            refit(fits[t], mean, std::sqrt(square / total));
        }
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

}  // namespace lsq
