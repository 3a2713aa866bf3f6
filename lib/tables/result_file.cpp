/*
 * Parses the tab-separated result text in two stages: the header line is turned into column
 * numbers and component names, then each further line that is not blank is read through those
 * numbers into a record. The header's field count is the contract between the stages, since every
 * row must match it before any field is indexed. Reading from a path only adds loading the text
 * and putting the path before the error.
 */
#include "tables/result_file.h"

#include <limits>

#include "scan/scan.h"
#include "tables/text.h"

namespace tables {

namespace {

// Given for any column the header lacks.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

// The fields of a line, without the empty one after its closing tab.
std::vector<std::string> columns_of(std::string line) {
    // A carriage return must go first, or it would fill the field after the closing tab and keep
    // that field from being dropped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::vector<std::string> fields = split_tabs(line);
    // Drops a single field at most, so an empty last column before the closing tab still counts.
    if (fields.size() > 1 && fields.back().empty()) fields.pop_back();
    return fields;
}

bool find_columns(const std::vector<std::string>& header, ResultFile* file, std::string* error) {
    if (header.empty() || trimmed(header[0]) != "Name") {
        *error = "no header line starting with \"Name\"; not a result file";
        return false;
    }
    std::size_t qfit = 1;
    while (qfit < header.size() && trimmed(header[qfit]) != "qfit") ++qfit;
    // The names and their sd columns must pair up, and their number must fit the fixed arrays
    // filled below. With qfit in column 5, four columns stand before it, which makes two
    // components.
    if (qfit >= header.size() || (qfit - 1) % 2 != 0 || (qfit - 1) / 2 > static_cast<std::size_t>(MAX_COMPONENTS)) {
        *error = "the header line has no qfit column after the components and their sd";
        return false;
    }
    const int n = static_cast<int>((qfit - 1) / 2);
    file->component_count = n;
    ResultColumns& c = file->columns;
    c.qfit = static_cast<int>(qfit);
    for (int k = 0; k < n; ++k) {
        // With n = 2 the activities are columns 1 and 2 and their sd columns 3 and 4.
        c.activity[k] = 1 + k;
        c.sd[k] = 1 + n + k;
        c.count_rate[k] = -1;
        file->names.push_back(header[static_cast<std::size_t>(1 + k)]);
        const std::string& sd = header[static_cast<std::size_t>(1 + n + k)];
        // "sdK[Bq/kg]" gives the unit "Bq/kg"; without a proper pair of brackets the unit is
        // empty, so units stays as long as names.
        const std::size_t open = sd.find('['), close = sd.rfind(']');
        file->units.push_back(open != std::string::npos && close != std::string::npos && close > open
                                  ? sd.substr(open + 1, close - open - 1)
                                  : "");
    }
    // Wherever they stand: a header may put them among the components' own.
    for (std::size_t i = 1; i < header.size(); ++i) {
        const std::string h = trimmed(header[i]);
        const int at = static_cast<int>(i);
        int* named = h == "gain"        ? &c.gain
                     : h == "longitude" ? &c.longitude
                     : h == "latitude"  ? &c.latitude
                     : h == "altitude"  ? &c.altitude
                     : h == "weightF"   ? &c.weightF
                     : h == "DRate"     ? &c.dose_rate
                                        : nullptr;
        if (named != nullptr) {
            // Keeps the first column of a repeated name.
            if (*named < 0) *named = at;
            continue;
        }
        for (int k = 0; k < n; ++k)
            if (c.count_rate[k] < 0 && h == file->names[static_cast<std::size_t>(k)] + "[cpm]") {
                // The test for a still unset entry lets two components with the same label take
                // successive "[cpm]" columns.
                c.count_rate[k] = at;
                break;
            }
    }
    // Only these two need a check here, as a header without qfit was refused above.
    for (const auto& [column, name] : {std::pair{c.gain, "gain"}, std::pair{c.dose_rate, "DRate"}})
        if (column < 0) {
            *error = std::string("the header line has no column '") + name + "'";
            return false;
        }
    file->column_count = header.size();
    return true;
}

// Does not check the upper bound; the caller must have compared the row's field count with the
// header's.
double at(const std::vector<std::string>& fields, int column) {
    return column < 0 ? NOT_A_NUMBER : real_of(fields[static_cast<std::size_t>(column)]);
}

}  // namespace

bool read_result_text(const std::string& text, ResultFile* file, std::string* error) {
    *file = ResultFile{};
    std::size_t pos = 0, line_number = 0;
    auto next_line = [&](std::string* line) {
        // Text that ends in a line break yields no extra empty line, because pos then equals the
        // size.
        if (pos >= text.size()) return false;
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        *line = text.substr(pos, end - pos);
        pos = end + 1;
        // Counts blank lines too, so the numbers in messages and in ResultLine are those of the
        // text itself.
        ++line_number;
        return true;
    };
    std::string line;
    if (!next_line(&line)) {
        *error = "empty; the header line is missing";
        return false;
    }
    if (!find_columns(columns_of(line), file, error)) return false;
    const int n = file->component_count;
    const ResultColumns& c = file->columns;
    while (next_line(&line)) {
        if (trimmed(line).empty()) continue;
        const std::vector<std::string> f = columns_of(line);
        // On a mismatch the reading stops, and the rows read so far remain in file->lines.
        if (f.size() != file->column_count) {
            *error = "line " + std::to_string(line_number) + " holds " + std::to_string(f.size()) + " columns, " +
                     (f.size() < file->column_count ? "fewer" : "more") + " than the header's " +
                     std::to_string(file->column_count);
            return false;
        }
        ResultLine r;
        r.name = f[0];
        r.line = line_number;
        // Entries from n upward keep their default 0, not not-a-number, so users of a line must
        // stop at component_count.
        for (int k = 0; k < n; ++k) {
            r.activity[k] = at(f, c.activity[k]);
            r.sd[k] = at(f, c.sd[k]);
            r.count_rate[k] = at(f, c.count_rate[k]);
        }
        r.qfit = at(f, c.qfit);
        r.gain = at(f, c.gain);
        r.longitude = at(f, c.longitude);
        r.latitude = at(f, c.latitude);
        r.altitude = at(f, c.altitude);
        r.weightF = at(f, c.weightF);
        r.dose_rate = at(f, c.dose_rate);
        file->lines.push_back(std::move(r));
    }
    return true;
}

bool read_result_file(const std::string& path, ResultFile* file, std::string* error) {
    scan::TextInput input;
    scan::LoadFailure failure;
    // If loading fails, *file is not touched; it is reset only once the text is being read.
    if (!scan::load_text_file(path, &input, scan::RUN_LIST_LIMIT, &failure)) {
        *error = path + ": " + scan::load_failure_text(failure);
        return false;
    }
    if (read_result_text(input.text, file, error)) return true;
    *error = path + ": " + *error;
    return false;
}

}  // namespace tables
