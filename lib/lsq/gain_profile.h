// The gain as a parameter of the Poisson fit: the likelihood profiled over
// the gain (the coefficients maximised at every gain), its peak refined
// continuously, the gain's sd from the profile's curvature carried into the
// activities' sd; a fit-quality figure from the deviance against its
// expected distribution; and the gain tracked along a run.
//
// Plain records and free functions; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "lsq/lsq.h"

namespace lsq {

// The gains the evaluation's search may choose, and the grid the profile is
// drawn on: a little wider, so that a peak beyond the range shows as one.
inline constexpr double GAIN_RANGE_LOW = 0.94;
inline constexpr double GAIN_RANGE_HIGH = 1.06;
inline constexpr double GAIN_GRID_LOW = 0.93;
inline constexpr double GAIN_GRID_STEP = 0.002;
inline constexpr int GAIN_GRID_COUNT = 71;  // 0.93 .. 1.07

// The fit-quality flag is set when the rows' deviance or the span's lies
// beyond this quantile of its expected distribution, or the span's largest
// localised excess is as unlikely (each a p-value below 0.005, so below
// 0.015 for the three).
inline constexpr double MISFIT_Z = 2.5758293035489004;

// The detector's resolution as the line scan takes it: a full width at half
// maximum of this many fitted channels at fitted channel LINE_FWHM_AT (some
// 7 % of the energy there), growing as the root of the energy.
inline constexpr double LINE_FWHM = 8.0;
inline constexpr double LINE_FWHM_AT = 110.0;

struct ProfileFit {
    // 0, or -1 when not fitted: the evaluation failed, the likelihood peaks
    // outside the gain range (gain_outside), or it has no peak.
    int32_t result = -1;
    int32_t gain_outside = 0;
    int32_t component_count = 0;              // components of the final pass
    int32_t slot[records::MAX_COMPONENTS] = {};  // calibration slot of each
    // By calibration slot; sd with the gain's uncertainty, sd_known_gain
    // with the gain taken as known.
    float activity[records::MAX_COMPONENTS] = {};
    float sd[records::MAX_COMPONENTS] = {};
    float sd_known_gain[records::MAX_COMPONENTS] = {};
    double gain = 0.0;
    double gain_sd = 0.0;
    double deviance = 0.0;  // of the fitted rows at the peak
    // Its mean for a model that fits, at these fitted means, and where the
    // deviance lies in its distribution (a normal score).
    double deviance_expected = 0.0;
    double rows_z = 0.0;
    // The same over every fitted channel from the first region's start to
    // the last one's end (the gaps between the regions included), in
    // resolution-wide windows.
    double span_deviance = 0.0;
    double span_deviance_expected = 0.0;
    double span_deviance_spread = 0.0;
    double span_z = 0.0;
    // The largest one-sided excess of the counts over the fitted model in
    // the span's windows, the chance of one as large in any of them for a
    // model that fits as a normal score (lsq::excess_score).
    double excess_z = 0.0;
    // The likelihood ratio of an added line of the resolution's width at the
    // best energy of the span, the activities refitted with it, its
    // look-elsewhere chance as a normal score (lsq::peak_score).
    double peak_z = 0.0;
    // The largest of the four scores; misfit is set beyond MISFIT_Z, or by
    // the line scan of the point pooled with its neighbours along the route
    // (lsq::route_line; set by the run that pools, not-a-number without).
    double misfit_z = 0.0;
    int32_t misfit = 0;
    double route_z = std::numeric_limits<double>::quiet_NaN();
    double route_own_z = std::numeric_limits<double>::quiet_NaN();
    int32_t route_points = 0;
    int32_t rows = 0;
    // The profile on the grid, for tracking: the deviance above `deviance`
    // and the activities and their known-gain sd (by working component, in
    // the units of `activity`) at every grid gain; not-a-number where the
    // model cannot be fitted.
    float grid_deviance[GAIN_GRID_COUNT] = {};
    float grid_activity[records::MAX_COMPONENTS][GAIN_GRID_COUNT] = {};
    float grid_sd[records::MAX_COMPONENTS][GAIN_GRID_COUNT] = {};
    bool has_grid = false;
};

// The profile fit comes with an evaluation: lsq::evaluate with
// EvaluationExtras::profile.

// The profile fit's model at its peak, on request (EvaluationExtras::
// profile_model, with the profile): what a linear fit of other counts at the
// same gain needs. Filled when the profile fit succeeds (rows 0 otherwise).
struct ProfileModel {
    int32_t rows = 0;        // P
    int32_t components = 0;  // C, of the final pass, in the profile's slot order
    double gain = 0.0;       // the peak
    double step = 0.0;       // the gain step of the sides below
    double gain_sd = 0.0;
    double unit = 1.0;       // coefficient per activity unit: activity = b / unit
    std::vector<int32_t> channel;  // the fitted channel of each row
    // At gain - step, gain and gain + step: the responses (C x P, component
    // j at j * P) and the scaled local background (P).
    std::vector<double> response[3];
    std::vector<double> background[3];
    // The rows' variance at the peak's optimum, and its share that is not the
    // sample's own counting (the subtracted background's and the standards').
    std::vector<double> variance;
    std::vector<double> model_variance;
};

// The span's channels at the profile's peak, on request
// (EvaluationExtras::profile_span, with the profile): what the line scan of
// the point pooled with its neighbours needs. Filled when the profile fit
// succeeds (channels 0 otherwise).
struct ProfileSpan {
    int32_t first = 0;       // the span's first fitted channel, on the sample's own scale
    int32_t channels = 0;    // n
    int32_t components = 0;  // C, of the final pass, in the profile's slot order
    int32_t slot[records::MAX_COMPONENTS] = {};
    double gain = 0.0;       // the peak
    double coefficient[records::MAX_COMPONENTS] = {};  // the components' at the peak
    // The counts, the local background's mean and component j's mean per
    // unit coefficient at j * n + i, at every fitted channel of the span.
    std::vector<double> counts, fixed, response;
};

// Mean and variance of the Poisson deviance 2 (y ln(y / mu) - (y - mu)) of
// one count y drawn with mean mu, from the distribution itself (below some
// 30 counts the chi-square approximation of 1 and 2 fails).
void deviance_moments(double mu, double* mean, double* variance);

// The normal score of a deviance in a scaled chi-square distribution of the
// given mean and variance (Wilson and Hilferty's cube root).
double deviance_score(double deviance, double mean, double variance);

// ---- The gain along a run ------------------------------------------------

struct GainTrack {
    double step_sd = 0.0;  // the drift per point in gain, as chosen or given
    std::size_t tracked = 0;  // points with a profile
};

// Tracks the gain over `fits` in run order as a random walk with steps of
// sd `step_sd` per point (0: the sd of largest marginal likelihood among a
// few), from each point's profile (a hidden Markov chain on a fine grid of
// gains, smoothed forwards and backwards), and refits every point with a
// profile at its tracked gain: activity, sd (with the tracked gain's sd),
// gain, gain_sd, deviance, result. gain_outside is set where the tracked
// gain leaves the range. -1 when memory is short (nothing changed).
int track_gain(const std::vector<ProfileFit*>& fits, double step_sd, GainTrack* track);

}  // namespace lsq
