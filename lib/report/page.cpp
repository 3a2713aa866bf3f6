// The report page: summary, map, route figures, histograms, flagged points
// and spectrum panels, in one HTML file with everything inline.
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "cli/cli.h"
#include "plot/plot.h"
#include "report/report_page.h"
#include "scan/scan.h"
#include "scan/utf8.h"
#include "survey_export/survey_export.h"
#include "tables/text.h"

namespace report {

namespace {

// Indexed by component number, with no bounds check in route_section, so component_count has to
// stay within MAX_COMPONENTS. A component's histogram and its curve in the spectrum panels take
// the same entry and so share a colour.
const char* const COMPONENT_COLOURS[MAX_COMPONENTS] = {"#1f77b4", "#2ca02c", "#9467bd",
                                                       "#8c564b", "#e377c2", "#17becf"};
// Caps two things: the rows of the flagged table, and the red dots on each route chart.
constexpr std::size_t MAX_TABLE_ROWS = 2000;
// A route chart is 700 pixels wide: more points than this add only bytes.
constexpr std::size_t ROUTE_BUCKETS = 2000;

// The format must hold exactly one conversion for a double. NaN and the infinities come out as
// "-", so callers can pass the NAN of a failed fit straight in and get a readable table cell.
std::string fmt(const char* format, double v) {
    if (!std::isfinite(v)) return "-";
    // The largest double has 309 digits before the decimal point in %f; with sign, point and the
    // few decimals used here it still fits.
    char text[400];  // room for any double in %f
    std::snprintf(text, sizeof text, format, v);
    return text;
}

// An empty path stays empty, so write_report can resolve an option that was not given and still
// test it with empty(). The result is only joined, not normalised: "../a" in /data/x becomes
// "/data/x/../a". If the working folder cannot be told, the path comes back as given.
std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    // With a null buffer getcwd allocates one of the needed length, which the caller has to free;
    // a fixed buffer would put a limit on the depth of the folder.
    char* cwd = getcwd(nullptr, 0);
    if (cwd == nullptr) return path;
    std::string out = std::string(cwd) + "/" + path;
    std::free(cwd);
    return out;
}

// True for whatever is there and is not a folder, with links followed. It does not say that the
// file can be read, so the reader that opens it still has to report its own failure.
bool exists(const std::string& path) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// An empty result stands for an unreadable file as well as for an empty first line; callers treat
// both as "nothing to show".
std::string first_line(const std::string& path) {
    scan::TextInput text;
    if (!scan::load_text_file(path, &text)) return "";
    // Without a newline find gives npos, and substr(0, npos) takes the whole text, so a one-line
    // file with no line end works too.
    const std::size_t end = text.text.find('\n');
    std::string line = text.text.substr(0, end);
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    return line;
}

// lo, hi and mean mean something only when count is above 0; with count 0 they stay at 0 and
// summary_section prints "-" in their place.
struct Stats {
    int count = 0;
    double lo = 0, hi = 0, mean = 0;
};

// Skips NaN and infinite values, which is how failed fits drop out. The first finite value sets
// both lo and hi, so the zeros they start with do not enter the range: {NaN, 3, 1} gives count 2,
// lo 1, hi 3, mean 2.
Stats stats_of(const std::vector<double>& v) {
    Stats s;
    double sum = 0;
    for (double x : v) {
        if (!std::isfinite(x)) continue;
        if (s.count == 0 || x < s.lo) s.lo = x;
        if (s.count == 0 || x > s.hi) s.hi = x;
        sum += x;
        ++s.count;
    }
    if (s.count > 0) s.mean = sum / s.count;
    return s;
}

// U and Th are measured through their daughters' lines: equivalent
// concentrations, eU and eTh.
std::string equivalent(const std::string& label) { return label == "U" || label == "Th" ? "e" + label : label; }

// The components' labels as the report shows them.
std::vector<std::string> shown_names(const Survey& survey) {
    std::vector<std::string> names;
    for (const std::string& name : survey.names) names.push_back(equivalent(name));
    return names;
}

// One column of results over the whole survey. value has one entry per point in run-list order, so
// value[i] belongs to survey.points[i]. key ties together the selector's option, the map layer,
// the grid band and the chart ids; format is the printf format of the summary's statistics.
struct Quantity {
    std::string key, label, unit, format;
    std::vector<double> value;
};

// The order is relied on elsewhere: entry k is component k, which the histograms in route_section
// index directly, and the first entry is the map shown at first. Dose rate, gain and qfit follow,
// so the list is not empty even for a survey without components.
std::vector<Quantity> quantities(const Survey& survey) {
    std::vector<Quantity> q;
    const int n = survey.component_count;
    for (int k = 0; k < n; ++k) {
        Quantity c{survey.names[static_cast<std::size_t>(k)], equivalent(survey.names[static_cast<std::size_t>(k)]),
                   survey.units[static_cast<std::size_t>(k)], "%.2f", {}};
        // A failed fit puts in NaN instead of leaving the point out; dropping it would shift the
        // later values onto the wrong points.
        for (const Point& p : survey.points) c.value.push_back(p.fit_failed ? std::nan("") : p.activity[k]);
        q.push_back(std::move(c));
    }
    Quantity dose{"dose", "dose rate", "nGy/h", "%.2f", {}}, gain{"gain", "gain", "", "%.4f", {}},
        qfit{"qfit", "qfit", "", "%.2f", {}};
    // The dose rate is passed on as it stands even for a failed fit, whereas gain and qfit are
    // products of the fit and are blanked with it.
    for (const Point& p : survey.points) {
        dose.value.push_back(p.dose_rate);
        gain.value.push_back(p.fit_failed ? std::nan("") : p.gain);
        qfit.value.push_back(p.fit_failed ? std::nan("") : p.qfit);
    }
    q.push_back(std::move(dose));
    q.push_back(std::move(gain));
    q.push_back(std::move(qfit));
    return q;
}

// The points that get a spectrum panel: the first flagged ones, then a few
// unflagged ones at the low, middle and high dose rates of the survey.
std::vector<std::size_t> panel_points(const Survey& survey, const Options& options, std::vector<int>* panel_of,
                                      std::size_t* flagged_total) {
    // Holds indices into survey.points, the flagged points first and the typical ones behind them.
    // Its order is the order of the panels on the page.
    std::vector<std::size_t> chosen;
    // calm takes the unflagged points with a finite dose rate, which the sort below needs: NaN
    // would break the strict ordering std::sort demands. only_not_detected takes the points whose
    // sole flags are components below the detection limit.
    std::vector<std::size_t> calm, only_not_detected;
    *flagged_total = 0;
    // A negative option counts as 0; cast to size_t unchecked it would turn into a huge limit.
    const std::size_t most = static_cast<std::size_t>(std::max(options.max_flagged_panels, 0));
    for (std::size_t i = 0; i < survey.points.size(); ++i) {
        const Point& p = survey.points[i];
        if (is_flagged(p, survey.component_count)) {
            ++*flagged_total;
            // A component below its detection limit is common on quiet
            // ground: such points get the panels other flags leave over.
            Point other = p;
            // The flags are cleared on a copy, and is_flagged is asked again: if it still says
            // yes, the point has some other flag and goes first in line. The survey's own point
            // keeps its flags for the table and the tooltips.
            for (bool& nd : other.not_detected) nd = false;
            if (is_flagged(other, survey.component_count)) {
                if (chosen.size() < most) chosen.push_back(i);
            } else if (only_not_detected.size() < most) {
                only_not_detected.push_back(i);
            }
        } else if (std::isfinite(p.dose_rate)) {
            calm.push_back(i);
        }
    }
    // Fills the places left over. With a limit of 5, three points with other flags and four that
    // are only not detected, the first two of those four get a panel.
    for (std::size_t i : only_not_detected)
        if (chosen.size() < most) chosen.push_back(i);
    // The two groups were appended one after the other; sorting the indices puts the flagged
    // panels back into run-list order. The typical points are added after this and stay behind
    // them, from low to high dose rate.
    std::sort(chosen.begin(), chosen.end());
    std::sort(calm.begin(), calm.end(),
              [&](std::size_t a, std::size_t b) { return survey.points[a].dose_rate < survey.points[b].dose_rate; });
    // No more typical points than there are calm ones. With zero or a negative option the loop
    // does not run, so calm is not indexed when it is empty.
    const int typical = std::min<int>(options.typical_points, static_cast<int>(calm.size()));
    for (int t = 0; t < typical; ++t) {
        // Spreads the picks evenly from the 10 % to the 90 % quantile, leaving out the extremes; a
        // single pick takes the median, which also avoids dividing by zero. Three picks out of 11
        // calm points have q = 0.1, 0.5 and 0.9, hence sorted positions 1, 5 and 9.
        const double q = typical == 1 ? 0.5 : 0.1 + 0.8 * t / (typical - 1);
        const std::size_t i = calm[static_cast<std::size_t>(q * static_cast<double>(calm.size() - 1))];
        // In a small survey two quantiles can land on the same point, which must not get two
        // panels with one id. Two picks out of two calm points give positions 0.1 and 0.9, both
        // cut to 0, so only one panel is added.
        if (std::find(chosen.begin(), chosen.end(), i) == chosen.end()) chosen.push_back(i);
    }
    // The reverse of chosen: for each point the position of its panel, or -1 for none. The flagged
    // table uses it to decide whether to write a link.
    panel_of->assign(survey.points.size(), -1);
    for (std::size_t c = 0; c < chosen.size(); ++c) (*panel_of)[chosen[c]] = static_cast<int>(c);
    return chosen;
}

// flagged is the count from panel_points, so it includes flagged points that got no panel. program
// is the text for the Program row; when it is empty, this program's own name and version stand in.
std::string summary_section(const Survey& survey, const std::vector<Quantity>& qs, std::size_t flagged,
                            const std::string& program) {
    std::size_t failed = 0;
    for (const Point& p : survey.points) failed += p.fit_failed;
    std::string out = "<section id=\"summary\"><h2>Summary</h2><table class=\"facts\">";
    // Escapes the heading but inserts the value as HTML, so that a value may carry markup. Text
    // from files or options therefore has to be escaped by the caller, as the rows below do.
    auto row = [&out](const std::string& k, const std::string& v) {
        out += "<tr><th>" + plot::escape(k) + "</th><td>" + v + "</td></tr>";
    };
    row("Run folder", plot::escape(survey.folder));
    row("Points evaluated", std::to_string(survey.points.size()));
    row("Failed fits", std::to_string(failed));
    row("Flagged points", std::to_string(flagged));
    std::string labels;
    for (int k = 0; k < survey.component_count; ++k)
        labels += (k ? ", " : "") + plot::escape(equivalent(survey.names[static_cast<std::size_t>(k)])) + " [" +
                  plot::escape(survey.units[static_cast<std::size_t>(k)]) + "]";
    row("Method file", plot::escape(survey.method_file) +
                           (survey.method_title.empty() ? "" : " (" + plot::escape(survey.method_title) + ")"));
    row("Components", labels.empty() ? "none" : labels);
    row("Flags and times from", plot::escape(survey.flags_source));
    std::string version = program.empty() ? std::string("survey-report ") + VERSION : program;
    while (!version.empty() && version.back() == '\n') version.pop_back();
    // Joins a version text of several lines into one: "a\nb\n" first loses its last newline and
    // then becomes "a; b".
    for (std::size_t at = version.find('\n'); at != std::string::npos; at = version.find('\n', at))
        version.replace(at, 1, "; ");
    row("Program", plot::escape(version));
    if (!survey.banner.empty()) row("Run by", plot::escape(survey.banner));
    out += "</table><table class=\"stats\"><tr><th>quantity</th><th>unit</th><th>points</th><th>min</th>"
           "<th>mean</th><th>max</th></tr>";
    for (const Quantity& q : qs) {
        // count is the number of finite values, so the points column can be smaller than the
        // survey and differ between the quantities.
        const Stats s = stats_of(q.value);
        out += "<tr><td>" + plot::escape(q.label) + "</td><td>" + plot::escape(q.unit) + "</td><td>" +
               std::to_string(s.count) + "</td><td>" + (s.count ? fmt(q.format.c_str(), s.lo) : "-") + "</td><td>" +
               (s.count ? fmt(q.format.c_str(), s.mean) : "-") + "</td><td>" +
               (s.count ? fmt(q.format.c_str(), s.hi) : "-") + "</td></tr>";
    }
    out += "</table><p class=\"note\">Ranges and means leave out failed fits.</p></section>";
    return out;
}

// The values of the drawn points for their tooltips, once for all maps:
// {"cols": [[label, unit], ...], "rows": [[name, value, sd, ..., flags], ...]}
// with the components (value and sd), the dose rate, gain, qfit and live
// time (no sd), null where a value is missing.
std::string point_table(const Survey& survey, std::size_t stride, const std::vector<char>& flagged) {
    // Writes a JSON string literal. The loop variable is an unsigned char on purpose: with a
    // signed char, bytes from 0x80 up would compare below 0x20 and UTF-8 names would be torn into
    // escapes; this way they pass through unchanged.
    auto json_text = [](const std::string& text) {
        std::string out = "\"";
        for (const unsigned char c : text) {
            if (c == '"' || c == '\\') out += '\\', out += static_cast<char>(c);
            else if (c < 0x20) {
                char code[8];
                std::snprintf(code, sizeof code, "\\u%04x", c);
                out += code;
            } else if (c == '<') out += "\\u003c";  // never a closing tag inside the script element
            else out += static_cast<char>(c);
        }
        return out + "\"";
    };
    // Numbers go out as quoted text with six significant digits, ready to show: 12.3456789 becomes
    // "12.3457". JSON has no NaN, so a value that is not finite becomes null.
    auto json_number = [](double v) {
        if (!std::isfinite(v)) return std::string("null");
        char text[32];
        std::snprintf(text, sizeof text, "%.6g", v);
        return "\"" + std::string(text) + "\"";
    };
    const int n = survey.component_count;
    // With the Poisson fit its values come first, each line naming its fit.
    const int fits = survey.poisson ? 2 : 1;
    std::string out = "<script type=\"application/json\" id=\"point-values\">{\"cols\":[";
    for (int f = 0; f < fits; ++f)
        for (int k = 0; k < n; ++k)
            out += (f + k ? "," : "") + std::string("[") +
                   json_text(equivalent(survey.names[static_cast<std::size_t>(k)]) +
                             (survey.poisson ? (f == 0 ? " (Poisson fit)" : " (defined fit)") : "")) +
                   "," + json_text(survey.units[static_cast<std::size_t>(k)]) + "]";
    // The comma before the dose rate depends on there being a component column; a survey with none
    // would otherwise start the list with a comma and make the JSON invalid.
    out += std::string(n ? "," : "") + "[\"dose rate\",\"nGy/h\"],[\"gain\",\"\"],[\"qfit\",\"\"],[\"live time\",\"s\"]],\"rows\":[";
    // In the order the maps draw their marks: the unflagged points, then the
    // flagged ones on top.
    std::vector<std::size_t> order;
    // Keeps each flagged point and every stride-th of the others. With 7 points, a stride of 3 and
    // point 4 flagged, the order is 0, 3, 6, 4. The rows have no index of their own, so this order
    // is the only link between a row and its mark on the map.
    for (int pass = 0; pass < 2; ++pass)
        for (std::size_t i = 0; i < survey.points.size(); ++i)
            if ((flagged[i] != 0) == (pass == 1) && (i % stride == 0 || flagged[i] != 0)) order.push_back(i);
    const std::vector<std::string> shown = shown_names(survey);
    bool first = true;
    for (const std::size_t i : order) {
        const Point& p = survey.points[i];
        out += (first ? "[" : ",[") + json_text(p.name);
        first = false;
        // Each fit has its own failure flag, so a point can show values from one fit and blanks
        // from the other.
        if (survey.poisson)
            for (int k = 0; k < n; ++k)
                out += "," + json_number(p.ml_fit_failed ? NAN : p.ml_activity[k]) + "," +
                       json_number(p.ml_fit_failed ? NAN : p.ml_sd[k]);
        for (int k = 0; k < n; ++k)
            out += "," + json_number(p.fit_failed ? NAN : p.activity[k]) + "," + json_number(p.fit_failed ? NAN : p.sd[k]);
        // Each column takes two cells, value and sd; these four have no sd and fill the second
        // with null so that the pairs stay in step. With one component and no Poisson fit a row is
        // 1 name + 5 x 2 cells + 1 flag text = 12 entries.
        out += "," + json_number(p.dose_rate) + ",null," + json_number(p.fit_failed ? NAN : p.gain) + ",null," +
               json_number(p.fit_failed ? NAN : p.qfit) + ",null," + json_number(p.live_time_s) + ",null";
        std::string words;
        for (const std::string& w : flag_words(p, shown, n)) words += (words.empty() ? "" : ", ") + w;
        out += "," + json_text(words) + "]";
    }
    return out + "]}</script>";
}

// Draws one map per quantity, all of them in the page and all but the first hidden; SCRIPT then
// shows the layer whose data-quantity equals the selected option's value. A new option therefore
// needs a layer with the same key.
std::string map_section(const Survey& survey, const Projection& projection, const std::vector<Quantity>& qs,
                        const std::vector<int>& panel_of, const MapGrids& grids) {
    // Worked out once and shared by the tooltip table and each map layer, so that all of them
    // agree on which points are flagged and in which order they come.
    std::vector<char> flagged(survey.points.size());
    for (std::size_t i = 0; i < survey.points.size(); ++i)
        flagged[i] = is_flagged(survey.points[i], survey.component_count);
    std::string out = "<section id=\"map\"><h2>Map</h2><p><label for=\"quantity\">Colour by </label>"
                      "<select id=\"quantity\">";
    for (std::size_t i = 0; i < qs.size(); ++i)
        out += "<option value=\"" + plot::escape(qs[i].key) + "\"" + (i == 0 ? " selected" : "") + ">" +
               plot::escape(qs[i].label) + (qs[i].unit.empty() ? "" : " [" + plot::escape(qs[i].unit) + "]") +
               "</option>";
    // The same condition guards the ternary layer further down. If the two differed, the selector
    // would offer a choice with no map behind it, and the page's own check would report it.
    if (!grids.ternary_href.empty() && !qs.empty())
        out += "<option value=\"ternary\">ternary image (K red, eTh green, eU blue)</option>";
    out += "</select> Flagged points have a red ring and link to their spectrum panel.";
    out += " Wheel to zoom, drag to pan, reset for the first view; ticks in metres of the plane and in degrees.";
    out += survey.poisson ? " Colours, charts and tables show the defined fit; a point's tooltip gives the Poisson "
                            "fit's values and sd first, then the defined fit's."
                          : " A point's tooltip gives all its values.";
    if (!grids.grids_file.empty())
        out += " Under the points, the grid of " + plot::escape(grids.grids_file) +
               " (survey-grid) on the points' colour scale.";
    if (!grids.note.empty()) out += " " + plot::escape(grids.note);
    // Above some number of points the maps are thinned. point_table gets this same stride, since
    // its rows must cover exactly the points the maps draw.
    const std::size_t stride = map_stride(survey.points.size());
    if (stride > 1)
        out += " With " + std::to_string(survey.points.size()) + " points, the maps show every " +
               std::to_string(stride) + "th point and every flagged one.";
    out += "</p>";
    out += point_table(survey, stride, flagged);
    for (std::size_t i = 0; i < qs.size(); ++i) {
        MapLayer layer{qs[i].key, qs[i].label, qs[i].unit, qs[i].value, flagged};
        MapPicture picture;
        // The picture's box is given by two opposite corners. Rows run downwards from y0, so the
        // second y is the smaller one: x0 1000, y0 5000, 20 by 10 cells of 50 m give the corners
        // (1000, 5000) and (2000, 4500).
        picture.box[0] = grids.x0, picture.box[1] = grids.y0;
        picture.box[2] = grids.x0 + grids.width * grids.cell, picture.box[3] = grids.y0 - grids.height * grids.cell;
        // Only a quantity with a band in the grid file gets a picture underneath; for the rest
        // href stays empty and the map shows the points alone.
        if (const int band = grid_band_of(grids, qs[i].key); band >= 0) {
            double lo = 0, hi = 1;
            // The range comes from the points and not from the grid, so that one colour means the
            // same value in both.
            plot::finite_range(qs[i].value, &lo, &hi);
            picture.href = band_picture(grids, band, lo, hi);
            picture.title = grids.band_name[static_cast<std::size_t>(band)] + " grid";
        }
        out += "<div class=\"map-layer\" data-quantity=\"" + plot::escape(qs[i].key) + "\"" +
               (i == 0 ? "" : " hidden") + ">" + survey_map(survey, projection, layer, panel_of, &picture) + "</div>";
    }
    if (!grids.ternary_href.empty() && !qs.empty()) {
        // The ternary image under the points coloured by the first component.
        MapLayer layer{"ternary", qs[0].label, qs[0].unit, qs[0].value, flagged};
        MapPicture picture;
        // The picture is a finished one here, not coloured by a range as the single bands are, so
        // no limits are worked out for it.
        picture.href = grids.ternary_href;
        picture.title = "ternary image: K red, eTh green, eU blue";
        picture.box[0] = grids.x0, picture.box[1] = grids.y0;
        picture.box[2] = grids.x0 + grids.width * grids.cell, picture.box[3] = grids.y0 - grids.height * grids.cell;
        out += "<div class=\"map-layer\" data-quantity=\"ternary\" hidden>" +
               survey_map(survey, projection, layer, panel_of, &picture) + "</div>";
    }
    out += "</section>";
    return out;
}

// Writes two sections, the route charts and the histograms. qs must be the list from quantities(),
// since the charts look their columns up by key and the histograms by position.
std::string route_section(const Survey& survey, const std::vector<Quantity>& qs, const Projection& projection) {
    // The distance driven from the first point, in the map's plane; a point
    // without a position stands where the last one was.
    std::vector<double> index, live;
    // last_x stays NAN until the first point with a position, so that point adds no distance and
    // the route starts at 0.
    double driven = 0, last_x = NAN, last_y = NAN;
    for (std::size_t i = 0; i < survey.points.size(); ++i) {
        // The projection may hold fewer entries than the survey has points; a missing entry counts
        // as a point without a position.
        const double x = i < projection.x.size() ? projection.x[i] : NAN;
        const double y = i < projection.y.size() ? projection.y[i] : NAN;
        // Only a point with a position moves the last one on, so a gap is bridged by a straight
        // line. Points at (0, 0), without position, and at (3000, 4000) m get 0, 0 and 5 km.
        if (std::isfinite(x) && std::isfinite(y)) {
            if (std::isfinite(last_x)) driven += std::hypot(x - last_x, y - last_y);
            last_x = x, last_y = y;
        }
        // Pushed for each point, with or without a position, since the charts pair this axis with
        // the values by index.
        index.push_back(driven / 1000);
        live.push_back(survey.points[i].live_time_s);
    }
    // The time from the earliest start, where the sidecars give the points
    // theirs: minutes for a survey of up to two hours, else hours.
    std::size_t timed = 0, first = 0;
    double t0 = 0, t1 = 0;
    for (std::size_t i = 0; i < survey.points.size(); ++i) {
        const Point& p = survey.points[i];
        if (!p.has_start) continue;
        // first remembers whose start is t0, because the page prints that point's start_time text
        // as the sidecar gave it; for equal starts the earlier point in the run list is kept.
        if (timed == 0 || p.start_s < t0) t0 = p.start_s, first = i;
        t1 = timed == 0 ? p.start_s : std::max(t1, p.start_s);
        ++timed;
    }
    // The bound is inclusive: a span of 7200 s is drawn as 120 min, one of 7201 s as about 2 h.
    // Without any times the span is 0 and the choice is not used.
    const bool minutes = t1 - t0 <= 7200;
    // Points without a start keep NAN, which chart() turns into a break in the line.
    std::vector<double> since(survey.points.size(), NAN);
    for (std::size_t i = 0; i < survey.points.size(); ++i)
        if (survey.points[i].has_start) since[i] = (survey.points[i].start_s - t0) / (minutes ? 60 : 3600);

    std::string out = "<section id=\"route\"><h2>Along the route</h2><p>In run-list order, against the distance "
                      "driven from the first point (straight between points, in the map's plane)";
    // With no start time at all there is nothing to choose: no radio buttons, no script and only
    // one set of charts.
    if (timed == 0) {
        out += ".</p>";
    } else {
        out += " or against the time from the earliest start (" + plot::escape(survey.points[first].start_time) +
               ", the measurements' starts from the import's sidecars)" +
               (timed < survey.points.size()
                    ? "; " + std::to_string(survey.points.size() - timed) + " of " +
                          std::to_string(survey.points.size()) + " points have no time and are left out against time"
                    : std::string()) +
               ".</p><p class=\"route-axis\">Against <label><input type=\"radio\" name=\"route-axis\" "
               "value=\"distance\" checked> distance</label> <label><input type=\"radio\" name=\"route-axis\" "
               "value=\"time\"> time</label></p>";
    }
    // Appends one chart to out. along and v both have one entry per point; v[i] is drawn at
    // along[i].
    auto chart = [&](const std::string& title, const std::string& unit, const std::vector<double>& v,
                     const std::string& id, const std::vector<double>& along, const std::string& along_label) {
        plot::Chart c;
        c.width = 760;
        c.height = 200;
        c.title = title;
        c.x_label = along_label;
        c.y_label = unit;
        c.id = id;
        plot::Series s;
        s.x = along;
        s.y = v;
        // A point without a place on the axis breaks the line.
        for (std::size_t i = 0; i < s.x.size(); ++i)
            if (!std::isfinite(s.x[i])) s.y[i] = NAN;
        s.css_class = "route-line";
        // The flagged points as red dots on the line (at most the table's
        // rows, so that a survey of many flags stays readable).
        plot::Series marks;
        marks.colour = "#d00";
        marks.label = "flagged";
        marks.markers = true;
        marks.marker_radius = 3.0;
        marks.css_class = "route-flags";
        // The cap counts dots, not points, so unflagged points do not use it up. Points without a
        // place on this axis are passed over, which can give the time charts fewer dots than the
        // distance charts.
        for (std::size_t i = 0; i < survey.points.size() && marks.x.size() < MAX_TABLE_ROWS; ++i) {
            if (!is_flagged(survey.points[i], survey.component_count) || !std::isfinite(along[i])) continue;
            marks.x.push_back(along[i]);
            marks.y.push_back(v[i]);
        }
        // Only the line is thinned; the dots are taken from the full values, so a flagged point
        // keeps its dot even where the thinned line has dropped it.
        std::vector<plot::Series> series = {plot::decimate(s, ROUTE_BUCKETS)};
        if (!marks.x.empty()) series.push_back(marks);
        out += plot::line_chart(c, series);
    };
    // One full set of charts for one axis: dose rate, gain and qfit in the order of qs, then the
    // live time, which is not among the quantities. The prefix keeps the ids of the distance and
    // time sets apart, as both are in the page at once.
    const auto charts = [&](const std::vector<double>& along, const std::string& along_label, const std::string& prefix) {
        for (const Quantity& q : qs)
            if (q.key == "gain" || q.key == "qfit" || q.key == "dose")
                chart(q.label, q.unit, q.value, prefix + q.key, along, along_label);
        chart("live time", "s", live, prefix + "live", along, along_label);
    };
    if (timed == 0) {
        charts(index, "distance along the route [km]", "route-");
    } else {
        out += "<div class=\"route-charts\" data-axis=\"distance\">";
        charts(index, "distance along the route [km]", "route-");
        // Starts hidden to match the radio button checked at first; the script below sets both
        // blocks again from the buttons when the page loads and at each change.
        out += "</div><div class=\"route-charts\" data-axis=\"time\" hidden>";
        charts(since, std::string("time from the earliest start [") + (minutes ? "min" : "h") + "]", "route-time-");
        // The axis chosen, or named in the address ("#axis=time").
        out += "</div><script>(function(){var r=document.querySelectorAll('input[name=route-axis]');"
               "if(/^#axis=time$/.test(location.hash))r.forEach(function(i){i.checked=i.value==='time';});"
               "function axis(){var v='distance';r.forEach(function(i){if(i.checked)v=i.value;});"
               "document.querySelectorAll('.route-charts').forEach(function(d){"
               "d.hidden=d.getAttribute('data-axis')!==v;});}"
               "r.forEach(function(i){i.addEventListener('change',axis);});axis();})();</script>";
    }
    out += "</section><section id=\"histograms\"><h2>Histograms</h2>";
    // The square root of the number of points, held between 10 and 40: 50 points give 7 and so 10
    // bins, 400 give 20, and 10000 give 100 and so 40.
    const int bins = std::clamp(static_cast<int>(std::sqrt(static_cast<double>(survey.points.size()))), 10, 40);
    for (int k = 0; k < survey.component_count; ++k) {
        // Relies on quantities() putting the components first and in their own order.
        const Quantity& q = qs[static_cast<std::size_t>(k)];
        plot::Chart c;
        c.width = 370;
        c.height = 200;
        c.title = q.label;
        c.x_label = q.label + " [" + q.unit + "]";
        c.y_label = "points";
        c.id = "histogram-" + q.key;
        out += plot::histogram(c, q.value, bins, COMPONENT_COLOURS[k]);
    }
    out += "</section>";
    return out;
}

std::string flagged_section(const Survey& survey, const std::vector<int>& panel_of, std::size_t flagged) {
    const int n = survey.component_count;
    std::string out = "<section id=\"flagged\"><h2>Flagged points</h2>";
    // Returns before the table is begun, so that an unflagged survey shows a sentence and not an
    // empty table.
    if (flagged == 0) return out + "<p>No point is flagged.</p></section>";
    out += "<table class=\"flags\"><tr><th>#</th><th>name</th><th>flags</th>";
    for (int k = 0; k < n; ++k)
        out += "<th>" + plot::escape(equivalent(survey.names[static_cast<std::size_t>(k)])) + " [" +
               plot::escape(survey.units[static_cast<std::size_t>(k)]) + "]</th>";
    out += "<th>dose rate [nGy/h]</th><th>gain</th><th>qfit</th><th>spectrum</th></tr>";
    const std::vector<std::string> shown = shown_names(survey);
    std::size_t rows = 0;
    for (std::size_t i = 0; i < survey.points.size(); ++i) {
        const Point& p = survey.points[i];
        if (!is_flagged(p, n)) continue;
        // Counts before it compares, so exactly MAX_TABLE_ROWS rows are written and the next
        // flagged point ends the loop. The note below uses the full count from the caller, not
        // rows.
        if (++rows > MAX_TABLE_ROWS) break;
        std::string words;
        for (const std::string& w : flag_words(p, shown, n)) words += (words.empty() ? "" : ", ") + w;
        // Points are numbered from 1 in the run list, not by their row in this table; the same
        // number makes up the id of the spectrum panel.
        out += "<tr class=\"flagged-row\"><td>" + std::to_string(i + 1) + "</td><td>" + plot::escape(p.name) +
               "</td><td>" + plot::escape(words) + "</td>";
        for (int k = 0; k < n; ++k) out += "<td>" + fmt("%.2f", p.fit_failed ? NAN : p.activity[k]) + "</td>";
        out += "<td>" + fmt("%.2f", p.dose_rate) + "</td><td>" + fmt("%.4f", p.fit_failed ? NAN : p.gain) +
               "</td><td>" + fmt("%.2f", p.fit_failed ? NAN : p.qfit) + "</td><td>";
        // Flagged points beyond the panel limit have no panel, and a link for them would lead
        // nowhere.
        if (panel_of[i] >= 0) out += "<a href=\"#spectrum-" + std::to_string(i + 1) + "\">panel</a>";
        out += "</td></tr>";
    }
    out += "</table>";
    if (flagged > MAX_TABLE_ROWS)
        out += "<p class=\"note\">The first " + std::to_string(MAX_TABLE_ROWS) + " of " + std::to_string(flagged) +
               " flagged points are listed.</p>";
    out += "</section>";
    return out;
}

// Draws point i with its fitted model m. Activities, sd and qfit come from the survey's point, the
// gain and the curves from the model; result is 0 for a fit that worked, and anything else leaves
// only the observed counts.
std::string panel(const Survey& survey, std::size_t i, const PanelModel& m) {
    const Point& p = survey.points[i];
    const int n = survey.component_count;
    const bool flagged = is_flagged(p, n);
    // SCRIPT looks for these class names: it expects a model curve in each flagged-panel that is
    // not also marked fit-failed, so a failed fit has to carry its mark here.
    std::string out = "<div class=\"panel" + std::string(flagged ? " flagged-panel" : " typical-panel") +
                      (m.result != 0 ? " fit-failed" : "") +
                      "\" id=\"spectrum-" + std::to_string(i + 1) + "\"><h3>#" + std::to_string(i + 1) + " " +
                      plot::escape(p.name) + (flagged ? " (flagged)" : " (typical)") + "</h3><p>";
    if (m.result == 0) {
        for (int k = 0; k < n; ++k)
            out += plot::escape(equivalent(survey.names[static_cast<std::size_t>(k)])) + " " + fmt("%.2f", p.activity[k]) +
                   " &plusmn; " + fmt("%.2f", p.sd[k]) + " " + plot::escape(survey.units[static_cast<std::size_t>(k)]) +
                   "; ";
        out += "gain " + fmt("%.4f", m.gain) + "; qfit " + fmt("%.2f", p.qfit) + "; ";
    } else {
        out += "The fit failed: no model; the counts are shown without gain correction. ";
    }
    out += "dose rate " + fmt("%.2f", p.dose_rate) + " nGy/h; live time " + fmt("%.0f", p.live_time_s) + " s.";
    const std::vector<std::string> words = flag_words(p, shown_names(survey), n);
    if (!words.empty()) {
        std::string joined;
        for (const std::string& w : words) joined += (joined.empty() ? "" : ", ") + w;
        out += " Flags: " + plot::escape(joined) + ".";
    }
    out += "</p>";
    // Channel pairs, or with the method's energy scale their energies (a
    // pair's middle lies at channel 2 p + 0.5 of the standards).
    const auto x_of = [&survey](double pair) {
        // Pair 10 stands for channels 20 and 21, with its middle at 20.5. Fractions of a pair are
        // allowed, which the region edges below make use of.
        return survey.has_energy ? assay::channel_energy(survey.energy, 2.0 * pair + 0.5) : pair;
    };
    const char* x_label = survey.has_energy ? "energy (keV), gain-corrected" : "channel pair, gain-corrected";
    std::vector<double> channel(static_cast<std::size_t>(m.channels));
    for (int c = 0; c < m.channels; ++c) channel[static_cast<std::size_t>(c)] = x_of(c);
    std::vector<plot::Band> bands;
    for (const records::Roi& r : m.regions)
        bands.push_back(plot::Band{x_of(r.start - 0.5), x_of(r.end + 0.5), "#f6e3a6"});
    // The model curve is the sum of the background and all components, channel pair by channel
    // pair: a background of 4 with components of 10 and 6 gives 20. Each component must have at
    // least as many entries as the background.
    std::vector<double> total = m.background;
    for (const std::vector<double>& c : m.component)
        for (std::size_t j = 0; j < total.size(); ++j) total[j] += c[j];
    plot::Chart c;
    c.width = 760;
    c.height = 300;
    c.title = "counts (log) on the fitted scale";
    c.x_label = x_label;
    c.y_label = "counts";
    c.log_y = true;
    c.bands = bands;
    std::vector<plot::Series> series;
    plot::Series obs{channel, m.observed, "#000", "observed", "observed", 1.0, false, true};
    series.push_back(obs);
    // After a failed fit the model, its parts and the residuals are all left out, so that nothing
    // on the panel can be taken for a result.
    if (m.result == 0) {
        series.push_back(plot::Series{channel, m.background, "#888", "local background", "background", 1.0, true});
        for (int k = 0; k < n && k < static_cast<int>(m.component.size()); ++k)
            series.push_back(plot::Series{channel, m.component[static_cast<std::size_t>(k)], COMPONENT_COLOURS[k],
                                          equivalent(survey.names[static_cast<std::size_t>(k)]), "component", 1.0});
        series.push_back(plot::Series{channel, total, "#d62728", "model", "model-curve", 1.6});
    }
    out += plot::line_chart(c, series);
    if (m.result == 0) {
        std::vector<double> residual(total.size());
        // The deviation in units of the expected counting scatter: 120 observed against 100 gives
        // (120 - 100) / 10 = 2. Below one expected count the divisor stays at 1, which avoids a
        // division by zero and keeps near-empty channels from blowing up the scale.
        for (std::size_t j = 0; j < total.size(); ++j)
            residual[j] = (m.observed[j] - total[j]) / std::sqrt(std::max(total[j], 1.0));
        plot::Chart r;
        r.width = 760;
        r.height = 170;
        r.title = "residuals (observed - model) / sqrt(model)";
        r.x_label = x_label;
        r.y_label = "sigma";
        // The same regions and the same x axis as the chart above, so that the two can be read
        // against each other.
        r.bands = bands;
        r.zero_line = true;
        out += plot::line_chart(r, {plot::Series{channel, residual, "#444", "", "residual", 0.8}});
    }
    out += "</div>";
    return out;
}

// The class names and ids are those the section functions write, so a renamed class has to change
// here, there and often in SCRIPT. The check element is hidden but stays in the DOM, where its
// attributes can still be read; a panel reached through its link is tinted by the :target rule.
const char* STYLE =
    "body{font-family:sans-serif;margin:1.5em;color:#222;max-width:1100px}"
    "h1{font-size:1.5em}h2{border-bottom:1px solid #ccc;padding-bottom:.2em;margin-top:1.6em}"
    "table{border-collapse:collapse;margin:.5em 0}td,th{border:1px solid #ccc;padding:2px 6px;text-align:left;"
    "font-size:.9em}table.stats td{text-align:right}.note{color:#555;font-size:.9em}"
    "nav a{margin-right:1em}svg.chart,svg.map{display:block;margin:.4em 0}#histograms svg{display:inline-block}"
    ".panel{border-top:1px dashed #bbb;margin-top:1em}.panel:target{background:#fff8e0}"
    "div.check{display:none}div.banner{border:2px solid #c0392b;background:#fdecea;padding:.5em .8em;"
    "margin:.6em 0}"
    // Marks keep their line widths at any zoom; over a grid they are outlined.
    "svg.map circle.point{vector-effect:non-scaling-stroke}"
    "svg.map.over circle.point:not(.flagged){stroke:#222;stroke-width:.6}";

// The quantity selector, and a check of the page that writes into the DOM
// what a headless browser can read back.
const char* SCRIPT =
    "(function(){"
    "var errors=[];window.addEventListener('error',function(e){errors.push(String(e.message));record();});"
    "function record(){var c=document.getElementById('page-check');if(!c)return;"
    "c.setAttribute('data-errors',String(errors.length));c.textContent=errors.join('\\n');}"
    "var select=document.getElementById('quantity');"
    "function show(){var v=select.value;document.querySelectorAll('.map-layer').forEach(function(d){"
    "d.hidden=d.getAttribute('data-quantity')!==v;});}"
    "if(select){select.addEventListener('change',show);show();}"
    // "#only=map" (or summary, route, histograms, flagged, spectra, validation)
    // shows that section alone, for printing one part.
    "var only=/^#only=([a-z]+)$/.exec(location.hash);"
    "if(only){document.querySelectorAll('body>section,body>nav,body>h1,body>p').forEach(function(s){"
    "s.hidden=s.id!==only[1];});}"
    "var c=document.getElementById('page-check');var maps=document.querySelectorAll('svg.map');var ok=maps.length>0;"
    "maps.forEach(function(m){var n=m.querySelectorAll('circle.point').length;"
    "if(String(n)!==m.getAttribute('data-points'))ok=false;"
    "var s=m.querySelector('.scale-label');if(!s||s.textContent.length===0)ok=false;"
    "if(!m.querySelector('.scale-bar')||!m.querySelector('.north-arrow'))ok=false;});"
    "c.setAttribute('data-maps',String(maps.length));"
    "c.setAttribute('data-map-points',maps.length?String(maps[0].querySelectorAll('circle.point').length):'0');"
    "var fp=document.querySelectorAll('.flagged-panel:not(.fit-failed)');var drawn=0;"
    "fp.forEach(function(p){var m=p.querySelector('path.model-curve');"
    "if(m&&m.getAttribute('d').length>10&&m.getBBox().width>100)drawn++;});"
    "c.setAttribute('data-flagged-panels',String(fp.length));c.setAttribute('data-model-curves',String(drawn));"
    "var sel=1;if(select){var keep=select.value;Array.prototype.forEach.call(select.options,function(o){"
    "select.value=o.value;show();var shown=Array.prototype.filter.call(document.querySelectorAll('.map-layer'),"
    "function(d){return !d.hidden;});if(shown.length!==1||shown[0].getAttribute('data-quantity')!==o.value)sel=0;});"
    "select.value=keep;show();}else{sel=0;}c.setAttribute('data-selector-ok',String(sel));"
    "c.setAttribute('data-maps-ok',ok?'1':'0');c.setAttribute('data-ran','1');record();"
    "})();";

}  // namespace

int write_file_atomically(const std::string& path, const std::string& content, std::string* error) {
    // On the disk before it is put in place: the report is what a team signs
    // off, and an interrupt leaves the earlier one or this one whole.
    std::string problem;
    // The reason comes back without the file's name, which is put in front here. error is written
    // only on failure.
    if (cli::write_whole_file(path, content, true, &problem) != 0) {
        *error = path + ": " + problem;
        return ERROR_EXIT;
    }
    return 0;
}

namespace {

// A finished run folder as read for its report: the survey with its flags
// and times, the run's evaluator, and the validation section when a truth
// file was given.
struct RunRead {
    // Both are made with the struct, so the pointers are valid from the start. A const RunRead
    // still gives write access to the Survey behind the pointer, which panel_models uses to fill
    // in live times.
    std::unique_ptr<Survey> survey = std::make_unique<Survey>();
    std::unique_ptr<RunCalibration> run = std::make_unique<RunCalibration>();
    // The section is ready-made HTML. The warning has two roles: the error text if the section
    // came back empty, else a remark that write_report sends to stderr just before it writes the
    // page.
    std::string validation, validation_warning;
    std::string smoothing;  // the section of a smoothed run, from the sidecar beside the details table
    bool warned = false;  // every point's evaluation has told its files' problems already
};

// The files of the run folder are opened by their names in it, so the
// process's working folder stays the caller's and the report re-entrant.
// `folder` is where its files are opened ("." for the working folder, whose
// names stay relative, so that a folder deeper than the longest path the
// system opens works too), `shown` how messages name it.
int read_run_folder(const Options& options, const std::string& folder, const std::string& shown, RunRead* read,
                    std::string* error) {
    // The reads build on one another in this order: the result file and the run list fill the
    // survey, and the method's title, the calibration and the energy scale then start from it. The
    // points' values come last, from a details table or from evaluating the spectra.
    Survey* survey = read->survey.get();
    survey->folder = folder;
    const auto in_run = [&](const std::string& name) { return tables::in_folder(folder, name); };
    // A message that names a file of the run folder by its bare name names
    // it as seen from outside.
    const auto named = [&](int status) {
        // Wraps a call and hands its status on. "./details.csv: ..." becomes
        // "/data/run/details.csv: ..."; a message that starts with "/" already has a full path and
        // is left alone, as is an empty one.
        if (status != 0 && !error->empty() && (*error)[0] != '/')
            *error = shown + "/" + (error->rfind("./", 0) == 0 ? error->substr(2) : *error);
        return status;
    };
    if (named(read_result_file(in_run(assay::RESULT), survey, error)) != 0) return ERROR_EXIT;
    if (named(read_run_list(in_run(assay::CONFIG), survey, error)) != 0) return ERROR_EXIT;
    // A truth file that does not validate the run stops the report before
    // the points are evaluated.
    if (!options.truth.empty()) {
        read->validation = validation_section(options, shown, &read->validation_warning);
        // An empty section is the sign that the truth file does not fit the run.
        if (read->validation.empty()) {
            *error = read->validation_warning;
            return ERROR_EXIT;
        }
    }
    survey->method_title = first_line(in_run(survey->method_file));
    survey->banner = first_line(in_run("corvane.log"));
    // rfind from position 0 is a test for "starts with". A log that begins with something else, or
    // no log at all, leaves the banner empty and the summary without its "Run by" row.
    if (survey->banner.rfind("corvane", 0) != 0) survey->banner.clear();
    if (named(read_run_calibration(*survey, read->run.get(), error)) != 0) return ERROR_EXIT;
    {
        std::string problem;
        // A problem with the energy scale does not stop the report: it goes to stderr, and while
        // has_energy is false the panels are drawn over channel pairs.
        survey->has_energy = assay::read_energy_scale(in_run(survey->method_file), &survey->energy, &problem);
        // The problem names the scale's file as it lies in the run folder.
        if (problem.rfind(folder + "/", 0) == 0) problem.erase(0, folder.size() + 1);
        if (!problem.empty()) std::fprintf(stderr, "survey-report: %s; the spectra stay on channels\n", problem.c_str());
    }
    // A table named by the user wins over details.csv in the run folder; with neither, the points
    // are evaluated anew from their spectra.
    const std::string table =
        !options.details.empty() ? options.details : (exists(in_run("details.csv")) ? in_run("details.csv") : "");
    // Without a table each point is about to be evaluated, and panel_models must not print the
    // same warnings a second time for the points with panels.
    read->warned = table.empty();
    if (!table.empty()) {
        if (named(read_details(table, survey, error)) != 0) return ERROR_EXIT;
        // The sidecar lies beside the table that was actually read, so for details.csv it is
        // details.csv.smooth. A problem with it costs only a message on stderr.
        if (exists(table + ".smooth")) {
            std::string problem;
            read->smoothing = smoothing_section(table + ".smooth", &problem);
            if (!problem.empty()) std::fprintf(stderr, "survey-report: %s\n", problem.c_str());
        }
        // The run folder's own table is named as it lies in the run folder.
        if (options.details.empty()) survey->flags_source = "the details table details.csv";
        // With a table the work ends here: its values stand, and the spectra are read again only
        // for the points that get a panel.
        return 0;
    }
    return named(evaluate_points(read->run.get(), survey, options.threads, error, options.progress));
}

// The fitted models of the panels' points, their live times filled in
// where the details table gave none.
int panel_models(const RunRead& read, const std::vector<std::size_t>& panels, const std::string& shown,
                 std::vector<PanelModel>* models, std::string* error) {
    Survey* survey = read.survey.get();
    // One model per panel in the same order, so models[c] belongs to panels[c]; page_html pairs
    // them by that index.
    models->assign(panels.size(), PanelModel{});
    for (std::size_t c = 0; c < panels.size(); ++c) {
        // A fresh sample in each round, so that no counts of the previous panel's point carry
        // over.
        auto sample = std::make_unique<records::AssaySample>();
        bool damaged = false;
        Point& p = survey->points[panels[c]];
        std::vector<assay::Warning> warnings;
        if (accumulate_point(survey->folder, p, sample.get(), &damaged, error, &warnings) != 0) {
            if (!error->empty() && (*error)[0] != '/') *error = shown + "/" + *error;
            return ERROR_EXIT;
        }
        if (!read.warned) print_warnings(warnings);
        // A status other than 0 ends the whole report. A fit that did not work is told by the
        // model's result field and only changes how its panel is drawn.
        if (point_model(read.run.get(), *sample, &(*models)[c], error) != 0) return ERROR_EXIT;
        // A value already present is kept. Only points with a panel are filled in, and it has to
        // happen before the page is built, since the tooltips, the live time chart and the panels
        // all read it.
        if (std::isnan(p.live_time_s)) p.live_time_s = static_cast<double>(sample->spectrum.live_time);
    }
    return 0;
}

// Each point's start from the import's sidecars, read as survey-export
// --times reads them; stderr tells how many points have none.
void read_start_times(const std::string& meta_folder, Survey* survey) {
    // Fills start_time, start_s and has_start for each point; route_section offers its time axis
    // only if at least one point has has_start set. A missing time is not an error.
    std::size_t timed = 0;
    for (Point& p : survey->points) {
        const survey_export::StartTime start = survey_export::measurement_start(meta_folder, p.name);
        p.start_time = start.text;
        p.start_s = start.seconds;
        p.has_start = start.has_seconds;
        timed += p.has_start;
    }
    if (timed < survey->points.size())
        std::fprintf(stderr, "survey-report: %s: %zu of %zu points have no start time in a sidecar; the route charts "
                     "against time leave them out\n", meta_folder.c_str(), survey->points.size() - timed,
                     survey->points.size());
}

// Puts the sections together from data that is already complete: nothing is read or fitted here.
// The texts in read.smoothing and read.validation are HTML and go in as they are, while the
// banners are plain text and are escaped.
std::string page_html(const Options& options, const RunRead& read, const Projection& projection,
                      const std::vector<std::size_t>& panels, const std::vector<int>& panel_of, std::size_t flagged,
                      const std::vector<PanelModel>& models, const std::vector<std::string>& banners,
                      const MapGrids& grids) {
    const Survey& survey = *read.survey;
    const std::string& folder = survey.folder;
    const std::vector<Quantity> qs = quantities(survey);
    // The policy lets the browser load nothing from outside: styles and scripts must be inline and
    // pictures must be data: URIs. A linked font, script or image added later would be blocked
    // without a visible error.
    std::string html =
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
        "script-src 'unsafe-inline'; img-src data:\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>Survey report: " +
        plot::escape(folder) + "</title><style>" + STYLE + "</style></head><body>";
    html += "<h1>Survey report</h1><p class=\"note\">" + plot::escape(folder) + " &middot; " +
            std::to_string(survey.points.size()) + " points &middot; method " + plot::escape(survey.method_file) +
            "</p><nav><a href=\"#summary\">Summary</a><a href=\"#map\">Map</a><a href=\"#route\">Route</a>"
            "<a href=\"#histograms\">Histograms</a><a href=\"#flagged\">Flagged points</a>"
            "<a href=\"#spectra\">Spectra</a>" +
            std::string(read.smoothing.empty() ? "" : "<a href=\"#smoothing\">Noise reduction</a>") +
            std::string(options.truth.empty() ? "" : "<a href=\"#validation\">Validation</a>") + "</nav>";
    for (const std::string& banner : banners) html += "<div class=\"banner\" role=\"alert\">" + plot::escape(banner) + "</div>";
    html += summary_section(survey, qs, flagged, options.program);
    html += map_section(survey, projection, qs, panel_of, grids);
    html += route_section(survey, qs, projection);
    html += flagged_section(survey, panel_of, flagged);
    html += "<section id=\"spectra\"><h2>Spectrum panels</h2><p>The summed spectrum of each point as corvane "
            "accumulates it, on the fitted channel scale (channel pairs) after the fitted gain correction, with "
            "the model of the analysis library itself (each component's standard response times its fitted "
            "activity, plus the scaled local background), the residuals and the regions of interest (shaded).";
    std::size_t flagged_panels = 0;
    // panels also holds the typical points, so the flagged ones are counted here; the sentence
    // below appears only when some flagged points went without a panel.
    for (std::size_t i : panels) flagged_panels += is_flagged(survey.points[i], survey.component_count);
    if (flagged > flagged_panels)
        html += " " + std::to_string(flagged_panels) + " of the " + std::to_string(flagged) +
                " flagged points have a panel: the first in run-list order, those with a flag other than a "
                "component below its detection limit before the others.";
    html += "</p>";
    for (std::size_t c = 0; c < panels.size(); ++c) html += panel(survey, panels[c], models[c]);
    html += "</section>";
    // Empty when the run was not smoothed. The validation text below is empty only when no truth
    // file was given, because read_run_folder stops otherwise; that keeps the links at the top in
    // step with the sections.
    html += read.smoothing;
    html += read.validation;
    // This element and all maps have to come before the script, which runs as soon as the browser
    // reaches it and writes its findings into the element's attributes. data-ran stays "0" if the
    // script did not get to its end.
    html += "<div id=\"page-check\" class=\"check\" data-ran=\"0\" data-errors=\"0\"></div><script>";
    html += MAP_SCRIPT;
    html += SCRIPT;
    html += "</script></body></html>\n";
    return html;
}

}  // namespace

// Returns 0 when the page is in place, else ERROR_EXIT with the reason in error. The cheap checks
// of the output, the run folder and the sidecar folder come first, so that a mistyped path shows
// before any spectrum is read.
int write_report(const Options& options, std::string* error) {
    // The report of the working folder keeps its paths as given: a folder
    // deeper than the longest path the system opens works as any other.
    const bool here = options.run_folder.empty() || options.run_folder == ".";
    const auto resolve = [here](const std::string& path) { return here ? path : absolute(path); };
    // The working folder is not changed anywhere in this function, so relative paths refer to the
    // caller's folder and not to the run folder.
    const std::string output = resolve(options.output);
    Options resolved = options;
    resolved.truth = resolve(options.truth);
    resolved.details = resolve(options.details);
    resolved.times = resolve(options.times);
    // These two are made absolute even for a run in the working folder. A message about them then
    // starts with "/" and does not get the run folder's name put in front further down.
    resolved.grids = absolute(options.grids);
    resolved.ternary = absolute(options.ternary);
    if (output.empty()) {
        *error = "survey-report: no output file given (-o report.html)";
        return ERROR_EXIT;
    }
    if (const std::string problem = cli::output_place_problem(output); !problem.empty()) {
        *error = output + ": " + problem;
        return ERROR_EXIT;
    }
    std::string folder = absolute(options.run_folder.empty() ? "." : options.run_folder);
    // Resolves links and ".." for the name shown on the page and in messages. If it fails, the
    // joined path is kept, so that the error below can still name the folder.
    if (char* real = realpath(folder.c_str(), nullptr)) {
        folder = real;
        std::free(real);
    }
    // Two names for one folder from here on: reading is what files are opened by, folder is what
    // people see.
    const std::string reading = here ? std::string(".") : folder;
    // Finds the first reason the folder cannot be used. stat succeeds on a plain file, so ENOTDIR
    // is set by hand; X_OK is the permission needed to open files by name inside a folder.
    int problem = 0;
    struct stat info {};
    if (stat(reading.c_str(), &info) != 0)
        problem = errno;
    else if (!S_ISDIR(info.st_mode))
        problem = ENOTDIR;
    else if (access(reading.c_str(), X_OK) != 0)
        problem = errno;
    if (problem != 0) {
        *error = folder + ": cannot enter the run folder: " + std::strerror(problem);
        return ERROR_EXIT;
    }
    // A sidecar folder that is not one stops the report before the points
    // are read.
    if (!resolved.times.empty()) {
        if (const std::string no = survey_export::sidecar_folder_problem(resolved.times); !no.empty()) {
            *error = no + "; --times names the folder of the import's sidecars (a survey's meta/det1)";
            return ERROR_EXIT;
        }
    }
    RunRead read;
    if (read_run_folder(resolved, reading, folder, &read, error) != 0) return ERROR_EXIT;
    if (!resolved.times.empty()) read_start_times(resolved.times, read.survey.get());

    std::vector<int> panel_of;
    std::size_t flagged = 0;
    // Must follow the reading of the flags and dose rates, which decide who gets a panel, and must
    // come before panel_models, which fits just these points.
    const std::vector<std::size_t> panels = panel_points(*read.survey, options, &panel_of, &flagged);
    std::vector<PanelModel> models;
    if (panel_models(read, panels, folder, &models, error) != 0) return ERROR_EXIT;
    // Needed by the grids, the maps and the route distance alike, so it is made once before all of
    // them.
    Projection projection;
    if (project_points(*read.survey, &projection, error) != 0) return ERROR_EXIT;
    // survey-grid's outputs, named or found in the run folder.
    MapGrids grids;
    {
        const auto found = [&](const std::string& named, const std::string& name) {
            // A file the user named is taken without looking whether it is there, so that a wrong
            // name is reported by the loader and not silently replaced by the run folder's own
            // file.
            const std::string in_run = tables::in_folder(reading, name);
            return !named.empty() ? named : exists(in_run) ? in_run : "";
        };
        if (load_map_grids(found(resolved.grids, "grids.tif"), found(resolved.ternary, "ternary.tif"), projection,
                           &grids, error) != 0) {
            if (!error->empty() && (*error)[0] != '/') *error = folder + "/" + *error;
            return ERROR_EXIT;
        }
        // The run folder's own files are named on the page as they lie there.
        const auto as_named = [&](const std::string& named, const std::string& name) {
            const std::string in_run = tables::in_folder(reading, name);
            if (!named.empty() || in_run == name) return;
            // For a file found in the run folder "/data/run/grids.tif" is cut to "grids.tif" in
            // all three texts. The search goes on behind the inserted name, so a note that
            // mentions the file twice is changed in both places.
            for (std::string* text : {&grids.grids_file, &grids.ternary_file, &grids.note})
                for (std::size_t at = text->find(in_run); at != std::string::npos;
                     at = text->find(in_run, at + name.size()))
                    text->replace(at, in_run.size(), name);
        };
        as_named(resolved.grids, "grids.tif");
        as_named(resolved.ternary, "ternary.tif");
    }
    const std::vector<std::string> banners = page_banners(*read.survey, read.run.get());
    // Swapped only now: until here survey->folder was the path the point files were opened by, and
    // "." has to stay for that. From here on it is only printed.
    read.survey->folder = folder;  // as the page names it
    // The whole page is built in memory before anything is written, so an earlier failure leaves
    // an existing report untouched.
    const std::string html =
        page_html(options, read, projection, panels, panel_of, flagged, models, banners, grids);
    if (!read.validation_warning.empty()) std::fprintf(stderr, "survey-report: %s\n", read.validation_warning.c_str());
    return write_file_atomically(output, html, error);
}

}  // namespace report
