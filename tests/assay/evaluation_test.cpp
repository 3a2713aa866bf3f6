// The sample evaluation end to end: corvane on standards and samples whose
// activities are known by construction, unit conversion, and a failed fit
// that is marked without disturbing the next sample.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/assay/test_support.h"
#include "tests/support/test_support.h"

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

// A cause in the method fails every fit alike: it is named once, after the
// last line, with the count of entries it failed, instead of once per entry.
TEST_F(ConstructedSurvey, CausesInTheMethodAreNamedOnceWithTheirCount) {
    const std::string regions = "510 690 0 0 0 0 0 0 0 0 0 0\n1110 1290 0 0 0 0 0 0 0 0 0 0\n";
    const struct {
        std::string from, to;  // the change to the method file
        const char* cause;
    } cases[] = {
        {"1#std_u.spc", "0", "the standard of component U is missing"},
        {regions,
         "30 60 90 120 150 180 210 240 270 300 330 360\n1110 1290 1320 1350 1380 1410 1440 1470 1500 1530 0 0\n",
         "more than ten regions of interest remain after merging"},
        {regions, "510 690 0 0 0 0 0 0 0 0 0 0\n1110 1290 3000 3090 0 0 0 0 0 0 0 0\n",
         "a region of interest lies outside the fitted channels"},
    };
    for (const auto& c : cases) {
        std::string method = method_file();
        const std::size_t at = method.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        method.replace(at, c.from.size(), c.to);
        write_file(dir.file("constructed.mth"), method);
        const auto rows = run("*first.spc\n*missing.spc\n*empty.spc\n*second.spc\n");
        ASSERT_EQ(rows.size(), 3u) << c.cause;
        for (const auto& row : rows) EXPECT_EQ(trimmed(row[1]), "nan") << c.cause;
        EXPECT_EQ(stderr_text,
                  "corvane: missing.spc: cannot open the spectrum file of entry '*missing.spc'; entry skipped\n"
                  "corvane: constructed.mth: the fit failed for 3 entries: " +
                      std::string(c.cause) + "; their activity, sd, qfit and gain print as nan\n");
    }
}

// The flags of the details table, each provoked by one sample of the run.
TEST_F(ConstructedSurvey, DetailsFlagsShowWhatEachSampleProvoked) {
    std::string method = method_file();
    // Detection limit of Th 1 ppm, activity limit of K 1.8 %.
    const std::string limits = "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0\n";
    method.replace(method.find(limits), limits.size(), "0 0 1 0 0 0\n1.8 0 0 0 0 0\n0 0 0\n");
    write_file(dir.file("constructed.mth"), method);
    // The second mixture with ten times the real time (90 % dead time); cut
    // short before its last channels; and its peaks 12 % further up than the
    // standards', beyond the gain search.
    const std::vector<long long> second = mixture(standards, 1.5, 4.0, 3.0);
    write_file(dir.file("dead.spc"), spectrum_text(LIVE_US, 10 * LIVE_US, second));
    const std::string whole = spectrum_text(LIVE_US, LIVE_US, second);
    write_file(dir.file("short.spc"), whole.substr(0, whole.size() / 2));
    std::vector<long long> stretched(CHANNELS);
    for (int i = 0; i < CHANNELS; ++i) stretched[i] = second[static_cast<int>(i / 1.12)];
    write_file(dir.file("stretched.spc"), spectrum_text(LIVE_US, LIVE_US, stretched));
    write_file(dir.file("config.txt"),
               "constructed.mth\n*first.spc\n*empty.spc\n*dead.spc\n+short.spc\n*second.spc\n*second.spc\n"
               "*stretched.spc\n");

    assay_test::CollectedWarnings warnings;
    assay::RunOptions options;
    options.details_path = "flags.csv";
    options.warnings = warnings.channel;
    {
        test_support::InFolder in(dir.path());
        assay_test::StdoutToFile out(dir.file("console.out"));
        ASSERT_EQ(assay::run_assay(options), 0) << warnings.text();
    }
    const auto rows = test_support::rows_by_header(read_file(dir.file("flags.csv")));
    ASSERT_EQ(rows.size(), 6u);
    const struct {
        const char* name;
        const char* set;  // the flags that are 1, every other flag 0
        bool all;         // false: only `set` is checked
    } expected[] = {
        {"first.spc", "partial_limit over_limit_K not_detected_Th", true},
        // A failed fit keeps the entry values of the analysis: nothing detected.
        {"empty.spc", "fit_failed not_detected_K not_detected_U not_detected_Th", true},
        {"dead.spc", "dead_time_over_limit", true},
        {"second.spc", "damaged_input", true},
        {"second.spc", "", true},
        // (a fit this far off detects what it likes)
        {"stretched.spc", "gain_at_edge", false},
    };
    const char* const flags[] = {"fit_failed",      "partial_limit",    "summary_limit",        "over_limit_K",
                                 "over_limit_U",    "over_limit_Th",    "not_detected_K",       "not_detected_U",
                                 "not_detected_Th", "unknown_radiation", "gain_at_edge",        "dead_time_over_limit",
                                 "damaged_input"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::map<std::string, std::string> row = rows[i];
        EXPECT_EQ(row["name"], expected[i].name);
        const std::string set = std::string(" ") + expected[i].set + " ";
        for (const char* flag : flags) {
            const bool on = set.find(std::string(" ") + flag + " ") != std::string::npos;
            if (!on && !expected[i].all) continue;
            EXPECT_EQ(row[flag], on ? "1" : "0") << expected[i].name << " " << flag;
        }
    }
    // A failed fit has no activity, sd, qfit or gain; the dead time is 90 %
    // and the dose rate negative.
    for (const char* empty : {"K_pct", "U_ppm", "Th_sd_ppm", "qfit", "gain"}) EXPECT_EQ(rows[1].at(empty), "");
    EXPECT_EQ(rows[2].at("dead_time_pct"), "90");
    EXPECT_LT(std::stod(rows[2].at("dose_rate_nGy_h")), 0.0);
    EXPECT_NEAR(std::stod(rows[0].at("K_pct")), 2.0, 0.005);
}

}  // namespace
