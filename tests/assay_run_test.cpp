// The run of the assay processor: result lines, count rates, the run list's
// entries, error exits, and the same output for any number of threads.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "assay/assay.h"
#include "tests/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

// A spectrum file: the given leading channels, the rest 0.
std::string spectrum_file(uint64_t live_us, uint64_t real_us, const std::vector<int>& leading) {
    return test_support::spectrum_text(live_us, real_us, std::vector<long long>(leading.begin(), leading.end()));
}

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
// c (2), one count each in one second, and nan.spc like c.
void lay_out_run(const ScratchDir& dir, const std::string& config) {
    write_file(dir.file("dose.txt"), "1.0 0.0 0.0 0.0 1\n");
    write_file(dir.file("probe.mth"), three_channel_method());
    write_file(dir.file("a.spc"), spectrum_file(1000000, 1000000, {1, 0, 0}));
    write_file(dir.file("b.spc"), spectrum_file(1000000, 1000000, {0, 1, 0}));
    write_file(dir.file("c.spc"), spectrum_file(1000000, 1000000, {0, 0, 1}));
    write_file(dir.file("nan.spc"), spectrum_file(1000000, 1000000, {0, 0, 1}));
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
    assay::LabelTable labels{};
    std::snprintf(labels.label[0].name, assay::LABEL_FIELD, "U");
    std::snprintf(labels.label[0].unit, assay::LABEL_FIELD, "ppm");
    std::snprintf(labels.label[1].name, assay::LABEL_FIELD, "K");
    std::snprintf(labels.label[1].unit, assay::LABEL_FIELD, "%%");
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
        lsq::Roi first;
        lsq::Roi used;
    } cases[] = {
        {{30, 33}, {30, 33}}, {{0, 0}, {0, 0}},       {{-2, 10}, {0, 10}},
        {{500, 1066}, {500, 1024}}, {{1100, 1200}, {1024, 1024}}, {{0, 1024}, {0, 1024}},
    };
    for (const auto& c : cases) {
        const lsq::Roi used = assay::count_rate_region(c.first);
        EXPECT_EQ(used.start, c.used.start) << c.first.start << " " << c.first.end;
        EXPECT_EQ(used.end, c.used.end) << c.first.start << " " << c.first.end;
    }
}

TEST(AssayRunFormat, CountRateIsSinglePrecisionAndExcludesTheEnd) {
    auto spectrum = std::make_unique<assay::Spectrum>();
    spectrum->live_time = 2;
    for (int i = 0; i < assay::SPECTRUM_CHANNELS; ++i) spectrum->channel[i] = i;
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
        // A * or + entry whose file is missing is skipped and clears nothing.
        {"probe.mth\n+a.spc\n*missing.spc 5 6 7\n+missing.spc\n*c.spc\n",
         {"*c.spc 30.0 0.0 30.0 5.0000000 6.0000000 7.0000000 1.000"}},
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
        // The console carries the same lines without the position columns.
        const std::vector<std::string> console = split(run.out, '\n');
        ASSERT_GE(console.size(), c.lines.size()) << c.config;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            const std::vector<std::string> col = split(console[console.size() - c.lines.size() + i], '\t');
            EXPECT_EQ(col.size(), 14u) << c.config;
        }
    }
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

TEST(AssayRunList, NamesOfAnyLength) {
    ScratchDir dir;
    std::string folder = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(100, 'f');
    test_support::make_dir(dir.file(folder));
    const std::string path = folder + "/" + std::string(200, 's') + ".spc";
    lay_out_run(dir, "probe.mth\n*" + path + " 1 2 3\n");
    write_file(dir.file(path), spectrum_file(1000000, 1000000, {0, 5, 0}));
    const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::vector<std::string> lines = result_lines(dir);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(split(lines[0], '\t')[0], "*" + path);
    EXPECT_EQ(split(lines[0], '\t')[15], "300.0");
}

TEST(AssayRunList, FailuresAndTheirExits) {
    enum Change { NO_DOSE, SHORT_DOSE, DOSE_FOLDER, RESULT_FOLDER, NO_CONFIG, EMPTY_CONFIG, NO_METHOD };
    const struct {
        Change change;
        int exit_status;
        const char* stdout_ends;
        const char* stderr_names;
        bool result_written;
    } cases[] = {
        {NO_DOSE, 2, "Time NOW", "dose.txt", false},
        {SHORT_DOSE, 2, "Time NOW", "dose.txt", false},
        {DOSE_FOLDER, 2, "Time NOW", "dose.txt", false},
        {RESULT_FOLDER, 2, "Local BG spectrum not present\n", "result.txt", false},
        {NO_CONFIG, 0, "Dose Rate calibration OK\n", "config.txt", false},
        {EMPTY_CONFIG, 0, "Dose Rate calibration OK\nWrong method file name/n", "", false},
        {NO_METHOD, 0, "", "none.mth", true},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        lay_out_run(dir, "probe.mth\n*a.spc\n");
        switch (c.change) {
            case NO_DOSE: std::remove(dir.file("dose.txt").c_str()); break;
            case SHORT_DOSE: write_file(dir.file("dose.txt"), "1.0 0.0 0.0 0.0\n"); break;
            case DOSE_FOLDER:
                std::remove(dir.file("dose.txt").c_str());
                test_support::make_dir(dir.file("dose.txt"));
                break;
            case RESULT_FOLDER: test_support::make_dir(dir.file("result.txt")); break;
            case NO_CONFIG: std::remove(dir.file("config.txt").c_str()); break;
            case EMPTY_CONFIG: write_file(dir.file("config.txt"), " \n\t\n"); break;
            case NO_METHOD: write_file(dir.file("config.txt"), "none.mth\n*a.spc\n"); break;
        }
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        EXPECT_EQ(run.exit_status, c.exit_status) << c.change;
        const std::string ends = c.stdout_ends;
        if (ends.empty()) {
            EXPECT_NE(run.out.find("Reads Method none.mth\nName\tqfit\tgain\tweightF\t DRate\t\n\n\n*a.spc\t"),
                      std::string::npos)
                << run.out;
        } else if (ends == "Time NOW") {
            EXPECT_EQ(split(run.out, '\n').size(), 2u) << c.change << run.out;
        } else {
            ASSERT_GE(run.out.size(), ends.size()) << c.change;
            EXPECT_EQ(run.out.substr(run.out.size() - ends.size()), ends) << c.change << run.out;
        }
        EXPECT_NE(run.err.find(c.stderr_names), std::string::npos) << c.change << run.err;
        if (c.result_written) {
            // No per-component columns: name, qfit, gain, position, weightF, dose rate.
            const std::string result = read_file(dir.file("result.txt"));
            const std::string header = "Name\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\t\n\n\n";
            EXPECT_EQ(result.substr(0, header.size()), header);
            const std::vector<std::string> lines = result_lines(dir);
            ASSERT_EQ(lines.size(), 1u);
            const std::vector<std::string> col = split(lines[0], '\t');
            ASSERT_EQ(col.size(), 8u) << lines[0];
            EXPECT_EQ(col[0], "*a.spc");
            EXPECT_EQ(col[3] + col[4] + col[5] + col[6], " 0.0000000 0.0000000 0.0000000  1.000");
            // The echo is created, and left empty, even without a method file.
            EXPECT_TRUE(test_support::file_exists(dir.file("method.txt")));
            EXPECT_EQ(read_file(dir.file("method.txt")), "");
        } else if (c.change != RESULT_FOLDER) {
            EXPECT_FALSE(test_support::file_exists(dir.file("result.txt"))) << c.change;
        }
    }
}

// ---- End to end on checked-in runs ------------------------------------------

// tests/fixtures/assay_run*/: input/ is a run folder; expected/ holds what
// corvane leaves: method.txt, result.txt, stdout.txt (less the time line) and
// stderr.txt. The expected files are made by this test itself when
// ASSAY_REFRESH_EXPECTED=1 is set (then checked by hand before they are
// committed): the activity, sd, qfit, gain and dose-rate columns follow the
// sample evaluation and must be refreshed whenever it changes.
TEST(AssayEndToEnd, CheckedInRuns) {
    const bool refresh = std::getenv("ASSAY_REFRESH_EXPECTED") != nullptr;
    for (const char* name : {"assay_run", "assay_run_crlf"}) {
        const std::string fixture = std::string(FIXTURE_DIR) + "/" + name;
        ScratchDir dir;
        test_support::copy_tree(fixture + "/input", dir.path());
        const test_support::RunResult run = test_support::run_in(dir.path(), CORVANE_BIN);
        ASSERT_EQ(run.exit_status, 0) << name << run.err;
        const struct {
            const char* file;
            std::string got;
        } outputs[] = {
            {"method.txt", read_file(dir.file("method.txt"))},
            {"result.txt", read_file(dir.file("result.txt"))},
            {"stdout.txt", test_support::without_time_line(run.out)},
            {"stderr.txt", run.err},
        };
        for (const auto& output : outputs) {
            const std::string expected_path = fixture + "/expected/" + output.file;
            if (refresh) {
                test_support::make_dir(fixture + "/expected");
                write_file(expected_path, output.got);
                continue;
            }
            ASSERT_TRUE(test_support::file_exists(expected_path)) << expected_path;
            EXPECT_EQ(output.got, read_file(expected_path)) << name << " " << output.file;
        }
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
        auto sum = std::make_unique<assay::AssaySample>();
        for (const std::string& file : files) {
            auto one = std::make_unique<assay::AssaySample>();
            EXPECT_EQ(assay::read_sample(real + "/" + file, one.get()), 1);
            sum->spectrum.live_time += one->spectrum.live_time;
            assay::add_channels(sum->spectrum.channel, one->spectrum.channel, assay::SPECTRUM_CHANNELS);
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
        const std::string& file = files[(i * 7) % files.size()];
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
    lay_out_run(dir, mixed_run_list("probe.mth", {"a.spc", "b.spc", "c.spc", "d.spc", "e.spc"}, entries));
    write_file(dir.file("d.spc"), spectrum_file(2500000, 0, {7, 3, 11, 2}));  // real time 0
    write_file(dir.file("e.spc"), spectrum_file(999999, 1200000, {4, 9, 1, 5}));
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

// An evaluation that depends on every part of the sample, fails for some, and
// like the analysis changes the shared records on its first call only.
std::atomic<int> calls{0};
std::atomic<int> running{0};
std::atomic<bool> first_overlapped{false};
std::atomic<bool> saw_uninitialised{false};

int probe_evaluation(assay::AssaySample* sample, assay::Calibration* calibration, assay::Spectrum* local_background,
                     const float unit_divisor[assay::MAX_COMPONENTS], const assay::DoseCalibration* dose,
                     float* dose_rate) {
    ++running;
    const int order = calls++;
    if (order == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (running.load() > 1) first_overlapped = true;
        local_background->live_time = 1;
        calibration->component[0].background.live_time = 1;
    } else if (local_background->live_time != 1 || calibration->component[0].background.live_time != 1) {
        saw_uninitialised = true;
    }
    const assay::Spectrum& s = sample->spectrum;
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
    --running;
    return static_cast<int>(total) % 4 == 3 ? -1 : 0;
}

struct InFolder {
    explicit InFolder(const std::string& dir) {
        char* here = getcwd(nullptr, 0);
        previous = here;
        std::free(here);
        EXPECT_EQ(chdir(dir.c_str()), 0);
    }
    ~InFolder() { EXPECT_EQ(chdir(previous.c_str()), 0); }
    std::string previous;
};

struct InProcessRun {
    int exit_status;
    std::string out, err, result;
};

InProcessRun run_in_process(const ScratchDir& dir, int threads) {
    calls = 0;
    first_overlapped = false;
    saw_uninitialised = false;
    InFolder in(dir.path());
    assay::RunOptions options;
    options.evaluate = probe_evaluation;
    options.threads = threads;
    InProcessRun run;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    run.exit_status = assay::run_assay(options);
    run.out = test_support::without_time_line(testing::internal::GetCapturedStdout());
    run.err = testing::internal::GetCapturedStderr();
    run.result = read_file("result.txt");
    return run;
}

TEST(AssayThreads, EvaluationsInParallelGiveTheSingleThreadedOutput) {
    for (int entries : {60, 9000}) {
        ScratchDir dir;
        lay_out_mixed_run(dir, entries);
        const InProcessRun one = run_in_process(dir, 1);
        const InProcessRun four = run_in_process(dir, 4);
        EXPECT_FALSE(first_overlapped);
        EXPECT_FALSE(saw_uninitialised);
        ASSERT_EQ(one.exit_status, 0);
        ASSERT_EQ(four.exit_status, 0);
        EXPECT_EQ(one.result, four.result);
        EXPECT_EQ(one.out, four.out);
        EXPECT_EQ(one.err, four.err);
        const std::vector<std::string> lines = split(one.result, '\n');
        ASSERT_EQ(lines.size(), 3u + entries / 2) << entries;
        if (entries > 100) continue;
        // Failed evaluations print nan in activity, sd, qfit and gain and are
        // named on stderr; so is a dose rate left not-a-number.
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
        EXPECT_EQ(static_cast<int>(std::count(one.err.begin(), one.err.end(), '\n')), failed + no_dose) << one.err;
    }
}

}  // namespace
