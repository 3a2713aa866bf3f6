// Reading the files a validation compares: the generator's truth.csv, the
// run's result.txt or details table, and the radius of conv_config.txt.
#include <cmath>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "scan/utf8.h"
#include "tables/conv_config.h"
#include "tables/csv.h"
#include "tables/details.h"
#include "tables/result_file.h"
#include "tables/text.h"
#include "validate/validate.h"

namespace validate {

namespace {

// The problem a reader of the tables gave, named after the file.
int refuse(const std::string& path, std::string* error) {
    *error = path + ": " + *error;
    // Callers return this value directly, so content a reader refuses is a format error, while a
    // file that fails to load gives ERROR_READ.
    return ERROR_FORMAT;
}

// The measurement a run-list word names: its file name without `*` and folder.
std::string measurement_of(const std::string& word) {
    // "*sum/s000001.spc" loses the star, then everything up to the last slash, and gives
    // "s000001.spc". Run rows are thereby named like the truth rows.
    std::string s = tables::trimmed(word);
    if (!s.empty() && s[0] == '*') s.erase(0, 1);
    const std::size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Reads a whole file, refusing one that load_text_file rejects under RUN_LIST_LIMIT. On failure
// *text is left alone and *error names the path, so callers must not prefix it again.
bool load(const std::string& path, std::string* text, std::string* error) {
    scan::TextInput input;
    scan::LoadFailure failure;
    if (!scan::load_text_file(path, &input, scan::RUN_LIST_LIMIT, &failure)) {
        *error = path + ": " + scan::load_failure_text(failure);
        return false;
    }
    *text = std::move(input.text);
    return true;
}

// A row shorter than the header reads as if its missing fields were empty. The empty string is
// static because a reference is returned; a reference into row lasts only as long as that row is
// unchanged.
const std::string& field_at(const std::vector<std::string>& row, std::size_t i) {
    static const std::string empty;
    return i < row.size() ? row[i] : empty;
}

// Makes one empty list per component in value and sd. Readers then append one entry per point,
// which keeps [component][point] aligned with the point lists.
FitColumns empty_fit(const std::string& name, std::size_t components) {
    FitColumns fit;
    fit.fit = name;
    fit.value.resize(components);
    fit.sd.resize(components);
    return fit;
}

}  // namespace

// Parses into options->columns, replacing what was there. On a refusal the items before the bad
// one remain, so the list is usable only after true.
bool parse_column_map(const std::string& text, TruthOptions* options, std::string* error) {
    options->columns.clear();
    std::size_t begin = 0;
    // The <= makes an empty text or a trailing comma yield one last empty item, which is refused.
    // For "name=id,latitude=lat" (20 characters) begin goes 0, 8, 21 and the loop ends.
    while (begin <= text.size()) {
        std::size_t end = text.find(',', begin);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(begin, end - begin);
        // Only the first equals sign splits, so "a=b=c" maps a to the column "b=c".
        const std::size_t equals = item.find('=');
        const std::string ours = equals == std::string::npos ? "" : tables::trimmed(item.substr(0, equals));
        const std::string theirs = equals == std::string::npos ? "" : tables::trimmed(item.substr(equals + 1));
        if (ours.empty() || theirs.empty()) {
            *error = "column map item '" + item + "' is not NAME=COLUMN";
            return false;
        }
        // Only our names must be unique here; a file column named twice passes this check.
        for (const auto& [name, column] : options->columns)
            if (name == ours) {
                *error = "column map names '" + ours + "' twice";
                return false;
            }
        options->columns.emplace_back(ours, theirs);
        begin = end + 1;
    }
    return true;
}

int read_truth_file(const std::string& path, TruthTable* truth, std::string* error) {
    // Default options carry no renames, so the header must already use the names name, latitude
    // and longitude.
    return read_truth_file(path, TruthOptions{}, truth, error);
}

int read_truth_file(const std::string& path, const TruthOptions& options, TruthTable* truth, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    tables::CsvReader csv = tables::csv_reader(text, tables::CsvMode::lenient);
    std::vector<std::string> header, row;
    std::string problem;
    // The first record is the header. Reaching the end here means there was no record at all,
    // which gets its own message.
    int status = tables::read_csv_record(&csv, &header, &problem);
    if (status != tables::CSV_RECORD) {
        *error = path + ": " +
                 (status == tables::CSV_END ? "empty; a header line and one row per measurement expected"
                                            : "line 1: " + problem);
        return ERROR_FORMAT;
    }
    // The map renames the file's columns to ours; a column it names must be
    // there, and a column of ours it replaces goes out of the way.
    for (const auto& [ours, theirs] : options.columns) {
        // This check runs before any renaming, while the header still holds the file's own names.
        bool found = false;
        for (const std::string& h : header)
            if (tables::trimmed(h) == theirs) found = true;
        if (!found) {
            *error = path + ": no column '" + theirs + "' (mapped to '" + ours + "') in the header";
            return ERROR_FORMAT;
        }
    }
    for (std::string& h : header) {
        // A copy of the original name is compared, so renames do not chain and even a swap such as
        // a=b,b=a works. With latitude=lat, a header of lat,latitude becomes latitude,(unmapped)
        // latitude.
        const std::string name = tables::trimmed(h);
        bool renamed = false;
        for (const auto& [ours, theirs] : options.columns)
            if (name == theirs) {
                h = ours;
                renamed = true;
                // The first map entry for a file column decides its new name.
                break;
            }
        if (!renamed)
            for (const auto& [ours, theirs] : options.columns)
                if (name == ours) h = "(unmapped) " + name;
    }
    std::map<std::string, std::size_t> columns;
    // emplace keeps the first column of a repeated name; later ones are ignored by the lookup. The
    // names are looked up after the renaming, so mapped columns count as present.
    for (std::size_t i = 0; i < header.size(); ++i) columns.emplace(tables::trimmed(header[i]), i);
    for (const char* name : {"name", "latitude", "longitude"})
        if (columns.count(name) == 0) {
            *error = path + ": no column '" + name + "' in the header" +
                     (options.columns.empty() ? "" : " after the column map");
            return ERROR_FORMAT;
        }
    const std::size_t name_col = columns.at("name"), lat_col = columns.at("latitude"),
                      lon_col = columns.at("longitude");
    *truth = TruthTable{};
    // value_cols[c] is the file position of truth->column[c]. For the header
    // name,latitude,longitude,K_pct,U_ppm it holds 3 and 4.
    std::vector<std::size_t> value_cols;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i == name_col || i == lat_col || i == lon_col) continue;
        truth->column.push_back(tables::trimmed(header[i]));
        value_cols.push_back(i);
    }
    // Every value column gets its list up front, so the lists exist even when the file has no data
    // rows.
    truth->value.resize(value_cols.size());
    // r counts records with the header as record 1, so the first measurement is record 2 in
    // messages.
    for (std::size_t r = 2; (status = tables::read_csv_record(&csv, &row, &problem)) == tables::CSV_RECORD; ++r) {
        const double lat = tables::real_of(field_at(row, lat_col)), lon = tables::real_of(field_at(row, lon_col));
        const std::string name = tables::trimmed(field_at(row, name_col));
        // A row without a name or a readable position stops the whole read, and truth then holds
        // only the rows before it. Value columns are not checked here; not-a-number is kept in
        // them.
        if (name.empty() || std::isnan(lat) || std::isnan(lon)) {
            *error = path + ": record " + std::to_string(r) + " lacks a name or a position";
            return ERROR_FORMAT;
        }
        truth->name.push_back(name);
        truth->latitude.push_back(lat);
        truth->longitude.push_back(lon);
        // Each column receives exactly one entry per accepted row, which keeps value[c][i] in step
        // with name[i].
        for (std::size_t c = 0; c < value_cols.size(); ++c)
            truth->value[c].push_back(tables::real_of(field_at(row, value_cols[c])));
    }
    // The loop ends on any status other than a record, so a broken record must be told apart from
    // a normal end. A file with only a header is accepted and gives no rows.
    if (status == tables::CSV_ERROR) {
        *error = path + ": line " + std::to_string(csv.record_line) + ": " + problem;
        return ERROR_FORMAT;
    }
    return OK;
}

// Fills *table with a single fit, "defined". The table is reset only after the text has parsed, so
// a refused file leaves the caller's table unchanged.
int read_result_file(const std::string& path, RunTable* table, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    tables::ResultFile file;
    if (!tables::read_result_text(text, &file, error)) return refuse(path, error);
    const std::size_t n = static_cast<std::size_t>(file.component_count);
    *table = RunTable{};
    // Component names are built from the header's name and unit by the same function the details
    // reader uses, so both kinds of file give the same quantity names.
    for (std::size_t k = 0; k < n; ++k)
        table->component.push_back(tables::details_column_name(
            tables::DetailsField::activity, tables::details_component(file.names[k], file.units[k])));
    table->fits.push_back(empty_fit("defined", n));
    // The reference stays valid because no further fit is added to table->fits afterwards.
    FitColumns& fit = table->fits[0];
    for (const tables::ResultLine& line : file.lines) {
        table->name.push_back(measurement_of(line.name));
        // The failed mark is derived from the numbers: one not-a-number activity or gain marks the
        // point, while a missing sd does not.
        bool failed = false;
        for (std::size_t k = 0; k < n; ++k) {
            fit.value[k].push_back(line.activity[k]);
            fit.sd[k].push_back(line.sd[k]);
            failed = failed || std::isnan(line.activity[k]);
        }
        fit.gain.push_back(line.gain);
        failed = failed || std::isnan(line.gain);
        fit.failed.push_back(failed ? 1 : 0);
        table->dose_rate.push_back(line.dose_rate);
    }
    return OK;
}

// Fills one entry in fits for each fit the header carries, always in the order defined, poisson,
// smoothed; the row loop below depends on these positions.
int read_details_file(const std::string& path, RunTable* table, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    tables::DetailsReader reader;
    // The reader's bare "no header line" is reworded for the user; its other messages pass through
    // after the path.
    if (!tables::open_details_table(text, &reader, error)) {
        *error = path + ": " + (*error == "no header line" ? "empty; the header line is missing" : *error);
        return ERROR_FORMAT;
    }
    // A reference, not a copy: the components that find_details_components writes into
    // reader.layout further down are seen through it.
    const tables::DetailsLayout& layout = reader.layout;
    using F = tables::DetailsField;
    // A negative index in layout.column means the header lacks that field. These four are
    // required; the columns of the other fits are optional.
    for (const F needed : {F::name, F::gain, F::dose_rate, F::fit_failed})
        if (layout.column[static_cast<int>(needed)] < 0) {
            *error = path + ": no column '" + tables::details_column_name(needed) + "' in the header";
            return ERROR_FORMAT;
        }
    if (!tables::find_details_components(&reader.layout, error)) return refuse(path, error);
    *table = RunTable{};
    const std::size_t n = layout.components.size();
    for (const tables::DetailsComponent& c : layout.components)
        table->component.push_back(tables::details_column_name(F::activity, c));
    table->fits.push_back(empty_fit("defined", n));
    // When present, the Poisson fit is at index 1, which both the misfit flag and the ml choice
    // below count on.
    if (layout.poisson) table->fits.push_back(empty_fit("poisson", n));
    // The smoothed fit (corvane --smooth): its columns by name, when all are there.
    std::vector<int> smooth_value, smooth_sd;
    for (const tables::DetailsComponent& c : layout.components) {
        // For label K and token pct the columns sought are K_sm_pct and K_sm_sd_pct.
        smooth_value.push_back(tables::column_of(layout, c.label + "_sm_" + c.token));
        smooth_sd.push_back(tables::column_of(layout, c.label + "_sm_sd_" + c.token));
    }
    const int smooth_gain = tables::column_of(layout, "sm_gain"), smooth_failed = tables::column_of(layout, "sm_fit_failed");
    // The smoothed fit is taken whole or not at all: one absent column, or a table without
    // components, drops it without an error.
    bool smoothed = n > 0 && smooth_gain >= 0 && smooth_failed >= 0;
    for (std::size_t k = 0; k < n; ++k) smoothed = smoothed && smooth_value[k] >= 0 && smooth_sd[k] >= 0;
    // Taken before the smoothed fit is added, this is both its index and the number of fits read
    // from the parsed point: 1, or 2 with Poisson.
    const std::size_t smooth_fit = table->fits.size();
    if (smoothed) table->fits.push_back(empty_fit("smoothed", n));
    // The Poisson fit's fit-quality flag, in a table of a run whose gain was
    // profiled or tracked.
    const int misfit_col = layout.poisson ? tables::column_of(layout, "ml_misfit") : -1;
    tables::DetailsPoint p;
    int status = tables::CSV_END;
    while ((status = tables::next_details_point(&reader, &p, error)) == tables::CSV_RECORD) {
        // A column index of 0 or more implies layout.poisson, so fits[1] exists here.
        if (misfit_col >= 0)
            table->fits[1].misfit.push_back(
                tables::trimmed(reader.fields[static_cast<std::size_t>(misfit_col)]) == "1" ? 1 : 0);
        // The table keeps a name that reads as a formula behind an apostrophe.
        std::string name = tables::trimmed(p.name);
        // The apostrophe is removed only if formula_safe would put it back on the rest. A name
        // that merely begins with one keeps it.
        if (name.size() > 1 && name[0] == '\'' && scan::formula_safe(name.substr(1)) == name) name.erase(0, 1);
        table->name.push_back(measurement_of(name));
        table->dose_rate.push_back(p.dose_rate);
        if (smoothed) {
            FitColumns& fit = table->fits[smooth_fit];
            const auto field = [&reader](int column) { return reader.fields[static_cast<std::size_t>(column)]; };
            // A point counts as failed when its flag field is 1 or when any component's value is
            // not-a-number.
            bool failed = tables::trimmed(field(smooth_failed)) == "1";
            for (std::size_t k = 0; k < n; ++k) {
                fit.value[k].push_back(tables::real_of(field(smooth_value[k])));
                fit.sd[k].push_back(tables::real_of(field(smooth_sd[k])));
                failed = failed || std::isnan(fit.value[k].back());
            }
            fit.gain.push_back(tables::real_of(field(smooth_gain)));
            fit.failed.push_back(failed ? 1 : 0);
        }
        // Only fits before the smoothed one come from p; the smoothed columns were read above from
        // the raw fields.
        for (std::size_t f = 0; f < smooth_fit; ++f) {
            FitColumns& fit = table->fits[f];
            const bool ml = f == 1;
            bool failed = ml ? p.ml_fit_failed : p.fit_failed;
            for (std::size_t k = 0; k < n; ++k) {
                fit.value[k].push_back(ml ? p.ml_activity[k] : p.activity[k]);
                fit.sd[k].push_back(ml ? p.ml_sd[k] : p.sd[k]);
                // The table's own flag is widened by not-a-number activities, as for the smoothed
                // fit. Gain is stored but does not take part.
                failed = failed || std::isnan(fit.value[k].back());
            }
            fit.gain.push_back(ml ? p.ml_gain : p.gain);
            fit.failed.push_back(failed ? 1 : 0);
        }
    }
    // Rows read before the broken one are already in *table, so its content counts only when OK is
    // returned.
    if (status == tables::CSV_ERROR) return refuse(path, error);
    return OK;
}

// Loads the file just to see its first word, then hands the path to the matching reader, which
// loads it again.
int read_run_table(const std::string& path, RunTable* table, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    // The first word ends at a tab, comma or line break, which covers both layouts and a header of
    // one column.
    const std::size_t end = text.find_first_of("\t,\n");
    const std::string first = tables::trimmed(text.substr(0, end == std::string::npos ? text.size() : end));
    // Only the case of the first letter tells the two kinds apart, so these comparisons must stay
    // case-sensitive.
    if (first == "Name") return read_result_file(path, table, error);
    if (first == "name") return read_details_file(path, table, error);
    *error = path + ": neither a result file (first word Name) nor a details table (first column name)";
    return ERROR_FORMAT;
}

int read_radius_km(const std::string& conv_config_path, double* radius_km, std::string* error) {
    tables::ConvConfig conv;
    scan::LoadFailure failure;
    const int status = tables::read_conv_config(conv_config_path, &conv, &failure);
    if (status != tables::CONV_CONFIG_OK) {
        *error = conv_config_path + ": " + tables::conv_config_problem(status, failure);
        // Only a file that could not be loaded is a read error; every other refusal concerns its
        // content. *radius_km is set on success alone, where 300 m becomes 0.3.
        return status == tables::CONV_CONFIG_CANNOT_LOAD ? ERROR_READ : ERROR_FORMAT;
    }
    *radius_km = conv.radius_m / 1000;
    return OK;
}

}  // namespace validate
