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
