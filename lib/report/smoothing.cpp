// The section of a smoothed run (corvane --smooth): the eigenvalues of the
// decomposition on a logarithmic scale with the noise's edge and the
// components kept, and the first components, from the sidecar beside the
// details table.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <sstream>

#include "plot/plot.h"
#include "report/report_page.h"
#include "scan/scan.h"

namespace report {

namespace {

// The sidecar's lines: a key and its values.
bool read_sidecar(const std::string& path, std::map<std::string, std::vector<std::string>>* lines,
                  std::string* error) {
    // The limit is applied while loading, so a sidecar larger than SPECTRUM_FILE_LIMIT is refused
    // before any line is parsed, and the reason comes back in failure.
    std::string text;
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, &text, scan::SPECTRUM_FILE_LIMIT, &failure)) {
        *error = path + ": " + scan::load_failure_text(failure);
        return false;
    }
    std::istringstream in(text);
    std::string line;
    // Each line goes into the map under its first word. A key that occurs twice gets the values of
    // both lines in file order, and a key with nothing after it still gets an entry, with an empty
    // list.
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string key, word;
        words >> key;
        std::vector<std::string>& values = (*lines)[key];
        while (words >> word) values.push_back(word);
    }
    return true;
}

// Gives one number per word, so positions are kept: strtod turns a word it cannot convert into 0
// instead of dropping it.
std::vector<double> reals(const std::vector<std::string>& words) {
    std::vector<double> out;
    for (const std::string& w : words) out.push_back(std::strtod(w.c_str(), nullptr));
    return out;
}

}  // namespace

// Returns the section's HTML, or an empty string with the reason in *error when the sidecar cannot
// be loaded or lacks usable figures.
std::string smoothing_section(const std::string& path, std::string* error) {
    std::map<std::string, std::vector<std::string>> lines;
    if (!read_sidecar(path, &lines, error)) return "";
    // Gives the first value of a key, or an empty string if the key is absent or has no values.
    // The conversions below turn that empty string into 0, which the check after them refuses.
    const auto one = [&lines](const char* key) {
        const auto it = lines.find(key);
        return it == lines.end() || it->second.empty() ? std::string() : it->second[0];
    };
    const std::vector<double> eigenvalues = reals(lines["eigenvalues"]);
    const double edge = std::strtod(one("noise_edge").c_str(), nullptr);
    const int chosen = std::atoi(one("components").c_str());
    // Written as a negation so that a NaN edge is refused along with zero and negative ones. Past
    // this point eigenvalues.back() is valid and at least one component is kept.
    if (eigenvalues.empty() || chosen < 1 || !(edge > 0.0)) {
        *error = path + ": no eigenvalues, components or noise edge; the smoothing is not shown";
        return "";
    }
    const std::string method = one("method");
    std::string html = "<section id=\"smoothing\"><h2>Noise reduction</h2><p>The run's " + plot::escape(one("spectra")) +
                       " spectra decomposed by " + (method == "mnf" ? "MNF (noise from neighbouring spectra)" : "NASVD (noise-adjusted by the mean spectrum)") +
                       "; every point is also fitted as reconstructed from the first " + std::to_string(chosen) +
                       " components (" + (one("components_given") == "1" ? "as given" : "those above the noise's edge") +
                       "), its activities in the details table's <code>_sm_</code> columns.</p>";
    plot::Chart chart;
    chart.title = "Eigenvalues";
    chart.x_label = "component";
    chart.y_label = "eigenvalue (noise = 1)";
    chart.log_y = true;
    // The axis starts at half the last eigenvalue but never below 0.1, since a logarithmic scale
    // needs a positive floor: 0.6 gives 0.3, while 0.02 gives 0.1.
    chart.log_floor = std::max(0.1, eigenvalues.back() * 0.5);
    chart.id = "eigenvalues";
    // Points sit at whole numbers from 1, so half a step on either side encloses exactly the kept
    // ones: with 3 chosen the band runs from 0.5 to 3.5.
    chart.bands.push_back(plot::Band{0.5, chosen + 0.5, "#d8ecd2"});
    // At least 60 eigenvalues, or four times the kept count if that is more, limited to those
    // present: 5 kept gives 60, 20 kept gives 80.
    const std::size_t shown = std::min<std::size_t>(eigenvalues.size(), std::max(60, 4 * chosen));
    plot::Series values;
    values.label = "eigenvalue (kept: shaded)";
    values.markers = true;
    values.css_class = "eigenvalue";
    for (std::size_t i = 0; i < shown; ++i) {
        values.x.push_back(static_cast<double>(i + 1));
        values.y.push_back(eigenvalues[i]);
    }
    plot::Series noise;
    noise.label = "noise edge " + plot::number(edge);
    noise.dashed = true;
    noise.colour = "#c0392b";
    noise.css_class = "noise-edge";
    noise.x = {1.0, static_cast<double>(shown)};
    noise.y = {edge, edge};
    html += plot::line_chart(chart, {values, noise});

    plot::Chart shapes;
    shapes.title = "First components";
    shapes.x_label = "fitted channel";
    shapes.y_label = "relative counts";
    shapes.zero_line = true;
    shapes.id = "components";
    static const char* const COLOURS[] = {"#1f77b4", "#ff7f0e", "#2ca02c", "#d62728", "#9467bd", "#8c564b"};
    std::vector<plot::Series> series;
    // The bound matches the six entries of COLOURS; raising it needs more colours. The first
    // missing number ends the loop, so a component after a gap is not drawn.
    for (int k = 1; k <= 6; ++k) {
        const auto it = lines.find("component" + std::to_string(k));
        if (it == lines.end()) break;
        plot::Series s;
        s.y = reals(it->second);
        // Each component is scaled by its own largest magnitude, signs kept: 2 and -4 become 0.5
        // and -1. One that is all zeros stays as it is, avoiding a division by zero.
        double largest = 0.0;
        for (double v : s.y) largest = std::max(largest, std::fabs(v));
        for (std::size_t i = 0; i < s.y.size(); ++i) {
            s.x.push_back(static_cast<double>(i));
            if (largest > 0.0) s.y[i] /= largest;
        }
        s.label = "component " + std::to_string(k);
        s.colour = COLOURS[k - 1];
        s.css_class = "component";
        series.push_back(std::move(s));
    }
    if (!series.empty()) html += plot::line_chart(shapes, series);
    return html + "</section>";
}

}  // namespace report
