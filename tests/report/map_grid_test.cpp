// The report's map with survey-grid's grids under the points, in headless
// Chromium: the pictures are drawn, a wheel event zooms and changes the
// ticks, a grid in another plane is left out with a note, and a long narrow
// strip fills the map's width (drawn here, and a generated survey's report).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "report/report_page.h"
#include "tests/report/survey.h"

namespace {

using test_support::read_file;
using test_support::run_argv;

using test_support::CHROMIUM;
const std::string GRID_BIN = TOOLS_BIN_DIR "/survey-grid";

std::vector<std::string> chromium(const std::string& profile, const std::string& page) {
    std::vector<std::string> args = test_support::chromium_args(profile);
    args.insert(args.end(), {"--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + page});
    return args;
}

// The page check's attributes after its script ran.
std::string page_check(const std::string& dom) {
    const std::size_t at = dom.find("<div id=\"page-check\"");
    if (at == std::string::npos) return "";
    return dom.substr(at, dom.find('>', at) - at);
}

std::string attribute(const std::string& element, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(element, m, std::regex(" " + name + "=\"([^\"]*)\""))) return "";
    return m[1];
}

class ReportGrids : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (" << CHROMIUM << "); skipped";
        setenv("HOME", dir_.path().c_str(), 1);
    }
    test_support::ScratchDir dir_;
};

TEST_F(ReportGrids, GridsLieUnderThePointsAndTheMapZoomsWithItsTicks) {
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir_.path(), 300, "", &problem);
    ASSERT_FALSE(folder.empty()) << problem;
    ASSERT_EQ(run_argv(folder, {CORVANE_BIN, "--details", "details.csv", "--fit", "poisson"}).exit_status, 0);
    const test_support::RunResult grid =
        run_argv(folder, {GRID_BIN, "details.csv", "-o", "grids.tif", "--ternary", "ternary.tif"});
    ASSERT_EQ(grid.exit_status, 0) << grid.err;
    const test_support::RunResult report = run_argv(folder, {REPORT_BIN, ".", "-o", "report.html"});
    ASSERT_EQ(report.exit_status, 0) << report.err;
    const std::string html = read_file(folder + "/report.html");
    EXPECT_NE(html.find("href=\"data:image/png;base64,"), std::string::npos);
    EXPECT_EQ(html.find("src="), std::string::npos);
    // The route charts run against the distance driven: 300 points 10 to
    // 30 m apart are some 6 km.
    EXPECT_NE(html.find("distance along the route [km]"), std::string::npos);
    EXPECT_NE(html.find(">6</text>"), std::string::npos);

    const test_support::RunResult dom = run_argv(dir_.path(), chromium(dir_.file("profile"), folder + "/report.html"));
    ASSERT_EQ(dom.exit_status, 0) << dom.err;
    const std::string check = page_check(dom.out);
    EXPECT_EQ(attribute(check, "data-errors"), "0") << check;
    EXPECT_EQ(attribute(check, "data-maps"), "7") << "K, U, Th, dose rate, gain, qfit and the ternary image";
    EXPECT_EQ(attribute(check, "data-maps-ok"), "1") << check;
    EXPECT_EQ(attribute(check, "data-selector-ok"), "1");
    EXPECT_EQ(attribute(check, "data-grid-images"), "5") << "K, U, Th, dose rate grids and the ternary image";
    EXPECT_EQ(attribute(check, "data-zoom-ok"), "1") << check;
    const std::string before = attribute(check, "data-ticks-before"), after = attribute(check, "data-ticks-after");
    EXPECT_NE(before, after);
    EXPECT_NE(before.find(" E"), std::string::npos) << before;
    EXPECT_NE(before.find("\u00b0N"), std::string::npos) << before;
    EXPECT_GE(std::atoi(attribute(check, "data-degree-ticks").c_str()), 2);
    // A point's tooltip gives every value, the components with their sd,
    // the Poisson fit's first.
    const std::string tooltip = attribute(check, "data-tooltip");
    EXPECT_NE(tooltip.find("sum/s000001.spc\nK (Poisson fit) "), std::string::npos) << tooltip;
    EXPECT_LT(tooltip.find("eTh (Poisson fit) "), tooltip.find("K (defined fit) ")) << tooltip;
    EXPECT_NE(tooltip.find("\neU (defined fit) "), std::string::npos) << tooltip;
    EXPECT_NE(tooltip.find(" \u00b1 "), std::string::npos) << tooltip;
    EXPECT_NE(tooltip.find("\ndose rate "), std::string::npos) << tooltip;
    EXPECT_NE(tooltip.find("\nqfit "), std::string::npos) << tooltip;
    EXPECT_EQ(dom.err.find(":CONSOLE"), std::string::npos) << dom.err;

    // A grid in another plane is not drawn; the page says why.
    ASSERT_EQ(run_argv(folder, {GRID_BIN, "details.csv", "-o", "laea.tif", "--crs", "EPSG:3035"}).exit_status, 0);
    const test_support::RunResult other =
        run_argv(folder, {REPORT_BIN, ".", "-o", "other.html", "--grids", "laea.tif", "--ternary", "ternary.tif"});
    ASSERT_EQ(other.exit_status, 0) << other.err;
    const std::string other_html = read_file(folder + "/other.html");
    EXPECT_NE(other_html.find("are in EPSG:3035, not in the map"), std::string::npos);
    std::size_t images = 0;
    for (std::size_t at = other_html.find("<image class=\"grid\""); at != std::string::npos;
         at = other_html.find("<image class=\"grid\"", at + 1))
        ++images;
    EXPECT_EQ(images, 1u) << "the ternary image alone";
    // A grid that cannot be read stops the report.
    test_support::write_file(folder + "/broken.tif", "not a grid");
    const test_support::RunResult broken = run_argv(folder, {REPORT_BIN, ".", "-o", "b.html", "--grids", "broken.tif"});
    EXPECT_EQ(broken.exit_status, 2);
    EXPECT_NE(broken.err.find("broken.tif"), std::string::npos) << broken.err;
}

TEST_F(ReportGrids, ALongNarrowStripFillsTheMapsWidth) {
    // 20 000 points on 40 km northwards, 300 m wide.
    report::Survey survey;
    const std::size_t n = 20000;
    survey.points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        survey.points[i].name.assign(1, 'p');
        survey.points[i].latitude = 49.0 + 0.36 * static_cast<double>(i) / n;
        survey.points[i].longitude = 16.0 + 0.004 * static_cast<double>(i % 7) / 7;
    }
    report::Projection projection;
    std::string error;
    ASSERT_EQ(report::project_points(survey, &projection, &error), 0) << error;
    report::MapLayer layer{"K", "K", "%", std::vector<double>(n, 1.0), std::vector<char>(n, 0)};
    std::string page = "<!DOCTYPE html><html><body>";
    page += report::survey_map(survey, projection, layer, std::vector<int>(n, -1));
    page += "<div id=\"page-check\"></div><script>";
    page += report::MAP_SCRIPT;
    page += "</script></body></html>";
    test_support::write_file(dir_.file("strip.html"), page);
    const test_support::RunResult dom = run_argv(dir_.path(), chromium(dir_.file("profile"), dir_.file("strip.html")));
    ASSERT_EQ(dom.exit_status, 0) << dom.err;
    const std::string check = page_check(dom.out);
    EXPECT_GT(std::atof(attribute(check, "data-points-width").c_str()), 0.9) << check;
    EXPECT_EQ(attribute(check, "data-zoom-ok"), "1") << check;
}

// The same through the whole chain: make_survey's strip of single
// measurements, evaluated by corvane, drawn by survey-report and measured in
// the browser. Every point is on the map and the points span the frame's
// width without running over it. 5 000 points (12 km northwards, 400 m
// wide) show it as 20 000 (49 km) do, in a quarter of the browser's time.
TEST_F(ReportGrids, AGeneratedStripSurveysReportFillsTheMapsWidth) {
    const std::string folder = dir_.file("strip");
    const test_support::RunResult made =
        test_support::make_survey(folder, {"-n", "5000", "-r", "0", "-s", "3", "-j", "4"});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_EQ(test_support::run_in(folder, CONVERTOR_BIN).exit_status, 1);
    const test_support::RunResult corvane = run_argv(folder, {CORVANE_BIN, "--details", "details.csv"});
    ASSERT_EQ(corvane.exit_status, 0) << corvane.err;
    const test_support::RunResult report = run_argv(folder, {REPORT_BIN, ".", "-o", "report.html", "-j", "4"});
    ASSERT_EQ(report.exit_status, 0) << report.err;
    const test_support::RunResult dom = run_argv(dir_.path(), chromium(dir_.file("profile"), folder + "/report.html"));
    ASSERT_EQ(dom.exit_status, 0) << dom.err;
    const std::string check = page_check(dom.out);
    EXPECT_EQ(attribute(check, "data-map-points"), "5000") << check.substr(0, 300);
    const double width = std::atof(attribute(check, "data-points-width").c_str());
    EXPECT_GT(width, 0.9) << check.substr(0, 300);
    EXPECT_LE(width, 1.0) << check.substr(0, 300);
    EXPECT_EQ(attribute(check, "data-errors"), "0");
}

}  // namespace
