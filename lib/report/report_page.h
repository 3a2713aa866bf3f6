// The parts of the report page, private to the report module.
#pragma once

#include <string>
#include <vector>

#include "report/report.h"

namespace report {

// The survey points in a plane: the UTM (or UPS) zone of the survey's centre.
struct Projection {
    int zone = 0;
    std::string zone_text;
    bool north = true;           // the hemisphere of the centre, which sets the false northing
    double convergence_deg = 0;  // grid north to true north at the centre
    std::vector<double> x, y;    // metres; not-a-number for a point without a position
};

// Above this many points a map shows every stride-th point and every
// flagged one.
inline constexpr std::size_t MAX_MAP_MARKS = 20000;
std::size_t map_stride(std::size_t points);

int project_points(const Survey& survey, Projection* projection, std::string* error);

// One quantity of the map.
struct MapLayer {
    std::string key;    // K, U, Th, dose, gain, qfit
    std::string label;  // shown on the colour scale
    std::string unit;
    std::vector<double> value;  // per point
    std::vector<char> flagged;  // per point
};

// A picture drawn under the points (a grid as a PNG data address), its
// corners in the map's metres: left, top, right, bottom.
struct MapPicture {
    std::string href;
    double box[4] = {0, 0, 0, 0};
    std::string title;
};

// The map of one layer as an svg element; panel_of[i] >= 0 when point i has a
// spectrum panel (its mark then links to it).
std::string survey_map(const Survey& survey, const Projection& projection, const MapLayer& layer,
                       const std::vector<int>& panel_of, const MapPicture* picture = nullptr);

// The EPSG code of the map's plane (its UTM zone or UPS cap).
int projection_epsg(const Projection& projection);

// The grids of survey-grid under the map: the float grids, a band per
// quantity, and the ternary image, both in the map's plane.
struct MapGrids {
    std::vector<std::string> band_name;
    std::vector<std::vector<float>> band;  // NODATA (-9999) where blank
    int width = 0, height = 0;
    double x0 = 0, y0 = 0, cell = 0;
    std::string grids_file, ternary_file;
    std::string ternary_href;  // PNG data address, "" for none
    std::string note;          // what the page says of them
};
// Reads the grids and the ternary image ("" for none). A grid in another
// plane than the map's is left out with the reason in grids->note; a file
// that cannot be read is an error.
int load_map_grids(const std::string& grids_path, const std::string& ternary_path, const Projection& projection,
                   MapGrids* grids, std::string* error);
// The band of a map quantity (K, U, Th, dose), -1 for none.
int grid_band_of(const MapGrids& grids, const std::string& key);
// Band `band` coloured with the map's ramp between lo and hi, blank cells
// transparent, as a PNG data address; the picture at most 1600 pixels a side.
std::string band_picture(const MapGrids& grids, int band, double lo, double hi);
// The script that pans and zooms the maps and draws their ticks.
extern const char* const MAP_SCRIPT;

// The validation section of --truth, with a warning of the figures in
// *warning; "" with the reason in *warning when the truth file does not
// validate the run folder. A build without the validation module gives a
// section that says so.
std::string validation_section(const Options& options, const std::string& folder, std::string* warning);

// The section of a smoothed run from the decomposition's sidecar
// (DETAILS.smooth): its eigenvalues with the noise's edge and the components
// kept, and the first components. "" with the reason when it cannot be read.
std::string smoothing_section(const std::string& sidecar_path, std::string* error);

// What the reader must know before any figure, one plain sentence each
// (with what to do): detector files whose times the sums did not use, a
// model calibration, a method that does not fit the detector. Reads the run
// folder (the working folder) and evaluates the method's standards.
std::vector<std::string> page_banners(const Survey& survey, RunCalibration* run);

}  // namespace report
