// result.txt and the details table into columns for numpy, through the
// chain's typed readers of both, and the details table as a GIS layer.
#include <algorithm>
#include <cmath>
#include <functional>
#include <cstdlib>
#include <limits>

#include "binding.h"
#include "scan/scan.h"
#include "survey_export/survey_export.h"
#include "tables/details.h"
#include "tables/result_file.h"

namespace python {

namespace {

// Marks a value that is absent or unreadable, since a column of doubles has no other way to leave
// a row blank.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// A field of a row of the typed reader (a flag as 0 or 1).
double field_value(const tables::DetailsPoint& p, tables::DetailsField field, int k) {
    using F = tables::DetailsField;
    const auto flag = [](bool b) { return b ? 1.0 : 0.0; };
    switch (field) {
        // The name is text and has no number. read_details takes it from point.name for its string
        // column instead.
        case F::name: return NOT_A_NUMBER;
        case F::longitude: return p.longitude;
        case F::latitude: return p.latitude;
        case F::altitude: return p.altitude;
        case F::live_time_s: return p.live_time_s;
        case F::real_time_s: return p.real_time_s;
        case F::dead_time_pct: return p.dead_time_pct;
        case F::weightF: return p.weightF;
        case F::activity: return p.activity[k];
        case F::activity_sd: return p.sd[k];
        case F::qfit: return p.qfit;
        case F::gain: return p.gain;
        case F::dose_rate: return p.dose_rate;
        case F::count_rate: return p.count_rate[k];
        case F::fit_failed: return flag(p.fit_failed);
        case F::partial_limit: return flag(p.partial_limit);
        case F::summary_limit: return flag(p.summary_limit);
        case F::over_limit: return flag(p.over_limit[k]);
        case F::not_detected: return flag(p.not_detected[k]);
        case F::unknown_radiation: return flag(p.unknown_radiation);
        case F::gain_at_edge: return flag(p.gain_at_edge);
        case F::dead_time_over_limit: return flag(p.dead_time_over_limit);
        case F::damaged_input: return flag(p.damaged_input);
        case F::ml_activity: return p.ml_activity[k];
        case F::ml_sd: return p.ml_sd[k];
        case F::ml_gain: return p.ml_gain;
        case F::ml_deviance: return p.ml_deviance;
        case F::ml_fit_failed: return flag(p.ml_fit_failed);
    }
    // Reached only by a value that matches none of the cases above, since the switch has no
    // default.
    return NOT_A_NUMBER;
}

// Copies the values into a new one-dimensional array that owns its memory, so the vector may go
// away afterwards. An empty vector gives an array of length 0.
py::array_t<double> doubles(const std::vector<double>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) out.mutable_data()[i] = v[i];
    return out;
}

std::string read_bytes(const std::string& path) {
    std::string bytes;
    scan::LoadFailure failure;
    // The size limit is handed to the loader, which reports through `failure`; its text becomes
    // the message of the error. The return below relies on fail not coming back.
    if (!scan::load_file_bytes(path, &bytes, scan::RUN_LIST_LIMIT, &failure))
        fail(path, scan::load_failure_text(failure));
    return bytes;
}

// The reader's message after the file's name, when it starts with it.
std::string problem_of(const std::string& path, const std::string& error) {
    const std::string prefix = path + ": ";
    // rfind with start 0 can match only at the beginning, so this is a prefix test. With path
    // "a/result.txt", the error "a/result.txt: no header" becomes "no header", while an error
    // without that prefix passes unchanged. The path goes to fail separately.
    return error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error;
}

// Pairs each column present in the header with a function that picks its value from a line, sorts
// the pairs by header position, then turns the lines into one array per column. The entries of
// "names" and "columns" in the returned dict match by index, with the line names first.
py::dict read_result(const std::string& path) {
    tables::ResultFile file;
    std::string error;
    if (!tables::read_result_file(path, &file, &error)) fail(path, problem_of(path, error));
    const int n = file.component_count;
    const std::size_t count = file.lines.size();
    // The columns the header has, in its order.
    struct Column {
        int at;
        std::string name;
        std::function<double(const tables::ResultLine&)> value;
    };
    std::vector<Column> found;
    const tables::ResultColumns& c = file.columns;
    auto add = [&found](int at, const std::string& name, std::function<double(const tables::ResultLine&)> value) {
        // A negative position means the header lacks the column, so it gets no entry instead of
        // one full of blanks.
        if (at >= 0) found.push_back(Column{at, name, std::move(value)});
    };
    for (int k = 0; k < n; ++k) {
        // The lambdas capture k by value because they run after this loop has ended; a reference
        // would then dangle.
        add(c.activity[k], file.names[k], [k](const tables::ResultLine& l) { return l.activity[k]; });
        // Builds the label from the component and its unit: a component U in ppm gives "U",
        // "sdU[ppm]" and "U[cpm]" from these three calls.
        add(c.sd[k], "sd" + file.names[k] + "[" + file.units[k] + "]",
            [k](const tables::ResultLine& l) { return l.sd[k]; });
        add(c.count_rate[k], file.names[k] + "[cpm]", [k](const tables::ResultLine& l) { return l.count_rate[k]; });
    }
    add(c.qfit, "qfit", [](const tables::ResultLine& l) { return l.qfit; });
    add(c.gain, "gain", [](const tables::ResultLine& l) { return l.gain; });
    add(c.longitude, "longitude", [](const tables::ResultLine& l) { return l.longitude; });
    add(c.latitude, "latitude", [](const tables::ResultLine& l) { return l.latitude; });
    add(c.altitude, "altitude", [](const tables::ResultLine& l) { return l.altitude; });
    add(c.weightF, "weightF", [](const tables::ResultLine& l) { return l.weightF; });
    add(c.dose_rate, "DRate", [](const tables::ResultLine& l) { return l.dose_rate; });
    // The columns were added component by component, then the common ones, so they need sorting to
    // come back in the file's own order.
    std::stable_sort(found.begin(), found.end(), [](const Column& a, const Column& b) { return a.at < b.at; });
    py::list names, columns;
    std::vector<std::string> line_names;
    for (const tables::ResultLine& l : file.lines) line_names.push_back(l.name);
    // The line names are text and take no part in the sort; they are placed before it all, as a
    // list of strings and not as an array.
    names.append("Name");
    columns.append(py::cast(line_names));
    for (const Column& column : found) {
        std::vector<double> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = column.value(file.lines[i]);
        names.append(column.name);
        columns.append(doubles(v));
    }
    py::dict out;
    out["names"] = names;
    out["columns"] = columns;
    out["labels"] = py::cast(file.names);
    out["units"] = py::cast(file.units);
    return out;
}

// Reads the table row by row but stores it by column. The schema's columns take their values from
// the parsed point, while unknown columns are read from the raw cell, so nothing in the header is
// dropped.
py::dict read_details(const std::string& path) {
    const std::string text = read_bytes(path);
    tables::DetailsReader reader;
    std::string error;
    if (!tables::open_details_table(text, &reader, &error)) fail(path, error);
    // Completes reader.layout in place. It has to run before the column map below is built,
    // because that map uses layout.components and layout.component_column.
    if (!tables::find_details_components(&reader.layout, &error)) fail(path, error);
    const tables::DetailsLayout& layout = reader.layout;
    const std::size_t width = layout.header.size();
    // What each column of the header holds: a field of the schema (of a
    // component), or a column the schema does not know, typed by its name.
    struct Column {
        int field = -1;  // a DetailsField, -1: not in the schema
        int component = -1;
        tables::FieldType type = tables::FieldType::real;
    };
    std::vector<Column> columns(width);
    // The types are set for the whole header first, because a column that no schema field claims
    // keeps only this.
    for (std::size_t c = 0; c < width; ++c) columns[c].type = tables::details_type_of(layout.header[c]);
    for (int f = 0; f < tables::DETAILS_FIELDS; ++f)
        if (layout.column[f] >= 0) columns[static_cast<std::size_t>(layout.column[f])].field = f;
    for (std::size_t k = 0; k < layout.components.size(); ++k)
        for (int f = 0; f < tables::DETAILS_FIELDS; ++f) {
            const int at = layout.component_column[k][static_cast<std::size_t>(f)];
            // Replaces the whole entry, so the type found from the header name has to be carried
            // over. For the second component's activity in column 5, columns[5] becomes that field
            // with component 1 and its earlier type.
            if (at >= 0) columns[static_cast<std::size_t>(at)] = Column{f, static_cast<int>(k), columns[static_cast<std::size_t>(at)].type};
        }
    std::vector<std::vector<double>> reals(width);
    std::vector<std::vector<std::string>> strings(width);
    tables::DetailsPoint point;
    // Each pass adds exactly one entry per column, to either strings or reals, so the columns stay
    // equal in length and row i is the same point in each of them.
    for (;;) {
        const int status = tables::next_details_point(&reader, &point, &error);
        if (status == tables::CSV_END) break;
        if (status == tables::CSV_ERROR) fail(path, error);
        for (std::size_t c = 0; c < width; ++c) {
            const Column& column = columns[c];
            const std::string& cell = reader.fields[c];
            if (column.type == tables::FieldType::string) {
                // The schema's name column takes the name as the reader parsed it; other text
                // columns keep the cell as it stands.
                strings[c].push_back(column.field == static_cast<int>(tables::DetailsField::name) ? point.name : cell);
                continue;
            }
            // Stays in place for an unknown real column whose cell is empty or not entirely a
            // number.
            double value = NOT_A_NUMBER;
            if (column.field < 0) {
                // Not the schema's: a flag is "1", a real as strtod reads the whole field.
                if (column.type == tables::FieldType::flag) {
                    value = cell == "1" ? 1.0 : 0.0;
                } else if (!cell.empty()) {
                    char* end = nullptr;
                    const double read = std::strtod(cell.c_str(), &end);
                    // strtod stops at the first character it cannot use, so the end must be the
                    // end of the cell: "3.5" is stored as 3.5, while "3.5x" stays not-a-number
                    // instead of being cut to 3.5.
                    if (*end == '\0') value = read;
                }
            } else {
                value = field_value(point, static_cast<tables::DetailsField>(column.field), column.component);
            }
            reals[c].push_back(value);
        }
    }
    py::list names, types, arrays;
    for (std::size_t c = 0; c < width; ++c) {
        names.append(layout.header[c]);
        if (columns[c].type == tables::FieldType::string) {
            types.append("str");
            arrays.append(py::cast(strings[c]));
        } else if (columns[c].type == tables::FieldType::flag) {
            types.append("bool");
            py::array_t<bool> a(static_cast<py::ssize_t>(reals[c].size()));
            // Flags were collected as 0.0 and 1.0 together with the reals; here they become true
            // booleans, matching the "bool" type given to the caller.
            for (std::size_t i = 0; i < reals[c].size(); ++i) a.mutable_data()[i] = reals[c][i] != 0.0;
            arrays.append(a);
        } else {
            types.append("f8");
            arrays.append(doubles(reals[c]));
        }
    }
    py::dict out;
    out["names"] = names;
    out["types"] = types;
    out["columns"] = arrays;
    return out;
}

// The type line beside a table, when there is one.
std::string read_types(const std::string& path) {
    // The side file has the table's name plus one letter: "details.csv" is looked up as
    // "details.csvt".
    const std::string types = path + "t";
    // The types are optional, so a status other than LOAD_OK yields no type text instead of an
    // error. Once this check has passed, a failure in read_bytes is still reported.
    if (scan::check_loadable(types, scan::RUN_LIST_LIMIT).status != scan::LOAD_OK) return "";
    return read_bytes(types);
}

py::dict export_layer(const std::string& details, const std::string& output) {
    // Checked before any input is read, so a wrong extension is reported at once, even when the
    // details table is large or missing.
    if (survey_export::format_for(output).empty())
        throw py::value_error(output + ": the extension names no layer format (.gpkg, .geojson, .json, .kml, "
                                       ".shp, .csv)");
    const std::string bytes = read_bytes(details);
    const std::string types = read_types(details);
    survey_export::DetailsReader reader;
    std::string error;
    if (survey_export::open_details(bytes.data(), bytes.size(), types, &reader, &error) != 0) fail(details, error);
    survey_export::ExportSummary summary;
    int status = 0;
    {
        // Other Python threads can run while the layer is written. No Python object may be touched
        // inside this block, which is why the result is kept in plain C++ variables and the error
        // is raised only after the lock is held again.
        py::gil_scoped_release release;
        status = survey_export::write_layer(&reader, output, &summary, &error);
    }
    // One status covers both sides of the work; reader.failed tells whether the input table or the
    // output is the file to name in the error.
    if (status != 0) fail(reader.failed ? details : output, error);
    py::dict out;
    out["features"] = summary.features;
    out["without_position"] = summary.without_position;
    return out;
}

}  // namespace

// The two readers are registered with a leading underscore, which by Python convention marks them
// as internal to the package; export_layer is the public one.
void register_tables(py::module_& m) {
    m.def("_read_result", &read_result, py::arg("path"));
    m.def("_read_details", &read_details, py::arg("path"));
    m.def("export_layer", &export_layer, py::arg("details"), py::arg("output"),
          R"doc(Writes a details table as a GIS layer of points in EPSG:4326, every column a typed field.

The format follows the output's extension: .gpkg, .geojson or .json, .kml,
.shp, .csv. The layer is written aside and renamed into place. Returns
{'features': rows written, 'without_position': rows kept without a geometry}.
)doc");
}

}  // namespace python
