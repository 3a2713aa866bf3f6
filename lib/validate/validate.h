// Validation of an evaluated synthetic survey against the generator's truth.
//
// Every evaluated point is a summed spectrum of one measurement and its
// neighbours within the convertor's radius; its truth is the mean of the true
// values of exactly those measurements, found with the convertor's own
// neighbour search. For each fit that the run's table holds (the defined fit,
// and the Poisson fit when the details table carries it) and each component
// the figures are the bias, the pulls (fit - truth) / sd, the root mean
// square error, the correlation with the truth and the coverage of +-1 and
// +-2 sd; then the gain error and the dose rate against the true ground's.
//
// Plain records and free functions; results are integers (0, or an error
// code with one line of text naming the file and the problem).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tables/details.h"

namespace validate {

inline constexpr int OK = 0;
inline constexpr int ERROR_READ = 1;    // a file cannot be opened or read
inline constexpr int ERROR_FORMAT = 2;  // a file lacks what it must hold
inline constexpr int ERROR_WRITE = 3;   // an output cannot be written

// The generator's truth.csv: one row per measurement in route order.
struct TruthTable {
    std::vector<std::string> name;  // measurement file name, s000001.spc
    std::vector<double> latitude;
    std::vector<double> longitude;
    std::vector<std::string> column;         // the other numeric columns' header names
    std::vector<std::vector<double>> value;  // [column][row]; not-a-number where empty
};

// One fit's estimates at every point of a run table (in the run table's
// component order). Not-a-number where a value does not exist.
struct FitColumns {
    std::string fit;                         // "defined" or "poisson"
    std::vector<std::vector<double>> value;  // [component][point], output units
    std::vector<std::vector<double>> sd;     // [component][point]
    std::vector<double> gain;                // [point]
    std::vector<char> failed;                // [point], 1 for a failed fit
    std::vector<char> misfit;                // [point], the fit-quality flag; empty when the table has none
};

// The results of a run: result.txt or the details table.
struct RunTable {
    std::vector<std::string> name;       // the measurement's file name (sum/ and * dropped)
    std::vector<std::string> component;  // quantity names as in truth.csv: K_pct, U_ppm, ...
    std::vector<double> dose_rate;       // [point], nGy/h
    std::vector<FitColumns> fits;        // the defined fit first
};

// A label's unit as a column-name token, as the details table names it.
using tables::unit_token;

int read_truth_file(const std::string& path, TruthTable* truth, std::string* error);

// How to read a truth file of another generator.
struct TruthOptions {
    // Renames: (the name used here, the file's column name), as
    // "name=id,latitude=lat" gives them; the file's other columns keep theirs.
    std::vector<std::pair<std::string, std::string>> columns;
    // Each row is already the truth of the point of its name (averaged over
    // what the point sums): no averaging over neighbours.
    bool averaged = false;
};

// "our=theirs,..." into options->columns; false, with the message, when an
// item is not of that form or names one of ours twice.
bool parse_column_map(const std::string& text, TruthOptions* options, std::string* error);
int read_truth_file(const std::string& path, const TruthOptions& options, TruthTable* truth, std::string* error);
// result.txt of corvane: the columns found by the header line.
int read_result_file(const std::string& path, RunTable* table, std::string* error);
// The details table (corvane --details), with the Poisson fit's columns when
// it carries them.
int read_details_file(const std::string& path, RunTable* table, std::string* error);
// Either, told apart by the first header word ("Name" for result.txt).
int read_run_table(const std::string& path, RunTable* table, std::string* error);
// The summation radius of conv_config.txt in kilometres, read by the
// convertor's own reader (metres after the method file name, 0.005 m when
// absent); a file the convertor refuses is refused here too.
int read_radius_km(const std::string& conv_config_path, double* radius_km, std::string* error);

// Figures of one quantity of one fit. Fields that do not apply (pulls of a
// quantity without sd) are not-a-number.
struct Figures {
    std::string fit;       // "defined", "poisson"
    std::string quantity;  // K_pct, ..., gain, dose_rate_nGy_h
    int points = 0;        // points with a finite estimate and truth
    double truth_mean = 0;
    double fit_mean = 0;
    double bias = 0;       // mean of fit - truth
    double bias_pct = 0;   // bias / truth_mean, per cent
    double mean_sd = 0;    // mean of the stated sd
    double bias_sd = 0;    // bias / mean_sd
    int pull_points = 0;   // points whose sd is finite and above 0
    double pull_mean = 0;
    double pull_sd = 0;    // with n - 1
    double rms = 0;        // root mean square of fit - truth
    double correlation = 0;
    double coverage_1sd = 0;  // fraction with |fit - truth| <= sd
    double coverage_2sd = 0;
};

struct Report {
    int run_points = 0;          // rows of the run table
    int matched = 0;             // rows with a truth row of their name
    double radius_km = 0;
    double mean_members = 0;     // measurements summed per matched point
    std::vector<std::string> fits;
    std::vector<int> failed;     // failed fits per entry of `fits`
    std::vector<Figures> rows;   // per fit: the components, gain (then the dose rate after the first fit)
    // With a fit-quality flag in the run table and a truth column of
    // radiation the method lacks (UNMODELLED_COLUMN): the flag's count among
    // the fitted points where that radiation reaches half its highest point
    // truth or more, and among those without any.
    std::string misfit_fit;  // the fit whose flag it is; empty when not measured
    int misfit_source_points = 0, misfit_source_flagged = 0;
    int misfit_clean_points = 0, misfit_clean_flagged = 0;
};

// The truth column of radiation the method does not model (make_survey
// --cs-spot).
inline constexpr const char* UNMODELLED_COLUMN = "Cs137_cps";

// The figures of `run` against `truth`, with truth averaged over each point's
// neighbourhood at `radius_km`. Components without a truth column of their
// name are left out (named in *error, result still OK when any remains).
int validate_run(const RunTable& run, const TruthTable& truth, double radius_km, Report* report,
                 std::string* error);
// The same; with options.averaged every point's truth is its own row.
int validate_run(const RunTable& run, const TruthTable& truth, double radius_km, const TruthOptions& options,
                 Report* report, std::string* error);

// The whole validation of a run folder: its details.csv when present, else
// result.txt (or `table_path` when not empty), its conv_config.txt and the
// truth file.
int validate_folder(const std::string& folder, const std::string& truth_path, const std::string& table_path,
                    Report* report, std::string* error);
int validate_folder(const std::string& folder, const std::string& truth_path, const std::string& table_path,
                    const TruthOptions& options, Report* report, std::string* error);

// A plain table for the console.
std::string format_table(const Report& report);
// One CSV row per entry of report.rows under a header line; a not-a-number
// is an empty field.
std::string format_csv(const Report& report);

// A grid of survey-grid against the truth: each band with a truth column
// (K, eU, eTh, dose_rate) sampled bilinearly at every true measurement's
// position and compared with its true value there. Measurements where the
// grid is blank are not sampled.
struct GridFigures {
    std::string band, unit, truth_column;
    int measurements = 0;  // with a finite truth
    int sampled = 0;       // of those, where the grid has a value
    double truth_mean = 0, grid_mean = 0, bias = 0, mean_abs = 0, rms = 0, correlation = 0;
};
struct GridReport {
    std::string grid;
    int epsg = 0;
    double cell_m = 0;
    int measurements = 0;
    std::vector<GridFigures> rows;
};
int validate_grid(const std::string& grid_path, const TruthTable& truth, GridReport* report, std::string* error);
std::string format_grid_table(const GridReport& report);

// Writes `text` beside `path`, then renames it into place.
int write_file(const std::string& path, const std::string& text, std::string* error);

}  // namespace validate
