// The gain tracked along the run: the Poisson columns of every held row are
// written once the track over all the points' profiles is known.
#include <memory>
#include <vector>

#include "assay/run_steps.h"
#include "lsq/gain_profile.h"

namespace assay {

// Writes the detail rows that were held back because their Poisson columns depend on all points at
// once. The profiles of the points that fitted go to lsq::track_gain together by pointer, and the
// optional smooth fits are finished as one set. A second pass then joins each held row to its
// remaining columns in the order the rows were held. Text gathers in the writer's details_text and
// goes out in blocks; a last short block stays there. finish_smoothed_rows does the same for the
// smooth columns alone.
void finish_tracked_rows(PointWriter* w) {
    std::vector<lsq::ProfileFit*> fits;
    fits.reserve(w->held_fits.size());
    for (const auto& held : w->held_fits)
        if (held->result == 0) fits.push_back(&held->profile);
    // The track itself is not read afterwards: the rows take their values from the held profiles,
    // which were passed by pointer.
    lsq::GainTrack track;
    if (lsq::track_gain(fits, w->options->track_step, &track) != 0) {
        warn(&w->options->warnings, w->options->details_path,
             "too little memory to track the gain; the Poisson columns hold each point's own profile fit");
    }
    if (w->context->smooth) {
        std::vector<lsq::SmoothFit*> smoothed;
        for (const auto& held : w->held_fits) smoothed.push_back(&held->smooth);
        lsq::smooth_finish(smoothed);
    }
    // The held row text already has the columns before track_from, so just the rest are formatted
    // here.
    const std::vector<DetailsColumn> poisson_columns(w->columns.begin() + static_cast<std::ptrdiff_t>(w->track_from),
                                                     w->columns.end());
    // One job serves all rows; every field set in the loop must be set on each pass, or a row
    // would show the one before.
    auto job = std::make_unique<EvaluationJob>();
    for (std::size_t i = 0; i < w->held_rows.size(); ++i) {
        PointWriter::HeldFit& held = *w->held_fits[i];
        job->result = held.result;
        job->profile = held.profile;
        job->smooth = held.smooth;
        if (held.result == 0)
            poisson_from_profile(held.profile, &job->poisson);
        else
            job->poisson = held.poisson;
        w->details_text += w->held_rows[i];
        w->details_text += details_row(poisson_columns, *job);
        // Written out once 65536 bytes have gathered; a failed write is remembered and the loop
        // goes on.
        if (w->details_text.size() >= (1u << 16)) {
            if (!write_output(w->details, w->details_text.data(), w->details_text.size())) w->write_failed = true;
            w->details_text.clear();
        }
    }
    w->held_rows.clear();
    w->held_fits.clear();
}

void finish_smoothed_rows(PointWriter* w) {
    std::vector<lsq::SmoothFit*> smoothed;
    for (lsq::SmoothFit& fit : w->held_smooth) smoothed.push_back(&fit);
    lsq::smooth_finish(smoothed);
    const std::vector<DetailsColumn> columns(w->columns.begin() + static_cast<std::ptrdiff_t>(w->smooth_from),
                                             w->columns.end());
    auto job = std::make_unique<EvaluationJob>();
    for (std::size_t i = 0; i < w->held_rows.size(); ++i) {
        job->smooth = w->held_smooth[i];
        w->details_text += w->held_rows[i];
        w->details_text += details_row(columns, *job);
        if (w->details_text.size() >= (1u << 16)) {
            if (!write_output(w->details, w->details_text.data(), w->details_text.size())) w->write_failed = true;
            w->details_text.clear();
        }
    }
    w->held_rows.clear();
    w->held_smooth.clear();
}

}  // namespace assay
