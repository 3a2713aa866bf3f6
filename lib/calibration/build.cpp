// method-build: the method file, its standards beside it and its energy
// scale, from calibration pads or a detector model, with the checks printed
// on stdout.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>

#include <CLI/CLI.hpp>

#include "assay/assay.h"
#include "calibration/calibration.h"
#include "cli/cli.h"
#include "lsq/lsq.h"
#include "scan/scan.h"
#include "spectrum_import/spectrum_import.h"
#include "survey/physics.h"
#include "tables/text.h"

namespace calibration {

namespace {

// Builds a method file from measured pads or from a detector model, then proves it by reading it
// back. Options become Settings; either source fills a Draft (what the method text states) and
// Standards (the spectra, with the contents they must give back). Regions and divisors come next,
// then pads are lined up on the energy scale by the fit's own gain search and checked for counts.
// The spectra are written first, then the method, and closure_check evaluates the written files.
// Steps return 0 to go on or an exit status already reported on stderr, so callers just pass it
// up.
constexpr const char* TOOL = "method-build";
// A pad needs this many counts in the window of the component it is richest
// in: three per cent of counting error.
constexpr double MIN_WINDOW_COUNTS = 1000.0;
// Pads found within one first-pass gain step of the scale are kept as measured.
constexpr double GAIN_TOLERANCE = 0.0024;
// Live time of a model's standards and local background; below the 2^32
// microseconds corvane reads.
constexpr uint64_t MODEL_LIVE_US = 4000000000ull;

const cli::ProgramInfo PROGRAM{
    "method-build", "1.0",
    "method-build writes a method file for a detector of one's own, with its standards beside it in the\n"
    "system's format and its energy scale, from calibration pads or from a detector model.",
    "method-build PADS.csv -o METHOD.mtd [--background FILE] [--local-background FILE] [--template METHOD]\n"
    "                    [--energy OFFSET,KEV_PER_CH | --like SPECTRUM] [--fit-range LOW,HIGH]\n"
    "       method-build --model -o METHOD.mtd (--energy OFFSET,KEV_PER_CH | --like SPECTRUM)\n"
    "                    [--resolution FWHM_AT_662] [--local-background FILE] [--template METHOD]\n"
    "                    [--fit-range LOW,HIGH]",
    "Pads:\n"
    "  PADS.csv             read: header spectrum,K,U,Th (one column per component, named as the\n"
    "                       method's labels, values in the label's unit; optional <name>_sd\n"
    "                       columns), one row per pad; spectrum files (the system's format, SPE or\n"
    "                       N42) are named relative to the table's folder\n"
    "  --background FILE    the background pad's row: its contents are taken off every pad\n"
    "\n"
    "Written:\n"
    "  METHOD.mtd           the method file, which corvane reads as it is\n"
    "  METHOD_<label>.spc, METHOD_background.spc, METHOD_local_bg.spc\n"
    "                       its standards, named in it as the method's own name is given (run\n"
    "                       method-build in the folder corvane runs in)\n"
    "  METHOD.mtd.energy    the energy scale of the standards (keV), which corvane's reading of\n"
    "                       the method never sees\n"
    "\n"
    "Console:\n"
    "  stdout: the energy scale, the regions, each pad's gain and counts in the windows, the\n"
    "  composition matrix's condition number and the closure check (each pad evaluated with the\n"
    "  new method against its own contents).\n"
    "\n"
    "Exit status:\n"
    "  0                    the method was written and every pad gave its contents back\n"
    "  2                    one line on stderr: a file cannot be read or written, the pads cannot\n"
    "                       separate the components (the pad is named), or the closure failed\n"};

// An empty string means the option was not given; the steps test for that and not for a separate
// flag.
struct Options {
    std::string pads_csv;
    std::string output;
    std::string background;
    std::string local_background;
    std::string template_method;
    std::string energy;
    std::string like;
    std::string resolution;
    std::string fit_range;
    bool model = false;
};

int fail(const std::string& file, const std::string& problem) { return cli::fail(TOOL, file, problem); }
// For problems without a file of their own, or whose text names the file already, as the errors of
// read_pad_spectrum do.
int fail_line(const std::string& line) {
    std::fprintf(stderr, "%s: %s\n", TOOL, line.c_str());
    return ERROR_EXIT;
}

// At any length: a sentence around the number is never cut off.
std::string format(const char* fmt, double value) {
    // A background pad that holds 0 of a component gives a correction of -0.0. It compares equal
    // to 0.0, so the sign is dropped here before it reaches the method file.
    if (value == 0.0) value = 0.0;  // never "-0"
    std::string text;
    tables::append_format(&text, fmt, value);
    return text;
}

// A method being put together.
struct Draft {
    // Index k is one slot throughout: label k, column k of activity, region row k and standard k
    // belong together. Slots past the last label keep their zeros and are written as such.
    std::string title;
    std::vector<std::string> labels, units;
    double activity[MAX_COMPONENTS][MAX_COMPONENTS] = {};  // [standard][component], as the file states them
    // Minus the background pad's contents, so that activity plus correction is the net content;
    // all 0 for a model or when no background pad is given.
    double correction[MAX_COMPONENTS] = {};
    // Pairs of first and last, so entries 0 and 1 are the first region and 2 and 3 the second. A
    // pair of zeros means no region.
    int region[MAX_COMPONENTS][2 * MAX_COMPONENTS] = {};  // in thirds of a channel, as the file states them
    double divisor[MAX_COMPONENTS] = {};
    // Detection and limit are filled from a template alone; without one they are written as 0.
    double detection[MAX_COMPONENTS] = {};
    double limit[MAX_COMPONENTS] = {};
    std::string background_file;  // empty: none
    std::vector<std::string> standard_file;
    std::string local_background_file;  // empty: none
};

// The format is read by position, so the order of the blocks and the number of values in a row
// must stay as they are. Every numeric block is written for all MAX_COMPONENTS slots, however few
// labels there are. The file names in the draft must be set before this is called, which
// write_method does.
std::string method_text(const Draft& d) {
    std::string t = d.title + "\n";
    // The label list ends at the line break after the blank after the last unit.
    for (std::size_t k = 0; k < d.labels.size(); ++k) t += d.labels[k] + " " + d.units[k] + " ";
    t += "\n\n";
    for (int c = 0; c < MAX_COMPONENTS; ++c) {
        for (int j = 0; j < MAX_COMPONENTS; ++j) t += format(j == 0 ? "%.6g" : " %.6g", d.activity[c][j]);
        t += "\n";
    }
    for (int j = 0; j < MAX_COMPONENTS; ++j) t += format(j == 0 ? "%.6g" : " %.6g", d.correction[j]);
    t += "\n";
    for (int c = 0; c < MAX_COMPONENTS; ++c) {
        for (int r = 0; r < 2 * MAX_COMPONENTS; ++r) {
            if (r > 0) t += ' ';
            t += std::to_string(d.region[c][r]);
        }
        t += "\n";
    }
    // The three rows have the same form, one value per slot, and are told apart by their order
    // alone.
    for (const double* row : {d.divisor, d.detection, d.limit}) {
        for (int j = 0; j < MAX_COMPONENTS; ++j) t += format(j == 0 ? "%.6g" : " %.6g", row[j]);
        t += "\n";
    }
    t += "0 0 0\n";
    // A file entry is \"1#\" and the name, or a lone 0 when there is none. The standards and the
    // local background below follow the same rule.
    t += d.background_file.empty() ? "0\n" : "1#" + d.background_file + "\n";
    for (int c = 0; c < MAX_COMPONENTS; ++c)
        t += c < static_cast<int>(d.standard_file.size()) ? "1#" + d.standard_file[c] + "\n" : "0\n";
    t += d.local_background_file.empty() ? "0\n" : "1#" + d.local_background_file + "\n";
    return t;
}

// The counts must not be negative: the change to unsigned would turn -1 into 4294967295. Both
// makers of new counts here, counted and rebinned, give values from 0 up for rates that are not
// negative.
std::string spectrum_text(uint64_t live_us, uint64_t real_us, const std::vector<int32_t>& counts) {
    spectrum_import::ImportedSpectrum s;
    s.live_time_us = live_us;
    s.real_time_us = real_us;
    std::vector<uint32_t> c(counts.begin(), counts.end());
    return spectrum_import::spectrum_file_text(s, c);
}

// The place is checked before the content is written, so an unusable path is reported with its own
// reason. Both failures name the path.
int write_output(const std::string& path, const std::string& content) {
    std::string problem;
    if (const std::string place = cli::output_place_problem(path); !place.empty()) return fail(path, place);
    if (cli::write_whole_file(path, content, true, &problem) != 0) return fail(path, problem);
    return 0;
}

// "OFFSET,KEV_PER_CHANNEL".
bool parse_energy(const std::string& text, assay::EnergyScale* scale) {
    const std::size_t comma = text.find(',');
    if (comma == std::string::npos) return false;
    char* end = nullptr;
    // Just the first comma splits. In \"1,2,3\" the second part is \"2,3\", where strtod stops at
    // the comma, and the text is refused for what is left over.
    const std::string a = text.substr(0, comma), b = text.substr(comma + 1);
    const double offset = std::strtod(a.c_str(), &end);
    if (a.empty() || *end != '\0') return false;
    const double slope = std::strtod(b.c_str(), &end);
    // The slope test is written as a negation so that NaN fails it too. The scale is assigned
    // after all the tests, so a refused text leaves it as it was.
    if (b.empty() || *end != '\0' || !(slope > 0.0) || !std::isfinite(offset) || !std::isfinite(slope)) return false;
    scale->offset_kev = offset;
    scale->kev_per_channel = slope;
    return true;
}

// The first region of component k (channels), for the window counts.
void window_channels(const Draft& d, int k, int* first, int* last) {
    *first = std::max(0, d.region[k][0] / 3);
    *last = std::min(CHANNELS - 1, d.region[k][1] / 3);
}

// Both ends are counted. The sum is kept in double, where adding up to 1024 values of 32 bits
// cannot overflow; a first channel above the last gives 0.
double window_counts(const std::vector<int32_t>& counts, int first, int last) {
    double sum = 0.0;
    for (int c = first; c <= last; ++c) sum += counts[static_cast<std::size_t>(c)];
    return sum;
}

// Regions from energies: each component's usual window first (its count
// rate), the fitted range added to the first component's.
int regions_from_energies(const assay::EnergyScale& scale, const Window& fit_range, Draft* d) {
    // Called when there is no template. The energies come from usual_window, so a label it does
    // not know ends the build here.
    for (std::size_t k = 0; k < d->labels.size(); ++k) {
        Window w{};
        if (!usual_window(d->labels[k], &w))
            return fail_line("component " + d->labels[k] +
                             " has no usual energy window (K, U, Th, Cs do); give its regions with --template");
        const double lo = assay::energy_channel(scale, w.low_kev), hi = assay::energy_channel(scale, w.high_kev);
        // A window that sticks out is refused, not clipped: part of a peak would give a region
        // that no longer stands for the component.
        if (lo < 0.0 || hi > CHANNELS - 1)
            return fail_line("the " + d->labels[k] + " window (" + format("%.0f", w.low_kev) + " to " +
                             format("%.0f", w.high_kev) + " keV) does not lie inside the 1024 channels of this "
                             "energy scale");
        // Thirds keep part of the fraction. Channel 456.67 becomes 1370 thirds, while the
        // whole-channel reading elsewhere, 1370 / 3, gives 456.
        d->region[k][0] = static_cast<int>(std::lround(3.0 * lo));
        d->region[k][1] = static_cast<int>(std::lround(3.0 * hi));
    }
    // Unlike the windows, the fitted range is clipped to the channels there are, since it may well
    // reach past the end of a detector's scale.
    const double lo = std::max(0.0, assay::energy_channel(scale, fit_range.low_kev));
    const double hi = std::min(CHANNELS - 1.0, assay::energy_channel(scale, fit_range.high_kev));
    // Entries 2 and 3 are the second region of slot 0. The first region must stay the component's
    // own window, because window_channels takes its counts from there.
    d->region[0][2] = static_cast<int>(std::lround(3.0 * lo));
    d->region[0][3] = static_cast<int>(std::lround(3.0 * hi));
    return 0;
}

// The template's regions, limits, divisors and units, by label (or slot).
struct Template {
    // Filled by read_template from a method file or by model_reference from the detector model, so
    // that line_up_pads can work with either. It is large, which is why it is held on the heap.
    records::Calibration calibration{};
    records::LabelTable labels{};
    float unit_divisor[MAX_COMPONENTS] = {};
    records::Spectrum local_background{};
};

int read_template(const std::string& path, Template* t) {
    std::string console, echo;
    bool opened = false;
    std::vector<assay::Warning> warnings;
    // The reader's warnings and console text go into locals and are not printed. What decides is
    // whether the file opened and whether method_refusal returns a reason.
    assay::Warnings channel{assay::collect_warning, &warnings};
    assay::read_calibration_text(path, &t->calibration, &t->labels, t->unit_divisor, &t->local_background,
                                 &console, &echo, &channel, &opened);
    if (!opened) return fail(path, "cannot open the template method file");
    const std::string refusal = assay::method_refusal(t->calibration, t->labels, true);
    if (!refusal.empty()) return fail(path, refusal);
    return 0;
}

void apply_template(const Template& t, Draft* d) {
    for (std::size_t k = 0; k < d->labels.size(); ++k) {
        // A label the template lacks falls back to the slot with the same number. If the template
        // has the labels U, K and the draft K, U, then K takes slot 1 and U takes slot 0 by name.
        int slot = static_cast<int>(k);
        for (int s = 0; s < t.calibration.component_count; ++s)
            if (d->labels[k] == t.labels.label[s].name) slot = s;
        const records::RoiList& list = t.calibration.component[slot].roi_list;
        for (int r = 0; r < MAX_COMPONENTS; ++r) {
            // The template holds whole channels and the draft thirds, so a start of 450 becomes
            // 1350 and divides back to 450 exactly. Pairs past the template's count are set to 0,
            // which marks the end for print_scale_and_regions.
            d->region[k][2 * r] = r < list.count ? 3 * list.roi[r].start : 0;
            d->region[k][2 * r + 1] = r < list.count ? 3 * list.roi[r].end : 0;
        }
        d->divisor[k] = t.unit_divisor[slot];
        d->detection[k] = t.calibration.detection_limit[slot];
        d->limit[k] = t.calibration.activity_limit[slot];
        // The template's unit replaces the default one, so d->units must already have an entry for
        // each label when this runs; build fills it just before.
        if (t.labels.label[slot].unit[0] != '\0') d->units[k] = t.labels.label[slot].unit;
    }
}

// The unit written after a label unless a template states another. An unknown label still gets a
// word, because the label list is made of pairs of label and unit.
std::string default_unit(const std::string& label) {
    if (label == "K") return "%";
    if (label == "U" || label == "Th") return "ppm";
    if (label == "Cs") return "Bq/kg";
    return "unit";
}

// A model's standards and local background, per unit and second on the
// scale, into a Calibration (slots in label order: K, U, Th).
struct Model {
    // A copy of the crystal, so that a resolution given by the user changes this model and not the
    // shared constant.
    survey::Crystal crystal = survey::NAI_3X3;
    std::unique_ptr<survey::DetectorModel> detector = std::make_unique<survey::DetectorModel>();
    std::vector<double> channel[3];  // K, U, Th: counts per second per unit
    std::vector<double> cosmic;      // counts per second
};

void build_model(const assay::EnergyScale& scale, double resolution, Model* m) {
    // Must come before build_detector_model, which is handed the crystal. A resolution of 0 means
    // none was given and keeps the crystal's own.
    if (resolution > 0.0) m->crystal.resolution_662 = resolution;
    survey::build_detector_model(m->crystal, m->detector.get());
    // The order must match the labels K, U, Th and the amounts in standards_from_model and
    // model_reference, which pick the channels by index alone.
    const int sources[3] = {survey::SRC_K, survey::SRC_U, survey::SRC_TH};
    for (int k = 0; k < 3; ++k)
        m->channel[k] = survey::expected_channels_on_scale(*m->detector, sources[k], scale.offset_kev,
                                                           scale.kev_per_channel);
    m->cosmic = survey::expected_channels_on_scale(*m->detector, survey::SRC_COSMIC, scale.offset_kev,
                                                   scale.kev_per_channel);
}

// Expected counts without any random scatter. A rate of 0.002 per second and unit with amount 100
// over 4000 s (MODEL_LIVE_US) gives 0.002 x 100 x 4000 = 800 counts.
std::vector<int32_t> counted(const std::vector<double>& per_second, double amount, uint64_t live_us) {
    std::vector<int32_t> out(CHANNELS, 0);
    const double seconds = static_cast<double>(live_us) / 1e6;
    for (int c = 0; c < CHANNELS; ++c) {
        const double v = std::round(per_second[static_cast<std::size_t>(c)] * amount * seconds);
        // Held at the largest int32 first, since converting a double beyond that range is
        // undefined in C++.
        out[static_cast<std::size_t>(c)] = v > 2147483647.0 ? 2147483647 : static_cast<int32_t>(v);
    }
    return out;
}

// The gain that lines `counts` up with `reference`'s standards, by the fit's
// own search; false when the fit fails.
bool fitted_gain(const std::vector<int32_t>& counts, uint64_t live_us, records::Calibration* reference,
                 records::Spectrum* local_background, float* gain, bool* at_edge) {
    // Runs a full evaluation as for a sample and keeps just the gain and its edge flag. On failure
    // neither output is touched, so the caller's starting values stand.
    auto sample = std::make_unique<records::AssaySample>();
    sample->weightF = 1.0f;
    // The spectrum record holds whole seconds, as read_sample stores them, so the fraction of a
    // second is cut off here too.
    sample->spectrum.live_time = live_us / 1000000;
    sample->spectrum.real_time = live_us / 1000000;
    std::copy(counts.begin(), counts.end(), sample->spectrum.channel);
    // The divisors are left at 0 and the dose results dropped, because the activities of this fit
    // are not used.
    float unit_divisor[MAX_COMPONENTS] = {};
    assay::DoseCalibration dose{};
    float dose_rate = 0.0f;
    if (assay::evaluate_sample(sample.get(), reference, local_background, unit_divisor, &dose, &dose_rate) != 0)
        return false;
    *gain = sample->gain;
    *at_edge = sample->gain_at_search_edge != 0;
    return true;
}

// The counts re-binned by gain factor g as the fit re-bins a sample, in
// whole counts.
std::vector<int32_t> rebinned(const std::vector<int32_t>& counts, float g) {
    // The live time does not change with the gain, so the caller replaces the counts and nothing
    // else.
    auto spectrum = std::make_unique<records::Spectrum>();
    std::copy(counts.begin(), counts.end(), spectrum->channel);
    std::vector<float> corrected(CHANNELS);
    lsq::gain(0.0, static_cast<double>(g), spectrum.get(), corrected.data(), CHANNELS);
    std::vector<int32_t> out(CHANNELS);
    for (int c = 0; c < CHANNELS; ++c) {
        const double v = std::round(static_cast<double>(corrected[static_cast<std::size_t>(c)]));
        // Re-binning is done in float and may end below 0 in a channel; a count cannot, so such a
        // channel becomes 0.
        out[static_cast<std::size_t>(c)] = v < 0.0 ? 0 : static_cast<int32_t>(v);
    }
    return out;
}

// Names of the standards beside the method: METHOD_<what>.spc.
std::string beside(const std::string& output, const std::string& what) {
    std::string stem = output;
    const std::size_t slash = stem.rfind('/');
    const std::size_t dot = stem.rfind('.');
    // A dot cuts the name only when it stands after the last slash. \"out/my.v2.mtd\" gives
    // \"out/my.v2\", while \"run.1/method\" has its dot in the folder and stays whole.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) stem.resize(dot);
    std::string safe;
    // Labels come from the pads' table and may hold a slash or a blank. Each such character
    // becomes an underscore, so \"Th/U\" ends in \"_Th_U.spc\" and stays in the method's folder.
    for (char c : what) safe += std::isalnum(static_cast<unsigned char>(c)) || c == '_' ? c : '_';
    return stem + "_" + safe + ".spc";
}

// Each pad evaluated with the method as corvane reads it, against the
// standards' background: its own contents within its sd.
int closure_check(const std::string& method, const std::vector<std::string>& names,
                  const std::vector<std::vector<double>>& expected, const std::vector<std::vector<double>>& content_sd,
                  const std::vector<std::string>& standard_files, bool* passed) {
    auto t = std::make_unique<Template>();
    std::string console, echo;
    bool opened = false, complete = false;
    std::vector<assay::Warning> warnings;
    assay::Warnings channel{assay::collect_warning, &warnings};
    // The file is read from disk and not taken from the draft, so the check also covers the text
    // layout, the rounding to six digits and the names of the standards.
    assay::read_calibration_text(method, &t->calibration, &t->labels, t->unit_divisor, &t->local_background,
                                 &console, &echo, &channel, &opened, &complete);
    // For a file the tool has just written, a single warning is already a failure, and the first
    // one is given as the reason.
    if (!opened || !complete || !warnings.empty())
        return fail(method, warnings.empty() ? "cannot be read back as a method file" : warnings[0].problem);
    const int n = t->calibration.component_count;
    // Pads are measured where their background is: it is their local background.
    auto background = std::make_unique<records::Spectrum>(t->calibration.component[0].background);
    *passed = true;
    std::printf("closure: each pad evaluated with %s (its background as the local background)\n", method.c_str());
    for (std::size_t p = 0; p < standard_files.size(); ++p) {
        auto sample = std::make_unique<records::AssaySample>();
        if (assay::read_sample(standard_files[p], sample.get(), &channel) != 1)
            return fail(standard_files[p], "cannot be read back");
        // The contents are per unit of weight; a weight of 1 makes the result comparable with the
        // expected contents directly.
        sample->weightF = 1.0f;
        assay::DoseCalibration dose{};
        float dose_rate = 0.0f;
        const int result = assay::evaluate_sample(sample.get(), &t->calibration, background.get(), t->unit_divisor,
                                                  &dose, &dose_rate);
        std::string line = "  " + names[p] + ":";
        bool ok = result == 0;
        for (int k = 0; k < n; ++k) {
            const double got = sample->activity[k], sd = sample->sd[k];
            const double want = expected[p][static_cast<std::size_t>(k)];
            // The fit's and the table's errors add as squares, plus a thousandth of the content
            // for rounding. With sd 3, content sd 4 and a content of 2000 the room is 5 + 2 = 7.
            // Around a content of 0 the added part is still 0.001, so a model with content sd 0 is
            // not held to an exact match.
            const double allowed = std::sqrt(sd * sd + content_sd[p][static_cast<std::size_t>(k)] *
                                                           content_sd[p][static_cast<std::size_t>(k)]) +
                                   1e-3 * std::max(1.0, std::fabs(want));
            // A result that is not a number fails as well, since its comparison is false.
            const bool within = result == 0 && std::fabs(got - want) <= allowed;
            ok = ok && within;
            line += " " + std::string(t->labels.label[k].name) + " " + format("%.4g", got) + " +- " +
                    format("%.2g", sd) + " (" + format("%.4g", want) + (within ? ")" : ", off)");
        }
        line += format("; gain %.4f", sample->gain);
        std::printf("%s%s\n", line.c_str(), ok ? "" : "  FAILED");
        // The loop goes on so that every pad gets its line. The return value tells of files that
        // cannot be read; a pad that is off is told through *passed alone.
        if (!ok) *passed = false;
    }
    return 0;
}

// What the options give before any spectrum is read: the energy scale (when
// known), the model's resolution, the fitted range and the template.
struct Settings {
    // The scale holds meaning only while has_scale is true. It is set by the first source that has
    // one: --energy or --like, then the template's scale file, then the first pad spectrum that
    // states one.
    assay::EnergyScale scale;
    bool has_scale = false;
    double resolution = 0.0;  // relative FWHM at 662 keV; 0: the crystal's own
    Window fit_range = FIT_RANGE;
    std::unique_ptr<Template> tmpl;  // null: none
};

// A spectrum written beside the method as it was read (or modelled).
struct Stored {
    // An absent background is marked by present, not by empty counts; write_method tests it before
    // it names a file.
    std::vector<int32_t> counts;
    uint64_t live_us = 0, real_us = 0;
    bool present = false;
};

// The standards in slot order with what each must give back, and the two
// backgrounds.
struct Standards {
    // The vectors run in parallel, one entry per standard, and the index is also its slot in the
    // method. Expected contents are net of the background pad and stay in the label's unit, even
    // where the file holds them times a divisor.
    std::vector<std::string> names;
    std::vector<std::vector<int32_t>> counts;
    std::vector<uint64_t> live_us, real_us;
    std::vector<std::vector<double>> expected, expected_sd;
    Stored background, local;
};

// The one place where these vectors grow, which keeps them the same length.
void add_standard(Standards* st, const std::string& name, const std::vector<int32_t>& counts, uint64_t live_us,
                  uint64_t real_us, const std::vector<double>& expected, const std::vector<double>& expected_sd) {
    st->names.push_back(name);
    st->counts.push_back(counts);
    st->live_us.push_back(live_us);
    st->real_us.push_back(real_us);
    st->expected.push_back(expected);
    st->expected_sd.push_back(expected_sd);
}

// The pads and the model exclude each other. Checked before any file is opened, so a wrong call
// costs nothing.
int check_modes(const Options& o) {
    if (o.output.empty()) return fail_line("no method file to write (-o METHOD.mtd)");
    if (!o.model && o.pads_csv.empty()) return fail_line("give the pads' table PADS.csv, or --model");
    if (o.model && !o.pads_csv.empty()) return fail_line("--model builds without pads; give one of them");
    return 0;
}

// The energy scale given, or taken from a spectrum.
int given_scale(const Options& o, Settings* s) {
    // Giving both options is refused in run_tool, so no choice between them is hidden here.
    if (!o.energy.empty()) {
        if (!parse_energy(o.energy, &s->scale))
            return fail_line("--energy '" + o.energy + "': give OFFSET,KEV_PER_CHANNEL (keV, a positive slope)");
        s->has_scale = true;
    } else if (!o.like.empty()) {
        PadSpectrum like;
        std::string error;
        if (read_pad_spectrum(o.like, &like, &error) != 0) return fail_line(error);
        // The spectrum was named for its scale alone, so one that states none is an error; a pad
        // without a scale is not.
        if (!like.has_energy) return fail(o.like, "states no energy calibration (an SPE or N42 file does)");
        s->scale.offset_kev = like.offset_kev;
        s->scale.kev_per_channel = like.kev_per_channel;
        s->has_scale = true;
    }
    return 0;
}

// "46" keV or "7%" of 662 keV, as a relative FWHM.
int parse_resolution(const Options& o, Settings* s) {
    if (o.resolution.empty()) return 0;
    std::string text = o.resolution;
    const bool percent = !text.empty() && text.back() == '%';
    // The sign is taken off before strtod so that the whole of the rest must be a number: \"7%\"
    // becomes 7 and then 0.07, \"46\" becomes 46 / 662 = 0.0695.
    if (percent) text.pop_back();
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (text.empty() || *end != '\0' || !(v > 0.0) || !std::isfinite(v))
        return fail_line("--resolution '" + o.resolution + "': give the FWHM at 662 keV in keV (46) or per cent (7%)");
    s->resolution = percent ? v / 100.0 : v / 662.0;
    // Half of 662 is 331 keV, which still passes; a peak wider than that would have no usable
    // shape.
    if (s->resolution > 0.5) return fail_line("--resolution '" + o.resolution + "': wider than half the energy");
    return 0;
}

int parse_fit_range(const Options& o, Settings* s) {
    if (o.fit_range.empty()) return 0;
    // The pair has the same form as --energy, so that parser is reused: \"1300,2810\" arrives with
    // 1300 as offset and 2810 as slope. Its demand for a positive second number fits here as well.
    assay::EnergyScale parsed;
    if (!parse_energy(o.fit_range, &parsed) || !(parsed.kev_per_channel > parsed.offset_kev) ||
        parsed.offset_kev < 0.0)
        return fail_line("--fit-range '" + o.fit_range + "': give LOW,HIGH in keV, LOW below HIGH");
    s->fit_range = Window{parsed.offset_kev, parsed.kev_per_channel};
    return 0;
}

// The template, and its energy scale when none was given.
int load_template(const Options& o, Settings* s) {
    if (o.template_method.empty()) return 0;
    s->tmpl = std::make_unique<Template>();
    if (const int status = read_template(o.template_method, s->tmpl.get())) return status;
    // A scale from the options goes before the template's own. When the template has no readable
    // scale the reason is dropped and the build goes on, since its regions are already in
    // channels.
    if (!s->has_scale) {
        std::string problem;
        if (assay::read_energy_scale(o.template_method, &s->scale, &problem)) s->has_scale = true;
    }
    return 0;
}

// The template must come last, because it looks at whether the options have already given a scale.
int read_settings(const Options& o, Settings* s) {
    if (const int status = check_modes(o)) return status;
    if (const int status = given_scale(o, s)) return status;
    if (const int status = parse_resolution(o, s)) return status;
    if (const int status = parse_fit_range(o, s)) return status;
    return load_template(o, s);
}

// Read before the standards, so that standards_from_model can see whether it has to supply a local
// background itself.
int read_local_background(const Options& o, Standards* st) {
    if (o.local_background.empty()) return 0;
    PadSpectrum local;
    std::string error;
    if (read_pad_spectrum(o.local_background, &local, &error) != 0) return fail_line(error);
    st->local = Stored{local.counts, local.live_us, local.real_us, true};
    return 0;
}

// The model's standards, K, U and Th, and its cosmic background as the local
// one unless a local background was given.
int standards_from_model(const Settings& s, Draft* d, Standards* st) {
    // The model knows energies alone; without a scale there is no way to place its counts in
    // channels.
    if (!s.has_scale)
        return fail_line("--model needs the detector's energy scale: --energy OFFSET,KEV_PER_CHANNEL or --like "
                         "SPECTRUM");
    auto model = std::make_unique<Model>();
    build_model(s.scale, s.resolution, model.get());
    d->title = "model_calibration_NaI_3x3";
    d->labels = {"K", "U", "Th"};
    // Large contents, so that whole counts carry the model's shape.
    const double amount[3] = {100.0, 1000.0, 1000.0};
    for (int k = 0; k < 3; ++k) {
        // Each model standard holds one component and nothing else, so the composition is
        // diagonal: 100 for K in the first, 1000 for U in the second, 1000 for Th in the third.
        std::vector<double> row(3, 0.0);
        row[static_cast<std::size_t>(k)] = amount[k];
        add_standard(st, "model " + d->labels[static_cast<std::size_t>(k)],
                     counted(model->channel[k], amount[k], MODEL_LIVE_US), MODEL_LIVE_US, MODEL_LIVE_US, row,
                     std::vector<double>(3, 0.0));
    }
    // Cosmic counts are per second with no content to multiply by, hence the amount of 1. A
    // background the user gave is kept instead.
    if (!st->local.present) {
        // The cosmic and instrument background of the crystal.
        st->local = Stored{counted(model->cosmic, 1.0, MODEL_LIVE_US), MODEL_LIVE_US, MODEL_LIVE_US, true};
    }
    return 0;
}

// The table's rows split into the pads, the background pad's row and the
// local background's row (neither is a pad).
int sort_rows(const Options& o, const PadTable& table, const Pad** background, std::vector<const Pad*>* pads) {
    // A row matches by the name typed in the table, by its path from the table's folder, or as the
    // same file on disk under another name.
    const auto same = [&](const Pad& pad, const std::string& file) {
        // Without this an option that was not given would still be compared with every row.
        if (file.empty()) return false;
        // With an error code, equivalent answers false for a file that does not exist instead of
        // throwing.
        std::error_code ec;
        return pad.spectrum == file || pad.path == file || std::filesystem::equivalent(pad.path, file, ec);
    };
    for (const Pad& pad : table.pads) {
        if (same(pad, o.background)) *background = &pad;
        else if (!same(pad, o.local_background)) pads->push_back(&pad);
    }
    // Just the background pad must be a row, because its contents are needed. The local background
    // has none and may be a file outside the table.
    if (!o.background.empty() && *background == nullptr)
        return fail(o.pads_csv, "--background " + o.background + " names no row of the table");
    return 0;
}

// Gives \"K, U, Th\" for the messages.
std::string listed(const std::vector<std::string>& components) {
    std::string text;
    for (const std::string& c : components) text += (text.empty() ? "" : ", ") + c;
    return text;
}

// One standard per component, no more and no fewer.
int check_pad_count(const Options& o, const PadTable& table, std::size_t pads) {
    // The composition must be a square matrix. Four pads for three components are refused with
    // \"leave out 1 pad(s)\", not averaged or fitted.
    const std::size_t C = table.components.size();
    if (pads < C)
        return fail(o.pads_csv, std::to_string(pads) + " pads for " + std::to_string(C) + " components (" +
                                    listed(table.components) +
                                    "): the pads cannot separate them; each component needs a pad of its own");
    if (pads > C)
        return fail(o.pads_csv, std::to_string(pads) + " pads for " + std::to_string(C) + " components (" +
                                    listed(table.components) + "): the method holds one standard per component; "
                                    "leave out " + std::to_string(pads - C) + " pad(s)");
    return 0;
}

// The pads' spectra, the energy scale from the first that states one when
// none is known yet, and the background pad's spectrum.
int read_pad_spectra(const std::vector<const Pad*>& pads, const Pad* background, Settings* s,
                     std::vector<PadSpectrum>* spectra, Standards* st) {
    std::string error;
    // Sized once up front, so that spectrum p belongs to pad p and the references taken in the
    // loop stay valid.
    spectra->resize(pads.size());
    for (std::size_t p = 0; p < pads.size(); ++p) {
        PadSpectrum& spectrum = (*spectra)[p];
        if (read_pad_spectrum(pads[p]->path, &spectrum, &error) != 0) return fail_line(error);
        // The first stated scale holds for all pads. A later pad with another scale is not
        // converted by it; line_up_pads deals with the difference in gain.
        if (!s->has_scale && spectrum.has_energy) {
            s->scale.offset_kev = spectrum.offset_kev;
            s->scale.kev_per_channel = spectrum.kev_per_channel;
            s->has_scale = true;
        }
    }
    if (background != nullptr) {
        PadSpectrum b;
        if (read_pad_spectrum(background->path, &b, &error) != 0) return fail_line(error);
        st->background = Stored{b.counts, b.live_us, b.real_us, true};
    }
    return 0;
}

// Net contents: the pad's less the background pad's, as the method's
// correction gives them; each pad a standard, the contents as the table
// states them.
int net_contents(const PadTable& table, const std::vector<const Pad*>& pads, const Pad* background,
                 const std::vector<PadSpectrum>& spectra, Draft* d, Standards* st,
                 std::vector<std::vector<double>>* net) {
    const std::size_t C = table.components.size();
    for (std::size_t p = 0; p < pads.size(); ++p) {
        std::vector<double> row(C), sd(C);
        for (std::size_t k = 0; k < C; ++k) {
            const double bg = background != nullptr ? background->content[k] : 0.0;
            // A pad with 8 % K and a background pad with 1.5 % gives a net content of 6.5. The
            // draft gets 8 in activity and -1.5 in correction, which add up to the same.
            row[k] = pads[p]->content[k] - bg;
            const double bg_sd = background != nullptr ? background->content_sd[k] : 0.0;
            // The errors of a difference add as squares: 0.3 and 0.4 give 0.5.
            sd[k] = std::sqrt(pads[p]->content_sd[k] * pads[p]->content_sd[k] + bg_sd * bg_sd);
            // A net content of exactly 0 is allowed, as for a component the pad does not hold
            // beyond the background.
            if (row[k] < 0.0)
                return fail(pads[p]->spectrum, "holds less " + table.components[k] +
                                                   " than the background pad; the method cannot state that");
        }
        net->push_back(row);
        add_standard(st, pads[p]->spectrum, spectra[p].counts, spectra[p].live_us, spectra[p].real_us, row, sd);
        for (std::size_t k = 0; k < C; ++k) d->activity[p][k] = pads[p]->content[k];
    }
    if (background != nullptr)
        for (std::size_t k = 0; k < C; ++k) d->correction[k] = -background->content[k];
    return 0;
}

// The pads can separate the components only when their net contents are
// independent; the condition number says how well.
int check_composition(const Options& o, const PadTable& table, const std::vector<const Pad*>& pads,
                      const std::vector<std::vector<double>>& net) {
    const double condition = condition_number(net);
    // An infinite condition number means that one row of net contents follows from the others. A
    // high but finite one is printed below and not refused; judging it is left to the user.
    if (!std::isfinite(condition)) {
        // The list may come back empty, in which case a question mark stands in for the pad's
        // name.
        std::string named;
        for (int r : dependent_rows(net)) named += (named.empty() ? "" : ", ") + pads[static_cast<std::size_t>(r)]->spectrum;
        return fail(o.pads_csv, "the net contents of the pads form a singular matrix: pad " +
                                    (named.empty() ? std::string("?") : named) +
                                    " adds no component the others do not; the pads cannot separate " +
                                    listed(table.components));
    }
    std::printf("composition matrix (net contents, %zu pads x %zu components): condition number %.4g\n",
                pads.size(), table.components.size(), condition);
    return 0;
}

// The table's column order fixes the slots and its row order the standards. The pads are held as
// pointers into the table, so it must stay alive and unchanged until the last call here.
int standards_from_pads(const Options& o, Settings* s, Draft* d, Standards* st) {
    PadTable table;
    std::string error;
    if (read_pad_table(o.pads_csv, &table, &error) != 0) return fail_line(error);
    d->labels = table.components;
    d->title = "pads_calibration";
    const Pad* background = nullptr;
    std::vector<const Pad*> pads;
    if (const int status = sort_rows(o, table, &background, &pads)) return status;
    if (const int status = check_pad_count(o, table, pads.size())) return status;
    std::vector<PadSpectrum> spectra;
    if (const int status = read_pad_spectra(pads, background, s, &spectra, st)) return status;
    std::vector<std::vector<double>> net;
    if (const int status = net_contents(table, pads, background, spectra, d, st, &net)) return status;
    return check_composition(o, table, pads, net);
}

// Regions, limits, divisors: the template's, or from energies.
int regions_and_divisors(const Settings& s, Draft* d) {
    // A template settles all regions, so --fit-range has no effect together with one.
    if (s.tmpl) {
        apply_template(*s.tmpl, d);
        return 0;
    }
    if (!s.has_scale)
        return fail_line("no energy scale for the regions: give --energy OFFSET,KEV_PER_CHANNEL, --like SPECTRUM, "
                         "pads in SPE or N42, or --template METHOD");
    if (const int status = regions_from_energies(s.scale, s.fit_range, d)) return status;
    // A divisor of 1 leaves contents in the label's unit; the detection and activity limits stay 0
    // on this path.
    for (std::size_t k = 0; k < d->labels.size(); ++k) d->divisor[k] = 1.0;
    return 0;
}

// Contents stated in the label's unit; the file holds them times the divisor.
void contents_in_file_units(bool model, const Standards& st, Draft* d) {
    // Multiplies the draft in place, so it must run exactly once and after the divisors are set.
    // With a divisor of 10 a pad content of 8 is written as 80, while the expected content stays
    // 8.
    for (std::size_t p = 0; p < st.counts.size(); ++p)
        for (std::size_t k = 0; k < d->labels.size(); ++k) {
            // A template slot without a divisor holds 0, which counts as 1 here; multiplying by it
            // would wipe out the contents.
            const double divisor = d->divisor[k] != 0.0 ? d->divisor[k] : 1.0;
            // A model has put nothing in the draft's activity yet, so it is filled from the
            // expected contents. Pads have their gross contents there already and are scaled where
            // they stand.
            if (model) d->activity[p][k] = st.expected[p][k] * divisor;
            else if (divisor != 1.0) d->activity[p][k] *= divisor;
        }
    // The correction is added to the activities, so it must be in the same unit as they are. A
    // model has none.
    if (!model)
        for (std::size_t k = 0; k < d->labels.size(); ++k)
            if (d->divisor[k] != 0.0 && d->divisor[k] != 1.0) d->correction[k] *= d->divisor[k];
}

void print_scale_and_regions(const Settings& s, const Draft& d) {
    if (s.has_scale) {
        std::printf("energy scale: E = %.6g + %.7g x channel keV\n", s.scale.offset_kev, s.scale.kev_per_channel);
    } else {
        std::printf("energy scale: none known; the method's regions are the template's\n");
    }
    for (std::size_t k = 0; k < d.labels.size(); ++k) {
        std::string line = "regions of " + d.labels[k] + ":";
        for (int r = 0; r < MAX_COMPONENTS && !(d.region[k][2 * r] == 0 && d.region[k][2 * r + 1] == 0); ++r) {
            // Back from thirds to the whole channels they fall in.
            const int a = d.region[k][2 * r] / 3, b = d.region[k][2 * r + 1] / 3;
            // Appended piece by piece: GCC 12 misreads the concatenation here (-Wrestrict).
            line += ' ';
            line += std::to_string(a);
            line += '-';
            line += std::to_string(b);
            // The upper energy is taken at channel b + 1, the far edge of the last channel. With 0
            // + 3 x channel, channels 456-520 are shown as 1368-1563 keV.
            if (s.has_scale)
                line += format(" (%.0f", assay::channel_energy(s.scale, a)) +
                        format("-%.0f keV)", assay::channel_energy(s.scale, b + 1));
        }
        std::printf("%s\n", line.c_str());
    }
}

// A reference for lining the pads up when there is no template: the model's
// standards on the scale, with the usual windows and the fitted range.
void model_reference(const Settings& s, Template* reference) {
    // Uses the same resolution and scale as a build with --model would, which is why --resolution
    // also matters for pads when there is no template.
    Model m;
    build_model(s.scale, s.resolution, &m);
    reference->calibration.component_count = 3;
    const double amount[3] = {100.0, 1000.0, 1000.0};
    int slot = 0;
    for (const char* name : {"K", "U", "Th"}) {
        records::Component& c = reference->calibration.component[slot];
        c.standard_weight = 1.0f;
        // One content per standard is set, and the others stay 0 from the record's own start.
        c.standard_activity[slot] = static_cast<float>(amount[slot]);
        const std::vector<int32_t> counts = counted(m.channel[slot], amount[slot], MODEL_LIVE_US);
        std::copy(counts.begin(), counts.end(), c.standard.channel);
        // In whole seconds, 4000 here, unlike the microseconds in which the spectra are written.
        c.standard.live_time = c.standard.real_time = MODEL_LIVE_US / 1000000;
        Window w{};
        usual_window(name, &w);
        c.roi_list.count = 1;
        // The fit's record takes whole channels, cut down and not rounded, where the draft keeps
        // thirds.
        c.roi_list.roi[0] = records::Roi{static_cast<int32_t>(assay::energy_channel(s.scale, w.low_kev)),
                                         static_cast<int32_t>(assay::energy_channel(s.scale, w.high_kev))};
        ++slot;
    }
    const int lo = static_cast<int>(std::max(0.0, assay::energy_channel(s.scale, s.fit_range.low_kev)));
    const int hi = static_cast<int>(std::min(CHANNELS - 1.0, assay::energy_channel(s.scale, s.fit_range.high_kev)));
    // The count is raised to 2 because the loop has set it to 1. The fitted range is the second
    // region of slot 0, the same layout as in regions_from_energies.
    reference->calibration.component[0].roi_list.count = 2;
    reference->calibration.component[0].roi_list.roi[1] = records::Roi{lo, hi};
}

// Line the pads up on one scale with the fit's own gain search: against
// the template's standards, else against a model for the scale.
int line_up_pads(const Settings& s, Standards* st) {
    auto reference = std::make_unique<Template>();
    // A copy, because the steps below take the reference through pointers that are not const, and
    // the template in the settings must stay as read.
    if (s.tmpl) *reference = *s.tmpl;
    else model_reference(s, reference.get());
    // Needed once before the first fit, for the whole reference; the loop then uses it for every
    // pad.
    lsq::prepare_backgrounds(&reference->calibration, &reference->local_background, CHANNELS);
    for (std::size_t p = 0; p < st->counts.size(); ++p) {
        float g = 1.0f;
        bool edge = false;
        if (!fitted_gain(st->counts[p], st->live_us[p], &reference->calibration, &reference->local_background, &g,
                         &edge)) {
            // A failed fit does not end the build: the pad goes on as measured, and the window
            // counts and the closure check still judge it.
            std::printf("gain of pad %s: not found (the fit failed); kept as measured\n", st->names[p].c_str());
            continue;
        }
        // A gain at the end of the search range is where the search stopped and not a best value,
        // so re-binning by it would shift the pad by a wrong amount.
        if (edge)
            return fail(st->names[p], format("its gain against the scale ended at the edge of the search (%.4f): "
                                             "the pad is not on this energy scale",
                                             g));
        // Re-binning smears the counts a little, so it is done just when it gains something:
        // 1.0020 is kept as measured, 1.0030 is re-binned.
        const bool kept = std::fabs(static_cast<double>(g) - 1.0) <= GAIN_TOLERANCE;
        std::printf("gain of pad %s: %.4f%s\n", st->names[p].c_str(), static_cast<double>(g),
                    kept ? " (within one step of the scale: kept as measured)" : " (re-binned onto the scale)");
        if (!kept) st->counts[p] = rebinned(st->counts[p], g);
    }
    return 0;
}

// Runs after the lining up, so that the counts are those of the spectra that will be written.
void print_window_counts(const Draft& d, const Standards& st) {
    for (std::size_t p = 0; p < st.counts.size(); ++p) {
        std::string line = "counts of pad " + st.names[p] + " in the windows:";
        for (std::size_t k = 0; k < d.labels.size(); ++k) {
            int a = 0, b = 0;
            window_channels(d, static_cast<int>(k), &a, &b);
            line += " " + d.labels[k] + " " + format("%.0f", window_counts(st.counts[p], a, b));
        }
        std::printf("%s\n", line.c_str());
    }
}

// A pad too weak in the window of the component it is richest in (against
// the other pads) cannot carry that component.
int check_window_counts(const Draft& d, const Standards& st) {
    for (std::size_t p = 0; p < st.counts.size(); ++p) {
        std::size_t own = 0;
        // Starts below any share, so a pad whose shares are all 0 still gets a component, the
        // first one.
        double best = -1.0;
        for (std::size_t k = 0; k < d.labels.size(); ++k) {
            double top = 0.0;
            for (const auto& row : st.expected) top = std::max(top, row[k]);
            // Contents in different units cannot be compared, so each is taken relative to the
            // richest pad. With 6.5 % K of at most 6.5 and 2 ppm U of at most 50, the shares are 1
            // and 0.04, and the pad is judged in the K window.
            const double share = top > 0.0 ? st.expected[p][k] / top : 0.0;
            // A tie stays with the earlier component, because the comparison is strict.
            if (share > best) best = share, own = k;
        }
        int a = 0, b = 0;
        window_channels(d, static_cast<int>(own), &a, &b);
        const double counts = window_counts(st.counts[p], a, b);
        if (counts < MIN_WINDOW_COUNTS)
            return fail(st.names[p], format("holds %.0f counts in the ", counts) + d.labels[own] +
                                         format(" window, fewer than %.0f: measure it longer", MIN_WINDOW_COUNTS));
    }
    return 0;
}

// The standards beside the method, then the method and its scale; the
// standards' file names into *files.
int write_method(const Options& o, const Settings& s, const Standards& st, Draft* d, std::vector<std::string>* files) {
    for (std::size_t p = 0; p < st.counts.size(); ++p) {
        // The name comes from the slot: standard p is called after label p, whichever component
        // that pad is richest in.
        files->push_back(beside(o.output, d->labels[p]));
        if (const int status = write_output(files->back(), spectrum_text(st.live_us[p], st.real_us[p], st.counts[p])))
            return status;
    }
    // The draft must know all its file names before method_text is called below; a name set later
    // would be written as a lone 0.
    d->standard_file = *files;
    if (st.background.present) {
        d->background_file = beside(o.output, "background");
        if (const int status = write_output(d->background_file, spectrum_text(st.background.live_us,
                                                                              st.background.real_us,
                                                                              st.background.counts)))
            return status;
    }
    if (st.local.present) {
        d->local_background_file = beside(o.output, "local_bg");
        if (const int status = write_output(d->local_background_file,
                                            spectrum_text(st.local.live_us, st.local.real_us, st.local.counts)))
            return status;
    }
    // Written after the spectra it names, so a failure among those ends the build before this
    // method file is written.
    if (const int status = write_output(o.output, method_text(*d))) return status;
    if (s.has_scale) {
        // A copy, to which the origin is added, and for a model the peak width as well. A
        // resolution of 0.07 is stated as 662 x 0.07 = 46.34 keV.
        assay::EnergyScale written = s.scale;
        written.origin = o.model ? "model" : "pads";
        if (o.model)
            written.fwhm_662_kev = 662.0 * (s.resolution > 0.0 ? s.resolution : survey::NAI_3X3.resolution_662);
        if (const int status = write_output(assay::energy_scale_path(o.output),
                                            assay::energy_scale_text(written, o.output)))
            return status;
    }
    std::printf("wrote %s with %zu standards beside it\n", o.output.c_str(), files->size());
    return 0;
}

// The order matters: units before the template may replace them, divisors before the contents are
// scaled by them, lining up before the counts are checked, and the files written before the
// closure check reads them.
int build(const Options& o) {
    Settings s;
    if (const int status = read_settings(o, &s)) return status;
    Draft d;
    Standards st;
    if (const int status = read_local_background(o, &st)) return status;
    if (const int status = o.model ? standards_from_model(s, &d, &st) : standards_from_pads(o, &s, &d, &st))
        return status;
    for (const std::string& label : d.labels) d.units.push_back(default_unit(label));
    if (const int status = regions_and_divisors(s, &d)) return status;
    contents_in_file_units(o.model, st, &d);
    print_scale_and_regions(s, d);
    // A model is made on the scale and needs no lining up. For pads either a template or a scale
    // is known by now, since regions_and_divisors fails without both.
    if (!o.model && (s.tmpl || s.has_scale))
        if (const int status = line_up_pads(s, &st)) return status;
    print_window_counts(d, st);
    // The model's counts are computed and carry no counting error, so the minimum is asked of pads
    // alone.
    if (!o.model)
        if (const int status = check_window_counts(d, st)) return status;
    std::vector<std::string> files;
    if (const int status = write_method(o, s, st, &d, &files)) return status;

    bool passed = true;
    if (const int status = closure_check(o.output, st.names, st.expected, st.expected_sd, files, &passed))
        return status;
    // The files stay on disk when the closure fails, so that the user can look at them; the exit
    // status tells that the method did not pass.
    if (!passed)
        return fail(o.output, "written, but some pad does not give its own contents back (closure above): check "
                              "the pads' contents and spectra");
    return 0;
}

}  // namespace

// The option texts are bound to the fields of Options, so o must live until build has returned.
int run_tool(int argc, char** argv) {
    cli::CommonOptions common;
    CLI::App app;
    Options o;
    cli::setup_app(&app, PROGRAM, &common);
    app.add_option("PADS.csv", o.pads_csv, "The pads' table")->type_name("");
    app.add_option("-o,--output", o.output, "The method file to write")->type_name("METHOD")->check(cli::non_empty());
    app.add_option("--background", o.background, "The background pad's row (its spectrum file)")->type_name("FILE");
    app.add_option("--local-background", o.local_background, "The local background spectrum")->type_name("FILE");
    app.add_option("--template", o.template_method, "Copy regions, limits and divisors from this method")
        ->type_name("METHOD");
    app.add_option("--energy", o.energy, "The energy scale: keV at channel 0 and keV per channel")
        ->type_name("OFFSET,KEV_PER_CH");
    app.add_option("--like", o.like, "Take the energy scale from this SPE or N42 file")->type_name("SPECTRUM");
    app.add_option("--resolution", o.resolution, "Model: FWHM at 662 keV, in keV (46) or per cent (7%)")
        ->type_name("FWHM_AT_662");
    // The default in this text is typed out, while the value used is FIT_RANGE in Settings; a
    // change to one needs the other.
    app.add_option("--fit-range", o.fit_range,
                   "Energies fitted besides the windows, added to the first component's regions (default 1300,2810)")
        ->type_name("LOW,HIGH");
    app.add_flag("--model", o.model, "Standards from a 3\"x3\" NaI detector model instead of pads");
    int status = cli::parse_arguments(&app, PROGRAM, argc, argv);
    // Done before build, so that relative paths in the options are taken from the folder entered
    // here. Help, version or a parse error leaves another status than CONTINUE and skips it.
    if (status == cli::CONTINUE) status = cli::enter_directory(PROGRAM, common);
    if (status != cli::CONTINUE) return cli::finish_console(PROGRAM, status);
    // Refused after parsing and before any file is read. Each way out passes its status through
    // finish_console.
    if (!o.energy.empty() && !o.like.empty()) return cli::finish_console(PROGRAM, fail_line("give --energy or --like, not both"));
    return cli::finish_console(PROGRAM, build(o));
}

}  // namespace calibration
