// What a method knows of its detector beyond the method file: the energy
// scale in a file beside it, and whether the survey's spectra are explained
// by its standards at all.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>

#include "assay/assay.h"

namespace assay {

std::string energy_scale_path(const std::string& method_file) { return method_file + ".energy"; }

bool read_energy_scale(const std::string& method_file, EnergyScale* scale, std::string* problem) {
    problem->clear();
    const std::string path = energy_scale_path(method_file);
    scan::TextInput text;
    scan::LoadFailure failure;
    if (!scan::load_text_file(path, &text, scan::METHOD_FILE_LIMIT, &failure)) {
        // No scale beside the method is the common case, not a problem.
        if (!(failure.status == scan::LOAD_CANNOT_OPEN && failure.error_number == ENOENT))
            *problem = path + ": " + scan::load_failure_text(failure);
        return false;
    }
    EnergyScale read;
    bool offset = false, slope = false;
    std::string word;
    while (scan::read_word(&text, &word)) {
        if (word[0] == '#') {  // a comment runs to the end of its line
            while (text.pos < text.text.size() && text.text[text.pos] != '\n') ++text.pos;
            continue;
        }
        if (word == "offset_kev") {
            offset = scan::read_double(&text, &read.offset_kev);
        } else if (word == "kev_per_channel") {
            slope = scan::read_double(&text, &read.kev_per_channel);
        } else if (word == "origin") {
            if (!scan::read_word(&text, &read.origin)) read.origin.clear();
        } else if (word == "fwhm_662_kev") {
            if (!scan::read_double(&text, &read.fwhm_662_kev)) read.fwhm_662_kev = 0.0;
        }
        // other keys are for other readers
    }
    if (!offset || !slope || !std::isfinite(read.offset_kev) || !std::isfinite(read.kev_per_channel) ||
        read.kev_per_channel <= 0.0) {
        *problem = path + ": needs offset_kev and a positive kev_per_channel";
        return false;
    }
    *scale = read;
    return true;
}

std::string energy_scale_text(const EnergyScale& scale, const std::string& method_file) {
    std::string out = "# energy scale of the standards of " + method_file +
                      ": E = offset_kev + kev_per_channel * channel (keV, channels 0 to 1023)\n";
    append_format(&out, "offset_kev %.6g\nkev_per_channel %.7g\n", scale.offset_kev, scale.kev_per_channel);
    if (!scale.origin.empty()) out += "origin " + scale.origin + "\n";
    if (scale.fwhm_662_kev > 0.0) append_format(&out, "fwhm_662_kev %.4g\n", scale.fwhm_662_kev);
    return out;
}

double channel_energy(const EnergyScale& scale, double channel) {
    return scale.offset_kev + scale.kev_per_channel * channel;
}

double energy_channel(const EnergyScale& scale, double kev) {
    return (kev - scale.offset_kev) / scale.kev_per_channel;
}

double fit_ratio(const AssaySample& sample, const Calibration& calibration) {
    // The channel pairs the fit uses: those of every region of a component.
    bool used[SPECTRUM_CHANNELS / 2] = {};
    const int count = calibration.component_count;
    for (int k = 0; k < count && k < MAX_COMPONENTS; ++k) {
        const RoiList& list = calibration.component[k].roi_list;
        for (int r = 0; r < list.count && r < ROI_LIST_CAPACITY; ++r) {
            const int start = list.roi[r].start < 0 ? 0 : list.roi[r].start;
            const int end = list.roi[r].end > SPECTRUM_CHANNELS - 1 ? SPECTRUM_CHANNELS - 1 : list.roi[r].end;
            for (int c = start; c <= end; ++c) used[c / 2] = true;
        }
    }
    double roots = 0.0;
    int pairs = 0;
    for (int p = 0; p < SPECTRUM_CHANNELS / 2; ++p) {
        if (!used[p]) continue;
        const double counts = static_cast<double>(sample.spectrum.channel[2 * p]) +
                              static_cast<double>(sample.spectrum.channel[2 * p + 1]);
        roots += std::sqrt(counts < 1.0 ? 1.0 : counts);
        ++pairs;
    }
    if (pairs == 0 || !std::isfinite(sample.qfit)) return std::nan("");
    return static_cast<double>(sample.qfit) / (roots / pairs);
}

// The fit ratio above which a point does not fit the method: MISFIT_RATIO
// times the larger of 1 and the worst ratio of the method's own standards
// evaluated as samples (measured pads give about 1, a model's none).
double misfit_threshold(Calibration* calibration, Spectrum* local_background,
                        const float unit_divisor[MAX_COMPONENTS], const std::string& method) {
    // A model's standards carry no counting noise and only the model's
    // shape: how far a measured spectrum is from them tells of the model more
    // than of the detector, so only the gain is judged.
    EnergyScale scale;
    std::string problem;
    if (read_energy_scale(method, &scale, &problem) && scale.origin == "model")
        return std::numeric_limits<double>::infinity();
    double reference = 1.0;
    for (int k = 0; k < calibration->component_count; ++k) {
        const Spectrum& standard = calibration->component[k].standard;
        if (standard.live_time == 0) continue;
        auto sample = std::make_unique<AssaySample>();
        sample->weightF = 1.0f;
        sample->spectrum = standard;
        float dose_rate = 0.0f;
        DoseCalibration dose{};
        if (evaluate_sample(sample.get(), calibration, local_background, unit_divisor, &dose, &dose_rate) != 0)
            continue;
        const double ratio = fit_ratio(*sample, *calibration);
        if (ratio > reference) reference = ratio;
    }
    return MISFIT_RATIO * reference;
}

}  // namespace assay
