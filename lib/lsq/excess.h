// A localised excess of counts over a fitted model: the largest one-sided
// excess of a window's counts over the model's mean among windows about the
// detector's resolution wide, with the look-elsewhere effect of the many
// windows taken into account. A line or a narrow continuum the method lacks
// shows here while it is lost in a deviance summed over the whole spectrum.
//
// Plain records and free functions; nothing here keeps state between calls.
#pragma once

namespace lsq {

struct ExcessScore {
    int windows = 0;         // windows looked at
    int first = -1;          // the most significant window's first channel, -1 when none
    double counts = 0.0;     // its counts
    double expected = 0.0;   // and the model's mean there
    double local_p = 1.0;    // P(N >= counts) for a Poisson N of that mean
    double p = 1.0;          // the chance of so small a local_p in any window for a model that fits
    double z = 0.0;          // p as a normal score (positive: an excess)
};

// Scans channels [0, n) of `counts` against `mean` (the model's mean of each
// channel) in blocks of width / 2 channels (the last one holds the rest),
// each window two neighbouring blocks (one block when there is only one); a
// window's mean is held at least `mean_floor`. A window's tail probability
// is the Poisson distribution's own (exact at any count). The look-elsewhere
// chance p is exact too for Poisson counts of the model's means: the chance
// that some window's tail is as small, summed forwards over the blocks'
// counts (neighbouring windows share a block). It ignores that the model was
// fitted to the same counts, which errs on the safe side.
ExcessScore excess_score(const double* counts, const double* mean, int n, int width, double mean_floor);

}  // namespace lsq

namespace lsq {

// An added line of the detector's resolution: the likelihood ratio of the
// span's counts fitted with the model's components and a Gaussian peak at
// some energy against the components alone, the activities refitted with it
// (so that the peak takes what a component would otherwise take up), at the
// best of every channel's energy; the look-elsewhere chance of so large a
// ratio anywhere from the upcrossings of the scan (Rice's formula for a
// Gaussian-shaped template, whose correlation length is its width).
struct PeakScore {
    int candidates = 0;      // centres looked at
    double centre = -1.0;    // the best one, on the calibration's channel scale; -1 when none
    double amplitude = 0.0;  // its fitted counts
    double local_z = 0.0;    // the signed root of the likelihood ratio there
    double p = 1.0;          // the chance of one as large anywhere for a model that fits
    double z = 0.0;          // p as a normal score
};

struct PeakScan {
    int n = 0;                         // channels of the span
    const double* counts = nullptr;    // n
    const double* fixed = nullptr;     // the model's fixed mean at each channel (the local background), n
    const double* response = nullptr;  // component j's mean per unit coefficient at j * n + i
    int components = 0;
    const double* start = nullptr;     // the components' coefficients to start from
    // Channel i spans [first + i * width, first + (i + 1) * width) of the
    // calibration's scale, where the resolution's full width at half
    // maximum is fwhm at channel `at` and grows as the root of the channel.
    double first = 0.0, width = 1.0, fwhm = 8.0, at = 110.0;
    double mean_floor = 1e-3;
};

PeakScore peak_score(const PeakScan& scan);

// The line of the resolution's width at a known centre (on the
// calibration's channel scale), the activities refitted with it: the signed
// root of the likelihood ratio against the components alone (negative when
// the fitted line's counts are), with no look-elsewhere; 0 when the centre
// lies outside the span or nothing can be fitted.
double line_z_at(const PeakScan& scan, double centre);

}  // namespace lsq
