// The survey's grids: the geometry from the points and the line spacing,
// each component and the dose rate gridded and blanked, then the ratios.
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "grid/grid.h"

namespace grid {

namespace {

// A raster larger than this per band is refused: seven bands of it take
// some 2 GB.
constexpr double MAX_CELLS = 7e7;

// Ratios are left blank where the denominator is this low: the noise of a
// near-zero K or eTh would dominate them.
constexpr double K_FLOOR_PCT = 0.1, ETH_FLOOR_PPM = 0.5;

// Indexed by Quantity, so the order must follow that enum; make_grids also copies these names as
// the band names.
const char* const NAMES[QUANTITIES] = {"K", "eU", "eTh", "dose_rate", "eU_eTh", "eU_K", "eTh_K"};

// Two significant digits, rounded down: a cell of 12 m, not 12.2089 m.
double round_down(double v) {
    // Zero, negative and non-finite values come back unchanged, since log10 has no usable result
    // for them; the caller tests for a positive cell afterwards.
    if (!(v > 0) || !std::isfinite(v)) return v;
    // The place value of the second significant digit: 12.2089 gives 10^(1-1) = 1, and 0.345 gives
    // 10^(-1-1) = 0.01.
    const double power = std::pow(10.0, std::floor(std::log10(v)) - 1);
    // The 1e-9 absorbs division error: a quotient of 29.9999999999 that stands for 30 would
    // otherwise drop to 29.
    return std::floor(v / power + 1e-9) * power;
}

}  // namespace

const char* method_name(Method method) {
    switch (method) {
        case Method::Surface: return "surface";
        case Method::InverseDistance: return "invdist";
        case Method::Nearest: return "nearest";
        case Method::Linear: return "linear";
    }
    // Reached only by a value that is none of the enumerators.
    return "surface";
}

// Compares with method_name, case-sensitively, so both directions share one spelling; a new method
// must be added to this list as well as to that switch. Without a match *method stays untouched.
int parse_method(const std::string& text, Method* method) {
    for (Method m : {Method::Surface, Method::InverseDistance, Method::Nearest, Method::Linear})
        if (text == method_name(m)) {
            *method = m;
            return 0;
        }
    return -1;
}

const char* quantity_name(int quantity) { return quantity >= 0 && quantity < QUANTITIES ? NAMES[quantity] : ""; }

int quantity_of(const std::string& name) {
    for (int q = 0; q < QUANTITIES; ++q)
        if (strcasecmp(name.c_str(), NAMES[q]) == 0) return q;
    return -1;
}

int make_grids(const SurveyPoints& points, const GridOptions& options, Raster* raster, std::string* error) {
    const double spacing = estimate_line_spacing(points.x, points.y);
    const double step = median_step(points.x, points.y);
    double cell = options.cell;
    // A cell given by the caller is used unrounded. Otherwise a spacing of 50 m gives 12.5,
    // rounded down to 12; on a single line (spacing 0) the point step takes its place.
    if (!(cell > 0)) cell = round_down(spacing > 0 ? spacing / 4 : step);
    if (!(cell > 0)) {
        *error = "has all its points at one place: no cell can be estimated (give --cell)";
        return -1;
    }
    double blank = options.blank;
    if (!(blank > 0)) blank = spacing > 0 ? spacing : 4 * step;
    // Reached when spacing and step are both 0 but the caller gave a cell, as with a single point;
    // it keeps a positive margin around the points.
    if (!(blank > 0)) blank = 4 * cell;
    double x_lo = points.x[0], x_hi = x_lo, y_lo = points.y[0], y_hi = y_lo;
    for (std::size_t i = 1; i < points.x.size(); ++i) {
        x_lo = std::min(x_lo, points.x[i]), x_hi = std::max(x_hi, points.x[i]);
        y_lo = std::min(y_lo, points.y[i]), y_hi = std::max(y_hi, points.y[i]);
    }
    // Edges on whole multiples of the cell, the blanking distance around
    // the points so that no cell with data is cut off.
    const double left = std::floor((x_lo - blank) / cell), right = std::ceil((x_hi + blank) / cell);
    const double bottom = std::floor((y_lo - blank) / cell), top = std::ceil((y_hi + blank) / cell);
    // Kept as doubles so that the size test below runs before the conversion to int, which a huge
    // extent would overflow.
    const double width = right - left, height = top - bottom;
    if (width * height > MAX_CELLS) {
        *error = "would make a grid of " + std::to_string(static_cast<long long>(width)) + " x " +
                 std::to_string(static_cast<long long>(height)) + " cells at " + std::to_string(cell) +
                 " m, more than 7e7: give a larger --cell";
        return -1;
    }
    // The geometry has to be complete before the loop below, because grid_values and
    // distance_to_points read it from *raster.
    raster->width = static_cast<int>(width);
    raster->height = static_cast<int>(height);
    raster->cell = cell;
    // With a cell of 12, a westernmost point at 1000 and a blanking distance of 50, 950 / 12
    // floors to 79 and the left edge lies at 948.
    raster->x0 = left * cell;
    raster->y0 = top * cell;
    raster->epsg = points.epsg;
    raster->crs_name = points.crs_name;
    raster->line_spacing = spacing;
    raster->blank = blank;
    raster->method = options.method;
    raster->fit = points.fit;
    raster->band.assign(QUANTITIES, {});
    raster->band_name.assign(NAMES, NAMES + QUANTITIES);
    raster->band_unit = {points.unit[K], points.unit[EU], points.unit[ETH], points.unit[DOSE], "ratio", "ratio",
                         "ratio"};
    raster->band_source = {points.column[K], points.column[EU], points.column[ETH], points.column[DOSE],
                           points.column[EU] + " / " + points.column[ETH], points.column[EU] + " / " + points.column[K],
                           points.column[ETH] + " / " + points.column[K]};

    // The measured quantities come first in the enum, and must be gridded and blanked before the
    // ratios, which read the finished bands.
    for (int q = K; q <= DOSE; ++q) {
        if (grid_values(points.x, points.y, points.value[q], options.method, options.tension, blank, *raster,
                        &raster->band[q], error) != 0)
            return -1;
        // Blank beyond the distance from the points that hold this quantity.
        std::vector<double> px, py;
        // Chosen anew for each quantity: a row may hold eU but no K, and must not keep the K grid
        // alive around it.
        for (std::size_t i = 0; i < points.x.size(); ++i)
            if (std::isfinite(points.value[q][i])) px.push_back(points.x[i]), py.push_back(points.y[i]);
        const std::vector<float> distance = distance_to_points(px, py, *raster, blank);
        for (std::size_t c = 0; c < distance.size(); ++c)
            if (distance[c] > blank) raster->band[q][c] = NODATA;
    }
    // Divides two blanked bands cell by cell. The floor also rejects zero and negative
    // denominators. With eU 2.4 and eTh 8 the result is 0.3; with eTh 0.4, below 0.5, the cell
    // stays NODATA.
    auto ratio = [&](int numerator, int denominator, double floor, int target) {
        const std::vector<float>& a = raster->band[numerator];
        const std::vector<float>& b = raster->band[denominator];
        std::vector<float>& out = raster->band[target];
        out.assign(a.size(), NODATA);
        for (std::size_t c = 0; c < a.size(); ++c)
            if (a[c] != NODATA && b[c] != NODATA && b[c] >= floor) out[c] = a[c] / b[c];
    };
    ratio(EU, ETH, ETH_FLOOR_PPM, EU_ETH);
    ratio(EU, K, K_FLOOR_PCT, EU_K);
    ratio(ETH, K, K_FLOOR_PCT, ETH_K);
    return 0;
}

double sample(const Raster& raster, int band, double x, double y) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    if (band < 0 || band >= static_cast<int>(raster.band.size()) || !(raster.cell > 0)) return nan;
    // Fractional cell-centre coordinates.
    const double fc = (x - raster.x0) / raster.cell - 0.5, fr = (raster.y0 - y) / raster.cell - 0.5;
    // Tested before the conversion to integers below, which is undefined for NaN or infinity.
    if (!std::isfinite(fc) || !std::isfinite(fr)) return nan;
    const double c0 = std::floor(fc), r0 = std::floor(fr);
    const double tc = fc - c0, tr = fr - r0;
    double sum = 0;
    for (int dr = 0; dr <= 1; ++dr)
        for (int dc = 0; dc <= 1; ++dc) {
            // The four weights sum to 1: tc = 0.25 and tr = 0 give 0.75 and 0.25 in the upper row
            // and 0 in the lower.
            const double weight = (dc ? tc : 1 - tc) * (dr ? tr : 1 - tr);
            const long long c = static_cast<long long>(c0) + dc, r = static_cast<long long>(r0) + dr;
            // Skipped before the range and blank tests, so that a point exactly on a cell centre
            // depends on that cell alone, even in the last row or column.
            if (weight == 0) continue;
            // Positions in the outer half cell of the raster also end here, as one of their
            // neighbours lies outside.
            if (c < 0 || r < 0 || c >= raster.width || r >= raster.height) return nan;
            const float v = raster.band[band][static_cast<std::size_t>(r) * raster.width + c];
            if (v == NODATA || !std::isfinite(v)) return nan;
            sum += weight * v;
        }
    return sum;
}

double percentile(const std::vector<float>& values, double pct) {
    std::vector<double> kept;
    for (const float v : values)
        if (v != NODATA && std::isfinite(v)) kept.push_back(v);
    if (kept.empty()) return std::numeric_limits<double>::quiet_NaN();
    std::sort(kept.begin(), kept.end());
    // A fractional rank among the sorted values: for five values and 98 %, 0.98 x 4 = 3.92, so the
    // result lies 92 % of the way from the fourth to the fifth.
    const double at = std::clamp(pct, 0.0, 100.0) / 100.0 * (kept.size() - 1);
    const std::size_t i = static_cast<std::size_t>(std::floor(at));
    // At 100 %, or with a single value, the rank is the last index and there is no next value to
    // interpolate towards.
    if (i + 1 >= kept.size()) return kept.back();
    return kept[i] + (at - i) * (kept[i + 1] - kept[i]);
}

}  // namespace grid
