// The figures of a validation: each point's truth averaged over the
// measurements its sum holds, then bias, pulls, error, correlation and
// coverage per fit and quantity.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "convertor/convertor.h"
#include "scan/utf8.h"
#include "validate/validate.h"

namespace validate {

namespace {

// Compares the fits of a run with a known truth and turns the comparison into text.
// validate_folder reads the run table, the truth and, where needed, the radius; validate_run gives
// every point the mean truth of its summed measurements and has figures_of work out one row per
// fit and quantity; format_table and format_csv print the finished Report. A figure that cannot be
// computed stays a NaN on the whole way and is printed as a dash or an empty field. Functions that
// can fail return a code and put the reason in *error, but validate_run may also leave a note
// there along with OK.
constexpr double NOT_A_NUMBER = std::numeric_limits<double>::quiet_NaN();
const char* const GAIN = "gain";
const char* const DOSE_RATE = "dose_rate_nGy_h";

void append_format(std::string* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Formats twice: once without a buffer to learn the length, once into the string. The arguments
// must not point into *out, because growing it may move its text before the second pass reads
// them.
void append_format(std::string* out, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The first vsnprintf uses up the argument list, so the second needs its own copy, made
    // beforehand.
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    if (length > 0) {
        const std::size_t at = out->size();
        // One byte more than the text, for the NUL that vsnprintf writes; the last resize takes it
        // off again.
        out->resize(at + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(out->data() + at, static_cast<std::size_t>(length) + 1, format, again);
        out->resize(at + static_cast<std::size_t>(length));
    }
    va_end(again);
}

// Figures of estimates against truths; `sd` may be null (no pulls).
Figures figures_of(const std::string& fit, const std::string& quantity, const std::vector<double>& estimate,
                   const std::vector<double>& truth, const std::vector<double>* sd, const std::vector<char>* failed) {
    // All vectors are indexed by point and must be at least as long as the estimates. The failed
    // list may be null, which leaves no point out for that reason.
    Figures f;
    f.fit = fit;
    f.quantity = quantity;
    // The means, the bias, the rms and the correlation all run over this one set of points, so
    // they can be compared with each other. Points without a truth carry a NaN and drop out here.
    std::vector<std::size_t> used;
    for (std::size_t i = 0; i < estimate.size(); ++i) {
        if (failed != nullptr && (*failed)[i]) continue;
        if (std::isfinite(estimate[i]) && std::isfinite(truth[i])) used.push_back(i);
    }
    f.points = static_cast<int>(used.size());
    const double n = static_cast<double>(used.size());
    double sum_t = 0, sum_e = 0, sum_d = 0, sum_dd = 0;
    for (const std::size_t i : used) {
        // Estimate minus truth, so a positive bias means the fit reads too high. Estimates 11, 9
        // and 13 against a truth of 10 differ by 1, -1 and 3: the bias is 1, or 10 %, and the rms
        // is sqrt(11 / 3), about 1.91.
        const double d = estimate[i] - truth[i];
        sum_t += truth[i];
        sum_e += estimate[i];
        sum_d += d;
        sum_dd += d * d;
    }
    f.truth_mean = used.empty() ? NOT_A_NUMBER : sum_t / n;
    f.fit_mean = used.empty() ? NOT_A_NUMBER : sum_e / n;
    f.bias = used.empty() ? NOT_A_NUMBER : sum_d / n;
    // A truth mean of 0 has no percentage. With no points the mean is NaN, which is unequal to 0,
    // and the NaN of the bias carries through.
    f.bias_pct = f.truth_mean != 0 ? 100.0 * f.bias / f.truth_mean : NOT_A_NUMBER;
    f.rms = used.empty() ? NOT_A_NUMBER : std::sqrt(sum_dd / n);
    // A second pass, because the deviations need the finished means.
    double ste = 0, stt = 0, see = 0;
    for (const std::size_t i : used) {
        const double dt = truth[i] - f.truth_mean, de = estimate[i] - f.fit_mean;
        ste += dt * de;
        stt += dt * dt;
        see += de * de;
    }
    // Without any spread in the truth or in the estimates the correlation is undefined and the
    // division would be by zero; a truth of 10 at every point is such a case.
    f.correlation = stt > 0 && see > 0 ? ste / std::sqrt(stt * see) : NOT_A_NUMBER;

    // These stay NaN when there is no sd at all, or when no point has a usable one.
    f.mean_sd = f.bias_sd = f.pull_mean = f.pull_sd = f.coverage_1sd = f.coverage_2sd = NOT_A_NUMBER;
    if (sd == nullptr) return f;
    std::vector<double> pull;
    double sum_sd = 0;
    int within1 = 0, within2 = 0;
    for (const std::size_t i : used) {
        const double s = (*sd)[i];
        // Written as a negated test so that NaN, infinite, zero and negative values all drop out.
        // Such a point still counts in the bias and the rms, so pull_points can be lower than
        // points.
        if (!(std::isfinite(s) && s > 0)) continue;
        const double d = estimate[i] - truth[i];
        pull.push_back(d / s);
        sum_sd += s;
        // The limits belong to the range. A difference of 3 with an sd of 2 is a pull of 1.5:
        // outside one sd, but within two, as 3 <= 4.
        within1 += std::fabs(d) <= s ? 1 : 0;
        within2 += std::fabs(d) <= 2 * s ? 1 : 0;
    }
    f.pull_points = static_cast<int>(pull.size());
    if (pull.empty()) return f;
    const double m = static_cast<double>(pull.size());
    f.mean_sd = sum_sd / m;
    f.bias_sd = f.bias / f.mean_sd;
    double sum_p = 0;
    for (const double p : pull) sum_p += p;
    f.pull_mean = sum_p / m;
    double sum_pp = 0;
    for (const double p : pull) sum_pp += (p - f.pull_mean) * (p - f.pull_mean);
    // The sample form with m - 1, which needs two pulls: pulls of 1 and 3 have the mean 2 and the
    // sd sqrt(2), about 1.41.
    f.pull_sd = pull.size() > 1 ? std::sqrt(sum_pp / (m - 1)) : NOT_A_NUMBER;
    // Kept as fractions from 0 to 1; the CSV writes them so, and the console table multiplies by
    // 100.
    f.coverage_1sd = within1 / m;
    f.coverage_2sd = within2 / m;
    return f;
}

// Ten significant digits, and an empty field instead of "nan" or "inf", so that a reader of the
// CSV sees a missing value.
std::string real_field(double v) {
    if (!std::isfinite(v)) return "";
    char text[40];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// A text field of the CSV, quoted when it holds a comma, a quote or a line break.
std::string text_field(const std::string& raw) {
    // A quantity named by a label that reads as a formula is kept as text.
    const std::string s = scan::formula_safe(scan::valid_utf8(raw));
    // Tested on the text after it was made valid and formula-safe, so the quoting fits what is
    // really written.
    if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
    std::string out = "\"";
    for (const char c : s) {
        // A quote inside a quoted field is doubled: a"b,c becomes "a""b,c".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// A cell of the console table: the value or a dash.
std::string cell(const char* format, double v) {
    // The format must take exactly one double. Testing first also keeps a percent format from
    // printing "nan%".
    if (!std::isfinite(v)) return "-";
    char text[40];
    std::snprintf(text, sizeof text, format, v);
    return text;
}

}  // namespace

// The form for callers without truth options; it passes on default ones.
int validate_run(const RunTable& run, const TruthTable& truth, double radius_km, Report* report,
                 std::string* error) {
    return validate_run(run, truth, radius_km, TruthOptions{}, report, error);
}

// Fails with ERROR_FORMAT when two components share a name or no point finds a truth row. *report
// is reset first, so nothing of an earlier run remains, but after a failure it may be partly
// filled.
int validate_run(const RunTable& run, const TruthTable& truth, double radius_km, const TruthOptions& options,
                 Report* report, std::string* error) {
    *report = Report{};
    report->run_points = static_cast<int>(run.name.size());
    report->radius_km = radius_km;
    error->clear();

    // emplace keeps the first entry, so when a name appears twice in the truth the earlier row,
    // and below the earlier column, is used.
    std::map<std::string, int> row_of;
    for (std::size_t r = 0; r < truth.name.size(); ++r) row_of.emplace(truth.name[r], static_cast<int>(r));
    std::map<std::string, std::size_t> column_of;
    for (std::size_t c = 0; c < truth.column.size(); ++c) column_of.emplace(truth.column[c], c);

    // Two components of one name would both be compared with that name's
    // truth: the second one's figures would be a comparison with another
    // component's truth.
    for (std::size_t k = 0; k < run.component.size(); ++k)
        for (std::size_t j = 0; j < k; ++j)
            if (run.component[j] == run.component[k]) {
                *error = "components " + std::to_string(j + 1) + " and " + std::to_string(k + 1) +
                         " of the run are both " + run.component[k] +
                         " (the method file's labels give one name twice); neither can be compared with the truth: "
                         "give the components labels that differ and evaluate again";
                return ERROR_FORMAT;
            }

    // The quantities compared: components with a truth column, the gain, the dose rate.
    std::vector<std::size_t> component_index, component_column;
    std::string missing;
    for (std::size_t k = 0; k < run.component.size(); ++k) {
        const auto at = column_of.find(run.component[k]);
        if (at == column_of.end()) {
            missing += (missing.empty() ? "" : ", ") + run.component[k];
            continue;
        }
        component_index.push_back(k);
        component_column.push_back(at->second);
    }
    // Only a note: the comparison goes on with the other components and can still return OK.
    // Missing components a and b give "truth has no column for a, b; left out".
    if (!missing.empty()) *error = "truth has no column for " + missing + "; left out";
    const auto gain_at = column_of.find(GAIN);
    const auto dose_at = column_of.find(DOSE_RATE);

    // Truth of each point: the mean over the measurement and its neighbours,
    // exactly those the convertor sums.
    convertor::NeighbourIndex index;
    // Averaged truth already holds the mean for each point, so its own row is taken as it stands
    // and no neighbours are looked up.
    if (!options.averaged) convertor::build_neighbour_index(truth.latitude, truth.longitude, radius_km, &index);
    const std::size_t points = run.name.size();
    const std::size_t columns = truth.column.size();
    // Indexed by column, then by point. Points whose name is not in the truth keep the NaN, which
    // makes figures_of leave them out.
    std::vector<std::vector<double>> point_truth(columns, std::vector<double>(points, NOT_A_NUMBER));
    std::vector<convertor::Neighbour> neighbours;
    long long members = 0;
    for (std::size_t p = 0; p < points; ++p) {
        const auto at = row_of.find(run.name[p]);
        if (at == row_of.end()) continue;
        ++report->matched;
        const int i = at->second;
        if (options.averaged)
            neighbours.clear();
        else
            convertor::find_neighbours(index, i, &neighbours);
        // The 1 is the point's own measurement, which the neighbour list must not contain, or it
        // would count twice.
        members += 1 + static_cast<long long>(neighbours.size());
        for (std::size_t c = 0; c < columns; ++c) {
            // Starts with the point's own value: 4 with neighbours of 6 and 8 gives 18 / 3 = 6. A
            // single NaN among them makes the mean NaN, and the point then drops out for this
            // column.
            double sum = truth.value[c][static_cast<std::size_t>(i)];
            for (const convertor::Neighbour& nb : neighbours) sum += truth.value[c][static_cast<std::size_t>(nb.index)];
            point_truth[c][p] = sum / static_cast<double>(1 + neighbours.size());
        }
    }
    // The mean is over matched points only, as nothing was summed for the others.
    report->mean_members = report->matched > 0 ? static_cast<double>(members) / report->matched : NOT_A_NUMBER;
    if (report->matched == 0) {
        *error = "no point of the run has a truth row of its name";
        return ERROR_FORMAT;
    }

    for (std::size_t f = 0; f < run.fits.size(); ++f) {
        const FitColumns& fit = run.fits[f];
        report->fits.push_back(fit.fit);
        int failed = 0;
        // Counts every failed point of the fit, including those that have no truth.
        for (std::size_t p = 0; p < points; ++p) failed += fit.failed[p] ? 1 : 0;
        report->failed.push_back(failed);
        for (std::size_t q = 0; q < component_index.size(); ++q) {
            const std::size_t k = component_index[q];
            // The estimates are found by the component's place in the run, the truth by its
            // column, hence the two lists.
            report->rows.push_back(figures_of(fit.fit, run.component[k], fit.value[k], point_truth[component_column[q]],
                                              &fit.sd[k], &fit.failed));
        }
        // The gain is compared without an sd, so its row has no pulls and no coverage.
        if (gain_at != column_of.end())
            report->rows.push_back(figures_of(fit.fit, GAIN, fit.gain, point_truth[gain_at->second], nullptr, &fit.failed));
        const auto unmodelled = column_of.find(UNMODELLED_COLUMN);
        // The flags are looked at only when there is one for every point, since they are read by
        // point number below.
        if (fit.misfit.size() == points && unmodelled != column_of.end()) {
            const std::vector<double>& source = point_truth[unmodelled->second];
            // A NaN never compares as greater, so points without truth cannot become the highest
            // value.
            double highest = 0.0;
            for (double v : source)
                if (v > highest) highest = v;
            report->misfit_fit = fit.fit;
            for (std::size_t p = 0; p < points; ++p) {
                if (fit.failed[p] || !(source[p] == source[p])) continue;
                // Points with at least half the highest value count as source points, those with
                // exactly 0 as clean ones, and those between in neither group. With a highest
                // value of 8, a 4 is a source point and a 3 is left out.
                if (highest > 0.0 && source[p] >= 0.5 * highest) {
                    ++report->misfit_source_points;
                    report->misfit_source_flagged += fit.misfit[p] ? 1 : 0;
                } else if (source[p] == 0.0) {
                    ++report->misfit_clean_points;
                    report->misfit_clean_flagged += fit.misfit[p] ? 1 : 0;
                }
            }
        }
        // The dose rate comes from the spectrum, not from a fit: shown once.
        if (f == 0 && dose_at != column_of.end())
            report->rows.push_back(figures_of(fit.fit, DOSE_RATE, run.dose_rate, point_truth[dose_at->second], nullptr,
                                              nullptr));
    }
    return OK;
}

int validate_folder(const std::string& folder, const std::string& truth_path, const std::string& table_path,
                    Report* report, std::string* error) {
    return validate_folder(folder, truth_path, table_path, TruthOptions{}, report, error);
}

// Reads the run table first, then the truth, then the radius, and stops at the first that fails
// with that reader's code and message.
int validate_folder(const std::string& folder, const std::string& truth_path, const std::string& table_path,
                    const TruthOptions& options, Report* report, std::string* error) {
    std::string table = table_path;
    if (table.empty()) {
        // Without a named table, details.csv is taken when it is a regular file, otherwise
        // result.txt.
        struct stat status {};
        const std::string details = folder + "/details.csv";
        table = stat(details.c_str(), &status) == 0 && S_ISREG(status.st_mode) ? details : folder + "/result.txt";
    }
    RunTable run;
    if (const int r = read_run_table(table, &run, error); r != OK) return r;
    TruthTable truth;
    if (const int r = read_truth_file(truth_path, options, &truth, error); r != OK) return r;
    double radius_km = 0;
    // Averaged truth needs no radius, nor the convertor's configuration.
    if (!options.averaged)
        if (const int r = read_radius_km(folder + "/conv_config.txt", &radius_km, error); r != OK) return r;
    const int r = validate_run(run, truth, radius_km, options, report, error);
    // The table's name goes before notes that come with OK as well as before errors.
    if (!error->empty()) *error = table + ": " + *error;
    return r;
}

std::string format_table(const Report& report) {
    std::string out;
    // The radius is kept in kilometres and shown in metres: 0.25 is printed as 250 m.
    append_format(&out, "%d points, %d with truth, %.2f measurements summed per point (radius %g m)\n",
                  report.run_points, report.matched, report.mean_members, report.radius_km * 1000);
    for (std::size_t f = 0; f < report.fits.size(); ++f)
        append_format(&out, "%s fit: %d failed\n", report.fits[f].c_str(), report.failed[f]);
    // The widths here must match those of the row format below, or the headings no longer stand
    // over their columns. A longer name is not cut and pushes its row to the right.
    append_format(&out, "\n%-8s %-16s %6s %10s %10s %7s %8s %9s %8s %10s %7s %7s %7s\n", "fit", "quantity", "points",
                  "truth mean", "bias", "bias %", "bias/sd", "pull mean", "pull sd", "rms", "corr", "in 1sd", "in 2sd");
    for (const Figures& r : report.rows) {
        append_format(&out, "%-8s %-16s %6d %10s %10s %7s %8s %9s %8s %10s %7s %7s %7s\n", r.fit.c_str(),
                      r.quantity.c_str(), r.points, cell("%.4f", r.truth_mean).c_str(), cell("%.4f", r.bias).c_str(),
                      cell("%.2f", r.bias_pct).c_str(), cell("%.3f", r.bias_sd).c_str(),
                      cell("%.3f", r.pull_mean).c_str(), cell("%.3f", r.pull_sd).c_str(), cell("%.4f", r.rms).c_str(),
                      cell("%.3f", r.correlation).c_str(), cell("%.1f%%", 100 * r.coverage_1sd).c_str(),
                      cell("%.1f%%", 100 * r.coverage_2sd).c_str());
    }
    if (!report.misfit_fit.empty()) {
        // An empty group gives 0 % instead of a division by zero; 3 of 12 gives 25 %.
        const auto share = [](int part, int whole) { return whole > 0 ? 100.0 * part / whole : 0.0; };
        append_format(&out, "\n%s fit-quality flag: on %d of %d points with %s (%.1f%%), %d of %d without (%.2f%%)\n",
                      report.misfit_fit.c_str(), report.misfit_source_flagged, report.misfit_source_points,
                      UNMODELLED_COLUMN, share(report.misfit_source_flagged, report.misfit_source_points),
                      report.misfit_clean_flagged, report.misfit_clean_points,
                      share(report.misfit_clean_flagged, report.misfit_clean_points));
    }
    return out;
}

std::string format_csv(const Report& report) {
    // The names must stay in the order in which the fields are written below: four with the
    // counts, six figures, the number of pulls, then six more.
    std::string out =
        "fit,quantity,failed,points,truth_mean,fit_mean,bias,bias_pct,mean_sd,bias_sd,pull_points,pull_mean,pull_sd,"
        "rms,correlation,coverage_1sd,coverage_2sd\n";
    for (const Figures& r : report.rows) {
        // The count belongs to the fit, so every row of one fit repeats it. The dose rate row
        // carries the first fit's name and so shows that fit's count.
        int failed = 0;
        for (std::size_t f = 0; f < report.fits.size(); ++f)
            if (report.fits[f] == r.fit) failed = report.failed[f];
        append_format(&out, "%s,%s,%d,%d", text_field(r.fit).c_str(), text_field(r.quantity).c_str(), failed,
                      r.points);
        for (const double v : {r.truth_mean, r.fit_mean, r.bias, r.bias_pct, r.mean_sd, r.bias_sd}) {
            out += ',';
            out += real_field(v);
        }
        append_format(&out, ",%d", r.pull_points);
        for (const double v : {r.pull_mean, r.pull_sd, r.rms, r.correlation, r.coverage_1sd, r.coverage_2sd}) {
            out += ',';
            out += real_field(v);
        }
        out += '\n';
    }
    return out;
}

// Returns ERROR_WRITE both when the place is refused and when writing fails, with the path and the
// reason in *error; *error is left alone on success.
int write_file(const std::string& path, const std::string& text, std::string* error) {
    // Renamed onto, a device, FIFO or socket would itself be replaced.
    if (const std::string problem = cli::output_place_problem(path); !problem.empty()) {
        *error = path + ": " + problem;
        return ERROR_WRITE;
    }
    std::string problem;
    if (cli::write_whole_file(path, text, false, &problem) != 0) {
        *error = path + ": " + problem;
        return ERROR_WRITE;
    }
    return OK;
}

}  // namespace validate
