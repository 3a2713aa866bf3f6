// Noise reduction over a whole run: the run's spectra (on the fitted channel
// scale) decomposed into components by their noise-adjusted covariance, and
// every spectrum reconstructed from the leading ones; then the Poisson fit's
// model fitted to the reconstruction, with the reconstruction's covariance
// carried into the activities' sd.
//
// Two decompositions. NASVD: each spectrum scaled channel by channel by
// 1 / sqrt(mean spectrum), so that Poisson noise has unit variance in every
// channel, and the second moments of the scaled spectra decomposed. MNF:
// the noise covariance estimated from the differences of neighbouring
// spectra in run order, and the signal's second moments decomposed in the
// metric it gives (the generalised problem S v = l N v). In both the noise
// alone gives eigenvalues near 1; the components kept are those above the
// noise's edge (1 + sqrt(channels / spectra))^2 unless their number is given.
//
// The spectra are streamed: only channels x channels sums are kept. Plain
// records and free functions; nothing here keeps state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "lsq/gain_profile.h"
#include "records/records.h"

namespace lsq {

enum class SmoothMethod { nasvd, mnf };

// The sums of a first pass over a run's spectra.
struct SmoothAccumulator {
    SmoothMethod method = SmoothMethod::nasvd;
    int channels = 0;
    std::size_t spectra = 0;
    std::vector<double> sum;     // channels
    std::vector<double> second;  // channels x channels, lower triangle: sum of x x^T
    std::vector<double> difference;  // the same of the neighbours' differences (MNF)
    std::vector<double> previous;
    // Spectra waiting for the next block update, column by column.
    std::vector<double> block, block_difference;
    int pending = 0, pending_difference = 0;
};

// Starts the sums for spectra of `channels` fitted channels (-1 when memory
// is short).
int smooth_start(SmoothMethod method, int channels, SmoothAccumulator* sums);
// Adds the next spectrum of the run order (`channels` counts).
void smooth_add(SmoothAccumulator* sums, const int32_t* counts);

// The sums of the spectra of `whole` that are not in `part` (a subset of
// them, started alike): the run without one fold of its points. -1 when the
// two were started differently or memory is short.
int smooth_complement(const SmoothAccumulator& whole, const SmoothAccumulator& part, SmoothAccumulator* out);

// The components of a run.
struct SmoothComponents {
    SmoothMethod method = SmoothMethod::nasvd;
    int channels = 0;
    std::size_t spectra = 0;
    std::vector<double> mean;         // the mean spectrum, channels
    std::vector<double> eigenvalues;  // descending, one per channel that ever counted
    double noise_edge = 0.0;          // where the eigenvalues of noise alone end
    int chosen = 0;                   // N, the components kept
    bool given = false;               // N was given rather than chosen
    // The reconstruction x' = left (right^T x), each channels x N, column n
    // at n * channels.
    std::vector<double> left, right;
};

// Decomposes the sums; `components` > 0 keeps that many (at most the
// channels that counted), 0 chooses them from the noise edge. Not ok when
// fewer than two spectra counted or the decomposition fails.
records::Status smooth_decompose(const SmoothAccumulator& sums, int components, SmoothComponents* out);

// The reconstruction of `counts` (channels values) into `smoothed`.
void smooth_reconstruct(const SmoothComponents& components, const int32_t* counts, double* smoothed);

// The Poisson fit's model fitted to a reconstructed spectrum at the
// profile's gain.
struct SmoothFit {
    int32_t result = -1;  // 0, or -1 when not fitted (the profile fit was not)
    // By calibration slot, analysis units: the activities and their sd as
    // written (after smooth_finish, the smoothed fit with its share of the
    // residual fit).
    float activity[records::MAX_COMPONENTS] = {};
    float sd[records::MAX_COMPONENTS] = {};
    // The fit of the reconstruction alone and its sd from the counts, the
    // model and the gain; the fit of the residual x - x' (the raw fit less
    // the smoothed one) with its counting variance and its covariance with
    // the smoothed fit's; and one point's estimate of the squared error the
    // components miss (the residual fit's square beyond its counting
    // variance): over many points their mean is the components' share.
    double reconstructed[records::MAX_COMPONENTS] = {};
    float sd_counting[records::MAX_COMPONENTS] = {};
    double residual[records::MAX_COMPONENTS] = {};
    double residual_variance[records::MAX_COMPONENTS] = {};
    double cross[records::MAX_COMPONENTS] = {};
    double bias_square[records::MAX_COMPONENTS] = {};
    double gain = 0.0;
};

// Fits the reconstruction of `counts` (the sample's counts on the fitted
// scale) with `model` (the profile fit's model at its peak) by weighted least
// squares with the rows' variance at the profile's optimum as weights: a
// linear map of the reconstruction, and so of the counts. The sd are those
// of that map applied to the counts' Poisson covariance (their means taken
// from the reconstruction), plus the model's own variance and the gain's
// through the activities' slope along it.
int smooth_fit(const SmoothComponents& components, const int32_t* counts, const ProfileModel& model,
               const ProfileFit& profile, SmoothFit* out);

// The components are estimated from the run itself, so a weak signal (eU's
// variation, at low counts) is partly missed and each reconstruction lacks
// it: an error the counting variance does not hold, which the residual fit
// sees beside its own noise. The mean of bias_square over a fitted point and
// the SMOOTH_NEIGHBOURS fitted points either side of it in run order (fewer
// at the run's ends), shrunk towards the run's mean by how far such local
// means spread beyond their own noise, is that error's mean square B there.
// Each point's activity becomes reconstructed + w residual with
// w = (B - C) / (B + R) (within 0 .. 1), the least mean square error between
// the smoothed fit (w = 0) and the raw one (w = 1), and its sd that error's
// root: sqrt(sd_counting^2 + 2 w C + w^2 R + (1 - w)^2 B). `fits` in run
// order; fits not fitted are passed over. When memory is too short for the
// neighbours' sums, B is the run's mean.
inline constexpr std::size_t SMOOTH_NEIGHBOURS = 50;
void smooth_finish(const std::vector<SmoothFit*>& fits);

}  // namespace lsq
