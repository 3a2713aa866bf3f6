// A method file that cannot evaluate anything stops the run before any
// output is touched; a method file that can (short ones included) runs as
// it always did.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::spectrum_text;
using test_support::write_file;

// Two components with their standards in files and regions around channels
// 200 and 400 (three times the channel in the file).
std::string method_text(const std::string& regions, const std::string& standards) {
    std::string text = "Refusal\nK % U ppm \n\n1 0 0 0 0 0\n0 1 0 0 0 0\n";
    for (int i = 0; i < 5; ++i) text += "0 0 0 0 0 0\n";
    text += regions;
    for (int i = 0; i < 4; ++i) text += "0 0 0 0 0 0 0 0 0 0 0 0\n";
    text += "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0\n0\n" + standards + "0\n0\n0\n0\n0\n";
    return text;
}

const char* const GOOD_REGIONS = "570 630 0 0 0 0 0 0 0 0 0 0\n1170 1230 0 0 0 0 0 0 0 0 0 0\n";
// Regions and no standard at all: count rates and the dose rate only.
std::string counting_method() {
    std::string text = "Counting\nK % U ppm \n\n";
    for (int i = 0; i < 7; ++i) text += "0 0 0 0 0 0\n";
    text += "570 630 0 0 0 0 0 0 0 0 0 0\n1170 1230 0 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < 4; ++i) text += "0 0 0 0 0 0 0 0 0 0 0 0\n";
    return text + "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0\n0\n0\n0\n0\n0\n0\n0\n0\n";
}

const char* const GOOD_STANDARDS = "1#std_k.spc\n1#std_u.spc\n";

std::vector<long long> peak(int centre, long long height) {
    std::vector<long long> counts(1024, 10);
    for (int i = centre - 10; i <= centre + 10; ++i) counts[i] += height;
    return counts;
}

void lay_out(const ScratchDir& dir, const std::string& method) {
    write_file(dir.file("dose.txt"), "1.0 0.0 0.0 0.0 0\n");
    write_file(dir.file("std_k.spc"), spectrum_text(3600000000ull, 3600000000ull, peak(200, 500)));
    write_file(dir.file("std_u.spc"), spectrum_text(3600000000ull, 3600000000ull, peak(400, 300)));
    std::vector<long long> sample(1024, 10);
    for (int i = 0; i < 1024; ++i) sample[i] = peak(200, 500)[i] + peak(400, 300)[i];
    write_file(dir.file("sample.spc"), spectrum_text(3600000000ull, 3600000000ull, sample));
    write_file(dir.file("m.mth"), method);
    write_file(dir.file("config.txt"), "m.mth\n*sample.spc\n");
    write_file(dir.file("result.txt"), "result of an earlier run");
    write_file(dir.file("method.txt"), "echo of an earlier run");
}

TEST(MethodRefusal, WhatCannotEvaluateAnythingStopsBeforeAnyOutput) {
    const struct {
        const char* what;
        std::string method;  // empty: the sample's own spectrum file is the method
        const char* cause;
    } cases[] = {
        {"a spectrum file named as the method", "", "is not a method file: numbers ('360000000' ...) stand where"},
        {"standards named but not there", method_text(GOOD_REGIONS, "1#gone_k.spc\n1#gone_u.spc\n"),
         "none of its standards can be used"},
        {"standards with no live time",
         method_text(GOOD_REGIONS, "1#empty.spc\n0\n"), "none of its standards can be used"},
        {"a region beyond the last channel",
         method_text("570 630 0 0 0 0 0 0 0 0 0 0\n1170 1230 3075 3200 0 0 0 0 0 0 0 0\n", GOOD_STANDARDS),
         "region 2 of component U (channels 1025 to 1066) lies wholly outside the spectrum's channels 0 to 1023"},
        {"a region below the first channel",
         method_text("-30 -6 0 0 0 0 0 0 0 0 0 0\n1170 1230 0 0 0 0 0 0 0 0 0 0\n", GOOD_STANDARDS),
         "region 1 of component K (channels -10 to -2) lies wholly outside"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        lay_out(dir, c.method);
        if (c.method.empty()) write_file(dir.file("m.mth"), read_file(dir.file("sample.spc")));
        write_file(dir.file("empty.spc"), spectrum_text(999999, 999999, peak(200, 5)));
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        EXPECT_EQ(run.exit_status, 2) << c.what << run.err;
        // After the reader's own warnings, one last line: the method file,
        // the cause, and what to do.
        ASSERT_FALSE(run.err.empty()) << c.what;
        const std::string last = run.err.substr(run.err.rfind("corvane: "));
        EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 1) << c.what << run.err;
        EXPECT_EQ(last.rfind("corvane: m.mth: ", 0), 0u) << c.what << run.err;
        EXPECT_NE(last.find(c.cause), std::string::npos) << c.what << run.err;
        EXPECT_NE(last.find("no output is written"), std::string::npos) << c.what << run.err;
        EXPECT_EQ(read_file(dir.file("result.txt")), "result of an earlier run") << c.what;
        EXPECT_EQ(read_file(dir.file("method.txt")), "echo of an earlier run") << c.what;
        for (const std::string& name : test_support::entries(dir.path()))
            EXPECT_NE(name[0], '.') << c.what << " left " << name;
    }
}

// What still gives a result runs: a good method, one whose other standard
// is usable, one with a region reaching partly past the spectrum, a method
// without standards (count rates), and a method file that ends early.
TEST(MethodRefusal, WhatCanStillGiveAResultRuns) {
    const struct {
        const char* what;
        std::string method;
        bool fitted;  // the sample's activities are numbers
    } cases[] = {
        {"good", method_text(GOOD_REGIONS, GOOD_STANDARDS), true},
        {"one standard missing", method_text(GOOD_REGIONS, "1#std_k.spc\n1#gone_u.spc\n"), false},
        {"a region partly past the spectrum",
         method_text("570 630 0 0 0 0 0 0 0 0 0 0\n1170 1230 3000 3090 0 0 0 0 0 0 0 0\n", GOOD_STANDARDS), false},
        {"no standards and no contents", counting_method(), false},
        {"ends early", "Early\nK % U ppm \n\n1 0 0 0 0 0\n0 1 0 0 0", false},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        lay_out(dir, c.method);
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        EXPECT_EQ(run.exit_status, 0) << c.what << run.err;
        const std::vector<std::string> lines = test_support::split(read_file(dir.file("result.txt")), '\n');
        ASSERT_EQ(lines.size(), 4u) << c.what;
        const std::vector<std::string> columns = test_support::split(lines[3], '\t');
        ASSERT_GT(columns.size(), 2u) << c.what;
        EXPECT_EQ(columns[1].find("nan") == std::string::npos, c.fitted) << c.what << lines[3];
    }
}

}  // namespace

namespace {

// --energy-column needs the energy scale beside the method: without it the
// run stops before any output; with it each row carries keV per channel.
TEST(MethodRefusal, TheEnergyColumnNeedsTheScaleBesideTheMethod) {
    ScratchDir dir;
    lay_out(dir, method_text(GOOD_REGIONS, GOOD_STANDARDS));
    const std::vector<std::string> args = {CORVANE_BIN, "--details", "d.csv", "--energy-column"};
    const test_support::RunResult missing = test_support::run_argv(dir.path(), args);
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_EQ(missing.err, "corvane: m.mth.energy: is missing; --energy-column needs the energy scale beside the "
                           "method file (method-build writes it)\n");
    EXPECT_EQ(read_file(dir.file("result.txt")), "result of an earlier run");
    EXPECT_FALSE(test_support::file_exists(dir.file("d.csv")));
    write_file(dir.file("m.mth.energy"), "# scale\noffset_kev -5\nkev_per_channel 2.5\norigin pads\n");
    const test_support::RunResult run = test_support::run_argv(dir.path(), args);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> rows = test_support::split(read_file(dir.file("d.csv")), '\n');
    ASSERT_EQ(rows.size(), 2u);
    const std::string header = rows[0], row = rows[1];
    EXPECT_EQ(header.substr(header.rfind(',') + 1), "kev_per_channel");
    const std::vector<std::string> fields = test_support::split(row, ',');
    const std::vector<std::string> names = test_support::split(header, ',');
    const double gain = std::stod(fields[std::find(names.begin(), names.end(), "gain") - names.begin()]);
    EXPECT_DOUBLE_EQ(std::stod(fields.back()), 2.5 * static_cast<double>(static_cast<float>(gain)));
    // result.txt is the run's without the column.
    const test_support::RunResult plain = test_support::run_in(dir.path(), CORVANE_BIN);
    EXPECT_EQ(plain.exit_status, 0);
}

}  // namespace
