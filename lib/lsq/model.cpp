// The fitted model of one sample: the evaluation's final pass laid out on
// every channel of its fitted scale. After the evaluation it runs the same
// steps (compression, decomposition, gain correction) on all
// channels, so at the rows it shows exactly what the fit used.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>

#include "lsq/fit_steps.h"
#include "lsq/gain_point.h"
#include "lsq/lsq.h"

namespace lsq {

namespace fit {

int lay_out_model(const records::Calibration& calibration, const records::Spectrum& local_background,
                  const Scale& scale, const records::AssaySample& original, const records::AssaySample& evaluated,
                  const FinalPass& final_pass, FittedModel* model) {
    std::unique_ptr<records::Calibration> working;
    std::unique_ptr<Standards> standards;
    try {
        working = std::make_unique<records::Calibration>();
        standards = std::make_unique<Standards>();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    const int C = final_pass.selected_count;
    const int W = scale.W;
    model->channel_count = W;
    model->component_count = C;
    for (int i = 0; i < C; ++i) model->component_slot[i] = final_pass.selected[i];
    for (int i = 0; i < final_pass.merged.count && i < ROI_LIST_CAPACITY; ++i) {
        model->regions.roi[i].start = fit::compress_bound(scale.scheme, final_pass.merged.roi[i].start);
        model->regions.roi[i].end = fit::compress_bound(scale.scheme, final_pass.merged.roi[i].end);
    }
    model->regions.count = std::max(final_pass.merged.count, 0);
    model->gain = evaluated.gain;
    // Without an accepted trial the gain is the one the evaluation started with.
    model->gain_factor =
        final_pass.search.accepted ? final_pass.search.best_factor : static_cast<double>(evaluated.gain);
    const int count = std::min(calibration.component_count, records::MAX_COMPONENTS);
    for (int k = 0; k < count; ++k) {
        model->activity[k] = evaluated.activity[k];
        model->sd[k] = evaluated.sd[k];
    }
    model->qfit = evaluated.qfit;
    for (int i = 0; i < C; ++i) model->coefficient[i] = final_pass.search.solution[i];

    build_working_calibration(calibration, final_pass.selected, C, working.get());
    fit::gather_standards(*working, scale.scheme, standards.get());
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int ch = 0; ch < W; ++ch) {
        if (fit::decompose_channel(*standards, ch, &model->response[0][ch], records::SPECTRUM_CHANNELS) != 0)
            for (int j = 0; j < C; ++j) model->response[j][ch] = nan;
        for (int j = 0; j < C; ++j) model->component[j][ch] = model->response[j][ch] * model->coefficient[j];
    }

    const fit::SampleScales scales = fit::sample_scales(original, local_background.live_time);
    int32_t counts[records::SPECTRUM_CHANNELS];
    std::copy(local_background.channel, local_background.channel + records::SPECTRUM_CHANNELS, counts);
    fit::compress_counts(scale.scheme, counts);
    for (int ch = 0; ch < W; ++ch) model->background[ch] = static_cast<double>(counts[ch]) * scales.T;
    std::copy(original.spectrum.channel, original.spectrum.channel + records::SPECTRUM_CHANNELS, counts);
    fit::compress_counts(scale.scheme, counts);
    for (int ch = 0; ch < W; ++ch)
        model->observed[ch] = static_cast<double>(gain_point(0.0, model->gain_factor, counts, W, ch));
    return 0;
}

}  // namespace fit

}  // namespace lsq
