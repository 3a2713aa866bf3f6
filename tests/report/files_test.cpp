// Reading a run folder for the report: the details table's records, the run
// list replayed as corvane's run reads it, and the matching of the three
// files point by point.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <string>
#include <vector>

#include "report/report.h"
#include "tables/csv.h"
#include "tests/support/test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::spectrum_text;
using test_support::write_file;

struct CsvCase {
    const char* text;
    std::vector<std::vector<std::string>> records;
};

TEST(ReportCsv, RecordsFollowQuotingRules) {
    const CsvCase cases[] = {
        {"a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
        {"\"x, y\",\"say \"\"hi\"\"\",\n", {{"x, y", "say \"hi\"", ""}}},
        {"\"two\nlines\",2\r\nlast", {{"two\nlines", "2"}, {"last"}}},
        {",\n", {{"", ""}}},
    };
    for (const CsvCase& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        std::size_t pos = 0;
        std::vector<std::string> fields;
        std::vector<std::vector<std::string>> got;
        while (tables::read_csv_record(text, &pos, &fields, tables::CsvMode::lenient)) got.push_back(fields);
        EXPECT_EQ(got, c.records);
    }
    std::size_t pos = 0;
    std::vector<std::string> fields;
    EXPECT_FALSE(tables::read_csv_record("\"open,1\n", &pos, &fields, tables::CsvMode::lenient)) << "an unterminated quote is no record";
}

// A run folder with spectra a (1 s), b (2 s), c (4 s) and no method file;
// result.txt then has no component columns.
class RunListReplay : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(dir_.file("a"), spectrum_text(1000000, 1000000, {1}));
        write_file(dir_.file("b"), spectrum_text(2000000, 2000000, {10}));
        write_file(dir_.file("c"), spectrum_text(4000000, 4000000, {100}));
    }

    // result.txt holding one line for each name, in order.
    void results(const std::vector<std::string>& names) {
        std::string text = "Name\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\t\n\n\n";
        for (const std::string& name : names)
            text += name + "\t   1.00\t 1.0000\t 0.0000000\t 0.0000000\t 0.0000000\t  1.000\t0.00\t\n";
        write_file(dir_.file("result.txt"), text);
    }

    int read(const std::string& config, report::Survey* survey, std::string* error) {
        write_file(dir_.file("config.txt"), config);
        survey->folder = dir_.path();
        if (report::read_result_file(dir_.file("result.txt"), survey, error) != 0) return -1;
        return report::read_run_list(dir_.file("config.txt"), survey, error);
    }

    ScratchDir dir_;
};

struct ReplayCase {
    const char* config;
    std::vector<std::string> lines;  // result.txt names
    std::vector<uint64_t> live;      // accumulated live time of each point
    std::vector<float> weight;
};

TEST_F(RunListReplay, PointsAccumulateAsTheRunDoes) {
    const ReplayCase cases[] = {
        {"m +a +b *c", {"*c"}, {7}, {1.0f}},
        {"m +b a *c", {"*c"}, {5}, {1.0f}},                    // a plain entry replaces what b added
        {"m +a *missing *c", {"*c"}, {5}, {1.0f}},             // a missing '*' file is skipped, nothing cleared
        {"m ^2.5 *a *b", {"*a", "*b"}, {1, 2}, {2.5f, 2.5f}},  // the weight stays
        {"m *a +b missing *c", {"*a", "*c"}, {1, 6}, {1.0f, 1.0f}},
    };
    for (const ReplayCase& c : cases) {
        SCOPED_TRACE(c.config);
        results(c.lines);
        report::Survey survey;
        std::string error;
        ASSERT_EQ(read(c.config, &survey, &error), 0) << error;
        ASSERT_EQ(survey.points.size(), c.lines.size());
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            records::AssaySample sample{};
            bool damaged = true;
            ASSERT_EQ(report::accumulate_point(survey.folder, survey.points[i], &sample, &damaged, &error), 0) << error;
            EXPECT_EQ(sample.spectrum.live_time, c.live[i]);
            EXPECT_FALSE(damaged);
            EXPECT_EQ(sample.weightF, c.weight[i]);
        }
    }
}

// A word ends at a NUL byte, as corvane opens and prints it: the method
// file's name and the entries' alike.
TEST_F(RunListReplay, WordsEndAtANulByte) {
    results({"*a"});
    report::Survey survey;
    std::string error;
    const char config[] = "m\0.old\n*a\0.junk 1 2 3\n";
    ASSERT_EQ(read(std::string(config, sizeof config - 1), &survey, &error), 0) << error;
    EXPECT_EQ(survey.method_file, "m");
    EXPECT_EQ(survey.points[0].longitude, 1.0);
    records::AssaySample sample{};
    bool damaged = true;
    ASSERT_EQ(report::accumulate_point(survey.folder, survey.points[0], &sample, &damaged, &error), 0) << error;
    EXPECT_EQ(sample.spectrum.live_time, 1u);
}

TEST_F(RunListReplay, PositionCarriesToEntriesWithoutNumbers) {
    results({"*a", "*b"});
    report::Survey survey;
    std::string error;
    ASSERT_EQ(read("m\n*a 14.1 50.2 300\n*b\n", &survey, &error), 0) << error;
    EXPECT_EQ(survey.points[1].longitude, 14.1);
    EXPECT_EQ(survey.points[1].latitude, 50.2);
    EXPECT_EQ(survey.points[1].altitude, 300.0);
}

TEST_F(RunListReplay, FilesOfDifferentRunsAreRefused) {
    struct Case {
        const char* config;
        std::vector<std::string> lines;
        const char* message;
    } cases[] = {
        {"m *a *b", {"*a", "*c"}, "different runs"},
        {"m *a *b", {"*a"}, "more evaluations"},
        {"m *a", {"*a", "*b"}, "gives 1 evaluations"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        results(c.lines);
        report::Survey survey;
        std::string error;
        EXPECT_NE(read(c.config, &survey, &error), 0);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        EXPECT_NE(error.find("config.txt"), std::string::npos) << error;
    }
}

// The details table is read by header name: its columns may come in any
// order, and a point's name may need quoting.
TEST(ReportDetails, ColumnsAreFoundByName) {
    ScratchDir dir;
    report::Survey survey;
    survey.component_count = 1;
    survey.names = {"K"};
    survey.units = {"%"};
    survey.points.resize(2);
    survey.points[0].name = "sum/a,1.spc";
    survey.points[1].name = "sum/b.spc";
    const std::string header =
        "damaged_input,name,K_pct,K_sd_pct,qfit,gain,dose_rate_nGy_h,live_time_s,real_time_s,dead_time_pct,"
        "fit_failed,partial_limit,summary_limit,over_limit_K,not_detected_K,unknown_radiation,gain_at_edge,"
        "dead_time_over_limit,K_cpm,longitude\n";
    write_file(dir.file("details.csv"), header +
                                            "0,\"sum/a,1.spc\",2.5,0.125,1.5,1.01,80.25,12,13,7.6923077,0,0,0,1,0,0,"
                                            "1,0,55,16\n"
                                            "1,sum/b.spc,,,,,-3.5,4,40,90,1,0,0,0,1,0,0,1,,16\n");
    std::string error;
    ASSERT_EQ(report::read_details(dir.file("details.csv"), &survey, &error), 0) << error;
    const report::Point& a = survey.points[0];
    EXPECT_EQ(a.activity[0], 2.5);
    EXPECT_EQ(a.sd[0], 0.125);
    EXPECT_EQ(a.live_time_s, 12.0);
    EXPECT_TRUE(a.over_limit[0]);
    EXPECT_TRUE(a.gain_at_edge);
    EXPECT_FALSE(a.damaged_input);
    EXPECT_FALSE(a.not_detected[0]);
    const report::Point& b = survey.points[1];
    EXPECT_TRUE(b.fit_failed);
    EXPECT_TRUE(b.damaged_input);
    EXPECT_TRUE(b.dead_time_over_limit);
    EXPECT_TRUE(std::isnan(b.activity[0])) << "an empty field has no value";
    EXPECT_EQ(b.dose_rate, -3.5);
    EXPECT_EQ(report::flag_words(b, survey.names, 1),
              (std::vector<std::string>{"fit failed", "negative dose rate", "dead time over limit", "damaged input"}))
        << "after a failed fit its not-detected flags are no finding";
    EXPECT_EQ(report::flag_words(a, survey.names, 1),
              (std::vector<std::string>{"over limit K", "gain at search edge"}));

    // The Poisson fit's own flags count when the table has them.
    write_file(dir.file("profiled.csv"),
               header.substr(0, header.size() - 1) + ",ml_misfit,ml_gain_outside\n" +
                   "0,\"sum/a,1.spc\",2.5,0.125,1.5,1.01,80.25,12,13,7.6923077,0,0,0,0,0,0,0,0,55,16,1,0\n"
                   "0,sum/b.spc,2.5,0.125,1.5,1.01,80.25,12,13,7.6923077,0,0,0,0,0,0,0,0,55,16,0,1\n");
    ASSERT_EQ(report::read_details(dir.file("profiled.csv"), &survey, &error), 0) << error;
    EXPECT_TRUE(report::is_flagged(survey.points[0], 1));
    EXPECT_EQ(report::flag_words(survey.points[0], survey.names, 1),
              (std::vector<std::string>{"misfit (radiation or detector the method lacks)"}));
    EXPECT_EQ(report::flag_words(survey.points[1], survey.names, 1),
              (std::vector<std::string>{"Poisson gain outside the range"}));

    // A missing column and a row of another point are refused, naming them.
    std::string short_header = header;
    short_header.erase(short_header.find("K_sd_pct,"), 9);
    write_file(dir.file("short.csv"), short_header);
    EXPECT_NE(report::read_details(dir.file("short.csv"), &survey, &error), 0);
    EXPECT_NE(error.find("K_sd_pct"), std::string::npos) << error;
    std::string swapped = header + "0,sum/b.spc,1,1,1,1,1,1,1,1,0,0,0,0,0,0,0,0,1,16\n";
    write_file(dir.file("swapped.csv"), swapped);
    EXPECT_NE(report::read_details(dir.file("swapped.csv"), &survey, &error), 0);
    EXPECT_NE(error.find("'sum/b.spc' but result.txt shows 'sum/a,1.spc'"), std::string::npos) << error;
}

// A column name given twice: the first column of the name is read, and a row
// must still have the header's number of fields (one per distinct name would
// leave the later columns beyond its end).
TEST(ReportDetails, RowsHaveTheHeadersFieldCountWhenANameRepeats) {
    ScratchDir dir;
    report::Survey survey;
    survey.component_count = 1;
    survey.names = {"K"};
    survey.units = {"%"};
    survey.points.resize(1);
    survey.points[0].name = "a";
    const std::string header =
        "name,gain,gain,K_pct,K_sd_pct,qfit,dose_rate_nGy_h,live_time_s,real_time_s,dead_time_pct,fit_failed,"
        "partial_limit,summary_limit,over_limit_K,not_detected_K,unknown_radiation,gain_at_edge,"
        "dead_time_over_limit,damaged_input\n";
    const struct {
        const char* row;
        const char* message;  // "" when read
    } cases[] = {
        {"a,1.01,7,2.5,0.1,1,80,2,2,0,0,0,0,0,0,0,0,0,1\n", ""},
        {"a,1.01,2.5,0.1,1,80,2,2,0,0,0,0,0,0,0,0,0,1\n", "line 2 has 18 fields where the header has 19"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row);
        write_file(dir.file("details.csv"), header + c.row);
        std::string error;
        const int status = report::read_details(dir.file("details.csv"), &survey, &error);
        if (*c.message == '\0') {
            ASSERT_EQ(status, 0) << error;
            EXPECT_EQ(survey.points[0].gain, 1.01);
            EXPECT_EQ(survey.points[0].dose_rate, 80.0);
            EXPECT_TRUE(survey.points[0].damaged_input);
        } else {
            EXPECT_NE(status, 0);
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        }
    }
}

}  // namespace

namespace {

// The report replays a run list as corvane ran it: on a run whose `*`
// entries name a folder, a FIFO and a missing file beside readable spectra,
// it finds exactly corvane's evaluations, and the point after the unread
// ones carries their entries.
TEST(ReportRunList, EvaluationsAreCorvanesOwnWhereEntriesCannotBeRead) {
    test_support::ScratchDir dir;
    test_support::copy_tree(std::string(FIXTURE_DIR) + "/assay_run/input", dir.file("run"));
    const std::string run = dir.file("run");
    ASSERT_EQ(mkfifo((run + "/spc/fifo.spc").c_str(), 0600), 0);
    write_file(run + "/config.txt",
               "method.mth\n*spc/a.spc 1 2 3\n+spc/b.spc\n*spc\n*spc/fifo.spc\n*spc/missing.spc\n*spc/c.spc 4 5 6\n"
               "*spc/b.spc\n");
    const test_support::RunResult corvane = test_support::run_argv(run, {CORVANE_BIN});
    ASSERT_EQ(corvane.exit_status, 0) << corvane.err;
    report::Survey survey;
    survey.folder = run;
    std::string error;
    ASSERT_EQ(report::read_result_file(run + "/result.txt", &survey, &error), 0) << error;
    ASSERT_EQ(report::read_run_list(run + "/config.txt", &survey, &error), 0) << error;
    ASSERT_EQ(survey.points.size(), 3u);
    EXPECT_EQ(survey.points[1].name, "spc/c.spc");
    std::vector<std::string> words;
    for (const assay::RunEntry& e : survey.points[1].entries) words.push_back(e.text);
    EXPECT_EQ(words, (std::vector<std::string>{"+spc/b.spc", "*spc", "*spc/fifo.spc", "*spc/missing.spc", "*spc/c.spc"}));
    EXPECT_EQ(survey.points[1].longitude, 4.0);
}

}  // namespace
