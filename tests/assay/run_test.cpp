// The run of the assay processor: result lines, count rates, the run list's
// entries, error exits, and the same output for any number of threads.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assay/assay.h"
#include "lsq/lsq.h"
#include "tests/assay/test_support.h"
#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::split;
using test_support::write_file;

// Three components whose first regions are channel 0, 1 and 2 alone, so the
// count-rate columns show which spectra were added up.
std::string three_channel_method() {
    std::string text = "Probe\nA u B u C u\n\n\n";
    for (int i = 0; i < 7; ++i) text += "0 0 0 0 0 0\n";
    text += "0 3 0 0 0 0 0 0 0 0 0 0\n3 6 0 0 0 0 0 0 0 0 0 0\n6 9 0 0 0 0 0 0 0 0 0 0\n";
    for (int i = 0; i < 3; ++i) text += "0 0 0 0 0 0 0 0 0 0 0 0\n";
    text += "0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0\n0\n0\n0\n0\n0\n0\n0\n0\n";
    return text;
}

// A run folder: dose.txt, the method file, spectra a (channel 0), b (1) and
// c (2), one count each in one second, nan.spc like c, and dash.spc with a
// lone "-" for channel 1 between counts in channels 0 and 2.
void lay_out_run(const ScratchDir& dir, const std::string& config) {
    write_file(dir.file("dose.txt"), "1.0 0.0 0.0 0.0 1\n");
    write_file(dir.file("probe.mth"), three_channel_method());
    write_file(dir.file("a.spc"), test_support::spectrum_text(1000000, 1000000, {1, 0, 0}));
    write_file(dir.file("b.spc"), test_support::spectrum_text(1000000, 1000000, {0, 1, 0}));
    write_file(dir.file("c.spc"), test_support::spectrum_text(1000000, 1000000, {0, 0, 1}));
    write_file(dir.file("nan.spc"), test_support::spectrum_text(1000000, 1000000, {0, 0, 1}));
    std::string dash = test_support::spectrum_text(1000000, 1000000, {1, 7, 1});
    dash.replace(dash.find("\n7\n"), 3, "\n-\n");
    write_file(dir.file("dash.spc"), dash);
    write_file(dir.file("config.txt"), config);
}

// The result lines of result.txt (after the header and its two empty lines).
std::vector<std::string> result_lines(const ScratchDir& dir) {
    std::vector<std::string> lines = split(read_file(dir.file("result.txt")), '\n');
    if (lines.size() < 3) return {};
    return std::vector<std::string>(lines.begin() + 3, lines.end());
}

// ---- Formatting -------------------------------------------------------------

TEST(AssayRunFormat, HeaderLines) {
    records::LabelTable labels{};
    std::snprintf(labels.label[0].name, records::LABEL_FIELD, "U");
    std::snprintf(labels.label[0].unit, records::LABEL_FIELD, "ppm");
    std::snprintf(labels.label[1].name, records::LABEL_FIELD, "K");
    std::snprintf(labels.label[1].unit, records::LABEL_FIELD, "%%");
    EXPECT_EQ(assay::header_lines(labels, 2, true),
              "Name\tU\tK\tsdU[ppm]\tsdK[%]\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\tU[cpm]\t"
              "K[cpm]\t\n\n\n");
    EXPECT_EQ(assay::header_lines(labels, 2, false),
              "Name\tU\tK\tsdU[ppm]\tsdK[%]\tqfit\tgain\tweightF\t DRate\tU[cpm]\tK[cpm]\t\n\n\n");
    EXPECT_EQ(assay::header_lines(labels, 0, false), "Name\tqfit\tgain\tweightF\t DRate\t\n\n\n");
}

TEST(AssayRunFormat, ResultLines) {
    auto job = std::make_unique<assay::EvaluationJob>();
    job->name = "*sum/a.spc";
    job->longitude = 14.1;
    job->latitude = 50.2;
    job->altitude = 300;
    job->sample.weightF = 2.5f;
    job->sample.activity[0] = 2.5f;
    job->sample.activity[1] = -1234.567f;
    job->sample.sd[0] = 0.04f;
    job->sample.sd[1] = 12345678.0f;
    job->sample.qfit = 1.005f;
    job->sample.gain = 1.00625f;
    job->dose_rate = -0.125f;
    job->count_rate[0] = 12020.04f;
    job->count_rate[1] = 0.0f;
    job->result = 0;
    EXPECT_EQ(assay::result_line(*job, 2, true),
              "*sum/a.spc\t   2.50\t-1234.57\t   0.04\t12345678.00\t   1.00\t 1.0063\t14.1000000\t50.2000000\t"
              "300.0000000\t  2.500\t-0.12\t12020.0\t 0.0\t\n");
    EXPECT_EQ(assay::result_line(*job, 2, false),
              "*sum/a.spc\t   2.50\t-1234.57\t   0.04\t12345678.00\t   1.00\t 1.0063\t  2.500\t-0.12\t12020.0\t"
              " 0.0\t\n");
    // A failed evaluation: nan in activity, sd, qfit and gain, the rest as usual.
    job->result = -1;
    EXPECT_EQ(assay::result_line(*job, 1, false), "*sum/a.spc\t    nan\t    nan\t    nan\t    nan\t  2.500\t-0.12\t12020.0\t\n");
    // No components: name, qfit, gain, position, weightF, dose rate.
    job->result = 0;
    EXPECT_EQ(assay::result_line(*job, 0, true),
              "*sum/a.spc\t   1.00\t 1.0063\t14.1000000\t50.2000000\t300.0000000\t  2.500\t-0.12\t\n");
}

TEST(AssayRunFormat, CountRateRegion) {
    const struct {
        records::Roi first;
        records::Roi used;
    } cases[] = {
        {{30, 33}, {30, 33}}, {{0, 0}, {0, 0}},       {{-2, 10}, {0, 10}},
        {{500, 1066}, {500, 1024}}, {{1100, 1200}, {1024, 1024}}, {{0, 1024}, {0, 1024}},
    };
    for (const auto& c : cases) {
        const records::Roi used = assay::count_rate_region(c.first);
        EXPECT_EQ(used.start, c.used.start) << c.first.start << " " << c.first.end;
        EXPECT_EQ(used.end, c.used.end) << c.first.start << " " << c.first.end;
    }
}

TEST(AssayRunFormat, CountRateIsSinglePrecisionAndExcludesTheEnd) {
    auto spectrum = std::make_unique<records::Spectrum>();
    spectrum->live_time = 2;
    for (int i = 0; i < records::SPECTRUM_CHANNELS; ++i) spectrum->channel[i] = i;
    const float inf = std::numeric_limits<float>::infinity();
    // Channels 30, 31, 32: 93 counts in 2 s.
    EXPECT_EQ(assay::count_rate(*spectrum, {30, 33}), 2790.0f);
    EXPECT_EQ(assay::count_rate(*spectrum, {0, 0}), 0.0f);
    EXPECT_EQ(assay::count_rate(*spectrum, {40, 30}), 0.0f);
    EXPECT_EQ(assay::count_rate(*spectrum, {1023, 1024}), 30690.0f);
    // A single-precision sum in channel order: 2^24 + 1 + 1 stays 2^24.
    spectrum->channel[100] = 16777216;
    spectrum->channel[101] = 1;
    spectrum->channel[102] = 1;
    spectrum->live_time = 60;
    EXPECT_EQ(assay::count_rate(*spectrum, {100, 103}), 16777216.0f);
    // Counts are signed.
    spectrum->channel[103] = -3;
    EXPECT_EQ(assay::count_rate(*spectrum, {103, 104}), -3.0f);
    // A live time of 0 divides by 0.
    spectrum->live_time = 0;
    EXPECT_EQ(assay::count_rate(*spectrum, {101, 102}), inf);
    EXPECT_TRUE(std::isnan(assay::count_rate(*spectrum, {0, 1})));
}

TEST(AssayDetails, UnitTokensQuotingAndEmptyFields) {
    const struct {
        const char* unit;
        const char* token;
    } units[] = {{"%", "pct"}, {"ppm", "ppm"}, {"Bq/kg", "Bq_kg"}, {"\xc2\xb5Sv", "__Sv"}, {"", ""}, {"a%b", "apctb"}};
    for (const auto& u : units) EXPECT_EQ(assay::unit_token(u.unit), u.token) << u.unit;

    records::LabelTable labels{};
    std::snprintf(labels.label[0].name, records::LABEL_FIELD, "K,40");
    std::snprintf(labels.label[0].unit, records::LABEL_FIELD, "%%");
    const std::vector<assay::DetailsColumn> columns = assay::details_columns(labels, 1);
    const std::string header = assay::details_header(columns);
    EXPECT_EQ(header.rfind("name,longitude,latitude,altitude,live_time_s,real_time_s,dead_time_pct,weightF,"
                           "\"K,40_pct\",\"K,40_sd_pct\",qfit",
                           0),
              0u)
        << header;
    EXPECT_NE(header.find(",qfit,gain,dose_rate_nGy_h,\"K,40_cpm\",fit_failed,partial_limit,summary_limit,"
                          "\"over_limit_K,40\",\"not_detected_K,40\",unknown_radiation,gain_at_edge,"
                          "dead_time_over_limit,damaged_input\n"),
              std::string::npos)
        << header;
    EXPECT_EQ(assay::details_types(columns).substr(0, 25), "\"String\",\"Real\",\"Real\",\"R");

    auto job = std::make_unique<assay::EvaluationJob>();
    job->name = "*sum/a,\"b\".spc";
    job->longitude = 14.1;
    job->latitude = std::numeric_limits<double>::quiet_NaN();
    job->altitude = -0.5;
    job->sample.spectrum.live_time = 3;
    job->sample.spectrum.real_time = 0;  // no dead-time percentage
    job->sample.weightF = 0.1f;
    job->sample.activity[0] = 1.0f / 3.0f;
    job->sample.sd[0] = 0.25f;
    job->sample.gain = 1.0024f;
    job->dose_rate = std::numeric_limits<float>::quiet_NaN();
    job->count_rate[0] = std::numeric_limits<float>::infinity();
    job->sample.limit_flags = lsq::LIMIT_SUM;
    job->result = 0;
    EXPECT_EQ(assay::details_row(columns, *job),
              "\"sum/a,\"\"b\"\".spc\",14.1,,-0.5,3,0,,0.100000001,0.333333343,0.25,0,1.00240004,,,0,0,1,0,0,0,0,0,0\n");
    job->result = -1;
    EXPECT_EQ(assay::details_row(columns, *job),
              "\"sum/a,\"\"b\"\".spc\",14.1,,-0.5,3,0,,0.100000001,,,,,,,1,0,1,0,0,0,0,0,0\n");
}

// ---- The run list, through the program --------------------------------------

TEST(AssayRunList, EntriesAccumulateEvaluateAndCarryPositions) {
    const struct {
        const char* config;
        std::vector<std::string> lines;  // name, count rates A B C, longitude latitude altitude, weightF
    } cases[] = {
        // + a, + b, * c: one line for the sum of the three.
        {"probe.mth\n+a.spc\n+b.spc\n*c.spc\n", {"*c.spc 20.0 20.0 20.0 0.0000000 0.0000000 0.0000000 1.000"}},
        // A + entry without numbers after one with numbers is still a + entry.
        {"probe.mth\n*a.spc 14.1 50.2 300\n+b.spc\n*c.spc\n",
         {"*a.spc 60.0 0.0 0.0 14.1000000 50.2000000 300.0000000 1.000",
          "*c.spc 0.0 30.0 30.0 14.1000000 50.2000000 300.0000000 1.000"}},
        // A plain entry replaces what was accumulated.
        {"probe.mth\n+b.spc\na.spc\n*c.spc\n", {"*c.spc 30.0 0.0 30.0 0.0000000 0.0000000 0.0000000 1.000"}},
        // A name that starts like a number is a name, not a position.
        {"probe.mth\n*a.spc 1 2 3\nnan.spc\n*b.spc\n",
         {"*a.spc 60.0 0.0 0.0 1.0000000 2.0000000 3.0000000 1.000",
          "*b.spc 0.0 30.0 30.0 1.0000000 2.0000000 3.0000000 1.000"}},
        // A position the convertor printed as nan is a position, not a name:
        // the entry gets it, and the next entry is still read as one.
        {"probe.mth\n*a.spc 1 2 3\n*b.spc       nan      -nan 230.0000000\n*c.spc\n",
         {"*a.spc 60.0 0.0 0.0 1.0000000 2.0000000 3.0000000 1.000",
          "*b.spc 0.0 60.0 0.0 nan -nan 230.0000000 1.000",
          "*c.spc 0.0 0.0 60.0 nan -nan 230.0000000 1.000"}},
        // Up to three numbers; the ones not given keep their values.
        {"probe.mth\n*a.spc 1 2 3\n*b.spc -2.5e1 +3\n*c.spc 7\n",
         {"*a.spc 60.0 0.0 0.0 1.0000000 2.0000000 3.0000000 1.000",
          "*b.spc 0.0 60.0 0.0 -25.0000000 3.0000000 3.0000000 1.000",
          "*c.spc 0.0 0.0 60.0 7.0000000 3.0000000 3.0000000 1.000"}},
        // A weight factor stays until the next ^ entry; a ^ without a number changes nothing.
        {"probe.mth\n^2.5\n*a.spc\n^abc\n*b.spc\n^1\n*c.spc\n",
         {"*a.spc 60.0 0.0 0.0 0.0000000 0.0000000 0.0000000 2.500",
          "*b.spc 0.0 60.0 0.0 0.0000000 0.0000000 0.0000000 2.500",
          "*c.spc 0.0 0.0 60.0 0.0000000 0.0000000 0.0000000 1.000"}},
        // "0x" is no number for "%f" (it would read as 0 if the "x" ended it).
        {"probe.mth\n^2.5\n*a.spc\n^0x\n*b.spc\n^1e\n*c.spc\n",
         {"*a.spc 60.0 0.0 0.0 0.0000000 0.0000000 0.0000000 2.500",
          "*b.spc 0.0 60.0 0.0 0.0000000 0.0000000 0.0000000 2.500",
          "*c.spc 0.0 0.0 60.0 0.0000000 0.0000000 0.0000000 1.000"}},
        // A lone "-" among the counts loses that one channel; the next
        // count is still channel 2.
        {"probe.mth\n*dash.spc\n", {"*dash.spc 60.0 0.0 60.0 0.0000000 0.0000000 0.0000000 1.000"}},
        // A * or + entry whose file is missing is skipped and clears nothing.
        {"probe.mth\n+a.spc\n*missing.spc 5 6 7\n+missing.spc\n*c.spc\n",
         {"*c.spc 30.0 0.0 30.0 5.0000000 6.0000000 7.0000000 1.000"}},
        // What a skipped * entry leaves goes on through further skipped ones;
        // a plain entry after it replaces it.
        {"probe.mth\n+a.spc\n*missing.spc\n+b.spc\n*missing.spc\n*c.spc\n",
         {"*c.spc 20.0 20.0 20.0 0.0000000 0.0000000 0.0000000 1.000"}},
        {"probe.mth\n+a.spc\n*missing.spc\nb.spc\n*c.spc\n*missing.spc\n*a.spc\n",
         {"*c.spc 0.0 30.0 30.0 0.0000000 0.0000000 0.0000000 1.000",
          "*a.spc 60.0 0.0 0.0 0.0000000 0.0000000 0.0000000 1.000"}},
        // Spectra left after the last * entry give no line.
        {"probe.mth\n*a.spc\n+b.spc\nc.spc\n", {"*a.spc 60.0 0.0 0.0 0.0000000 0.0000000 0.0000000 1.000"}},
        {"probe.mth\n", {}},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        lay_out_run(dir, c.config);
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        ASSERT_EQ(run.exit_status, 0) << c.config << run.err;
        std::vector<std::string> got;
        for (const std::string& line : result_lines(dir)) {
            const std::vector<std::string> col = split(line, '\t');
            ASSERT_EQ(col.size(), 17u) << line;
            std::string brief = col[0];
            for (int i : {14, 15, 16, 9, 10, 11, 12}) {
                std::string value = col[i];
                value.erase(0, value.find_first_not_of(' '));
                brief += " " + value;
            }
            got.push_back(brief);
        }
        EXPECT_EQ(got, c.lines) << c.config;
        // The replay the tools use gives the same points, read from the run
        // folder without entering it.
        auto list = std::make_unique<assay::RunList>();
        ASSERT_EQ(assay::open_run_list(dir.file("config.txt"), list.get()), assay::RUN_LIST_OK);
        EXPECT_EQ(list->method_file, "probe.mth");
        assay::RunCarry carry;
        auto job = std::make_unique<assay::EvaluationJob>();
        assay::RunFiles files;
        std::vector<std::string> replayed;
        while (assay::next_evaluation(list.get(), &carry, dir.path(), job.get(), &files)) {
            for (int k = 0; k < 3; ++k) job->count_rate[k] = assay::count_rate(job->sample.spectrum, assay::Roi{k, k + 1});
            const std::vector<std::string> col = split(assay::result_line(*job, 3, true), '\t');
            std::string brief = col[0];
            for (int i : {14, 15, 16, 9, 10, 11, 12}) brief.append(" ").append(col[i], col[i].find_first_not_of(' '));
            replayed.push_back(brief);
        }
        EXPECT_EQ(replayed, c.lines) << c.config;
        // The console carries the same lines without the position columns.
        const std::vector<std::string> console = split(run.out, '\n');
        ASSERT_GE(console.size(), c.lines.size()) << c.config;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const std::vector<std::string> col = split(console[console.size() - c.lines.size() + i], '\t');
            EXPECT_EQ(col.size(), 14u) << c.config;
        }
    }
}

// The replay tells which files made a point and whether one was damaged, as
// the run's details table does, and keeps the warnings of the entries that
// reach no evaluation for its last call.
TEST(AssayRunList, ReplayTellsFilesAndDamageAsTheRunsDetails) {
    ScratchDir dir;
    lay_out_run(dir, "probe.mth\n+short.spc\n*missing.spc\nb.spc\n*c.spc\n+short.spc\n*missing.spc\n*a.spc\n+short.spc\n");
    write_file(dir.file("short.spc"), "2000000 2000000 5\n");
    const test_support::RunResult run =
        test_support::run_argv(dir.path(), {CORVANE_BIN, "--details", "details.csv", "-j", "2"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> rows = split(read_file(dir.file("details.csv")), '\n');
    const std::vector<std::string> header = split(rows[0], ',');
    const auto column = [&](const std::string& row, const char* name) {
        const std::size_t at = std::find(header.begin(), header.end(), name) - header.begin();
        return split(row, ',').at(at);
    };
    struct Expected {
        const char* name;
        std::vector<std::string> read;
        bool damaged;
        uint64_t live;
    } expected[] = {
        {"*c.spc", {"short.spc", "b.spc", "c.spc"}, false, 2},  // the plain entry drops what short.spc added
        {"*a.spc", {"short.spc", "a.spc"}, true, 3},
    };
    auto list = std::make_unique<assay::RunList>();
    ASSERT_EQ(assay::open_run_list(dir.file("config.txt"), list.get()), assay::RUN_LIST_OK);
    assay::RunCarry carry;
    auto job = std::make_unique<assay::EvaluationJob>();
    assay::RunFiles files;
    for (std::size_t i = 0; i < 2; ++i) {
        const Expected& e = expected[i];
        SCOPED_TRACE(e.name);
        ASSERT_TRUE(assay::next_evaluation(list.get(), &carry, dir.path(), job.get(), &files));
        EXPECT_EQ(job->name, e.name);
        std::vector<std::string> read;
        for (const assay::RunFile& f : files.read) read.push_back(f.path.substr(dir.path().size() + 1));
        EXPECT_EQ(read, e.read);
        EXPECT_EQ(job->damaged_input, e.damaged);
        EXPECT_EQ(job->sample.spectrum.live_time, e.live);
        EXPECT_EQ(column(rows.at(1 + i), "damaged_input"), e.damaged ? "1" : "0");
        EXPECT_EQ(column(rows.at(1 + i), "live_time_s"), std::to_string(e.live));
    }
    EXPECT_EQ(files.warnings.size(), 2u) << "short.spc, and missing.spc skipped";
    EXPECT_FALSE(assay::next_evaluation(list.get(), &carry, dir.path(), job.get(), &files));
    ASSERT_EQ(files.warnings.size(), 1u);
    EXPECT_EQ(files.warnings[0].file, dir.file("short.spc"));
}

TEST(AssayRunList, ARunListThatCannotBeReadOrNamesNoMethod) {
    ScratchDir dir;
    auto list = std::make_unique<assay::RunList>();
    EXPECT_EQ(assay::open_run_list(dir.file("config.txt"), list.get()), assay::RUN_LIST_CANNOT_OPEN);
    test_support::make_dir(dir.file("folder"));
    EXPECT_EQ(assay::open_run_list(dir.file("folder"), list.get()), assay::RUN_LIST_CANNOT_OPEN);
    write_file(dir.file("config.txt"), " \n\t\n");
    EXPECT_EQ(assay::open_run_list(dir.file("config.txt"), list.get()), assay::RUN_LIST_NO_METHOD);
}

// dose.txt as one "%f%f%f%f%d" scan of the C library reads it; fewer than
// five values is refused, naming the file.
TEST(AssayDose, ReadAsTheLibrarysScanReadsIt) {
    const char* texts[] = {"1.5 2 3 4 5\n", "1e-3\n-0.5\t0x1p3 nan 7 extra", "+.5 -0 1e40 2 5.9", "1 2 3 4",
                           "1 2 3 4 x", "1 2 x 4 5", ""};
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        ScratchDir dir;
        write_file(dir.file("dose.txt"), text);
        assay::DoseCalibration want{};
        const bool complete = std::sscanf(text, "%f%f%f%f%d", &want.dose_factor, &want.dead_time_cubic,
                                          &want.dead_time_quadratic, &want.dead_time_linear, &want.dose_table) == 5;
        assay::DoseCalibration got{};
        assay_test::CollectedWarnings warnings;
        EXPECT_EQ(assay::read_dose_calibration(dir.file("dose.txt"), &got, &warnings.channel), complete);
        if (complete) {
            EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0);
            EXPECT_TRUE(warnings.list.empty());
        } else {
            ASSERT_EQ(warnings.list.size(), 1u);
            EXPECT_EQ(warnings.list[0].file, dir.file("dose.txt"));
        }
    }
    assay::DoseCalibration got{};
    assay_test::CollectedWarnings warnings;
    EXPECT_FALSE(assay::read_dose_calibration("/nonexistent/dose.txt", &got, &warnings.channel));
    EXPECT_EQ(warnings.text(), "corvane: /nonexistent/dose.txt: cannot open the dose-rate calibration\n");
}

TEST(AssayRunList, MissingFilesAreNamedOnStderr) {
    ScratchDir dir;
    lay_out_run(dir, "probe.mth\n*missing1.spc\n+missing2.spc\nmissing3.spc\n*a.spc\n");
    const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
    EXPECT_EQ(run.exit_status, 0);
    for (const char* name : {"missing1.spc", "missing2.spc", "missing3.spc"})
        EXPECT_NE(run.err.find(name), std::string::npos) << run.err;
    int named = 0;
    for (const std::string& line : split(run.err, '\n')) named += line.find("cannot open the spectrum file") != std::string::npos;
    EXPECT_EQ(named, 3) << run.err;
    EXPECT_EQ(result_lines(dir).size(), 1u);
}

TEST(AssayRunList, LongPathIsEvaluatedAndPrintedWhole) {
    ScratchDir dir;
    std::string folder = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(100, 'f');
    test_support::make_dir(dir.file(folder));
    const std::string path = folder + "/" + std::string(200, 's') + ".spc";
    lay_out_run(dir, "probe.mth\n*" + path + " 1 2 3\n");
    write_file(dir.file(path), test_support::spectrum_text(1000000, 1000000, {0, 5, 0}));
    const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> lines = result_lines(dir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(split(lines[0], '\t')[0], "*" + path);
    EXPECT_EQ(split(lines[0], '\t')[15], "300.0");
}

TEST(AssayRunList, NameWithANulByteEndsThere) {
    // The file opened and the name printed are both the word up to the NUL,
    // for the method file's name and the entries' alike.
    ScratchDir dir;
    const char config[] = "probe.mth\0.old\n*b.spc\0.junk 1 2 3\n*gone.spc\0.x\n";
    lay_out_run(dir, std::string(config, sizeof config - 1));
    const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> lines = result_lines(dir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(split(lines[0], '\t')[0], "*b.spc");
    EXPECT_EQ(split(lines[0], '\t')[15], "60.0");
    EXPECT_NE(run.out.find("Reads Method probe.mth\n"), std::string::npos);
    EXPECT_EQ(run.out.find('\0'), std::string::npos);
    EXPECT_EQ(run.err.find('\0'), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("gone.spc: cannot open"), std::string::npos) << run.err;
}

// An input that stops the run is named on stderr and the run exits 2 before
// any output is touched: the result and echo of an earlier run stay.
TEST(AssayRunList, FailuresAndTheirExits) {
    enum Change { NO_DOSE, SHORT_DOSE, DOSE_FOLDER, NO_CONFIG, CONFIG_FOLDER, EMPTY_CONFIG, NO_METHOD, RESULT_FOLDER };
    const struct {
        Change change;
        const char* stdout_ends;
        const char* stderr_names;
    } cases[] = {
        {NO_DOSE, "Time NOW", "dose.txt"},
        {SHORT_DOSE, "Time NOW", "dose.txt"},
        {DOSE_FOLDER, "Time NOW", "dose.txt"},
        {NO_CONFIG, "Dose Rate calibration OK\n", "config.txt"},
        {CONFIG_FOLDER, "Dose Rate calibration OK\n", "config.txt"},
        {EMPTY_CONFIG, "Dose Rate calibration OK\nWrong method file name/n", "config.txt"},
        {NO_METHOD, "Dose Rate calibration OK\nReads Method none.mth\n", "none.mth"},
        {RESULT_FOLDER, "Local BG spectrum not present\n", "result.txt"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        lay_out_run(dir, "probe.mth\n*a.spc\n");
        write_file(dir.file("method.txt"), "echo of an earlier run");
        if (c.change != RESULT_FOLDER) write_file(dir.file("result.txt"), "result of an earlier run");
        switch (c.change) {
            case NO_DOSE: std::remove(dir.file("dose.txt").c_str()); break;
            case SHORT_DOSE: write_file(dir.file("dose.txt"), "1.0 0.0 0.0 0.0\n"); break;
            case DOSE_FOLDER:
                std::remove(dir.file("dose.txt").c_str());
                test_support::make_dir(dir.file("dose.txt"));
                break;
            case NO_CONFIG: std::remove(dir.file("config.txt").c_str()); break;
            case CONFIG_FOLDER:
                std::remove(dir.file("config.txt").c_str());
                test_support::make_dir(dir.file("config.txt"));
                break;
            case EMPTY_CONFIG: write_file(dir.file("config.txt"), " \n\t\n"); break;
            case NO_METHOD: write_file(dir.file("config.txt"), "none.mth\n*a.spc\n"); break;
            case RESULT_FOLDER: test_support::make_dir(dir.file("result.txt")); break;
        }
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        EXPECT_EQ(run.exit_status, 2) << c.change;
        const std::string ends = c.stdout_ends;
        if (ends == "Time NOW") {
            EXPECT_EQ(split(run.out, '\n').size(), 2u) << c.change << run.out;
        } else {
            ASSERT_GE(run.out.size(), ends.size()) << c.change;
            EXPECT_EQ(run.out.substr(run.out.size() - ends.size()), ends) << c.change << run.out;
        }
        // One line, naming the file.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << c.change << run.err;
        EXPECT_EQ(run.err.find(std::string("corvane: ") + c.stderr_names + ": "), 0u) << c.change << run.err;
        EXPECT_EQ(read_file(dir.file("method.txt")), "echo of an earlier run") << c.change;
        if (c.change != RESULT_FOLDER) {
            EXPECT_EQ(read_file(dir.file("result.txt")), "result of an earlier run") << c.change;
        }
        // Nothing is left written aside.
        for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
            EXPECT_NE(entry.path().filename().string()[0], '.') << c.change << " " << entry.path();
    }
}

// ---- Outputs written aside ---------------------------------------------------

// Names in `dir` that start with a dot: outputs written aside.
std::vector<std::string> aside_files(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') names.push_back(name);
    }
    return names;
}

// SIGINT and SIGTERM in the middle of a run remove the result written aside
// and leave the earlier result; the exit status tells which signal it was.
TEST(AssayOutputs, AnInterruptedRunLeavesTheEarlierResult) {
    const struct {
        int signal_number;
        int exit_status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        ScratchDir dir;
        test_support::copy_tree(std::string(FIXTURE_DIR) + "/assay_run/input", dir.path());
        std::string config = "method.mth\n";
        for (int i = 0; i < 20000; ++i) config += "*spc/a.spc\n";
        write_file(dir.file("config.txt"), config);
        write_file(dir.file("result.txt"), "result of an earlier run");
        const pid_t child = fork();
        if (child == 0) {
            if (chdir(dir.path().c_str()) != 0) _exit(127);
            if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
            setenv("CORVANE_THREADS", "1", 1);
            execl(CORVANE_BIN, CORVANE_BIN, static_cast<char*>(nullptr));
            _exit(127);
        }
        // Wait until the result is being written aside.
        bool writing = false;
        for (int i = 0; i < 2000 && !writing; ++i) {
            for (const std::string& name : aside_files(dir.path())) writing = writing || name.rfind(".result.txt.", 0) == 0;
            if (!writing) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(writing);
        kill(child, c.signal_number);
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status)) << c.signal_number;
        EXPECT_EQ(WEXITSTATUS(status), c.exit_status);
        EXPECT_EQ(aside_files(dir.path()), std::vector<std::string>{}) << c.signal_number;
        EXPECT_EQ(read_file(dir.file("result.txt")), "result of an earlier run") << c.signal_number;
    }
}

// A signal the process ignores (a background job's SIGINT) stays ignored
// while outputs are written aside; the others are caught and given back.
TEST(AssayOutputs, AnIgnoredInterruptStaysIgnored) {
    signal(SIGINT, SIG_IGN);
    struct sigaction during_int {}, during_term {}, after_term {};
    {
        const assay::InterruptCleanup cleanup;
        sigaction(SIGINT, nullptr, &during_int);
        sigaction(SIGTERM, nullptr, &during_term);
    }
    sigaction(SIGTERM, nullptr, &after_term);
    signal(SIGINT, SIG_DFL);
    EXPECT_EQ(during_int.sa_handler, SIG_IGN);
    EXPECT_NE(during_term.sa_handler, SIG_DFL);
    EXPECT_EQ(after_term.sa_handler, SIG_DFL);
}

// A details table named onto a FIFO, device or folder is refused before
// anything is read or written: renamed onto, the FIFO or device would be
// replaced by a file.
TEST(AssayOutputs, ADetailsTableThatCannotTakeItsPlaceIsRefused) {
    ScratchDir dir;
    test_support::copy_tree(std::string(FIXTURE_DIR) + "/assay_run/input", dir.path());
    ASSERT_EQ(mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("d.csvt").c_str(), 0600), 0);
    const struct {
        const char* details;
        std::string line;
    } cases[] = {
        {"fifo.csv", "corvane: fifo.csv: is a FIFO, not a regular file; it is left alone\n"},
        {"d.csv", "corvane: d.csvt: is a FIFO, not a regular file; it is left alone\n"},
        {"spc", "corvane: spc: is a folder\n"},
    };
    for (const auto& c : cases) {
        const test_support::RunResult run = test_support::run_with_args(dir.path(), CORVANE_BIN, {"--details", c.details});
        EXPECT_EQ(run.exit_status, 2) << c.details;
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(run.out, "");
        EXPECT_FALSE(std::filesystem::exists(dir.file("result.txt")));
        EXPECT_FALSE(std::filesystem::exists(dir.file("method.txt")));
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo.csv")));
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("d.csvt")));
}

// A run killed outright cannot remove what it wrote aside: the next run does,
// and says so; what a run still going on writes aside stays.
TEST(AssayOutputs, TheNextRunRemovesWhatAKilledRunLeftAside) {
    ScratchDir dir;
    test_support::copy_tree(std::string(FIXTURE_DIR) + "/assay_run/input", dir.path());
    std::string config = "method.mth\n";
    for (int i = 0; i < 20000; ++i) config += "*spc/a.spc\n";
    write_file(dir.file("config.txt"), config);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.path().c_str()) != 0) _exit(127);
        if (!std::freopen("/dev/null", "w", stdout) || !std::freopen("/dev/null", "w", stderr)) _exit(127);
        execl(CORVANE_BIN, CORVANE_BIN, "-j", "1", "--details", "d.csv", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::vector<std::string> left;
    // Killed while it evaluates: the echo of the method file is in place,
    // the result and the details table are being written aside.
    auto evaluating = [&] { return std::filesystem::exists(dir.file("method.txt")) && left.size() == 3; };
    for (int i = 0; i < 2000 && !evaluating(); ++i) {
        left = aside_files(dir.path());
        if (!evaluating()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    std::sort(left.begin(), left.end());
    const std::string killed = std::to_string(child);
    const std::vector<std::string> prefixes = {".d.csv.new-" + killed + "-", ".d.csvt.new-" + killed + "-",
                                               ".result.txt.new-" + killed + "-"};
    ASSERT_EQ(left.size(), prefixes.size());
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_EQ(left[i].rfind(prefixes[i], 0), 0u) << left[i];
    const std::string running = ".result.txt.new-" + std::to_string(getppid()) + "-abcdef";
    write_file(dir.file(running), "a run going on");

    write_file(dir.file("config.txt"), "method.mth\n*spc/a.spc\n");
    const test_support::RunResult run = test_support::run_with_args(dir.path(), CORVANE_BIN, {"--details", "d.csv"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    // The fixture's own warning, then one line for each output (result,
    // details, types) in the order the run opens them.
    EXPECT_EQ(run.err, "corvane: spc/no_such.spc: cannot open the standard spectrum named in method.mth; it stays empty\n"
                       "corvane: " + left[2] + ": left by an interrupted run; removed\n"
                       "corvane: " + left[0] + ": left by an interrupted run; removed\n"
                       "corvane: " + left[1] + ": left by an interrupted run; removed\n");
    EXPECT_EQ(aside_files(dir.path()), std::vector<std::string>{running});
    EXPECT_EQ(result_lines(dir).size(), 1u);
}

// An output name that is a symbolic link is replaced by the new file; what
// the link points at is not written.
TEST(AssayOutputs, APlantedLinkIsReplacedNotWrittenThrough) {
    ScratchDir dir;
    lay_out_run(dir, "probe.mth\n*a.spc\n");
    for (const char* name : {"result.txt", "method.txt"}) {
        const std::string target = dir.file(std::string("kept_") + name);
        write_file(target, "not to be written");
        ASSERT_EQ(symlink(target.c_str(), dir.file(name).c_str()), 0);
    }
    const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    for (const char* name : {"result.txt", "method.txt"}) {
        EXPECT_EQ(read_file(dir.file(std::string("kept_") + name)), "not to be written") << name;
        EXPECT_FALSE(std::filesystem::is_symlink(dir.file(name))) << name;
    }
    EXPECT_EQ(read_file(dir.file("result.txt")).rfind("Name\tA\tB\tC\t", 0), 0u);
    EXPECT_EQ(result_lines(dir).size(), 1u);
    EXPECT_EQ(aside_files(dir.path()), std::vector<std::string>{});
}

// ---- End to end on checked-in runs ------------------------------------------

// tests/fixtures/assay_run*/: input/ is a run folder; expected/ holds what
// corvane leaves: method.txt, result.txt and stdout.txt (less the time line),
// compared byte for byte. The expected files are made by this test itself
// when TEST_REFRESH_EXPECTED=1 is set (then checked by hand before they are
// committed): the activity, sd, qfit, gain and dose-rate columns follow the
// sample evaluation and must be refreshed whenever it changes.
// The warnings on stderr are no part of those fixed outputs: they are listed
// here, written out by hand.
TEST(AssayEndToEnd, CheckedInRuns) {
    const struct {
        const char* name;
        const char* warnings;
    } fixtures[] = {
        {"assay_run",
         "corvane: spc/no_such.spc: cannot open the standard spectrum named in method.mth; it stays empty\n"
         "corvane: spc/missing.spc: cannot open the spectrum file of entry '*spc/missing.spc'; entry skipped\n"
         "corvane: spc/missing.spc: cannot open the spectrum file of entry '+spc/missing.spc'; entry skipped\n"},
        {"assay_run_crlf",
         "corvane: meth.txt: label word 'Uranium238' is longer than 9 characters; cut to 'Uranium23'\n"
         "corvane: meth.txt: the first region of component Uranium23 (-2 to 10) reaches outside channels 0 to "
         "1024; its count rate uses 0 to 10\n"
         "corvane: meth.txt: the first region of component K (500 to 1066) reaches outside channels 0 to 1024; "
         "its count rate uses 500 to 1024\n"
         "corvane: config.txt: entry '^abc': no number after '^'; weightF stays 1\n"
         "corvane: meth.txt: the fit failed for 3 entries: a region of interest lies outside the fitted "
         "channels; their activity, sd, qfit and gain print as nan\n"},
    };
    for (const auto& f : fixtures) {
        const std::string fixture = std::string(FIXTURE_DIR) + "/" + f.name;
        ScratchDir dir;
        test_support::copy_tree(fixture + "/input", dir.path());
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        ASSERT_EQ(run.exit_status, 0) << f.name << run.err;
        const struct {
            const char* file;
            std::string got;
        } outputs[] = {
            {"method.txt", read_file(dir.file("method.txt"))},
            {"result.txt", read_file(dir.file("result.txt"))},
            {"stdout.txt", test_support::without_time_line(run.out)},
        };
        for (const auto& output : outputs)
            test_support::expect_recorded(fixture + "/expected", output.file, true, output.got, f.name);
        EXPECT_EQ(run.err, f.warnings) << f.name;
        // The banner, then the local time.
        const std::vector<std::string> console = split(run.out, '\n');
        ASSERT_GE(console.size(), 2u);
        EXPECT_EQ(console[0], "corvane ver. DR1.3 WIN32");
        // "Time NOW: YYYY-MM-DD hh:mm:ss", every field zero-padded.
        const std::string shape = "Time NOW: 0000-00-00 00:00:00";
        ASSERT_EQ(console[1].size(), shape.size()) << console[1];
        for (std::size_t i = 0; i < shape.size(); ++i) {
            if (shape[i] == '0')
                EXPECT_TRUE(console[1][i] >= '0' && console[1][i] <= '9') << console[1];
            else
                EXPECT_EQ(console[1][i], shape[i]) << console[1];
        }
    }
}

// The measured spectra: a background of 72 hours read whole, and count rates
// of field spectra summed by + entries.
TEST(AssayEndToEnd, RealMeasuredSpectra) {
    const std::string real = test_support::real_data_dir();
    if (real.empty()) GTEST_SKIP() << "the real measured spectra are not beside the project";
    ScratchDir dir;
    std::string method = "Real\nK % \n\n1 0 0 0 0 0\n";
    for (int i = 0; i < 6; ++i) method += "0 0 0 0 0 0\n";
    method += "1326 1401 0 0 0 0 0 0 0 0 0 0\n";  // channels 442 to 467 (the potassium peak)
    for (int i = 0; i < 5; ++i) method += "0 0 0 0 0 0 0 0 0 0 0 0\n";
    method += "1 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0 0 0 0\n0 0 0\n";
    method += "1#" + real + "/background_spectrum.spc\n1#" + real + "/calibration_spectrum.spc\n0\n0\n0\n0\n0\n0\n";
    write_file(dir.file("real.mth"), method);
    write_file(dir.file("dose.txt"), "1.0 0.0 0.0 0.0 1\n");
    write_file(dir.file("config.txt"), "real.mth\n*" + real + "/Nievenheim_DORNIE_1.spc 6.7 51.1 40\n+" + real +
                                           "/Nievenheim_DORNIE_2.spc\n*" + real + "/Nievenheim_DORNIE_3.spc\n");
    const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::vector<std::string> echo = split(read_file(dir.file("method.txt")), '\n');
    ASSERT_GT(echo.size(), 150u);
    EXPECT_EQ(echo[148], "1\r");
    EXPECT_EQ(echo[149], "259200000000\r");
    EXPECT_EQ(echo[150], "259202000000\r");

    // Count rates recomputed here from the files.
    auto rate = [&](const std::vector<std::string>& files) {
        auto sum = std::make_unique<records::AssaySample>();
        for (const std::string& file : files) {
            auto one = std::make_unique<records::AssaySample>();
            EXPECT_EQ(assay::read_sample(real + "/" + file, one.get()), 1);
            sum->spectrum.live_time += one->spectrum.live_time;
            records::add_channels(sum->spectrum.channel, one->spectrum.channel, records::SPECTRUM_CHANNELS);
        }
        float counts = 0.0f;
        for (int i = 442; i < 467; ++i) counts += static_cast<float>(sum->spectrum.channel[i]);
        char text[32];
        std::snprintf(text, sizeof text, "%4.1f", counts / static_cast<float>(sum->spectrum.live_time) * 60.0f);
        return std::string(text);
    };
    const std::vector<std::string> lines = result_lines(dir);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(split(lines[0], '\t')[10], rate({"Nievenheim_DORNIE_1.spc"}));
    EXPECT_EQ(split(lines[1], '\t')[10], rate({"Nievenheim_DORNIE_2.spc", "Nievenheim_DORNIE_3.spc"}));
    EXPECT_EQ(split(lines[1], '\t')[5], " 6.7000000");
}

// ---- The same output for any number of threads --------------------------------

// A run list of a few dozen entries of every kind.
std::string mixed_run_list(const std::string& method, const std::vector<std::string>& files, int entries) {
    std::string config = method + "\n";
    for (int i = 0; i < entries; ++i) {
        const std::string& file = files[(i * 11) % files.size()];
        switch (i % 6) {
            case 0: config += "+" + file + "\n"; break;
            case 1: config += "^" + std::to_string(1 + i % 4) + ".5\n"; break;
            case 2: config += file + " " + std::to_string(i) + ".25 -" + std::to_string(i) + "\n"; break;
            default: config += "*" + file + " 14." + std::to_string(i) + " 50.1 " + std::to_string(200 + i) + "\n";
        }
    }
    return config;
}

void lay_out_mixed_run(const ScratchDir& dir, int entries) {
    lay_out_run(dir, mixed_run_list("probe.mth", {"a.spc", "b.spc", "c.spc", "d.spc", "e.spc", "missing.spc", "b.spc"}, entries));
    write_file(dir.file("d.spc"), test_support::spectrum_text(2500000, 0, {7, 3, 11, 2}));  // real time 0
    write_file(dir.file("e.spc"), test_support::spectrum_text(999999, 1200000, {4, 9, 1, 5}));
}

// The program with its own evaluation on the checked-in method.
TEST(AssayThreads, ProgramOutputIsTheSameForOneAndFourThreads) {
    std::string out[2], result[2];
    const char* counts[] = {"1", "4"};
    for (int t = 0; t < 2; ++t) {
        ScratchDir dir;
        test_support::copy_tree(std::string(FIXTURE_DIR) + "/assay_run/input", dir.path());
        write_file(dir.file("config.txt"),
                   mixed_run_list("method.mth", {"spc/a.spc", "spc/b.spc", "spc/c.spc", "spc/missing.spc"}, 48));
        setenv("CORVANE_THREADS", counts[t], 1);
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        unsetenv("CORVANE_THREADS");
        ASSERT_EQ(run.exit_status, 0) << run.err;
        out[t] = test_support::without_time_line(run.out);
        result[t] = read_file(dir.file("result.txt"));
    }
    EXPECT_EQ(result[0], result[1]);
    EXPECT_EQ(out[0], out[1]);
    EXPECT_GT(split(result[0], '\n').size(), 3u + 12u);
}

// An evaluation that depends on every part of the sample and fails for
// some. It also notes whether the shared records reached it unprepared:
// the run prepares the backgrounds before the first evaluation.
std::atomic<bool> saw_unprepared{false};

int probe_evaluation(records::AssaySample* sample, records::Calibration* calibration, records::Spectrum* local_background,
                     const float unit_divisor[records::MAX_COMPONENTS], const assay::DoseCalibration* dose,
                     float* dose_rate) {
    if (local_background->live_time != 1 || calibration->component[0].background.live_time != 1)
        saw_unprepared = true;
    const records::Spectrum& s = sample->spectrum;
    // Uneven work so that evaluations finish out of order.
    std::this_thread::sleep_for(std::chrono::microseconds(50 * (s.channel[0] % 4)));
    float total = 0.0f;
    for (int32_t count : s.channel) total += static_cast<float>(count);
    for (int k = 0; k < calibration->component_count; ++k) {
        sample->activity[k] = static_cast<float>(s.channel[k]) * sample->weightF + unit_divisor[k];
        sample->sd[k] = total / static_cast<float>(k + 1);
    }
    sample->qfit = static_cast<float>(s.live_time);
    sample->gain = 1.0f + static_cast<float>(s.channel[0]) / 1000.0f;
    *dose_rate = s.real_time == 0 && s.live_time > 0 ? std::numeric_limits<float>::quiet_NaN()
                                                      : static_cast<float>(s.real_time) * dose->dose_factor;
    return static_cast<int>(total) % 4 == 3 ? -1 : 0;
}

using test_support::InFolder;
using assay_test::StdoutToFile;

struct InProcessRun {
    int exit_status;
    std::string out, err, result, details, details_types;
    std::vector<std::pair<std::size_t, std::size_t>> progress;
};

// corvane's run in `dir`, in this process, with the details table.
InProcessRun run_in_process(const ScratchDir& dir, int threads, assay::Evaluator evaluate) {
    saw_unprepared = false;
    InProcessRun run;
    assay_test::CollectedWarnings warnings;
    assay::RunOptions options;
    options.stand_in = evaluate;
    options.threads = threads;
    options.details_path = "details.csv";
    options.warnings = warnings.channel;
    options.progress = [&run](std::size_t done, std::size_t total) { run.progress.emplace_back(done, total); };
    {
        InFolder in(dir.path());
        StdoutToFile out(dir.file("console.out"));
        run.exit_status = assay::run_assay(options);
    }
    run.out = test_support::without_time_line(read_file(dir.file("console.out")));
    run.err = warnings.text();
    run.result = read_file(dir.file("result.txt"));
    run.details = read_file(dir.file("details.csv"));
    run.details_types = read_file(dir.file("details.csvt"));
    return run;
}

void expect_same_run(const InProcessRun& a, const InProcessRun& b, const std::string& what) {
    EXPECT_EQ(a.exit_status, b.exit_status) << what;
    EXPECT_EQ(a.result, b.result) << what;
    EXPECT_EQ(a.out, b.out) << what;
    EXPECT_EQ(a.err, b.err) << what;
    EXPECT_EQ(a.details, b.details) << what;
    EXPECT_EQ(a.details_types, b.details_types) << what;
    EXPECT_EQ(a.progress, b.progress) << what;
}

TEST(AssayThreads, EvaluationsInParallelGiveTheSingleThreadedOutput) {
    for (int entries : {60, 9000}) {
        ScratchDir dir;
        lay_out_mixed_run(dir, entries);
        const InProcessRun one = run_in_process(dir, 1, probe_evaluation);
        EXPECT_FALSE(saw_unprepared);
        ASSERT_EQ(one.exit_status, 0);
        for (int threads : {2, 4}) {
            const InProcessRun more = run_in_process(dir, threads, probe_evaluation);
            EXPECT_FALSE(saw_unprepared);
            expect_same_run(one, more, std::to_string(entries) + " entries, " + std::to_string(threads) + " threads");
        }
        // One line per * entry whose file is there.
        std::size_t stars = 0, evaluated = 0;
        for (const std::string& entry : split(read_file(dir.file("config.txt")), '\n')) {
            if (entry.empty() || entry[0] != '*') continue;
            ++stars;
            if (entry.rfind("*missing.spc", 0) != 0) ++evaluated;
        }
        const std::vector<std::string> lines = split(one.result, '\n');
        ASSERT_EQ(lines.size(), 3u + evaluated) << entries;
        EXPECT_LT(evaluated, stars);
        // Progress: once per written point, in order, then once at the end
        // with every `*` entry (those whose file is missing included).
        ASSERT_EQ(one.progress.size(), lines.size() - 3 + 1);
        for (std::size_t i = 0; i < one.progress.size(); ++i) {
            EXPECT_EQ(one.progress[i].second, stars);
            if (i > 0 && i + 1 < one.progress.size()) {
                EXPECT_GT(one.progress[i].first, one.progress[i - 1].first);
            }
        }
        EXPECT_EQ(one.progress.back().first, stars);
        if (entries > 100) continue;
        // Failed evaluations print nan in activity, sd, qfit and gain; a dose
        // rate left not-a-number is named per entry. The probe method has no
        // standards, a cause that fails every fit: it is named once, with the
        // count, after the last point.
        int failed = 0, no_dose = 0;
        for (std::size_t i = 3; i < lines.size(); ++i) {
            const std::vector<std::string> col = split(lines[i], '\t');
            ASSERT_EQ(col.size(), 17u);
            if (col[1] == "    nan") {
                ++failed;
                for (int c = 2; c <= 8; ++c) EXPECT_EQ(col[c], "    nan") << lines[i];
                EXPECT_NE(col[9], "    nan");
            }
            if (col[13] == " nan") ++no_dose;
        }
        EXPECT_GT(failed, 0);
        EXPECT_GT(no_dose, 0);
        // Every entry whose file is missing is named too.
        int missing = 0;
        for (const std::string& entry : split(read_file(dir.file("config.txt")), '\n'))
            missing += entry.find("missing.spc") != std::string::npos;
        EXPECT_GT(missing, 0);
        EXPECT_EQ(static_cast<int>(std::count(one.err.begin(), one.err.end(), '\n')), missing + no_dose + 1)
            << one.err;
        const std::string summary = "corvane: probe.mth: the fit failed for " + std::to_string(failed) +
                                    " entries: the standard of component A is missing; their activity, sd, qfit "
                                    "and gain print as nan\n";
        ASSERT_GE(one.err.size(), summary.size());
        EXPECT_EQ(one.err.substr(one.err.size() - summary.size()), summary);
    }
}

// The real evaluation on a generated survey after the convertor, run in this
// process with the details table.
class GeneratedSurvey : public ::testing::Test {
protected:
    static constexpr int POINTS = 240;

    static void SetUpTestSuite() {
        scratch_ = new ScratchDir();
        folder_ = scratch_->file("survey");
        ready_ = test_support::make_survey(folder_, {"-n", std::to_string(POINTS), "-s", "7", "-j", "2"}).exit_status == 0 &&
                 test_support::run_in(folder_, CONVERTOR_BIN).exit_status == 1;
        if (ready_) one_thread_ = new InProcessRun(run(1));
    }
    static void TearDownTestSuite() {
        delete one_thread_;
        delete scratch_;
    }
    void SetUp() override {
        ASSERT_TRUE(ready_) << "make_survey or the convertor failed";
        ASSERT_EQ(one_thread_->exit_status, 0) << one_thread_->err;
    }

    static InProcessRun run(int threads) {
        InProcessRun run;
        InFolder in(folder_);
        assay_test::CollectedWarnings warnings;
        assay::RunOptions options;
        options.threads = threads;
        options.details_path = "details.csv";
        options.warnings = warnings.channel;
        {
            StdoutToFile out(folder_ + "/console.out");
            run.exit_status = assay::run_assay(options);
        }
        run.out = test_support::without_time_line(read_file("console.out"));
        run.err = warnings.text();
        run.result = read_file("result.txt");
        run.details = read_file("details.csv");
        run.details_types = read_file("details.csvt");
        return run;
    }

    static ScratchDir* scratch_;
    static std::string folder_;
    static bool ready_;
    static InProcessRun* one_thread_;
};

ScratchDir* GeneratedSurvey::scratch_ = nullptr;
std::string GeneratedSurvey::folder_;
bool GeneratedSurvey::ready_ = false;
InProcessRun* GeneratedSurvey::one_thread_ = nullptr;

TEST_F(GeneratedSurvey, TheSameForOneTwoAndAllThreads) {
    EXPECT_EQ(split(one_thread_->result, '\n').size(), 3u + POINTS);
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    for (int threads : {2, all}) expect_same_run(*one_thread_, run(threads), std::to_string(threads) + " threads");
}

// Every row holds its result line's values at full precision: printed with
// the result line's formats they give its fields.
TEST_F(GeneratedSurvey, DetailsRowsHoldTheResultLinesValues) {
    const std::vector<std::map<std::string, std::string>> rows = test_support::rows_by_header(one_thread_->details);
    const std::vector<std::string> lines = split(one_thread_->result, '\n');
    ASSERT_EQ(rows.size(), static_cast<std::size_t>(POINTS));
    ASSERT_EQ(lines.size(), 3u + rows.size());
    auto as_float = [](const std::string& text, const char* format) {
        char out[64];
        std::snprintf(out, sizeof out, format, static_cast<double>(std::stof(text)));
        return std::string(out);
    };
    auto as_double = [](const std::string& text, const char* format) {
        char out[64];
        std::snprintf(out, sizeof out, format, std::stod(text));
        return std::string(out);
    };
    const char* const labels[] = {"K", "U", "Th"};
    const char* const units[] = {"pct", "ppm", "ppm"};
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const std::vector<std::string> col = split(lines[3 + i], '\t');
        ASSERT_EQ(col.size(), 17u) << lines[3 + i];
        std::map<std::string, std::string> row = rows[i];
        EXPECT_EQ("*" + row["name"], col[0]);
        for (int k = 0; k < 3; ++k) {
            const std::string l = labels[k], u = units[k];
            EXPECT_EQ(as_float(row[l + "_" + u], "%7.2f"), col[1 + k]) << i << " " << l;
            EXPECT_EQ(as_float(row[l + "_sd_" + u], "%7.2f"), col[4 + k]) << i << " " << l;
            EXPECT_EQ(as_float(row[l + "_cpm"], "%4.1f"), col[14 + k]) << i << " " << l;
            EXPECT_EQ(row["over_limit_" + l], "0");
            EXPECT_TRUE(row["not_detected_" + l] == "0" || row["not_detected_" + l] == "1");
        }
        EXPECT_EQ(as_float(row["qfit"], "%7.2f"), col[7]) << i;
        EXPECT_EQ(as_float(row["gain"], "%7.4f"), col[8]) << i;
        EXPECT_EQ(as_double(row["longitude"], "%10.7f"), col[9]) << i;
        EXPECT_EQ(as_double(row["latitude"], "%10.7f"), col[10]) << i;
        EXPECT_EQ(as_double(row["altitude"], "%10.7f"), col[11]) << i;
        EXPECT_EQ(as_float(row["weightF"], "%7.3f"), col[12]) << i;
        EXPECT_EQ(as_float(row["dose_rate_nGy_h"], "%4.2f"), col[13]) << i;
        // The convertor's sums: equal live and real times, no dead time.
        EXPECT_EQ(row["live_time_s"], row["real_time_s"]);
        EXPECT_EQ(row["dead_time_pct"], "0");
        for (const char* flag : {"fit_failed", "partial_limit", "summary_limit", "dead_time_over_limit",
                                 "damaged_input"})
            EXPECT_EQ(row[flag], "0") << i << " " << flag;
    }
}

// GDAL reads the table back with the types of its .csvt.
TEST_F(GeneratedSurvey, GdalReadsTheDetailsWithTheirTypes) {
    if (std::system("command -v ogrinfo > /dev/null 2>&1") != 0) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
    const std::string listing = folder_ + "/ogrinfo.out";
    const std::string command =
        "ogrinfo -ro -al -so '" + folder_ + "/details.csv' > '" + listing + "' 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << read_file(listing);
    const std::string info = read_file(listing);
    EXPECT_NE(info.find("Feature Count: " + std::to_string(POINTS)), std::string::npos) << info;
    for (const char* field : {"name: String", "K_pct: Real", "U_sd_ppm: Real", "Th_cpm: Real", "gain: Real",
                              "dose_rate_nGy_h: Real", "fit_failed: Integer(Boolean)",
                              "not_detected_Th: Integer(Boolean)", "damaged_input: Integer(Boolean)"})
        EXPECT_NE(info.find(field), std::string::npos) << field << "\n" << info;
}

}  // namespace
