// survey-export's details-table reader on any bytes, with and without a type
// line, then the layer written through GDAL and read back.
//
// The first byte chooses: bit 0, the bytes after it up to the first NUL are
// the type line (the .csvt text) and the table follows the NUL; otherwise
// the table follows at once and the columns are typed by name. Bit 1 also
// writes a GeoJSON layer and reads it back with GDAL's own reader.
//
// Checked: the whole-table reader and the row reader agree; every row has
// the header's number of fields and every cell fits its column's type; the
// table written again as CSV reads back the same; the CSV layer that GDAL
// writes reads back through the reader (with the .csvt GDAL writes beside
// it) with the same columns, types and values (reals to 15 significant
// digits); the GeoJSON layer has one
// feature per row, a point where the row has a finite position on the
// globe, and the row's values.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "survey_export/survey_export.h"
#include "fuzz/fuzz_support.h"
#include "scan/scan.h"
#include "scan/utf8.h"

namespace {

using survey_export::Column;
using survey_export::DetailsReader;
using survey_export::DetailsTable;
using survey_export::FieldType;

// A failed check names its line (shown when the finding is replayed with
// -close_fd_mask=0) and stops the run as a finding.
#define check(condition) fuzz::expect(condition, __FILE__, __LINE__)

std::string quoted(const std::string& cell) {
    std::string out = "\"";
    for (const char c : cell) {
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

std::string record_of(const std::vector<std::string>& cells) {
    std::string out;
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i > 0 ? "," : "") + quoted(cells[i]);
    return out + "\r\n";
}

bool same_columns(const std::vector<Column>& a, const std::vector<Column>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].type != b[i].type) return false;
    return true;
}

// The value of a cell as the layer keeps it: finite, or none.
bool finite_cell(const std::string& cell, double* value) {
    if (cell.empty()) return false;
    *value = std::strtod(cell.c_str(), nullptr);
    return std::isfinite(*value);
}

bool has_position(const DetailsTable& table, const std::vector<std::string>& row) {
    double x = 0, y = 0;
    return finite_cell(row[static_cast<std::size_t>(table.longitude)], &x) &&
           finite_cell(row[static_cast<std::size_t>(table.latitude)], &y);
}

// A finite position on the globe: the rows that get a geometry.
bool on_the_globe(const DetailsTable& table, const std::vector<std::string>& row) {
    double x = 0, y = 0;
    return finite_cell(row[static_cast<std::size_t>(table.longitude)], &x) &&
           finite_cell(row[static_cast<std::size_t>(table.latitude)], &y) && std::fabs(x) <= 180 && std::fabs(y) <= 90;
}

// A CSV layer keeps reals to 15 significant digits.
double significant_15(double value) {
    char text[40];
    std::snprintf(text, sizeof text, "%.15g", value);
    return std::strtod(text, nullptr);
}

std::string read_back(const std::string& path) {
    std::string bytes;
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, &bytes, scan::RUN_LIST_LIMIT, &failure)) return "";
    return bytes;
}

int write(const char* data, std::size_t size, const std::string& types, const std::string& path,
          survey_export::ExportSummary* summary) {
    DetailsReader reader;
    std::string error;
    check(survey_export::open_details(data, size, types, &reader, &error) == 0);
    return survey_export::write_layer(&reader, path, summary, &error);
}

// GDAL writes what it was given: the layer in CSV read back through the
// reader, typed by the .csvt GDAL wrote beside it.
void check_csv_layer(const char* data, std::size_t size, const std::string& types, const DetailsTable& table) {
    survey_export::ExportSummary summary;
    check(write(data, size, types, "layer.csv", &summary) == 0);
    check(summary.features == table.rows.size());
    const std::string text = read_back("layer.csv"), written_types = read_back("layer.csvt");
    DetailsTable back;
    std::string error;
    check(survey_export::read_details(text.data(), text.size(), written_types, &back, &error) == 0);
    check(same_columns(back.columns, table.columns));
    check(back.rows.size() == table.rows.size());
    std::size_t without_position = 0;
    for (std::size_t r = 0; r < table.rows.size(); ++r) {
        const std::vector<std::string>& row = table.rows[r];
        without_position += has_position(table, row) ? 0 : 1;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string &cell = row[i], &got = back.rows[r][i];
            double value = 0;
            switch (table.columns[i].type) {
                // Text as UTF-8, a formula kept as text.
                case FieldType::String: check(got == scan::formula_safe(scan::valid_utf8(cell))); break;
                case FieldType::Boolean: check(got == cell); break;
                case FieldType::Real:
                    if (finite_cell(cell, &value)) check(!got.empty() && std::strtod(got.c_str(), nullptr) == significant_15(value));
                    else check(got.empty());
                    break;
            }
        }
    }
    check(summary.without_position == without_position);
}

struct Closer {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};

// GeoJSON read back with GDAL: the geometry and every field of each row.
// Coordinates are kept to 7 decimals (RFC 7946), the fields' reals to 17
// significant digits, or a shorter decimal where GDAL finds one within some
// 1e-13 of the value (2.51 for 2.50999999999999); text that is no UTF-8 is
// GDAL's to mend.
void check_geojson_layer(const char* data, std::size_t size, const std::string& types, const DetailsTable& table) {
    // A point off the globe gets no geometry, as in every format.
    survey_export::ExportSummary summary;
    check(write(data, size, types, "layer.geojson", &summary) == 0);
    check(summary.features == table.rows.size());
    // By its driver: a text in it may look like another format to GDAL's guess.
    const char* const drivers[] = {"GeoJSON", nullptr};
    CPLPushErrorHandler(CPLQuietErrorHandler);
    std::unique_ptr<GDALDataset, Closer> dataset(
        static_cast<GDALDataset*>(GDALOpenEx("layer.geojson", GDAL_OF_VECTOR, drivers, nullptr, nullptr)));
    CPLPopErrorHandler();
    check(dataset != nullptr && dataset->GetLayerCount() == 1);
    OGRLayer* layer = dataset->GetLayer(0);
    // GeoJSON has no schema: without a feature it has no fields either.
    if (table.rows.empty()) {
        check(layer->GetNextFeature() == nullptr);
        return;
    }
    std::vector<int> field(table.columns.size());
    for (std::size_t i = 0; i < table.columns.size(); ++i) {
        field[i] = layer->GetLayerDefn()->GetFieldIndex(table.columns[i].name.c_str());
        check(field[i] >= 0);
    }
    layer->ResetReading();
    for (const std::vector<std::string>& row : table.rows) {
        const std::unique_ptr<OGRFeature> feature(layer->GetNextFeature());
        check(feature != nullptr);
        const OGRGeometry* geometry = feature->GetGeometryRef();
        const bool located = geometry != nullptr && !geometry->IsEmpty();
        check(located == on_the_globe(table, row));
        if (located) {
            check(wkbFlatten(geometry->getGeometryType()) == wkbPoint);
            const OGRPoint* point = geometry->toPoint();
            double x = 0, y = 0;
            finite_cell(row[static_cast<std::size_t>(table.longitude)], &x);
            finite_cell(row[static_cast<std::size_t>(table.latitude)], &y);
            check(std::fabs(point->getX() - x) <= 6e-8 + 1e-15 * std::fabs(x));
            check(std::fabs(point->getY() - y) <= 6e-8 + 1e-15 * std::fabs(y));
        }
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string& cell = row[i];
            double value = 0;
            switch (table.columns[i].type) {
                case FieldType::String:
                    check(feature->IsFieldSetAndNotNull(field[i]));
                    if (CPLIsUTF8(cell.c_str(), -1) && cell.find('\0') == std::string::npos)
                        check(feature->GetFieldAsString(field[i]) == cell);
                    break;
                case FieldType::Real:
                    if (finite_cell(cell, &value)) {
                        check(feature->IsFieldSetAndNotNull(field[i]));
                        const double got = feature->GetFieldAsDouble(field[i]);
                        check(std::fabs(got - value) <= 1e-13 * std::fabs(value));
                    } else {
                        check(!feature->IsFieldSetAndNotNull(field[i]));
                    }
                    break;
                case FieldType::Boolean:
                    check(feature->IsFieldSetAndNotNull(field[i]) == !cell.empty());
                    if (!cell.empty()) check(feature->GetFieldAsInteger(field[i]) == (cell == "1" ? 1 : 0));
                    break;
            }
        }
    }
    check(layer->GetNextFeature() == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, std::size_t size) {
    static const bool ready = [] {
        fuzz::scratch_folder();
        GDALAllRegister();
        return true;
    }();
    (void)ready;
    if (size == 0) return 0;
    const char* data = reinterpret_cast<const char*>(bytes);
    const unsigned mode = bytes[0];
    ++data;
    --size;
    std::string types;
    if (mode & 1) {
        const void* nul = std::memchr(data, '\0', size);
        const std::size_t length = nul != nullptr ? static_cast<std::size_t>(static_cast<const char*>(nul) - data) : size;
        types.assign(data, length);
        data += length < size ? length + 1 : length;
        size -= length < size ? length + 1 : length;
    }
    // The reader holds pointers into the table: a copy of its own, so that a
    // read past its end is one ASan sees.
    const std::vector<char> text(data, data + size);
    data = text.data();

    DetailsTable table;
    std::string error;
    const int status = survey_export::read_details(data, size, types, &table, &error);
    check(status == 0 || !error.empty());

    // The row reader gives the same, row by row.
    {
        DetailsReader reader;
        std::string row_error;
        int opened = survey_export::open_details(data, size, types, &reader, &row_error);
        std::size_t rows = 0;
        std::vector<std::string> fields;
        int got = opened;
        if (opened == 0) {
            check(same_columns(reader.columns, table.columns));
            check(reader.longitude == table.longitude && reader.latitude == table.latitude);
            while ((got = survey_export::next_row(&reader, &fields, &row_error)) == 1) {
                check(rows < table.rows.size() && fields == table.rows[rows]);
                ++rows;
            }
            check(reader.failed == (got < 0));
        }
        check(got == status && row_error == error && rows == table.rows.size());
    }
    if (status != 0) return 0;

    check(table.longitude >= 0 && table.latitude >= 0 && table.longitude != table.latitude);
    check(table.columns[static_cast<std::size_t>(table.longitude)].name == "longitude");
    check(table.columns[static_cast<std::size_t>(table.latitude)].name == "latitude");
    for (const std::vector<std::string>& row : table.rows) {
        check(row.size() == table.columns.size());
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string& cell = row[i];
            if (cell.empty()) continue;
            if (table.columns[i].type == FieldType::Real) {
                char* stop = nullptr;
                std::strtod(cell.c_str(), &stop);
                check(stop == cell.c_str() + cell.size());
            } else if (table.columns[i].type == FieldType::Boolean) {
                check(cell == "0" || cell == "1");
            }
        }
    }

    // Written again, every field quoted and CR LF line ends: the same table.
    {
        std::vector<std::string> header;
        for (const Column& c : table.columns) header.push_back(c.name);
        std::string again = record_of(header);
        for (const std::vector<std::string>& row : table.rows) again += record_of(row);
        DetailsTable reread;
        check(survey_export::read_details(again.data(), again.size(), types, &reread, &error) == 0);
        check(same_columns(reread.columns, table.columns) && reread.rows == table.rows);
    }

    check_csv_layer(data, size, types, table);
    if (mode & 2) check_geojson_layer(data, size, types, table);
    return 0;
}
