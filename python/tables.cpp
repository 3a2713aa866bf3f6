// result.txt and the details table into columns for numpy, through the
// chain's own readers (the report's reader of result.txt, the export's
// reader of the details table), and the details table as a GIS layer.
#include <cmath>
#include <cstdlib>
#include <limits>

#include "binding.h"
#include "report/report.h"
#include "scan/scan.h"
#include "survey_export/survey_export.h"

namespace python {

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

py::array_t<double> doubles(const std::vector<double>& v) {
    py::array_t<double> out(static_cast<py::ssize_t>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) out.mutable_data()[i] = v[i];
    return out;
}

py::dict read_result(const std::string& path) {
    report::Survey survey;
    std::string error;
    if (report::read_result_file(path, &survey, &error) != 0) {
        // The reader's message starts with the file's name.
        const std::string prefix = path + ": ";
        fail(path, error.rfind(prefix, 0) == 0 ? error.substr(prefix.size()) : error);
    }
    const int n = survey.component_count;
    const std::size_t count = survey.points.size();
    py::list names, columns;
    auto add = [&](const std::string& name, auto value) {
        std::vector<double> v(count);
        for (std::size_t i = 0; i < count; ++i) v[i] = value(survey.points[i]);
        names.append(name);
        columns.append(doubles(v));
    };
    std::vector<std::string> point_names;
    // result.txt shows the run-list word, its `*` included.
    for (const report::Point& p : survey.points) point_names.push_back("*" + p.name);
    names.append("Name");
    columns.append(py::cast(point_names));
    for (int k = 0; k < n; ++k) add(survey.names[k], [k](const report::Point& p) { return p.activity[k]; });
    for (int k = 0; k < n; ++k)
        add("sd" + survey.names[k] + "[" + survey.units[k] + "]", [k](const report::Point& p) { return p.sd[k]; });
    add("qfit", [](const report::Point& p) { return p.qfit; });
    add("gain", [](const report::Point& p) { return p.gain; });
    add("longitude", [](const report::Point& p) { return p.longitude; });
    add("latitude", [](const report::Point& p) { return p.latitude; });
    add("altitude", [](const report::Point& p) { return p.altitude; });
    add("weightF", [](const report::Point& p) { return p.weightF; });
    add("DRate", [](const report::Point& p) { return p.dose_rate; });
    for (int k = 0; k < n; ++k)
        add(survey.names[k] + "[cpm]", [k](const report::Point& p) { return p.count_rate[k]; });
    py::dict out;
    out["names"] = names;
    out["columns"] = columns;
    out["labels"] = py::cast(survey.names);
    out["units"] = py::cast(survey.units);
    return out;
}

std::string read_bytes(const std::string& path) {
    std::string bytes;
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, &bytes, scan::RUN_LIST_LIMIT, &failure))
        fail(path, scan::load_failure_text(failure));
    return bytes;
}

// The type line beside a table, when there is one.
std::string read_types(const std::string& path) {
    const std::string types = path + "t";
    if (scan::check_loadable(types, scan::RUN_LIST_LIMIT).status != scan::LOAD_OK) return "";
    return read_bytes(types);
}

py::dict read_details(const std::string& path) {
    const std::string bytes = read_bytes(path);
    survey_export::DetailsTable table;
    std::string error;
    if (survey_export::read_details(bytes.data(), bytes.size(), read_types(path), &table, &error) != 0)
        fail(path, error);
    const std::size_t count = table.rows.size();
    py::list names, types, columns;
    for (std::size_t c = 0; c < table.columns.size(); ++c) {
        const survey_export::Column& column = table.columns[c];
        names.append(column.name);
        if (column.type == survey_export::FieldType::String) {
            std::vector<std::string> v(count);
            for (std::size_t i = 0; i < count; ++i) v[i] = table.rows[i][c];
            types.append("str");
            columns.append(py::cast(v));
            continue;
        }
        bool empty_flag = false;
        std::vector<double> v(count);
        for (std::size_t i = 0; i < count; ++i) {
            const std::string& cell = table.rows[i][c];
            // The reader has checked every cell: empty, or a number.
            v[i] = cell.empty() ? NOT_A_NUMBER : std::strtod(cell.c_str(), nullptr);
            if (cell.empty()) empty_flag = true;
        }
        if (column.type == survey_export::FieldType::Boolean && !empty_flag) {
            py::array_t<bool> a(static_cast<py::ssize_t>(count));
            for (std::size_t i = 0; i < count; ++i) a.mutable_data()[i] = v[i] != 0.0;
            types.append("bool");
            columns.append(a);
        } else {
            // A flag column with empty cells keeps them as nan.
            types.append("f8");
            columns.append(doubles(v));
        }
    }
    py::dict out;
    out["names"] = names;
    out["types"] = types;
    out["columns"] = columns;
    return out;
}

py::dict export_layer(const std::string& details, const std::string& output) {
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
        py::gil_scoped_release release;
        status = survey_export::write_layer(&reader, output, &summary, &error);
    }
    if (status != 0) fail(reader.failed ? details : output, error);
    py::dict out;
    out["features"] = summary.features;
    out["without_position"] = summary.without_position;
    return out;
}

}  // namespace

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
