/*
 * Keeps the details table's column names and types in one table of name patterns, so that building
 * a schema and finding columns in a header go through the same naming function. A reader first
 * opens the table, which trims the header and finds the columns that belong to no component. Then
 * the components are either discovered from the header or supplied by the caller, and their
 * columns are looked up. After that each call for a row turns one CSV record into a typed point
 * through those stored column numbers. Absent columns are carried as -1 throughout and read as
 * not-a-number, false or empty text.
 */
#include "tables/details.h"

#include <cmath>
#include <limits>
#include <map>

#include "tables/text.h"

namespace tables {

namespace {

// Stands for a value the table does not give, so that it stays distinct from a real 0.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// compare() clamps its length to what s holds, so an s shorter than the prefix just compares
// unequal and needs no size test.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }
bool ends_with(const std::string& s, const std::string& suffix) {
    // The size test must come first: without it the subtraction would wrap around for an s shorter
    // than the suffix, and compare() would throw on the position.
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

struct Named {
    // NAMES is indexed by the enum's value, so its rows must stand in the order of DetailsField; a
    // field added in one place needs its row at the same position in the other.
    DetailsField field;
    const char* name;  // for a per-component field, its pattern's parts around L and u
    const char* between;
    // A null pointer here, as opposed to an empty string, marks a per-component column whose name
    // has no unit token.
    const char* after;
};

// How each field's column is named: name + L + between + u (+ after).
// For fields of no component only `name` counts.
const Named NAMES[DETAILS_FIELDS] = {
    {DetailsField::name, "name", "", ""},
    {DetailsField::longitude, "longitude", "", ""},
    {DetailsField::latitude, "latitude", "", ""},
    {DetailsField::altitude, "altitude", "", ""},
    {DetailsField::live_time_s, "live_time_s", "", ""},
    {DetailsField::real_time_s, "real_time_s", "", ""},
    {DetailsField::dead_time_pct, "dead_time_pct", "", ""},
    {DetailsField::weightF, "weightF", "", ""},
    {DetailsField::activity, "", "_", ""},
    {DetailsField::activity_sd, "", "_sd_", ""},
    {DetailsField::qfit, "qfit", "", ""},
    {DetailsField::gain, "gain", "", ""},
    {DetailsField::dose_rate, "dose_rate_nGy_h", "", ""},
    {DetailsField::count_rate, "", "_cpm", nullptr},
    {DetailsField::fit_failed, "fit_failed", "", ""},
    {DetailsField::partial_limit, "partial_limit", "", ""},
    {DetailsField::summary_limit, "summary_limit", "", ""},
    {DetailsField::over_limit, "over_limit_", "", nullptr},
    {DetailsField::not_detected, "not_detected_", "", nullptr},
    {DetailsField::unknown_radiation, "unknown_radiation", "", ""},
    {DetailsField::gain_at_edge, "gain_at_edge", "", ""},
    {DetailsField::dead_time_over_limit, "dead_time_over_limit", "", ""},
    {DetailsField::damaged_input, "damaged_input", "", ""},
    {DetailsField::ml_activity, "", "_ml_", ""},
    {DetailsField::ml_sd, "", "_ml_sd_", ""},
    {DetailsField::ml_gain, "ml_gain", "", ""},
    {DetailsField::ml_deviance, "ml_deviance", "", ""},
    {DetailsField::ml_fit_failed, "ml_fit_failed", "", ""},
};

// A new field falls to real unless it is listed here, so a new flag or text field must be added to
// the switch.
FieldType type_of(DetailsField f) {
    switch (f) {
        case DetailsField::name: return FieldType::string;
        case DetailsField::fit_failed:
        case DetailsField::partial_limit:
        case DetailsField::summary_limit:
        case DetailsField::over_limit:
        case DetailsField::not_detected:
        case DetailsField::unknown_radiation:
        case DetailsField::gain_at_edge:
        case DetailsField::dead_time_over_limit:
        case DetailsField::damaged_input:
        case DetailsField::ml_fit_failed: return FieldType::flag;
        default: return FieldType::real;
    }
}

int index_of(DetailsField f) { return static_cast<int>(f); }

void put_fields(std::vector<SchemaColumn>* columns, const std::vector<DetailsComponent>& components,
                std::initializer_list<DetailsField> fields) {
    // Fields are the outer loop and components the inner one, so one quantity's columns stand
    // together: activity and activity_sd with labels K and Th and token u give K_u, Th_u, K_sd_u,
    // Th_sd_u. With no components a per-component field adds nothing.
    for (const DetailsField f : fields) {
        if (!per_component(f)) {
            columns->push_back({details_column_name(f), type_of(f), f, -1});
            continue;
        }
        for (std::size_t k = 0; k < components.size(); ++k)
            columns->push_back({details_column_name(f, components[k]), type_of(f), f, static_cast<int>(k)});
    }
}

}  // namespace

// Works byte by byte: "Bq/kg" becomes "Bq_kg", and a character of two bytes in UTF-8 becomes two
// underscores. Different units can share a token, so the unit cannot be recovered from it.
std::string unit_token(const std::string& unit) {
    std::string token;
    for (const char c : unit) {
        if (c == '%')
            token += "pct";
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            token += c;
        else
            token += '_';
    }
    return token;
}

const char* type_name(FieldType type) {
    switch (type) {
        case FieldType::string: return "String";
        case FieldType::flag: return "Integer(Boolean)";
        default: return "Real";
    }
}

// Decides which of the layout's two lookups holds a field, column or component_column, and whether
// its name needs a component. It must agree with the rows of NAMES that are patterns.
bool per_component(DetailsField field) {
    switch (field) {
        case DetailsField::activity:
        case DetailsField::activity_sd:
        case DetailsField::count_rate:
        case DetailsField::over_limit:
        case DetailsField::not_detected:
        case DetailsField::ml_activity:
        case DetailsField::ml_sd: return true;
        default: return false;
    }
}

DetailsComponent details_component(const std::string& label, const std::string& unit) {
    return DetailsComponent{label, unit_token(unit)};
}

std::string details_column_name(DetailsField field, const DetailsComponent& c) {
    // With label K and token Bq_kg, activity gives "K_Bq_kg", activity_sd "K_sd_Bq_kg", count_rate
    // "K_cpm" and over_limit "over_limit_K".
    const Named& n = NAMES[index_of(field)];
    if (!per_component(field)) return n.name;
    // Flags and count rates carry no unit.
    if (n.after == nullptr) return std::string(n.name) + c.label + n.between;
    return std::string(n.name) + c.label + n.between + c.token + n.after;
}

std::vector<SchemaColumn> details_schema(const std::vector<DetailsComponent>& components, bool poisson) {
    using F = DetailsField;
    std::vector<SchemaColumn> columns;
    put_fields(&columns, components,
               {F::name, F::longitude, F::latitude, F::altitude, F::live_time_s, F::real_time_s, F::dead_time_pct,
                F::weightF, F::activity, F::activity_sd, F::qfit, F::gain, F::dose_rate, F::count_rate,
                F::fit_failed, F::partial_limit, F::summary_limit, F::over_limit, F::not_detected,
                F::unknown_radiation, F::gain_at_edge, F::dead_time_over_limit, F::damaged_input});
    // Appended last, so the columns before them keep their positions with or without the Poisson
    // fit.
    if (poisson) put_fields(&columns, components, {F::ml_activity, F::ml_sd, F::ml_gain, F::ml_deviance, F::ml_fit_failed});
    return columns;
}

FieldType details_type_of(const std::string& column) {
    // The flags of a Poisson fit whose gain is profiled or tracked.
    if (column == "ml_gain_outside" || column == "ml_misfit") return FieldType::flag;
    for (const Named& n : NAMES) {
        if (per_component(n.field)) {
            // Only the per-component flags can be told by a prefix. The type test matters because
            // count_rate also has a null `after` but an empty name, which every column would start
            // with.
            if (n.after == nullptr && type_of(n.field) == FieldType::flag && starts_with(column, n.name))
                return FieldType::flag;
            continue;
        }
        if (column == n.name) return type_of(n.field);
    }
    // Per-component reals such as "K_Bq_kg" match no row above and end here, as does any unknown
    // name.
    return FieldType::real;
}

// ---- Reading ---------------------------------------------------------------

int column_of(const DetailsLayout& layout, const std::string& name) {
    // The comparison is exact, so the header's names must already be trimmed, as
    // open_details_table does.
    for (std::size_t i = 0; i < layout.header.size(); ++i)
        if (layout.header[i] == name) return static_cast<int>(i);
    return -1;
}

bool open_details_table(const std::string& text, DetailsReader* reader, std::string* error) {
    *reader = DetailsReader{};
    reader->csv = csv_reader(text, CsvMode::lenient);
    std::vector<std::string> header;
    const int status = read_csv_record(&reader->csv, &header, error);
    if (status != CSV_RECORD) {
        *error = status == CSV_END ? "no header line" : "line 1: " + *error;
        return false;
    }
    DetailsLayout& layout = reader->layout;
    for (const std::string& name : header) layout.header.push_back(trimmed(name));
    // Every entry is set here, to -1 for per-component fields too, because 0 is a valid column
    // number and would pass for a column that was found.
    for (int f = 0; f < DETAILS_FIELDS; ++f)
        layout.column[f] = per_component(static_cast<DetailsField>(f))
                               ? -1
                               : column_of(layout, details_column_name(static_cast<DetailsField>(f)));
    return true;
}

void use_details_components(DetailsLayout* layout, const std::vector<DetailsComponent>& components) {
    layout->components = components;
    // All entries start at -1, and only per-component fields are looked up below; the others stay
    // -1 here and are found in layout->column.
    layout->component_column.assign(components.size(), std::vector<int>(DETAILS_FIELDS, -1));
    // Starts from the two single columns; each component can then only turn it off, by lacking its
    // activity or sd column. One incomplete component is enough to make the whole layout count as
    // having no Poisson fit.
    bool poisson = layout->column[index_of(DetailsField::ml_gain)] >= 0 &&
                   layout->column[index_of(DetailsField::ml_fit_failed)] >= 0;
    for (std::size_t k = 0; k < components.size(); ++k) {
        for (int f = 0; f < DETAILS_FIELDS; ++f)
            if (per_component(static_cast<DetailsField>(f)))
                layout->component_column[k][f] =
                    column_of(*layout, details_column_name(static_cast<DetailsField>(f), components[k]));
        poisson = poisson && layout->component_column[k][index_of(DetailsField::ml_activity)] >= 0 &&
                  layout->component_column[k][index_of(DetailsField::ml_sd)] >= 0;
    }
    layout->poisson = poisson;
}

bool find_details_components(DetailsLayout* layout, std::string* error) {
    std::map<std::string, std::size_t> names;
    // The sorted map puts all names with a common prefix next to each other, which the lower_bound
    // walk below relies on.
    for (std::size_t i = 0; i < layout->header.size(); ++i) names.emplace(layout->header[i], i);
    std::vector<DetailsComponent> components;
    // An empty component leaves just the pattern's fixed part, "_cpm", so the suffix searched for
    // follows NAMES.
    const std::string cpm = details_column_name(DetailsField::count_rate, {});
    for (const std::string& h : layout->header) {
        // The size test passes over a column called just "_cpm", which would give an empty label.
        if (h.size() <= cpm.size() || !ends_with(h, cpm)) continue;
        DetailsComponent c{h.substr(0, h.size() - cpm.size()), ""};
        // The sd column's name gives the token: the first one in name order
        // that has its activity column beside it.
        const std::string sd_prefix = details_column_name(DetailsField::activity_sd, c);
        bool found = false;
        // For "K_cpm" the prefix is "K_sd_"; "K_sd_Bq_kg" then proposes the token "Bq_kg", which
        // is accepted only if "K_Bq_kg" is in the header too. Otherwise the next name with the
        // prefix is tried.
        for (auto it = names.lower_bound(sd_prefix); it != names.end() && starts_with(it->first, sd_prefix); ++it) {
            c.token = it->first.substr(sd_prefix.size());
            found = names.count(details_column_name(DetailsField::activity, c)) != 0;
            if (found) break;
        }
        if (!found) {
            *error = "column '" + h + "' has no activity and sd columns '" + c.label + "_<unit>', '" + sd_prefix +
                     "<unit>'";
            return false;
        }
        components.push_back(c);
    }
    if (components.empty()) {
        *error = "no component columns (L_cpm with L_u and L_sd_u) in the header";
        return false;
    }
    // Reached only when each count-rate column has found its pair, so on failure the layout keeps
    // the components it had.
    use_details_components(layout, components);
    return true;
}

int next_details_point(DetailsReader* reader, DetailsPoint* point, std::string* error) {
    // The record buffer lives in the reader and is filled anew for each row.
    std::vector<std::string>& fields = reader->fields;
    const int status = read_csv_record(&reader->csv, &fields, error);
    const std::string line = std::to_string(reader->csv.record_line);
    if (status == CSV_ERROR) *error = "line " + line + ": " + *error;
    if (status != CSV_RECORD) return status;
    const DetailsLayout& layout = reader->layout;
    // This check is what keeps the column numbers, taken from the header, within `fields`. It
    // comes before anything is stored, so *point is left as it was unless CSV_RECORD is returned.
    if (fields.size() != layout.header.size()) {
        *error = "line " + line + " has " + std::to_string(fields.size()) + " fields where the header has " +
                 std::to_string(layout.header.size());
        return CSV_ERROR;
    }
    const auto text = [&](int column) -> std::string {
        return column < 0 ? std::string() : fields[static_cast<std::size_t>(column)];
    };
    const auto real = [&](int column) { return column < 0 ? NOT_A_NUMBER : real_of(text(column)); };
    // Exactly "1" after trimming counts as set; "true" or "01" reads as false.
    const auto flag = [&](int column) { return column >= 0 && trimmed(text(column)) == "1"; };
    const auto col = [&](DetailsField f) { return layout.column[index_of(f)]; };
    using F = DetailsField;
    DetailsPoint& p = *point;
    p.name = text(col(F::name));
    p.longitude = real(col(F::longitude));
    p.latitude = real(col(F::latitude));
    p.altitude = real(col(F::altitude));
    p.live_time_s = real(col(F::live_time_s));
    p.real_time_s = real(col(F::real_time_s));
    p.dead_time_pct = real(col(F::dead_time_pct));
    p.weightF = real(col(F::weightF));
    p.qfit = real(col(F::qfit));
    p.gain = real(col(F::gain));
    p.dose_rate = real(col(F::dose_rate));
    p.fit_failed = flag(col(F::fit_failed));
    p.partial_limit = flag(col(F::partial_limit));
    p.summary_limit = flag(col(F::summary_limit));
    p.unknown_radiation = flag(col(F::unknown_radiation));
    p.gain_at_edge = flag(col(F::gain_at_edge));
    p.dead_time_over_limit = flag(col(F::dead_time_over_limit));
    p.damaged_input = flag(col(F::damaged_input));
    p.ml_gain = real(col(F::ml_gain));
    p.ml_deviance = real(col(F::ml_deviance));
    p.ml_fit_failed = flag(col(F::ml_fit_failed));
    // Runs over the whole fixed arrays, not just the known components, so a point reused from row
    // to row keeps no old values: entries past the last component become not-a-number or false.
    // Components beyond MAX_COMPONENTS are not read.
    for (int k = 0; k < records::MAX_COMPONENTS; ++k) {
        const bool known = static_cast<std::size_t>(k) < layout.components.size();
        // Must test `known` before indexing, since component_column has one row per known
        // component.
        const auto at = [&](F f) { return known ? layout.component_column[static_cast<std::size_t>(k)][index_of(f)] : -1; };
        p.activity[k] = real(at(F::activity));
        p.sd[k] = real(at(F::activity_sd));
        p.count_rate[k] = real(at(F::count_rate));
        p.over_limit[k] = flag(at(F::over_limit));
        p.not_detected[k] = flag(at(F::not_detected));
        p.ml_activity[k] = real(at(F::ml_activity));
        p.ml_sd[k] = real(at(F::ml_sd));
    }
    return CSV_RECORD;
}

}  // namespace tables
