// The details table: one CSV row per evaluated point with every value of its
// result line at full precision, the times, the count rates and the flags,
// and the GDAL type line that goes beside it. The columns are a table of
// their own, so that further columns are added in one place.
#include <cmath>

#include "assay/assay.h"
#include "dose/dose.h"
#include "lsq/lsq.h"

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
    return details_columns(labels, component_count, fit, GainMode::search);
}

std::vector<DetailsColumn> details_columns(const LabelTable& labels, int component_count, FitMode fit,
                                           GainMode gain) {
    std::vector<DetailsColumn> columns;
    auto add = [&columns](std::string name, const char* type, auto write) {
        columns.push_back(DetailsColumn{std::move(name), type, write});
    };
    const int n = component_count;
    auto label = [&labels](int k) { return std::string(labels.label[k].name); };
    auto unit = [&labels](int k) { return unit_token(labels.label[k].unit); };

    add("name", STRING, [](const EvaluationJob& j, std::string* f) {
        *f = !j.name.empty() && j.name[0] == '*' ? j.name.substr(1) : j.name;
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
    if (gain == GainMode::search) return columns;
    // The profile's own figures: the gain's sd, a peak beyond the range, and
    // the deviance against what a model that fits would give.
    add("ml_gain_sd", REAL, [ml_failed](const EvaluationJob& j, std::string* f) {
        if (!ml_failed(j)) put_double(f, j.profile.gain_sd);
    });
    add("ml_gain_outside", FLAG,
        [](const EvaluationJob& j, std::string* f) { put_flag(f, j.profile.gain_outside != 0); });
    add("ml_rows", REAL, [](const EvaluationJob& j, std::string* f) {
        if (j.profile.rows > 0) append_format(f, "%d", j.profile.rows);
    });
    const auto real = [&add, ml_failed](const char* name, double lsq::ProfileFit::*field) {
        add(name, REAL, [ml_failed, field](const EvaluationJob& j, std::string* f) {
            if (!ml_failed(j)) put_double(f, j.profile.*field);
        });
    };
    real("ml_deviance_expected", &lsq::ProfileFit::deviance_expected);
    real("ml_deviance_z", &lsq::ProfileFit::rows_z);
    real("ml_span_deviance", &lsq::ProfileFit::span_deviance);
    real("ml_span_deviance_expected", &lsq::ProfileFit::span_deviance_expected);
    real("ml_span_deviance_z", &lsq::ProfileFit::span_z);
    add("ml_misfit", FLAG, [ml_failed](const EvaluationJob& j, std::string* f) {
        put_flag(f, !ml_failed(j) && j.profile.misfit != 0);
    });
    return columns;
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
