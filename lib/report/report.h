// survey-report: a self-contained HTML quality report of a finished run
// folder (run list, sum spectra, method file and standards, result.txt and,
// when present, the details table): a map of the survey points, the route
// figures, histograms, the flagged points with their spectrum panels and the
// fitted model of the analysis library, and a summary.
//
// Functions return 0 or an error code and never throw; an error is one line
// naming the file and the problem in *error.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "assay/assay.h"

namespace report {

inline constexpr const char* VERSION = "1.0";
inline constexpr int MAX_COMPONENTS = records::MAX_COMPONENTS;
inline constexpr int ERROR_EXIT = 2;

// One evaluated point of the run, in run-list order.
struct Point {
    std::string name;  // the run-list word without its leading '*'
    double longitude = 0, latitude = 0, altitude = 0;
    double activity[MAX_COMPONENTS] = {};  // output units, as result.txt
    double sd[MAX_COMPONENTS] = {};
    double qfit = 0, gain = 0, weightF = 1, dose_rate = 0;
    double count_rate[MAX_COMPONENTS] = {};
    double live_time_s = 0, real_time_s = 0, dead_time_pct = 0;  // not-a-number when unknown
    // flags
    bool fit_failed = false, partial_limit = false, summary_limit = false;
    bool over_limit[MAX_COMPONENTS] = {}, not_detected[MAX_COMPONENTS] = {};
    bool unknown_radiation = false, gain_at_edge = false, dead_time_over_limit = false, damaged_input = false;
    // the Poisson fit, when the details table holds it (Survey::poisson)
    double ml_activity[MAX_COMPONENTS] = {}, ml_sd[MAX_COMPONENTS] = {};
    bool ml_fit_failed = true;
    // From the details table of a run whose Poisson fit profiled or tracked
    // the gain: its fit-quality flag, and its gain's peak beyond the range.
    bool poisson_misfit = false, poisson_gain_outside = false;
    // what builds the accumulated sample of this point, from the run list:
    // its entries (those of points before it whose `*` file could not be
    // opened included) and the weight factor in force
    std::vector<assay::RunEntry> entries;
    float run_weight = 1.0f;
    // The measurement's start from the import's sidecars (--times): as the
    // sidecar writes it, and in seconds (has_start false without one).
    std::string start_time;
    double start_s = 0;
    bool has_start = false;
};

// Any flag set, a negative dose rate included.
bool is_flagged(const Point& point, int component_count);
// The flags as short words ("fit failed", "over limit K", ...).
std::vector<std::string> flag_words(const Point& point, const std::vector<std::string>& names, int component_count);

struct Survey {
    std::string folder;
    std::string method_file;  // first word of the run list
    std::string method_title;  // first line of the method file
    int component_count = 0;
    std::vector<std::string> names;  // component labels
    std::vector<std::string> units;
    std::vector<Point> points;
    std::string flags_source;  // where the flags and times come from, for the page
    bool poisson = false;      // the details table holds the Poisson fit
    std::string banner;        // corvane's start line from corvane.log, when present
    // The energy scale of the method's standards, from the file beside the
    // method (has_energy false without one): the spectrum panels in keV.
    bool has_energy = false;
    assay::EnergyScale energy;
};

// ---- Reading a run folder ---------------------------------------------------

// result.txt: the labels, units and one point per result line. 0, or
// ERROR_EXIT with *error set.
int read_result_file(const std::string& path, Survey* survey, std::string* error);

// The run list: the method file's name and, for every point corvane's run
// evaluates (its files read as the run reads them), its name, position,
// weight and entries, matched one by one against the points already read
// from result.txt.
int read_run_list(const std::string& path, Survey* survey, std::string* error);

// The details table: flags and times of every point, by header name, rows in
// run-list order matched against the points.
int read_details(const std::string& path, Survey* survey, std::string* error);

// ---- Evaluation of points ---------------------------------------------------

// The calibration of the run as corvane reads it, and the evaluator it
// builds from it with its own options.
struct RunCalibration {
    records::Calibration calibration{};
    records::LabelTable labels{};
    float unit_divisor[MAX_COMPONENTS] = {};
    records::Spectrum local_background{};
    assay::DoseCalibration dose{};
    assay::SampleEvaluator evaluator;
};

// Reads dose.txt and the method file of the run folder (paths relative to
// it) and builds the run's evaluator. 0 or ERROR_EXIT.
int read_run_calibration(const Survey& survey, RunCalibration* run, std::string* error);

// The accumulated sample of a point, read from its entries as corvane reads
// it. *damaged is set when a file is short or damaged, and the warnings of
// such files go to *warnings (dropped when null).
int accumulate_point(const std::string& folder, const Point& point, records::AssaySample* sample, bool* damaged,
                     std::string* error, std::vector<assay::Warning>* warnings = nullptr);

// Each warning on stderr as one line "survey-report: FILE: PROBLEM".
void print_warnings(const std::vector<assay::Warning>& warnings);

// What the evaluation of the points tells as it goes (a progress line, say):
// update(done, total) after each point, from any thread; finish() once they
// are all done, before any warning is printed. Either may be empty.
struct Progress {
    std::function<void(std::size_t done, std::size_t total)> update;
    std::function<void()> finish;
};

// Evaluates every point as corvane does and takes its flags and times from
// that (used when there is no details table); the readers' warnings on
// stderr, once each, in run-list order. `threads` 0: the CPUs this process
// may use, and never more than those (platform::thread_count).
int evaluate_points(const RunCalibration* run, Survey* survey, int threads, std::string* error,
                    const Progress& progress = {});

// The fitted model of one point on the fitted channel scale, from the analysis
// library: the gain-corrected observed counts, the scaled local background,
// each component's response times its fitted coefficient, and the regions.
struct PanelModel {
    int result = -1;  // the analysis result code
    int channels = 0;  // fitted channels
    double gain = 0;
    std::vector<double> observed;
    std::vector<double> background;
    std::vector<std::vector<double>> component;  // one per component
    std::vector<records::Roi> regions;           // inclusive, on the fitted scale
    double activity[MAX_COMPONENTS] = {};        // output units
    double weight_scale = 0;                     // U: coefficients per unit activity (before unit division)
};

int point_model(const RunCalibration* run, const records::AssaySample& sample, PanelModel* model,
                std::string* error);

// ---- The page -------------------------------------------------------------

struct Options {
    std::string run_folder = ".";
    std::string output;   // the HTML file
    std::string details;  // empty: details.csv of the run folder when present
    std::string truth;    // empty: no validation section
    // survey-grid's grids and ternary image drawn under the points; empty:
    // grids.tif and ternary.tif of the run folder when present.
    std::string grids, ternary;
    // The import's sidecars of the measurements (a survey's meta/det1), as
    // survey-export --times reads them: the route charts also against time.
    std::string times;
    int typical_points = 3;
    int max_flagged_panels = 24;
    int threads = 0;
    std::string program;  // the tool's version and build, for the summary
    Progress progress;    // of the points' evaluation
};

// Reads the run folder and writes the report aside and renamed into place.
// 0, or ERROR_EXIT with *error set. The files of the run folder are opened
// in it (the spectra its method file names included); the working folder is
// never changed, so reports of several folders may be written at once.
int write_report(const Options& options, std::string* error);

// Writes `content` beside `path`, flushes it and renames it into place.
int write_file_atomically(const std::string& path, const std::string& content, std::string* error);

}  // namespace report
