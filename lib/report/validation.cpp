// The validation section of --truth: the figures of the validation module
// (survey-validate's library) for the run folder against the truth file.
// Without that module in the build the section says so and nothing else.
#include "plot/plot.h"
#include "report/report_page.h"

#ifdef REPORT_WITH_VALIDATE
#include <cmath>
#include <cstdio>

#include "validate/validate.h"
#endif

namespace report {

#ifdef REPORT_WITH_VALIDATE
namespace {

// One table cell. NaN and infinities become a dash; otherwise format must hold exactly one
// conversion for a double.
std::string cell(double v, const char* format) {
    if (!std::isfinite(v)) return "<td>-</td>";
    char text[400];  // room for any double in %f
    std::snprintf(text, sizeof text, format, v);
    return std::string("<td>") + text + "</td>";
}

}  // namespace

// Returns the finished section, or an empty string with *warning set when the validation fails, so
// that no half-built table reaches the page.
std::string validation_section(const Options& options, const std::string& folder, std::string* warning) {
    std::string out = "<section id=\"validation\"><h2>Validation</h2>";
    validate::Report figures;
    std::string error;
    if (validate::validate_folder(folder, options.truth, options.details, &figures, &error) != validate::OK) {
        *warning = error;
        return std::string();
    }
    // A successful run may still leave a message; it is passed on as a warning and the section is
    // written all the same.
    if (!error.empty()) *warning = error;
    // The radius is held in kilometres and shown in metres: 0.05 becomes 50.
    out += "<p>Against " + plot::escape(options.truth) + ": " + std::to_string(figures.matched) + " of " +
           std::to_string(figures.run_points) + " points matched, truth averaged over the " +
           plot::number(figures.mean_members) + " measurements each point sums on average (radius " +
           plot::number(figures.radius_km * 1000) + " m). Figures of the validation module.</p>";
    out += "<table class=\"stats\"><tr><th>fit</th><th>quantity</th><th>points</th><th>truth mean</th>"
           "<th>fit mean</th><th>bias</th><th>bias %</th><th>rms</th><th>correlation</th><th>pull mean</th>"
           "<th>pull sd</th><th>within 1 sd</th><th>within 2 sd</th></tr>";
    // The cells must follow the order of the thirteen headings above. Coverages are fractions and
    // are multiplied by 100 here, so 0.683 prints as 68.3 %, while bias_pct is printed as it
    // comes.
    for (const validate::Figures& f : figures.rows)
        out += "<tr><td>" + plot::escape(f.fit) + "</td><td>" + plot::escape(f.quantity) + "</td><td>" +
               std::to_string(f.points) + "</td>" + cell(f.truth_mean, "%.4g") + cell(f.fit_mean, "%.4g") +
               cell(f.bias, "%.3g") + cell(f.bias_pct, "%.2f") + cell(f.rms, "%.3g") + cell(f.correlation, "%.3f") +
               cell(f.pull_mean, "%.3f") + cell(f.pull_sd, "%.3f") + cell(100 * f.coverage_1sd, "%.1f %%") +
               cell(100 * f.coverage_2sd, "%.1f %%") + "</tr>";
    out += "</table></section>";
    return out;
}

#else

// Same signature as the full variant, so callers need no condition of their own. The folder goes
// unread and is left unnamed. Unlike a failed validation, this sets the warning and also returns a
// section, holding only a note.
std::string validation_section(const Options& options, const std::string&, std::string* warning) {
    *warning = options.truth + ": the validation module is not part of this build; the report has no validation "
                               "section";
    return "<section id=\"validation\"><h2>Validation</h2><p class=\"note\">The validation figures for " +
           plot::escape(options.truth) + " come from the validation module, which this build does not hold.</p>"
           "</section>";
}

#endif

}  // namespace report
