// The smoothed fit (corvane --smooth) at some 650 counts a point, one
// measurement each, with a slow gain drift and an error of the positions:
// eU's error against the generator's truth well below the Poisson fit's at
// the same calibration and gain, no bias, pulls of near unit spread; the
// decomposition's sidecar and its report section; result.txt as without it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/test_support.h"
#include "tests/validate/test_support.h"
#include "validate/validate.h"

namespace {

using test_support::read_file;
using test_support::run_with_args;
using test_support::ScratchDir;
using validate_test::row;

constexpr int POINTS = 1500;

TEST(Smoothing, ReducesTheErrorAndKeepsTheSdHonest) {
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_TRUE(validate_test::make_low_count_survey(folder, POINTS, 41, {}));
    ASSERT_EQ(run_with_args(folder, CORVANE_BIN, {}).exit_status, 0);
    const std::string plain_result = read_file(folder + "/result.txt");
    // Each point is fitted with components its own counts had no part in
    // (NASVD: of the run without the point's eighth; MNF: of the other half)
    // and takes back the share of its residual that it and its neighbours
    // along the run call for: the pulls then have unit spread and a normal shape
    // (with one run-wide share for what the components miss, eU had 75 % of
    // this seed's points within 1 sd and 97.5 % within 2). Bounds: the
    // many-seed figures (README) widened by one seed's spread over 1500
    // points (some 0.02 in the rms ratio, 0.03 in the pull sd, 0.02 and 0.01
    // in the coverage).
    const struct {
        const char* method;
        double rms_ratio;  // smoothed rms over the Poisson fit's, at most (eU; K and eTh at most 1)
        double pull_low, pull_high;
    } cases[] = {{"nasvd", 0.74, 0.9, 1.1}, {"mnf", 0.87, 0.9, 1.1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        const test_support::RunResult r = run_with_args(
            folder, CORVANE_BIN, {"--details", "details.csv", "--fit", "poisson", "--gain", "profile", "--smooth", c.method});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(read_file(folder + "/result.txt"), plain_result);
        const std::string sidecar = read_file(folder + "/details.csv.smooth");
        EXPECT_NE(sidecar.find(std::string("method ") + c.method + "\n"), std::string::npos);
        EXPECT_NE(sidecar.find("spectra 1500\n"), std::string::npos);
        EXPECT_NE(sidecar.find("component1 "), std::string::npos);
        validate::Report report;
        std::string error;
        ASSERT_EQ(validate::validate_folder(folder, folder + "/truth.csv", "", &report, &error), validate::OK) << error;
        ASSERT_EQ(report.fits.size(), 3u);
        const validate::Figures* poisson = row(report, "poisson", "U_ppm");
        const validate::Figures* smoothed = row(report, "smoothed", "U_ppm");
        ASSERT_NE(poisson, nullptr);
        ASSERT_NE(smoothed, nullptr);
        EXPECT_EQ(smoothed->points, poisson->points);
        EXPECT_LE(smoothed->rms, c.rms_ratio * poisson->rms) << smoothed->rms << " against " << poisson->rms;
        EXPECT_GE(smoothed->coverage_1sd, 0.64);
        EXPECT_LE(smoothed->coverage_1sd, 0.73);
        EXPECT_GE(smoothed->coverage_2sd, 0.93);
        EXPECT_LE(smoothed->coverage_2sd, 0.975);
        for (const char* quantity : {"K_pct", "U_ppm", "Th_ppm"}) {
            SCOPED_TRACE(quantity);
            const validate::Figures* f = row(report, "smoothed", quantity);
            ASSERT_NE(f, nullptr);
            EXPECT_LT(std::fabs(f->bias_pct), 2.0);
            EXPECT_GE(f->pull_sd, c.pull_low);
            EXPECT_LE(f->pull_sd, c.pull_high);
            EXPECT_LE(f->rms, row(report, "poisson", quantity)->rms);
        }
    }
    // The report draws the decomposition of the last run.
    const test_support::RunResult report = run_with_args(folder, std::string(TOOLS_BIN_DIR) + "/survey-report", {".", "-o", "report.html"});
    ASSERT_EQ(report.exit_status, 0) << report.err;
    const std::string page = read_file(folder + "/report.html");
    EXPECT_NE(page.find("id=\"smoothing\""), std::string::npos);
    EXPECT_NE(page.find("class=\"noise-edge\""), std::string::npos);
    EXPECT_NE(page.find("id=\"components\""), std::string::npos);
}

TEST(Smoothing, OptionsAreChecked) {
    ScratchDir scratch;
    const std::string folder = scratch.file("survey");
    ASSERT_EQ(test_support::make_survey(folder, {"-n", "40", "-s", "3", "-r", "0"}).exit_status, 0);
    ASSERT_EQ(run_with_args(folder, CONVERTOR_BIN, {}).exit_status, 1);
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"--smooth", "nasvd"}, {"--details", "d.csv", "--smooth", "pca"},
          {"--details", "d.csv", "--smooth", "mnf:0"}, {"--details", "d.csv", "--smooth", "nasvd:x"}}) {
        const test_support::RunResult r = run_with_args(folder, CORVANE_BIN, bad);
        EXPECT_EQ(r.exit_status, 2) << bad.back();
    }
    // N given: kept as given, without the Poisson columns.
    const test_support::RunResult r =
        run_with_args(folder, CORVANE_BIN, {"-j", "1", "--details", "d.csv", "--smooth", "nasvd:3"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string sidecar = read_file(folder + "/d.csv.smooth");
    EXPECT_NE(sidecar.find("components 3\ncomponents_given 1\n"), std::string::npos);
    const std::string header = test_support::lines_of(read_file(folder + "/d.csv"))[0];
    EXPECT_EQ(header.find("_ml_"), std::string::npos);
    EXPECT_NE(header.find(",U_sm_ppm,"), std::string::npos);
    EXPECT_NE(header.find(",sm_fit_failed"), std::string::npos);
    // The same table and decomposition on any number of threads.
    ASSERT_EQ(run_with_args(folder, CORVANE_BIN, {"-j", "3", "--details", "e.csv", "--smooth", "nasvd:3"}).exit_status, 0);
    EXPECT_EQ(read_file(folder + "/e.csv"), read_file(folder + "/d.csv"));
    EXPECT_EQ(read_file(folder + "/e.csv.smooth"), sidecar);
    // One point cannot be decomposed: the run stops before any output.
    const std::string single = scratch.file("single");
    ASSERT_EQ(test_support::make_survey(single, {"-n", "1", "-s", "3", "-r", "0"}).exit_status, 0);
    ASSERT_EQ(run_with_args(single, CONVERTOR_BIN, {}).exit_status, 1);
    const test_support::RunResult one = run_with_args(single, CORVANE_BIN, {"--details", "d.csv", "--smooth", "mnf"});
    EXPECT_EQ(one.exit_status, 2);
    EXPECT_NE(one.err.find("fewer than two spectra"), std::string::npos) << one.err;
    EXPECT_FALSE(test_support::file_exists(single + "/result.txt"));
    EXPECT_FALSE(test_support::file_exists(single + "/d.csv"));
}

}  // namespace
