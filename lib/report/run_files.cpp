// Reading a finished run folder: result.txt, the run list and the details
// table, matched point by point.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "report/report.h"
#include "scan/scan.h"
#include "scan/utf8.h"
#include "tables/details.h"
#include "tables/result_file.h"
#include "tables/run_list.h"
#include "tables/text.h"

namespace report {

namespace {

// The problem a reader of the tables gave, named after the file.
int refuse(const std::string& path, std::string* error) {
    *error = path + ": " + *error;
    // The reader's own text must already be in *error; it is put after the path, and the code is
    // handed back so that a caller can end with a single return.
    return ERROR_EXIT;
}

// On failure *text is left as it was and *error names the file and, through `what`, the role it
// plays in the run folder.
bool load(const std::string& path, const char* what, std::string* text, std::string* error) {
    scan::TextInput input;
    if (!scan::load_text_file(path, &input)) {
        *error = path + ": cannot open the " + what;
        return false;
    }
    *text = std::move(input.text);
    return true;
}

}  // namespace

// Has to run before the other two readers: it creates the points and sets the component count,
// names and units, and they only match against these and fill them in. Earlier points and labels
// are dropped, so a Survey can be read into again.
int read_result_file(const std::string& path, Survey* survey, std::string* error) {
    std::string text;
    tables::ResultFile file;
    if (!load(path, "result file", &text, error)) return ERROR_EXIT;
    if (!tables::read_result_text(text, &file, error)) return refuse(path, error);
    const int n = file.component_count;
    survey->component_count = n;
    // As the details table names the components: whole characters only.
    survey->names.clear();
    for (const std::string& name : file.names) survey->names.push_back(scan::whole_utf8(name));
    survey->units = file.units;
    survey->points.clear();
    for (const tables::ResultLine& line : file.lines) {
        Point p;
        // The bare name is what the later readers compare with: '*A12' is stored as 'A12', and a
        // name without the star is kept whole.
        p.name = !line.name.empty() && line.name[0] == '*' ? line.name.substr(1) : line.name;
        for (int k = 0; k < n; ++k) {
            p.activity[k] = line.activity[k];
            p.sd[k] = line.sd[k];
            p.count_rate[k] = line.count_rate[k];
        }
        p.qfit = line.qfit;
        p.gain = line.gain;
        p.longitude = line.longitude;
        p.latitude = line.latitude;
        p.altitude = line.altitude;
        p.weightF = line.weightF;
        p.dose_rate = line.dose_rate;
        // result.txt gives no times, so they stay not-a-number, meaning unknown, until a later
        // step fills them in.
        p.live_time_s = p.real_time_s = p.dead_time_pct = std::numeric_limits<double>::quiet_NaN();
        // corvane prints a failed fit as nan in these columns.
        p.fit_failed = std::isnan(p.qfit) && std::isnan(p.gain);
        survey->points.push_back(std::move(p));
    }
    return 0;
}

// Needs survey->folder and the points of result.txt. Both sides are walked in step, and the first
// difference in name or number ends the reading with an error. Points matched before that keep the
// values already given to them.
int read_run_list(const std::string& path, Survey* survey, std::string* error) {
    auto list = std::make_unique<tables::RunList>();
    switch (tables::open_run_list(path, list.get())) {
        case tables::RUN_LIST_OK: break;
        case tables::RUN_LIST_NO_METHOD: *error = path + ": the run list names no method file"; return ERROR_EXIT;
        default: *error = path + ": cannot open the run list"; return ERROR_EXIT;
    }
    survey->method_file = list->method_file;
    // The points as corvane's run cuts and chains them: a point gives a
    // result line when its `*` file is read as the run reads it, and one
    // whose file is not hands its entries on to the next.
    // The first spectrum file that stands but cannot be read (no permission,
    // say): the likely cause when the run list and result.txt disagree.
    std::string unreadable;
    // Captures `unreadable` by reference, so a file noted during the walk below is blamed in place
    // of the plain mismatch text. With none noted, the text passes through unchanged.
    const auto mismatch = [&](const std::string& text) {
        return unreadable.empty() ? text
                                  : unreadable + ", so the run list no longer gives the points of result.txt; make it "
                                                 "readable and run survey-report again";
    };
    // Called back by next_evaluated_point for the points it cuts from the list; the answer decides
    // whether a point counts as an evaluation.
    const auto read_point = [&](const tables::RunPoint& point) {
        const bool evaluates = assay::point_evaluates(point, survey->folder);
        // A name of one character has no file name after its star, so there is nothing to probe.
        // Only the first unreadable file is kept.
        if (!evaluates && unreadable.empty() && point.name.size() > 1) {
            const std::string file = tables::in_folder(survey->folder, point.name.substr(1));
            // Opened only to learn the reason from errno. O_NONBLOCK keeps a named pipe from
            // holding the report until a writer appears. A file that does not exist is not noted,
            // since only one that stands but cannot be opened explains a disagreement.
            const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
            if (fd >= 0) close(fd);
            else if (errno != ENOENT) unreadable = file + ": cannot be read (" + std::strerror(errno) + ")";
        }
        return evaluates;
    };
    // Lives across the whole loop, because entries of a point that was not evaluated are carried
    // in it to the next one.
    tables::RunCarry carry;
    std::size_t evaluation = 0;
    auto point = std::make_unique<tables::RunPoint>();
    while (tables::next_evaluated_point(list.get(), &carry, point.get(), read_point)) {
        // Checked before indexing: with 5 result lines, a sixth evaluation stops here instead of
        // reaching past the points.
        if (evaluation >= survey->points.size()) {
            *error = mismatch(path + ": the run list holds more evaluations than the " +
                              std::to_string(survey->points.size()) + " lines of result.txt");
            return ERROR_EXIT;
        }
        // The increment comes first, so the message below counts from 1: the point at index 2 is
        // reported as evaluation 3.
        Point& p = survey->points[evaluation++];
        if (p.name != point->name.substr(1)) {
            *error = mismatch(path + ": evaluation " + std::to_string(evaluation) + " is '" + point->name +
                              "' but result.txt shows '*" + p.name + "' there; the files are of different runs");
            return ERROR_EXIT;
        }
        // The position in the run list replaces the one read from result.txt, while the list's
        // weight goes to run_weight and leaves weightF as result.txt gave it.
        p.longitude = point->longitude;
        p.latitude = point->latitude;
        p.altitude = point->altitude;
        p.run_weight = point->weightF;
        // Moved to avoid a copy; the buffer is then set to an empty list, because it is reused for
        // the next point and a moved-from vector has no promised content.
        p.entries = std::move(point->entries);
        point->entries = {};
    }
    // A surplus has already returned inside the loop, so this catches only a list that ends early,
    // such as 4 evaluations for 5 lines.
    if (evaluation != survey->points.size()) {
        *error = mismatch(path + ": the run list gives " + std::to_string(evaluation) +
                          " evaluations but result.txt holds " + std::to_string(survey->points.size()) + " lines");
        return ERROR_EXIT;
    }
    return 0;
}

// Needs the names and units of read_result_file, from which the expected column names are built.
// Values are written into the points row by row, so an error further down leaves the earlier
// points already updated.
int read_details(const std::string& path, Survey* survey, std::string* error) {
    std::string text;
    tables::DetailsReader reader;
    if (!load(path, "details table", &text, error)) return ERROR_EXIT;
    if (!tables::open_details_table(text, &reader, error)) {
        *error = path + ": the details table has no header line";
        return ERROR_EXIT;
    }
    const int n = survey->component_count;
    std::vector<tables::DetailsComponent> components;
    for (int k = 0; k < n; ++k)
        components.push_back(tables::details_component(survey->names[static_cast<std::size_t>(k)],
                                                       survey->units[static_cast<std::size_t>(k)]));
    // The layout must know the components before any column is looked up or any row is read.
    tables::use_details_components(&reader.layout, components);
    // Every column the page shows must be there.
    using F = tables::DetailsField;
    for (const tables::SchemaColumn& entry : tables::details_schema(components, false)) {
        // These columns may be absent, since nothing below copies them: the points keep their
        // position, weight and count rates from the files read before.
        if (entry.field == F::longitude || entry.field == F::latitude || entry.field == F::altitude ||
            entry.field == F::weightF || entry.field == F::count_rate)
            continue;
        if (tables::column_of(reader.layout, entry.name) < 0) {
            *error = path + ": the details table has no column '" + entry.name + "'";
            return ERROR_EXIT;
        }
    }
    // The Poisson fit's own flags, in a table of a run with its gain
    // profiled or tracked.
    const int misfit_col = tables::column_of(reader.layout, "ml_misfit");
    const int outside_col = tables::column_of(reader.layout, "ml_gain_outside");
    // Looks at the row last read, so it must be called before the next one is fetched. A missing
    // column (-1), a row too short to hold it, or any text but "1" counts as not set.
    const auto flag_at = [&reader](int c) {
        return c >= 0 && static_cast<std::size_t>(c) < reader.fields.size() &&
               tables::trimmed(reader.fields[static_cast<std::size_t>(c)]) == "1";
    };
    std::size_t row = 0;
    auto d = std::make_unique<tables::DetailsPoint>();
    int status = tables::CSV_END;
    while ((status = tables::next_details_point(&reader, d.get(), error)) == tables::CSV_RECORD) {
        if (row >= survey->points.size()) {
            *error = path + ": more rows than the " + std::to_string(survey->points.size()) + " lines of result.txt";
            return ERROR_EXIT;
        }
        Point& p = survey->points[row++];
        // The table keeps a name that reads as a formula behind an apostrophe.
        if (d->name != scan::formula_safe(scan::valid_utf8(p.name))) {
            *error = path + ": line " + std::to_string(reader.csv.record_line) + " is point '" + d->name +
                     "' but result.txt shows '" + p.name + "' there";
            return ERROR_EXIT;
        }
        p.live_time_s = d->live_time_s;
        p.real_time_s = d->real_time_s;
        p.dead_time_pct = d->dead_time_pct;
        // From here the table's figures take the place of those from result.txt, and its failure
        // flag replaces the one inferred from nan.
        p.qfit = d->qfit;
        p.gain = d->gain;
        p.dose_rate = d->dose_rate;
        p.fit_failed = d->fit_failed;
        p.partial_limit = d->partial_limit;
        p.summary_limit = d->summary_limit;
        p.unknown_radiation = d->unknown_radiation;
        p.gain_at_edge = d->gain_at_edge;
        p.dead_time_over_limit = d->dead_time_over_limit;
        p.damaged_input = d->damaged_input;
        p.poisson_misfit = flag_at(misfit_col);
        p.poisson_gain_outside = flag_at(outside_col);
        for (int k = 0; k < n; ++k) {
            p.activity[k] = d->activity[k];
            p.sd[k] = d->sd[k];
            p.over_limit[k] = d->over_limit[k];
            p.not_detected[k] = d->not_detected[k];
            if (reader.layout.poisson) p.ml_activity[k] = d->ml_activity[k], p.ml_sd[k] = d->ml_sd[k];
        }
        // Without a Poisson fit in the table this stays true, so that the zeros in ml_activity are
        // not taken for results.
        p.ml_fit_failed = !reader.layout.poisson || d->ml_fit_failed;
    }
    // The loop also ends on a malformed record; this is tested before the row count, which would
    // otherwise report a short table and hide the real cause.
    if (status == tables::CSV_ERROR) return refuse(path, error);
    if (row != survey->points.size()) {
        *error = path + ": " + std::to_string(row) + " rows where result.txt holds " +
                 std::to_string(survey->points.size()) + " lines";
        return ERROR_EXIT;
    }
    // Set only once every row has matched, so a refused table is not named as the source of the
    // flags.
    survey->flags_source = "the details table " + path;
    survey->poisson = reader.layout.poisson;
    return 0;
}

// A failed Poisson fit alone does not flag a point, and flag_words has no word for it either. A
// dose rate that is not-a-number compares false with zero and adds no flag by itself.
bool is_flagged(const Point& p, int n) {
    if (p.fit_failed || p.partial_limit || p.summary_limit || p.unknown_radiation || p.gain_at_edge ||
        p.dead_time_over_limit || p.damaged_input || p.dose_rate < 0 || p.poisson_misfit || p.poisson_gain_outside)
        return true;
    // Only the first n components are looked at; the slots beyond them belong to no component of
    // the run.
    for (int k = 0; k < n; ++k)
        if (p.over_limit[k] || p.not_detected[k]) return true;
    return false;
}

// Tests the same conditions as is_flagged, so a flagged point has at least one word and an
// unflagged one gets an empty list. A new flag has to be added to both.
std::vector<std::string> flag_words(const Point& p, const std::vector<std::string>& names, int n) {
    std::vector<std::string> words;
    // After a failed fit the analysis flags hold the analysis' entry values
    // (not detected for every component): only the failure is shown.
    if (p.fit_failed) words.push_back("fit failed");
    // A failed fit silences just the two loops over components; the flags of the whole point are
    // still listed beside "fit failed".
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
    if (p.poisson_misfit) words.push_back("misfit (radiation or detector the method lacks)");
    if (p.poisson_gain_outside) words.push_back("Poisson gain outside the range");
    return words;
}

}  // namespace report
