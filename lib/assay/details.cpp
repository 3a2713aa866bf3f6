// The details table: one CSV row per evaluated point with every value of its
// result line at full precision, the times, the count rates and the flags,
// and the GDAL type line that goes beside it. The columns, their names and
// types are the details schema's, which every reader of the table shares;
// here each gets the way its field is written.
#include <algorithm>
#include <cctype>
#include <cmath>

#include "assay/assay.h"
#include "dose/dose.h"
#include "lsq/lsq.h"
#include "scan/utf8.h"

namespace assay {

namespace {

// Reals round-trip exactly: floats with 9 significant digits, doubles with
// 17. A value that is not finite is an empty field.
void put_float(std::string* field, float value) {
    // The cast only spells out the promotion that a variadic call makes anyway. Nine digits show
    // the float's own rounding: 0.1f is written as 0.100000001.
    if (std::isfinite(value)) append_format(field, "%.9g", static_cast<double>(value));
}
void put_double(std::string* field, double value) {
    if (std::isfinite(value)) append_format(field, "%.17g", value);
}
// Unlike the number writers, this one never leaves the field empty: a flag is '1' or '0' in every
// row.
void put_flag(std::string* field, bool value) { *field += value ? '1' : '0'; }

// Guards the fit's own values (activities, their sds, qfit, gain): when it is true, their writers
// append nothing and the fields stay empty, while fit_failed shows 1.
bool failed(const EvaluationJob& job) { return job.result != 0; }

// Adds one field to the CSV line, quoted only when it must be. A text such as a"b,c becomes
// "a""b,c", while plain numbers and flags pass unchanged. The comma between fields is the caller's
// job.
void append_field(std::string* line, const std::string& field) {
    if (field.find_first_of(",\"\r\n") == std::string::npos) {
        *line += field;
        return;
    }
    *line += '"';
    for (char c : field) {
        // A quote inside a quoted field is doubled; a single one would end the field early and
        // shift the columns after it.
        if (c == '"') *line += '"';
        *line += c;
    }
    *line += '"';
}

}  // namespace

// The comparison is strict, so a dead time of exactly DEAD_TIME_LIMIT is not over the limit. This
// function stands outside the unnamed namespaces, so it has external linkage; the flag column
// below uses it too.
bool dead_time_over_limit(const Spectrum& spectrum) {
    if (spectrum.real_time == 0) return false;  // no percentage can be formed
    return static_cast<double>(dose::dead_time_percent(spectrum)) > DEAD_TIME_LIMIT;
}

namespace {

using Write = std::function<void(const EvaluationJob& job, std::string* field)>;

// The Poisson fit has its own result code, apart from the one failed() tests. One row can
// therefore have its ml_ values empty and the others filled, or the reverse.
bool ml_failed(const EvaluationJob& j) { return j.poisson.result != 0; }

// How the field of component k is written.
Write writer_of(tables::DetailsField field, int k) {
    using F = tables::DetailsField;
    // The writers are stored in the columns and run later, once per row, so those that need k
    // capture it by value. k indexes the job's per-component arrays unchecked and must be a valid
    // component for fields that use it.
    switch (field) {
        // One leading '*' is dropped before the other steps, so the formula check sees the
        // character that will really open the field: "*=A1" reaches it as "=A1".
        case F::name:
            // A name a spreadsheet would take for a formula is kept as text.
            return [](const EvaluationJob& j, std::string* f) {
                *f = scan::formula_safe(
                    scan::valid_utf8(!j.name.empty() && j.name[0] == '*' ? j.name.substr(1) : j.name));
            };
        case F::longitude: return [](const EvaluationJob& j, std::string* f) { put_double(f, j.longitude); };
        case F::latitude: return [](const EvaluationJob& j, std::string* f) { put_double(f, j.latitude); };
        case F::altitude: return [](const EvaluationJob& j, std::string* f) { put_double(f, j.altitude); };
        // The cast makes the argument match %llu whatever integer width the spectrum uses for its
        // times; a mismatch would be undefined behaviour.
        case F::live_time_s:
            return [](const EvaluationJob& j, std::string* f) {
                append_format(f, "%llu", static_cast<unsigned long long>(j.sample.spectrum.live_time));
            };
        case F::real_time_s:
            return [](const EvaluationJob& j, std::string* f) {
                append_format(f, "%llu", static_cast<unsigned long long>(j.sample.spectrum.real_time));
            };
        // Both times become double before the subtraction, so a live time above the real time
        // gives a negative percentage, not an unsigned wrap. With real 600 and live 588 the field
        // is about 2. A real time of 0 gives NaN or an infinity, which put_double leaves empty,
        // while the dead_time_over_limit flag shows 0.
        case F::dead_time_pct:
            return [](const EvaluationJob& j, std::string* f) {
                const double live = static_cast<double>(j.sample.spectrum.live_time);
                const double real = static_cast<double>(j.sample.spectrum.real_time);
                put_double(f, (real - live) / real * 100.0);
            };
        case F::weightF: return [](const EvaluationJob& j, std::string* f) { put_float(f, j.sample.weightF); };
        case F::activity:
            return [k](const EvaluationJob& j, std::string* f) {
                if (!failed(j)) put_float(f, j.sample.activity[k]);
            };
        case F::activity_sd:
            return [k](const EvaluationJob& j, std::string* f) {
                if (!failed(j)) put_float(f, j.sample.sd[k]);
            };
        case F::qfit:
            return [](const EvaluationJob& j, std::string* f) {
                if (!failed(j)) put_float(f, j.sample.qfit);
            };
        case F::gain:
            return [](const EvaluationJob& j, std::string* f) {
                if (!failed(j)) put_float(f, j.sample.gain);
            };
        // Dose rate and count rates are not tied to the fit's result: a row whose fit failed still
        // carries them, and only a value that is not finite leaves the field empty.
        case F::dose_rate: return [](const EvaluationJob& j, std::string* f) { put_float(f, j.dose_rate); };
        case F::count_rate: return [k](const EvaluationJob& j, std::string* f) { put_float(f, j.count_rate[k]); };
        case F::fit_failed: return [](const EvaluationJob& j, std::string* f) { put_flag(f, failed(j)); };
        case F::partial_limit:
            return [](const EvaluationJob& j, std::string* f) {
                put_flag(f, (j.sample.limit_flags & lsq::LIMIT_PARTIAL) != 0);
            };
        // One column for two bits: it is 1 when the sum limit, the ratio limit or both are set.
        // The partial limit has the column above to itself.
        case F::summary_limit:
            return [](const EvaluationJob& j, std::string* f) {
                put_flag(f, (j.sample.limit_flags & (lsq::LIMIT_SUM | lsq::LIMIT_RATIO)) != 0);
            };
        case F::over_limit:
            return [k](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.over_limit[k] != 0); };
        case F::not_detected:
            return [k](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.not_detected[k] != 0); };
        case F::unknown_radiation:
            return [](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.unknown_found != 0); };
        case F::gain_at_edge:
            return [](const EvaluationJob& j, std::string* f) { put_flag(f, j.sample.gain_at_search_edge != 0); };
        case F::dead_time_over_limit:
            return [](const EvaluationJob& j, std::string* f) { put_flag(f, dead_time_over_limit(j.sample.spectrum)); };
        case F::damaged_input: return [](const EvaluationJob& j, std::string* f) { put_flag(f, j.damaged_input); };
        case F::ml_activity:
            return [k](const EvaluationJob& j, std::string* f) {
                if (!ml_failed(j)) put_float(f, j.poisson.activity[k]);
            };
        case F::ml_sd:
            return [k](const EvaluationJob& j, std::string* f) {
                if (!ml_failed(j)) put_float(f, j.poisson.sd[k]);
            };
        case F::ml_gain:
            return [](const EvaluationJob& j, std::string* f) {
                if (!ml_failed(j)) put_float(f, j.poisson.gain);
            };
        case F::ml_deviance:
            return [](const EvaluationJob& j, std::string* f) {
                if (!ml_failed(j)) put_double(f, j.poisson.deviance);
            };
        case F::ml_fit_failed: return [](const EvaluationJob& j, std::string* f) { put_flag(f, ml_failed(j)); };
    }
    // Reached only for a field value the switch has no case for. The column then stays empty in
    // every row; an empty std::function would throw when details_row called it.
    return [](const EvaluationJob&, std::string*) {};
}

}  // namespace

// Extends the three-argument overload: its columns come first and in the same order, and the
// profile's are appended only for a Poisson fit whose gain mode is not search. Readers that go by
// position thus find the shared columns in the same place either way.
std::vector<DetailsColumn> details_columns(const LabelTable& labels, int component_count, FitMode fit,
                                           GainMode gain) {
    std::vector<DetailsColumn> columns = details_columns(labels, component_count, fit);
    if (fit != FitMode::poisson || gain == GainMode::search) return columns;
    // The profile's own figures: the gain's sd, a peak beyond the range, and
    // the deviances against what a model that fits would give.
    const char* const REAL = tables::type_name(tables::FieldType::real);
    const char* const FLAG = tables::type_name(tables::FieldType::flag);
    auto add = [&columns](std::string name, const char* type, Write write) {
        columns.push_back(DetailsColumn{std::move(name), type, std::move(write)});
    };
    // The profile's real values follow the Poisson fit's result and are empty when it failed.
    add("ml_gain_sd", REAL, [](const EvaluationJob& j, std::string* f) {
        if (!ml_failed(j)) put_double(f, j.profile.gain_sd);
    });
    add("ml_gain_outside", FLAG,
        [](const EvaluationJob& j, std::string* f) { put_flag(f, j.profile.gain_outside != 0); });
    // The row count depends on its own value and not on the fit's result: zero or less is written
    // as an empty field, not as a number.
    add("ml_rows", REAL, [](const EvaluationJob& j, std::string* f) {
        if (j.profile.rows > 0) append_format(f, "%d", j.profile.rows);
    });
    // Takes a pointer to a member of ProfileFit, so that one writer serves all the plain double
    // figures. The pointer is captured by value because the writer outlives this call.
    const auto real = [&add, REAL](const char* name, double lsq::ProfileFit::*field) {
        add(name, REAL, [field](const EvaluationJob& j, std::string* f) {
            if (!ml_failed(j)) put_double(f, j.profile.*field);
        });
    };
    real("ml_deviance_expected", &lsq::ProfileFit::deviance_expected);
    real("ml_deviance_z", &lsq::ProfileFit::rows_z);
    real("ml_span_deviance", &lsq::ProfileFit::span_deviance);
    real("ml_span_deviance_expected", &lsq::ProfileFit::span_deviance_expected);
    real("ml_span_deviance_z", &lsq::ProfileFit::span_z);
    // A failed fit gives 0 here, not an empty field, so a 0 says the model fits only where
    // ml_fit_failed is 0 as well.
    add("ml_misfit", FLAG,
        [](const EvaluationJob& j, std::string* f) { put_flag(f, !ml_failed(j) && j.profile.misfit != 0); });
    real("ml_excess_z", &lsq::ProfileFit::excess_z);
    real("ml_peak_z", &lsq::ProfileFit::peak_z);
    // The line scan of the point pooled with its neighbours along the route:
    // a score of the neighbourhood, and the point's own line where it peaks.
    real("ml_route_peak_z", &lsq::ProfileFit::route_z);
    real("ml_route_line_z", &lsq::ProfileFit::route_own_z);
    // Empty both when the fit failed and when no points were pooled, so a written count is at
    // least 1.
    add("ml_route_points", REAL, [](const EvaluationJob& j, std::string* f) {
        if (!ml_failed(j) && j.profile.route_points > 0) append_format(f, "%d", j.profile.route_points);
    });
    return columns;
}

// Builds the columns from the shared schema, pairing each entry's name and type with the writer
// for its field and component. component_count must not exceed the entries in labels.label, which
// is indexed unchecked.
std::vector<DetailsColumn> details_columns(const LabelTable& labels, int component_count, FitMode fit) {
    std::vector<tables::DetailsComponent> components;
    // The method file's fields cut labels at a byte count: a character cut
    // there is dropped, so that the table is valid UTF-8.
    for (int k = 0; k < component_count; ++k)
        components.push_back(tables::details_component(scan::whole_utf8(labels.label[k].name), labels.label[k].unit));
    std::vector<DetailsColumn> columns;
    // The name is moved out of the schema entry, which is why the loop takes it by non-const
    // reference. The type, field and component read after it are untouched by that move.
    for (tables::SchemaColumn& entry : tables::details_schema(components, fit == FitMode::poisson))
        columns.push_back(DetailsColumn{std::move(entry.name), tables::type_name(entry.type),
                                        writer_of(entry.field, entry.component)});
    return columns;
}

// Looks for two columns whose names are equal when case is ignored and returns a message for the
// first pair found, or an empty string when all names differ. Labels "K" and "k" with the same
// unit clash, for example, and the message names both as components 1 and 2 if they stand in that
// order.
std::string details_column_clash(const std::vector<DetailsColumn>& columns, const LabelTable& labels,
                                 int component_count) {
    const auto same = [](const std::string& a, const std::string& b) {
        // The sizes are compared first because this form of std::equal reads as many characters of
        // b as a has.
        return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
                   // Through unsigned char, since UTF-8 bytes above 127 can be negative as plain
                   // char, and std::tolower is undefined for those.
                   return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
               });
    };
    for (std::size_t i = 0; i < columns.size(); ++i) {
        // Only earlier columns are compared, so each pair is tested once and no column meets
        // itself. columns[i] is always the later of the two.
        for (std::size_t j = 0; j < i; ++j) {
            if (!same(columns[i].name, columns[j].name)) continue;
            // The components that give the name, by the columns of their own.
            std::string named;
            int count = 0;
            for (int k = 0; k < component_count; ++k) {
                // The label goes through the same whole_utf8 as in details_columns; otherwise a
                // label cut inside a character would not match its own column.
                const std::string l = scan::whole_utf8(labels.label[k].name), u = unit_token(labels.label[k].unit);
                for (const std::string& own : {l + "_" + u, l + "_sd_" + u, l + "_cpm", "over_limit_" + l,
                                               "not_detected_" + l, l + "_ml_" + u, l + "_ml_sd_" + u}) {
                    if (!same(own, columns[i].name)) continue;
                    named += std::string(count == 0 ? "" : " and ") + "'" + l + "' (component " +
                             std::to_string(k + 1) + ")";
                    ++count;
                    // One match is enough: a component is named once in the message, and count is
                    // the number of components, which decides between "label" and "labels".
                    break;
                }
            }
            std::string problem = "the column " + columns[i].name + " would appear twice";
            // The other spelling is added only when the two differ in case; for identical names it
            // would say nothing new.
            if (columns[i].name != columns[j].name) problem += " (as " + columns[j].name + "; field names ignore case)";
            if (count > 0)
                problem += ", from the label" + std::string(count > 1 ? "s " : " ") + named + " of the method file";
            return problem + "; give the components labels that differ";
        }
    }
    return "";
}

// Header, type line and rows line up only because each walks the vector in order, so all three
// must be given the same columns. The line ends in a newline, even with no columns.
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
        // Type names are quoted unconditionally and appended as they are, so they must not contain
        // a quote themselves.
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
        // The buffer is shared by all fields and most writers append to it; without the clear, one
        // value would run into the next. A writer that adds nothing still has its comma, so later
        // fields keep their places.
        field.clear();
        columns[i].write(job, &field);
        append_field(&line, field);
    }
    return line + "\n";
}

// Gives a column for the caller to add; neither details_columns overload includes it. The scale's
// factor is copied into the writer, so the column does not depend on the lifetime of scale. Each
// row multiplies it by the point's fitted gain: 3.0 with a gain of 1.02 gives about 3.06. The
// field is empty where the fit failed.
DetailsColumn energy_scale_column(const EnergyScale& scale) {
    const double kev_per_channel = scale.kev_per_channel;
    return DetailsColumn{"kev_per_channel", tables::type_name(tables::FieldType::real), [kev_per_channel](const EvaluationJob& j, std::string* f) {
                             if (!failed(j)) put_double(f, kev_per_channel * static_cast<double>(j.sample.gain));
                         }};
}

}  // namespace assay
