// The details table (corvane --details): its one schema, which the writer
// and every reader take their column names and types from, and its typed
// reader.
//
// The columns, in order: name, longitude, latitude, altitude, live_time_s,
// real_time_s, dead_time_pct, weightF, L_u and L_sd_u per component (L its
// label, u its unit token), qfit, gain, dose_rate_nGy_h, L_cpm per
// component, fit_failed, partial_limit, summary_limit, over_limit_L and
// not_detected_L per component, unknown_radiation, gain_at_edge,
// dead_time_over_limit, damaged_input; with the Poisson fit then L_ml_u and
// L_ml_sd_u per component, ml_gain, ml_deviance, ml_fit_failed.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/records.h"
#include "tables/csv.h"

namespace tables {

// The unit of a label as a column-name token: '%' becomes "pct", every other
// character outside [A-Za-z0-9] '_'.
std::string unit_token(const std::string& unit);

// A column's type as the GDAL type line names it.
enum class FieldType { string, real, flag };
const char* type_name(FieldType type);  // "String", "Real", "Integer(Boolean)"

// What a column holds.
enum class DetailsField {
    name, longitude, latitude, altitude, live_time_s, real_time_s, dead_time_pct, weightF,
    activity, activity_sd,  // per component
    qfit, gain, dose_rate,
    count_rate,  // per component
    fit_failed, partial_limit, summary_limit,
    over_limit, not_detected,  // per component
    unknown_radiation, gain_at_edge, dead_time_over_limit, damaged_input,
    ml_activity, ml_sd,  // per component
    ml_gain, ml_deviance, ml_fit_failed,
};
inline constexpr int DETAILS_FIELDS = static_cast<int>(DetailsField::ml_fit_failed) + 1;

// Whether the field has a column per component.
bool per_component(DetailsField field);

// A component as the table names it: its label and its unit token.
struct DetailsComponent {
    std::string label;
    std::string token;
};
DetailsComponent details_component(const std::string& label, const std::string& unit);

struct SchemaColumn {
    std::string name;
    FieldType type;
    DetailsField field;
    int component;  // for a per-component field, else -1
};

// The column name of a field (of component `c` for a per-component one).
std::string details_column_name(DetailsField field, const DetailsComponent& c = {});

// Every column of the table for these components, in order; with the
// Poisson fit its columns at the end.
std::vector<SchemaColumn> details_schema(const std::vector<DetailsComponent>& components, bool poisson);

// The type of a column by its name alone: `name` a string, the flags (also
// over_limit_* and not_detected_*) flags, every other column a real.
FieldType details_type_of(const std::string& column);

// ---- Reading ---------------------------------------------------------------

// The columns a table's header holds: each field's column, -1 where absent.
struct DetailsLayout {
    std::vector<std::string> header;  // names as given, blanks around them dropped
    std::vector<DetailsComponent> components;
    int column[DETAILS_FIELDS];                                // the fields of no component
    std::vector<std::vector<int>> component_column;            // [component][field]
    bool poisson = false;  // every Poisson column is there
};

// The column of `name` in the header (the first of a name given twice), -1
// when absent.
int column_of(const DetailsLayout& layout, const std::string& name);

// One row; not-a-number for an empty field, a field that is no number or a
// column the table lacks, false for a flag that is not "1".
struct DetailsPoint {
    std::string name;
    double longitude, latitude, altitude, live_time_s, real_time_s, dead_time_pct, weightF;
    double activity[records::MAX_COMPONENTS], sd[records::MAX_COMPONENTS];
    double qfit, gain, dose_rate;
    double count_rate[records::MAX_COMPONENTS];
    bool fit_failed, partial_limit, summary_limit;
    bool over_limit[records::MAX_COMPONENTS], not_detected[records::MAX_COMPONENTS];
    bool unknown_radiation, gain_at_edge, dead_time_over_limit, damaged_input;
    double ml_activity[records::MAX_COMPONENTS], ml_sd[records::MAX_COMPONENTS];
    double ml_gain, ml_deviance;
    bool ml_fit_failed;
};

struct DetailsReader {
    CsvReader csv;
    DetailsLayout layout;
    std::vector<std::string> fields;
};

// Reads the header of the table in `text` (lenient CSV rules; `text` must
// outlive the reader). False, with the problem in *error, when there is no
// header. The layout has no components yet: see the two below.
bool open_details_table(const std::string& text, DetailsReader* reader, std::string* error);

// The components found in the header by their count-rate columns: an
// "L_cpm" column names a label L, whose "L_sd_u" column (with an "L_u"
// beside it) gives its token u. False, naming the column, when an "L_cpm"
// column has no such pair; false when there is none at all.
bool find_details_components(DetailsLayout* layout, std::string* error);

// The components a reader knows already (from result.txt), their columns
// looked up by name.
void use_details_components(DetailsLayout* layout, const std::vector<DetailsComponent>& components);

// The next row: CSV_RECORD, CSV_END, or CSV_ERROR with the problem ("line 3
// has 18 fields where the header has 19") in *error.
int next_details_point(DetailsReader* reader, DetailsPoint* point, std::string* error);

}  // namespace tables
