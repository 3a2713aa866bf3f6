// The measurements' times and a KML's colours: see extras.h.
#include "survey_export/extras.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include <cpl_json.h>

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

constexpr const char* ICON = "http://maps.google.com/mapfiles/kml/shapes/shaded_dot.png";

}  // namespace

int prepare_extras(const DetailsReader& reader, GDALDataset* dataset, OGRLayer* layer, const std::string& format,
                   const LayerOptions& options, Extras* extras, std::string* error) {
    if (!options.meta_folder.empty()) {
        struct stat st {};
        if (stat(options.meta_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = "the sidecar folder " + options.meta_folder + " is not a folder";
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
        OGRStyleTable styles;
        for (int k = 0; k <= Extras::CLASSES; ++k) {
            const std::string colour =
                k == Extras::CLASSES ? "#999999" : plot::hex(plot::ramp((k + 0.5) / Extras::CLASSES));
            char id[16];
            std::snprintf(id, sizeof id, "c%02d", k);
            // The writer needs an icon to colour: the common white dot that
            // KML viewers tint.
            styles.AddStyle(id, ("SYMBOL(id:\"" + std::string(ICON) + "\",c:" + colour + "ff)").c_str());
        }
        dataset->SetStyleTable(&styles);
    }
    return 0;
}

void add_extras(Extras* extras, const std::vector<std::string>& row, OGRFeature* feature) {
    if (extras->time_field >= 0) {
        const std::string& name = row[static_cast<std::size_t>(extras->name_column)];
        const std::size_t slash = name.rfind('/');
        const std::string file = extras->meta_folder + "/" + (slash == std::string::npos ? name : name.substr(slash + 1)) +
                                 ".meta.json";
        CPLJSONDocument sidecar;
        struct stat st {};
        // Only a regular file of a sidecar's size is read.
        if (stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size < (1 << 20) && sidecar.Load(file)) {
            const std::string start = sidecar.GetRoot().GetString("start_time");
            if (!start.empty()) {
                feature->SetField(extras->time_field, start.c_str());
                if (feature->IsFieldSetAndNotNull(extras->time_field)) ++extras->timed;
            }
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
