// The points of a details table in a projected CRS: positions through PROJ,
// the components and the dose rate found by their column names.
#include <GeographicLib/UTMUPS.hpp>
#include <proj.h>

#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "grid/grid.h"
#include "scan/scan.h"

namespace grid {

namespace {

// A missing cell and a position that cannot be projected are both held as NaN, so std::isfinite is
// the one test needed for either.
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// compare() looks at no more characters than s has, so an s shorter than the prefix gives false
// without a length check.
bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// The column of a component's activity: `label`_unit (defined fit) or
// `label`_ml_unit (Poisson), never a deviation or count rate. -1 for none.
int component_column(const std::vector<survey_export::Column>& columns, const std::string& label, Fit fit,
                     std::string* unit) {
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const std::string& name = columns[i].name;
        // The underscore belongs to the match, so the label "U" cannot take a column of some
        // longer label. The first column in table order that passes the tests below wins.
        if (columns[i].type != survey_export::FieldType::Real || !starts_with(name, label + "_")) continue;
        std::string rest = name.substr(label.size() + 1);
        if (fit == Fit::Poisson) {
            if (!starts_with(rest, "ml_")) continue;
            rest = rest.substr(3);
        } else if (starts_with(rest, "ml_")) {
            continue;
        }
        // What is left after the label (and "ml_") is the unit: K_pct gives "%" and U_ppm gives
        // "ppm", while K_sd_pct and K_cpm are passed over.
        if (rest.empty() || starts_with(rest, "sd_") || rest == "cpm") continue;
        *unit = rest == "pct" ? "%" : rest;
        return static_cast<int>(i);
    }
    return -1;
}

int column_named(const std::vector<survey_export::Column>& columns, const char* name) {
    for (std::size_t i = 0; i < columns.size(); ++i)
        if (columns[i].name == name) return static_cast<int>(i);
    return -1;
}

// A real cell as the table reader accepted it; NaN when empty.
double cell_value(const std::string& text) {
    if (text.empty()) return NaN;
    return std::strtod(text.c_str(), nullptr);
}

}  // namespace

// Takes the standard zone at the mean of the usable positions, or returns 0 when there is none. A
// mean of latitude 60 and longitude 25 falls in zone 35 and gives 32635; the same zone south of
// the equator gives 32735.
int survey_utm_epsg(const std::vector<double>& longitude, const std::vector<double>& latitude) {
    double lat_sum = 0, lon_sum = 0;
    std::size_t used = 0;
    for (std::size_t i = 0; i < longitude.size() && i < latitude.size(); ++i) {
        if (!std::isfinite(longitude[i]) || !std::isfinite(latitude[i]) || std::fabs(latitude[i]) > 90 ||
            std::fabs(longitude[i]) > 360)
            continue;
        lat_sum += latitude[i];
        lon_sum += longitude[i];
        ++used;
    }
    if (used == 0) return 0;
    const double lat0 = lat_sum / used;
    // fmod keeps the sign, so the result lies between -360 and 360 and one shift either way brings
    // it into -180 to 180: a mean of 190 becomes -170.
    double lon0 = std::fmod(lon_sum / used, 360.0);
    if (lon0 >= 180) lon0 -= 360;
    if (lon0 < -180) lon0 += 360;
    const int zone = GeographicLib::UTMUPS::StandardZone(lat0, lon0);
    const bool north = lat0 >= 0;
    // Near the poles there is no UTM zone number to add to a base code, so the two polar
    // stereographic CRSs are chosen by hemisphere.
    if (zone == GeographicLib::UTMUPS::UPS) return north ? 32661 : 32761;
    return (north ? 32600 : 32700) + zone;
}

// Fills x and y to the length of the shorter input, index for index, with NaN where a point has no
// projected position. Such points do not fail the call: -1 is kept for a CRS or transformation
// that cannot be used, so the caller must look for NaN itself.
int project_lonlat(int epsg, const std::vector<double>& longitude, const std::vector<double>& latitude,
                   std::vector<double>* x, std::vector<double>* y, std::string* crs_name, std::string* error) {
    PJ_CONTEXT* ctx = proj_context_create();
    if (ctx == nullptr) {
        *error = "PROJ cannot start";
        return -1;
    }
    proj_log_level(ctx, PJ_LOG_NONE);
    const std::string target = "EPSG:" + std::to_string(epsg);
    int status = -1;
    PJ* crs = proj_create(ctx, target.c_str());
    PJ* cs = crs != nullptr ? proj_crs_get_coordinate_system(ctx, crs) : nullptr;
    PJ* raw = nullptr;
    PJ* transform = nullptr;
    if (crs == nullptr) {
        *error = target + " is not a CRS PROJ knows";
    } else if (proj_get_type(crs) != PJ_TYPE_PROJECTED_CRS || cs == nullptr) {
        *error = target + " is not a projected CRS (cells are in metres)";
    } else {
        // The factor converts an axis unit to metres, so a CRS in feet (0.3048) is turned down
        // here; cell sizes and distances are used as metres without conversion.
        bool metres = proj_cs_get_axis_count(ctx, cs) >= 2;
        for (int axis = 0; metres && axis < 2; ++axis) {
            double factor = 0;
            metres = proj_cs_get_axis_info(ctx, cs, axis, nullptr, nullptr, nullptr, &factor, nullptr, nullptr,
                                           nullptr) != 0 &&
                     factor == 1.0;
        }
        // EPSG:4326 is defined with latitude first. Normalizing puts longitude first on the input
        // and easting first on the output, which the proj_coord call and the reading of c.xy below
        // depend on.
        if (!metres) {
            *error = target + " does not have metre axes";
        } else if ((raw = proj_create_crs_to_crs(ctx, "EPSG:4326", target.c_str(), nullptr)) == nullptr ||
                   (transform = proj_normalize_for_visualization(ctx, raw)) == nullptr) {
            *error = "PROJ cannot transform EPSG:4326 to " + target;
        } else {
            if (crs_name != nullptr) {
                const char* name = proj_get_name(crs);
                *crs_name = name != nullptr ? name : target;
            }
            const std::size_t n = std::min(longitude.size(), latitude.size());
            x->assign(n, NaN);
            y->assign(n, NaN);
            for (std::size_t i = 0; i < n; ++i) {
                if (!std::isfinite(longitude[i]) || !std::isfinite(latitude[i]) || std::fabs(latitude[i]) > 90)
                    continue;
                PJ_COORD c = proj_coord(longitude[i], latitude[i], 0, 0);
                c = proj_trans(transform, PJ_FWD, c);
                // PROJ reports a failed point with infinite coordinates; the NaN from assign()
                // then stays in place.
                if (std::isfinite(c.xy.x) && std::isfinite(c.xy.y)) {
                    (*x)[i] = c.xy.x;
                    (*y)[i] = c.xy.y;
                }
            }
            status = 0;
        }
    }
    // Each way through the branches above ends here. proj_destroy accepts null, so objects that
    // were never made need no test; the context goes last because the others were created in it.
    proj_destroy(transform);
    proj_destroy(raw);
    proj_destroy(cs);
    proj_destroy(crs);
    proj_context_destroy(ctx);
    return status;
}

// Finds the columns, reads the rows, projects the positions and then closes the gaps, so that x, y
// and each value array share one index. The count without_position is added to and not reset, so
// points should come in fresh.
int read_points(survey_export::DetailsReader* reader, Fit fit, int epsg, SurveyPoints* points,
                std::string* error) {
    static const char* const labels[3] = {"K", "U", "Th"};
    // The loops from 0 to DOSE read each slot, so DOSE has to come directly after the three
    // labelled components.
    int column[DOSE + 1];
    for (int c = 0; c < 3; ++c) {
        column[c] = component_column(reader->columns, labels[c], fit, &points->unit[c]);
        if (column[c] < 0) {
            *error = std::string("has no column of the ") + (fit == Fit::Poisson ? "Poisson fit's " : "") +
                     labels[c] + " activity (" + labels[c] + (fit == Fit::Poisson ? "_ml_" : "_") + "unit)";
            return -1;
        }
    }
    column[DOSE] = column_named(reader->columns, "dose_rate_nGy_h");
    if (column[DOSE] < 0) {
        *error = "has no column dose_rate_nGy_h";
        return -1;
    }
    points->unit[DOSE] = "nGy/h";
    for (int q = 0; q <= DOSE; ++q) points->column[q] = reader->columns[column[q]].name;
    points->fit = fit;

    std::vector<double> lon, lat;
    std::vector<double> value[DOSE + 1];
    std::vector<std::string> fields;
    std::size_t rows = 0;
    for (;;) {
        const int got = survey_export::next_row(reader, &fields, error);
        if (got < 0) return -1;
        if (got == 0) break;
        ++rows;
        const double lo = cell_value(fields[reader->longitude]), la = cell_value(fields[reader->latitude]);
        // Only a bad position drops a row. An empty activity or dose cell is kept as NaN, since
        // the point's other quantities can still be used.
        if (!std::isfinite(lo) || !std::isfinite(la) || std::fabs(la) > 90) {
            ++points->without_position;
            continue;
        }
        lon.push_back(lo);
        lat.push_back(la);
        for (int q = 0; q <= DOSE; ++q) value[q].push_back(cell_value(fields[column[q]]));
    }
    points->rows = rows;
    if (lon.empty()) {
        *error = "has no point with a finite position";
        return -1;
    }
    points->epsg = epsg != 0 ? epsg : survey_utm_epsg(lon, lat);
    if (project_lonlat(points->epsg, lon, lat, &points->x, &points->y, &points->crs_name, error) != 0) return -1;
    // A position PROJ cannot carry into the CRS (far outside its area) is
    // left out like one without a position.
    std::size_t kept = 0;
    // Compacts in place: kept never passes i, so no unread element is overwritten. With three
    // points and the second one unusable, the third moves to index 1 and the arrays are cut to
    // two.
    for (std::size_t i = 0; i < points->x.size(); ++i) {
        if (!std::isfinite(points->x[i]) || !std::isfinite(points->y[i])) {
            ++points->without_position;
            continue;
        }
        points->x[kept] = points->x[i];
        points->y[kept] = points->y[i];
        for (int q = 0; q <= DOSE; ++q) value[q][kept] = value[q][i];
        ++kept;
    }
    points->x.resize(kept);
    points->y.resize(kept);
    for (int q = 0; q <= DOSE; ++q) {
        value[q].resize(kept);
        points->value[q] = std::move(value[q]);
    }
    if (kept == 0) {
        *error = "has no position that EPSG:" + std::to_string(points->epsg) + " can hold";
        return -1;
    }
    return 0;
}

}  // namespace grid
