// Reading the files a validation compares: the generator's truth.csv, the
// run's result.txt or details table, and the radius of conv_config.txt.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <initializer_list>
#include <map>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "scan/utf8.h"
#include "validate/validate.h"

namespace validate {

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The next RFC 4180 record from text[*pos]: fields split at commas, a quoted
// field may hold commas, doubled quotes and line breaks; lines end in LF or
// CR LF. Blank lines are skipped. False at the end of the text. Records are
// read one at a time, so a table of a million rows is never held as fields.
bool next_record(const std::string& text, std::size_t* pos, std::vector<std::string>* row) {
    const std::size_t n = text.size();
    std::size_t i = *pos;
    for (;;) {
        if (i >= n) {
            *pos = i;
            return false;
        }
        if (text[i] == '\n') {
            ++i;
        } else if (text[i] == '\r' && i + 1 < n && text[i + 1] == '\n') {
            i += 2;
        } else {
            break;
        }
    }
    row->clear();
    row->emplace_back();
    bool quoted = false;
    for (; i < n; ++i) {
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < n && text[i + 1] == '"') {
                    row->back() += '"';
                    ++i;
                } else {
                    quoted = false;
                }
            } else {
                row->back() += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row->emplace_back();
        } else if (c == '\n') {
            ++i;
            break;
        } else if (c == '\r' && i + 1 < n && text[i + 1] == '\n') {
            i += 2;
            break;
        } else {
            row->back() += c;
        }
    }
    *pos = i;
    return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t begin = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', begin);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(begin));
            return fields;
        }
        fields.push_back(line.substr(begin, tab - begin));
        begin = tab + 1;
    }
}

std::string trimmed(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && scan::is_space(s[a])) ++a;
    while (b > a && scan::is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

// A field as a real: empty or not a number gives not-a-number. The whole
// field must be the number (blanks around it allowed).
double number_of(const std::string& field) {
    const std::string t = trimmed(field);
    if (t.empty()) return NOT_A_NUMBER;
    char* end = nullptr;
    const double v = std::strtod(t.c_str(), &end);
    if (end != t.c_str() + t.size()) return NOT_A_NUMBER;
    return v;
}

// The measurement a run-list word names: its file name without `*` and folder.
std::string measurement_of(const std::string& word) {
    std::string s = trimmed(word);
    if (!s.empty() && s[0] == '*') s.erase(0, 1);
    const std::size_t slash = s.rfind('/');
    return slash == std::string::npos ? s : s.substr(slash + 1);
}

bool load(const std::string& path, std::string* text, std::string* error) {
    scan::TextInput input;
    scan::LoadFailure failure;
    if (!scan::load_text_file(path, &input, scan::RUN_LIST_LIMIT, &failure)) {
        *error = path + ": " + scan::load_failure_text(failure);
        return false;
    }
    *text = std::move(input.text);
    return true;
}

std::map<std::string, std::size_t> column_map(const std::vector<std::string>& header) {
    std::map<std::string, std::size_t> columns;
    for (std::size_t i = 0; i < header.size(); ++i) columns.emplace(trimmed(header[i]), i);
    return columns;
}

// The header record of a CSV table and the map of its column names; false,
// with the message, when the table is empty (`if_empty` says what was
// expected) or lacks one of `needed`.
bool read_header(const std::string& path, const std::string& text, std::size_t* pos, const char* if_empty,
                 std::initializer_list<const char*> needed, std::vector<std::string>* header,
                 std::map<std::string, std::size_t>* columns, std::string* error) {
    if (!next_record(text, pos, header)) {
        *error = path + ": empty; " + if_empty;
        return false;
    }
    *columns = column_map(*header);
    for (const char* name : needed) {
        if (columns->count(name) == 0) {
            *error = path + ": no column '" + name + "' in the header";
            return false;
        }
    }
    return true;
}

const std::string& field_at(const std::vector<std::string>& row, std::size_t i) {
    static const std::string empty;
    return i < row.size() ? row[i] : empty;
}

FitColumns empty_fit(const std::string& name, std::size_t components) {
    FitColumns fit;
    fit.fit = name;
    fit.value.resize(components);
    fit.sd.resize(components);
    return fit;
}

}  // namespace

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

int read_truth_file(const std::string& path, TruthTable* truth, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    std::size_t pos = 0;
    std::vector<std::string> header, row;
    std::map<std::string, std::size_t> columns;
    if (!read_header(path, text, &pos, "a header line and one row per measurement expected",
                     {"name", "latitude", "longitude"}, &header, &columns, error))
        return ERROR_FORMAT;
    const std::size_t name_col = columns.at("name"), lat_col = columns.at("latitude"),
                      lon_col = columns.at("longitude");
    *truth = TruthTable{};
    std::vector<std::size_t> value_cols;
    for (std::size_t i = 0; i < header.size(); ++i) {
        if (i == name_col || i == lat_col || i == lon_col) continue;
        truth->column.push_back(trimmed(header[i]));
        value_cols.push_back(i);
    }
    truth->value.resize(value_cols.size());
    for (std::size_t r = 2; next_record(text, &pos, &row); ++r) {
        const double lat = number_of(field_at(row, lat_col)), lon = number_of(field_at(row, lon_col));
        const std::string name = trimmed(field_at(row, name_col));
        if (name.empty() || std::isnan(lat) || std::isnan(lon)) {
            *error = path + ": record " + std::to_string(r) + " lacks a name or a position";
            return ERROR_FORMAT;
        }
        truth->name.push_back(name);
        truth->latitude.push_back(lat);
        truth->longitude.push_back(lon);
        for (std::size_t c = 0; c < value_cols.size(); ++c) truth->value[c].push_back(number_of(field_at(row, value_cols[c])));
    }
    return OK;
}

int read_result_file(const std::string& path, RunTable* table, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    std::vector<std::string> lines;
    {
        std::size_t begin = 0;
        while (begin < text.size()) {
            std::size_t end = text.find('\n', begin);
            if (end == std::string::npos) end = text.size();
            lines.push_back(text.substr(begin, end - begin));
            begin = end + 1;
        }
    }
    if (lines.empty()) {
        *error = path + ": empty; the header line is missing";
        return ERROR_FORMAT;
    }
    const std::vector<std::string> header = split_tabs(lines[0]);
    std::size_t qfit = 0, gain_col = 0, dose_col = 0;
    for (std::size_t i = 0; i < header.size(); ++i) {
        const std::string h = trimmed(header[i]);
        if (h == "qfit" && qfit == 0) qfit = i;
        if (h == "gain" && gain_col == 0) gain_col = i;
        if (h == "DRate" && dose_col == 0) dose_col = i;
    }
    if (trimmed(header[0]) != "Name" || qfit == 0 || (qfit - 1) % 2 != 0 || gain_col == 0 || dose_col == 0) {
        *error = path + ": the header line is not that of a result file (Name, components, sd, qfit, gain, DRate)";
        return ERROR_FORMAT;
    }
    const std::size_t n = (qfit - 1) / 2;
    // A line must reach every column read from it: the components and their
    // sd, the gain and the dose rate, in whichever order the header has them.
    const std::size_t needed = std::max({2 * n, gain_col, dose_col}) + 1;
    *table = RunTable{};
    for (std::size_t k = 0; k < n; ++k) {
        // "sdL[unit]": the unit between the first '[' and the last ']'.
        const std::string sd = header[1 + n + k];
        const std::size_t open = sd.find('['), close = sd.rfind(']');
        const std::string unit =
            open != std::string::npos && close != std::string::npos && close > open ? sd.substr(open + 1, close - open - 1)
                                                                                    : "";
        table->component.push_back(header[1 + k] + "_" + unit_token(unit));
    }
    table->fits.push_back(empty_fit("defined", n));
    FitColumns& fit = table->fits[0];
    for (std::size_t l = 1; l < lines.size(); ++l) {
        if (trimmed(lines[l]).empty()) continue;
        const std::vector<std::string> f = split_tabs(lines[l]);
        if (f.size() < needed) {
            *error = path + ": line " + std::to_string(l + 1) + " holds " + std::to_string(f.size()) +
                     " columns, fewer than the header's";
            return ERROR_FORMAT;
        }
        table->name.push_back(measurement_of(f[0]));
        bool failed = false;
        for (std::size_t k = 0; k < n; ++k) {
            fit.value[k].push_back(number_of(f[1 + k]));
            fit.sd[k].push_back(number_of(f[1 + n + k]));
            failed = failed || std::isnan(fit.value[k].back());
        }
        fit.gain.push_back(number_of(f[gain_col]));
        failed = failed || std::isnan(fit.gain.back());
        fit.failed.push_back(failed ? 1 : 0);
        table->dose_rate.push_back(number_of(f[dose_col]));
    }
    return OK;
}

int read_details_file(const std::string& path, RunTable* table, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    std::size_t pos = 0;
    std::vector<std::string> header, row;
    std::map<std::string, std::size_t> columns;
    if (!read_header(path, text, &pos, "the header line is missing", {"name", "gain", "dose_rate_nGy_h", "fit_failed"},
                     &header, &columns, error))
        return ERROR_FORMAT;
    // The components: every "L_cpm" column names a label L, whose deviation
    // column "L_sd_u" gives the unit token u and so the activity column "L_u".
    struct ComponentColumns {
        std::size_t value, sd, ml_value, ml_sd;
        bool has_ml;
    };
    std::vector<ComponentColumns> components;
    *table = RunTable{};
    const std::string cpm = "_cpm";
    for (const std::string& raw : header) {
        const std::string h = trimmed(raw);
        if (h.size() <= cpm.size() || h.compare(h.size() - cpm.size(), cpm.size(), cpm) != 0) continue;
        const std::string label = h.substr(0, h.size() - cpm.size());
        const std::string sd_prefix = label + "_sd_";
        std::string token;
        bool found = false;
        for (const auto& [name, index] : columns) {
            if (name.compare(0, sd_prefix.size(), sd_prefix) == 0) {
                token = name.substr(sd_prefix.size());
                found = columns.count(label + "_" + token) != 0;
                if (found) break;
            }
        }
        if (!found) {
            *error = path + ": column '" + h + "' has no activity and sd columns '" + label + "_<unit>', '" +
                     sd_prefix + "<unit>'";
            return ERROR_FORMAT;
        }
        ComponentColumns c{};
        c.value = columns.at(label + "_" + token);
        c.sd = columns.at(sd_prefix + token);
        const auto ml = columns.find(label + "_ml_" + token), ml_sd = columns.find(label + "_ml_sd_" + token);
        c.has_ml = ml != columns.end() && ml_sd != columns.end();
        if (c.has_ml) {
            c.ml_value = ml->second;
            c.ml_sd = ml_sd->second;
        }
        components.push_back(c);
        table->component.push_back(label + "_" + token);
    }
    if (components.empty()) {
        *error = path + ": no component columns (L_cpm with L_u and L_sd_u) in the header";
        return ERROR_FORMAT;
    }
    const std::size_t n = components.size();
    bool has_ml = columns.count("ml_gain") != 0 && columns.count("ml_fit_failed") != 0;
    for (const ComponentColumns& c : components) has_ml = has_ml && c.has_ml;
    table->fits.push_back(empty_fit("defined", n));
    if (has_ml) table->fits.push_back(empty_fit("poisson", n));
    const std::size_t name_col = columns.at("name"), gain_col = columns.at("gain"),
                      dose_col = columns.at("dose_rate_nGy_h"), failed_col = columns.at("fit_failed");
    while (next_record(text, &pos, &row)) {
        // The table keeps a name that reads as a formula behind an apostrophe.
        std::string name = field_at(row, name_col);
        if (name.size() > 1 && name[0] == '\'' && scan::formula_safe(name.substr(1)) == name) name.erase(0, 1);
        table->name.push_back(measurement_of(name));
        table->dose_rate.push_back(number_of(field_at(row, dose_col)));
        for (std::size_t f = 0; f < table->fits.size(); ++f) {
            FitColumns& fit = table->fits[f];
            const bool ml = f == 1;
            bool failed = trimmed(field_at(row, ml ? columns.at("ml_fit_failed") : failed_col)) == "1";
            for (std::size_t k = 0; k < n; ++k) {
                fit.value[k].push_back(number_of(field_at(row, ml ? components[k].ml_value : components[k].value)));
                fit.sd[k].push_back(number_of(field_at(row, ml ? components[k].ml_sd : components[k].sd)));
                failed = failed || std::isnan(fit.value[k].back());
            }
            fit.gain.push_back(number_of(field_at(row, ml ? columns.at("ml_gain") : gain_col)));
            fit.failed.push_back(failed ? 1 : 0);
        }
    }
    return OK;
}

int read_run_table(const std::string& path, RunTable* table, std::string* error) {
    std::string text;
    if (!load(path, &text, error)) return ERROR_READ;
    const std::size_t end = text.find_first_of("\t,\n");
    const std::string first = trimmed(text.substr(0, end == std::string::npos ? text.size() : end));
    if (first == "Name") return read_result_file(path, table, error);
    if (first == "name") return read_details_file(path, table, error);
    *error = path + ": neither a result file (first word Name) nor a details table (first column name)";
    return ERROR_FORMAT;
}

int read_radius_km(const std::string& conv_config_path, double* radius_km, std::string* error) {
    scan::TextInput input;
    scan::LoadFailure failure;
    if (!scan::load_text_file(conv_config_path, &input, scan::CONV_CONFIG_LIMIT, &failure)) {
        *error = conv_config_path + ": " + scan::load_failure_text(failure);
        return ERROR_READ;
    }
    std::string method;
    if (!scan::read_word(&input, &method)) {
        *error = conv_config_path + ": holds no method file name";
        return ERROR_FORMAT;
    }
    double radius_m = 0.005;
    scan::read_double(&input, &radius_m);
    *radius_km = radius_m / 1000;
    return OK;
}

}  // namespace validate
