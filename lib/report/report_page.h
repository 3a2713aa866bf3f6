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

// The map of one layer as an svg element; panel_of[i] >= 0 when point i has a
// spectrum panel (its mark then links to it).
std::string survey_map(const Survey& survey, const Projection& projection, const MapLayer& layer,
                       const std::vector<int>& panel_of);

// The validation section of --truth, with a warning of the figures in
// *warning; "" with the reason in *warning when the truth file does not
// validate the run folder. A build without the validation module gives a
// section that says so.
std::string validation_section(const Options& options, const std::string& folder, std::string* warning);

// What the reader must know before any figure, one plain sentence each
// (with what to do): detector files whose times the sums did not use, a
// model calibration, a method that does not fit the detector. Reads the run
// folder (the working folder) and evaluates the method's standards.
std::vector<std::string> page_banners(const Survey& survey, RunCalibration* run);

}  // namespace report
