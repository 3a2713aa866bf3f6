// The ground and the route of a synthetic survey: where every measurement is
// taken, what the ground holds there, and the gain of the two detectors.
#pragma once

#include <cstdint>
#include <vector>

namespace survey {

inline constexpr int GROUND_COMPONENTS = 3;  // K (%), eU (ppm), eTh (ppm)

inline constexpr double LINE_LENGTH_M = 400.0;
inline constexpr double LINE_SPACING_M = 50.0;
// A long survey is laid out in columns of this many lines side by side, so
// that it stays within some 2.7 degrees of latitude (a route of 10^7
// measurements would otherwise run past the pole); the columns lie this far
// apart at their ends, beyond the summation radius.
inline constexpr int LINES_PER_COLUMN = 6000;
inline constexpr double COLUMN_GAP_M = 100.0;
// Measurements within this distance are summed by the convertor; it is below
// the line spacing, so only points of the same line are summed.
inline constexpr double SUM_RADIUS_M = 45.0;
// Relative gain of the two detectors against their mean: det1 reads 0.4 %
// low, det2 0.4 % high.
inline constexpr double DETECTOR_GAIN_SPLIT = 0.004;

struct SurveyPoint {
    double x_m, y_m;  // local east and north, metres
    double latitude, longitude, altitude;
    int line;
    double ground[GROUND_COMPONENTS];  // true K %, eU ppm, eTh ppm
    // Channel stretch of the detector pair against the calibration (the
    // spectrum appears at stretch times its calibrated channels); the gain
    // that lines a spectrum up with the standards is 1 / stretch.
    double stretch;
};

struct SurveyPlan {
    std::vector<SurveyPoint> points;
    double hot_x_m = 0.0, hot_y_m = 0.0;  // centre of the uranium anomaly
};

// The plan of `count` measurements for `seed`: lines of 400 m driven back and
// forth 50 m apart, 10 to 30 m between measurements, ground concentrations
// that vary smoothly over some hundred metres with one uranium anomaly, and a
// gain drift of about 4 % over the survey.
SurveyPlan make_plan(std::size_t count, uint64_t seed);

// Multiplies every point's stretch by 1 + amplitude x a smooth curve of the
// route (in [-1, 1], a few slow swings over the survey, drawn for `seed`
// from a stream of its own), as a detector's temperature drifts it.
void add_gain_drift(SurveyPlan* plan, double amplitude, uint64_t seed);

// Where a line lies: the east of its column's west end and its north, metres.
struct LinePlace {
    double x0_m, y_m;
};
LinePlace place_of_line(int line);

// True ground at a place (metres), with the anomaly centred at hot_x, hot_y.
void ground_at(double x_m, double y_m, double hot_x_m, double hot_y_m, double out[GROUND_COMPONENTS]);

}  // namespace survey
