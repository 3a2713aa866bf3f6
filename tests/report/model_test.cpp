// The fitted model of the spectrum panels against the run's own results: on
// a generated survey, every point's model gives corvane's activities, and its
// component curves are the weighted least-squares solution of the observed
// net counts in the fitted regions (a refit on them gives coefficients 1).
#include <gtest/gtest.h>


#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "report/report.h"
#include "tests/report/survey.h"

namespace {

// Solves the n x n system a x = b by Gaussian elimination with partial pivoting.
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
    const std::size_t n = b.size();
    for (std::size_t c = 0; c < n; ++c) {
        std::size_t pivot = c;
        for (std::size_t r = c + 1; r < n; ++r)
            if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
        std::swap(a[c], a[pivot]);
        std::swap(b[c], b[pivot]);
        for (std::size_t r = c + 1; r < n; ++r) {
            const double f = a[r][c] / a[c][c];
            for (std::size_t k = c; k < n; ++k) a[r][k] -= f * a[c][k];
            b[r] -= f * b[c];
        }
    }
    std::vector<double> x(n);
    for (std::size_t c = n; c-- > 0;) {
        double s = b[c];
        for (std::size_t k = c + 1; k < n; ++k) s -= a[c][k] * x[k];
        x[c] = s / a[c][c];
    }
    return x;
}

std::string printed(double v) { return test_support::printed("%7.2f", v); }

TEST(ReportModel, ModelReproducesTheRunsActivities) {
    test_support::ScratchDir dir;
    std::string problem;
    // One point's file cut short, one point without counts (its fit fails).
    const std::string folder = report_test::evaluated_survey(dir.path(), 40, "s000020.spc", &problem, "s000010.spc");
    ASSERT_FALSE(folder.empty()) << problem;
    // The method file names its spectra relative to the run folder.
    const test_support::InFolder in(folder);
    ASSERT_TRUE(in.changed());
    report::Survey survey;
    survey.folder = ".";
    auto run = std::make_unique<report::RunCalibration>();
    std::string error;
    const bool read = report::read_result_file("result.txt", &survey, &error) == 0 &&
                      report::read_run_list("config.txt", &survey, &error) == 0 &&
                      report::read_run_calibration(survey, run.get(), &error) == 0;
    EXPECT_TRUE(read) << error;
    for (std::size_t i = 0; read && i < survey.points.size(); ++i) {
        const report::Point& p = survey.points[i];
        SCOPED_TRACE(p.name);
        auto sample = std::make_unique<records::AssaySample>();
        bool damaged = false;
        ASSERT_EQ(report::accumulate_point(".", p, sample.get(), &damaged, &error), 0) << error;
        report::PanelModel m;
        ASSERT_EQ(report::point_model(run.get(), *sample, &m, &error), 0) << error;
        ASSERT_EQ(m.result != 0, p.fit_failed);
        if (p.fit_failed) continue;
        const int n = survey.component_count;
        ASSERT_EQ(n, 3);
        for (int k = 0; k < n; ++k) EXPECT_EQ(printed(m.activity[k]), printed(p.activity[k])) << k;
        EXPECT_EQ(std::string(printed(m.gain)).substr(0, 5), std::string(printed(p.gain)).substr(0, 5));

        // Refit the net counts of the fitted rows on the component curves,
        // weighted as the fit weights them: 1 / sqrt(L T^2 + Z).
        const double T = static_cast<double>(sample->spectrum.live_time) /
                         static_cast<double>(run->local_background.live_time);
        std::vector<std::vector<double>> a(3, std::vector<double>(3, 0.0));
        std::vector<double> b(3, 0.0);
        int rows = 0;
        for (const records::Roi& r : m.regions) {
            for (int ch = r.start; ch <= r.end; ++ch, ++rows) {
                const std::size_t c = static_cast<std::size_t>(ch);
                const double v = m.background[c] * T + m.observed[c];
                const double w = v < 1 ? 0.0 : 1 / std::sqrt(v);
                const double y = m.observed[c] - m.background[c];
                for (std::size_t j = 0; j < 3; ++j) {
                    b[j] += w * m.component[j][c] * y;
                    for (std::size_t k = 0; k < 3; ++k) a[j][k] += w * m.component[j][c] * m.component[k][c];
                }
            }
        }
        ASSERT_GT(rows, 100);
        const std::vector<double> x = solve(a, b);
        for (std::size_t j = 0; j < 3; ++j) EXPECT_NEAR(x[j], 1.0, 1e-9) << "component " << j;
    }
}

// Without a details table the report evaluates every point itself; its flags
// and times must be those of corvane's own details table.
TEST(ReportModel, OwnEvaluationGivesTheDetailsTablesFlags) {
    test_support::ScratchDir dir;
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir.path(), 40, "s000020.spc", &problem, "s000010.spc");
    ASSERT_FALSE(folder.empty()) << problem;
    const test_support::RunResult details = test_support::run_argv(folder, {CORVANE_BIN, "--details", "details.csv"});
    ASSERT_EQ(details.exit_status, 0) << details.err;
    report::Survey own, table;
    own.folder = table.folder = ".";
    auto run = std::make_unique<report::RunCalibration>();
    std::string error;
    bool read = false;
    {
        const test_support::InFolder in(folder);
        ASSERT_TRUE(in.changed());
        read = report::read_result_file("result.txt", &own, &error) == 0 &&
               report::read_run_list("config.txt", &own, &error) == 0 &&
               report::read_run_calibration(own, run.get(), &error) == 0 &&
               report::evaluate_points(run.get(), &own, 2, &error) == 0;
        EXPECT_TRUE(read) << error;
        table = own;
        EXPECT_EQ(report::read_details("details.csv", &table, &error), 0) << error;
    }
    ASSERT_EQ(own.points.size(), 40u);
    int flagged = 0;
    for (std::size_t i = 0; read && i < own.points.size(); ++i) {
        const report::Point &a = own.points[i], &b = table.points[i];
        SCOPED_TRACE(a.name);
        EXPECT_EQ(report::flag_words(a, own.names, 3), report::flag_words(b, table.names, 3));
        EXPECT_EQ(a.live_time_s, b.live_time_s);
        EXPECT_EQ(a.real_time_s, b.real_time_s);
        flagged += report::is_flagged(a, 3);
    }
    EXPECT_TRUE(own.points[9].fit_failed);
    EXPECT_TRUE(own.points[19].damaged_input);
    EXPECT_GE(flagged, 2);
}

// The report reads its run folder where it lies: reports of two folders
// written at once from two threads are those written one after the other,
// and the caller's working folder is never changed (a spectrum its method
// file names is found in the run folder, not in the working folder).
TEST(ReportInProcess, TwoRunFoldersAtOnceGiveTheirOwnReportsAndKeepTheWorkingFolder) {
    test_support::ScratchDir a_dir, b_dir, elsewhere;
    std::string problem;
    const std::string folders[2] = {report_test::evaluated_survey(a_dir.path(), 30, "s000010.spc", &problem),
                                    report_test::evaluated_survey(b_dir.path(), 45, "", &problem)};
    ASSERT_FALSE(folders[0].empty() || folders[1].empty()) << problem;
    const test_support::InFolder in(elsewhere.path());
    const auto report_of = [&](int which, const std::string& name, std::string* error) {
        report::Options options;
        options.run_folder = folders[which];
        options.output = elsewhere.file(name);
        options.threads = 2;
        return report::write_report(options, error);
    };
    std::string errors[2];
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(report_of(i, "alone" + std::to_string(i) + ".html", &errors[i]), 0) << errors[i];
    int status[2] = {-1, -1};
    std::thread other([&] { status[1] = report_of(1, "together1.html", &errors[1]); });
    status[0] = report_of(0, "together0.html", &errors[0]);
    other.join();
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(status[i], 0) << errors[i];
        const std::string alone = test_support::read_file(elsewhere.file("alone" + std::to_string(i) + ".html"));
        EXPECT_NE(alone.find(folders[i]), std::string::npos);
        EXPECT_EQ(test_support::read_file(elsewhere.file("together" + std::to_string(i) + ".html")), alone) << i;
    }
    char* cwd = getcwd(nullptr, 0);
    ASSERT_NE(cwd, nullptr);
    EXPECT_EQ(std::string(cwd), elsewhere.path());
    std::free(cwd);
}

}  // namespace
