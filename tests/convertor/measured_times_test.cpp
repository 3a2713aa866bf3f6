// --times measured: each detector file's own live and real time go into the
// sums and the totals; without it every file counts one second.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/convertor/spectra.h"
#include "tests/support/test_support.h"

namespace {

using convertor_test::spectrum_text;
using test_support::channels_of;
using test_support::make_dir;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

struct TimedSurvey {
    ScratchDir dir;
    TimedSurvey() {
        make_dir(dir.file("det1"));
        make_dir(dir.file("det2"));
        write_file(dir.file("conv_config.txt"), "method.mtd 120\n");
    }
    void det(int detector, const std::string& name, const std::string& times, const std::string& position = "") {
        write_file(dir.file("det" + std::to_string(detector) + "/" + name),
                   spectrum_text(channels_of([](int) { return 1; }), position, times));
    }
    test_support::RunResult run(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {CONVERTOR_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        return test_support::run_argv(dir.path(), argv);
    }
    std::string read(const std::string& name) const { return read_file(dir.file(name)); }
};

std::string sum_of(unsigned long long live, unsigned long long real, uint32_t count) {
    return test_support::spectrum_text(live, real, std::vector<uint32_t>(1024, count));
}

TEST(ConvertorMeasuredTimes, SumsAndTotalsCarryEachFilesOwnTimes) {
    TimedSurvey s;
    // m1 and m2 are neighbours (111 m apart, radius 120 m), m3 is far.
    s.det(1, "m1", "2000000\n2100000\n", "0 0 10");
    s.det(2, "m1", "3000000\n3200000\n");
    s.det(1, "m2", "1000000\n1000000\n", "0 0.001 20");
    s.det(2, "m2", "1500000\n1600000\n");
    s.det(1, "m3", "600000000\n600500000\n", "50.1 14.4 230");
    write_file(s.dir.file("det2/m3"), "");  // no times: it counts one second, and is named as damaged
    for (int threads : {1, 3}) {
        const auto r = s.run({"--times", "measured", "-j", std::to_string(threads)});
        ASSERT_EQ(r.exit_status, 1) << r.err;
        // No word of "one second per file": the files' own times are used.
        EXPECT_EQ(r.err, "Tesmoconvertor_v2: det2/m3: short or damaged spectrum file; the values it lacks read as 0\n");
        EXPECT_EQ(s.read("sum/m1"), sum_of(2000000 + 3000000 + 1000000 + 1500000, 2100000 + 3200000 + 1000000 + 1600000, 4));
        EXPECT_EQ(s.read("sum/m2"), s.read("sum/m1"));
        EXPECT_EQ(read_file(s.dir.file("sum/m3")).substr(0, 20), "601000000\n601500000\n");
        EXPECT_EQ(s.read("det1_tot.spc"), sum_of(603000000, 603600000, 3));
        EXPECT_EQ(s.read("det2_tot.spc").substr(0, 16), "5500000\n5800000\n");
    }
    // The default run of the same files: one second per file, as always.
    const auto r = s.run({});
    ASSERT_EQ(r.exit_status, 1);
    EXPECT_EQ(s.read("sum/m1"), sum_of(4000000, 4000000, 4));
    EXPECT_EQ(s.read("det1_tot.spc"), sum_of(3000000, 3000000, 3));
    EXPECT_NE(r.err.find("state times other than one second"), std::string::npos) << r.err;
    const auto named = s.run({"--times", "one-second"});
    EXPECT_EQ(named.exit_status, 1);
    EXPECT_EQ(s.read("sum/m1"), sum_of(4000000, 4000000, 4));
}

// corvane reads at most 2^32 - 1 microseconds: a longer sum is named once.
TEST(ConvertorMeasuredTimes, SumsLongerThanCorvaneReadsAreNamed) {
    TimedSurvey s;
    s.det(1, "a", "3600000000\n3602000000\n");
    s.det(2, "a", "3600000000\n3601000000\n");
    s.det(1, "b", "1000000\n1000000\n", "1 1 0");
    s.det(2, "b", "1000000\n1000000\n");
    const auto r = s.run({"--times", "measured"});
    ASSERT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err,
              "Tesmoconvertor_v2: sum/a: the one sum file whose summed times pass 4294967295 us, which corvane reads "
              "as 4294 s; sum fewer or shorter spectra (a smaller radius) for a true live time\n");
    EXPECT_EQ(s.read("sum/a").substr(0, 22), "7200000000\n7203000000\n");
}

TEST(ConvertorMeasuredTimes, AnUnknownChoiceIsRefusedBeforeAnything) {
    TimedSurvey s;
    s.det(1, "a", "1000000\n1000000\n");
    s.det(2, "a", "1000000\n1000000\n");
    const auto r = s.run({"--times", "hours"});
    EXPECT_EQ(r.exit_status, 2);
    EXPECT_EQ(test_support::line_count(r.err), 1) << r.err;
    EXPECT_FALSE(test_support::file_exists(s.dir.file("config.txt")));
}

}  // namespace
