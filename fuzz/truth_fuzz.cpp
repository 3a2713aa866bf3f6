// survey-validate's readers on any bytes: the generator's truth table, the
// details table, result.txt, the radius of conv_config.txt; then a whole
// validation of a tiny run folder with the bytes as its truth, as its run
// table and as its conv_config.txt.
//
// Checked: every table read has one entry per row in each of its columns;
// where survey-export's strict reader takes the bytes as a table, the truth
// and details readers give its cells; the radius is what the C library's
// fscanf reads after the method file's name; a validation's figures are
// counts and fractions that fit the run.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "survey_export/survey_export.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/strict_table.h"
#include "scan/scan.h"
#include "scan/utf8.h"
#include "tables/text.h"
#include "validate/validate.h"

namespace {

constexpr const char* INPUT = "input.txt";

// A failed check names its line (shown when the finding is replayed with
// -close_fd_mask=0) and stops the run as a finding.
#define check(condition) fuzz::expect(condition, __FILE__, __LINE__)

// Three measurements on the equator, the first two 22 m apart.
constexpr const char* TRUTH =
    "name,latitude,longitude,altitude,line,K_pct,gain,dose_rate_nGy_h\n"
    "s1.spc,0.00000000,0.00000000,400.00,0,1.0000,1.000000,20.0000\n"
    "s2.spc,0.00000000,0.00020000,400.00,0,3.0000,1.010000,40.0000\n"
    "s3.spc,0.00000000,0.01000000,400.00,0,5.0000,0.990000,60.0000\n";
constexpr const char* RESULT =
    "Name\tK\tsdK[%]\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\tK[cpm]\t\n\n\n"
    "*sum/s1.spc\t   2.50\t   0.50\t   1.00\t 1.0050\t 0.0000000\t 0.0000000\t400.0000000\t  1.000\t33.00\t 50.0\t\n"
    "*sum/s2.spc\t   1.00\t   0.50\t   1.00\t 1.0100\t 0.0000000\t 0.0000000\t400.0000000\t  1.000\t27.00\t 50.0\t\n"
    "*sum/s3.spc\t   5.00\t   1.00\t   1.00\t 0.9900\t 0.0000000\t 0.0000000\t400.0000000\t  1.000\t66.00\t 50.0\t\n";

void write_text(const std::string& path, const std::string& text) {
    fuzz::write_input(path, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

bool same_number(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

// A cell as validate reads a number, for cells the strict reader took:
// those of a real column are empty or wholly a number.
double number_of(const std::string& cell) {
    return cell.empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(cell.c_str(), nullptr);
}

using tables::trimmed;

int column_of(const survey_export::DetailsTable& table, const std::string& name) {
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (table.columns[i].name == name) return static_cast<int>(i);
    return -1;
}

void check_run_table(const validate::RunTable& run) {
    const std::size_t points = run.name.size(), components = run.component.size();
    check(run.dose_rate.size() == points);
    check(!run.fits.empty() && run.fits[0].fit == "defined");
    for (const validate::FitColumns& fit : run.fits) {
        check(fit.value.size() == components && fit.sd.size() == components);
        for (std::size_t k = 0; k < components; ++k) check(fit.value[k].size() == points && fit.sd[k].size() == points);
        check(fit.gain.size() == points && fit.failed.size() == points);
        for (std::size_t p = 0; p < points; ++p) {
            bool any_missing = false;
            for (std::size_t k = 0; k < components; ++k) any_missing = any_missing || std::isnan(fit.value[k][p]);
            // a point without an estimate of a component is a failed fit
            if (any_missing) check(fit.failed[p] == 1);
        }
    }
}

// The truth reader against the strict reader's cells: the names trimmed,
// positions and every other column as numbers, or the row refused.
void check_truth_against(const survey_export::DetailsTable& table, int status, const validate::TruthTable& truth,
                         const std::string& error) {
    for (const survey_export::Column& c : table.columns)
        if (trimmed(c.name) != c.name) return;  // validate trims names, the strict reader keeps them
    const int name = column_of(table, "name"), lat = table.latitude, lon = table.longitude;
    if (name < 0) {
        check(status == validate::ERROR_FORMAT && error.find("no column 'name'") != std::string::npos);
        return;
    }
    bool complete = true;
    for (const std::vector<std::string>& row : table.rows)
        complete = complete && !trimmed(row[static_cast<std::size_t>(name)]).empty() &&
                   !std::isnan(number_of(row[static_cast<std::size_t>(lat)])) &&
                   !std::isnan(number_of(row[static_cast<std::size_t>(lon)]));
    if (!complete) {
        check(status == validate::ERROR_FORMAT && error.find("lacks a name or a position") != std::string::npos);
        return;
    }
    check(status == validate::OK);
    check(truth.name.size() == table.rows.size());
    check(truth.column.size() + 3 == table.columns.size());
    std::vector<std::size_t> others;
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (static_cast<int>(i) != name && static_cast<int>(i) != lat && static_cast<int>(i) != lon) others.push_back(i);
    for (std::size_t c = 0; c < others.size(); ++c) check(truth.column[c] == table.columns[others[c]].name);
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const std::vector<std::string>& row = table.rows[r];
        check(truth.name[r] == trimmed(row[static_cast<std::size_t>(name)]));
        check(truth.latitude[r] == number_of(row[static_cast<std::size_t>(lat)]));
        check(truth.longitude[r] == number_of(row[static_cast<std::size_t>(lon)]));
        for (std::size_t c = 0; c < others.size(); ++c) {
            if (table.columns[others[c]].type == survey_export::FieldType::String) continue;
            check(same_number(truth.value[c][r], number_of(row[others[c]])));
        }
    }
}

// The details reader against the strict reader's cells, where it read the
// table: a name per row without its folder, the dose rate, the defined
// fit's gain and failure flag.
void check_details_against(const survey_export::DetailsTable& table, const validate::RunTable& run) {
    for (const survey_export::Column& c : table.columns)
        if (trimmed(c.name) != c.name) return;
    check(run.name.size() == table.rows.size());
    const int name = column_of(table, "name"), dose = column_of(table, "dose_rate_nGy_h"),
              gain = column_of(table, "gain"), failed = column_of(table, "fit_failed");
    check(name >= 0 && dose >= 0 && gain >= 0 && failed >= 0);
    std::vector<int> value;
    for (const std::string& component : run.component) {
        value.push_back(column_of(table, component));
        check(value.back() >= 0);
    }
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const std::vector<std::string>& row = table.rows[r];
        std::string measurement = trimmed(row[static_cast<std::size_t>(name)]);
        // a name that reads as a formula stands behind an apostrophe
        if (measurement.size() > 1 && measurement[0] == '\'' &&
            scan::formula_safe(measurement.substr(1)) == measurement)
            measurement.erase(0, 1);
        if (!measurement.empty() && measurement[0] == '*') measurement.erase(0, 1);
        const std::size_t slash = measurement.rfind('/');
        if (slash != std::string::npos) measurement.erase(0, slash + 1);
        check(run.name[r] == measurement);
        const std::string& dose_cell = row[static_cast<std::size_t>(dose)];
        if (table.columns[static_cast<std::size_t>(dose)].type == survey_export::FieldType::Real)
            check(same_number(run.dose_rate[r], number_of(dose_cell)));
        if (table.columns[static_cast<std::size_t>(gain)].type == survey_export::FieldType::Real)
            check(same_number(run.fits[0].gain[r], number_of(row[static_cast<std::size_t>(gain)])));
        bool failed_fit = row[static_cast<std::size_t>(failed)] == "1";
        for (std::size_t k = 0; k < value.size(); ++k) {
            if (table.columns[static_cast<std::size_t>(value[k])].type != survey_export::FieldType::Real) continue;
            const double v = number_of(row[static_cast<std::size_t>(value[k])]);
            check(same_number(run.fits[0].value[k][r], v));
            failed_fit = failed_fit || std::isnan(v);
        }
        if (failed_fit) check(run.fits[0].failed[r] == 1);
    }
}

// The radius as the C library reads it: a word, then "%lf"; 0.005 m when
// that read fails.
void check_radius(const std::string& path) {
    double radius_km = -1;
    std::string error;
    const int status = validate::read_radius_km(path, &radius_km, &error);
    std::FILE* file = std::fopen(path.c_str(), "r");
    check(file != nullptr);
    int consumed = -1;
    const int words = std::fscanf(file, "%*s%n", &consumed);
    double radius_m = 0.005;
    // A first word that begins with a NUL byte names no method file: the
    // convertor refuses the file, and so does the validation.
    std::string bytes;
    check(scan::load_file_bytes(path, &bytes));
    const std::size_t first = bytes.find_first_not_of(" \t\n\v\f\r");
    const bool nul_name = first != std::string::npos && bytes[first] == '\0';
    if (words != EOF && consumed >= 0 && !nul_name) {
        if (std::fscanf(file, "%lf", &radius_m) != 1) radius_m = 0.005;
        check(status == validate::OK);
        check(same_number(radius_km, radius_m / 1000));
    } else {
        check(status == validate::ERROR_FORMAT);
    }
    std::fclose(file);
}

void check_report(const validate::Report& report, int status) {
    if (status != validate::OK) return;
    check(report.matched > 0 && report.matched <= report.run_points);
    check(report.failed.size() == report.fits.size());
    for (const validate::Figures& f : report.rows) {
        check(f.points >= 0 && f.points <= report.run_points);
        check(f.pull_points >= 0 && f.pull_points <= f.points);
        for (const double fraction : {f.coverage_1sd, f.coverage_2sd})
            check(std::isnan(fraction) || (fraction >= 0 && fraction <= 1));
        if (!std::isnan(f.coverage_1sd)) check(f.coverage_1sd <= f.coverage_2sd);
    }
    validate::format_table(report);
    validate::format_csv(report);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fuzz::scratch_folder();
        for (const char* folder : {"run", "configured"}) {
            if (mkdir(folder, 0700) != 0) std::abort();
            write_text(std::string(folder) + "/result.txt", RESULT);
        }
        write_text("run/truth.csv", TRUTH);
        write_text("run/conv_config.txt", "survey.mtd 45\n");
        return true;
    }();
    (void)ready;
    fuzz::write_input(INPUT, data, size);
    fuzz::write_input("configured/conv_config.txt", data, size);

    // The strict reader on the text as validate loads it (CR LF folded).
    std::string loaded;
    survey_export::DetailsTable table;
    const bool strict = fuzz::strict_table(INPUT, &loaded, &table);

    std::string error;
    validate::TruthTable truth;
    const int truth_status = validate::read_truth_file(INPUT, &truth, &error);
    check(truth_status == validate::OK || truth_status == validate::ERROR_FORMAT);
    if (truth_status == validate::OK) {
        check(truth.latitude.size() == truth.name.size() && truth.longitude.size() == truth.name.size());
        check(truth.value.size() == truth.column.size());
        for (const std::vector<double>& column : truth.value) check(column.size() == truth.name.size());
        for (std::size_t r = 0; r < truth.name.size(); ++r)
            check(!truth.name[r].empty() && !std::isnan(truth.latitude[r]) && !std::isnan(truth.longitude[r]));
    } else {
        check(!error.empty());
    }
    if (strict) check_truth_against(table, truth_status, truth, error);

    validate::RunTable details;
    const int details_status = validate::read_details_file(INPUT, &details, &error);
    check(details_status == validate::OK || details_status == validate::ERROR_FORMAT);
    if (details_status == validate::OK) {
        check_run_table(details);
        if (strict) check_details_against(table, details);
    }

    validate::RunTable result;
    const int result_status = validate::read_result_file(INPUT, &result, &error);
    check(result_status == validate::OK || result_status == validate::ERROR_FORMAT);
    if (result_status == validate::OK) {
        check_run_table(result);
        check(result.fits.size() == 1);
    }

    // Told apart by the first word, then read by the one of the two it names.
    validate::RunTable either;
    const int either_status = validate::read_run_table(INPUT, &either, &error);
    const std::size_t end = loaded.find_first_of("\t,\n");
    const std::string first = trimmed(loaded.substr(0, end == std::string::npos ? loaded.size() : end));
    if (first == "Name") check(either_status == result_status && (either_status != 0 || either.name == result.name));
    else if (first == "name") check(either_status == details_status && (either_status != 0 || either.name == details.name));
    else check(either_status == validate::ERROR_FORMAT);

    check_radius(INPUT);

    validate::Report report;
    check_report(report, validate::validate_folder("run", INPUT, "", &report, &error));
    check_report(report, validate::validate_folder("run", "run/truth.csv", INPUT, &report, &error));
    check_report(report, validate::validate_folder("configured", "run/truth.csv", "", &report, &error));
    return 0;
}
