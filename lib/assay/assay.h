// The assay processor: its spectrum-file reader, its method-file reader, the
// sample evaluation, the run over the run list and the details table.
//
// Every function prints only the system's own lines on stdout; warnings go
// through one warning channel (Warnings), by default to stderr as one line
// each, naming the file and the problem.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "lsq/gain_profile.h"
#include "lsq/lsq.h"
#include "lsq/smooth.h"
#include "platform/interrupts.h"
#include "platform/publish.h"
#include "records/records.h"
#include "tables/text.h"
#include "scan/scan.h"
#include "tables/details.h"
#include "tables/run_list.h"

namespace assay {

// The shared records, which the assay processor reads, accumulates and prints.
using records::add_channels;
using records::AssaySample;
using records::Calibration;
using records::Component;
using records::ComponentLabel;
using records::LABEL_FIELD;
using records::LabelTable;
using records::MAX_COMPONENTS;
using records::Roi;
using records::RoiList;
using records::ROI_LIST_CAPACITY;
using records::SPECTRUM_CHANNELS;
using records::Spectrum;

// Fixed file names of a run, relative to the working folder.
inline constexpr const char* METHOD = "method.txt";
inline constexpr const char* CONFIG = "config.txt";
inline constexpr const char* RESULT = "result.txt";
inline constexpr const char* DOSE = "dose.txt";

// Spectrum files hold microseconds; the assay processor keeps whole seconds.
inline constexpr uint64_t MICROSECONDS_PER_SECOND = 1000000;

// Exit statuses of a run.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_ERROR = 2;
inline constexpr int EXIT_INTERRUPTED = 128;  // plus the signal's number

// Appends printf-formatted text to `out`.
using tables::append_format;

// ---- Warnings ---------------------------------------------------------------

// One warning: the file it concerns and the problem, in the system's words.
struct Warning {
    std::string file;
    std::string problem;
};

// The one channel of the assay processor's warnings. Without a sink each
// warning is written to stderr as "corvane: FILE: PROBLEM"; with one, the sink
// receives it instead (from one thread at a time).
struct Warnings {
    void (*sink)(void* context, const Warning& warning) = nullptr;
    void* context = nullptr;
};

// Hands one warning to `warnings` (stderr when null or without a sink).
void warn(const Warnings* warnings, const std::string& file, const std::string& problem);
// The stderr line of a warning, its line break included.
std::string warning_line(const Warning& warning);
// A sink that appends to the std::vector<Warning> given as its context.
void collect_warning(void* vector_of_warnings, const Warning& warning);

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

// Whether read_sample reads `path`: the file is loaded as read_sample
// loads it (a regular file within the spectrum files' size limit, read
// whole), its values not scanned.
bool spectrum_file_reads(const std::string& path);

// Reads the spectrum file `path` into `sample->spectrum`, times converted to
// whole seconds. Returns 1 when the file was opened, 0 when it cannot be
// opened (or names a folder), the sample then unchanged. A short or damaged
// file reads its missing values as 0, with one warning; *complete (when
// given) tells whether every value was read.
int read_sample(const std::string& path, AssaySample* sample, const Warnings* warnings = nullptr,
                bool* complete = nullptr);

// ---- Method file ------------------------------------------------------------

// Reads the method file `method_file` into the four outputs (zero-filled by
// the caller), prints the trace on stdout and writes the echo `METHOD` (beside
// its name first, then renamed into place). Returns 1 in every case.
int read_calibration(const std::string& method_file, Calibration* calibration, LabelTable* labels,
                     float unit_divisor[MAX_COMPONENTS], Spectrum* local_background);

// The same reading with the console trace and the echo collected in strings
// instead (both empty when the method file cannot be opened; either may be
// null when it is not wanted, the reading and its warnings the same);
// *opened (when given) tells whether the method file could be read,
// *complete whether every value of it was read, *unopened how many of the
// spectrum files it names could not be opened. The spectrum files it names
// are opened in `folder` (empty: the working folder); the trace and the
// warnings name them as the method file does.
int read_calibration_text(const std::string& method_file, Calibration* calibration,
                          LabelTable* labels, float unit_divisor[MAX_COMPONENTS],
                          Spectrum* local_background, std::string* console, std::string* echo,
                          const Warnings* warnings = nullptr, bool* opened = nullptr,
                          bool* complete = nullptr, int* unopened = nullptr,
                          const std::string& folder = std::string());

// Why the method read into these records cannot evaluate anything, or empty
// when it can: numbers where it names its components (a file of numbers,
// such as a spectrum file, named as the method), or a method file read to
// its end (`complete`) that states the contents of its standards while none
// of them can be used. A method file that ends early or holds what is not a
// number is read as far as it goes and is not refused.
std::string method_refusal(const Calibration& calibration, const LabelTable& labels, bool complete);

// ---- The detector of a method -----------------------------------------------

// The energy scale of a method's standards, kept in a file of its own beside
// the method file (corvane's reading of the method file never sees it):
// E = offset_kev + kev_per_channel x channel. `origin` tells how the
// standards were made ("pads" or "model"), fwhm_662_kev the resolution of a
// model (0: not stated).
struct EnergyScale {
    double offset_kev = 0.0;
    double kev_per_channel = 0.0;
    std::string origin;
    double fwhm_662_kev = 0.0;
};

// METHOD_FILE.energy.
std::string energy_scale_path(const std::string& method_file);
// Reads the scale beside `method_file`. False when there is none (problem
// empty) or it cannot be used (problem names the file and the cause).
bool read_energy_scale(const std::string& method_file, EnergyScale* scale, std::string* problem);
// Its text: "key value" lines after a comment line.
std::string energy_scale_text(const EnergyScale& scale, const std::string& method_file);
double channel_energy(const EnergyScale& scale, double channel);
double energy_channel(const EnergyScale& scale, double kev);

// An evaluated sample's qfit over what counting alone gives it: the mean
// square root of its counts on the channel pairs of the method's regions.
// Near 1 (0.5 to 1 on generated surveys) when the standards explain the
// spectrum; tens and more when they do not. Not a number without regions.
double fit_ratio(const AssaySample& sample, const Calibration& calibration);

// The fit ratio above which a point of a run with this method does not fit
// it (see below; infinity for a model's standards). The records are only
// read; the backgrounds must be prepared (lsq::prepare_backgrounds).
double misfit_threshold(Calibration* calibration, Spectrum* local_background,
                        const float unit_divisor[MAX_COMPONENTS], const std::string& method_file);

// A point does not fit the method when its gain ended at the search edge or
// its fit ratio passes this many times the larger of 1 and the ratio of the
// method's own standards evaluated as samples (not for a model's standards,
// whose energy scale file says origin model: only the gain is judged there).
inline constexpr double MISFIT_RATIO = 2.5;

// ---- Sample evaluation ------------------------------------------------------

struct DoseCalibration {
    float dose_factor;
    float dead_time_cubic;
    float dead_time_quadratic;
    float dead_time_linear;
    int32_t dose_table;
};

// Reads the dose-rate calibration `path` (DOSE in a run) with "%f%f%f%f%d".
// False, with one warning naming `path`, when it cannot be read or holds
// fewer than five values.
bool read_dose_calibration(const std::string& path, DoseCalibration* dose, const Warnings* warnings = nullptr);

// The assay processor evaluates in one pass, with no extra regions and no
// summary tests, on channel pairs.
inline constexpr int EVALUATION_TWO_PASS = 0;
inline constexpr int EVALUATION_SUM_LIMIT = 0;
inline constexpr int EVALUATION_RATIO_LIMIT = 0;
inline constexpr int EVALUATION_COMPRESSION = 2;  // channel pairs
// Dead-time percentage above which the dose rate is negated.
inline constexpr double DEAD_TIME_LIMIT = 85.0;

// The assay processor's options of the analysis (the constants above).
lsq::EvaluationOptions evaluation_options();

// Runs the analysis and the dose rate on the accumulated sample, converts activity and sd to output units.
// Returns the analysis result code (0, or -1 when the fit failed).
int evaluate_sample(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                    const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose, float* dose_rate);

// What every evaluation of a run shares: the analysis's evaluator with the
// assay processor's options, the output units and the dose calibration.
// Built once, then only read, by any number of threads at once.
struct SampleEvaluator {
    lsq::EvaluationOptions options;  // evaluation_options()
    lsq::Evaluator analysis;
    int component_count = 0;
    float unit_divisor[MAX_COMPONENTS] = {};
    DoseCalibration dose{};
};

// Builds the run's evaluator once the method file is read (making
// evaluate_sample's one lasting change to the records). Not ok, with the
// reason, when the evaluations cannot be prepared.
records::Status make_sample_evaluator(Calibration* calibration, Spectrum* local_background,
                                      const float unit_divisor[MAX_COMPONENTS], const DoseCalibration& dose,
                                      SampleEvaluator* evaluator);

// Which fits a run makes: the defined one alone, or beside it the Poisson
// maximum-likelihood fit, whose results go to the details table only.
enum class FitMode { defined, poisson };

// Which gain the Poisson fit takes: the defined search's, its own peak of
// the likelihood profiled over the gain, or the gain tracked along the run
// from every point's profile.
enum class GainMode { search, profile, track };

// evaluate_sample with the run's evaluator: the same sample, dose rate and
// result. From the same evaluation, when asked for: the Poisson fit of its
// final pass (activities and sd in output units) and its fitted model (as
// the analysis gives it, before the output units).
int evaluate(const SampleEvaluator& evaluator, AssaySample* sample, float* dose_rate,
             lsq::PoissonFit* poisson = nullptr, lsq::FittedModel* model = nullptr);

// evaluate, with the Poisson fit of its final pass with the gain profiled
// into *profile (in output units, its grid's activities too) and its
// activities, sd, gain and deviance into *poisson.
// With `model`, also the profile's model at its peak (for the smoothed fit);
// with poisson_at_search, *poisson is the Poisson fit at the defined search's
// gain (in output units) rather than the profile's. With `span`, also the
// profile's span at its peak (for pooling neighbours along the route).
int evaluate_profile(const SampleEvaluator& evaluator, AssaySample* sample, float* dose_rate,
                     lsq::PoissonFit* poisson, lsq::ProfileFit* profile, lsq::ProfileModel* model = nullptr,
                     bool poisson_at_search = false, lsq::ProfileSpan* span = nullptr);

// ---- The run ----------------------------------------------------------------

// A stand-in for the evaluation of a run, with evaluate_sample's arguments
// (for tests of the run itself). It may run for several samples at once: the
// calibration and local background it receives are shared and must only be
// read (the run prepares their backgrounds before the first evaluation).
using Evaluator = int (*)(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                          const float unit_divisor[MAX_COMPONENTS], const DoseCalibration* dose,
                          float* dose_rate);

// One evaluation of the run: everything its result line and details row need.
struct EvaluationJob {
    std::string name;  // the entry's word, its `*` included
    double longitude;
    double latitude;
    double altitude;
    AssaySample sample;  // the accumulated sample at the entry
    float dose_rate;
    float count_rate[MAX_COMPONENTS];
    int result;          // the evaluation's result code
    bool damaged_input;  // a spectrum file read into the sample was short or damaged
    lsq::PoissonFit poisson = {-1, {}, {}, 0.0f, 0.0, 0};  // with FitMode::poisson; result -1: not fitted
    lsq::ProfileFit profile;  // with a GainMode other than search
    lsq::SmoothFit smooth;    // with RunOptions::smooth: the fit of the reconstructed spectrum (output units)
};

// The Poisson fit's record from the profile's: what the Poisson columns show.
void poisson_from_profile(const lsq::ProfileFit& profile, lsq::PoissonFit* poisson);

// ---- The run list, point by point -------------------------------------------
//
// The run reads its run list through these, and so may any tool that needs a
// point of a finished run as the run built it: the run list is cut into
// points (no file read), the files of a point are read into its sample (on
// any thread), and the points are chained in run-list order, since what a
// point whose `*` file cannot be opened accumulated belongs to the next one.

// The run list's entries, points and their carry rule (the one walker of
// the run list, shared with the tools that replay a run).
using tables::count_star_entries;
using tables::open_run_list;
using tables::read_run_point;
using tables::RUN_LIST_CANNOT_OPEN;
using tables::RUN_LIST_NO_METHOD;
using tables::RUN_LIST_OK;
using tables::RunCarry;
using tables::RunEntry;
using tables::RunList;
using tables::RunListStatus;
using tables::RunPoint;

// A file read into a point's sample.
struct RunFile {
    std::string path;  // as opened
    bool complete;     // false: short or damaged, its missing values read as 0
};

// What reading the files of a point's entries gave.
struct RunFiles {
    bool evaluated = false;         // its `*` file could be opened: the point gives a result line
    std::vector<RunFile> read;      // every file read, in order (a plain entry's replaces those before)
    std::vector<Warning> warnings;  // of its entries, in order
};

// Whether gather_run_point would find `point` evaluated: its last `*`
// entry's file is read as the run reads it (the values not scanned).
bool point_evaluates(const RunPoint& point, const std::string& folder);

// Reads the files of `point`'s entries in order into a fresh job->sample
// (from an empty spectrum, with the point's weight factor): each `+` and `*`
// file is added, a plain entry's file replaces what was accumulated, and an
// entry whose file cannot be opened is skipped. Sets the job's name,
// position and damaged_input; the rest of the job is as new. File names are
// relative to `folder` (empty or ".": the working folder). Any thread.
void gather_run_point(const RunPoint& point, const std::string& folder, EvaluationJob* job, RunFiles* files);

// The run list replayed as the run replays it, one evaluation at a time:
// the next evaluated point's job (name, position, accumulated sample,
// damaged_input; its evaluation not yet made) and its files, the warnings
// of the points it took in included. False when no evaluation is left;
// files->warnings then holds those of the entries that reach none.
bool next_evaluation(RunList* list, RunCarry* carry, const std::string& folder, EvaluationJob* job,
                     RunFiles* files);

// The first region of a component clamped into the spectrum, as the count
// rates use it: 0 <= start, end <= SPECTRUM_CHANNELS.
Roi count_rate_region(const Roi& first);

// Counts per minute in channels start .. end-1 of `spectrum` (single precision).
float count_rate(const Spectrum& spectrum, const Roi& region);

// The header line and its two empty lines, for the console or, with the
// position columns, for the result file.
std::string header_lines(const LabelTable& labels, int component_count, bool with_position);

// One result line of `job`; a failed evaluation shows nan in the activity,
// sd, qfit and gain columns.
std::string result_line(const EvaluationJob& job, int component_count, bool with_position);

// ---- The details table ------------------------------------------------------

// One column of the details table: its header, its GDAL type ("String",
// "Real", "Integer(Boolean)") and how a row's field is written (unquoted; an
// empty field for a value that does not exist or is not finite).
struct DetailsColumn {
    std::string name;
    const char* type;
    std::function<void(const EvaluationJob& job, std::string* field)> write;
};

// The unit of a label as a header token, as the details schema names it.
using tables::unit_token;

// The columns of the table for a method's labels, in order; with the
// Poisson fit, its columns at the end.
// With a GainMode other than search, the profile's columns follow the
// Poisson fit's.
std::vector<DetailsColumn> details_columns(const LabelTable& labels, int component_count, FitMode fit,
                                           GainMode gain);
std::vector<DetailsColumn> details_columns(const LabelTable& labels, int component_count,
                                           FitMode fit = FitMode::defined);
// The column kev_per_channel: `scale`'s keV per channel times the point's
// gain (the sample's channel c lies at offset_kev + that x c); empty for a
// failed fit.
DetailsColumn energy_scale_column(const EnergyScale& scale);

// The header line, the type line (of the .csvt file) and one row, each ended
// by "\n", fields quoted only when they hold a comma, a quote or a line break.
// What keeps the columns from being a table every reader and GIS layer
// can take: "" when no two names are equal ignoring case, else the problem,
// naming the labels that give the name twice.
std::string details_column_clash(const std::vector<DetailsColumn>& columns, const LabelTable& labels,
                                 int component_count);
std::string details_header(const std::vector<DetailsColumn>& columns);
std::string details_types(const std::vector<DetailsColumn>& columns);
std::string details_row(const std::vector<DetailsColumn>& columns, const EvaluationJob& job);

// Whether the dead time of `spectrum` is over the limit by the dose rate's
// rule (the percentage formed in single precision as the dose rate forms it).
bool dead_time_over_limit(const Spectrum& spectrum);

// ---- Outputs ----------------------------------------------------------------

// A file written beside its final name (same folder, a unique name) and
// renamed into place only when complete: a failed or interrupted run leaves
// the file that stood there before. While it is open, SIGINT and SIGTERM
// remove it (when the run installed interrupt_cleanup). Dropping the record
// without commit_output removes what was written.
struct OutputFile {
    platform::AsideFile aside;  // its final name, its aside name, the open file
};

// Creates the file written aside for `path`. False, with the reason in
// *error, when it cannot be created.
bool open_output(const std::string& path, OutputFile* output, std::string* error);
// Removes the files that runs killed outright (SIGKILL, a power cut) left
// aside for `path` and returns their names; a run still going on keeps its
// own.
std::vector<std::string> remove_stale_aside(const std::string& path);
// Writes `size` bytes; false on a write error (also reported by commit).
bool write_output(OutputFile* output, const char* data, std::size_t size);
// Flushes, closes and renames into place (replacing whatever stands there, a
// symbolic link itself included). False, with the reason, when any step
// failed; the aside file is then removed.
bool commit_output(OutputFile* output, std::string* error);
// Removes the aside file.
void discard_output(OutputFile* output);

// While one lives, SIGINT and SIGTERM remove every open output file written
// aside and end the process with EXIT_INTERRUPTED + the signal's number; a
// signal the process ignores (a background job's SIGINT) stays ignored.
// set_interrupt_notice: `size` bytes of `text` written to `fd` first (a
// progress line blanked out, say); the text must outlive the cleanup, and
// fd -1 writes nothing.
void set_interrupt_notice(int fd, const char* text, std::size_t size);
struct InterruptCleanup {
    InterruptCleanup();
    ~InterruptCleanup();
    InterruptCleanup(const InterruptCleanup&) = delete;
    InterruptCleanup& operator=(const InterruptCleanup&) = delete;

private:
    platform::InterruptScope scope_;
};

// ---- The run ----------------------------------------------------------------

struct RunOptions {
    // Null: the analysis, with the run's evaluator. Given: evaluates every
    // sample instead (no Poisson fit then).
    Evaluator stand_in = nullptr;
    // 0: CORVANE_THREADS, else the CPUs this process may use; never more
    // than those CPUs (platform::thread_count).
    int threads = 0;
    // When not empty, the details table is written there too, with its type
    // line beside it (the same name with "t" appended).
    std::string details_path;
    // FitMode::poisson adds the Poisson fit's columns to the details table;
    // result.txt and the console stay the defined fit's.
    FitMode fit = FitMode::defined;
    // With FitMode::poisson: the gain its fit takes. GainMode::track holds
    // the Poisson columns of every row until the run's end.
    GainMode gain = GainMode::search;
    // The track's drift per point (0: chosen from the data).
    double track_step = 0.0;
    // Called from the writer after each written point with the `*` entries
    // handled so far and their number in the run list (0 when unknown), and
    // once more at the end with both equal.
    std::function<void(std::size_t done, std::size_t total)> progress;
    // Where the run's warnings go (stderr by default).
    Warnings warnings;
    // With the details table: also the column kev_per_channel, each point's
    // own energy scale (the method's, from the file beside it, times the
    // gain). Without that file the run stops before any output.
    bool energy_column = false;
    // With the details table: a first pass decomposes the run's spectra and
    // every point is also fitted as reconstructed from the leading
    // components (its columns L_sm_u, L_sm_sd_u, sm_gain, sm_fit_failed at
    // the end; the decomposition in DETAILS.smooth beside the table).
    bool smooth = false;
    lsq::SmoothMethod smooth_method = lsq::SmoothMethod::nasvd;
    int smooth_components = 0;  // 0: chosen where the eigenvalues meet the noise
};

// ---- Noise reduction over the run ---------------------------------------------

// The details columns of the smoothed fit.
std::vector<DetailsColumn> smooth_columns(const LabelTable& labels, int component_count);
// DETAILS.smooth: the sidecar beside the details table that holds the decomposition.
std::string smooth_sidecar_path(const std::string& details_path);
// Its text: the method, the counts, the eigenvalues and the first components.
std::string smooth_sidecar_text(const lsq::SmoothComponents& components);
// How many components the sidecar keeps for the report at most.
inline constexpr int SIDECAR_COMPONENTS = 6;

// The whole run of the program in the working folder. Returns the exit
// status: EXIT_DONE, or EXIT_ERROR when an input or an output stops the run.
int run_assay(const RunOptions& options);

}  // namespace assay
