// A grid against the generator's truth: each band sampled at the true
// measurements' positions and compared with the true ground there.
#include <gdal.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "grid/grid.h"
#include "validate/validate.h"

namespace validate {

namespace {

// The length passed to compare limits it to the front of s. When s is shorter than prefix the
// strings differ, so the answer is false and nothing throws.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The truth column of a band: K -> K_*, eU -> U_*, eTh -> Th_*, dose_rate ->
// dose_rate_*; -1 for a band the truth has no column for.
int truth_column_of(const TruthTable& truth, const std::string& band) {
    // The underscore is part of each prefix, so K matches K_pct but not a column such as Known.
    std::string prefix;
    if (band == "K") prefix = "K_";
    else if (band == "eU") prefix = "U_";
    else if (band == "eTh") prefix = "Th_";
    else if (band == "dose_rate") prefix = "dose_rate_";
    else return -1;
    // The first match in file order wins. Any name containing _sd is passed over, so with K_sd
    // before K_pct, band K still takes K_pct.
    for (std::size_t c = 0; c < truth.column.size(); ++c)
        if (starts_with(truth.column[c], prefix) && truth.column[c].find("_sd") == std::string::npos)
            return static_cast<int>(c);
    return -1;
}

// Adds printf-style text to *out. One call formats into 512 bytes, terminator included, so longer
// text is cut instead of overrunning the buffer.
void append(std::string* out, const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    *out += text;
}

}  // namespace

int validate_grid(const std::string& grid_path, const TruthTable& truth, GridReport* report, std::string* error) {
    // GDAL can open a raster only once its drivers are registered; repeating the call is harmless.
    GDALAllRegister();
    grid::Raster raster;
    std::string problem;
    if (grid::read_raster(grid_path, &raster, &problem) != 0) {
        *error = grid_path + ": " + problem;
        return ERROR_READ;
    }
    std::vector<double> x, y;
    // All positions are converted in one call to the raster's own EPSG system. The loops below
    // rely on x[i], y[i] belonging to row i of the truth.
    if (grid::project_lonlat(raster.epsg, truth.longitude, truth.latitude, &x, &y, nullptr, &problem) != 0) {
        *error = grid_path + ": " + problem;
        return ERROR_FORMAT;
    }
    report->grid = grid_path;
    report->cell_m = raster.cell;
    report->epsg = raster.epsg;
    report->measurements = static_cast<int>(truth.name.size());
    // Rows are appended below, so a report passed in a second time must start empty.
    report->rows.clear();
    for (std::size_t b = 0; b < raster.band.size(); ++b) {
        const int column = truth_column_of(truth, raster.band_name[b]);
        // A band without a truth column is skipped silently; it becomes an error only when no band
        // at all is left.
        if (column < 0) continue;
        GridFigures f;
        f.band = raster.band_name[b];
        f.unit = raster.band_unit[b];
        f.truth_column = truth.column[column];
        // Sums in point order, the mean first, then the spread about it.
        double sum_t = 0, sum_g = 0;
        std::vector<double> t_values, g_values;
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = truth.value[column][i];
            const double g = grid::sample(raster, static_cast<int>(b), x[i], y[i]);
            // The order of the two checks defines the counts: a point without a finite truth is in
            // neither, and one where only the grid is blank counts as a measurement but not as
            // sampled.
            if (!std::isfinite(t)) continue;
            ++f.measurements;
            if (!std::isfinite(g)) continue;
            t_values.push_back(t);
            g_values.push_back(g);
            sum_t += t;
            sum_g += g;
        }
        f.sampled = static_cast<int>(t_values.size());
        // With nothing sampled the division is avoided, the figures keep their initial 0 and the
        // row is still reported.
        if (f.sampled > 0) {
            const double n = f.sampled;
            f.truth_mean = sum_t / n;
            f.grid_mean = sum_g / n;
            f.bias = f.grid_mean - f.truth_mean;
            // The spread needs the finished means, hence a second pass. Truths 1, 2, 3 against
            // grid values 2, 2, 5 give means 2 and 3, bias 1, mean_abs 1, rms sqrt(5/3) = 1.291
            // and correlation 3 / sqrt(2 * 6) = 0.866.
            double sq = 0, stt = 0, sgg = 0, stg = 0, abs_sum = 0;
            for (std::size_t i = 0; i < t_values.size(); ++i) {
                const double d = g_values[i] - t_values[i];
                sq += d * d;
                abs_sum += std::fabs(d);
                const double dt = t_values[i] - f.truth_mean, dg = g_values[i] - f.grid_mean;
                stt += dt * dt;
                sgg += dg * dg;
                stg += dt * dg;
            }
            f.rms = std::sqrt(sq / n);
            f.mean_abs = abs_sum / n;
            // A correlation is undefined when either side is constant, as with a single point;
            // not-a-number marks that, and the table prints it as a dash.
            f.correlation = stt > 0 && sgg > 0 ? stg / std::sqrt(stt * sgg) : std::nan("");
        }
        report->rows.push_back(f);
    }
    if (report->rows.empty()) {
        *error = grid_path + ": has no band the truth has a column for (K, eU, eTh, dose_rate)";
        return ERROR_FORMAT;
    }
    return OK;
}

std::string format_grid_table(const GridReport& report) {
    std::string out;
    append(&out, "\ngrid %s (EPSG:%d, cell %g m) at the %d true measurements' positions\n", report.grid.c_str(),
           report.epsg, report.cell_m, report.measurements);
    append(&out, "%-10s %-8s %8s %10s %10s %10s %10s %10s %7s\n", "band", "unit", "sampled", "truth mean", "grid mean",
           "bias", "mean |err|", "rms", "corr");
    for (const GridFigures& f : report.rows) {
        // Gives a number as text, or a dash when it is not finite, which is why the numeric
        // columns below are printed with %s.
        auto cell = [](const char* format, double v) {
            char text[64];
            if (!std::isfinite(v)) return std::string("-");
            std::snprintf(text, sizeof text, format, v);
            return std::string(text);
        };
        // The strings made by cell are temporaries that live until the end of this statement, so
        // their c_str() pointers stay valid throughout the call.
        append(&out, "%-10s %-8s %8d %10s %10s %10s %10s %10s %7s\n", f.band.c_str(), f.unit.c_str(), f.sampled,
               cell("%.4f", f.truth_mean).c_str(), cell("%.4f", f.grid_mean).c_str(), cell("%.4f", f.bias).c_str(),
               cell("%.4f", f.mean_abs).c_str(), cell("%.4f", f.rms).c_str(), cell("%.3f", f.correlation).c_str());
    }
    return out;
}

}  // namespace validate
