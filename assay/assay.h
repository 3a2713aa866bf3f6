// The assay processor: its spectrum-file reader, its method-file reader, the
// sample evaluation and the run over the run list.
//
// Every function prints only the system's own lines on stdout; warnings go to
// stderr as one line each, naming the file and the problem.
#pragma once

#include <cstdint>
#include <string>

#include "assay/records.h"
#include "scan/scan.h"

namespace assay {

// Fixed file names of a run, relative to the working folder.
inline constexpr const char* METHOD = "method.txt";
inline constexpr const char* CONFIG = "config.txt";
inline constexpr const char* RESULT = "result.txt";
inline constexpr const char* DOSE = "dose.txt";

// Appends printf-formatted text to `out`.
void append_format(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));

// ---- Spectrum files ---------------------------------------------------------

// The values of one spectrum block as they stand in a text: two times in
// microseconds, `channel_count` channel counts, four trailer reals. Values a
// scan does not reach read as 0.
struct SpectrumValues {
    uint64_t live_time;
    uint64_t real_time;
    int32_t channel[SPECTRUM_CHANNELS];
    float trailer[4];
};

// Scans "%lu%lu", `channel_count` times "%d" and "%f%f%f%f" from `input` into
// `values` (zero-filled first). Returns true when every value was read.
bool scan_spectrum_values(scan::TextInput* input, int channel_count, SpectrumValues* values);

// A trailer real truncated toward zero for the echo; a value outside the int
// range (or not a number) gives INT32_MIN, as the platform's conversion does.
int32_t truncate_trailer(float value);

// Reads the spectrum file `path` into `sample->spectrum`, times converted to
// whole seconds. Returns 1 when the file was opened, 0 when it cannot be
// opened (or names a folder), the sample then unchanged. A short or damaged
// file reads its missing values as 0, with one warning on stderr.
int read_sample(const std::string& path, AssaySample* sample);

// ---- Method file ------------------------------------------------------------

// Reads the method file `method_file` into the four outputs (zero-filled by
// the caller), prints the trace on stdout and writes the echo `METHOD`.
// Returns 1 in every case.
int read_calibration(const std::string& method_file, Calibration* calibration, LabelTable* labels,
                     float unit_divisor[MAX_COMPONENTS], Spectrum* local_background);

// The same reading with the console trace and the echo collected in strings
// instead (the echo empty when the method file cannot be opened).
int read_calibration_text(const std::string& method_file, Calibration* calibration,
                          LabelTable* labels, float unit_divisor[MAX_COMPONENTS],
                          Spectrum* local_background, std::string* console, std::string* echo);

// ---- Sample evaluation ------------------------------------------------------

struct DoseCalibration {
    float dose_factor;
    float dead_time_cubic;
    float dead_time_quadratic;
    float dead_time_linear;
    int32_t dose_table;
};

// Runs the analysis and the dose rate on the accumulated sample, converts activity and sd to output units.
// Returns the analysis result code (0, or -1 when the fit failed).
int evaluate_sample(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                    const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose, float* dose_rate);

// ---- The run ----------------------------------------------------------------

using Evaluator = int (*)(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                          const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose,
                          float* dose_rate);

// One evaluation of the run: everything its result line needs.
struct EvaluationJob {
    std::string name;  // the entry's word, its `*` included
    double longitude;
    double latitude;
    double altitude;
    AssaySample sample;  // the accumulated sample at the entry
    float dose_rate;
    float count_rate[MAX_COMPONENTS];
    int result;  // the evaluation's result code
};

// The first region of a component clamped into the spectrum, as the count
// rates use it: 0 <= start, end <= SPECTRUM_CHANNELS.
lsq::Roi count_rate_region(const lsq::Roi& first);

// Counts per minute in channels start .. end-1 of `spectrum` (single precision).
float count_rate(const Spectrum& spectrum, const lsq::Roi& region);

// The header line and its two empty lines, for the console or, with the
// position columns, for the result file.
std::string header_lines(const LabelTable& labels, int component_count, bool with_position);

// One result line of `job`; a failed evaluation shows nan in the activity,
// sd, qfit and gain columns.
std::string result_line(const EvaluationJob& job, int component_count, bool with_position);

struct RunOptions {
    Evaluator evaluate = evaluate_sample;
    int threads = 0;  // 0: CORVANE_THREADS, else the machine's cores
};

// The whole run of the program in the working folder. Returns the exit
// status: 0, or 2 when dose.txt or result.txt stops the run.
int run_assay(const RunOptions& options);

}  // namespace assay
