// The strict reading of a table that the fuzz targets of the lenient
// readers compare against: the file loaded as those readers load it (CR LF
// folded), then read by survey-export's strict rules.
#pragma once

#include <string>

#include "fuzz/fuzz_support.h"
#include "scan/scan.h"
#include "survey_export/survey_export.h"

namespace fuzz {

// The loaded text in *text; true when the strict reader takes it as a table.
inline bool strict_table(const std::string& path, std::string* text, survey_export::DetailsTable* table) {
    scan::TextInput loaded;
    expect(scan::load_text_file(path, &loaded), __FILE__, __LINE__);
    *text = std::move(loaded.text);
    std::string error;
    return survey_export::read_details(text->data(), text->size(), "", table, &error) == 0;
}

}  // namespace fuzz
