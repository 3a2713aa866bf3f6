// Reading a finished run folder: result.txt, the run list and the details
// table, matched point by point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>

#include "report/report.h"
#include "scan/scan.h"
#include "scan/utf8.h"

namespace report {

namespace {

constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();

bool read_whole(const std::string& path, std::string* text) {
    scan::TextInput input;
    if (!scan::load_text_file(path, &input)) return false;
    *text = std::move(input.text);
    return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

// A printed real ("nan", "-nan" and "inf" included); not-a-number for text
// that is none.
double real_of(const std::string& field) {
    const char* begin = field.c_str();
    while (*begin == ' ') ++begin;
    if (*begin == '\0') return NOT_A_NUMBER;
    char* end = nullptr;
    const double value = std::strtod(begin, &end);
    while (*end == ' ') ++end;
    return *end == '\0' ? value : NOT_A_NUMBER;
}

std::string in_folder(const std::string& folder, const std::string& path) {
    if (folder == "." || (!path.empty() && path[0] == '/')) return path;
    return folder + "/" + path;
}

// The unit token of a details column: '%' becomes "pct", anything else
// outside [A-Za-z0-9] '_'.
std::string unit_token(const std::string& unit) {
    std::string out;
    for (char c : unit) {
        if (c == '%')
            out += "pct";
        else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
            out += c;
        else
            out += '_';
    }
    return out;
}

}  // namespace

bool read_csv_record(const std::string& text, std::size_t* pos, std::vector<std::string>* fields) {
    fields->clear();
    std::size_t i = *pos;
    if (i >= text.size()) return false;
    std::string field;
    bool quoted = false;
    for (;;) {
        if (i >= text.size()) {
            if (quoted) return false;
            fields->push_back(field);
            *pos = i;
            return true;
        }
        const char c = text[i];
        if (quoted) {
            if (c == '"') {
                if (i + 1 < text.size() && text[i + 1] == '"') {
                    field += '"';
                    i += 2;
                    continue;
                }
                quoted = false;
                ++i;
                continue;
            }
            field += c;
            ++i;
            continue;
        }
        if (c == '"') {
            quoted = true;
            ++i;
        } else if (c == ',') {
            fields->push_back(field);
            field.clear();
            ++i;
        } else if (c == '\n' || c == '\r') {
            fields->push_back(field);
            i += (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
            *pos = i;
            return true;
        } else {
            field += c;
            ++i;
        }
    }
}

int read_result_file(const std::string& path, Survey* survey, std::string* error) {
    std::string text;
    if (!read_whole(path, &text)) {
        *error = path + ": cannot open the result file";
        return ERROR_EXIT;
    }
    std::size_t pos = 0;
    std::size_t line_number = 0;
    auto next_line = [&](std::string* line) {
        if (pos >= text.size()) return false;
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos) end = text.size();
        *line = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_number;
        return true;
    };
    std::string line;
    if (!next_line(&line) || line.rfind("Name\t", 0) != 0) {
        *error = path + ": no header line (it starts with \"Name\"); not a result file";
        return ERROR_EXIT;
    }
    const std::vector<std::string> header = split_tabs(line);
    std::size_t qfit = 1;
    while (qfit < header.size() && header[qfit] != "qfit") ++qfit;
    if (qfit >= header.size() || (qfit - 1) % 2 != 0 || (qfit - 1) / 2 > MAX_COMPONENTS) {
        *error = path + ": the header line has no qfit column after the components";
        return ERROR_EXIT;
    }
    const int n = static_cast<int>((qfit - 1) / 2);
    survey->component_count = n;
    survey->names.clear();
    survey->units.clear();
    for (int k = 0; k < n; ++k) {
        // As the details table names the component: whole characters only.
        survey->names.push_back(scan::whole_utf8(header[1 + k]));
        // "sd<name>[<unit>]"
        const std::string& sd = header[1 + n + k];
        const std::size_t open = sd.find('[');
        std::string unit;
        if (open != std::string::npos && sd.size() > open + 1 && sd.back() == ']')
            unit = sd.substr(open + 1, sd.size() - open - 2);
        survey->units.push_back(unit);
    }
    const std::size_t columns = 3 * static_cast<std::size_t>(n) + 8;
    survey->points.clear();
    while (next_line(&line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> f = split_tabs(line);
        if (!f.empty() && f.back().empty()) f.pop_back();
        if (f.size() != columns) {
            *error = path + ": line " + std::to_string(line_number) + " has " + std::to_string(f.size()) +
                     " columns where the header gives " + std::to_string(columns);
            return ERROR_EXIT;
        }
        Point p;
        p.name = !f[0].empty() && f[0][0] == '*' ? f[0].substr(1) : f[0];
        for (int k = 0; k < n; ++k) {
            p.activity[k] = real_of(f[1 + k]);
            p.sd[k] = real_of(f[1 + n + k]);
            p.count_rate[k] = real_of(f[2 * n + 8 + k]);
        }
        p.qfit = real_of(f[1 + 2 * n]);
        p.gain = real_of(f[2 + 2 * n]);
        p.longitude = real_of(f[3 + 2 * n]);
        p.latitude = real_of(f[4 + 2 * n]);
        p.altitude = real_of(f[5 + 2 * n]);
        p.weightF = real_of(f[6 + 2 * n]);
        p.dose_rate = real_of(f[7 + 2 * n]);
        p.live_time_s = p.real_time_s = p.dead_time_pct = NOT_A_NUMBER;
        // corvane prints a failed fit as nan in these columns.
        p.fit_failed = std::isnan(p.qfit) && std::isnan(p.gain);
        survey->points.push_back(std::move(p));
    }
    return 0;
}

int read_run_list(const std::string& path, Survey* survey, std::string* error) {
    auto list = std::make_unique<assay::RunList>();
    switch (assay::open_run_list(path, list.get())) {
        case assay::RUN_LIST_OK: break;
        case assay::RUN_LIST_NO_METHOD: *error = path + ": the run list names no method file"; return ERROR_EXIT;
        default: *error = path + ": cannot open the run list"; return ERROR_EXIT;
    }
    survey->method_file = list->method_file;
    // The points as corvane's run cuts and chains them: a point gives a
    // result line when its `*` file can be opened, and one whose file cannot
    // hands its entries on to the next.
    assay::RunCarry carry;
    std::size_t evaluation = 0;
    auto point = std::make_unique<assay::RunPoint>();
    // The first spectrum file that stands but cannot be read (no permission,
    // say): the likely cause when the run list and result.txt disagree.
    std::string unreadable;
    const auto mismatch = [&](const std::string& text) {
        return unreadable.empty() ? text
                                  : unreadable + ", so the run list no longer gives the points of result.txt; make it "
                                                 "readable and run survey-report again";
    };
    while (assay::read_run_point(list.get(), point.get())) {
        const bool opens =
            !point->name.empty() && assay::spectrum_file_opens(in_folder(survey->folder, point->name.substr(1)));
        if (!opens && unreadable.empty() && !point->name.empty()) {
            const std::string file = in_folder(survey->folder, point->name.substr(1));
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) close(fd);
            else if (errno != ENOENT) unreadable = file + ": cannot be read (" + std::strerror(errno) + ")";
        }
        bool took = false;
        if (!assay::chain_run_point(&carry, point.get(), opens, &took)) continue;
        if (evaluation >= survey->points.size()) {
            *error = mismatch(path + ": the run list holds more evaluations than the " +
                              std::to_string(survey->points.size()) + " lines of result.txt");
            return ERROR_EXIT;
        }
        Point& p = survey->points[evaluation++];
        if (p.name != point->name.substr(1)) {
            *error = mismatch(path + ": evaluation " + std::to_string(evaluation) + " is '" + point->name +
                              "' but result.txt shows '*" + p.name + "' there; the files are of different runs");
            return ERROR_EXIT;
        }
        p.longitude = point->longitude;
        p.latitude = point->latitude;
        p.altitude = point->altitude;
        p.run_weight = point->weightF;
        p.entries = std::move(point->entries);
        point->entries = {};
    }
    if (evaluation != survey->points.size()) {
        *error = mismatch(path + ": the run list gives " + std::to_string(evaluation) +
                          " evaluations but result.txt holds " + std::to_string(survey->points.size()) + " lines");
        return ERROR_EXIT;
    }
    return 0;
}

int read_details(const std::string& path, Survey* survey, std::string* error) {
    std::string text;
    if (!read_whole(path, &text)) {
        *error = path + ": cannot open the details table";
        return ERROR_EXIT;
    }
    std::size_t pos = 0;
    std::vector<std::string> fields;
    if (!read_csv_record(text, &pos, &fields)) {
        *error = path + ": the details table has no header line";
        return ERROR_EXIT;
    }
    // Rows are checked against the header's field count, not against the
    // names found: a name given twice is one entry of `column` (the first).
    const std::size_t header_fields = fields.size();
    std::map<std::string, std::size_t> column;
    for (std::size_t i = 0; i < fields.size(); ++i) column.emplace(fields[i], i);
    const int n = survey->component_count;
    std::string missing;
    auto find = [&](const std::string& name) -> long {
        const auto it = column.find(name);
        if (it == column.end()) {
            if (missing.empty()) missing = name;
            return -1;
        }
        return static_cast<long>(it->second);
    };
    const long name_col = find("name");
    const long live_col = find("live_time_s"), real_col = find("real_time_s"), dead_col = find("dead_time_pct");
    const long qfit_col = find("qfit"), gain_col = find("gain"), dose_col = find("dose_rate_nGy_h");
    const long failed_col = find("fit_failed"), partial_col = find("partial_limit"),
               summary_col = find("summary_limit"), unknown_col = find("unknown_radiation"),
               edge_col = find("gain_at_edge"), dead_over_col = find("dead_time_over_limit"),
               damaged_col = find("damaged_input");
    long activity_col[MAX_COMPONENTS], sd_col[MAX_COMPONENTS], over_col[MAX_COMPONENTS], nd_col[MAX_COMPONENTS];
    for (int k = 0; k < n; ++k) {
        const std::string& l = survey->names[static_cast<std::size_t>(k)];
        const std::string u = unit_token(survey->units[static_cast<std::size_t>(k)]);
        activity_col[k] = find(l + "_" + u);
        sd_col[k] = find(l + "_sd_" + u);
        over_col[k] = find("over_limit_" + l);
        nd_col[k] = find("not_detected_" + l);
    }
    if (!missing.empty()) {
        *error = path + ": the details table has no column '" + missing + "'";
        return ERROR_EXIT;
    }
    std::size_t row = 0;
    std::size_t line = 1;
    while (read_csv_record(text, &pos, &fields)) {
        ++line;
        if (fields.size() == 1 && fields[0].empty()) continue;
        if (fields.size() != header_fields) {
            *error = path + ": line " + std::to_string(line) + " has " + std::to_string(fields.size()) +
                     " fields where the header has " + std::to_string(header_fields);
            return ERROR_EXIT;
        }
        if (row >= survey->points.size()) {
            *error = path + ": more rows than the " + std::to_string(survey->points.size()) + " lines of result.txt";
            return ERROR_EXIT;
        }
        Point& p = survey->points[row++];
        const auto at = [&](long c) -> const std::string& { return fields[static_cast<std::size_t>(c)]; };
        if (at(name_col) != scan::formula_safe(scan::valid_utf8(p.name))) {
            *error = path + ": line " + std::to_string(line) + " is point '" + at(name_col) +
                     "' but result.txt shows '" + p.name + "' there";
            return ERROR_EXIT;
        }
        const auto flag = [&](long c) { return at(c) == "1"; };
        p.live_time_s = real_of(at(live_col));
        p.real_time_s = real_of(at(real_col));
        p.dead_time_pct = real_of(at(dead_col));
        p.qfit = real_of(at(qfit_col));
        p.gain = real_of(at(gain_col));
        p.dose_rate = real_of(at(dose_col));
        p.fit_failed = flag(failed_col);
        p.partial_limit = flag(partial_col);
        p.summary_limit = flag(summary_col);
        p.unknown_radiation = flag(unknown_col);
        p.gain_at_edge = flag(edge_col);
        p.dead_time_over_limit = flag(dead_over_col);
        p.damaged_input = flag(damaged_col);
        for (int k = 0; k < n; ++k) {
            p.activity[k] = real_of(at(activity_col[k]));
            p.sd[k] = real_of(at(sd_col[k]));
            p.over_limit[k] = flag(over_col[k]);
            p.not_detected[k] = flag(nd_col[k]);
        }
    }
    if (row != survey->points.size()) {
        *error = path + ": " + std::to_string(row) + " rows where result.txt holds " +
                 std::to_string(survey->points.size()) + " lines";
        return ERROR_EXIT;
    }
    survey->flags_source = "the details table " + path;
    return 0;
}

bool is_flagged(const Point& p, int n) {
    if (p.fit_failed || p.partial_limit || p.summary_limit || p.unknown_radiation || p.gain_at_edge ||
        p.dead_time_over_limit || p.damaged_input || p.dose_rate < 0)
        return true;
    for (int k = 0; k < n; ++k)
        if (p.over_limit[k] || p.not_detected[k]) return true;
    return false;
}

std::vector<std::string> flag_words(const Point& p, const std::vector<std::string>& names, int n) {
    std::vector<std::string> words;
    // After a failed fit the analysis flags hold the analysis' entry values
    // (not detected for every component): only the failure is shown.
    if (p.fit_failed) words.push_back("fit failed");
    for (int k = 0; k < n && !p.fit_failed; ++k)
        if (p.over_limit[k]) words.push_back("over limit " + names[static_cast<std::size_t>(k)]);
    if (p.gain_at_edge) words.push_back("gain at search edge");
    if (p.summary_limit) words.push_back("summary limit");
    for (int k = 0; k < n && !p.fit_failed; ++k)
        if (p.not_detected[k]) words.push_back("not detected " + names[static_cast<std::size_t>(k)]);
    if (p.unknown_radiation) words.push_back("unknown radiation");
    if (p.dose_rate < 0) words.push_back("negative dose rate");
    if (p.dead_time_over_limit) words.push_back("dead time over limit");
    if (p.damaged_input) words.push_back("damaged input");
    return words;
}

}  // namespace report
