// The walk of "Your own detector" on the real field spectra: imported,
// summed with their measured times and evaluated with a model method for
// their detector's energy scale, they give natural-soil concentrations with
// gains inside the search; the report shows the model banner and keV. The
// same spectra with one second per file, or with the generator's method,
// are told as such.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::split;
using test_support::write_file;

std::string tool(const char* name) { return std::string(TOOLS_BIN_DIR) + "/" + name; }

test_support::RunResult run(const std::string& dir, const std::vector<std::string>& argv) {
    return test_support::run_argv(dir, argv);
}

// det1/ holds the four field spectra, det2/ an empty spectrum of the same
// name (the detector has one crystal).
bool lay_out_field(const std::string& real, const std::string& dir) {
    test_support::make_dir(dir);
    test_support::make_dir(dir + "/det1");
    test_support::make_dir(dir + "/det2");
    test_support::make_dir(dir + "/meta");
    for (int i = 1; i <= 4; ++i) {
        const std::string name = "dornie_" + std::to_string(i) + ".spc";
        const auto import = run(dir, {tool("spectrum-import"), real + "/Nievenheim_DORNIE_" + std::to_string(i) + ".spe",
                                      "-o", "det1/" + name});
        if (import.exit_status != 0) return false;
        std::rename((dir + "/det1/" + name + ".meta.json").c_str(), (dir + "/meta/" + name + ".meta.json").c_str());
        write_file(dir + "/det2/" + name, test_support::spectrum_text(0, 0, std::vector<long long>(1024, 0)));
    }
    write_file(dir + "/conv_config.txt", "field.mtd 0\n");
    write_file(dir + "/dose.txt", "1.0 0 0 0 0\n");
    return true;
}

TEST(RealField, AModelMethodGivesNaturalSoilsWithGainsInsideTheSearch) {
    const std::string real = test_support::real_data_dir();
    if (real.empty()) GTEST_SKIP() << "the real measured spectra are not beside the project";
    ScratchDir scratch;
    const std::string dir = scratch.file("field");
    ASSERT_TRUE(lay_out_field(real, dir));
    const auto built = run(dir, {tool("method-build"), "--model", "-o", "field.mtd", "--energy", "-11.43,3.169"});
    ASSERT_EQ(built.exit_status, 0) << built.err;
    const auto summed = run(dir, {CONVERTOR_BIN, "--times", "measured"});
    ASSERT_EQ(summed.exit_status, 1) << summed.err;
    EXPECT_EQ(summed.err, "");
    const auto evaluated = run(dir, {CORVANE_BIN, "--details", "details.csv", "--energy-column"});
    ASSERT_EQ(evaluated.exit_status, 0) << evaluated.err;
    EXPECT_EQ(evaluated.err.find("does not fit"), std::string::npos) << evaluated.err;
    const std::vector<std::string> lines = split(read_file(dir + "/result.txt"), '\n');
    ASSERT_EQ(lines.size(), 3u + 4u);
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::vector<std::string> c = split(lines[i], '\t');
        const double k = std::stod(c[1]), u = std::stod(c[2]), th = std::stod(c[3]), gain = std::stod(c[8]);
        EXPECT_TRUE(k >= 0.3 && k <= 4.0) << lines[i];
        EXPECT_TRUE(u >= 0.5 && u <= 10.0) << lines[i];
        EXPECT_TRUE(th >= 2.0 && th <= 30.0) << lines[i];
        // Inside the search, not at its edge steps.
        EXPECT_TRUE(gain > 0.9424 && gain < 1.0576) << lines[i];
    }
    const std::string details = read_file(dir + "/details.csv");
    EXPECT_NE(details.find(",gain_at_edge,"), std::string::npos);
    EXPECT_EQ(split(details, '\n')[0].substr(split(details, '\n')[0].size() - 16), ",kev_per_channel");

    const auto report = run(dir, {tool("survey-report"), ".", "-o", "report.html"});
    ASSERT_EQ(report.exit_status, 0) << report.err;
    const std::string html = read_file(dir + "/report.html");
    EXPECT_NE(html.find("is a model calibration"), std::string::npos);
    EXPECT_NE(html.find("energy (keV), gain-corrected"), std::string::npos);
    EXPECT_NE(html.find("qfit "), std::string::npos);
    EXPECT_EQ(html.find("count every file as one second"), std::string::npos);
    EXPECT_EQ(html.find("does not fit this detector"), std::string::npos);
}

// One second per file: the report says how to re-run. The generator's
// method on these spectra: corvane's summary line and the report's banner.
TEST(RealField, OneSecondSumsAndAForeignMethodAreTold) {
    const std::string real = test_support::real_data_dir();
    if (real.empty()) GTEST_SKIP() << "the real measured spectra are not beside the project";
    ScratchDir scratch;
    const std::string dir = scratch.file("field");
    ASSERT_TRUE(lay_out_field(real, dir));
    ASSERT_EQ(run(dir, {tool("method-build"), "--model", "-o", "field.mtd", "--energy", "-11.43,3.169"}).exit_status, 0);
    ASSERT_EQ(test_support::run_in(dir, CONVERTOR_BIN).exit_status, 1);
    ASSERT_EQ(test_support::run_in(dir, CORVANE_BIN).exit_status, 0);
    ASSERT_EQ(run(dir, {tool("survey-report"), ".", "-o", "report.html"}).exit_status, 0);
    const std::string html = read_file(dir + "/report.html");
    EXPECT_NE(html.find("count every file as one second (sum live time 2 s)"), std::string::npos);
    EXPECT_NE(html.find("run Tesmoconvertor_v2 --times measured"), std::string::npos);

    // The generator's method, its standards beside it.
    const std::string demo = scratch.file("demo");
    ASSERT_EQ(test_support::make_survey(demo, {"-n", "2"}).exit_status, 0);
    test_support::copy_tree(demo + "/calib", dir + "/calib");
    test_support::copy_tree(demo + "/survey.mtd", dir + "/survey.mtd");
    write_file(dir + "/conv_config.txt", "survey.mtd 0\n");
    ASSERT_EQ(run(dir, {CONVERTOR_BIN, "--times", "measured"}).exit_status, 1);
    const auto evaluated = test_support::run_in(dir, CORVANE_BIN);
    ASSERT_EQ(evaluated.exit_status, 0) << evaluated.err;
    EXPECT_NE(evaluated.err.find("corvane: survey.mtd: does not fit this detector: of 4 fitted points "),
              std::string::npos)
        << evaluated.err;
    ASSERT_EQ(run(dir, {tool("survey-report"), ".", "-o", "report.html"}).exit_status, 0);
    EXPECT_NE(read_file(dir + "/report.html").find("The method survey.mtd does not fit this detector"), std::string::npos);
}

}  // namespace
