// Reading the details table and naming its fields.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

#include "scan/utf8.h"
#include "survey_export/survey_export.h"
#include "tables/csv.h"
#include "tables/details.h"

namespace survey_export {

namespace {

// Turns the bytes of a details table into typed columns and checked rows, and derives the short
// field names and the output format an export needs. open_details reads the header and settles
// each column's type; next_row then takes one record per call and checks its cells against those
// types; read_details drives both to fill a whole table. The DetailsReader carries the state
// between calls: the byte position, the line number for messages and the columns. It must be
// opened before the first next_row, and it points into the caller's data, which must therefore
// stay alive. shapefile_field_names and format_for depend on their arguments alone.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }

// The size test comes first because std::equal reads as many bytes of b as a has. The casts matter
// too: std::tolower is undefined for a negative char, which a byte of a UTF-8 character can be.
bool same_ignoring_case(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// A column's type by its name, as the details schema gives it.
FieldType type_by_name(const std::string& name) {
    switch (tables::details_type_of(name)) {
        case tables::FieldType::string: return FieldType::String;
        case tables::FieldType::flag: return FieldType::Boolean;
        default: return FieldType::Real;
    }
}

// One CSV record from `pos` by the strict rules (no layer keeps a NUL byte
// in a name or a text: the drivers take C strings and would cut the text
// there); false at the end of the data, or with *error set.
bool next_record(const char* data, std::size_t size, std::size_t* pos, std::vector<std::string>* fields,
                 std::string* error) {
    tables::CsvReader csv = tables::csv_reader(data, size, tables::CsvMode::strict);
    // The CSV reader is made anew for each record and resumes at *pos. The position is written
    // back only after a whole record, so it does not move on a failure or at the end of the data.
    csv.pos = *pos;
    if (tables::read_csv_record(&csv, fields, error) != tables::CSV_RECORD) return false;
    *pos = csv.pos;
    return true;
}

// Replaces the types found by name with those of the type line, matched to the columns by
// position. The types are set as they are read, so a failure can leave the first columns changed;
// open_details then fails as a whole.
int column_types_from_line(const std::string& line, std::vector<Column>* columns, std::string* error) {
    std::vector<std::string> types;
    std::size_t pos = 0;
    std::string ignored;
    std::string trimmed = line;
    while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r')) trimmed.pop_back();
    if (!next_record(trimmed.data(), trimmed.size(), &pos, &types, error)) {
        if (error->empty()) *error = "the type line is empty";
        *error = "type line: " + *error;
        return -1;
    }
    // The counts must agree before the loop, which uses the index of a type for the column as
    // well.
    if (types.size() != columns->size()) {
        *error = "the type line names " + std::to_string(types.size()) + " types for " +
                 std::to_string(columns->size()) + " columns";
        return -1;
    }
    for (std::size_t i = 0; i < types.size(); ++i) {
        std::string t = types[i];
        // Spaces are dropped anywhere and case is ignored, so "Integer (Boolean)" is read as
        // "integer(boolean)". The message below quotes the type as it was written.
        t.erase(std::remove_if(t.begin(), t.end(), [](unsigned char c) { return std::isspace(c); }), t.end());
        std::transform(t.begin(), t.end(), t.begin(), [](unsigned char c) { return std::tolower(c); });
        if (t == "string") (*columns)[i].type = FieldType::String;
        else if (t == "real") (*columns)[i].type = FieldType::Real;
        else if (t == "integer(boolean)") (*columns)[i].type = FieldType::Boolean;
        else {
            *error = "type \"" + types[i] + "\" of column " + (*columns)[i].name + " is not String, Real or Integer(Boolean)";
            return -1;
        }
    }
    return 0;
}

}  // namespace

int open_details(const char* data, std::size_t size, const std::string& types, DetailsReader* reader,
                 std::string* error) {
    *reader = DetailsReader{};
    reader->data = data;
    reader->size = size;
    error->clear();
    std::vector<std::string> fields;
    // next_record returns false both for no data and for a bad record; the cleared *error tells
    // the two apart.
    if (!next_record(data, size, &reader->pos, &fields, error)) {
        *error = error->empty() ? "is empty: no header line" : "line 1: " + *error;
        return -1;
    }
    // Counts line ends rather than records, since a quoted column name may contain a line break. A
    // plain header ended by one "\n" gives 2, the line of the first row.
    reader->line = 1 + static_cast<std::size_t>(std::count(data, data + reader->pos, '\n'));
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const std::string& name = fields[i];
        // A layer's field names are UTF-8; one that is not cannot be named
        // there (corvane writes none).
        if (scan::valid_utf8(name) != name) {
            *error = "line 1: column " + std::to_string(i + 1) +
                     " has a name that is not UTF-8 (a label cut inside a character by an older corvane: "
                     "corvane --details writes the table anew)";
            return -1;
        }
        // Every layer's field names ignore case: two columns whose names
        // differ in case only would be one field, and one of them lost.
        for (std::size_t j = 0; j < i; ++j)
            if (same_ignoring_case(fields[j], name)) {
                *error = "column " + name + " appears twice" +
                         (fields[j] == name ? "" : " (as " + fields[j] + "; field names ignore case)");
                return -1;
            }
        reader->columns.push_back({name, type_by_name(name)});
        // The match is exact, so "Longitude" is not taken for the position column. The index stays
        // -1 when the name is missing, which the test after the loop relies on.
        if (name == "longitude") reader->longitude = static_cast<int>(i);
        if (name == "latitude") reader->latitude = static_cast<int>(i);
    }
    if (reader->longitude < 0 || reader->latitude < 0) {
        // corvane's result.txt is the table people try first.
        if (fields.size() == 1 && fields[0].find('\t') != std::string::npos)
            *error = "has no longitude and latitude columns: it is tab-separated, as corvane's result.txt is, not a "
                     "details table; write one with corvane --details FILE and export that";
        else
            *error = "has no longitude and latitude columns; is it a details table? (corvane --details FILE writes one)";
        return -1;
    }
    // Applied last, because the type line can only be matched once all columns are known. An empty
    // string keeps the types given by name.
    if (!types.empty() && column_types_from_line(types, &reader->columns, error) != 0) return -1;
    return 0;
}

int next_row(DetailsReader* reader, std::vector<std::string>* fields, std::string* error) {
    const std::size_t start = reader->pos;
    const std::string line = std::to_string(reader->line);
    if (!next_record(reader->data, reader->size, &reader->pos, fields, error)) {
        if (!error->empty()) {
            *error = "line " + line + ": " + *error;
            reader->failed = true;
            return -1;
        }
        return 0;
    }
    reader->line += static_cast<std::size_t>(std::count(reader->data + start, reader->data + reader->pos, '\n'));
    // A single empty field can't be a real row, as an opened table has at least the longitude and
    // latitude columns. Anywhere but at the end of the data, such a line falls through to the
    // field count below and is refused.
    if (fields->size() == 1 && (*fields)[0].empty() && reader->pos >= reader->size) return 0;  // a last empty line
    if (fields->size() != reader->columns.size()) {
        *error = "line " + line + ": " + std::to_string(fields->size()) + " fields, the header has " +
                 std::to_string(reader->columns.size());
        reader->failed = true;
        return -1;
    }
    for (std::size_t i = 0; i < fields->size(); ++i) {
        const std::string& cell = (*fields)[i];
        // An empty cell is a missing value and is accepted for each type.
        if (cell.empty()) continue;
        const Column& column = reader->columns[i];
        if (column.type == FieldType::Real) {
            char* stop = nullptr;
            std::strtod(cell.c_str(), &stop);
            // strtod must consume the whole cell, which refuses "1.5x" and "1.5 ". It skips
            // leading white space by itself, so " 1.5" needs the separate isspace test. Spellings
            // such as "nan" and "inf" pass here as numbers.
            if (stop != cell.c_str() + cell.size() || std::isspace(static_cast<unsigned char>(cell[0]))) {
                *error = "line " + line + ", column " + column.name + ": \"" + cell + "\" is not a number";
                reader->failed = true;
                return -1;
            }
        } else if (column.type == FieldType::Boolean && cell != "0" && cell != "1") {
            *error = "line " + line + ", column " + column.name + ": \"" + cell + "\" is not 0 or 1";
            reader->failed = true;
            return -1;
        }
    }
    return 1;
}

// Loops until next_row returns something other than 1, and that last status is the result: 0 at
// the end, -1 for a bad row. After a bad row the table still holds the columns and the rows read
// before it.
int read_details(const char* data, std::size_t size, const std::string& types, DetailsTable* table,
                 std::string* error) {
    *table = DetailsTable{};
    DetailsReader reader;
    if (open_details(data, size, types, &reader, error) != 0) return -1;
    table->columns = reader.columns;
    table->longitude = reader.longitude;
    table->latitude = reader.latitude;
    std::vector<std::string> fields;
    int status = 0;
    while ((status = next_row(&reader, &fields, error)) == 1) table->rows.push_back(fields);
    return status;
}

// Returns one name per column in the same order, so an index into the result is also an index into
// the columns. Each name is shortened first and then made unique among the names before it.
std::vector<std::string> shapefile_field_names(const std::vector<Column>& columns) {
    static const std::map<std::string, std::string> fixed = {
        {"live_time_s", "live_s"},         {"real_time_s", "real_s"},     {"dead_time_pct", "dead_pct"},
        {"dose_rate_nGy_h", "dose_nGy_h"}, {"partial_limit", "part_lim"}, {"summary_limit", "sum_lim"},
        {"unknown_radiation", "unknown"},  {"gain_at_edge", "gain_edge"}, {"dead_time_over_limit", "dead_over"},
        {"damaged_input", "damaged"},      {"ml_deviance", "ml_dev"},     {"ml_fit_failed", "ml_failed"},
    };
    // The component labels, from the per-component flag columns.
    using F = tables::DetailsField;
    // Asked for without a label, these names serve as prefixes; what follows them in a column's
    // name is the label.
    const std::string over = tables::details_column_name(F::over_limit),
                      not_detected = tables::details_column_name(F::not_detected);
    std::vector<std::string> labels;
    // A label with both flag columns is listed twice, which is harmless: the search below stops at
    // its first match. Without flag columns there are no labels, and long names outside the fixed
    // table are simply cut.
    for (const Column& c : columns) {
        if (starts_with(c.name, over)) labels.push_back(c.name.substr(over.size()));
        else if (starts_with(c.name, not_detected)) labels.push_back(c.name.substr(not_detected.size()));
    }
    // Cuts the label, never the suffix, so that the kind of column stays readable. For "Cs-137"
    // and "_over" the room is 10 - 5 = 5 bytes, which gives "Cs-13_over".
    const auto fitted = [](const std::string& label, const char* suffix) {
        const std::size_t room = 10 - std::string(suffix).size();
        return scan::utf8_prefix(label, room) + suffix;
    };
    std::vector<std::string> names;
    for (const Column& c : columns) {
        std::string n = c.name;
        // The length is in bytes, not characters, so a short name with accented letters can exceed
        // the limit.
        if (n.size() > 10) {
            if (const auto f = fixed.find(n); f != fixed.end()) {
                n = f->second;
            } else {
                std::string shortened;
                for (const std::string& label : labels) {
                    // The schema's names of this label with the unit token
                    // left open: those that carry one become prefixes.
                    const auto name = [&label](F f) { return tables::details_column_name(f, {label, ""}); };
                    // The order of these tests matters where names are compared by prefix. A
                    // column L_ml_sd_u also begins like L_ml_u, and both begin like L_u, so the
                    // longer patterns are tried first and the plain activity last.
                    if (n == name(F::over_limit)) shortened = fitted(label, "_over");
                    else if (n == name(F::not_detected)) shortened = fitted(label, "_nd");
                    else if (n == name(F::count_rate)) shortened = fitted(label, "_cpm");
                    else if (starts_with(n, name(F::ml_sd))) shortened = fitted(label, "_mlsd");
                    else if (starts_with(n, name(F::activity_sd))) shortened = fitted(label, "_sd");
                    else if (starts_with(n, name(F::ml_activity))) shortened = fitted(label, "_ml");
                    else if (starts_with(n, name(F::activity))) shortened = scan::utf8_prefix(label, 10);
                    if (!shortened.empty()) break;
                }
                n = shortened.empty() ? scan::utf8_prefix(n, 10) : shortened;
            }
        }
        // Compares without regard to case, as the header check does, but on the shortened names:
        // columns that differ in full can meet once cut.
        const auto taken = [&](const std::string& candidate) {
            for (const std::string& earlier : names)
                if (earlier.size() == candidate.size() &&
                    std::equal(earlier.begin(), earlier.end(), candidate.begin(), [](char a, char b) {
                        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                    }))
                    return true;
            return false;
        };
        if (taken(n)) {
            // The first column keeps its name and later ones are numbered. If "Cs-137" and
            // "Cs-134" both shorten to "Cs-13_over", the second becomes "Cs-13_ov_1".
            for (int k = 1;; ++k) {
                std::string tail = std::to_string(k);
                tail.insert(tail.begin(), '_');
                // The tail's length is taken off the cut, so the result stays within 10 bytes as k
                // grows: "_1" leaves 8 bytes of the name, "_10" leaves 7.
                const std::string candidate = scan::utf8_prefix(n, 10 - tail.size()) + tail;
                if (!taken(candidate)) {
                    n = candidate;
                    break;
                }
            }
        }
        names.push_back(n);
    }
    return names;
}

// Only what follows the last dot counts, in any case: "map.KML" gives "KML".
std::string format_for(const std::string& path) {
    const auto dot = path.find_last_of('.');
    const auto slash = path.find_last_of('/');
    // A dot before the last slash belongs to a folder, so "out.csv/points" has no extension.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    std::string ext = path.substr(dot + 1);
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
    if (ext == "gpkg") return "GPKG";
    if (ext == "geojson" || ext == "json") return "GeoJSON";
    if (ext == "kml") return "KML";
    if (ext == "shp") return "ESRI Shapefile";
    if (ext == "csv") return "CSV";
    return "";
}

}  // namespace survey_export
