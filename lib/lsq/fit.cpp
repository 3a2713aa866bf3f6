// The activity fit: per-channel responses of the components from the
// standards, then a two-pass gain search fitting the sample's net counts in
// the region channels as a weighted combination of those responses.
//
// The steps are the functions of fit_steps.h (its notation block names the
// sizes W, P, C and the scales U, T); calc_activity strings them together.
// Everything is read through private copies and all work storage belongs to
// the call, so several fits may run on different threads at once. The
// storage is sized to what the call uses (rows x components rather than
// channels x channels); no result depends on that.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "lsq/fit_steps.h"
#include "lsq/gain_point.h"
#include "lsq/lsq.h"
#include "lsq/solver_pair.h"

namespace lsq {

namespace fit {

namespace {

Matrix vector_of(double* data, int length) { return Matrix{1, length, data}; }

}  // namespace

Scale fit_scale(int channel_count, int compression) {
    if (channel_count == SPECTRUM_CHANNELS) {
        if (compression == 1) return Scale{Scheme::graded, 282};
        if (compression == 2) return Scale{Scheme::pairs, 512};
    }
    return Scale{Scheme::none, channel_count};
}

void compress_counts(Scheme scheme, int32_t* channels) {
    if (scheme == Scheme::graded) compress_to_graded_widths(channels);
    if (scheme == Scheme::pairs) compress_to_pairs(channels);
}

int compress_bound(Scheme scheme, int bound) {
    if (scheme == Scheme::graded) return graded_scale_bound(bound);
    if (scheme == Scheme::pairs) return pair_scale_bound(bound);
    return bound;
}

int plan_rows(const RoiList& rois, const Scale& scale, Rows* rows) {
    // A list longer than its ten slots is refused.
    if (rois.count > ROI_LIST_CAPACITY) return -1;
    const int region_count = std::max(rois.count, 0);
    RoiList& list = rows->regions;
    list = rois;
    for (int i = 0; i < region_count; ++i) {
        list.roi[i].start = compress_bound(scale.scheme, list.roi[i].start);
        list.roi[i].end = compress_bound(scale.scheme, list.roi[i].end);
    }
    // A region must lie inside the fitted channels; overlapping regions can
    // give more rows than fitted channels, and the fit is defined for at
    // most one row per channel.
    int P = 0;
    for (int i = 0; i < region_count; ++i) {
        const Roi& roi = list.roi[i];
        if (roi.start < 0 || roi.end < roi.start || roi.end > scale.W - 1) return -1;
        P += roi.end - roi.start + 1;
    }
    if (P > scale.W) return -1;
    rows->P = P;
    int r = 0;
    for (int i = 0; i < region_count; ++i)
        for (int ch = list.roi[i].start; ch <= list.roi[i].end; ++ch) rows->channel[r++] = ch;
    return 0;
}

void gather_standards(const records::Calibration& calibration, Scheme scheme, Standards* standards) {
    const int C = calibration.component_count;
    standards->C = C;
    for (int c = 0; c < C; ++c) {
        const records::Component& component = calibration.component[c];
        std::copy(component.standard.channel, component.standard.channel + SPECTRUM_CHANNELS,
                  standards->standard[c]);
        std::copy(component.background.channel, component.background.channel + SPECTRUM_CHANNELS,
                  standards->background[c]);
        compress_counts(scheme, standards->standard[c]);
        compress_counts(scheme, standards->background[c]);
        standards->live_ratio[c] = static_cast<double>(component.standard.live_time) /
                                   static_cast<double>(component.background.live_time);
        const double scaled_time = static_cast<double>(component.standard_weight) *
                                   static_cast<double>(component.standard.live_time) / 1000;
        for (int j = 0; j < C; ++j)
            standards->composition[j * C + c] = static_cast<double>(component.standard_activity[j]) * scaled_time;
    }
}

int decompose_channel(const Standards& standards, int channel, double* out, std::ptrdiff_t stride) {
    const int C = standards.C;
    double net[MAX_COMPONENTS];
    double weight[MAX_COMPONENTS];
    double solution[MAX_COMPONENTS];
    double normal[MAX_COMPONENTS * MAX_COMPONENTS];
    double weighted_design[MAX_COMPONENTS * MAX_COMPONENTS];
    double pivot[MAX_COMPONENTS];
    for (int c = 0; c < C; ++c) {
        const double s = static_cast<double>(standards.standard[c][channel]);
        const double b = static_cast<double>(standards.background[c][channel]);
        const double q = standards.live_ratio[c];
        net[c] = s - q * b;
        const double variance = s + (q * q) * b;
        weight[c] = variance == 0.0 ? 1.0 : 1 / variance;
    }
    const Matrix observed = vector_of(net, C);
    const Matrix weights = vector_of(weight, C);
    const Matrix composition{C, C, const_cast<double*>(standards.composition)};
    Matrix decomposition = vector_of(solution, C);
    Matrix normal_work{C, C, normal};
    Matrix design_work{C, C, weighted_design};
    Matrix pivot_mark = vector_of(pivot, C);
    double unused_variance = 0.0;
    if (weighted_least_squares(C, C, &observed, &weights, &composition, &decomposition, &normal_work,
                               &design_work, &pivot_mark, &unused_variance) != 0)
        return -1;
    for (int j = 0; j < C; ++j) out[j * stride] = solution[j];
    return 0;
}

int decompose_rows(const Standards& standards, const Rows& rows, double* response) {
    const int P = rows.P;
    for (int r = 0; r < P; ++r)
        if (decompose_channel(standards, rows.channel[r], response + r, P) != 0) return -1;
    return 0;
}

SampleScales sample_scales(const records::AssaySample& sample, uint64_t local_background_live_time) {
    const double live = static_cast<double>(sample.spectrum.live_time);
    SampleScales scales{};
    scales.U = static_cast<double>(sample.weightF) * live / 1000;
    scales.T = live / static_cast<double>(local_background_live_time);
    scales.TT = scales.T * scales.T;
    return scales;
}

void background_at_rows(const int32_t* fitted_background, const Rows& rows, const SampleScales& scales,
                        double* times_t, double* times_tt) {
    for (int r = 0; r < rows.P; ++r) {
        const double L = static_cast<double>(fitted_background[rows.channel[r]]);
        times_t[r] = L * scales.T;
        times_tt[r] = L * scales.TT;
    }
}

std::size_t search_work_doubles(int P) {
    return static_cast<std::size_t>(std::max(P, 1)) * (1 + 4 * 10 + 4 * MAX_COMPONENTS);
}

void search_work_in(double* storage, int P, SearchWork* work) {
    const std::size_t rows = static_cast<std::size_t>(std::max(P, 1));
    double** interleaved[] = {&work->times_t,        &work->times_tt,    &work->corrected,
                              &work->net_counts,     &work->channel_weight, &work->root_weight,
                              &work->variance,       &work->inverse_root,   &work->earlier_net_counts,
                              &work->earlier_root_weight};
    work->number = storage;
    for (std::size_t k = 0; k < 10; ++k) *interleaved[k] = storage + rows + k * 4 * rows;
    work->spread_design = storage + rows + 10 * 4 * rows;
}

namespace {

// Net counts Z - L T and weights w = 0 where v = L T^2 + Z < 1, else
// 1 / sqrt(v), of P rows. The root and its inverse are taken for every row
// and kept where v >= 1, so that the rows go side by side.
void weigh_rows(int P, const double* __restrict corrected, const double* __restrict times_t,
                const double* __restrict times_tt, double* __restrict net, double* __restrict weight,
                double* __restrict variance, double* __restrict inverse_root) {
    for (int r = 0; r < P; ++r) {
        const double Z = corrected[r];
        net[r] = Z - times_t[r];
        const double v = times_tt[r] + Z;
        variance[r] = v;
        inverse_root[r] = 1 / std::sqrt(v);
    }
    for (int r = 0; r < P; ++r) {
        const double v = variance[r];
        const double root = inverse_root[r];
        weight[r] = v < 1 ? 0.0 : root;
    }
}

}  // namespace

// The vector helpers are inlined into each copy of prepare_trial, so no call
// passes a vector in registers of another width (to the end of this file;
// some compilers report it only there).
#pragma GCC diagnostic ignored "-Wpsabi"

// Four trials side by side at one row; every operation works on each lane
// alone, with the rounding of the scalar operation.
typedef double TrialLanes __attribute__((vector_size(32)));
typedef int64_t TrialMask __attribute__((vector_size(32)));
typedef int32_t TrialIndex __attribute__((vector_size(16)));
typedef float TrialFloats __attribute__((vector_size(16)));

// gain_point's source position of the row with output channel number
// `number` for the four trial factors g (factors of 0.001 or more): the
// source channel e, clamped into the interpolated run, the distance t from
// it, and the value of a lane outside the run (or -1 inside it).
[[gnu::always_inline]] inline void source_of_row(double number, const TrialLanes& g, double top, TrialIndex* e,
                                                 TrialLanes* t, TrialLanes* fixed) {
    const TrialLanes x = number / g;
    const TrialLanes nearest = x + 0.5;
    const TrialMask below = ~(nearest >= 2.0);  // not-a-number included
    const TrialMask above = nearest >= top;
    const TrialMask outside = below | above;
    const TrialLanes two = TrialLanes{} + 2.0;
    *e = __builtin_convertvector(outside ? two : nearest, TrialIndex);
    *t = x - __builtin_convertvector(*e, TrialLanes);
    const TrialLanes one = TrialLanes{} + 1.0;
    *fixed = outside ? (below ? one : TrialLanes{} + 100000.0) : TrialLanes{} - 1.0;
}

// gain_point's value at the row from its source position and the sample's
// terms, laid out as four doubles at each source channel e: slope, twice the
// middle count, curvature and a 0 (fill_terms), so that a lane's three are
// one load and the four lanes' are sorted into three vectors by shuffles.
// (Vectors go by reference and pointer, so that no copy passes one in
// registers of a width its target may lack.)
// `offset` is 4 e, where the lane's terms start.
[[gnu::always_inline]] inline void corrected_row(const TrialIndex& offset, const TrialLanes& t,
                                                 const TrialLanes& fixed, const TrialLanes& denominator,
                                                 const double* terms, TrialLanes* corrected) {
    int32_t at[4];
    std::memcpy(at, &offset, sizeof at);
    TrialLanes lane0, lane1, lane2, lane3;
    std::memcpy(&lane0, terms + at[0], sizeof lane0);
    std::memcpy(&lane1, terms + at[1], sizeof lane1);
    std::memcpy(&lane2, terms + at[2], sizeof lane2);
    std::memcpy(&lane3, terms + at[3], sizeof lane3);
    // {s0 s1 c0 c1}, {m0 m1 0 0}, {s2 s3 c2 c3}, {m2 m3 0 0}
    const TrialLanes low01 = __builtin_shufflevector(lane0, lane1, 0, 4, 2, 6);
    const TrialLanes high01 = __builtin_shufflevector(lane0, lane1, 1, 5, 3, 7);
    const TrialLanes low23 = __builtin_shufflevector(lane2, lane3, 0, 4, 2, 6);
    const TrialLanes high23 = __builtin_shufflevector(lane2, lane3, 1, 5, 3, 7);
    const TrialLanes s = __builtin_shufflevector(low01, low23, 0, 1, 4, 5);
    const TrialLanes c = __builtin_shufflevector(low01, low23, 2, 3, 6, 7);
    const TrialLanes m = __builtin_shufflevector(high01, high23, 0, 1, 4, 5);
    const TrialLanes numerator = s * t + m + c * t * t;
    // Rounded to single as gain_point rounds; a float converts to double exactly.
    const TrialLanes rounded =
        __builtin_convertvector(__builtin_convertvector(numerator / denominator, TrialFloats), TrialLanes);
    const TrialLanes one = TrialLanes{} + 1.0;
    const TrialLanes interpolated = rounded < 0.0 ? one : rounded;
    *corrected = fixed < 0.0 ? interpolated : fixed;
}

// The source positions of the rows for the four trial factors g (0.001 or
// more) into SearchWork's interleaved layout, in a copy for wider vectors
// where the processor has them (the same bits in every copy).
__attribute__((target_clones("avx2", "default"))) void trial_sources(const double* g, const double* number, int P,
                                                                     int W, int32_t* source, double* distance,
                                                                     double* fixed) {
    const TrialLanes factor{g[0], g[1], g[2], g[3]};
    const double top = static_cast<double>(W);
    for (int r = 0; r < P; ++r) {
        TrialIndex e;
        TrialLanes t, value;
        source_of_row(number[r], factor, top, &e, &t, &value);
        const TrialIndex offset = e * 4;  // where the source channel's terms start
        std::memcpy(source + 4 * r, &offset, sizeof offset);
        std::memcpy(distance + 4 * r, &t, sizeof t);
        std::memcpy(fixed + 4 * r, &value, sizeof value);
    }
}

// The detection probe's whole corrected spectrum: gain_point's arithmetic
// four channels side by side, from the spectrum's interpolation terms.
__attribute__((target_clones("avx2", "default"))) void gain_spectrum(double factor, const int32_t* counts, int n,
                                                                     float* corrected) {
    if (!(factor >= 0.001) || n < 4) {
        for (int k = 0; k < n; ++k) corrected[k] = gain_point(0.0, factor, counts, n, k);
        return;
    }
    // Only the source channels 2 .. n - 1 are read (a channel outside reads
    // channel 2's and keeps its fixed value), so only those are written.
    double terms[4 * SPECTRUM_CHANNELS];
    for (int e = 2; e < n; ++e) {
        const InterpolationTerms at = interpolation_terms(counts, e);
        terms[4 * e] = at.slope;
        terms[4 * e + 1] = at.twice_middle;
        terms[4 * e + 2] = at.curvature;
        terms[4 * e + 3] = 0.0;
    }
    const TrialLanes denominator = TrialLanes{} + 2 * factor;
    const double top = static_cast<double>(n);
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        // (k + 1 - 0.0) is k + 1 exactly.
        const TrialLanes number{static_cast<double>(k + 1), static_cast<double>(k + 2), static_cast<double>(k + 3),
                                static_cast<double>(k + 4)};
        const TrialLanes x = number / factor;
        const TrialLanes nearest = x + 0.5;
        const TrialMask below = ~(nearest >= 2.0);  // not-a-number included
        const TrialMask above = nearest >= top;
        const TrialMask outside = below | above;
        const TrialIndex e = __builtin_convertvector(outside ? TrialLanes{} + 2.0 : nearest, TrialIndex);
        const TrialLanes t = x - __builtin_convertvector(e, TrialLanes);
        const TrialLanes fixed =
            outside ? (below ? TrialLanes{} + 1.0 : TrialLanes{} + 100000.0) : TrialLanes{} - 1.0;
        TrialLanes value;
        corrected_row(e * 4, t, fixed, denominator, terms, &value);
        for (int q = 0; q < 4; ++q) corrected[k + q] = static_cast<float>(value[q]);
    }
    for (; k < n; ++k) corrected[k] = gain_point(0.0, factor, counts, n, k);
}

// The factors of trials k .. k + 3 of a pass from lo in steps of `step`;
// lanes past the pass's last trial repeat it.
void trial_factors(int k, double step, double lo, double* g) {
    const int lanes = TRIALS_PER_PASS - k >= 4 ? 4 : TRIALS_PER_PASS - k;
    for (int t = 0; t < 4; ++t) g[t] = (k + (t < lanes ? t : lanes - 1)) * step + lo;
}

constexpr double FIRST_STEP = (FIRST_PASS_HIGH - FIRST_PASS_LOW) / TRIALS_PER_PASS;
constexpr int TRIAL_GROUPS = (TRIALS_PER_PASS + 3) / 4;

namespace {

// The second pass's first factor and step about the float `centre`.
void second_pass_range(float centre, double* lo, double* step) {
    const double middle = static_cast<double>(centre);
    *lo = middle - FIRST_STEP;
    const double hi = middle + FIRST_STEP;
    *step = (hi - *lo) / TRIALS_PER_PASS;
}

}  // namespace

// The corrected sample at the rows for the four trial factors g, then the
// trials' net counts, weights and roots of the weights, interleaved. The
// four trials go side by side at each row, each lane computing its own row
// as gain_point and weigh_rows do. Its divisions and roots are most of the
// search's time: where the processor has wider vectors a copy built for them
// runs instead (chosen when the program starts). Division, root and the
// conversions are exact in every width and nothing is contracted or
// reordered, so every copy gives the same bits.
__attribute__((target_clones("avx2", "default"))) void prepare_trials(const double* g, const int32_t* fitted, int W,
                                                                      const Rows& rows, const int32_t* source,
                                                                      const double* distance, const double* fixed,
                                                                      bool weigh, SearchWork* work) {
    const int P = rows.P;
    const bool interpolated = g[0] >= 0.001 && g[1] >= 0.001 && g[2] >= 0.001 && g[3] >= 0.001;
    if (interpolated) {
        const TrialLanes factor{g[0], g[1], g[2], g[3]};
        const TrialLanes denominator = 2 * factor;
        // The source positions first (unless given), in a pass of their
        // own, so that each pass runs a shorter chain of dependent steps and
        // more rows are under way at once.
        if (source == nullptr) {
            source = work->source;
            distance = work->variance;
            fixed = work->inverse_root;
            trial_sources(g, work->number, P, W, work->source, work->variance, work->inverse_root);
        }
        const int32_t* __restrict from_source = source;
        const double* __restrict from_distance = distance;
        const double* __restrict from_fixed = fixed;
        const double* __restrict terms = work->terms;
        double* __restrict corrected = work->corrected;
        for (int r = 0; r < P; ++r) {
            TrialIndex offset;
            TrialLanes t, outside;
            std::memcpy(&offset, from_source + 4 * r, sizeof offset);
            std::memcpy(&t, from_distance + 4 * r, sizeof t);
            std::memcpy(&outside, from_fixed + 4 * r, sizeof outside);
            TrialLanes Z;
            corrected_row(offset, t, outside, denominator, terms, &Z);
            std::memcpy(corrected + 4 * r, &Z, sizeof Z);
        }
    } else {
        // A factor below 0.001 (the plain copy) is not one the search makes;
        // its lanes go one by one.
        for (int r = 0; r < P; ++r)
            for (int t = 0; t < 4; ++t)
                work->corrected[4 * r + t] = static_cast<double>(gain_point(0.0, g[t], fitted, W, rows.channel[r]));
    }
    if (!weigh) return;
    weigh_rows(4 * P, work->corrected, work->times_t, work->times_tt, work->net_counts, work->channel_weight,
               work->variance, work->inverse_root);
    for (int i = 0; i < 4 * P; ++i) work->root_weight[i] = std::sqrt(work->channel_weight[i]);
}

// The sample's interpolation terms at every source channel a trial can read.
void fill_terms(const int32_t* fitted, int W, SearchWork* work) {
    // Only the channels the loop below leaves are cleared.
    auto clear = [work](int e) {
        for (int q = 0; q < 4; ++q) work->terms[4 * e + q] = 0.0;
    };
    const int first_unset = std::min(std::max(W, 2), SPECTRUM_CHANNELS);
    for (int e = 0; e < 2; ++e) clear(e);
    for (int e = first_unset; e < SPECTRUM_CHANNELS; ++e) clear(e);
    for (int e = 2; e < W; ++e) {
        const InterpolationTerms terms = interpolation_terms(fitted, e);
        work->terms[4 * e] = terms.slope;
        work->terms[4 * e + 1] = terms.twice_middle;
        work->terms[4 * e + 2] = terms.curvature;
        work->terms[4 * e + 3] = 0.0;
    }
}

int plan_first_pass(const Rows& rows, int W, FirstPassSources* sources) {
    const std::size_t group = 4 * static_cast<std::size_t>(std::max(rows.P, 1));
    std::vector<double> number;
    try {
        sources->source.assign(TRIAL_GROUPS * group, 0);
        sources->distance.assign(TRIAL_GROUPS * group, 0.0);
        sources->fixed.assign(TRIAL_GROUPS * group, 0.0);
        number.assign(group, 0.0);
    } catch (const std::bad_alloc&) {
        *sources = FirstPassSources{};
        return -1;
    }
    for (int r = 0; r < rows.P; ++r) number[r] = static_cast<double>(rows.channel[r] + 1);
    for (int k = 0; k < TRIALS_PER_PASS; k += 4) {
        double g[4];
        trial_factors(k, FIRST_STEP, FIRST_PASS_LOW, g);
        const std::size_t at = static_cast<std::size_t>(k / 4) * group;
        trial_sources(g, number.data(), rows.P, W, sources->source.data() + at, sources->distance.data() + at,
                      sources->fixed.data() + at);
    }
    // The second pass is centred on the best first-pass trial's float
    // factor, so its positions can be laid out for each of those centres.
    const std::size_t block = TRIAL_GROUPS * group;
    const std::size_t second = TRIALS_PER_PASS * block;
    if (second * (sizeof(int32_t) + 2 * sizeof(double)) > SECOND_PASS_TABLE_LIMIT) return 0;
    try {
        sources->centre.assign(TRIALS_PER_PASS, 0.0f);
        sources->second_source.assign(second, 0);
        sources->second_distance.assign(second, 0.0);
        sources->second_fixed.assign(second, 0.0);
    } catch (const std::bad_alloc&) {
        sources->centre.clear();
        sources->second_source.clear();
        sources->second_distance.clear();
        sources->second_fixed.clear();
        return 0;
    }
    for (int i = 0; i < TRIALS_PER_PASS; ++i) {
        double trial[4];
        trial_factors(i - i % 4, FIRST_STEP, FIRST_PASS_LOW, trial);
        const float centre = static_cast<float>(trial[i % 4]);
        sources->centre[i] = centre;
        double lo = 0.0, step = 0.0;
        second_pass_range(centre, &lo, &step);
        for (int k = 0; k < TRIALS_PER_PASS; k += 4) {
            double g[4];
            trial_factors(k, step, lo, g);
            const std::size_t at = i * block + static_cast<std::size_t>(k / 4) * group;
            trial_sources(g, number.data(), rows.P, W, sources->second_source.data() + at,
                          sources->second_distance.data() + at, sources->second_fixed.data() + at);
        }
    }
    return 0;
}

void search_gain(const int32_t* fitted, int W, const Rows& rows, int C, const double* response,
                 const double* background_times_t, const double* background_times_tt, float* best_gain,
                 SearchWork* work, SearchOutcome* outcome, const FirstPassSources* first_pass) {
    const int P = rows.P;
    *outcome = SearchOutcome{};
    outcome->best_residual = NO_RESIDUAL;
    const Matrix design{C, P, const_cast<double*>(response)};

    for (int r = 0; r < P; ++r) {
        work->number[r] = static_cast<double>(rows.channel[r] + 1);
        for (int t = 0; t < 4; ++t) {
            work->times_t[4 * r + t] = background_times_t[r];
            work->times_tt[4 * r + t] = background_times_tt[r];
        }
    }
    fill_terms(fitted, W, work);
    // The solver reads the design spread across the lanes, one load a value.
    const bool spread = C >= 0 && C <= MAX_COMPONENTS;
    if (spread) spread_design_in(design, work->spread_design);
    const double first_step = FIRST_STEP;
    const std::size_t group_size = 4 * static_cast<std::size_t>(std::max(P, 1));
    // Prepared sources are read only when they are those of P rows (the
    // plan makes them for the same rows and W as the search's).
    const bool planned = first_pass != nullptr && first_pass->source.size() == TRIAL_GROUPS * group_size;
    const bool planned_second =
        planned && first_pass->second_source.size() == TRIALS_PER_PASS * TRIAL_GROUPS * group_size;
    int prepared = -1;  // the second pass's prepared centre, if any
    for (int pass = 0; pass < 2 && !outcome->failed; ++pass) {
        double lo = FIRST_PASS_LOW;
        double step = first_step;
        if (pass == 1) {
            // Centred on the stored single-precision best gain, not on the
            // double trial value: the fit jumps where a row's source channel
            // changes, so the difference shows in the results.
            second_pass_range(*best_gain, &lo, &step);
            prepared = -1;
            if (planned_second)
                for (int i = 0; i < TRIALS_PER_PASS; ++i)
                    if (first_pass->centre[i] == *best_gain) {
                        prepared = i;
                        break;
                    }
        }
        int pass_best = -1;
        // A group of four trials and its fits, taken in order once fitted.
        struct Group {
            double g[4];
            int k;
            int lanes;
            PairSolution fits[4];
        };
        auto take = [&](const Group& group) {
            for (int t = 0; t < group.lanes; ++t) {
                // A singular trial ends the search at once.
                if (group.fits[t].result != 0) {
                    outcome->failed = true;
                    break;
                }
                // Strictly smaller: earlier trials win ties, and
                // not-a-number never wins.
                const double s2 = group.fits[t].residual_variance;
                if (s2 < outcome->best_residual) {
                    *best_gain = static_cast<float>(group.g[t]);
                    for (int j = 0; j < C; ++j) {
                        outcome->deviation[j] = group.fits[t].deviation[j];
                        outcome->solution[j] = group.fits[t].solution[j];
                    }
                    outcome->best_factor = group.g[t];
                    outcome->best_residual = s2;
                    outcome->accepted = true;
                    pass_best = group.k + t;
                }
            }
        };
        // With the spread design each group's residual sums are taken in the
        // next group's pass over the rows, so a group is taken one group
        // late (the last at the end of the pass), from two alternating sets
        // of net counts and roots.
        Group groups[2];
        PendingFits pending[2];
        double* net_counts[2] = {work->net_counts, work->earlier_net_counts};
        double* root_weight[2] = {work->root_weight, work->earlier_root_weight};
        int current = 0;
        bool waiting = false;  // groups[1 - current] waits for its residual sums
        // The trials of a pass do not depend on one another until they are
        // compared, so they are fitted four at a time and then taken in
        // order; the last two go with two more lanes that repeat the last
        // trial and are not read.
        for (int k = 0; k < TRIALS_PER_PASS && !outcome->failed;) {
            Group& group = groups[current];
            group.k = k;
            group.lanes = TRIALS_PER_PASS - k >= 4 ? 4 : TRIALS_PER_PASS - k;
            double* g = group.g;
            trial_factors(k, step, lo, g);
            // The rows' source positions: planned, or found here.
            const int32_t* source = nullptr;
            const double* distance = nullptr;
            const double* fixed = nullptr;
            if (pass == 0 && planned) {
                const std::size_t at = static_cast<std::size_t>(k / 4) * group_size;
                source = first_pass->source.data() + at;
                distance = first_pass->distance.data() + at;
                fixed = first_pass->fixed.data() + at;
            } else if (pass == 1 && prepared >= 0) {
                const std::size_t at = static_cast<std::size_t>(prepared) * TRIAL_GROUPS * group_size +
                                       static_cast<std::size_t>(k / 4) * group_size;
                source = first_pass->second_source.data() + at;
                distance = first_pass->second_distance.data() + at;
                fixed = first_pass->second_fixed.data() + at;
            }
            prepare_trials(g, fitted, W, rows, source, distance, fixed, !spread, work);
            if (spread) {
                weigh_and_fit_interleaved(C, P, work->corrected, work->times_t, work->times_tt, net_counts[current],
                                          work->channel_weight, root_weight[current], work->spread_design,
                                          waiting ? &pending[1 - current] : nullptr, &pending[current],
                                          group.fits);
                if (waiting) take(groups[1 - current]);
                waiting = true;
                current = 1 - current;
            } else {
                weighted_least_squares_interleaved(C, P, work->net_counts, work->channel_weight, work->root_weight,
                                                   &design, nullptr, group.fits);
                take(group);
            }
            k += group.lanes;
        }
        if (waiting && !outcome->failed) {
            finish_pending_fits(work->spread_design, &pending[1 - current]);
            take(groups[1 - current]);
        }
        if (pass_best == 0 || pass_best == TRIALS_PER_PASS - 1) outcome->at_search_edge = true;
    }
}

void store_results(const SearchOutcome& outcome, const SampleScales& scales, int C, records::AssaySample* sample) {
    if (outcome.failed && !outcome.accepted) {
        store_no_trial(C, sample);
        return;
    }
    for (int j = 0; j < C; ++j) {
        sample->activity[j] = static_cast<float>(outcome.solution[j] / scales.U);
        sample->sd[j] = static_cast<float>(outcome.deviation[j] / scales.U);
    }
    sample->qfit = static_cast<float>(outcome.best_residual);
}

void store_no_trial(int C, records::AssaySample* sample) {
    for (int j = 0; j < C; ++j) {
        sample->activity[j] = 0.0f;
        sample->sd[j] = 0.0f;
    }
    sample->qfit = static_cast<float>(NO_RESIDUAL);
}

void plan_background(const records::Spectrum& local_background, const Scale& scale, BackgroundPlan* plan) {
    plan->scale = scale;
    plan->live_time = local_background.live_time;
    std::copy(local_background.channel, local_background.channel + SPECTRUM_CHANNELS, plan->fitted);
    compress_counts(scale.scheme, plan->fitted);
}

int fit_prepared(const Rows& rows, int C, const double* response, const BackgroundPlan& background,
                 records::AssaySample* sample, float* best_gain, SearchOutcome* outcome,
                 const FirstPassSources* first_pass) {
    *outcome = SearchOutcome{};
    outcome->best_residual = NO_RESIDUAL;
    const std::size_t R = static_cast<std::size_t>(rows.P);
    // Local background x T and x TT, search work; every element is written
    // before it is read, so the storage is left as it comes.
    const std::unique_ptr<double[]> block(new (std::nothrow) double[2 * R + search_work_doubles(rows.P)]);
    if (!block) return -1;
    double* background_times_t = block.get();
    double* background_times_tt = background_times_t + R;
    SearchWork work;
    search_work_in(background_times_tt + R, rows.P, &work);

    const SampleScales scales = sample_scales(*sample, background.live_time);
    background_at_rows(background.fitted, rows, scales, background_times_t, background_times_tt);

    // The sample on the fitted scale, which every trial re-bins.
    int32_t fitted[SPECTRUM_CHANNELS];
    std::copy(sample->spectrum.channel, sample->spectrum.channel + SPECTRUM_CHANNELS, fitted);
    compress_counts(background.scale.scheme, fitted);

    search_gain(fitted, background.scale.W, rows, C, response, background_times_t, background_times_tt, best_gain,
                &work, outcome, first_pass);
    store_results(*outcome, scales, C, sample);
    return outcome->failed ? -1 : 0;
}

int fit_sample(records::AssaySample* sample, const records::Calibration* calibration,
               const records::Spectrum* local_background, const RoiList* rois, int channel_count,
               float* best_gain, float* gain_spectrum, int compression, SearchOutcome* outcome) {
    *outcome = SearchOutcome{};
    outcome->best_residual = NO_RESIDUAL;
    // Beyond the records' channels nothing can be read or filled safely.
    if (channel_count > SPECTRUM_CHANNELS) return -1;

    // Every outcome below ends by filling gain_spectrum from the caller's
    // uncompressed sample with the gain that *best_gain holds by then.
    auto finish = [&](int result) {
        gain(0.0, static_cast<double>(*best_gain), &sample->spectrum, gain_spectrum, channel_count);
        return result;
    };

    // More components than the result block holds, or a negative count, is
    // refused before anything is written; so is a region list that does not
    // fit the channels.
    const int C = calibration->component_count;
    if (C < 0 || C > MAX_COMPONENTS) return finish(-1);
    const Scale scale = fit_scale(channel_count, compression);
    std::unique_ptr<Rows> rows;
    std::unique_ptr<Standards> standards;
    std::unique_ptr<BackgroundPlan> background;
    std::vector<double> response;
    try {
        rows = std::make_unique<Rows>();
        if (plan_rows(*rois, scale, rows.get()) != 0) return finish(-1);
        standards = std::make_unique<Standards>();
        background = std::make_unique<BackgroundPlan>();
        response.assign(static_cast<std::size_t>(rows->P) * static_cast<std::size_t>(C) + 1, 0.0);
    } catch (const std::bad_alloc&) {
        return finish(-1);
    }

    gather_standards(*calibration, scale.scheme, standards.get());
    if (decompose_rows(*standards, *rows, response.data()) != 0) {
        store_no_trial(C, sample);
        return finish(-1);
    }
    plan_background(*local_background, scale, background.get());
    return finish(fit_prepared(*rows, C, response.data(), *background, sample, best_gain, outcome));
}

}  // namespace fit

int calc_activity(records::AssaySample* sample, const records::Calibration* calibration,
                  const records::Spectrum* local_background, const RoiList* rois, int channel_count,
                  float* best_gain, float* gain_spectrum, int compression) {
    fit::SearchOutcome outcome{};
    return fit::fit_sample(sample, calibration, local_background, rois, channel_count, best_gain, gain_spectrum,
                           compression, &outcome);
}

}  // namespace lsq
