// The details table: one CSV row per evaluated point with every value of its
// result line at full precision, the times, the count rates and the flags,
// and the GDAL type line that goes beside it. The columns are a table of
// their own, so that further columns are added in one place.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "assay/assay.h"
#include "dose/dose.h"
#include "lsq/lsq.h"
#include "scan/utf8.h"

namespace assay {

namespace {

const char* const STRING = "String";
const char* const REAL = "Real";
const char* const FLAG = "Integer(Boolean)";

// Reals round-trip exactly: floats with 9 significant digits, doubles with
// 17. A value that is not finite is an empty field.
void put_float(std::string* field, float value) {
    if (std::isfinite(value)) append_format(field, "%.9g", static_cast<double>(value));
}
void put_double(std::string* field, double value) {
    if (std::isfinite(value)) append_format(field, "%.17g", value);
}
void put_flag(std::string* field, bool value) { *field += value ? '1' : '0'; }

bool failed(const EvaluationJob& job) { return job.result != 0; }

void append_field(std::string* line, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        *line += field;
        return;
    }
    *line += '"';
    for (char c : field) {
        if (c == '"') *line += '"';
        *line += c;
    }
    *line += '"';
}

}  // namespace

std::string unit_token(const char* unit) {
    std::string token;
    for (const char* c = unit; *c != '\0'; ++c) {
        const char ch = *c;
        if (ch == '%')
            token += "pct";
        else if ((ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9'))
            token += ch;
        else
            token += '_';
    }
    return token;
}

bool dead_time_over_limit(const Spectrum& spectrum) {
    if (spectrum.real_time == 0) return false;  // no percentage can be formed
    return static_cast<double>(dose::dead_time_percent(spectrum)) > DEAD_TIME_LIMIT;
}

std::vector<DetailsColumn> details_columns(const LabelTable& labels, int component_count, FitMode fit) {
    std::vector<DetailsColumn> columns;
    auto add = [&columns](std::string name, const char* type, auto write) {
        columns.push_back(DetailsColumn{std::move(name), type, write});
    };
    const int n = component_count;
    // The method file's fields cut labels at a byte count: a character cut
    // there is dropped, so that the table is valid UTF-8.
    auto label = [&labels](int k) { return scan::whole_utf8(labels.label[k].name); };
    auto unit = [&labels](int k) { return unit_token(labels.label[k].unit); };

    // A name a spreadsheet would take for a formula is kept as text.
    add("name", STRING, [](const EvaluationJob& j, std::string* f) {
        *f = scan::formula_safe(scan::valid_utf8(!j.name.empty() && j.name[0] == '*' ? j.name.substr(1) : j.name));
    });
    add("longitude", REAL, [](const EvaluationJob& j, std::string* f) { put_double(f, j.longitude); });
    add("latitude", REAL, [](const EvaluationJob& j, std::string* f) { put_double(f, j.latitude); });
    add("altitude", REAL, [](const EvaluationJob& j, std::string* f) { put_double(f, j.altitude); });
    add("live_time_s", REAL, [](const EvaluationJob& j, std::string* f) {
        append_format(f, "%llu", static_cast<unsigned long long>(j.sample.spectrum.live_time));
    });
    add("real_time_s", REAL, [](const EvaluationJob& j, std::string* f) {
        append_format(f, "%llu", static_cast<unsigned long long>(j.sample.spectrum.real_time));
    });
    add("dead_time_pct", REAL, [](const EvaluationJob& j, std::string* f) {
        const double live = static_cast<double>(j.sample.spectrum.live_time);
        const double real = static_cast<double>(j.sample.spectrum.real_time);
        put_double(f, (real - live) / real * 100.0);
    });
    add("weightF", REAL, [](const EvaluationJob& j, std::string* f) { put_float(f, j.sample.weightF); });
    for (int k = 0; k < n; ++k)
        add(label(k) + "_" + unit(k), REAL, [k](const EvaluationJob& j, std::string* f) {
            if (!failed(j)) put_float(f, j.sample.activity[k]);
        });
    for (int k = 0; k < n; ++k)
        add(label(k) + "_sd_" + unit(k), REAL, [k](const EvaluationJob& j, std::string* f) {
            if (!failed(j)) put_float(f, j.sample.sd[k]);
        });
    add("qfit", REAL, [](const EvaluationJob& j, std::string* f) {
        if (!failed(j)) put_float(f, j.sample.qfit);
    });
    add("gain", REAL, [](const EvaluationJob& j, std::string* f) {
        if (!failed(j)) put_float(f, j.sample.gain);
    });
    add("dose_rate_nGy_h", REAL, [](const EvaluationJob& j, std::string* f) { put_float(f, j.dose_rate); });
    for (int k = 0; k < n; ++k)
        add(label(k) + "_cpm", REAL, [k](const EvaluationJob& j, std::string* f) { put_float(f, j.count_rate[k]); });
    add("fit_failed", FLAG, [](const EvaluationJob& j, std::string* f) { put_flag(f, failed(j)); });
    add("partial_limit", FLAG, [](const EvaluationJob& j, std::string* f) {
        put_flag(f, (j.sample.limit_flags & lsq::LIMIT_PARTIAL) != 0);
    });
    add("summary_limit", FLAG, [](const EvaluationJob& j, std::string* f) {
        put_flag(f, (j.sample.limit_flags & (lsq::LIMIT_SUM | lsq::LIMIT_RATIO)) != 0);
    });
    for (int k = 0; k < n; ++k)
        add("over_limit_" + label(k), FLAG,
            [k](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.over_limit[k] != 0); });
    for (int k = 0; k < n; ++k)
        add("not_detected_" + label(k), FLAG,
            [k](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.not_detected[k] != 0); });
    add("unknown_radiation", FLAG,
        [](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.unknown_found != 0); });
    add("gain_at_edge", FLAG,
        [](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.gain_at_search_edge != 0); });
    add("dead_time_over_limit", FLAG,
        [](const EvaluationJob& j, std::string* f) { put_flag(f, dead_time_over_limit(j.sample.spectrum)); });
    add("damaged_input", FLAG, [](const EvaluationJob& j, std::string* f) { put_flag(f, j.damaged_input); });
    if (fit != FitMode::poisson) return columns;
    auto ml_failed = [](const EvaluationJob& j) { return j.poisson.result != 0; };
    for (int k = 0; k < n; ++k)
        add(label(k) + "_ml_" + unit(k), REAL, [k, ml_failed](const EvaluationJob& j, std::string* f) {
            if (!ml_failed(j)) put_float(f, j.poisson.activity[k]);
        });
    for (int k = 0; k < n; ++k)
        add(label(k) + "_ml_sd_" + unit(k), REAL, [k, ml_failed](const EvaluationJob& j, std::string* f) {
            if (!ml_failed(j)) put_float(f, j.poisson.sd[k]);
        });
    add("ml_gain", REAL, [ml_failed](const EvaluationJob& j, std::string* f) {
        if (!ml_failed(j)) put_float(f, j.poisson.gain);
    });
    add("ml_deviance", REAL, [ml_failed](const EvaluationJob& j, std::string* f) {
        if (!ml_failed(j)) put_double(f, j.poisson.deviance);
    });
    add("ml_fit_failed", FLAG, [ml_failed](const EvaluationJob& j, std::string* f) { put_flag(f, ml_failed(j)); });
    return columns;
}

std::string details_column_clash(const std::vector<DetailsColumn>& columns, const LabelTable& labels,
                                 int component_count) {
    const auto same = [](const std::string& a, const std::string& b) {
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
        for (std::size_t j = 0; j < i; ++j) {
            if (!same(columns[i].name, columns[j].name)) continue;
            // The components that give the name, by the columns of their own.
            std::string named;
            int count = 0;
            for (int k = 0; k < component_count; ++k) {
                const std::string l = scan::whole_utf8(labels.label[k].name), u = unit_token(labels.label[k].unit);
                for (const std::string& own : {l + "_" + u, l + "_sd_" + u, l + "_cpm", "over_limit_" + l,
                                               "not_detected_" + l, l + "_ml_" + u, l + "_ml_sd_" + u}) {
                    if (!same(own, columns[i].name)) continue;
                    named += std::string(count == 0 ? "" : " and ") + "'" + l + "' (component " +
                             std::to_string(k + 1) + ")";
                    ++count;
                    break;
                }
            }
            std::string problem = "the column " + columns[i].name + " would appear twice";
            if (columns[i].name != columns[j].name) problem += " (as " + columns[j].name + "; field names ignore case)";
            if (count > 0)
                problem += ", from the label" + std::string(count > 1 ? "s " : " ") + named + " of the method file";
            return problem + "; give the components labels that differ";
        }
    }
    return "";
}

std::string details_header(const std::vector<DetailsColumn>& columns) {
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        append_field(&line, columns[i].name);
    }
    return line + "\n";
}

std::string details_types(const std::vector<DetailsColumn>& columns) {
    std::string line;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        line += '"';
        line += columns[i].type;
        line += '"';
    }
    return line + "\n";
}

std::string details_row(const std::vector<DetailsColumn>& columns, const EvaluationJob& job) {
    std::string line, field;
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) line += ',';
        field.clear();
        columns[i].write(job, &field);
        append_field(&line, field);
    }
    return line + "\n";
}

}  // namespace assay
