// Where the generated survey flies and what ground lies below it: the
// lines of the route and the smooth fields of K, U and Th.
#include "survey/layout.h"

#include "survey/math.h"

namespace survey {

namespace {

// Origin of the local grid (south-west corner of the first line).
constexpr double ORIGIN_LATITUDE = 49.0;
constexpr double ORIGIN_LONGITUDE = 16.0;
// Metres per degree of arc on the sphere the convertor measures distances on
// (69.09 statute miles of 1609.344 m), so that its distances are the
// generator's.
constexpr double METRES_PER_DEGREE = 69.09 * 1609.344;

constexpr double HOT_SPOT_PPM = 20.0;
constexpr double HOT_SPOT_SIGMA_M = 30.0;

constexpr uint64_t STREAM_ROUTE = 1;
constexpr uint64_t STREAM_DRIFT = 7;

double wave(double position_m, double wavelength_m, double phase) {
    return det_sin(2.0 * PI * position_m / wavelength_m + phase);
}

}  // namespace

void ground_at(double x, double y, double hot_x, double hot_y, double out[GROUND_COMPONENTS]) {
    // Each element varies along its own direction, so that the three maps are
    // not alike and a fit that mixes them up shows.
    out[0] = 2.0 + 0.6 * wave(x, 760.0, 0.5) + 0.25 * wave(y, 530.0, 2.0);
    const double dx = x - hot_x, dy = y - hot_y;
    const double hot = HOT_SPOT_PPM * det_exp(-(dx * dx + dy * dy) / (2.0 * HOT_SPOT_SIGMA_M * HOT_SPOT_SIGMA_M));
    out[1] = 2.5 + 0.9 * wave(x + y, 620.0, 1.3) + hot;
    out[2] = 10.0 + 2.5 * wave(y, 700.0, 0.2) + 2.0 * wave(x, 450.0, 3.1);
}

LinePlace place_of_line(int line) {
    const int column = line / LINES_PER_COLUMN;
    return {column * (LINE_LENGTH_M + COLUMN_GAP_M), (line % LINES_PER_COLUMN) * LINE_SPACING_M};
}

SurveyPlan make_plan(std::size_t count, uint64_t seed) {
    SurveyPlan plan;
    plan.points.resize(count);
    Rng rng(seed, STREAM_ROUTE, 0);
    const double speed_phase = 2.0 * PI * rng.uniform();
    const double drift_phase = 2.0 * PI * rng.uniform();
    const double metres_per_degree_lon = METRES_PER_DEGREE * det_cos(ORIGIN_LATITUDE * PI / 180.0);

    // The route: along-line distance grows by 10 to 30 m a measurement; a line
    // ends where the next step would pass its end, and the next line is
    // driven the other way.
    int line = 0;
    double along = 2.0 + 3.0 * rng.uniform();
    for (std::size_t i = 0; i < count; ++i) {
        SurveyPoint& p = plan.points[i];
        p.line = line;
        const LinePlace place = place_of_line(line);
        p.x_m = place.x0_m + ((line % 2 == 0) ? along : LINE_LENGTH_M - along);
        p.y_m = place.y_m + 1.5 * normal(&rng);
        const double step = 20.0 + 8.0 * det_sin(0.23 * static_cast<double>(i) + speed_phase) +
                            1.5 * (2.0 * rng.uniform() - 1.0);
        along += step;
        if (along > LINE_LENGTH_M) {
            ++line;
            along = 2.0 + 3.0 * rng.uniform();
        }
    }

    // The anomaly lies on the middle line, near its middle.
    const int lines = count == 0 ? 1 : plan.points.back().line + 1;
    const LinePlace middle = place_of_line((lines - 1) / 2);
    plan.hot_x_m = middle.x0_m + 0.5 * LINE_LENGTH_M + 15.0;
    plan.hot_y_m = middle.y_m;

    for (std::size_t i = 0; i < count; ++i) {
        SurveyPoint& p = plan.points[i];
        p.latitude = ORIGIN_LATITUDE + p.y_m / METRES_PER_DEGREE;
        p.longitude = ORIGIN_LONGITUDE + p.x_m / metres_per_degree_lon;
        p.altitude = 420.0 + 12.0 * wave(p.x_m, 900.0, 0.0) + 8.0 * wave(p.y_m, 1300.0, 1.0) +
                     1.5 * normal(&rng);
        ground_at(p.x_m, p.y_m, plan.hot_x_m, plan.hot_y_m, p.ground);
        // Warming up over the day: the stretch rises smoothly from 0.985 to
        // 1.025, with a slow ripple of 0.4 %.
        const double u = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
        p.stretch = 0.985 + 0.04 * (u * u * (3.0 - 2.0 * u)) + 0.004 * det_sin(6.0 * PI * u + drift_phase);
    }
    return plan;
}

void add_gain_drift(SurveyPlan* plan, double amplitude, uint64_t seed) {
    const std::size_t count = plan->points.size();
    if (count == 0 || amplitude == 0.0) return;
    Rng rng(seed, STREAM_DRIFT, 0);
    // Swings of 1.3, 3.7 and 9.1 periods over the route at random phases; the
    // weights sum to 1.9, so the curve stays within [-1, 1].
    const double phase[3] = {2.0 * PI * rng.uniform(), 2.0 * PI * rng.uniform(), 2.0 * PI * rng.uniform()};
    for (std::size_t i = 0; i < count; ++i) {
        const double u = count > 1 ? static_cast<double>(i) / static_cast<double>(count - 1) : 0.0;
        const double curve = (det_sin(2.0 * PI * 1.3 * u + phase[0]) + 0.6 * det_sin(2.0 * PI * 3.7 * u + phase[1]) +
                              0.3 * det_sin(2.0 * PI * 9.1 * u + phase[2])) /
                             1.9;
        plan->points[i].stretch *= 1.0 + amplitude * curve;
    }
}

}  // namespace survey
