// method-build from calibration pads: the generator's own standards taken
// as pads give back the generator's method (identical results with its
// template, results within the sd from energies), the checks refuse a set
// that cannot separate the components, and the matrix figures are the
// singular values' own.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "calibration/calibration.h"
#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::split;
using test_support::write_file;

const std::string METHOD_BUILD = std::string(TOOLS_BIN_DIR) + "/method-build";

test_support::RunResult method_build(const std::string& dir, const std::vector<std::string>& args) {
    return test_support::run_with_args(dir, METHOD_BUILD, args);
}

// The K, U and Th columns (activity, sd) of result.txt's lines.
struct Rows {
    std::vector<std::vector<double>> value, sd;
};
Rows result_rows(const std::string& result) {
    Rows rows;
    const std::vector<std::string> lines = split(result, '\n');
    for (std::size_t i = 3; i < lines.size(); ++i) {
        const std::vector<std::string> c = split(lines[i], '\t');
        rows.value.push_back({std::stod(c[1]), std::stod(c[2]), std::stod(c[3])});
        rows.sd.push_back({std::stod(c[4]), std::stod(c[5]), std::stod(c[6])});
    }
    return rows;
}

// A generated survey after the convertor, its pad set beside it.
class GeneratedPads : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        scratch_ = new ScratchDir();
        ready_ = test_support::make_survey(folder(), {"-n", "40", "-s", "11", "-j", "2", "--pads", pads()}).exit_status ==
                     0 &&
                 test_support::run_in(folder(), CONVERTOR_BIN).exit_status == 1 &&
                 test_support::run_in(folder(), CORVANE_BIN).exit_status == 0;
        if (ready_) original_ = new std::string(read_file(folder() + "/result.txt"));
    }
    static void TearDownTestSuite() {
        delete original_;
        delete scratch_;
    }
    static std::string folder() { return scratch_->file("survey"); }
    static std::string pads() { return scratch_->file("pads"); }
    void SetUp() override { ASSERT_TRUE(ready_); }

    // corvane on the survey with another method file; its result.txt.
    static std::string evaluate_with(const std::string& method) {
        const std::string config = read_file(folder() + "/config.txt");
        write_file(folder() + "/config.txt", method + config.substr(config.find('\n')));
        const test_support::RunResult run = test_support::run_in(folder(), CORVANE_BIN);
        EXPECT_EQ(run.exit_status, 0) << run.err;
        const std::string result = read_file(folder() + "/result.txt");
        write_file(folder() + "/config.txt", config);
        return result;
    }

    static ScratchDir* scratch_;
    static bool ready_;
    static std::string* original_;
};
ScratchDir* GeneratedPads::scratch_ = nullptr;
bool GeneratedPads::ready_ = false;
std::string* GeneratedPads::original_ = nullptr;

TEST_F(GeneratedPads, WithTheTemplateTheMethodsResultsComeBackIdentical) {
    const test_support::RunResult built =
        method_build(folder(), {pads() + "/PADS.csv", "-o", "built.mtd", "--background", pads() + "/background.spc",
                                "--local-background", pads() + "/local_bg.spc", "--template", "survey.mtd"});
    ASSERT_EQ(built.exit_status, 0) << built.err;
    EXPECT_EQ(built.err, "");
    // The checks on stdout: the condition number, each pad's gain and window
    // counts, and the closure of all three pads.
    EXPECT_NE(built.out.find("condition number 13.5"), std::string::npos) << built.out;
    for (const char* pad : {"std_K.spc", "std_U.spc", "std_Th.spc"}) {
        EXPECT_NE(built.out.find(std::string("gain of pad ") + pad + ": 1.0000"), std::string::npos) << built.out;
        EXPECT_NE(built.out.find(std::string("counts of pad ") + pad + " in the windows: K "), std::string::npos);
        EXPECT_NE(built.out.find(std::string("  ") + pad + ": K "), std::string::npos) << built.out;
    }
    EXPECT_EQ(built.out.find("FAILED"), std::string::npos) << built.out;
    // The standards are the generator's spectra, named in the method as written.
    EXPECT_EQ(read_file(folder() + "/built_K.spc"), read_file(folder() + "/calib/std_K.spc"));
    EXPECT_NE(read_file(folder() + "/built.mtd").find("1#built_Th.spc\n"), std::string::npos);
    EXPECT_EQ(evaluate_with("built.mtd"), *original_);
}

TEST_F(GeneratedPads, FromEnergiesTheResultsAgreeWithinTheSd) {
    const test_support::RunResult built =
        method_build(folder(), {pads() + "/PADS.csv", "-o", "energies.mtd", "--background", pads() + "/background.spc",
                                "--local-background", pads() + "/local_bg.spc", "--energy", "0,3", "--fit-range",
                                "400,2810"});
    ASSERT_EQ(built.exit_status, 0) << built.err;
    // The usual windows at 3 keV per channel from 0 keV: 1370 keV is 1370
    // thirds of a channel, channel 456, whose energies begin at 1368 keV.
    EXPECT_NE(built.out.find("regions of K: 456-523 (1368-1572 keV) 133-936 (399-2811 keV)"), std::string::npos)
        << built.out;
    EXPECT_NE(built.out.find("regions of Th: 803-936 (2409-2811 keV)"), std::string::npos) << built.out;
    const std::string sidecar = read_file(folder() + "/energies.mtd.energy");
    EXPECT_NE(sidecar.find("offset_kev 0\nkev_per_channel 3\norigin pads\n"), std::string::npos) << sidecar;
    const Rows a = result_rows(*original_), b = result_rows(evaluate_with("energies.mtd"));
    ASSERT_EQ(a.value.size(), 40u);
    ASSERT_EQ(b.value.size(), 40u);
    for (int k = 0; k < 3; ++k) {
        double mean_a = 0, mean_b = 0, sd = 0;
        for (std::size_t i = 0; i < a.value.size(); ++i) {
            mean_a += a.value[i][k] / 40;
            mean_b += b.value[i][k] / 40;
            sd += a.sd[i][k] / 40;
        }
        EXPECT_LT(std::fabs(mean_a - mean_b), sd) << "component " << k << ": " << mean_a << " and " << mean_b;
    }
}

// What cannot separate the components is refused, naming the pad, and no
// method is written.
TEST_F(GeneratedPads, SetsThatCannotSeparateTheComponentsAreRefused) {
    const std::string table = read_file(pads() + "/PADS.csv");
    const std::vector<std::string> rows = split(table, '\n');  // header, K, U, Th, background
    const struct {
        const char* what;
        std::string csv;
        const char* says;
    } cases[] = {
        {"fewer pads", rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n" + rows[4] + "\n",
         "2 pads for 3 components (K, U, Th): the pads cannot separate them"},
        {"more pads", table + "std_K.spc,6,1,2.5\n", "4 pads for 3 components"},
        {"singular", rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\nstd_Th.spc,7.2,41,5.5\n" + rows[4] + "\n",
         "singular matrix: pad std_K.spc, std_U.spc, std_Th.spc adds no component"},
        {"too few counts", rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\nweak.spc,1.2,2,80\n" + rows[4] + "\n",
         "weak.spc: holds 0 counts in the Th window, fewer than 1000"},
        {"not a number", rows[0] + "\n" + rows[1] + "\nstd_U.spc,1.2,forty,3\n" + rows[3] + "\n" + rows[4] + "\n",
         "line 3 (pad std_U.spc): 'forty' in column U is not a number"},
        {"less than the background", rows[0] + "\n" + rows[1] + "\n" + rows[2] + "\n" + rows[3] + "\nbackground.spc,0,0,90\n",
         "holds less Th than the background pad"},
    };
    write_file(pads() + "/weak.spc", test_support::spectrum_text(10000000, 10000000, std::vector<long long>(1024, 0)));
    for (const auto& c : cases) {
        ScratchDir out;
        write_file(pads() + "/case.csv", c.csv);
        const test_support::RunResult run =
            method_build(out.path(), {pads() + "/case.csv", "-o", "m.mtd", "--background", pads() + "/background.spc",
                                      "--energy", "0,3"});
        EXPECT_EQ(run.exit_status, 2) << c.what << run.out;
        EXPECT_EQ(test_support::line_count(run.err), 1) << c.what << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << c.what << ": " << run.err;
        EXPECT_FALSE(test_support::file_exists(out.file("m.mtd"))) << c.what;
    }
}

// Pads measured on another scale than the one given (3 keV per channel, not
// 3.3): the gain search ends at its edge and the line says so whole, its
// sentence not cut off after the number.
TEST_F(GeneratedPads, PadsOffTheGivenScaleAreRefusedInOneWholeLine) {
    ScratchDir out;
    const test_support::RunResult run =
        method_build(out.path(), {pads() + "/PADS.csv", "-o", "m.mtd", "--background", pads() + "/background.spc",
                                  "--energy", "0,3.3"});
    EXPECT_EQ(run.exit_status, 2) << run.out;
    EXPECT_EQ(run.err, "method-build: std_K.spc: its gain against the scale ended at the edge of the search (0.9376): "
                       "the pad is not on this energy scale\n");
    EXPECT_FALSE(test_support::file_exists(out.file("m.mtd")));
}

TEST(CompositionMatrix, ConditionNumberAndDependentRowsAsWorkedByHand) {
    // diag(1, 4): singular values 4 and 1.
    EXPECT_NEAR(calibration::condition_number({{1, 0}, {0, 4}}), 4.0, 1e-12);
    // [[3, 0], [4, 5]]: A^T A = [[25, 20], [20, 25]], eigenvalues 45 and 5.
    EXPECT_NEAR(calibration::condition_number({{3, 0}, {4, 5}}), std::sqrt(45.0 / 5.0), 1e-12);
    EXPECT_TRUE(std::isinf(calibration::condition_number({{1, 2}, {2, 4}})));
    // The third row is the sum of the first two: any of the three adds nothing.
    EXPECT_EQ(calibration::dependent_rows({{1, 0, 0}, {0, 1, 0}, {1, 1, 0}}), (std::vector<int>{0, 1, 2}));
    // A zero row alone adds nothing.
    EXPECT_EQ(calibration::dependent_rows({{1, 0}, {0, 0}}), (std::vector<int>{1}));
}

}  // namespace
