// The Poisson fit with the gain as one of its parameters.
//
// The model of the sample's counts on its own channel scale at gain g is
// the calibration's (the background-corrected standards unmixed into the
// components' responses, and the local background) re-binned onto it: the
// sample's fitted channel i spans the calibration's [i g, (i + 1) g), and
// takes the counts there, each calibration channel's spread evenly over its
// width. That keeps every count and moves smoothly with g, so the
// likelihood's profile over g has no steps of its own.
//
// At every gain of a grid over the range the coefficients are maximised
// (Newton's method, from the neighbouring gain's optimum), which gives the
// profile; its lowest deviance is refined by parabolas to the peak.
// The gain's variance is 2 / the profile's curvature there, and it reaches
// the activities through the slope of their optimum along the gain:
// var = var at the known gain + (db/dg)^2 var(g).
#include "lsq/gain_profile.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "lsq/excess.h"
#include "lsq/fit_steps.h"
#include "lsq/likelihood.h"
#include "lsq/small_matrix.h"

namespace lsq {

namespace {

using records::AssaySample;
using records::Calibration;
using records::MAX_COMPONENTS;
using records::Spectrum;

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
// The curvature is taken over about the gain's sd on either side, within
// these bounds.
constexpr double CURVATURE_STEP_MIN = 2e-4;
constexpr double CURVATURE_STEP_MAX = 4e-3;
constexpr double CURVATURE_STEP_FIRST = 2e-3;
// Newton's method stops at steps below these many sd: at the grid's gains
// the deviance is then within some 1e-3 of its maximum, at the peak within
// 1e-6.
constexpr double GRID_TOLERANCE = 3e-2;
// Deviance above the profile's lowest beyond which the grid's gains between
// are not fitted.
constexpr double FILL_RANGE = 40.0;
constexpr double FINE_TOLERANCE = 1e-3;
// Parabolic steps towards the peak at most, and the gain step that ends them.
constexpr int PARABOLA_STEPS = 8;
constexpr double PEAK_TOLERANCE = 1e-6;
// Fitted channels per window of the fit-quality figure: 8 pairs are 48 keV,
// the resolution's width near 662 keV.
constexpr int QUALITY_WINDOW = 8;

double grid_gain(int i) { return GAIN_GRID_LOW + GAIN_GRID_STEP * i; }

// One sample's model, ready to be put at any gain.
struct Model {
    int P = 0, C = 0, W = 0;
    std::vector<int> channel;  // ch(r)
    std::vector<double> y;     // the sample's counts at the rows
    std::vector<double> counts;  // the sample's counts at every fitted channel
    // Running sums over the fitted calibration channels (W + 1 each): of
    // every standard's background-corrected counts, of their variance, and
    // of the local background.
    std::vector<double> net[MAX_COMPONENTS];
    std::vector<double> net_variance[MAX_COMPONENTS];
    std::vector<double> background;
    double unmix[MAX_COMPONENTS * MAX_COMPONENTS] = {};
    fit::SampleScales scales{};
    // The model at the current gain.
    std::vector<double> response, standard_variance, background_t, background_tt, mean, variance;
};

// The counts of running sums `sum` over [lo, hi) of the calibration scale.
double counts_between(const std::vector<double>& sum, double lo, double hi) {
    auto at = [&sum](double x) {
        const std::size_t i = static_cast<std::size_t>(x);
        if (i + 1 >= sum.size()) return sum.back();
        return sum[i] + (x - static_cast<double>(i)) * (sum[i + 1] - sum[i]);
    };
    return at(hi) - at(lo);
}

void running_sum(const double* values, int W, std::vector<double>* sum) {
    sum->assign(static_cast<std::size_t>(W) + 1, 0.0);
    for (int i = 0; i < W; ++i) (*sum)[static_cast<std::size_t>(i) + 1] = (*sum)[static_cast<std::size_t>(i)] + values[i];
}

// Puts the model at gain g; false when a row would read beyond the
// calibration's fitted channels.
bool model_at(double g, Model* m) {
    const int P = m->P, C = m->C;
    double net[MAX_COMPONENTS];
    for (int r = 0; r < P; ++r) {
        const double lo = m->channel[static_cast<std::size_t>(r)] * g, hi = (m->channel[static_cast<std::size_t>(r)] + 1) * g;
        if (!(hi <= m->W) || !(lo >= 0.0)) return false;
        for (int c = 0; c < C; ++c) {
            net[c] = counts_between(m->net[c], lo, hi);
            m->standard_variance[static_cast<std::size_t>(c) * P + r] = counts_between(m->net_variance[c], lo, hi);
        }
        for (int j = 0; j < C; ++j) {
            double v = 0.0;
            for (int c = 0; c < C; ++c) v += m->unmix[j * C + c] * net[c];
            m->response[static_cast<std::size_t>(j) * P + r] = v;
        }
        const double l = counts_between(m->background, lo, hi);
        m->background_t[static_cast<std::size_t>(r)] = l * m->scales.T;
        m->background_tt[static_cast<std::size_t>(r)] = l * m->scales.TT;
    }
    return true;
}

ml::Problem problem_of(const Model& m) {
    return ml::Problem{m.P,
                       m.C,
                       m.y.data(),
                       m.background_t.data(),
                       m.background_tt.data(),
                       m.response.data(),
                       m.unmix,
                       m.standard_variance.data()};
}

// The fit at gain g from `start`: false when the model cannot be put there
// or the likelihood has no maximum.
bool fit_at(double g, const double* start, Model* m, ml::Solution* out, double tolerance = FINE_TOLERANCE) {
    if (!model_at(g, m)) return false;
    const ml::Problem p = problem_of(*m);
    if (ml::maximise(p, start, tolerance, m->mean.data(), m->variance.data(), out)) return true;
    // A start far from the optimum (the search's coefficients at a wrong
    // gain) can leave Newton's method stranded: again from every component
    // taking an equal share of the net counts.
    double net = 0.0;
    for (int r = 0; r < m->P; ++r) net += m->y[static_cast<std::size_t>(r)] - m->background_t[static_cast<std::size_t>(r)];
    double neutral[MAX_COMPONENTS];
    for (int j = 0; j < m->C; ++j) {
        double total = 0.0;
        for (int r = 0; r < m->P; ++r) total += m->response[static_cast<std::size_t>(j) * m->P + r];
        neutral[j] = total > 0.0 ? std::max(net, 1.0) / (m->C * total) : 0.0;
    }
    return ml::maximise(p, neutral, tolerance, m->mean.data(), m->variance.data(), out);
}

// The unmixing matrix M = (K^T)^-1 of the decomposition.
bool unmixing(const fit::Standards& standards, double* unmix) {
    const int C = standards.C;
    double kt[MAX_COMPONENTS * MAX_COMPONENTS];
    for (int c = 0; c < C; ++c)
        for (int j = 0; j < C; ++j) kt[c * C + j] = standards.composition[j * C + c];
    return invert_general(kt, C, unmix);
}

// The model of a final pass. false when it cannot be built.
bool build_model(const Calibration& calibration, const Spectrum& local_background, const fit::Scale& scale,
                 const AssaySample& sample, const fit::FinalPass& final_pass, Model* m) {
    const int C = final_pass.selected_count;
    if (C < 1 || C > MAX_COMPONENTS) return false;
    auto working = std::make_unique<Calibration>();
    auto standards = std::make_unique<fit::Standards>();
    auto rows = std::make_unique<fit::Rows>();
    if (fit::plan_rows(final_pass.merged, scale, rows.get()) != 0) return false;
    fit::build_working_calibration(calibration, final_pass.selected, C, working.get());
    fit::gather_standards(*working, scale.scheme, standards.get());
    if (!unmixing(*standards, m->unmix)) return false;
    const int W = scale.W, P = rows->P;
    m->P = P;
    m->C = C;
    m->W = W;
    m->channel.assign(rows->channel, rows->channel + P);
    std::vector<double> values(static_cast<std::size_t>(W));
    for (int c = 0; c < C; ++c) {
        const double q = standards->live_ratio[c];
        for (int i = 0; i < W; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<double>(standards->standard[c][i]) -
                                                   q * static_cast<double>(standards->background[c][i]);
        running_sum(values.data(), W, &m->net[c]);
        for (int i = 0; i < W; ++i)
            values[static_cast<std::size_t>(i)] = static_cast<double>(standards->standard[c][i]) +
                                                   q * q * static_cast<double>(standards->background[c][i]);
        running_sum(values.data(), W, &m->net_variance[c]);
    }
    int32_t fitted[records::SPECTRUM_CHANNELS];
    std::copy(local_background.channel, local_background.channel + records::SPECTRUM_CHANNELS, fitted);
    fit::compress_counts(scale.scheme, fitted);
    for (int i = 0; i < W; ++i) values[static_cast<std::size_t>(i)] = static_cast<double>(fitted[i]);
    running_sum(values.data(), W, &m->background);
    m->scales = fit::sample_scales(sample, local_background.live_time);
    std::copy(sample.spectrum.channel, sample.spectrum.channel + records::SPECTRUM_CHANNELS, fitted);
    fit::compress_counts(scale.scheme, fitted);
    m->counts.assign(fitted, fitted + W);
    m->y.resize(static_cast<std::size_t>(P));
    for (int r = 0; r < P; ++r) m->y[static_cast<std::size_t>(r)] = static_cast<double>(fitted[rows->channel[r]]);
    const std::size_t R = static_cast<std::size_t>(P), Cs = static_cast<std::size_t>(C);
    m->response.assign(R * Cs, 0.0);
    m->standard_variance.assign(R * Cs, 0.0);
    m->background_t.assign(R, 0.0);
    m->background_tt.assign(R, 0.0);
    m->mean.assign(R, 0.0);
    m->variance.assign(R, 0.0);
    return true;
}

// The expected deviance of the fitted rows at the optimum: the rows' own
// moments at their fitted means (m.mean), less one for every fitted
// parameter.
void rows_expected(const Model& m, int parameters, double* mean, double* variance) {
    double sum = 0.0, spread = 0.0;
    for (int r = 0; r < m.P; ++r) {
        double e = 0.0, v = 0.0;
        deviance_moments(std::max(m.mean[static_cast<std::size_t>(r)], ml::MEAN_FLOOR), &e, &v);
        sum += e;
        spread += v;
    }
    *mean = std::max(sum - parameters, 1e-9);
    *variance = spread;
}

// The fit's quality over every fitted channel from the first row's to the
// last row's, the gaps between the regions included, where radiation the
// method lacks shows first (a line between the regions). The channels are
// taken in windows of about the detector's resolution, so that a line's
// counts meet few degrees of freedom: the deviance of the windows' counts
// against the fitted model's, and its expected mean and variance, the
// windows' own moments at their fitted means less the fitted parameters'
// share.
void quality(const Model& m, double g, const double* b, int parameters, double* deviance, double* mean,
             double* variance) {
    int first = m.W, last = -1;
    for (int r = 0; r < m.P; ++r) {
        first = std::min(first, m.channel[static_cast<std::size_t>(r)]);
        last = std::max(last, m.channel[static_cast<std::size_t>(r)]);
    }
    const int C = m.C;
    double d = 0.0, e_sum = 0.0, v_sum = 0.0;
    double net[MAX_COMPONENTS];
    for (int start = first; start <= last; start += QUALITY_WINDOW) {
        const int end = std::min(start + QUALITY_WINDOW, last + 1);
        const double lo = start * g, hi = end * g;
        if (!(hi <= m.W)) break;
        for (int c = 0; c < C; ++c) net[c] = counts_between(m.net[c], lo, hi);
        double mu = counts_between(m.background, lo, hi) * m.scales.T;
        for (int j = 0; j < C; ++j) {
            double response = 0.0;
            for (int c = 0; c < C; ++c) response += m.unmix[j * C + c] * net[c];
            mu += b[j] * response;
        }
        mu = std::max(mu, ml::MEAN_FLOOR);
        double y = 0.0;
        for (int ch = start; ch < end; ++ch) y += m.counts[static_cast<std::size_t>(ch)];
        d += 2.0 * ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu));
        double e = 0.0, v = 0.0;
        deviance_moments(mu, &e, &v);
        e_sum += e;
        v_sum += v;
    }
    *deviance = d;
    // The fit takes its parameters from the rows alone: the span's deviance
    // loses them in the rows' share of the span.
    const double share = last >= first ? static_cast<double>(m.P) / (last - first + 1) : 1.0;
    *mean = std::max(e_sum - parameters * std::min(share, 1.0), 1e-9);
    *variance = v_sum;
}

// Every fitted channel of the span at gain g, as both span scores take them:
// the counts, the background's share and each component's response.
struct SpanChannels {
    int first = 0;
    std::vector<double> counts, fixed;
    std::vector<double> response[MAX_COMPONENTS];
};

SpanChannels span_channels(const Model& m, double g) {
    int first = m.W, last = -1;
    for (int r = 0; r < m.P; ++r) {
        first = std::min(first, m.channel[static_cast<std::size_t>(r)]);
        last = std::max(last, m.channel[static_cast<std::size_t>(r)]);
    }
    const int C = m.C;
    SpanChannels span;
    span.first = first;
    double net[MAX_COMPONENTS];
    for (int ch = first; ch <= last; ++ch) {
        const double lo = ch * g, hi = (ch + 1) * g;
        if (!(hi <= m.W)) break;
        for (int c = 0; c < C; ++c) net[c] = counts_between(m.net[c], lo, hi);
        for (int j = 0; j < C; ++j) {
            double v = 0.0;
            for (int c = 0; c < C; ++c) v += m.unmix[j * C + c] * net[c];
            span.response[j].push_back(v);
        }
        span.fixed.push_back(counts_between(m.background, lo, hi) * m.scales.T);
        span.counts.push_back(m.counts[static_cast<std::size_t>(ch)]);
    }
    return span;
}

// The largest localised excess of the counts over the fitted model in the
// span, in windows of the quality's width starting every half window.
ExcessScore span_excess(const SpanChannels& span, int components, const double* b) {
    const std::size_t n = span.counts.size();
    std::vector<double> mu(n);
    for (std::size_t i = 0; i < n; ++i) {
        double mean = span.fixed[i];
        for (int j = 0; j < components; ++j) mean += b[j] * span.response[j][i];
        mu[i] = std::max(mean, 0.0);
    }
    return excess_score(span.counts.data(), mu.data(), static_cast<int>(n), QUALITY_WINDOW, ml::MEAN_FLOOR);
}

// The resolution's full width at half maximum is a quality window's.
static_assert(LINE_FWHM == QUALITY_WINDOW);

// The scan for an added line of the resolution's width over the span, the
// activities refitted with it.
PeakScore span_peak(const SpanChannels& span, int components, double g, const double* b) {
    std::vector<double> response;
    for (int j = 0; j < components; ++j) response.insert(response.end(), span.response[j].begin(), span.response[j].end());
    PeakScan scan;
    scan.n = static_cast<int>(span.counts.size());
    scan.counts = span.counts.data();
    scan.fixed = span.fixed.data();
    scan.response = response.data();
    scan.components = components;
    scan.start = b;
    scan.first = span.first * g;
    scan.width = g;
    scan.fwhm = LINE_FWHM;
    scan.at = LINE_FWHM_AT;
    scan.mean_floor = ml::MEAN_FLOOR;
    return peak_score(scan);
}

// The span as the pooling of neighbours along the route takes it.
void keep_span(SpanChannels* span, int components, const int32_t* slot, double g, const double* b,
               ProfileSpan* out) {
    const int n = static_cast<int>(span->counts.size());
    out->first = span->first;
    out->components = components;
    out->gain = g;
    std::copy(slot, slot + components, out->slot);
    std::copy(b, b + components, out->coefficient);
    out->counts.swap(span->counts);
    out->fixed.swap(span->fixed);
    out->response.clear();
    for (int j = 0; j < components; ++j)
        out->response.insert(out->response.end(), span->response[j].begin(), span->response[j].end());
    out->channels = n;
}

// The model at the peak and at its sides for a linear fit of other counts
// (ProfileModel); false when a side cannot be put.
bool keep_model(double peak, double step, double gain_sd, Model* m, ProfileModel* out) {
    const int P = m->P;
    std::vector<double> mean = m->mean, variance = m->variance;
    out->channel.assign(m->channel.begin(), m->channel.end());
    const double gains[3] = {peak - step, peak, peak + step};
    for (int k = 0; k < 3; ++k) {
        if (!model_at(gains[k], m)) return false;
        out->response[k] = m->response;
        out->background[k] = m->background_t;
    }
    out->variance = variance;
    out->model_variance.resize(static_cast<std::size_t>(P));
    for (int r = 0; r < P; ++r) {
        const std::size_t i = static_cast<std::size_t>(r);
        const double counting = std::max(std::max(mean[i], m->background_t[i]), ml::MEAN_FLOOR);
        out->model_variance[i] = std::max(variance[i] - counting, 0.0);
    }
    out->rows = P;
    out->components = m->C;
    out->gain = peak;
    out->step = step;
    out->gain_sd = gain_sd;
    out->unit = m->scales.U;
    return true;
}

int profile_of(const Calibration& calibration, const Spectrum& local_background, const fit::Scale& scale,
               const AssaySample& sample, const fit::FinalPass& final_pass, ProfileFit* out,
               ProfileModel* model_out, ProfileSpan* span_out) {
    if (!final_pass.search.accepted || final_pass.search.failed) return -1;
    Model m;
    try {
        if (!build_model(calibration, local_background, scale, sample, final_pass, &m)) return -1;
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int C = m.C;
    const double U = m.scales.U;
    out->component_count = C;
    out->rows = m.P;
    for (int i = 0; i < C; ++i) out->slot[i] = final_pass.selected[i];

    // The profile on the grid: every other gain first, outwards from the
    // search's; then the gains between, fitted where the profile comes
    // within FILL_RANGE of its lowest and halfway between elsewhere (there
    // the likelihood is nil against the peak's).
    double deviance[GAIN_GRID_COUNT];
    double solution[GAIN_GRID_COUNT][MAX_COMPONENTS];
    double known_sd[GAIN_GRID_COUNT][MAX_COMPONENTS];
    bool fitted[GAIN_GRID_COUNT] = {};
    auto fit_grid = [&](int i, const double* start) {
        ml::Solution s{};
        fitted[i] = fit_at(grid_gain(i), start, &m, &s, GRID_TOLERANCE);
        deviance[i] = fitted[i] ? s.deviance : NOT_A_NUMBER;
        for (int j = 0; j < C; ++j) {
            solution[i][j] = fitted[i] ? s.b[j] : NOT_A_NUMBER;
            known_sd[i][j] = fitted[i] ? s.sd[j] : NOT_A_NUMBER;
        }
    };
    int first = 2 * static_cast<int>(std::lround((final_pass.search.best_factor - GAIN_GRID_LOW) / (2 * GAIN_GRID_STEP)));
    first = std::clamp(first, 0, GAIN_GRID_COUNT - 1);
    for (int direction : {-2, 2}) {
        const double* start = final_pass.search.solution;
        for (int i = direction < 0 ? first : first + 2; i >= 0 && i < GAIN_GRID_COUNT; i += direction) {
            fit_grid(i, start);
            if (fitted[i]) start = solution[i];
        }
    }
    double lowest = std::numeric_limits<double>::infinity();
    for (int i = 0; i < GAIN_GRID_COUNT; i += 2)
        if (fitted[i]) lowest = std::min(lowest, deviance[i]);
    for (int i = 1; i < GAIN_GRID_COUNT; i += 2) {
        const bool left = fitted[i - 1], right = i + 1 < GAIN_GRID_COUNT && fitted[i + 1];
        const double near = std::min(left ? deviance[i - 1] : INFINITY, right ? deviance[i + 1] : INFINITY);
        if ((left || right) && (!(left && right) || near - lowest < FILL_RANGE)) {
            fit_grid(i, left ? solution[i - 1] : solution[i + 1]);
        } else if (left && right) {
            deviance[i] = 0.5 * (deviance[i - 1] + deviance[i + 1]);
            for (int j = 0; j < C; ++j) {
                solution[i][j] = 0.5 * (solution[i - 1][j] + solution[i + 1][j]);
                known_sd[i][j] = 0.5 * (known_sd[i - 1][j] + known_sd[i + 1][j]);
            }
            fitted[i] = true;
        } else {
            deviance[i] = NOT_A_NUMBER;
            for (int j = 0; j < C; ++j) solution[i][j] = known_sd[i][j] = NOT_A_NUMBER;
        }
    }
    int best = -1;
    for (int i = 0; i < GAIN_GRID_COUNT; ++i)
        if (fitted[i] && (best < 0 || deviance[i] < deviance[best])) best = i;
    if (best < 0) return -1;
    out->has_grid = true;
    out->deviance = deviance[best];
    for (int i = 0; i < GAIN_GRID_COUNT; ++i) {
        out->grid_deviance[i] = static_cast<float>(deviance[i] - deviance[best]);
        for (int j = 0; j < C; ++j) {
            out->grid_activity[j][i] = static_cast<float>(solution[i][j] / U);
            out->grid_sd[j][i] = static_cast<float>(known_sd[i][j] / U);
        }
    }
    if (best == 0 || best == GAIN_GRID_COUNT - 1 || !fitted[best - 1] || !fitted[best + 1]) {
        out->gain = grid_gain(best);
        out->gain_outside = best == 0 || best == GAIN_GRID_COUNT - 1 ? 1 : 0;
        return -1;
    }

    // The peak between the neighbouring grid gains, by parabolas through the
    // three lowest points known, each step kept inside the bracket.
    double start[MAX_COMPONENTS];
    std::copy(solution[best], solution[best] + C, start);
    double xs[3] = {grid_gain(best - 1), grid_gain(best), grid_gain(best + 1)};
    double fs[3] = {deviance[best - 1], deviance[best], deviance[best + 1]};
    double last_tried = xs[1];
    for (int step = 0; step < PARABOLA_STEPS; ++step) {
        const double d1 = (fs[1] - fs[0]) / (xs[1] - xs[0]), d2 = (fs[2] - fs[1]) / (xs[2] - xs[1]);
        const double curvature = (d2 - d1) / (xs[2] - xs[0]);
        if (!(curvature > 0.0)) break;
        double next = 0.5 * (xs[0] + xs[1]) - d1 / (2.0 * curvature);
        next = std::clamp(next, xs[0] + 0.01 * (xs[1] - xs[0]), xs[2] - 0.01 * (xs[2] - xs[1]));
        const bool done = std::fabs(next - last_tried) < PEAK_TOLERANCE;
        ml::Solution s{};
        if (!fit_at(next, start, &m, &s)) break;
        last_tried = next;
        // Keep the bracket around the lowest of the four points: the new
        // point replaces the outer one on its side, or becomes the middle.
        const int side = next < xs[1] ? 0 : 2;
        if (s.deviance <= fs[1]) {
            xs[2 - side] = xs[1];
            fs[2 - side] = fs[1];
            xs[1] = next;
            fs[1] = s.deviance;
        } else {
            xs[side] = next;
            fs[side] = s.deviance;
        }
        if (done) break;
    }
    const double peak = xs[1];
    out->gain = peak;
    if (peak < GAIN_RANGE_LOW || peak > GAIN_RANGE_HIGH) {
        out->gain_outside = 1;
        return -1;
    }
    ml::Solution at_peak{};
    if (!fit_at(peak, start, &m, &at_peak)) return -1;
    const double d0 = at_peak.deviance;
    std::copy(at_peak.b, at_peak.b + C, start);
    // The rows' means and variances at the peak, before the sides overwrite them.
    const std::vector<double> peak_mean = m.mean, peak_variance = m.variance;
    double rows_mean = 0.0, rows_variance = 0.0;
    rows_expected(m, C + 1, &rows_mean, &rows_variance);
    double span_deviance = 0.0, expected = 0.0, spread = 0.0;
    quality(m, peak, at_peak.b, C + 1, &span_deviance, &expected, &spread);
    ExcessScore excess;
    PeakScore line;
    try {
        SpanChannels span = span_channels(m, peak);
        excess = span_excess(span, C, at_peak.b);
        line = span_peak(span, C, peak, at_peak.b);
        if (span_out != nullptr) keep_span(&span, C, out->slot, peak, at_peak.b, span_out);
    } catch (const std::bad_alloc&) {
        if (span_out != nullptr) span_out->channels = 0;
        return -1;
    }

    // The curvature over about one sd of the gain on either side.
    double h = CURVATURE_STEP_FIRST, gain_variance = 0.0;
    double slope[MAX_COMPONENTS] = {};
    for (int round = 0; round < 2; ++round) {
        ml::Solution lo{}, hi{};
        if (!fit_at(peak - h, start, &m, &lo) || !fit_at(peak + h, start, &m, &hi)) return -1;
        const double curvature = (lo.deviance + hi.deviance - 2.0 * d0) / (h * h);
        if (!(curvature > 0.0)) return -1;
        gain_variance = 2.0 / curvature;
        for (int j = 0; j < C; ++j) slope[j] = (hi.b[j] - lo.b[j]) / (2.0 * h);
        h = std::clamp(std::sqrt(gain_variance), CURVATURE_STEP_MIN, CURVATURE_STEP_MAX);
    }
    out->gain_sd = std::sqrt(gain_variance);
    out->deviance = d0;
    out->span_deviance = span_deviance;
    out->deviance_expected = rows_mean;
    out->span_deviance_expected = expected;
    out->span_deviance_spread = std::sqrt(spread);
    out->rows_z = deviance_score(d0, rows_mean, rows_variance);
    out->span_z = deviance_score(span_deviance, expected, spread);
    out->excess_z = excess.z;
    // Any figure beyond its quantile: a misfit spread over the region
    // channels shows in the rows', a broad one between the regions in the
    // span's, a line or an edge in the localised excess.
    out->peak_z = line.z;
    out->misfit_z = std::max({out->rows_z, out->span_z, out->excess_z, out->peak_z});
    out->misfit = out->misfit_z > MISFIT_Z ? 1 : 0;
    for (int j = 0; j < C; ++j) {
        const int k = out->slot[j];
        const double variance = at_peak.sd[j] * at_peak.sd[j] + slope[j] * slope[j] * gain_variance;
        out->activity[k] = static_cast<float>(at_peak.b[j] / U);
        out->sd[k] = static_cast<float>(std::sqrt(variance) / U);
        out->sd_known_gain[k] = static_cast<float>(at_peak.sd[j] / U);
    }
    if (model_out != nullptr) {
        m.mean = peak_mean;
        m.variance = peak_variance;
        try {
            if (!keep_model(peak, h, out->gain_sd, &m, model_out)) model_out->rows = 0;
        } catch (const std::bad_alloc&) {
            model_out->rows = 0;
        }
    }
    return 0;
}

// The moments of one row's deviance on a grid of log means, built once.
constexpr int MOMENT_TABLE = 801;
constexpr double MOMENT_LOG_LOW = -4.0;  // log10 of the lowest mean
constexpr double MOMENT_LOG_STEP = 0.01;

void exact_moments(double mu, double* mean, double* variance) {
    const double width = 12.0 * std::sqrt(mu) + 12.0;
    const double low = std::max(0.0, std::floor(mu - width)), high = std::ceil(mu + width);
    double m1 = 0.0, m2 = 0.0, total = 0.0;
    const double log_mu = std::log(mu);
    for (double y = low; y <= high; y += 1.0) {
        const double p = std::exp(y * log_mu - mu - std::lgamma(y + 1.0));
        const double d = 2.0 * ((y > 0 ? y * std::log(y / mu) : 0.0) - (y - mu));
        m1 += p * d;
        m2 += p * d * d;
        total += p;
    }
    m1 /= total;
    m2 /= total;
    *mean = m1;
    *variance = std::max(m2 - m1 * m1, 0.0);
}

struct MomentTable {
    double mean[MOMENT_TABLE];
    double variance[MOMENT_TABLE];
};

const MomentTable& moment_table() {
    // Built on first use and never changed afterwards.
    static const MomentTable table = [] {
        MomentTable t{};
        for (int i = 0; i < MOMENT_TABLE; ++i)
            exact_moments(std::pow(10.0, MOMENT_LOG_LOW + MOMENT_LOG_STEP * i), &t.mean[i], &t.variance[i]);
        return t;
    }();
    return table;
}

}  // namespace

int fit::profile_final_pass(const Calibration& calibration, const Spectrum& local_background, const Scale& scale,
                            const AssaySample& original, const FinalPass& final_pass, ProfileFit* profile,
                            ProfileModel* model, ProfileSpan* span) {
    if (span != nullptr) span->channels = 0;
    return profile_of(calibration, local_background, scale, original, final_pass, profile, model, span);
}

void deviance_moments(double mu, double* mean, double* variance) {
    const MomentTable& t = moment_table();
    const double x = (std::log10(std::max(mu, 1e-300)) - MOMENT_LOG_LOW) / MOMENT_LOG_STEP;
    if (!(x < MOMENT_TABLE - 1)) {
        // Above the table (10^4 counts) the chi-square limit holds to 1 / (6 mu).
        *mean = 1.0 + 1.0 / (6.0 * mu);
        *variance = 2.0;
        return;
    }
    if (x <= 0.0) {
        // Below the table both moments fall with the mean.
        const double scale = mu / std::pow(10.0, MOMENT_LOG_LOW);
        *mean = t.mean[0] * scale;
        *variance = t.variance[0] * scale;
        return;
    }
    const int i = static_cast<int>(x);
    const double f = x - i;
    *mean = t.mean[i] + f * (t.mean[i + 1] - t.mean[i]);
    *variance = t.variance[i] + f * (t.variance[i + 1] - t.variance[i]);
}

double deviance_score(double deviance, double mean, double variance) {
    if (!(mean > 0.0) || !(variance > 0.0)) return NOT_A_NUMBER;
    // deviance ~ s chi2(nu) with s nu = mean, 2 s^2 nu = variance.
    const double s = variance / (2.0 * mean), nu = mean / s;
    const double a = 2.0 / (9.0 * nu);
    return (std::cbrt(deviance / (s * nu)) - (1.0 - a)) / std::sqrt(a);
}

}  // namespace lsq
