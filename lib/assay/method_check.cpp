// Whether a method file, as read, can evaluate anything at all. Method files
// that end early are read as far as they go and are kept; what is refused
// here could never give a result, so a run that meets it stops before any
// output is touched rather than replace a good result file with nan lines.
#include <cctype>
#include <string>

#include "assay/assay.h"

namespace assay {

namespace {

// A label word made of a number only: what a spectrum file (or another file
// of numbers) gives where a method file names its components.
bool is_number_word(const char* word) {
    bool digit = false;
    for (const char* p = word; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (std::isdigit(c)) {
            digit = true;
        } else if (c != '+' && c != '-' && c != '.' && c != 'e' && c != 'E') {
            return false;
        }
    }
    return digit;
}

bool has_counts(const Spectrum& spectrum) {
    for (int32_t count : spectrum.channel)
        if (count > 0) return true;
    return false;
}

}  // namespace

std::string method_refusal(const Calibration& calibration, const LabelTable& labels, bool complete) {
    const int count = calibration.component_count;
    if (count < 1 || count > MAX_COMPONENTS) return "";
    // Every name a number: a file of numbers (a spectrum file, say) read as
    // a method. One real name among them is a method file, however garbled.
    bool all_numbers = true;
    for (int k = 0; k < count && all_numbers; ++k) all_numbers = is_number_word(labels.label[k].name);
    if (all_numbers)
        return std::string("is not a method file: numbers ('") + labels.label[0].name +
               "' ...) stand where it names its components (a spectrum file named as the method?)";
    // A region with no channel in the spectrum: on a method file read to its
    // end this is a method written for other channels (or in keV), and every
    // fit would fail on it.
    for (int k = 0; k < count && complete; ++k) {
        const RoiList& list = calibration.component[k].roi_list;
        for (int r = 0; r < list.count && r < ROI_LIST_CAPACITY; ++r) {
            const Roi& roi = list.roi[r];
            if (roi.start <= SPECTRUM_CHANNELS - 1 && roi.end >= 0) continue;
            std::string problem;
            append_format(&problem,
                          "region %d of component %s (channels %d to %d) lies wholly outside the spectrum's "
                          "channels 0 to %d (the method file gives regions in thirds of a channel)",
                          r + 1, labels.label[k].name, roi.start, roi.end, SPECTRUM_CHANNELS - 1);
            return problem;
        }
    }
    // A method that states the contents of its standards fits with them: when
    // not one of them can be used, no point can be fitted. A method without
    // any contents is a counting method (count rates and dose rate) and runs.
    bool contents = false, usable = false;
    for (int k = 0; k < count; ++k) {
        const Component& component = calibration.component[k];
        for (int j = 0; j < count; ++j)
            if (component.standard_activity[j] != 0.0f) contents = true;
        if (component.standard.live_time > 0 && has_counts(component.standard)) usable = true;
    }
    if (complete && contents && !usable)
        return "none of its standards can be used (each is missing, cannot be opened, or has no live time or "
               "counts)";
    return "";
}

}  // namespace assay
