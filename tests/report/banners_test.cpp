// The banners at the head of the report, on generated surveys: detector
// files whose own times the sums did not use, a method that does not fit the
// detector, a model calibration with its spectra in keV; and none where the
// run is sound.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::split;
using test_support::write_file;

const char* const TIMES = "count every file as one second";
const char* const MISFIT = "does not fit this detector";
const char* const MODEL = "is a model calibration";

struct Survey {
    ScratchDir scratch;
    std::string folder = scratch.file("survey");
    bool made = test_support::make_survey(folder, {"-n", "20", "-s", "3", "-j", "2"}).exit_status == 0;

    std::string report() {
        EXPECT_EQ(test_support::run_in(folder, CORVANE_BIN).exit_status, 0);
        const test_support::RunResult r = test_support::run_argv(folder, {REPORT_BIN, ".", "-o", "report.html"});
        EXPECT_EQ(r.exit_status, 0) << r.err;
        return read_file(folder + "/report.html");
    }
    int convert(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {CONVERTOR_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run_argv(folder, argv).exit_status;
    }
};

TEST(ReportBanners, ASoundRunHasNone) {
    Survey s;
    ASSERT_TRUE(s.made);
    ASSERT_EQ(s.convert({}), 1);
    const std::string html = s.report();
    EXPECT_EQ(html.find("class=\"banner\""), std::string::npos);
    EXPECT_NE(html.find("channel pair, gain-corrected"), std::string::npos);
}

// Detector files of five seconds each: the one-second sums are told, with
// the command to run again; summed with their measured times they are not.
TEST(ReportBanners, SumsThatCountedOneSecondPerFileAreTold) {
    Survey s;
    ASSERT_TRUE(s.made);
    for (const char* det : {"/det1/", "/det2/"})
        for (const std::string& name : test_support::entries(s.folder + det)) {
            const std::string path = s.folder + det + name;
            const std::string text = read_file(path);
            const std::size_t second_line = text.find('\n', text.find('\n') + 1);
            write_file(path, "5000000\n5000400" + text.substr(second_line));
        }
    ASSERT_EQ(s.convert({}), 1);
    std::string html = s.report();
    EXPECT_NE(html.find(std::string(TIMES) + " (sum live time "), std::string::npos);
    EXPECT_NE(html.find("det1/s000001.spc: 5 s live"), std::string::npos);
    EXPECT_NE(html.find("run Tesmoconvertor_v2 --times measured"), std::string::npos);
    ASSERT_EQ(s.convert({"--times", "measured"}), 1);
    html = s.report();
    EXPECT_EQ(html.find(TIMES), std::string::npos);
}

// Sum spectra stretched 12 %, beyond the gain search: the method does not
// fit; the banner says so and what to do.
TEST(ReportBanners, AMethodThatDoesNotFitIsTold) {
    Survey s;
    ASSERT_TRUE(s.made);
    ASSERT_EQ(s.convert({}), 1);
    for (const std::string& name : test_support::entries(s.folder + "/sum")) {
        const std::string path = s.folder + "/sum/" + name;
        const test_support::SpectrumCounts c = test_support::read_spectrum_text(read_file(path));
        std::vector<long long> moved(1024, 0);
        for (int i = 0; i < 1024; ++i) {
            const int from = static_cast<int>(i / 1.12);
            if (from < 1024) moved[i] = static_cast<long long>(c.counts[from]);
        }
        write_file(path, test_support::spectrum_text(c.live_us, c.real_us, moved));
    }
    const std::string html = s.report();
    EXPECT_NE(html.find(std::string("The method survey.mtd ") + MISFIT), std::string::npos);
    EXPECT_NE(html.find("method-build"), std::string::npos);
}

// A model method for the survey's own scale (3 keV per channel from 0 keV):
// the model banner and the panels in keV.
TEST(ReportBanners, AModelCalibrationIsToldAndItsSpectraAreInKev) {
    Survey s;
    ASSERT_TRUE(s.made);
    const test_support::RunResult built = test_support::run_argv(
        s.folder, {std::string(TOOLS_BIN_DIR) + "/method-build", "--model", "-o", "model.mtd", "--energy", "0,3"});
    ASSERT_EQ(built.exit_status, 0) << built.err;
    write_file(s.folder + "/conv_config.txt", "model.mtd 45\n");
    ASSERT_EQ(s.convert({}), 1);
    const std::string html = s.report();
    EXPECT_NE(html.find(std::string("The method model.mtd ") + MODEL), std::string::npos);
    EXPECT_NE(html.find("E = 0 + 3 x channel keV"), std::string::npos);
    EXPECT_NE(html.find("energy (keV), gain-corrected"), std::string::npos);
    EXPECT_EQ(html.find("channel pair, gain-corrected"), std::string::npos);
}

}  // namespace
