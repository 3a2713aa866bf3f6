// The survey map: a mark per point up to its limit, then every stride-th
// point and every flagged one; true north turned from grid north.
#include <gtest/gtest.h>

#include <string>

#include "report/report_page.h"

namespace {

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

report::Survey line_of_points(std::size_t n) {
    report::Survey survey;
    survey.points.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        survey.points[i].name.assign(1, 'p');
        survey.points[i].latitude = 49.0 + 1e-6 * static_cast<double>(i);
        survey.points[i].longitude = 16.0;
    }
    return survey;
}

TEST(ReportMap, LargeSurveysKeepEveryFlaggedPoint) {
    for (std::size_t n : {std::size_t{300}, report::MAX_MAP_MARKS, report::MAX_MAP_MARKS * 2 + 1}) {
        SCOPED_TRACE(n);
        const report::Survey survey = line_of_points(n);
        report::Projection projection;
        std::string error;
        ASSERT_EQ(report::project_points(survey, &projection, &error), 0) << error;
        report::MapLayer layer{"K", "K", "%", std::vector<double>(n, 1.0), std::vector<char>(n, 0)};
        layer.flagged[1] = layer.flagged[2] = 1;  // off the stride of 3
        const std::string svg = report::survey_map(survey, projection, layer, std::vector<int>(n, -1));
        const std::size_t stride = report::map_stride(n);
        const std::size_t expected = (n + stride - 1) / stride + (stride > 1 ? 2 : 0);
        EXPECT_EQ(count(svg, "<circle class=\"point"), expected);
        EXPECT_EQ(count(svg, "<circle class=\"point flagged"), 2u);
        EXPECT_NE(svg.find("data-points=\"" + std::to_string(expected) + "\""), std::string::npos);
        EXPECT_EQ(stride == 1, n <= report::MAX_MAP_MARKS);
    }
}

// East of its zone's central meridian (15 degrees east for zone 33) true
// north leans west of grid north, so the arrow turns counter-clockwise.
TEST(ReportMap, NorthArrowFollowsTheConvergence) {
    const report::Survey survey = line_of_points(10);
    report::Projection projection;
    std::string error;
    ASSERT_EQ(report::project_points(survey, &projection, &error), 0) << error;
    EXPECT_EQ(projection.zone_text, "UTM zone 33N");
    // sin(49 deg) x 1 deg of longitude, to first order.
    EXPECT_NEAR(projection.convergence_deg, 0.7547, 0.002);
    report::MapLayer layer{"K", "K", "%", std::vector<double>(10, 1.0), std::vector<char>(10, 0)};
    const std::string svg = report::survey_map(survey, projection, layer, std::vector<int>(10, -1));
    EXPECT_NE(svg.find("rotate(-0.75"), std::string::npos);
}

}  // namespace

namespace {

// A point name of 2000 characters with markup characters stays whole and inert.
TEST(ReportMap, LongNamesAreWholeAndEscaped) {
    report::Survey survey = line_of_points(3);
    const std::string long_name = std::string(2000, 'x') + "<&\">";
    survey.points[1].name = long_name;
    report::Projection projection;
    std::string error;
    ASSERT_EQ(report::project_points(survey, &projection, &error), 0) << error;
    report::MapLayer layer{"a<b", "a<b", "%", std::vector<double>(3, 1.0), std::vector<char>(3, 0)};
    const std::string svg = report::survey_map(survey, projection, layer, std::vector<int>(3, -1));
    EXPECT_NE(svg.find("<title>" + std::string(2000, 'x') + "&lt;&amp;&quot;&gt;: 1 %</title>"), std::string::npos);
    EXPECT_EQ(count(svg, "</title></circle>"), 3u);
    EXPECT_NE(svg.find("data-quantity=\"a&lt;b\""), std::string::npos);
}

}  // namespace
