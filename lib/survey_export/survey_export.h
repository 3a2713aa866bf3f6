// Survey export: the details table of an evaluated survey (one row per
// point, columns found by header name) as a GIS layer of points in
// EPSG:4326, every column a typed field, through GDAL/OGR: GeoPackage,
// GeoJSON (RFC 7946), KML, Shapefile and CSV.
//
// Plain records and free functions; every function returns 0 for success
// and -1 for an error described in *error (no file name: the caller names
// the file).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace survey_export {

// The layer's name where the format keeps one (GeoPackage, GeoJSON, KML);
// a Shapefile's and a CSV file's layer is named by its file.
inline constexpr const char* LAYER_NAME = "survey_points";

enum class FieldType { String, Real, Boolean };

struct Column {
    std::string name;  // as the header gives it
    FieldType type;
};

// The table as read: cells as text, "" for an empty field.
struct DetailsTable {
    std::vector<Column> columns;
    std::vector<std::vector<std::string>> rows;
    int longitude = -1, latitude = -1;  // column indices
};

// Reads CSV by the strict rules of the chain's one CSV reader (RFC 4180:
// comma separated, quotes doubled inside quoted fields, "\n" or "\r\n" line
// ends; see tables/csv.h) with one header line. `types` is the content of
// the GDAL type line beside the table ("String","Real","Integer(Boolean)"),
// or "" to type the columns by name as the details schema does: `name` a
// string; `fit_failed`, `partial_limit`, `summary_limit`, `over_limit_*`,
// `not_detected_*`, `unknown_radiation`, `gain_at_edge`,
// `dead_time_over_limit`, `damaged_input` and `ml_fit_failed` flags; every
// other column a real.
// Needs the columns `longitude` and `latitude`, column names in UTF-8, and
// no two column names equal ignoring case (as a layer's field names are
// compared); every row
// must have as many fields as the header, every real cell must be empty or
// a number, every flag cell empty, 0 or 1; no field may hold a NUL byte.
// Entry point for fuzzing: any bytes are safe.
int read_details(const char* data, std::size_t size, const std::string& types, DetailsTable* table,
                 std::string* error);

// The same, a row at a time, for tables too large to hold as cells: the
// header (and the type line) on opening, then each row checked as it is
// read. `data` must outlive the reader.
struct DetailsReader {
    const char* data = nullptr;
    std::size_t size = 0;
    std::size_t pos = 0;
    std::size_t line = 1;  // of the next row
    std::vector<Column> columns;
    int longitude = -1, latitude = -1;
    bool failed = false;  // a row was refused
};
int open_details(const char* data, std::size_t size, const std::string& types, DetailsReader* reader,
                 std::string* error);
// 1 with the row's cells, 0 at the end of the table, -1 on an error.
int next_row(DetailsReader* reader, std::vector<std::string>* fields, std::string* error);

// The field names a Shapefile gets: a header name of at most 10 characters
// is kept; longer ones are shortened by a fixed table (live_time_s -> live_s,
// real_time_s -> real_s, dead_time_pct -> dead_pct, dose_rate_nGy_h ->
// dose_nGy_h, partial_limit -> part_lim, summary_limit -> sum_lim,
// unknown_radiation -> unknown, gain_at_edge -> gain_edge,
// dead_time_over_limit -> dead_over, damaged_input -> damaged, ml_deviance
// -> ml_dev, ml_fit_failed -> ml_failed) and per component L by pattern
// (L_sd_u -> L_sd, L_ml_sd_u -> L_mlsd, L_ml_u -> L_ml, L_u -> L,
// over_limit_L -> L_over, not_detected_L -> L_nd, L_cpm -> L_cpm, with L cut
// so that the name fits); anything else is cut to 10 bytes. Every cut falls
// between characters of UTF-8. A name equal (ignoring case) to an earlier
// one ends in "_1", "_2", ... instead.
std::vector<std::string> shapefile_field_names(const std::vector<Column>& columns);

// The output format for a file name's extension: "GPKG" (.gpkg), "GeoJSON"
// (.geojson, .json), "KML" (.kml; its writer streams, where the libkml one
// takes minutes for 10^5 points), "ESRI Shapefile" (.shp), "CSV" (.csv);
// "" for any other.
std::string format_for(const std::string& path);

struct ExportSummary {
    std::size_t features = 0;
    std::size_t without_position = 0;  // kept with an empty geometry
    std::size_t out_of_range = 0;      // beyond +-180 / +-90 degrees: kept with an empty geometry
    std::size_t invalid_texts = 0;     // names and cells with bytes that are not UTF-8, written with U+FFFD
};

// Writes the table to `path` in the format of its extension: one point
// feature per row (longitude, latitude in EPSG:4326; a row whose position is
// empty, not finite or beyond +-180 degrees longitude or +-90 latitude gets
// an empty geometry), every column a field of its type, empty cells null.
// Text cells are written as valid UTF-8 (each byte that is not, as U+FFFD);
// in CSV and Shapefile text cells beginning with '=', '+', '-', '@', a tab
// or a carriage return get a leading apostrophe. The files are made in a folder beside `path` and
// renamed into place (a Shapefile's .shp, .shx, .dbf, .prj and .cpg one by
// one), so a failed export leaves what stood there before.
// The rows come from `reader`, read as they are written; an error in a row
// stops the export with the row's line in *error. Nothing is put in place
// when a file of the layer would replace a folder, device, FIFO or socket,
// or after an interrupt noted by a noting platform::InterruptScope (its
// folder removed): write_layer stops at its next step.
int write_layer(DetailsReader* reader, const std::string& path, ExportSummary* summary, std::string* error);

// What a layer may carry beyond the table's columns.
struct LayerOptions {
    // The import's sidecars of the measurements (a survey's meta/det1): a
    // field `time` (date and time) from the start_time of the sidecar
    // <name>.meta.json of each point's measurement (the file name of its
    // `name`), null where there is none.
    std::string meta_folder;
    // KML: each placemark's icon coloured by this real column, on the
    // report's colour ramp from its lowest to its highest value (grey where
    // empty); the range is in the layer's description.
    std::string style_column;
};
// The same with those options; `data` of the reader must stay readable
// (a styled KML reads the table twice). *times gets the points with a time.
int write_layer(DetailsReader* reader, const std::string& path, const LayerOptions& options, ExportSummary* summary,
                std::string* error, std::size_t* times = nullptr);

// A measurement's start from the import's sidecars (spectrum-import writes
// <file>.meta.json beside each spectrum it makes; a survey's in meta/det1):
// `text` the start_time of `meta_folder`/<file>.meta.json, <file> the last
// part of `name` (after its last '/'), as the sidecar writes it, "" where
// there is no such sidecar (only a regular file below 1 MiB is read) or no
// start time in it; `seconds` that time since 1970-01-01T00:00 as a date and
// time field of a layer reads it (moved to UTC where the text names its
// zone, else in the survey's own clock) when it reads one (has_seconds).
struct StartTime {
    std::string text;
    double seconds = 0;
    bool has_seconds = false;
};
StartTime measurement_start(const std::string& meta_folder, const std::string& name);
// "" when `meta_folder` is a folder, else the problem ("the sidecar folder
// DIR is not a folder").
std::string sidecar_folder_problem(const std::string& meta_folder);

// survey-export's command line; returns the exit status (0, 2, or 130 and
// 143 after SIGINT and SIGTERM).
int run_tool(int argc, char** argv);

}  // namespace survey_export
