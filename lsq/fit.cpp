// The activity fit: per-channel responses of the components from the
// standards, then a two-pass gain search fitting the sample's net counts in
// the region channels as a weighted combination of those responses.
//
// Everything is read through private copies and all work storage belongs to
// the call, so several fits may run on different threads at once. The
// storage is sized to what the call uses (rows x components rather than
// channels x channels); no result depends on that.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "lsq/gain_point.h"
#include "lsq/lsq.h"

namespace lsq {

namespace {

using assay::AssaySample;
using assay::Calibration;
using assay::Spectrum;

// Residual variance that any real trial beats; also the qfit of a fit that
// accepted no trial.
constexpr double NO_RESIDUAL = 6e12;
constexpr int TRIALS_PER_PASS = 50;
// The first pass spans these gain factors; the second spans one first-pass
// step on either side of the best gain found.
constexpr double FIRST_PASS_LOW = 0.94;
constexpr double FIRST_PASS_HIGH = 1.06;

enum class Scheme { none, graded, pairs };

void compress_counts(Scheme scheme, int32_t* channels) {
    if (scheme == Scheme::graded) reduce_spc_loi(channels);
    if (scheme == Scheme::pairs) reduce_spc_iva(channels);
}

int compress_bound(Scheme scheme, int bound) {
    if (scheme == Scheme::graded) return reduce_ch_loi(bound);
    if (scheme == Scheme::pairs) return reduce_ch_iva(bound);
    return bound;
}

// The counts of one spectrum at the row channels, after compression of a
// private copy.
void gather_rows(const Spectrum& spectrum, Scheme scheme, const std::vector<int>& row_channel,
                 double* out, std::ptrdiff_t stride) {
    int32_t copy[assay::SPECTRUM_CHANNELS];
    std::copy(spectrum.channel, spectrum.channel + assay::SPECTRUM_CHANNELS, copy);
    compress_counts(scheme, copy);
    for (std::size_t r = 0; r < row_channel.size(); ++r)
        out[static_cast<std::ptrdiff_t>(r) * stride] = static_cast<double>(copy[row_channel[r]]);
}

Matrix vector_of(double* data, int length) { return Matrix{1, length, data}; }

}  // namespace

int calc_activity(AssaySample* sample, const Calibration* calibration, const Spectrum* local_background,
                  const RoiList* rois, int channel_count, float* best_gain, float* gain_spectrum,
                  int compression) {
    // Beyond the records' channels nothing can be read or filled safely.
    if (channel_count > assay::SPECTRUM_CHANNELS) return -1;

    // Every outcome below ends by filling gain_spectrum from the caller's
    // uncompressed sample with the gain that *best_gain holds by then.
    auto finish = [&](int result) {
        gain(0.0, static_cast<double>(*best_gain), &sample->spectrum, gain_spectrum, channel_count);
        return result;
    };

    // More components than the result block holds, or a negative count, is
    // refused before anything is written.
    const int count = calibration->component_count;
    if (count < 0 || count > assay::MAX_COMPONENTS) return finish(-1);

    // Private copy of the regions; a list longer than its ten slots is refused.
    RoiList list = *rois;
    if (list.count > ROI_LIST_CAPACITY) return finish(-1);
    const int region_count = std::max(list.count, 0);

    Scheme scheme = Scheme::none;
    int W = channel_count;
    if (channel_count == assay::SPECTRUM_CHANNELS) {
        if (compression == 1) {
            scheme = Scheme::graded;
            W = 282;
        } else if (compression == 2) {
            scheme = Scheme::pairs;
            W = 512;
        }
    }
    for (int i = 0; i < region_count; ++i) {
        list.roi[i].start = compress_bound(scheme, list.roi[i].start);
        list.roi[i].end = compress_bound(scheme, list.roi[i].end);
    }

    // A region must lie inside the fitted channels; the first that does not
    // fails the fit with the sample untouched.
    int P = 0;
    for (int i = 0; i < region_count; ++i) {
        const Roi& roi = list.roi[i];
        if (roi.start < 0 || roi.end < roi.start || roi.end > W - 1) return finish(-1);
        P += roi.end - roi.start + 1;
    }
    // Overlapping regions can give more rows than fitted channels; the fit is
    // defined for at most one row per channel.
    if (P > W) return finish(-1);

    // Work storage, one block of doubles cut into the pieces below.
    const int points = std::max(P, count);  // longest vector a solve sees
    std::vector<int> row_channel;
    std::vector<double> block;
    try {
        row_channel.resize(static_cast<std::size_t>(P));
        const std::size_t doubles = static_cast<std::size_t>(P) * count * 2  // standards, backgrounds
                                    + static_cast<std::size_t>(count) * 8     // ratios, vectors of count
                                    + static_cast<std::size_t>(count) * count * 2  // composition, normal
                                    + static_cast<std::size_t>(count) * P          // response
                                    + static_cast<std::size_t>(count) * points     // weighted design
                                    + static_cast<std::size_t>(points) * 2         // net counts, weights
                                    + static_cast<std::size_t>(P) * 2;             // scaled local background
        block.assign(doubles + 1, 0.0);  // never empty, so every piece has an address
    } catch (const std::bad_alloc&) {
        return finish(-1);
    }
    double* next = block.data();
    auto take = [&next](std::size_t n) {
        double* piece = next;
        next += n;
        return piece;
    };
    const std::size_t C = static_cast<std::size_t>(count);
    const std::size_t R = static_cast<std::size_t>(P);
    double* standard_counts = take(R * C);
    double* background_counts = take(R * C);
    double* live_ratio = take(C);
    Matrix composition{count, count, take(C * C)};
    Matrix response{count, P, take(C * R)};
    Matrix normal_work{count, count, take(C * C)};
    Matrix decomposition = vector_of(take(C), count);
    Matrix fit_solution = vector_of(take(C), count);
    Matrix net_counts = vector_of(take(static_cast<std::size_t>(points)), points);
    Matrix channel_weight = vector_of(take(static_cast<std::size_t>(points)), points);
    Matrix design_work{count, points, take(C * static_cast<std::size_t>(points))};
    Matrix decomposition_pivot = vector_of(take(C), count);
    Matrix trial_pivot = vector_of(take(C), count);
    double* best_solution = take(C);
    double* best_deviation = take(C);
    double* background_times_t = take(R);
    double* background_times_tt = take(R);

    // Rows: the regions in list order, each from its start to its end.
    {
        int r = 0;
        for (int i = 0; i < region_count; ++i)
            for (int ch = list.roi[i].start; ch <= list.roi[i].end; ++ch) row_channel[r++] = ch;
    }

    // Standards: counts at the rows, live-time ratios and the composition
    // K[j][c] = activity j of standard c x its scaled live time.
    for (int c = 0; c < count; ++c) {
        const assay::Component& component = calibration->component[c];
        gather_rows(component.standard, scheme, row_channel, standard_counts + c, count);
        gather_rows(component.background, scheme, row_channel, background_counts + c, count);
        live_ratio[c] = static_cast<double>(component.standard.live_time) /
                        static_cast<double>(component.background.live_time);
        const double scaled_time = static_cast<double>(component.standard_weight) *
                                   static_cast<double>(component.standard.live_time) / 1000;
        for (int j = 0; j < count; ++j)
            composition.data[j * composition.cols + c] =
                static_cast<double>(component.standard_activity[j]) * scaled_time;
    }

    // Decomposition: the response of every component in each row.
    for (int r = 0; r < P; ++r) {
        for (int c = 0; c < count; ++c) {
            const double s = standard_counts[r * count + c];
            const double b = background_counts[r * count + c];
            const double q = live_ratio[c];
            net_counts.data[c] = s - q * b;
            const double variance = s + (q * q) * b;
            channel_weight.data[c] = variance == 0.0 ? 1.0 : 1 / variance;
        }
        double unused_variance = 0.0;
        if (lst_sqr(count, count, &net_counts, &channel_weight, &composition, &decomposition, &normal_work,
                    &design_work, &decomposition_pivot, &unused_variance) != 0) {
            for (int j = 0; j < count; ++j) {
                sample->activity[j] = 0.0f;
                sample->sd[j] = 0.0f;
            }
            sample->qfit = static_cast<float>(NO_RESIDUAL);
            return finish(-1);
        }
        for (int j = 0; j < count; ++j) response.data[j * response.cols + r] = decomposition.data[j];
    }

    // Time scales of the sample: U turns coefficients into activities, T
    // scales the local background to the sample's live time.
    const double live = static_cast<double>(sample->spectrum.live_time);
    const double U = static_cast<double>(sample->weightF) * live / 1000;
    const double T = live / static_cast<double>(local_background->live_time);
    const double TT = T * T;
    gather_rows(*local_background, scheme, row_channel, background_times_t, 1);
    for (int r = 0; r < P; ++r) {
        const double L = background_times_t[r];
        background_times_t[r] = L * T;
        background_times_tt[r] = L * TT;
    }

    // The sample on the fitted scale, which every trial re-bins.
    Spectrum fitted = sample->spectrum;
    compress_counts(scheme, fitted.channel);

    double best_residual = NO_RESIDUAL;
    bool accepted = false;
    bool failed = false;
    const double first_step = (FIRST_PASS_HIGH - FIRST_PASS_LOW) / TRIALS_PER_PASS;
    for (int pass = 0; pass < 2 && !failed; ++pass) {
        double lo = FIRST_PASS_LOW;
        double step = first_step;
        if (pass == 1) {
            // Centred on the stored single-precision best gain, not on the
            // double trial value: the fit jumps where a row's source channel
            // changes, so the difference shows in the results.
            const double centre = static_cast<double>(*best_gain);
            lo = centre - first_step;
            const double hi = centre + first_step;
            step = (hi - lo) / TRIALS_PER_PASS;
        }
        for (int k = 0; k < TRIALS_PER_PASS; ++k) {
            const double g = k * step + lo;
            // Only the row channels of the corrected sample are read, so only
            // they are computed.
            for (int r = 0; r < P; ++r) {
                const double Z = static_cast<double>(gain_point(0.0, g, fitted.channel, W, row_channel[r]));
                net_counts.data[r] = Z - background_times_t[r];
                const double v = background_times_tt[r] + Z;
                channel_weight.data[r] = v < 1 ? 0.0 : 1 / std::sqrt(v);
            }
            double s2 = 0.0;
            if (lst_sqr(count, P, &net_counts, &channel_weight, &response, &fit_solution, &normal_work,
                        &design_work, &trial_pivot, &s2) != 0) {
                failed = true;
                break;
            }
            // Strictly smaller: earlier trials win ties, and not-a-number
            // never wins.
            if (s2 < best_residual) {
                *best_gain = static_cast<float>(g);
                for (int j = 0; j < count; ++j) {
                    best_deviation[j] = normal_work.data[j * normal_work.cols + j];
                    best_solution[j] = fit_solution.data[j];
                }
                best_residual = s2;
                accepted = true;
            }
        }
    }

    if (failed && !accepted) {
        for (int j = 0; j < count; ++j) {
            sample->activity[j] = 0.0f;
            sample->sd[j] = 0.0f;
        }
        sample->qfit = static_cast<float>(NO_RESIDUAL);
        return finish(-1);
    }
    for (int j = 0; j < count; ++j) {
        sample->activity[j] = static_cast<float>(best_solution[j] / U);
        sample->sd[j] = static_cast<float>(best_deviation[j] / U);
    }
    sample->qfit = static_cast<float>(best_residual);
    return finish(failed ? -1 : 0);
}

}  // namespace lsq
