// SVG charts of the QA report: frames with round ticks, line and log
// charts, histograms and colour scales, written as text.
#include "plot/plot.h"
#include "tables/text.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>

namespace plot {

namespace {

using tables::append_format;

// Margins in pixels around the plot area, holding the title, tick labels and axis labels. A chart
// 640 wide has its plot area from x = 62 to x = 626.
constexpr int LEFT = 62, RIGHT = 14, TOP = 26, BOTTOM = 40;

// Maps data values onto pixels of the plot area.
struct Frame {
    double x_lo, x_hi, y_lo, y_hi;  // data range (log10 of it on a log axis)
    double left, right, top, bottom;
    bool log_y;
    // The least value a log axis shows. It must be above 0 there, and a linear axis does not use
    // it.
    double floor;
    // Linear, with x_lo at the left edge and x_hi at the right. The range must not be empty, which
    // callers ensure with widen; values outside it land outside the frame, as nothing is clamped.
    double px(double x) const { return left + (x - x_lo) / (x_hi - x_lo) * (right - left); }
    double py(double y) const {
        double v = y;
        // Zeros and negative values are lifted to the floor, since their logarithm is not finite.
        // Callers pass plain data values, not exponents.
        if (log_y) v = std::log10(std::max(y, floor));
        // Subtracted from the bottom because SVG's y grows downwards.
        return bottom - (v - y_lo) / (y_hi - y_lo) * (bottom - top);
    }
};

// Opens up a range of no width, which would make the frame divide by zero: 20..20 becomes 19..21,
// and 0..0 becomes -1..1.
void widen(double* lo, double* hi) {
    if (*hi > *lo) return;
    const double pad = *lo == 0.0 ? 1.0 : std::fabs(*lo) * 0.05;
    *lo -= pad;
    *hi += pad;
}

// Leaves the svg element open: the caller adds the content and the closing tag.
std::string svg_open(const Chart& chart) {
    std::string out;
    // The viewBox equals the size, so one unit in the coordinates below is one pixel until the
    // page scales the chart.
    append_format(&out, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\"",
        chart.width, chart.height, chart.width, chart.height);
    if (!chart.id.empty()) (out += " id=\"").append(escape(chart.id)).append("\"");
    out += " class=\"chart";
    if (!chart.css_class.empty()) (out += " ").append(escape(chart.css_class));
    out += "\" font-family=\"sans-serif\" font-size=\"11\">";
    append_format(&out, "<rect width=\"%d\" height=\"%d\" fill=\"#fff\"/>", chart.width, chart.height);
    if (!chart.title.empty())
        append_format(&out, "<text x=\"%d\" y=\"16\" font-size=\"13\" font-weight=\"bold\">%s</text>", LEFT,
            escape(chart.title).c_str());
    return out;
}

void axes(const Chart& chart, const Frame& f, std::string* out) {
    // x ticks
    for (double t : ticks(f.x_lo, f.x_hi, 8)) {
        // ticks allows for rounding and may give a value a hair outside the range, which would be
        // drawn beyond the frame.
        if (t < f.x_lo || t > f.x_hi) continue;
        const double x = f.px(t);
        append_format(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>", x, f.top, x, f.bottom);
        append_format(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>", x, f.bottom + 14,
            number(t).c_str());
    }
    // y ticks: powers of ten on a log axis
    std::vector<double> ys;
    if (f.log_y) {
        // One tick for each whole power in the range: y_lo = -2.3 and y_hi = 1.1 give 0.01, 0.1, 1
        // and 10. The small addition keeps a top power that rounding put just above y_hi.
        for (double e = std::ceil(f.y_lo); e <= f.y_hi + 1e-9; e += 1.0) ys.push_back(std::pow(10.0, e));
    } else {
        ys = ticks(f.y_lo, f.y_hi, 5);
    }
    for (double t : ys) {
        const double y = f.py(t);
        // Half a pixel of tolerance keeps a tick that lies on the frame's edge despite rounding.
        if (y < f.top - 0.5 || y > f.bottom + 0.5) continue;
        append_format(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#ddd\"/>", f.left, y, f.right, y);
        append_format(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%s</text>", f.left - 4, y + 4, number(t).c_str());
    }
    append_format(out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"none\" stroke=\"#444\"/>", f.left,
        f.top, f.right - f.left, f.bottom - f.top);
    if (!chart.x_label.empty())
        append_format(out, "<text x=\"%.1f\" y=\"%d\" text-anchor=\"middle\">%s</text>", (f.left + f.right) / 2,
            chart.height - 6, escape(chart.x_label).c_str());
    if (!chart.y_label.empty())
        append_format(out, "<text transform=\"translate(12 %.1f) rotate(-90)\" text-anchor=\"middle\">%s</text>",
            (f.top + f.bottom) / 2, escape(chart.y_label).c_str());
}

}  // namespace

Colour ramp(double t) {
    static const Colour stops[] = {{68, 1, 84}, {59, 82, 139}, {33, 145, 140}, {94, 201, 98}, {253, 231, 37}};
    // Written as a negation so that NaN, which fails every comparison, also takes the first colour
    // and does not reach the conversion to int.
    if (!(t > 0.0)) return stops[0];
    if (t >= 1.0) return stops[4];
    // The five stops bound four equal stretches. For t = 0.3, s is 1.2, so i is 1 and u is 0.2, a
    // fifth of the way from the second stop to the third: {54, 95, 139}. As t is below 1 here, i +
    // 1 is at most 4.
    const double s = t * 4.0;
    const int i = static_cast<int>(s);
    const double u = s - i;
    auto mix = [u](unsigned char a, unsigned char b) {
        return static_cast<unsigned char>(std::lround(a + (b - a) * u));
    };
    return Colour{mix(stops[i].r, stops[i + 1].r), mix(stops[i].g, stops[i + 1].g), mix(stops[i].b, stops[i + 1].b)};
}

std::string hex(Colour c) {
    // Room for "#", six digits and the closing null.
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", c.r, c.g, c.b);
    return text;
}

// Makes text fit for element content and for quoted attributes. It goes byte by byte, so UTF-8
// passes unchanged, and text that is already escaped would be escaped again.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string number(double value) {
    if (!std::isfinite(value)) return "-";
    char text[32];
    // The comparison also holds for negative zero, which would otherwise print as "-0". Six
    // significant digits turn 1234567 into "1.23457e+06".
    std::snprintf(text, sizeof text, "%.6g", value == 0.0 ? 0.0 : value);
    return text;
}

double round_length(double limit) {
    const double power = std::pow(10.0, std::floor(std::log10(limit)));
    for (double m : {5.0, 2.0, 1.0})
        if (m * power <= limit) return m * power;
    // Reached only when rounding leaves the power itself slightly above the limit.
    return power;
}

std::vector<double> ticks(double lo, double hi, int target) {
    if (!std::isfinite(lo) || !std::isfinite(hi)) return {};
    if (hi <= lo) return {lo};
    // The smallest round step that gives no more than about `target` ticks.
    const double wanted = (hi - lo) / std::max(target, 1);
    // round_length rounds down, which could give too many ticks, so a step short of `wanted` goes
    // up to the next round one. For 0..37 and a target of 5, wanted is 7.4, the step goes from 5
    // to 10, and the ticks are 0, 10, 20 and 30.
    double step = round_length(wanted);
    if (step < wanted * (1 - 1e-9)) {
        const double power = std::pow(10.0, std::floor(std::log10(step)));
        // m is 1, 2 or 5 apart from rounding, so the limits 1.5 and 3.5 tell the cases apart
        // without comparing for equality.
        const double m = step / power;
        step = (m < 1.5 ? 2.0 : m < 3.5 ? 5.0 : 10.0) * power;
    }
    std::vector<double> out;
    // The tolerance keeps a tick at `lo` itself when the division comes out slightly above a whole
    // number.
    const double first = std::ceil(lo / step - 1e-9);
    for (double i = first;; i += 1.0) {
        // Multiplied afresh each time, because adding the step repeatedly would pile up rounding
        // errors.
        const double v = i * step;
        if (v > hi + step * 1e-9) break;
        out.push_back(std::fabs(v) < step * 1e-9 ? 0.0 : v);
        // Also ends the loop for values so large that adding 1 to i no longer changes it.
        if (out.size() > 100) break;
    }
    return out;
}

// Without a finite value it returns false and leaves *lo and *hi alone, so callers set their
// defaults beforehand.
bool finite_range(const std::vector<double>& values, double* lo, double* hi) {
    bool any = false;
    for (double v : values) {
        if (!std::isfinite(v)) continue;
        if (!any || v < *lo) *lo = v;
        if (!any || v > *hi) *hi = v;
        any = true;
    }
    return any;
}

namespace {

// The frame of a line chart: the series' common range (the bands' too, and
// 0 with a zero line), widened and padded.
Frame chart_frame(const Chart& chart, const std::vector<Series>& series) {
    double x_lo = 0, x_hi = 1, y_lo = 0, y_hi = 1;
    bool any_x = false, any_y = false;
    for (const Series& s : series) {
        double lo = 0, hi = 0;
        if (finite_range(s.x, &lo, &hi)) {
            x_lo = any_x ? std::min(x_lo, lo) : lo;
            x_hi = any_x ? std::max(x_hi, hi) : hi;
            any_x = true;
        }
        std::vector<double> ys;
        // The logarithm is taken here with the same floor as in Frame::py, so the range and the
        // drawn points agree. NaN stays NaN and is passed over by finite_range.
        for (double y : s.y) ys.push_back(chart.log_y ? std::log10(std::max(y, chart.log_floor)) : y);
        if (finite_range(ys, &lo, &hi)) {
            y_lo = any_y ? std::min(y_lo, lo) : lo;
            y_hi = any_y ? std::max(y_hi, hi) : hi;
            any_y = true;
        }
    }
    // Bands can stretch the x range but not set it: without a finite x in the series it stays at
    // 0..1.
    for (const Band& b : chart.bands) {
        if (!any_x) break;
        x_lo = std::min(x_lo, b.x0);
        x_hi = std::max(x_hi, b.x1);
    }
    // Brings 0 into the range so that line_chart can draw its zero line inside the frame. A log
    // axis has no place for 0.
    if (chart.zero_line && !chart.log_y) {
        y_lo = std::min(y_lo, 0.0);
        y_hi = std::max(y_hi, 0.0);
    }
    // Must come before the padding, which is a share of the range and would be nothing for a
    // single value.
    widen(&x_lo, &x_hi);
    widen(&y_lo, &y_hi);
    if (!chart.log_y) {
        // Room above and below, so that curves do not touch the frame: 0..10 becomes -0.5..10.5.
        // The x range gets none.
        const double pad = (y_hi - y_lo) * 0.05;
        y_lo -= pad;
        y_hi += pad;
    } else {
        // At least one decade, so that a spectrum of zeros still shows its axis.
        y_hi = std::max(y_hi + 0.1, y_lo + 1.0);
    }
    return Frame{x_lo, x_hi, y_lo, y_hi, static_cast<double>(LEFT), static_cast<double>(chart.width - RIGHT),
                 static_cast<double>(TOP), static_cast<double>(chart.height - BOTTOM), chart.log_y,
                 chart.log_floor};
}

// One series: its markers, or its line broken at every non-finite point.
void draw_series(const Series& s, const Frame& f, std::string* out) {
    // If x and y differ in length, the surplus values are ignored.
    const std::size_t n = std::min(s.x.size(), s.y.size());
    if (s.markers) {
        *out += "<g";
        if (!s.css_class.empty()) (*out += " class=\"").append(escape(s.css_class)).append("\"");
        append_format(out, " fill=\"%s\">", s.colour.c_str());
        for (std::size_t i = 0; i < n; ++i) {
            if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
            append_format(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"%.1f\"/>", f.px(s.x[i]), f.py(s.y[i]), s.marker_radius);
        }
        *out += "</g>";
        return;
    }
    std::string d;
    // False makes the next finite point a move and not a line, so a gap in the data stays a gap:
    // finite, NaN, finite, finite gives "M", "M", "L".
    bool pen_down = false;
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) {
            pen_down = false;
            continue;
        }
        append_format(&d, "%c%.1f %.1f", pen_down ? 'L' : 'M', f.px(s.x[i]), f.py(s.y[i]));
        pen_down = true;
    }
    *out += "<path";
    if (!s.css_class.empty()) (*out += " class=\"").append(escape(s.css_class)).append("\"");
    append_format(out, " fill=\"none\" stroke=\"%s\" stroke-width=\"%.1f\"%s d=\"%s\"/>", s.colour.c_str(), s.width,
        s.dashed ? " stroke-dasharray=\"4 3\"" : "", d.c_str());
}

// The key of the labelled series, right-aligned above the frame.
void draw_key(const std::vector<Series>& series, const Frame& f, std::string* out) {
    double key_x = f.right - 6;
    // Placed from the right edge leftwards, so going through the series backwards makes the key
    // read in their order.
    for (auto it = series.rbegin(); it != series.rend(); ++it) {
        if (it->label.empty()) continue;
        // An estimated width, as the text is not measured: 6.5 pixels a byte and 22 for the sample
        // and gaps, so "mean" takes 48.
        const double w = 6.5 * static_cast<double>(it->label.size()) + 22;
        key_x -= w;
        if (it->markers)
            append_format(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2.5\" fill=\"%s\"/>", key_x + 7, f.top - 8,
                it->colour.c_str());
        else
            append_format(out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"%s\" stroke-width=\"2\"%s/>",
                key_x, f.top - 8, key_x + 14, f.top - 8, it->colour.c_str(),
                it->dashed ? " stroke-dasharray=\"4 3\"" : "");
        append_format(out, "<text x=\"%.1f\" y=\"%.1f\">%s</text>", key_x + 17, f.top - 4, escape(it->label).c_str());
    }
}

}  // namespace

// Later elements cover earlier ones in SVG, so the order is the layering: bands at the back, then
// grid, zero line, series and key.
std::string line_chart(const Chart& chart, const std::vector<Series>& series) {
    const Frame f = chart_frame(chart, series);
    std::string out = svg_open(chart);
    for (const Band& b : chart.bands)
        append_format(&out, "<rect class=\"band\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"%s\"/>",
            f.px(b.x0), f.top, std::max(f.px(b.x1) - f.px(b.x0), 1.0), f.bottom - f.top, b.colour.c_str());
    axes(chart, f, &out);
    if (chart.zero_line && !chart.log_y)
        append_format(&out, "<line x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\" stroke=\"#888\"/>", f.left, f.py(0), f.right,
            f.py(0));
    for (const Series& s : series) draw_series(s, f, &out);
    draw_key(series, f, &out);
    out += "</svg>";
    return out;
}

// Thins a series for drawing by keeping the lowest and highest point of each bucket, so a single
// spike survives where averaging or skipping points would lose it.
Series decimate(const Series& series, std::size_t buckets) {
    const std::size_t n = std::min(series.x.size(), series.y.size());
    // Each bucket can give two points, so a series no longer than that would gain nothing and is
    // returned as it is.
    if (buckets == 0 || n <= 2 * buckets) return series;
    Series out = series;
    out.x.clear();
    out.y.clear();
    for (std::size_t b = 0; b < buckets; ++b) {
        // Whole-number bounds that leave no gap and no overlap: 10 points in 3 buckets give 0..3,
        // 3..6 and 6..10, each end excluded.
        const std::size_t first = b * n / buckets, last = (b + 1) * n / buckets;
        // n is no valid index and stands for "none found yet".
        std::size_t lo = n, hi = n;
        for (std::size_t i = first; i < last; ++i) {
            if (!std::isfinite(series.y[i]) || !std::isfinite(series.x[i])) continue;
            if (lo == n || series.y[i] < series.y[lo]) lo = i;
            if (hi == n || series.y[i] > series.y[hi]) hi = i;
        }
        // A bucket without a finite point leaves one NaN, so that draw_series still breaks the
        // line there.
        if (lo == n) {
            out.x.push_back(series.x[first]);
            out.y.push_back(std::nan(""));
            continue;
        }
        // Taken in index order, so the points keep the order they had in the series. If one point
        // is both lowest and highest, it is written twice.
        for (std::size_t i : {std::min(lo, hi), std::max(lo, hi)}) {
            out.x.push_back(series.x[i]);
            out.y.push_back(series.y[i]);
        }
    }
    return out;
}

std::string histogram(const Chart& chart, const std::vector<double>& values, int bins, const std::string& colour) {
    double lo = 0, hi = 1;
    const bool any = finite_range(values, &lo, &hi);
    widen(&lo, &hi);
    bins = std::max(bins, 1);
    std::vector<long> count(static_cast<std::size_t>(bins), 0);
    if (any) {
        for (double v : values) {
            if (!std::isfinite(v)) continue;
            // With 0..10 in 5 bins, 4 falls into bin 2. The highest value works out as 5, one past
            // the end, and the clamp puts it into the last bin.
            int b = static_cast<int>((v - lo) / (hi - lo) * bins);
            b = std::clamp(b, 0, bins - 1);
            ++count[static_cast<std::size_t>(b)];
        }
    }
    // At least 1, so that a histogram without values still has a y range to divide by.
    const long top = std::max(1L, *std::max_element(count.begin(), count.end()));
    const Frame f{lo, hi, 0.0, top * 1.05, static_cast<double>(LEFT), static_cast<double>(chart.width - RIGHT),
                  static_cast<double>(TOP), static_cast<double>(chart.height - BOTTOM), false, 0.0};
    std::string out = svg_open(chart);
    axes(chart, f, &out);
    append_format(&out, "<g class=\"bars\" fill=\"%s\">", colour.c_str());
    const double width = (hi - lo) / bins;
    for (int b = 0; b < bins; ++b) {
        const double x0 = f.px(lo + b * width), x1 = f.px(lo + (b + 1) * width);
        const double y = f.py(static_cast<double>(count[static_cast<std::size_t>(b)]));
        // Bars are half a pixel narrower than their bin to leave a gap, but at least half a pixel
        // wide so that many bins stay visible. Browsers show the title element as a tooltip.
        append_format(&out, "<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"><title>%s .. %s: %ld</title></rect>",
            x0, y, std::max(x1 - x0 - 0.5, 0.5), f.bottom - y, number(lo + b * width).c_str(),
            number(lo + (b + 1) * width).c_str(), count[static_cast<std::size_t>(b)]);
    }
    out += "</g></svg>";
    return out;
}

// Returns a group and not a whole svg, so the caller must place it inside one; (x, y) becomes the
// origin of everything drawn below.
std::string colour_scale(double lo, double hi, const std::string& label, double x, double y, double width) {
    std::string out;
    append_format(&out, "<g class=\"colour-scale\" font-family=\"sans-serif\" font-size=\"11\" transform=\"translate(%.1f %.1f)\">",
        x, y);
    const int steps = 32;
    // Each strip takes the ramp's colour at its middle, the first at 0.5 / 32. The extra 0.3 of
    // width makes neighbours overlap, so no hairlines show between them.
    for (int i = 0; i < steps; ++i)
        append_format(&out, "<rect x=\"%.2f\" y=\"14\" width=\"%.2f\" height=\"10\" fill=\"%s\"/>", width * i / steps,
            width / steps + 0.3, hex(ramp((i + 0.5) / steps)).c_str());
    append_format(&out, "<rect x=\"0\" y=\"14\" width=\"%.1f\" height=\"10\" fill=\"none\" stroke=\"#444\"/>", width);
    append_format(&out, "<text class=\"scale-label\" x=\"0\" y=\"10\">%s</text>", escape(label).c_str());
    // Widened copies, so that equal ends do not divide by zero when the ticks are placed.
    double a = lo, b = hi;
    widen(&a, &b);
    for (double t : ticks(a, b, 5)) {
        if (t < a || t > b) continue;
        const double px = (t - a) / (b - a) * width;
        append_format(&out, "<line x1=\"%.1f\" y1=\"24\" x2=\"%.1f\" y2=\"28\" stroke=\"#444\"/>", px, px);
        append_format(&out, "<text x=\"%.1f\" y=\"39\" text-anchor=\"middle\">%s</text>", px, number(t).c_str());
    }
    out += "</g>";
    return out;
}

}  // namespace plot
