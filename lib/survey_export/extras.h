// What a layer carries beyond the table's columns: the measurements' times
// from the import's sidecars, and a KML's colours by a chosen column.
// Private to the survey_export module.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <ogrsf_frmts.h>

#include "survey_export/survey_export.h"

namespace survey_export {

struct Extras {
    std::string meta_folder;
    int name_column = -1;
    int time_field = -1;    // in the layer, -1 for none
    int style_column = -1;  // in the table, -1 for none
    double lo = 0, hi = 0;  // its range
    static constexpr int CLASSES = 16;  // colours of the KML's style table
    std::size_t timed = 0;  // points given a time
};

// Adds the layer's extra fields and finds the style column's range (a pass
// over a copy of the reader); a styled KML's icon is written beside `made`,
// the file being made, as <stem>.dot.png. 0, or -1 with *error.
int prepare_extras(const DetailsReader& reader, GDALDataset* dataset, OGRLayer* layer, const std::string& format,
                   const std::string& made, const LayerOptions& options, Extras* extras, std::string* error);
// Sets a feature's time and style from its row.
void add_extras(Extras* extras, const std::vector<std::string>& row, OGRFeature* feature);

}  // namespace survey_export
