// survey-report's readers on any bytes, in a copy of the checked-in run
// folder tests/fixtures/assay_run (its spectra, config.txt and result.txt):
// the CSV records, the bytes as result.txt, as the run list matched against
// the folder's result.txt, and as the details table of its points.
//
// Checked: the records end and read back the same when written again; where
// survey-export's strict reader takes the bytes as a table, the records are
// its header and rows, and a details table read for the report holds its
// cells; what result.txt and the run list give fits the survey.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "survey_export/survey_export.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/strict_table.h"
#include "report/report.h"
#include "scan/scan.h"
#include "tables/csv.h"
#include "tables/details.h"
#include "tables/text.h"

namespace {

constexpr const char* INPUT = "input.txt";

// A failed check names its line (shown when the finding is replayed with
// -close_fd_mask=0) and stops the run as a finding.
#define check(condition) fuzz::expect(condition, __FILE__, __LINE__)

std::string record_of(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        out += i > 0 ? ",\"" : "\"";
        for (const char c : cells[i]) {
            if (c == '"') out += '"';
            out += c;
        }
        out += '"';
    }
    return out + "\n";
}

// Every record of `text` by the report's rules; false when one is cut off
// by an unclosed quote.
bool records_of(const std::string& text, std::vector<std::vector<std::string>>* records) {
    records->clear();
    tables::CsvReader reader = tables::csv_reader(text, tables::CsvMode::lenient);
    std::vector<std::string> fields;
    std::string error;
    while (true) {
        const std::size_t before = reader.pos;
        const int status = tables::read_csv_record(&reader, &fields, &error);
        if (status == tables::CSV_END) return true;
        if (status == tables::CSV_ERROR) {
            check(!error.empty());
            return false;
        }
        check(reader.pos > before && reader.pos <= text.size());
        check(!fields.empty());
        records->push_back(fields);
    }
}

bool same_number(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

double number_of(const std::string& cell) {
    return cell.empty() ? std::numeric_limits<double>::quiet_NaN() : std::strtod(cell.c_str(), nullptr);
}

// The report finds a column by its name with the blanks around it dropped.
int column_of(const survey_export::DetailsTable& table, const std::string& name) {
    for (std::size_t i = 0; i < table.columns.size(); ++i)
        if (tables::trimmed(table.columns[i].name) == name) return static_cast<int>(i);
    return -1;
}

// The points read from the details table against the strict reader's cells.
void check_details_against(const survey_export::DetailsTable& table, const report::Survey& survey) {
    check(table.rows.size() == survey.points.size());
    const auto cell = [&](std::size_t row, const std::string& name) -> const std::string& {
        const int column = column_of(table, name);
        check(column >= 0);
        return table.rows[row][static_cast<std::size_t>(column)];
    };
    const auto real = [&](const std::string& name) {
        const int column = column_of(table, name);
        return table.columns[static_cast<std::size_t>(column)].type == survey_export::FieldType::Real;
    };
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const report::Point& p = survey.points[r];
        check(cell(r, "name") == p.name);
        check(p.fit_failed == (cell(r, "fit_failed") == "1"));
        check(p.damaged_input == (cell(r, "damaged_input") == "1"));
        if (real("dose_rate_nGy_h")) check(same_number(p.dose_rate, number_of(cell(r, "dose_rate_nGy_h"))));
        if (real("live_time_s")) check(same_number(p.live_time_s, number_of(cell(r, "live_time_s"))));
        for (int k = 0; k < survey.component_count; ++k) {
            const tables::DetailsComponent c = tables::details_component(
                survey.names[static_cast<std::size_t>(k)], survey.units[static_cast<std::size_t>(k)]);
            const std::string activity = tables::details_column_name(tables::DetailsField::activity, c);
            if (real(activity)) check(same_number(p.activity[k], number_of(cell(r, activity))));
            check(p.over_limit[k] ==
                  (cell(r, tables::details_column_name(tables::DetailsField::over_limit, c)) == "1"));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool ready = [] {
        fuzz::lay_out_fixture("assay_run/input");
        std::string result;
        if (!scan::load_file_bytes(fuzz::fixture_path("assay_run/expected/result.txt"), &result)) std::abort();
        fuzz::write_input("result.txt", reinterpret_cast<const uint8_t*>(result.data()), result.size());
        return true;
    }();
    (void)ready;
    fuzz::write_input(INPUT, data, size);
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    // Records: each read moves on, and written again they read back the same.
    std::vector<std::vector<std::string>> records;
    if (records_of(bytes, &records)) {
        std::string again;
        for (const std::vector<std::string>& r : records) again += record_of(r);
        std::vector<std::vector<std::string>> reread;
        check(records_of(again, &reread) && reread == records);
    }

    // The strict reader, on the text as the report loads it (CR LF folded).
    std::string loaded;
    survey_export::DetailsTable table;
    const bool strict = fuzz::strict_table(INPUT, &loaded, &table);
    // Both follow one rule set: what the strict rules take, the report's
    // lenient mode reads the same.
    if (strict) {
        check(records_of(loaded, &records));
        if (!records.empty() && records.back() == std::vector<std::string>{""}) records.pop_back();
        check(records.size() == table.rows.size() + 1);
        for (std::size_t i = 0; i < table.columns.size(); ++i) check(records[0][i] == table.columns[i].name);
        for (std::size_t r = 0; r < table.rows.size(); ++r) check(records[r + 1] == table.rows[r]);
    }

    std::string error;
    report::Survey fuzzed;
    if (report::read_result_file(INPUT, &fuzzed, &error) == 0) {
        check(fuzzed.component_count >= 0 && fuzzed.component_count <= report::MAX_COMPONENTS);
        check(fuzzed.names.size() == static_cast<std::size_t>(fuzzed.component_count));
        check(fuzzed.units.size() == fuzzed.names.size());
    } else {
        check(!error.empty());
    }

    // The checked-in run's result.txt, matched against the bytes as its run
    // list and as its details table.
    report::Survey survey;
    survey.folder = ".";
    check(report::read_result_file("result.txt", &survey, &error) == 0);
    const report::Survey read = survey;
    if (report::read_run_list(INPUT, &survey, &error) == 0) {
        check(survey.points.size() == read.points.size());
        for (std::size_t i = 0; i < survey.points.size(); ++i) {
            check(survey.points[i].name == read.points[i].name);
            check(!survey.points[i].entries.empty());
        }
    } else {
        check(!error.empty());
    }
    survey = read;
    if (report::read_details(INPUT, &survey, &error) == 0) {
        if (strict) check_details_against(table, survey);
    } else {
        check(!error.empty());
    }
    return 0;
}
