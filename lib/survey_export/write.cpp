// Writing the layer through GDAL/OGR.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "cli/cli.h"
#include "platform/interrupts.h"
#include "platform/publish.h"
#include "scan/utf8.h"
#include "survey_export/extras.h"
#include "survey_export/survey_export.h"

namespace survey_export {

namespace {

namespace fs = std::filesystem;

// GDAL reports through a global handler; this keeps its messages off the
// console for the time of one export, and the last failure for ours.
struct QuietGdal {
    QuietGdal() {
        CPLPushErrorHandler(CPLQuietErrorHandler);
        CPLErrorReset();
    }
    ~QuietGdal() { CPLPopErrorHandler(); }
    QuietGdal(const QuietGdal&) = delete;
    QuietGdal& operator=(const QuietGdal&) = delete;
};

std::string gdal_message(const char* what) {
    std::string message = CPLGetLastErrorMsg() != nullptr ? CPLGetLastErrorMsg() : "";
    // A driver may quote a whole statement before its reason (SQLite's
    // "sqlite3_exec(CREATE TABLE ...) failed: unable to open database
    // file"): the line keeps the reason.
    const std::size_t failed = message.rfind(") failed: ");
    if (message.size() > 200 && failed != std::string::npos) message.erase(0, failed + 10);
    for (char& c : message)
        if (c == '\n' || c == '\r') c = ' ';
    return std::string(what) + (message.empty() ? "" : ": " + message);
}

struct DatasetCloser {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};

// A finite double from a cell, or false.
bool finite_value(const std::string& cell, double* value) {
    if (cell.empty()) return false;
    char* stop = nullptr;
    *value = std::strtod(cell.c_str(), &stop);
    return stop == cell.c_str() + cell.size() && std::isfinite(*value);
}

struct TemporaryFolder {
    std::string path;
    ~TemporaryFolder() {
        if (path.empty()) return;
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

}  // namespace

int write_layer(DetailsReader* reader, const std::string& path, ExportSummary* summary, std::string* error) {
    return write_layer(reader, path, LayerOptions{}, summary, error);
}

int write_layer(DetailsReader* reader, const std::string& path, const LayerOptions& layer_options,
                ExportSummary* summary, std::string* error, std::size_t* times) {
    const DetailsReader& table = *reader;
    std::string format = format_for(path);
    if (format.empty()) {
        *error = "has no known extension (.gpkg, .geojson, .json, .kml, .shp, .csv)";
        return -1;
    }
    GDALAllRegister();
    // Only the libkml writer keeps styles (slower: some minutes for 10^5
    // points), so only a styled KML takes it.
    const bool styled_kml = format == "KML" && !layer_options.style_column.empty();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName(styled_kml ? "LIBKML" : format.c_str());
    if (driver == nullptr) {
        *error = "GDAL has no " + format + " driver";
        return -1;
    }

    // Everything is made in a folder beside the output, then renamed.
    const fs::path target(path);
    const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
    const std::string file_name = target.filename().string();
    TemporaryFolder scratch;
    {
        if (const int failed = platform::make_aside_folder(path, platform::PART, &scratch.path); failed != 0) {
            *error = std::string("cannot create a folder beside it: ") + std::strerror(failed);
            return -1;
        }
    }
    std::string made = (fs::path(scratch.path) / file_name).string();
    // SQLite opens no file whose full path exceeds 512 bytes: a GeoPackage
    // bound for a deep folder is made in a short temporary folder and
    // copied beside its place once it is complete.
    TemporaryFolder short_scratch;
    if (format == "GPKG" && fs::absolute(fs::path(made)).string().size() > 400) {
        std::error_code failed;
        fs::path temporary = fs::temp_directory_path(failed);
        if (failed || temporary.string().size() > 200) temporary = "/tmp";
        std::string pattern = (temporary / ".survey-export-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) {
            *error = "cannot create a temporary folder for it in " + temporary.string() + ": " + std::strerror(errno);
            return -1;
        }
        short_scratch.path = pattern;
        made = (fs::path(short_scratch.path) / file_name).string();
    }

    const QuietGdal quiet;
    std::unique_ptr<GDALDataset, DatasetCloser> dataset(driver->Create(made.c_str(), 0, 0, 0, GDT_Unknown, nullptr));
    if (!dataset) {
        *error = gdal_message("cannot be created");
        return -1;
    }
    const bool shapefile = format == "ESRI Shapefile";
    const bool csv = format == "CSV";
    OGRSpatialReference wgs84;
    wgs84.importFromEPSG(4326);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    CPLStringList options;
    if (format == "GeoJSON") options.SetNameValue("RFC7946", "YES");
    if (csv) {
        options.SetNameValue("CREATE_CSVT", "YES");
        options.SetNameValue("STRING_QUOTING", "IF_NEEDED");
    }
    if (shapefile) options.SetNameValue("ENCODING", "UTF-8");
    const std::string layer_name = shapefile || csv ? target.stem().string() : LAYER_NAME;
    OGRLayer* layer = dataset->CreateLayer(layer_name.c_str(), csv ? nullptr : &wgs84, csv ? wkbNone : wkbPoint,
                                           options.List());
    if (layer == nullptr) {
        *error = gdal_message("layer cannot be created");
        return -1;
    }

    // Every text of a layer is UTF-8 (the formats say so, and KML is XML):
    // a byte that is not valid there becomes U+FFFD, and the run says how
    // many texts held one. A text cell a spreadsheet would take for a
    // formula is kept as text where spreadsheets open the file (CSV, the
    // Shapefile's table).
    ExportSummary counted;
    const bool spreadsheet = csv || shapefile;
    const auto text_of = [&](const std::string& raw, bool cell) {
        std::size_t replaced = 0;
        std::string text = scan::valid_utf8(raw, &replaced);
        if (replaced != 0) ++counted.invalid_texts;
        return cell && spreadsheet ? scan::formula_safe(text) : text;
    };
    const std::vector<Column>& valid_columns = table.columns;  // their names are UTF-8 (open_details)
    const std::vector<std::string> names =
        shapefile ? shapefile_field_names(valid_columns) : [&] {
            std::vector<std::string> n;
            for (const Column& c : valid_columns) n.push_back(c.name);
            return n;
        }();
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        const FieldType type = table.columns[i].type;
        OGRFieldDefn field(names[i].c_str(), type == FieldType::String ? OFTString
                                             : type == FieldType::Real ? OFTReal
                                                                       : OFTInteger);
        if (type == FieldType::Boolean) {
            field.SetSubType(OFSTBoolean);
            if (shapefile) field.SetWidth(1);
        }
        if (layer->CreateField(&field) != OGRERR_NONE) {
            *error = gdal_message(("field " + names[i] + " cannot be created").c_str());
            return -1;
        }
    }

    // Drivers may launder names or lay fields out their own way: each
    // column's field is looked up by the name it was created with.
    std::vector<int> field_of(table.columns.size());
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        field_of[i] = layer->GetLayerDefn()->GetFieldIndex(names[i].c_str());
        if (field_of[i] < 0) {
            *error = "field " + names[i] + " is missing from the layer the driver made";
            return -1;
        }
    }

    Extras extras;
    if (prepare_extras(*reader, dataset.get(), layer, format, made, layer_options, &extras, error) != 0) return -1;

    // One transaction where the format has them: a GeoPackage of 10^6
    // points is written in seconds instead of hours.
    const bool transaction = dataset->StartTransaction() == OGRERR_NONE;
    std::vector<std::string> row;
    int status = 0;
    while (platform::interrupt_signal() == 0 && (status = next_row(reader, &row, error)) == 1) {
        OGRFeature feature(layer->GetLayerDefn());
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string& cell = row[i];
            double value = 0;
            const int index = field_of[i];
            switch (table.columns[i].type) {
                case FieldType::String:
                    feature.SetField(index, text_of(cell, true).c_str());
                    break;
                case FieldType::Real:
                    if (finite_value(cell, &value)) feature.SetField(index, value);
                    else feature.SetFieldNull(index);
                    break;
                case FieldType::Boolean:
                    if (cell.empty()) feature.SetFieldNull(index);
                    else feature.SetField(index, cell == "1" ? 1 : 0);
                    break;
            }
        }
        double longitude = 0, latitude = 0;
        if (finite_value(row[static_cast<std::size_t>(table.longitude)], &longitude) &&
            finite_value(row[static_cast<std::size_t>(table.latitude)], &latitude)) {
            // A position off the globe gets no geometry in any format (GeoJSON
            // would refuse it, the others write it as it stands); its fields
            // keep the values.
            if (std::fabs(longitude) > 180 || std::fabs(latitude) > 90) ++counted.out_of_range;
            else if (!csv) feature.SetGeometry(std::make_unique<OGRPoint>(longitude, latitude).get());
        } else {
            ++counted.without_position;
        }
        add_extras(&extras, row, &feature);
        if (layer->CreateFeature(&feature) != OGRERR_NONE) {
            *error = gdal_message(("point " + std::to_string(counted.features + 1) + " cannot be written").c_str());
            return -1;
        }
        ++counted.features;
    }
    if (status < 0 || platform::interrupt_signal() != 0) return -1;
    if (transaction && dataset->CommitTransaction() != OGRERR_NONE) {
        *error = gdal_message("cannot be written");
        return -1;
    }
    CPLErrorReset();
    dataset.reset();
    if (CPLGetLastErrorType() >= CE_Failure) {
        *error = gdal_message("cannot be written");
        return -1;
    }

    std::error_code failed;
    if (!short_scratch.path.empty()) {
        for (const auto& entry : fs::directory_iterator(short_scratch.path, failed)) {
            fs::copy_file(entry.path(), fs::path(scratch.path) / entry.path().filename(), failed);
            if (failed) break;
        }
        if (failed) {
            *error = "cannot be copied beside its place: " + failed.message();
            return -1;
        }
    }

    // Every file the driver made goes into place under its own name, once
    // none of them would replace what is not a file.
    std::vector<fs::path> made_files;
    for (const auto& entry : fs::directory_iterator(scratch.path, failed)) made_files.push_back(entry.path());
    if (failed) {
        *error = "cannot be moved into place: " + failed.message();
        return -1;
    }
    for (const fs::path& file : made_files) {
        const std::string place = (folder / file.filename()).string();
        if (const std::string problem = cli::output_place_problem(place); !problem.empty()) {
            *error = (file.filename() == target.filename() ? problem : place + " " + problem);
            return -1;
        }
    }
    if (platform::interrupt_signal() != 0) return -1;
    for (const fs::path& file : made_files) {
        fs::rename(file, folder / file.filename(), failed);
        if (failed) {
            *error = "cannot be moved into place: " + failed.message();
            return -1;
        }
    }
    *summary = counted;
    if (times != nullptr) *times = extras.timed;
    return 0;
}

}  // namespace survey_export
