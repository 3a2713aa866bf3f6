// The whole chain on generated surveys of fixed seeds, with the Poisson fit
// beside the defined one: the Poisson fit's pulls have unit spread and its
// bias is within 2 % of the mean or 0.2 sd, at one-second points and at the
// demo's neighbourhood sums, while result.txt, the console and the defined
// columns of the details table are those of a run without it.
//
// Over 20 seeds (bash scripts/validate_seeds.sh) the Poisson fit's pull sd is
// 1.02 to 1.04 at one-second points and 0.95 to 1.00 at the demo's sums, its
// bias below 0.4 % of the mean; the spread of one seed's figures over
// 400 points is about 0.035 in the pull sd and 0.05 sd in the bias. The
// defined fit at one-second points has pull sd 1.5 to 2.2 and biases of 4 to
// 13 %; a Poisson fit of the gain-corrected sample instead of its own counts
// has a thorium bias of +13 % (0.8 sd) there.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/validate/test_support.h"
#include "validate/validate.h"

namespace {

using test_support::lines_of;
using test_support::read_file;
using test_support::run_with_args;
using test_support::ScratchDir;

struct Chain {
    int generator = -1;
    test_support::RunResult convertor, plain, poisson;
    std::string plain_result, plain_details;
    validate::Report report;
    int validated = -1;
    std::string error;
};

// Generates, converts, evaluates once plainly (with the details table) and
// once with the Poisson fit, then validates the second run.
Chain run_chain(const ScratchDir& scratch, int points, int seed, int radius_m) {
    Chain c;
    const std::string folder = scratch.file("survey");
    c.generator = test_support::make_survey(folder, {"-n", std::to_string(points), "-s", std::to_string(seed), "-r",
                                                     std::to_string(radius_m), "-j", "2"})
                      .exit_status;
    if (c.generator != 0) return c;
    c.convertor = run_with_args(folder, CONVERTOR_BIN, {});
    c.plain = run_with_args(folder, CORVANE_BIN, {"--details", "plain.csv"});
    c.plain_result = read_file(folder + "/result.txt");
    c.plain_details = read_file(folder + "/plain.csv");
    c.poisson = run_with_args(folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson"});
    c.validated = validate::validate_folder(folder, folder + "/truth.csv", "", &c.report, &c.error);
    return c;
}

using validate_test::row;

TEST(ValidateChain, PoissonFitHasUnitPullsAndNoBiasAndLeavesTheDefinedOutputAlone) {
    const struct {
        int points, seed, radius_m;
    } surveys[] = {{400, 101, 0}, {400, 102, 0}, {300, 103, 45}};
    for (const auto& s : surveys) {
        SCOPED_TRACE("seed " + std::to_string(s.seed) + ", radius " + std::to_string(s.radius_m) + " m");
        ScratchDir scratch;
        const Chain c = run_chain(scratch, s.points, s.seed, s.radius_m);
        ASSERT_EQ(c.generator, 0);
        ASSERT_EQ(c.convertor.exit_status, 1) << c.convertor.err;
        ASSERT_EQ(c.plain.exit_status, 0) << c.plain.err;
        ASSERT_EQ(c.poisson.exit_status, 0) << c.poisson.err;

        // The defined fit's outputs do not change with the Poisson fit.
        EXPECT_EQ(test_support::without_time_line(c.poisson.out), test_support::without_time_line(c.plain.out));
        EXPECT_EQ(read_file(scratch.file("survey/result.txt")), c.plain_result);
        const std::vector<std::string> plain = lines_of(c.plain_details);
        const std::vector<std::string> both = lines_of(read_file(scratch.file("survey/details.csv")));
        ASSERT_EQ(both.size(), plain.size());
        for (std::size_t i = 0; i < plain.size(); ++i)
            ASSERT_EQ(both[i].compare(0, plain[i].size() + 1, plain[i] + ","), 0) << "line " << i + 1;

        ASSERT_EQ(c.validated, validate::OK) << c.error;
        EXPECT_EQ(c.report.matched, s.points);
        ASSERT_EQ(c.report.fits.size(), 2u);
        // Points whose gain search ended at the edge of a pass are not fitted
        // (a few in a thousand at one-second points).
        EXPECT_LE(c.report.failed[1], s.points / 100);
        for (const char* quantity : {"K_pct", "U_ppm", "Th_ppm"}) {
            SCOPED_TRACE(quantity);
            const validate::Figures* f = row(c.report, "poisson", quantity);
            ASSERT_NE(f, nullptr);
            EXPECT_EQ(f->pull_points, s.points - c.report.failed[1]);
            EXPECT_GE(f->pull_sd, 0.9);
            EXPECT_LE(f->pull_sd, 1.1);
            EXPECT_TRUE(std::fabs(f->bias_pct) < 2.0 || std::fabs(f->bias_sd) < 0.2)
                << "bias " << f->bias_pct << " % of the mean, " << f->bias_sd << " sd";
        }
    }
}

TEST(ValidateChain, PoissonFitNeedsTheDetailsTable) {
    ScratchDir scratch;
    const test_support::RunResult r = run_with_args(scratch.path(), CORVANE_BIN, {"--fit", "poisson"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_NE(r.err.find("--details"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
}

}  // namespace
