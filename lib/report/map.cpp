// The survey map: the points in the UTM zone of the survey's centre, coloured
// by one quantity, with its colour scale, a scale bar, a north arrow and the
// flagged points marked.
#include <GeographicLib/UTMUPS.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>

#include "plot/plot.h"
#include "report/report_page.h"

namespace report {

namespace {

constexpr int MAP_WIDTH = 760, MAP_HEIGHT = 560;
constexpr int FRAME_LEFT = 20, FRAME_TOP = 20, FRAME_RIGHT = 20, FRAME_BOTTOM = 80;

std::string format(const char* f, double a, double b) {
    char text[96];
    std::snprintf(text, sizeof text, f, a, b);
    return text;
}

}  // namespace

std::size_t map_stride(std::size_t points) { return points <= MAX_MAP_MARKS ? 1 : (points + MAX_MAP_MARKS - 1) / MAX_MAP_MARKS; }

int project_points(const Survey& survey, Projection* projection, std::string* error) {
    double lat_sum = 0, lon_sum = 0;
    int used = 0;
    for (const Point& p : survey.points) {
        if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude) || std::fabs(p.latitude) > 90 ||
            std::fabs(p.longitude) > 360)
            continue;
        lat_sum += p.latitude;
        lon_sum += p.longitude;
        ++used;
    }
    projection->x.assign(survey.points.size(), std::nan(""));
    projection->y.assign(survey.points.size(), std::nan(""));
    if (used == 0) {
        projection->zone_text = "no positions";
        return 0;
    }
    const double lat0 = lat_sum / used, lon0 = lon_sum / used;
    try {
        const int zone = GeographicLib::UTMUPS::StandardZone(lat0, lon0);
        bool north = lat0 >= 0;
        double x0, y0, gamma, k;
        GeographicLib::UTMUPS::Forward(lat0, lon0, projection->zone, north, x0, y0, gamma, k, zone);
        projection->convergence_deg = gamma;
        projection->zone_text = zone == GeographicLib::UTMUPS::UPS
                                    ? std::string(north ? "UPS north" : "UPS south")
                                    : "UTM zone " + std::to_string(zone) + (north ? "N" : "S");
        for (std::size_t i = 0; i < survey.points.size(); ++i) {
            const Point& p = survey.points[i];
            if (!std::isfinite(p.latitude) || !std::isfinite(p.longitude) || std::fabs(p.latitude) > 90 ||
                std::fabs(p.longitude) > 360)
                continue;
            int z;
            bool n;
            double x, y, g, s;
            GeographicLib::UTMUPS::Forward(p.latitude, p.longitude, z, n, x, y, g, s, zone);
            // One false northing for the whole map, also across the equator.
            if (zone != GeographicLib::UTMUPS::UPS && n != north) y += north ? -10000000.0 : 10000000.0;
            projection->x[i] = x;
            projection->y[i] = y;
        }
    } catch (const std::exception& e) {
        *error = std::string("the survey positions cannot be projected: ") + e.what();
        return ERROR_EXIT;
    }
    return 0;
}

namespace {

// The map's frame: one scale for both axes, in metres per pixel, centred on
// the points' extent.
struct MapFrame {
    double inner_w, inner_h;
    double m_per_px;
    double cx, cy;
    double px(double x) const { return FRAME_LEFT + inner_w / 2 + (x - cx) / m_per_px; }
    double py(double y) const { return FRAME_TOP + inner_h / 2 - (y - cy) / m_per_px; }
};

MapFrame map_frame(const Projection& projection) {
    double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;
    plot::finite_range(projection.x, &x_lo, &x_hi);
    plot::finite_range(projection.y, &y_lo, &y_hi);
    double span = std::max({x_hi - x_lo, y_hi - y_lo, 10.0});
    MapFrame frame{};
    frame.inner_w = MAP_WIDTH - FRAME_LEFT - FRAME_RIGHT;
    frame.inner_h = MAP_HEIGHT - FRAME_TOP - FRAME_BOTTOM;
    const double scale = std::max((x_hi - x_lo) / (frame.inner_w - 20), (y_hi - y_lo) / (frame.inner_h - 20));
    frame.m_per_px = scale > 0 ? scale : span / (frame.inner_w - 20);
    frame.cx = (x_lo + x_hi) / 2;
    frame.cy = (y_lo + y_hi) / 2;
    return frame;
}

// The route, thin, in run-list order.
std::string route_path(const Projection& projection, const MapFrame& frame, std::size_t stride) {
    std::string d;
    bool pen = false;
    for (std::size_t i = 0; i < projection.x.size(); i += stride) {
        if (!std::isfinite(projection.x[i])) {
            pen = false;
            continue;
        }
        d += pen ? 'L' : 'M';
        d += format("%.1f %.1f", frame.px(projection.x[i]), frame.py(projection.y[i]));
        pen = true;
    }
    return "<path class=\"route\" fill=\"none\" stroke=\"#bbb\" stroke-width=\"0.7\" d=\"" + d + "\"/>";
}

// The value range of the layer's colours.
struct ValueRange {
    bool any;
    double lo, hi, span;
};

// Points; the flagged ones on top with a red ring, linked to their panel.
std::string point_marks(const Survey& survey, const Projection& projection, const MapLayer& layer,
                        const std::vector<int>& panel_of, const MapFrame& frame, const ValueRange& values,
                        const std::function<bool(std::size_t)>& drawn) {
    std::string out, flagged_marks;
    char buffer[512];
    for (int pass = 0; pass < 2; ++pass) {
        for (std::size_t i = 0; i < survey.points.size(); ++i) {
            const bool flagged = layer.flagged[i] != 0;
            if ((pass == 1) != flagged || !drawn(i)) continue;
            const Point& p = survey.points[i];
            const double x = std::isfinite(projection.x[i]) ? frame.px(projection.x[i]) : FRAME_LEFT + 6.0;
            const double y = std::isfinite(projection.y[i]) ? frame.py(projection.y[i]) : FRAME_TOP + 6.0;
            const double v = layer.value[i];
            const std::string fill = std::isfinite(v) && values.any
                                         ? plot::hex(plot::ramp((v - values.lo) / values.span))
                                         : std::string("#999");
            std::string mark;
            if (flagged && panel_of[i] >= 0) mark.append("<a href=\"#spectrum-").append(std::to_string(i + 1)).append("\">");
            std::snprintf(buffer, sizeof buffer,
                          "<circle class=\"point%s\" cx=\"%.1f\" cy=\"%.1f\" r=\"%s\" fill=\"%s\"%s><title>",
                          flagged ? " flagged" : "", x, y, flagged ? "4.2" : "3.4", fill.c_str(),
                          flagged ? " stroke=\"#d00\" stroke-width=\"1.8\"" : "");
            // The name is of any length: never through the fixed buffer.
            mark.append(buffer).append(plot::escape(p.name)).append(": ").append(plot::number(v));
            mark.append(" ").append(plot::escape(layer.unit)).append("</title></circle>");
            if (flagged && panel_of[i] >= 0) mark += "</a>";
            (flagged ? flagged_marks : out) += mark;
        }
    }
    return out + flagged_marks;
}

// The colour scale with the quantity and its unit, and the key of the marks.
std::string map_legend(const MapLayer& layer, const ValueRange& values) {
    std::string label = layer.label;
    if (!layer.unit.empty()) label.append(" [").append(layer.unit).append("]");
    std::string out = plot::colour_scale(values.lo, values.hi, label, FRAME_LEFT + 10, MAP_HEIGHT - FRAME_BOTTOM + 14, 300);
    char buffer[512];
    std::snprintf(buffer, sizeof buffer,
                  "<g class=\"flag-key\"><circle cx=\"%d\" cy=\"%d\" r=\"4.2\" fill=\"#fff\" stroke=\"#d00\" "
                  "stroke-width=\"1.8\"/><text x=\"%d\" y=\"%d\">flagged point</text>"
                  "<circle cx=\"%d\" cy=\"%d\" r=\"3.4\" fill=\"#999\"/><text x=\"%d\" y=\"%d\">no value</text></g>",
                  FRAME_LEFT + 340, MAP_HEIGHT - FRAME_BOTTOM + 30, FRAME_LEFT + 350, MAP_HEIGHT - FRAME_BOTTOM + 34,
                  FRAME_LEFT + 340, MAP_HEIGHT - FRAME_BOTTOM + 50, FRAME_LEFT + 350, MAP_HEIGHT - FRAME_BOTTOM + 54);
    return out + buffer;
}

// The scale bar (a round length of about a quarter of the frame), the north
// arrow (true north, turned from grid north by the convergence) and the
// projection's note.
std::string map_furniture(const Projection& projection, const MapFrame& frame) {
    std::string out;
    char buffer[512];
    const double bar_m = plot::round_length(frame.inner_w * frame.m_per_px / 4);
    const double bar_px = bar_m / frame.m_per_px;
    const double bx = MAP_WIDTH - FRAME_RIGHT - 20 - bar_px, by = MAP_HEIGHT - FRAME_BOTTOM - 16;
    const std::string bar_text = bar_m >= 1000 ? plot::number(bar_m / 1000) + " km" : plot::number(bar_m) + " m";
    std::snprintf(buffer, sizeof buffer,
                  "<g class=\"scale-bar\"><rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"5\" fill=\"#222\"/>"
                  "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"5\" fill=\"#fff\" stroke=\"#222\"/>"
                  "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text></g>",
                  bx, by, bar_px / 2, bx + bar_px / 2, by, bar_px / 2, bx + bar_px / 2, by - 4, bar_text.c_str());
    out += buffer;
    const double ax = MAP_WIDTH - FRAME_RIGHT - 30, ay = FRAME_TOP + 36;
    std::snprintf(buffer, sizeof buffer,
                  "<g class=\"north-arrow\" transform=\"translate(%.1f %.1f) rotate(%.3f)\"><path d=\"M0 -22 L8 8 L0 2 "
                  "L-8 8 Z\" fill=\"#222\"/><text x=\"0\" y=\"22\" text-anchor=\"middle\" font-weight=\"bold\">N</text>"
                  "</g>",
                  ax, ay, -projection.convergence_deg);
    out += buffer;
    std::snprintf(buffer, sizeof buffer, "<text x=\"%d\" y=\"%.0f\" fill=\"#555\">%s, metres; north arrow: true north</text>",
                  FRAME_LEFT + 6, FRAME_TOP + frame.inner_h - 6, plot::escape(projection.zone_text).c_str());
    out += buffer;
    return out;
}

}  // namespace

std::string survey_map(const Survey& survey, const Projection& projection, const MapLayer& layer,
                       const std::vector<int>& panel_of) {
    const MapFrame frame = map_frame(projection);
    ValueRange values{false, 0, 1, 1};
    values.any = plot::finite_range(layer.value, &values.lo, &values.hi);
    values.span = values.hi > values.lo ? values.hi - values.lo : 1.0;

    // A large survey shows every stride-th point and every flagged one, so
    // that the page stays small enough for a browser.
    const std::size_t stride = map_stride(survey.points.size());
    const std::function<bool(std::size_t)> drawn = [&](std::size_t i) {
        return i % stride == 0 || layer.flagged[i] != 0;
    };
    std::size_t marks = 0;
    for (std::size_t i = 0; i < survey.points.size(); ++i) marks += drawn(i);
    std::string out;
    char buffer[512];
    out.append("<svg xmlns=\"http://www.w3.org/2000/svg\" class=\"map\" data-quantity=\"")
        .append(plot::escape(layer.key))
        .append("\"");
    std::snprintf(buffer, sizeof buffer,
                  " data-points=\"%zu\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" font-family=\"sans-serif\" "
                  "font-size=\"11\">",
                  marks, MAP_WIDTH, MAP_HEIGHT, MAP_WIDTH, MAP_HEIGHT);
    out += buffer;
    std::snprintf(buffer, sizeof buffer,
                  "<rect x=\"%d\" y=\"%d\" width=\"%.0f\" height=\"%.0f\" fill=\"#f7f7f2\" stroke=\"#444\"/>",
                  FRAME_LEFT, FRAME_TOP, frame.inner_w, frame.inner_h);
    out += buffer;
    out += route_path(projection, frame, stride);
    out += point_marks(survey, projection, layer, panel_of, frame, values, drawn);
    out += map_legend(layer, values);
    out += map_furniture(projection, frame);
    out += "</svg>";
    return out;
}

}  // namespace report
