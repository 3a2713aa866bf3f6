// The measurements' times and a KML's colours: see extras.h.
#include "survey_export/extras.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

#include <cpl_error.h>
#include <cpl_json.h>
#include <gdal_priv.h>
#include <ogr_feature.h>

#include "plot/plot.h"

namespace survey_export {

namespace {

bool finite_cell(const std::string& cell, double* value) {
    if (cell.empty()) return false;
    char* stop = nullptr;
    *value = std::strtod(cell.c_str(), &stop);
    return stop == cell.c_str() + cell.size() && std::isfinite(*value);
}

int column_named(const DetailsReader& reader, const std::string& name) {
    for (std::size_t i = 0; i < reader.columns.size(); ++i)
        if (reader.columns[i].name == name) return static_cast<int>(i);
    return -1;
}

// The placemarks' icon: a white disc with a grey rim, 32 x 32 with alpha,
// written as a PNG by GDAL. A viewer tints it by the style's colour (white
// takes the colour, the rim a darker shade of it), and it lies beside the
// layer, so the map needs no network.
int write_icon(const std::string& path, std::string* error) {
    constexpr int SIZE = 32, SAMPLES = 4;
    GDALDriver* memory = GetGDALDriverManager()->GetDriverByName("MEM");
    GDALDriver* png = GetGDALDriverManager()->GetDriverByName("PNG");
    if (memory == nullptr || png == nullptr) {
        *error = "GDAL has no PNG driver for the placemarks' icon";
        return -1;
    }
    std::vector<unsigned char> grey(SIZE * SIZE), alpha(SIZE * SIZE);
    for (int row = 0; row < SIZE; ++row)
        for (int col = 0; col < SIZE; ++col) {
            // The share of the pixel inside the disc and inside its white
            // middle, from SAMPLES x SAMPLES points of it.
            int inside = 0, middle = 0;
            for (int a = 0; a < SAMPLES; ++a)
                for (int b = 0; b < SAMPLES; ++b) {
                    const double x = col + (a + 0.5) / SAMPLES - SIZE / 2.0, y = row + (b + 0.5) / SAMPLES - SIZE / 2.0;
                    const double r = std::hypot(x, y);
                    inside += r <= 14.5;
                    middle += r <= 12.5;
                }
            const std::size_t at = static_cast<std::size_t>(row * SIZE + col);
            alpha[at] = static_cast<unsigned char>(std::lround(255.0 * inside / (SAMPLES * SAMPLES)));
            grey[at] = static_cast<unsigned char>(
                inside == 0 ? 255 : std::lround((255.0 * middle + 80.0 * (inside - middle)) / inside));
        }
    GDALDataset* picture = memory->Create("", SIZE, SIZE, 4, GDT_Byte, nullptr);
    if (picture == nullptr) {
        *error = "the placemarks' icon cannot be drawn";
        return -1;
    }
    bool drawn = true;
    for (int band = 1; band <= 4; ++band) {
        std::vector<unsigned char>& values = band == 4 ? alpha : grey;
        drawn = drawn && picture->GetRasterBand(band)->RasterIO(GF_Write, 0, 0, SIZE, SIZE, values.data(), SIZE, SIZE,
                                                               GDT_Byte, 0, 0) == CE_None;
    }
    picture->GetRasterBand(4)->SetColorInterpretation(GCI_AlphaBand);
    GDALDataset* written = drawn ? png->CreateCopy(path.c_str(), picture, FALSE, nullptr, nullptr, nullptr) : nullptr;
    GDALClose(picture);
    if (written == nullptr) {
        *error = "the placemarks' icon " + path + " cannot be written";
        return -1;
    }
    GDALClose(written);
    return 0;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
long long days_from_civil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
}

}  // namespace

std::string sidecar_folder_problem(const std::string& meta_folder) {
    struct stat st {};
    if (stat(meta_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return "the sidecar folder " + meta_folder + " is not a folder";
    return "";
}

StartTime measurement_start(const std::string& meta_folder, const std::string& name) {
    StartTime start;
    const std::size_t slash = name.rfind('/');
    const std::string file =
        meta_folder + "/" + (slash == std::string::npos ? name : name.substr(slash + 1)) + ".meta.json";
    CPLJSONDocument sidecar;
    struct stat st {};
    // Only a regular file of a sidecar's size is read.
    if (stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size >= (1 << 20)) return start;
    {
        // A damaged sidecar is a point without a time, not a message.
        CPLPushErrorHandler(CPLQuietErrorHandler);
        const bool loaded = sidecar.Load(file);
        CPLPopErrorHandler();
        if (!loaded) return start;
    }
    start.text = sidecar.GetRoot().GetString("start_time");
    if (start.text.empty()) return start;
    // Read as a layer's date and time field reads it, so that a time the
    // layers keep is the time the charts show.
    OGRFeatureDefn* definition = new OGRFeatureDefn("start");
    definition->Reference();
    OGRFieldDefn field("time", OFTDateTime);
    definition->AddFieldDefn(&field);
    {
        OGRFeature feature(definition);
        feature.SetField(0, start.text.c_str());
        int year = 0, month = 0, day = 0, hour = 0, minute = 0, zone = 0;
        float second = 0;
        if (feature.IsFieldSetAndNotNull(0) &&
            feature.GetFieldAsDateTime(0, &year, &month, &day, &hour, &minute, &second, &zone) != 0 && month >= 1 &&
            month <= 12 && day >= 1 && day <= 31) {
            start.seconds = static_cast<double>(days_from_civil(year, static_cast<unsigned>(month),
                                                                static_cast<unsigned>(day))) * 86400.0 +
                            hour * 3600.0 + minute * 60.0 + second;
            // 100 is UTC, 100 + n n quarter hours east of it; 0 and 1 name no zone.
            if (zone > 1) start.seconds -= (zone - 100) * 900.0;
            start.has_seconds = true;
        }
    }
    definition->Release();
    return start;
}

int prepare_extras(const DetailsReader& reader, GDALDataset* dataset, OGRLayer* layer, const std::string& format,
                   const std::string& made, const LayerOptions& options, Extras* extras, std::string* error) {
    if (!options.meta_folder.empty()) {
        if (std::string problem = sidecar_folder_problem(options.meta_folder); !problem.empty()) {
            *error = std::move(problem);
            return -1;
        }
        extras->meta_folder = options.meta_folder;
        extras->name_column = column_named(reader, "name");
        if (extras->name_column < 0) {
            *error = "has no column name to find the measurements' sidecars by";
            return -1;
        }
        if (layer->GetLayerDefn()->GetFieldIndex("time") >= 0) {
            *error = "has a column time already";
            return -1;
        }
        // A Shapefile's table has dates without times: there the time is text.
        OGRFieldDefn field("time", format == "ESRI Shapefile" ? OFTString : OFTDateTime);
        if (format == "ESRI Shapefile") field.SetWidth(32);
        if (layer->CreateField(&field) != OGRERR_NONE) {
            *error = "field time cannot be created";
            return -1;
        }
        extras->time_field = layer->GetLayerDefn()->GetFieldIndex("time");
    }
    if (!options.style_column.empty()) {
        if (format != "KML") {
            *error = "a styled layer is written as KML only";
            return -1;
        }
        extras->style_column = column_named(reader, options.style_column);
        if (extras->style_column < 0 ||
            reader.columns[static_cast<std::size_t>(extras->style_column)].type != FieldType::Real) {
            *error = "has no real column " + options.style_column + " to colour the points by";
            return -1;
        }
        // The range from a pass of its own; a bad row stops the export later.
        DetailsReader pass = reader;
        std::vector<std::string> row;
        std::string ignored;
        bool any = false;
        while (next_row(&pass, &row, &ignored) == 1) {
            double v = 0;
            if (!finite_cell(row[static_cast<std::size_t>(extras->style_column)], &v)) continue;
            extras->lo = any ? std::min(extras->lo, v) : v;
            extras->hi = any ? std::max(extras->hi, v) : v;
            any = true;
        }
        char text[160];
        std::snprintf(text, sizeof text, "points coloured by %s from %.6g (dark blue) to %.6g (yellow)",
                      options.style_column.c_str(), extras->lo, extras->hi);
        layer->SetMetadataItem("DESCRIPTION", text);
        // A style per colour class, which each placemark names: the KML
        // writer keeps a document's style table, not a feature's own style.
        const std::string made_folder = made.substr(0, made.rfind('/') + 1);
        const std::string stem = made.substr(made_folder.size(), made.rfind('.') - made_folder.size());
        const std::string icon_name = stem + ".dot.png";
        if (write_icon(made_folder + icon_name, error) != 0) return -1;
        OGRStyleTable styles;
        for (int k = 0; k <= Extras::CLASSES; ++k) {
            const std::string colour =
                k == Extras::CLASSES ? "#999999" : plot::hex(plot::ramp((k + 0.5) / Extras::CLASSES));
            char id[16];
            std::snprintf(id, sizeof id, "c%02d", k);
            // The writer needs an icon to colour: ours, named relative to the
            // layer (a viewer finds it beside the file).
            styles.AddStyle(id, ("SYMBOL(id:\"" + icon_name + "\",c:" + colour + "ff)").c_str());
        }
        dataset->SetStyleTable(&styles);
    }
    return 0;
}

void add_extras(Extras* extras, const std::vector<std::string>& row, OGRFeature* feature) {
    if (extras->time_field >= 0) {
        const StartTime start =
            measurement_start(extras->meta_folder, row[static_cast<std::size_t>(extras->name_column)]);
        if (!start.text.empty()) {
            feature->SetField(extras->time_field, start.text.c_str());
            if (feature->IsFieldSetAndNotNull(extras->time_field)) ++extras->timed;
        }
        if (!feature->IsFieldSetAndNotNull(extras->time_field)) feature->SetFieldNull(extras->time_field);
    }
    if (extras->style_column >= 0) {
        double v = 0;
        int k = Extras::CLASSES;  // grey: no value
        if (finite_cell(row[static_cast<std::size_t>(extras->style_column)], &v)) {
            const double t = extras->hi > extras->lo ? (v - extras->lo) / (extras->hi - extras->lo) : 0.5;
            k = std::min(Extras::CLASSES - 1, std::max(0, static_cast<int>(t * Extras::CLASSES)));
        }
        char id[16];
        std::snprintf(id, sizeof id, "@c%02d", k);
        feature->SetStyleString(id);
    }
}

}  // namespace survey_export
