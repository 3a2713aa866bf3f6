// Small SVG charts for self-contained reports: line charts (linear or
// logarithmic), histograms, a colour scale and the helpers they share.
//
// Every function returns SVG text; nothing is read or written here, so the
// charts of a page can be drawn on any number of threads.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace plot {

struct Colour {
    unsigned char r, g, b;
};

// A perceptually even colour ramp from dark blue (0) over green to yellow (1);
// values outside 0..1 take the end colours.
Colour ramp(double t);
// "#rrggbb".
std::string hex(Colour colour);

// Text made safe for SVG and HTML content and attribute values.
std::string escape(std::string_view text);

// "%.6g" of a value, "-" when it is not finite: labels and tooltips.
std::string number(double value);

// Round tick values (1, 2 or 5 times a power of ten apart) covering lo..hi,
// about `target` of them; a single value when lo == hi.
std::vector<double> ticks(double lo, double hi, int target);

// The largest 1, 2 or 5 times a power of ten not above `limit` (> 0).
double round_length(double limit);

// The smallest and largest finite value; false when there is none.
bool finite_range(const std::vector<double>& values, double* lo, double* hi);

struct Series {
    std::vector<double> x;
    std::vector<double> y;
    std::string colour = "#1f77b4";
    std::string label;        // shown in the chart's key when not empty
    std::string css_class;    // class of the path, for checks in the page
    double width = 1.2;
    bool dashed = false;
    bool markers = false;     // a dot at every point instead of a line
    double marker_radius = 1.6;
};

// A shaded stretch of the x axis (a region of interest, for example).
struct Band {
    double x0, x1;
    std::string colour = "#f2d78a";
};

struct Chart {
    int width = 640;
    int height = 220;
    std::string title;
    std::string x_label;
    std::string y_label;
    bool log_y = false;          // positive values only; smaller ones sit on the floor
    double log_floor = 0.5;      // the lowest value shown on a logarithmic axis
    bool zero_line = false;      // a horizontal line at y = 0
    std::vector<Band> bands;
    std::string id;              // id of the svg element, when not empty
    std::string css_class;
};

// A chart of the series over their common x range; non-finite points break
// the lines. Returns an <svg> element.
std::string line_chart(const Chart& chart, const std::vector<Series>& series);

// A long series cut to at most 2 x `buckets` points: the lowest and highest
// finite value of each run of consecutive points, in their order, so that
// every excursion stays visible; a run without a finite value breaks the
// line. A series of at most 2 x `buckets` points is returned as it is.
Series decimate(const Series& series, std::size_t buckets);

// A histogram of the finite values in `bins` equal bins over their range;
// `unit` labels the x axis.
std::string histogram(const Chart& chart, const std::vector<double>& values, int bins, const std::string& colour);

// A horizontal colour scale from lo to hi with round ticks and its label
// (quantity and unit), `width` x 46 pixels, placed at x, y inside an svg.
std::string colour_scale(double lo, double hi, const std::string& label, double x, double y, double width);

}  // namespace plot
