// survey-validate's figures on small hand-made runs: the truth of a point is
// averaged over exactly the measurements the convertor sums, and bias, pulls,
// coverage and errors are those worked out by hand below.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"
#include "tests/validate/test_support.h"
#include "validate/validate.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// Three measurements on the equator: s1 and s2 are 22 m apart, s3 is 1.1 km
// away. True K 1, 3, 5 %; with a radius of 45 m the points s1 and s2 both
// sum s1 + s2 (truth 2 %), s3 sums itself (5 %).
const char* const TRUTH =
    "name,latitude,longitude,altitude,line,K_pct,gain,dose_rate_nGy_h\n"
    "s1.spc,0.00000000,0.00000000,400.00,0,1.0000,1.000000,20.0000\n"
    "s2.spc,0.00000000,0.00020000,400.00,0,3.0000,1.010000,40.0000\n"
    "s3.spc,0.00000000,0.01000000,400.00,0,5.0000,0.990000,60.0000\n";

std::string result_text(const std::string& lines) {
    return "Name\tK\tsdK[%]\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\tK[cpm]\t\n\n\n" + lines;
}

std::string result_line(const char* name, const char* k, const char* sd, const char* gain, const char* dose) {
    return std::string(name) + "\t" + k + "\t" + sd + "\t   1.00\t" + gain +
           "\t 0.0000000\t 0.0000000\t400.0000000\t  1.000\t" + dose + "\t 50.0\t\n";
}

// Fits at the three points: errors +0.5, -1, 0 against truths 2, 2, 5 with
// sd 0.5, 0.5, 1: pulls +1, -2, 0.
const std::string RESULT = result_text(result_line("*sum/s1.spc", "   2.50", "   0.50", " 1.0050", "33.00") +
                                       result_line("*sum/s2.spc", "   1.00", "   0.50", " 1.0100", "27.00") +
                                       result_line("*sum/s3.spc", "   5.00", "   1.00", " 0.9900", "66.00"));

struct RunFolder {
    ScratchDir dir;
    std::string truth_path() const { return dir.file("truth.csv"); }
    RunFolder(const std::string& result, double radius_m) {
        write_file(dir.file("truth.csv"), TRUTH);
        write_file(dir.file("result.txt"), result);
        write_file(dir.file("conv_config.txt"), "survey.mtd " + std::to_string(radius_m) + "\n");
    }
};

using validate_test::row;

TEST(ValidateFigures, HandWorkedFiguresOverTheConvertorsNeighbourhoods) {
    RunFolder run(RESULT, 45);
    validate::Report report;
    std::string error;
    ASSERT_EQ(validate::validate_folder(run.dir.path(), run.truth_path(), "", &report, &error), validate::OK) << error;
    EXPECT_EQ(error, "");
    EXPECT_EQ(report.matched, 3);
    EXPECT_NEAR(report.mean_members, 5.0 / 3.0, 1e-12);

    const validate::Figures* k = row(report, "defined", "K_pct");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->points, 3);
    EXPECT_NEAR(k->truth_mean, 3.0, 1e-12);
    EXPECT_NEAR(k->bias, -0.5 / 3, 1e-12);
    EXPECT_NEAR(k->bias_pct, -100.0 * 0.5 / 9, 1e-9);
    EXPECT_NEAR(k->rms, std::sqrt(1.25 / 3), 1e-12);
    EXPECT_NEAR(k->pull_mean, -1.0 / 3, 1e-12);
    EXPECT_NEAR(k->pull_sd, std::sqrt(42.0 / 18), 1e-12);
    // |error| equal to 1 sd (s1) and to 2 sd (s2) counts as covered.
    EXPECT_NEAR(k->coverage_1sd, 2.0 / 3, 1e-12);
    EXPECT_NEAR(k->coverage_2sd, 1.0, 1e-12);
    EXPECT_NEAR(k->mean_sd, 2.0 / 3, 1e-12);

    // Gain truths 1.005, 1.005, 0.99: errors 0, +0.005, 0.
    const validate::Figures* g = row(report, "defined", "gain");
    ASSERT_NE(g, nullptr);
    EXPECT_NEAR(g->bias, 0.005 / 3, 1e-9);
    EXPECT_TRUE(std::isnan(g->pull_mean));
    // Dose truths 30, 30, 60 against 33, 27, 66: errors +3, -3, +6.
    const validate::Figures* d = row(report, "defined", "dose_rate_nGy_h");
    ASSERT_NE(d, nullptr);
    EXPECT_NEAR(d->bias, 2.0, 1e-9);
    EXPECT_NEAR(d->rms, std::sqrt(54.0 / 3), 1e-9);
}

// Radius 0 sums no neighbours: each point's truth is its own measurement's.
TEST(ValidateFigures, RadiusZeroComparesEachPointWithItsOwnMeasurement) {
    RunFolder run(RESULT, 0);
    validate::Report report;
    std::string error;
    ASSERT_EQ(validate::validate_folder(run.dir.path(), run.truth_path(), "", &report, &error), validate::OK) << error;
    EXPECT_DOUBLE_EQ(report.mean_members, 1.0);
    const validate::Figures* k = row(report, "defined", "K_pct");
    ASSERT_NE(k, nullptr);
    // Errors +1.5, -2, 0.
    EXPECT_NEAR(k->bias, -0.5 / 3, 1e-12);
    EXPECT_NEAR(k->rms, std::sqrt(6.25 / 3), 1e-12);
    EXPECT_NEAR(k->pull_mean, (3.0 - 4.0) / 3, 1e-12);
}

// A failed fit (nan) is counted and left out of the fit's figures, but its
// dose rate still counts; a point without truth is left out of everything.
TEST(ValidateFigures, FailedFitsAndUnknownPointsAreLeftOut) {
    RunFolder run(result_text(result_line("*sum/s1.spc", "    nan", "    nan", "    nan", "33.00") +
                        result_line("*sum/s2.spc", "   1.00", "   0.50", " 1.0100", "27.00") +
                        result_line("*sum/s3.spc", "   5.00", "   1.00", " 0.9900", "66.00") +
                        result_line("*sum/other.spc", "   9.00", "   1.00", " 0.9900", "66.00")),
            45);
    validate::Report report;
    std::string error;
    ASSERT_EQ(validate::validate_folder(run.dir.path(), run.truth_path(), "", &report, &error), validate::OK) << error;
    EXPECT_EQ(report.run_points, 4);
    EXPECT_EQ(report.matched, 3);
    ASSERT_EQ(report.failed.size(), 1u);
    EXPECT_EQ(report.failed[0], 1);
    const validate::Figures* k = row(report, "defined", "K_pct");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->points, 2);
    EXPECT_NEAR(k->bias, -0.5, 1e-12);
    EXPECT_EQ(row(report, "defined", "dose_rate_nGy_h")->points, 3);
}

// A run whose labels give one component name twice (result.txt keeps the
// method file's labels as they are) is refused: its second K would be
// compared with K's truth.
TEST(ValidateFigures, TwoComponentsOfOneNameAreRefused) {
    const std::string header = "Name\tK\tK\tsdK[%]\tsdK[%]\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\t"
                               "K[cpm]\tK[cpm]\t\n\n\n";
    std::string lines;
    for (const char* name : {"*sum/s1.spc", "*sum/s2.spc", "*sum/s3.spc"})
        lines += std::string(name) + "\t   2.50\t   9.00\t   0.50\t   0.50\t   1.00\t 1.0050\t 0.0000000\t 0.0000000\t"
                                     "400.0000000\t  1.000\t33.00\t 50.0\t 50.0\t\n";
    RunFolder run(header + lines, 45);
    validate::Report report;
    std::string error;
    EXPECT_EQ(validate::validate_folder(run.dir.path(), run.truth_path(), "", &report, &error), validate::ERROR_FORMAT);
    EXPECT_NE(error.find("components 1 and 2 of the run are both K_pct"), std::string::npos) << error;
    EXPECT_TRUE(report.rows.empty());
}

// The details table is read by header name: columns in another order, an
// extra column, a quoted name; the Poisson fit's columns give a second fit.
TEST(ValidateFigures, DetailsTableByHeaderNameWithThePoissonFit) {
    ScratchDir dir;
    write_file(dir.file("truth.csv"),
               std::string(TRUTH) + "\"a,b.spc\",0.00000000,0.02000000,400.00,0,7.0000,1.000000,70.0000\n");
    write_file(dir.file("conv_config.txt"), "survey.mtd 45\n");
    write_file(dir.file("details.csv"),
               "name,extra,K_cpm,K_sd_pct,K_pct,gain,fit_failed,dose_rate_nGy_h,K_ml_pct,K_ml_sd_pct,ml_gain,"
               "ml_fit_failed\n"
               "sum/s1.spc,x,1,0.5,2.5,1.005,0,33,2.0,0.25,1.005,0\n"
               "sum/s2.spc,x,1,,,,1,27,2.5,0.25,1.005,0\n"
               "sum/s3.spc,x,1,1,5,0.99,0,66,5.5,0.25,0.99,0\n"
               "\"sum/a,b.spc\",x,1,1,7,1,0,70,,,,1\n");
    // Also a result.txt, which the details table takes precedence over.
    write_file(dir.file("result.txt"), RESULT);
    validate::Report report;
    std::string error;
    ASSERT_EQ(validate::validate_folder(dir.path(), dir.file("truth.csv"), "", &report, &error), validate::OK)
        << error;
    ASSERT_EQ(report.fits.size(), 2u);
    EXPECT_EQ(report.fits[1], "poisson");
    EXPECT_EQ(report.matched, 4);
    EXPECT_EQ(report.failed[0], 1);
    EXPECT_EQ(report.failed[1], 1);
    const validate::Figures* k = row(report, "defined", "K_pct");
    const validate::Figures* ml = row(report, "poisson", "K_pct");
    ASSERT_NE(k, nullptr);
    ASSERT_NE(ml, nullptr);
    // Defined: s1, s3, a,b with errors +0.5, 0, 0.
    EXPECT_EQ(k->points, 3);
    EXPECT_NEAR(k->bias, 0.5 / 3, 1e-12);
    // Poisson: s1, s2, s3 with errors 0, +0.5, +0.5, sd 0.25: pulls 0, 2, 2.
    EXPECT_EQ(ml->points, 3);
    EXPECT_NEAR(ml->bias, 1.0 / 3, 1e-12);
    EXPECT_NEAR(ml->pull_mean, 4.0 / 3, 1e-12);
    EXPECT_NEAR(ml->coverage_1sd, 1.0 / 3, 1e-12);
    // The dose rate is shown once, with the first fit.
    EXPECT_NE(row(report, "defined", "dose_rate_nGy_h"), nullptr);
    EXPECT_EQ(row(report, "poisson", "dose_rate_nGy_h"), nullptr);
}

// A result line must reach every column read from it, wherever the header
// puts the gain and the dose rate: a line that ends before the components'
// sd is refused, naming it.
TEST(ValidateTables, ShortResultLinesAreRefused) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {result_text("*sum/s1.spc\t   2.50\n"), "line 4 holds 2 columns, fewer than the header's"},
        // the dose rate and gain before the sd column: 2 columns reach the dose rate
        {"Name\t DRate\tgain\tqfit\n*sum/s1.spc\t33.0\n", "line 2 holds 2 columns, fewer than the header's"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        write_file(dir.file("result.txt"), c.text);
        validate::RunTable table;
        std::string error;
        EXPECT_EQ(validate::read_result_file(dir.file("result.txt"), &table, &error), validate::ERROR_FORMAT) << c.text;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

TEST(ValidateFigures, UnitTokensAsTheDetailsTableNamesThem) {
    const struct {
        const char* unit;
        const char* token;
    } cases[] = {{"%", "pct"}, {"ppm", "ppm"}, {"Bq/kg", "Bq_kg"}, {"", ""}, {"a b%", "a_bpct"}};
    for (const auto& c : cases) EXPECT_EQ(validate::unit_token(c.unit), c.token) << c.unit;
}

struct ToolRun {
    int status;
    std::string out;
};

ToolRun run_tool(const std::string& arguments, const std::string& err_path) {
    const std::string command = std::string(TOOLS_BIN_DIR) + "/survey-validate " + arguments + " >" + err_path +
                                ".out 2>" + err_path;
    const int status = std::system(command.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(err_path + ".out")};
}

// The tool: exit 2 with one line naming the file for unreadable or wrong
// input, the table on stdout and the CSV beside it on success.
TEST(ValidateTool, ErrorsNameTheFileAndSuccessWritesTheCsv) {
    RunFolder run(RESULT, 45);
    const std::string err = run.dir.file("err.txt");
    const struct {
        std::string arguments;
        std::string named;
    } failures[] = {
        {run.dir.path() + " " + run.dir.file("missing.csv"), "missing.csv"},
        {run.dir.path() + " " + run.truth_path() + " --table " + run.dir.file("conv_config.txt"), "conv_config.txt"},
        {run.dir.file("nowhere") + " " + run.truth_path(), "result.txt"},
        {run.dir.path(), "TRUTH is required"},
        // The CSV is written before the figures are printed: none on failure.
        {run.dir.path() + " " + run.truth_path() + " --csv " + run.dir.file("nowhere/v.csv"),
         run.dir.file("nowhere/v.csv") + ": cannot be created (No such file or directory)"},
        // Renamed onto, a FIFO would itself be replaced.
        {run.dir.path() + " " + run.truth_path() + " --csv " + run.dir.file("fifo.csv"),
         run.dir.file("fifo.csv") + ": is a FIFO, not a regular file; it is left alone"},
    };
    ASSERT_EQ(mkfifo(run.dir.file("fifo.csv").c_str(), 0600), 0);
    for (const auto& f : failures) {
        const ToolRun r = run_tool(f.arguments, err);
        EXPECT_EQ(r.status, 2) << f.arguments;
        const std::string message = read_file(err);
        EXPECT_NE(message.find(f.named), std::string::npos) << message;
        EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
        EXPECT_EQ(r.out, "") << f.arguments;
    }

    const ToolRun ok = run_tool(run.dir.path() + " " + run.truth_path() + " --csv " + run.dir.file("v.csv"), err);
    ASSERT_EQ(ok.status, 0) << read_file(err);
    EXPECT_NE(ok.out.find("K_pct"), std::string::npos);
    const std::string csv = read_file(run.dir.file("v.csv"));
    EXPECT_EQ(csv.substr(0, csv.find('\n')),
              "fit,quantity,failed,points,truth_mean,fit_mean,bias,bias_pct,mean_sd,bias_sd,pull_points,pull_mean,"
              "pull_sd,rms,correlation,coverage_1sd,coverage_2sd");
    // Gain has no sd: its pull fields are empty, never nan.
    EXPECT_NE(csv.find("\ndefined,gain,0,3,"), std::string::npos);
    EXPECT_EQ(csv.find("nan"), std::string::npos);
    // A name as long as a name may be is written too: the name it has
    // while written aside is cut to fit.
    const std::string longest = run.dir.file(std::string(251, 'v') + ".csv");
    const ToolRun named = run_tool(run.dir.path() + " " + run.truth_path() + " --csv " + longest, err);
    EXPECT_EQ(named.status, 0) << read_file(err);
    EXPECT_EQ(read_file(longest), csv);
    for (const std::string& name : test_support::entries(run.dir.path()))
        EXPECT_EQ(name.find(".part"), std::string::npos) << name;
    EXPECT_TRUE(std::filesystem::is_fifo(run.dir.file("fifo.csv")));

    // The figures are the run's output: a stdout that cannot take them fails.
    const std::string full = std::string(TOOLS_BIN_DIR) + "/survey-validate " + run.dir.path() + " " +
                             run.truth_path() + " >/dev/full 2>" + err;
    const int status = std::system(full.c_str());
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 2);
    EXPECT_EQ(read_file(err), "survey-validate: standard output: cannot be written (No space left on device)\n");
}

}  // namespace
