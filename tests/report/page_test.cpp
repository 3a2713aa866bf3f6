// The report of a generated survey, opened in headless Chromium with the
// network shut: the page's own check (written into the DOM after its script
// ran) must find a mark for every point on every map, the colour scale with
// its unit, the scale bar and north arrow, and a drawn model curve in every
// flagged point's panel; the console must stay empty, and nothing in the file
// may ask for anything outside it. One screenshot per section is left in the
// build folder for a person to look at.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include "tests/report/survey.h"

namespace {

using test_support::run_argv;
using test_support::read_file;

using test_support::CHROMIUM;
using test_support::chromium_args;
const char* const SECTIONS[] = {"summary", "map", "route", "histograms", "flagged", "spectra", "validation"};

std::string attribute(const std::string& element, const std::string& name) {
    std::smatch m;
    if (!std::regex_search(element, m, std::regex(name + "=\"([^\"]*)\""))) return "";
    return m[1];
}

class ReportPage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access(CHROMIUM, X_OK) != 0) return;
        dir_ = new test_support::ScratchDir();
        // A cut sum file gives a flagged point (damaged input), one without
        // counts a failed fit.
        folder_ = report_test::evaluated_survey(dir_->path(), 300, "s000150.spc", &problem_, "s000010.spc");
        if (folder_.empty()) return;
        report_ = run_argv(folder_, {REPORT_BIN, ".", "-o", "report.html", "--truth", "truth.csv"});
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        if (access(CHROMIUM, X_OK) != 0) GTEST_SKIP() << "chromium is not installed (" << CHROMIUM << "); skipped";
        ASSERT_FALSE(folder_.empty()) << problem_;
        ASSERT_EQ(report_.exit_status, 0) << report_.err;
    }
    static test_support::ScratchDir* dir_;
    static std::string folder_, problem_;
    static test_support::RunResult report_;
};

test_support::ScratchDir* ReportPage::dir_ = nullptr;
std::string ReportPage::folder_, ReportPage::problem_;
test_support::RunResult ReportPage::report_;

TEST_F(ReportPage, FileAsksForNothingOutsideItself) {
    const std::string html = read_file(folder_ + "/report.html");
    EXPECT_NE(html.find("<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none';"),
              std::string::npos);
    // The only address in the file is the SVG namespace, which is a name.
    std::string rest = html;
    const std::string svg_namespace = "xmlns=\"http://www.w3.org/2000/svg\"";
    for (std::size_t at = rest.find(svg_namespace); at != std::string::npos; at = rest.find(svg_namespace, at))
        rest.erase(at, svg_namespace.size());
    EXPECT_EQ(rest.find("http:"), std::string::npos);
    EXPECT_EQ(rest.find("https:"), std::string::npos);
    EXPECT_EQ(rest.find("src="), std::string::npos);
    EXPECT_EQ(rest.find("url("), std::string::npos);
    EXPECT_EQ(rest.find("@import"), std::string::npos);
    // The report says where the model comes from.
    EXPECT_NE(html.find("model of the analysis library itself"), std::string::npos);
    // Only the cut file is worth a warning, once, though its point is read
    // twice (for the flags and for its panel).
    EXPECT_EQ(report_.err,
              "survey-report: sum/s000150.spc: spectrum file is short or damaged; the values it lacks read as 0\n");
}

TEST_F(ReportPage, BrowserFindsEveryPartDrawnAndNoError) {
    std::vector<std::string> args = chromium_args(dir_->file("profile-dom"));
    args.insert(args.end(), {"--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + folder_ + "/report.html"});
    const test_support::RunResult dom = run_argv(dir_->path(), args);
    ASSERT_EQ(dom.exit_status, 0) << dom.err;
    // (std::regex recurses per character: only short texts go through it.)
    const std::size_t at = dom.out.find("<div id=\"page-check\"");
    ASSERT_NE(at, std::string::npos) << dom.out.substr(0, 500);
    const std::string check = dom.out.substr(at, dom.out.find('>', at) - at);
    EXPECT_EQ(attribute(check, "data-ran"), "1") << check;
    EXPECT_EQ(attribute(check, "data-errors"), "0") << check;
    EXPECT_EQ(attribute(check, "data-maps"), "6") << "K, U, Th, dose rate, gain, qfit";
    EXPECT_EQ(attribute(check, "data-map-points"), "300");
    EXPECT_EQ(attribute(check, "data-maps-ok"), "1") << check;
    EXPECT_EQ(attribute(check, "data-selector-ok"), "1") << "each choice shows its own map alone";
    const std::string flagged = attribute(check, "data-flagged-panels");
    EXPECT_GE(std::atoi(flagged.c_str()), 1);
    EXPECT_EQ(attribute(check, "data-model-curves"), flagged) << "every flagged panel of a fit draws its model";
    // The failed fit is flagged and has its panel, without a model.
    const std::size_t failed = dom.out.find("<td>sum/s000010.spc</td><td>fit failed</td>");
    EXPECT_NE(failed, std::string::npos);
    EXPECT_NE(dom.out.find("fit-failed\" id=\"spectrum-10\""), std::string::npos);
    // The cut file's point is in the table, linked to its panel.
    const std::size_t row = dom.out.find("<td>sum/s000150.spc</td>");
    ASSERT_NE(row, std::string::npos);
    const std::string row_text = dom.out.substr(row, dom.out.find("</tr>", row) - row);
    EXPECT_NE(row_text.find("damaged input"), std::string::npos) << row_text;
    EXPECT_NE(row_text.find("href=\"#spectrum-150\""), std::string::npos) << row_text;
    EXPECT_NE(dom.out.find("id=\"spectrum-150\""), std::string::npos);
    // Units on the colour scales.
    for (const char* label : {"K [%]", "eU [ppm]", "eTh [ppm]", "dose rate [nGy/h]"})
        EXPECT_NE(dom.out.find(std::string("class=\"scale-label\" x=\"0\" y=\"10\">") + label), std::string::npos)
            << label;
    // U and Th are equivalent concentrations wherever the page names them:
    // scales, charts, tables, panels and flags.
    for (const char* bare : {">U<", ">Th<", ">U ", ">Th ", "detected U", "detected Th", "limit U", "limit Th"})
        EXPECT_EQ(dom.out.find(bare), std::string::npos) << bare;
    std::size_t labels = 0;
    for (const std::string unit : {"U [", "Th ["})
        for (std::size_t at = dom.out.find(unit); at != std::string::npos; at = dom.out.find(unit, at + 1), ++labels)
            EXPECT_EQ(dom.out[at - 1], 'e') << dom.out.substr(at - 40, 60);
    EXPECT_GT(labels, 6u);
    // The validation section holds the validation module's figures (the failed fit left out).
    EXPECT_NE(dom.out.find("<td>defined</td><td>K_pct</td><td>299</td>"), std::string::npos);
    // Console messages (script errors, blocked requests) come as CONSOLE lines.
    EXPECT_EQ(dom.err.find(":CONSOLE"), std::string::npos) << dom.err;
}

TEST_F(ReportPage, ScreenshotPerSection) {
    const std::string shots = REPORT_SCREENSHOT_DIR;
    test_support::make_dir(shots);
    for (const char* section : SECTIONS) {
        SCOPED_TRACE(section);
        const std::string png = shots + "/report-" + section + ".png";
        std::remove(png.c_str());
        std::vector<std::string> args = chromium_args(dir_->file(std::string("profile-") + section));
        args.insert(args.end(), {"--window-size=1100,1400", "--screenshot=" + png,
                                 "file://" + folder_ + "/report.html#only=" + section});
        const test_support::RunResult shot = run_argv(dir_->path(), args);
        EXPECT_EQ(shot.exit_status, 0) << shot.err;
        const std::string image = read_file(png);
        ASSERT_GT(image.size(), 8u);
        EXPECT_EQ(image.substr(1, 3), "PNG");
        EXPECT_GT(image.size(), 10000u) << "a blank page";
    }
}

// With the import's sidecars (--times) the route charts also run against
// time: a second set of charts, hidden until the switch (or the address)
// asks for it; the points without a sidecar break its lines.
TEST_F(ReportPage, RouteChartsSwitchBetweenDistanceAndTime) {
    const std::vector<std::string> names = [&] {
        std::vector<std::string> n;
        const std::string run_list = read_file(folder_ + "/config.txt");
        for (std::size_t at = run_list.find("\n*"); at != std::string::npos; at = run_list.find("\n*", at + 1))
            n.push_back(run_list.substr(at + 2, run_list.find(' ', at) - at - 2));
        return n;
    }();
    ASSERT_EQ(names.size(), 300u);
    test_support::make_dir(folder_ + "/meta");
    // A start every 30 s from 11:55:14 (+02:00), points 6 and 7 without one.
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i == 5 || i == 6) continue;
        char text[80];
        const int s = 11 * 3600 + 55 * 60 + 14 + 30 * static_cast<int>(i);
        std::snprintf(text, sizeof text, "{\"start_time\": \"2016-05-18T%02d:%02d:%02d+02:00\"}", s / 3600,
                      s / 60 % 60, s % 60);
        test_support::write_file(folder_ + "/meta/" + names[i].substr(names[i].rfind('/') + 1) + ".meta.json", text);
    }
    const test_support::RunResult timed =
        run_argv(folder_, {REPORT_BIN, ".", "-o", "timed.html", "--times", "meta"});
    ASSERT_EQ(timed.exit_status, 0) << timed.err;
    EXPECT_NE(timed.err.find("survey-report: meta: 2 of 300 points have no start time in a sidecar; the route charts "
                             "against time leave them out\n"),
              std::string::npos)
        << timed.err;
    const std::string html = read_file(folder_ + "/timed.html");
    // 299 x 30 s: hours.
    EXPECT_NE(html.find("the time from the earliest start (2016-05-18T11:55:14+02:00,"), std::string::npos);
    EXPECT_NE(html.find("time from the earliest start [h]"), std::string::npos);
    for (const char* id : {"route-dose", "route-gain", "route-qfit", "route-live", "route-time-dose",
                           "route-time-gain", "route-time-qfit", "route-time-live"})
        EXPECT_NE(html.find(std::string("id=\"") + id + "\""), std::string::npos) << id;

    const auto shown = [&](const std::string& address, const std::string& profile) {
        std::vector<std::string> args = chromium_args(dir_->file(profile));
        args.insert(args.end(), {"--enable-logging=stderr", "--v=0", "--dump-dom", "file://" + address});
        const test_support::RunResult dom = run_argv(dir_->path(), args);
        EXPECT_EQ(dom.exit_status, 0) << dom.err;
        EXPECT_EQ(dom.err.find(":CONSOLE"), std::string::npos) << dom.err;
        std::string axes;
        for (const char* axis : {"distance", "time"}) {
            const std::size_t at = dom.out.find(std::string("class=\"route-charts\" data-axis=\"") + axis + "\"");
            if (at == std::string::npos) continue;
            if (dom.out.substr(at, dom.out.find('>', at) - at).find("hidden") == std::string::npos) axes += axis;
        }
        return axes;
    };
    EXPECT_EQ(shown(folder_ + "/timed.html", "profile-distance"), "distance");
    EXPECT_EQ(shown(folder_ + "/timed.html#axis=time", "profile-time"), "time");

    // The lines against time break at the two points without one: the dose
    // rate's line has a second piece ("M" starts one).
    const std::size_t chart = html.find("id=\"route-time-dose\"");
    const std::size_t line = html.find("class=\"route-line\"", chart);
    ASSERT_NE(line, std::string::npos);
    const std::size_t path = html.rfind("<path", line);
    const std::string d = attribute(html.substr(path, html.find('>', line) - path), "d");
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2) << d.substr(0, 200);

    // Without a sidecar folder the page has the distance charts alone.
    const std::string plain = read_file(folder_ + "/report.html");
    EXPECT_EQ(plain.find("route-charts"), std::string::npos);
    EXPECT_EQ(plain.find("route-time-"), std::string::npos);
    const test_support::RunResult missing =
        run_argv(folder_, {REPORT_BIN, ".", "-o", "missing.html", "--times", "nowhere"});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_EQ(missing.err, "survey-report: the sidecar folder nowhere is not a folder; --times names the folder of the "
                           "import's sidecars (a survey's meta/det1)\n");
}

}  // namespace
