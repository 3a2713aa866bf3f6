// Grids of an evaluated survey: K, eU, eTh, the dose rate and the three
// ratios on a regular raster in a projected CRS (the UTM zone of the survey
// by default), by minimum curvature with tension (GMT's surface) or one of
// GDAL's gridding algorithms; written as a Cloud-Optimized GeoTIFF, with the
// ternary image (K red, eTh green, eU blue) and contour lines beside it.
//
// Plain records and free functions; every function that can fail returns 0,
// or -1 with the problem in *error (no file name: the caller names the file).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "survey_export/survey_export.h"

namespace grid {

// The value of a cell without data in every float band.
inline constexpr float NODATA = -9999.0f;

enum class Method { Surface, InverseDistance, Nearest, Linear };
enum class Fit { Defined, Poisson };

// "surface", "invdist", "nearest", "linear".
const char* method_name(Method method);
int parse_method(const std::string& text, Method* method);

// The quantities gridded, in band order.
enum Quantity { K = 0, EU, ETH, DOSE, EU_ETH, EU_K, ETH_K, QUANTITIES };
// Band names: "K", "eU", "eTh", "dose_rate", "eU_eTh", "eU_K", "eTh_K".
const char* quantity_name(int quantity);
// The band of a name (case ignored), -1 for none.
int quantity_of(const std::string& name);

// The points of a details table projected into the grid's CRS.
struct SurveyPoints {
    std::vector<double> x, y;                    // metres of the CRS
    std::vector<double> value[DOSE + 1];         // K, eU, eTh, dose rate; NaN where empty
    std::string unit[DOSE + 1];                  // "%", "ppm", "nGy/h"
    std::string column[DOSE + 1];                // the table's column each came from
    int epsg = 0;                                // the CRS
    std::string crs_name;                        // "WGS 84 / UTM zone 33N"
    Fit fit = Fit::Defined;
    std::size_t rows = 0;                        // rows of the table
    std::size_t without_position = 0;            // rows left out: no finite position
};

// The EPSG code of the UTM zone (or UPS cap) of the centre of the positions
// (mean longitude and latitude); 0 when there is no finite position.
int survey_utm_epsg(const std::vector<double>& longitude, const std::vector<double>& latitude);

// Projects longitude/latitude (EPSG:4326) to `epsg` through PROJ; the CRS
// must be projected with metre axes. Positions that are not finite stay NaN.
int project_lonlat(int epsg, const std::vector<double>& longitude, const std::vector<double>& latitude,
                   std::vector<double>* x, std::vector<double>* y, std::string* crs_name, std::string* error);

// Reads the table's rows: positions from `longitude`/`latitude`, the
// components from the columns K_*, U_*, Th_* (with Fit::Poisson K_ml_*, ...;
// an error when the table lacks them), the dose rate from dose_rate_nGy_h.
// Projects to `epsg` (0: the survey's UTM zone) through PROJ; the CRS must be
// projected with metre axes.
int read_points(survey_export::DetailsReader* reader, Fit fit, int epsg, SurveyPoints* points,
                std::string* error);

// The line spacing estimated from the route: the route is cut into lines
// where it turns by more than 45 degrees or jumps, and the spacing is the
// median over the points of the distance to the nearest point of another
// line. 0 when all points lie on one line.
double estimate_line_spacing(const std::vector<double>& x, const std::vector<double>& y);
// The median distance between consecutive points (0 for fewer than two).
double median_step(const std::vector<double>& x, const std::vector<double>& y);

struct GridOptions {
    Method method = Method::Surface;
    double cell = 0;      // metres; 0: a quarter of the line spacing
    double blank = 0;     // metres; 0: the line spacing (one line's step x 4 on a single line)
    double tension = 0.25;
};

// A north-up raster: row 0 is the northernmost, cell edges on whole
// multiples of the cell.
struct Raster {
    int width = 0, height = 0;
    double x0 = 0, y0 = 0;  // the top-left corner
    double cell = 0;
    int epsg = 0;
    std::string crs_name;
    std::vector<std::string> band_name, band_unit, band_source;
    std::vector<std::vector<float>> band;  // [band][row * width + column]; NODATA where blank
    double line_spacing = 0, blank = 0;
    Method method = Method::Surface;
    Fit fit = Fit::Defined;
};

// Grids every quantity. Cells whose centre is farther than the blanking
// distance from every point with a value of that quantity are NODATA; the
// ratios are NODATA where their denominator is below a floor (K 0.1 %,
// eTh 0.5 ppm) or either grid is.
int make_grids(const SurveyPoints& points, const GridOptions& options, Raster* raster, std::string* error);

// One quantity's grid (values of `value` that are finite), unblanked, at the
// raster's geometry: x0, y0, cell, width, height must be set.
int grid_values(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& value,
                Method method, double tension, double search_radius, const Raster& geometry,
                std::vector<float>* out, std::string* error);

// The distance from each cell centre to the nearest point, capped: cells
// with no point within `limit` get a value above it.
std::vector<float> distance_to_points(const std::vector<double>& x, const std::vector<double>& y,
                                      const Raster& geometry, double limit);

// Writes the raster as a Cloud-Optimized GeoTIFF: float32, nodata NODATA,
// each band's name as its description, its unit as unit type, both and the
// source column as metadata; overviews down to 128 cells. Written aside and
// renamed into place.
int write_cog(const Raster& raster, const std::string& path, std::string* error);

// The ternary image: K red, eTh green, eU blue, each stretched linearly
// between its `low` and `high` percentile (of the cells with data) to 0..255,
// plus an alpha band (0 where any of the three is blank). The stretch bounds
// are in the metadata.
struct Stretch {
    double low_pct = 2, high_pct = 98;
    double low[3] = {0, 0, 0}, high[3] = {0, 0, 0};  // K, eTh, eU values at the percentiles
};
int write_ternary(const Raster& raster, Stretch* stretch, const std::string& path, std::string* error);

// The percentile (0..100) of the finite values other than NODATA, by linear
// interpolation between order statistics; NaN when there is none.
double percentile(const std::vector<float>& values, double pct);

// Contour lines of one band as a GeoPackage layer "contours" (field
// `value`, the quantity in `quantity` metadata), every `interval` (0: a round
// interval giving some ten levels). *used gets the interval.
int write_contours(const Raster& raster, int band, double interval, const std::string& path, double* used,
                   std::string* error);

// The value of band `band` at (x, y) by bilinear interpolation of the cell
// centres; NaN outside the raster or next to a blank cell.
double sample(const Raster& raster, int band, double x, double y);

// Reads a float GeoTIFF written by write_cog (or any single-CRS float raster
// with band descriptions): geometry, CRS, bands.
int read_raster(const std::string& path, Raster* raster, std::string* error);

// survey-grid's command line; returns the exit status (0, 2).
int run_tool(int argc, char** argv);

}  // namespace grid
