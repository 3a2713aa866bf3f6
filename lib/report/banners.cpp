// The banners at the head of the page: what the reader must know before any
// figure, each with what to do.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "lsq/lsq.h"
#include "report/report_page.h"
#include "scan/scan.h"

namespace report {

namespace {

// Points whose fit ratio is measured for the misfit banner, spread evenly.
constexpr std::size_t RATIO_SAMPLE = 200;

// The two times of a spectrum file, in microseconds.
bool file_times(const std::string& path, uint64_t* live, uint64_t* real) {
    // Only the first two numbers of the file are read, live time and then real time. A file that
    // can't be loaded within the size limit, or that lacks either number, gives false.
    scan::TextInput text;
    if (!scan::load_text_file(path, &text, scan::SPECTRUM_FILE_LIMIT)) return false;
    return scan::read_uint64(&text, live) && scan::read_uint64(&text, real);
}

std::string base_name(const std::string& path) {
    // Everything after the last slash is kept: "sums/p7.spe" gives "p7.spe", and a path without a
    // slash comes back whole.
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The sums count every detector file as one second while the files state
// other times (to the nearest second): the sum's time is below what its
// own two detector files state.
std::string times_banner(const Survey& survey) {
    // The first point stands for the whole run. Its base name is looked up under det1 and det2,
    // and if any of the three files can't be read there is no banner rather than a guess.
    if (survey.points.empty()) return "";
    const Point& p = survey.points.front();
    const std::string name = base_name(p.name);
    uint64_t live1 = 0, real1 = 0, live2 = 0, real2 = 0, sum_live = 0, sum_real = 0;
    if (!file_times("det1/" + name, &live1, &real1) || !file_times("det2/" + name, &live2, &real2) ||
        !file_times(p.name, &sum_live, &sum_real))
        return "";
    // Microseconds that round to one second: 500000 up to 1499999. When both detector files lie in
    // this range, counting each as one second is right and nothing is said.
    const auto one_second = [](uint64_t t) { return t >= 500000 && t < 1500000; };
    if (one_second(live1) && one_second(live2)) return "";
    // With 5000000 in each detector file and 2000000 in the sum, 2000000 is below 10000000 and the
    // banner appears. A sum that reaches the files' total passes.
    if (sum_live >= live1 + live2) return "";
    char text[512];
    std::snprintf(text, sizeof text,
                  "The detector files state their own times (det1/%s: %.0f s live) but the sums count every file as "
                  "one second (sum live time %.0f s), so every concentration, count rate and dose rate is off by "
                  "that factor: run Tesmoconvertor_v2 --times measured, then corvane, and write this report again.",
                  name.c_str(), static_cast<double>(live1) / 1e6, static_cast<double>(sum_live) / 1e6);
    return text;
}

std::string model_banner(const Survey& survey) {
    // Either sign is enough: the origin stated with the energy scale, or a method title that
    // begins with "model_calibration". The rfind from position 0 tests the start of the title
    // only, so the same word later in it does not count.
    const bool model = (survey.has_energy && survey.energy.origin == "model") ||
                       survey.method_title.rfind("model_calibration", 0) == 0;
    if (!model) return "";
    std::string text = "The method " + survey.method_file +
                       " is a model calibration: its standards come from a detector model (a 3\"x3\" NaI crystal";
    // The energy scale is optional. Without it the sentence closes straight after the crystal, and
    // the width at 662 keV is added only when it is above zero.
    if (survey.has_energy) {
        char scale[160];
        std::snprintf(scale, sizeof scale, ", E = %.4g + %.5g x channel keV", survey.energy.offset_kev,
                      survey.energy.kev_per_channel);
        text += scale;
        if (survey.energy.fwhm_662_kev > 0.0) {
            std::snprintf(scale, sizeof scale, ", %.0f keV FWHM at 662 keV", survey.energy.fwhm_662_kev);
            text += scale;
        }
    }
    text += "), not from measured pads. Take the concentrations as estimates until the detector is calibrated on "
            "pads (method-build PADS.csv).";
    return text;
}

// Joins two signs of a wrong method: points whose gain search ended at its edge, counted over the
// whole run, and points whose fit ratio is above the threshold, measured on a sample because each
// one has its spectra read again.
std::string misfit_banner(const Survey& survey, RunCalibration* run) {
    std::size_t fitted = 0, edge = 0;
    for (const Point& p : survey.points) {
        // Failed fits count in neither number, so the edge share is a share of the fitted points
        // only, and a run without any leaves before the division further down.
        if (p.fit_failed) continue;
        ++fitted;
        edge += p.gain_at_edge;
    }
    if (fitted == 0) return "";
    // The fit ratio of points spread over the run, against the standards' own.
    std::size_t far = 0, measured = 0;
    const double threshold = assay::misfit_threshold(&run->calibration, &run->local_background, run->unit_divisor,
                                                     survey.method_file);
    // Without a finite threshold no ratio is measured, far_share stays 0 and the edge share alone
    // decides.
    if (std::isfinite(threshold)) {
        // Whole-number division, held to at least 1: 150 points give step 1 and all are visited,
        // 1000 points give step 5 and 200 are visited. Just under a multiple the sample is larger,
        // 399 points still giving step 1.
        const std::size_t step = std::max<std::size_t>(1, survey.points.size() / RATIO_SAMPLE);
        for (std::size_t i = 0; i < survey.points.size(); i += step) {
            const Point& p = survey.points[i];
            // Edge points are already counted in full above. Leaving them out here makes far_share
            // a share of the remaining points, as the sum below needs.
            if (p.fit_failed || p.gain_at_edge) continue;
            auto sample = std::make_unique<records::AssaySample>();
            bool damaged = false;
            std::string error;
            if (accumulate_point(".", p, sample.get(), &damaged, &error) != 0) continue;
            // accumulate_point gathers the spectrum without evaluating it, so the fit figure the
            // survey holds for this point is put in before fit_ratio reads the sample.
            sample->qfit = static_cast<float>(p.qfit);
            ++measured;
            far += assay::fit_ratio(*sample, run->calibration) > threshold;
        }
    }
    // The share of points off either way, the ratio's from those measured.
    const double edge_share = static_cast<double>(edge) / static_cast<double>(fitted);
    const double far_share = measured == 0 ? 0.0 : static_cast<double>(far) / static_cast<double>(measured);
    // The banner needs more than half of the points off. With 40 of 100 at the edge and a fifth of
    // the measured others far off, 0.4 + 0.6 x 0.2 = 0.52 and it is shown; with a tenth it is 0.46
    // and it is not.
    if (edge_share + (1.0 - edge_share) * far_share <= 0.5) return "";
    char text[600];
    std::snprintf(text, sizeof text,
                  "The method %s does not fit this detector: %zu of %zu fitted points ended with the gain at the edge "
                  "of the search (0.94 to 1.06)%s%.0f %% of the others fit more than %.1f times worse than counting "
                  "allows. Build a method for this detector (method-build from pads, or --model with its energy "
                  "scale) and evaluate again.",
                  survey.method_file.c_str(), edge, fitted, measured ? " and " : "; ", 100.0 * far_share,
                  assay::MISFIT_RATIO);
    return text;
}

}  // namespace

std::vector<std::string> page_banners(const Survey& survey, RunCalibration* run) {
    std::vector<std::string> banners;
    // The list is built before the loop starts, so all three run, in the order the page shows
    // them; an empty text means that there is nothing to tell.
    for (const std::string& b : {times_banner(survey), model_banner(survey), misfit_banner(survey, run)})
        if (!b.empty()) banners.push_back(b);
    return banners;
}

}  // namespace report
