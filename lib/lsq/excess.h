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
    double p = 1.0;          // the chance of so large an excess in any window for a model that fits
    double z = 0.0;          // p as a normal score (positive: an excess)
};

// Scans windows of `width` channels, starting every width / 2 channels, over
// channels [0, n) of `counts` against `mean` (the model's mean of each
// channel; a window's mean is held at least `mean_floor`). A window's
// tail probability is the Poisson distribution's own (exact at any count);
// the windows together by Sidak's bound over their number, which for
// overlapping windows errs on the safe side (p at least the true chance).
ExcessScore excess_score(const double* counts, const double* mean, int n, int width, double mean_floor);

}  // namespace lsq
