// The SVG charts: round ticks and lengths, escaping, broken lines and the
// counts of a histogram.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <regex>
#include <string>
#include <vector>

#include "plot/plot.h"

namespace {

// Ticks are multiples of a round step that lie inside the range, so the target count is only
// approximate: -3 to 3 with target 3 gives -2, 0, 2, and an empty range gives its one value.
TEST(PlotTicks, RoundStepsCoverTheRange) {
    struct Case {
        double lo, hi;
        int target;
        std::vector<double> ticks;
    } cases[] = {
        {0.0, 10.0, 5, {0, 2, 4, 6, 8, 10}},
        {0.9702, 1.0196, 5, {0.98, 0.99, 1.0, 1.01}},
        {-3.0, 3.0, 3, {-2, 0, 2}},
        {5.0, 5.0, 5, {5.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lo);
        const std::vector<double> got = plot::ticks(c.lo, c.hi, c.target);
        // A fatal check, because the loop below indexes the expected ticks by the size of the
        // result.
        ASSERT_EQ(got.size(), c.ticks.size());
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.ticks[i], 1e-12);
    }
    // The expected length is the largest 1, 2 or 5 times a power of ten not above the limit: 260
    // gives 200, 999 gives 500.
    for (auto [limit, length] : std::vector<std::pair<double, double>>{{180.0, 100.0}, {260.0, 200.0},
                                                                       {999.0, 500.0}, {1.0, 1.0}, {0.07, 0.05}})
        EXPECT_DOUBLE_EQ(plot::round_length(limit), length) << limit;
}

TEST(PlotText, MarkupIsEscaped) {
    EXPECT_EQ(plot::escape("<a href=\"x\">K & U's</a>"), "&lt;a href=&quot;x&quot;&gt;K &amp; U&#39;s&lt;/a&gt;");
    EXPECT_EQ(plot::number(std::nan("")), "-");
    EXPECT_EQ(plot::number(-0.0), "0");
}

TEST(PlotCharts, NonFiniteValuesBreakTheLine) {
    plot::Series s;
    s.x = {1, 2, 3, 4, 5, 6};
    // The NaN splits the line into 1-2 and 4-5, and the infinity adds nothing: two moves, each
    // followed by one line segment.
    s.y = {1, 2, std::nan(""), 4, 5, INFINITY};
    s.css_class = "probe";
    const std::string svg = plot::line_chart(plot::Chart{}, {s});
    // The match holds iterators into svg, which must therefore outlive it.
    const std::smatch m = [&] {
        std::smatch found;
        std::regex_search(svg, found, std::regex("class=\"probe\"[^>]* d=\"([^\"]*)\""));
        return found;
    }();
    ASSERT_FALSE(m.empty()) << svg;
    const std::string d = m[1];
    EXPECT_EQ(std::count(d.begin(), d.end(), 'M'), 2) << d;
    EXPECT_EQ(std::count(d.begin(), d.end(), 'L'), 2) << d;
}

TEST(PlotCharts, DecimationKeepsTheExtremesAndTheGap) {
    plot::Series s;
    for (int i = 0; i < 10000; ++i) {
        s.x.push_back(i);
        // Both spikes are single samples far outside the sine's range, so plain subsampling could
        // miss them.
        s.y.push_back(i == 4321 ? 50.0 : i == 777 ? -20.0 : (i >= 9000 && i < 9010) ? std::nan("") : std::sin(i * 0.01));
    }
    const plot::Series d = plot::decimate(s, 1000);
    ASSERT_LE(d.y.size(), 2000u);
    double lo = 0, hi = 0;
    ASSERT_TRUE(plot::finite_range(d.y, &lo, &hi));
    EXPECT_EQ(lo, -20.0);
    EXPECT_EQ(hi, 50.0);
    EXPECT_TRUE(std::is_sorted(d.x.begin(), d.x.end()));
    // The ten adjacent NaNs shrink to one, enough to break the line.
    EXPECT_EQ(std::count_if(d.y.begin(), d.y.end(), [](double v) { return std::isnan(v); }), 1) << "the gap stays";
    // 10000 points are within twice 6000, so nothing is dropped.
    EXPECT_EQ(plot::decimate(s, 6000).y.size(), s.y.size());
}

TEST(PlotCharts, HistogramCountsEveryFiniteValueOnce) {
    std::vector<double> values = {0.0, 0.1, 0.5, 0.99, 1.0, std::nan(""), 1.0};
    const std::string svg = plot::histogram(plot::Chart{}, values, 4, "#000");
    // Each bar's tooltip ends with its count.
    std::regex bar(": ([0-9]+)</title>");
    long total = 0;
    std::vector<long> counts;
    // The iterator keeps a pointer to the regex, so bar has to be a named object.
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), bar); it != std::sregex_iterator(); ++it)
        counts.push_back(std::stol((*it)[1]));
    for (long c : counts) total += c;
    // Bins are 0.25 wide: 0.5 opens the third, and both 1.0 values join 0.99 in the last, whose
    // upper edge is included.
    EXPECT_EQ(counts, (std::vector<long>{2, 0, 1, 3}));
    EXPECT_EQ(total, 6);
}

}  // namespace
