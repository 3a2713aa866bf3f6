// The sample evaluation end to end: corvane on standards and samples whose
// activities are known by construction, unit conversion, and a failed fit
// that is marked without disturbing the next sample.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using test_support::read_file;
using test_support::run_in;
using test_support::ScratchDir;
using test_support::spectrum_text;
using test_support::write_file;

constexpr int CHANNELS = 1024;
constexpr unsigned long long LIVE_US = 3600000000ull;  // an hour, for standards and samples alike

// One component's pure spectrum: a peak on a small flat continuum, in even
// counts so that half of it is still a whole count.
std::vector<long long> peak(int centre, double height, int continuum) {
    std::vector<long long> counts(CHANNELS);
    for (int i = 0; i < CHANNELS; ++i) {
        const double d = (i - centre) / 12.0;
        counts[i] = 2 * (static_cast<long long>(height * std::exp(-0.5 * d * d)) + continuum);
    }
    return counts;
}

// Three components with peaks at channels 200 (K), 400 (U) and 700 (Th);
// each standard holds its own component alone, with activity 1 for K and Th
// and 1000 for U (whose output divisor 1000 turns it into 1 unit).
struct Standards {
    std::vector<long long> k = peak(200, 3000, 40);
    std::vector<long long> u = peak(400, 2000, 30);
    std::vector<long long> th = peak(700, 1500, 20);
};

std::vector<long long> mixture(const Standards& s, double k, double u_over_standard, double th) {
    std::vector<long long> counts(CHANNELS);
    for (int i = 0; i < CHANNELS; ++i)
        counts[i] = std::llround(k * s.k[i] + u_over_standard * s.u[i] + th * s.th[i]);
    return counts;
}

std::string method_file() {
    std::string text = "Constructed\nK % U ppm Th ppm \n\n";
    text += "1 0 0 0 0 0\n0 1000 0 0 0 0\n0 0 1 0 0 0\n";
    for (int i = 0; i < 3; ++i) text += "0 0 0 0 0 0\n";
    text += "0 0 0 0 0 0\n";  // correction
    // regions (times 3 in the file): 170..230, 370..430, 670..730
    text += "510 690 0 0 0 0 0 0 0 0 0 0\n1110 1290 0 0 0 0 0 0 0 0 0 0\n2010 2190 0 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < 3; ++i) text += "0 0 0 0 0 0 0 0 0 0 0 0\n";
    text += "0 1000 0 0 0 0\n";  // unit divisors: K none, U 1000, Th none
    text += "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0\n";
    text += "0\n1#std_k.spc\n1#std_u.spc\n1#std_th.spc\n0\n0\n0\n0\n";  // no background, no local background
    return text;
}

// The result lines of result.txt, each split into its columns.
std::vector<std::vector<std::string>> result_rows(const std::string& result) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(result);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        if (++number <= 3) continue;  // header and its two empty lines
        std::vector<std::string> columns;
        std::istringstream fields(line);
        std::string field;
        while (std::getline(fields, field, '\t')) columns.push_back(field);
        rows.push_back(columns);
    }
    return rows;
}

std::string trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(' ');
    return first == std::string::npos ? std::string() : text.substr(first);
}

class ConstructedSurvey : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir.file("dose.txt"), "1.0 0.0 0.0 0.0 0\n");
        write_file(dir.file("constructed.mth"), method_file());
        write_file(dir.file("std_k.spc"), spectrum_text(LIVE_US, LIVE_US, standards.k));
        write_file(dir.file("std_u.spc"), spectrum_text(LIVE_US, LIVE_US, standards.u));
        write_file(dir.file("std_th.spc"), spectrum_text(LIVE_US, LIVE_US, standards.th));
        // K 2 %, U 2500 ppm (2.5 after the divisor), Th 0.5 ppm; and a second mixture
        write_file(dir.file("first.spc"), spectrum_text(LIVE_US, LIVE_US, mixture(standards, 2.0, 2.5, 0.5)));
        write_file(dir.file("second.spc"), spectrum_text(LIVE_US, LIVE_US, mixture(standards, 1.5, 4.0, 3.0)));
        // no counts at all: every fitted channel has weight 0 and the fit fails
        write_file(dir.file("empty.spc"), spectrum_text(LIVE_US, LIVE_US, {}));
    }

    std::vector<std::vector<std::string>> run(const std::string& entries) {
        write_file(dir.file("config.txt"), "constructed.mth\n" + entries);
        const test_support::RunResult result = run_in(dir.path(), CORVANE_BIN);
        EXPECT_EQ(result.exit_status, 0) << result.err;
        stderr_text = result.err;
        return result_rows(read_file(dir.file("result.txt")));
    }

    ScratchDir dir;
    Standards standards;
    std::string stderr_text;
};

TEST_F(ConstructedSurvey, ActivitiesComeOutAsBuiltInOutputUnits) {
    const auto rows = run("*first.spc 14.1 50.2 300\n*second.spc\n");
    ASSERT_EQ(rows.size(), 2u);
    // Name, K, U, Th, sdK, sdU, sdTh, qfit, gain, ...
    const struct {
        const char* k;
        const char* u;
        const char* th;
    } expected[] = {{"2.00", "2.50", "0.50"}, {"1.50", "4.00", "3.00"}};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        ASSERT_GE(rows[i].size(), 9u);
        EXPECT_EQ(trimmed(rows[i][1]), expected[i].k) << "line " << i;
        EXPECT_EQ(trimmed(rows[i][2]), expected[i].u) << "line " << i;
        EXPECT_EQ(trimmed(rows[i][3]), expected[i].th) << "line " << i;
        for (int sd = 4; sd <= 6; ++sd) EXPECT_EQ(trimmed(rows[i][sd]), "0.00") << "line " << i;
        // the sample lines up with the standards: the best gain is the trial at 1
        EXPECT_NEAR(std::stod(rows[i][8]), 1.0, 0.0001) << "line " << i;
    }
    EXPECT_EQ(stderr_text, "");
}

TEST_F(ConstructedSurvey, FailedFitIsMarkedAndLeavesTheNextLineAlone) {
    const auto alone = run("*second.spc\n");
    const auto rows = run("*first.spc\n*empty.spc\n*second.spc\n");
    ASSERT_EQ(rows.size(), 3u);
    ASSERT_EQ(alone.size(), 1u);
    // The failed line shows nan where the fit's values stand, never the
    // previous sample's values divided once more.
    for (int column = 1; column <= 8; ++column) EXPECT_EQ(trimmed(rows[1][column]), "nan") << column;
    EXPECT_EQ(rows[1][0], "*empty.spc");
    EXPECT_NE(stderr_text.find("'*empty.spc'"), std::string::npos) << stderr_text;
    // The sample after it gives exactly the line it gives on its own.
    EXPECT_EQ(rows[2], alone[0]);
    EXPECT_EQ(trimmed(rows[0][1]), "2.00");
}

}  // namespace
