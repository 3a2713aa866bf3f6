// A method that does not fit the detector: when most points end with the
// gain at the search edge or fit far worse than the method's own standards,
// one summary line says so; stdout and result.txt are as they would be.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// The sum spectra of a generated survey, after the convertor.
struct Evaluated {
    ScratchDir scratch;
    std::string folder = scratch.file("survey");
    bool ready = test_support::make_survey(folder, {"-n", "24", "-s", "5", "-j", "2"}).exit_status == 0 &&
                 test_support::run_in(folder, CONVERTOR_BIN).exit_status == 1;
};

const char* const MISFIT = "does not fit this detector";

TEST(MethodMisfit, TheGeneratorsOwnMethodFitsItsSurvey) {
    Evaluated e;
    ASSERT_TRUE(e.ready);
    const test_support::RunResult run = test_support::run_in(e.folder, CORVANE_BIN);
    ASSERT_EQ(run.exit_status, 0);
    EXPECT_EQ(run.err.find(MISFIT), std::string::npos) << run.err;
}

// Every sum spectrum stretched 12 % or 25 % (beyond the gain search): the
// gains end at the edge or the fits go far off; the line names the method
// file, the counts and what to do, once, and result.txt is whole.
TEST(MethodMisfit, SpectraBeyondTheGainSearchAreSaidOnce) {
    for (double stretch : {1.12, 1.25}) {
        Evaluated e;
        ASSERT_TRUE(e.ready);
        std::vector<std::string> sums = test_support::entries(e.folder + "/sum");
        ASSERT_EQ(sums.size(), 24u);
        for (const std::string& name : sums) {
            const std::string path = e.folder + "/sum/" + name;
            const test_support::SpectrumCounts s = test_support::read_spectrum_text(read_file(path));
            std::vector<long long> moved(1024, 0);
            for (int i = 0; i < 1024; ++i) {
                const int from = static_cast<int>(i / stretch);
                if (from < 1024) moved[i] = static_cast<long long>(s.counts[from]);
            }
            write_file(path, test_support::spectrum_text(s.live_us, s.real_us, moved));
        }
        const test_support::RunResult run = test_support::run_in(e.folder, CORVANE_BIN);
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const std::vector<std::string> lines = test_support::split(run.err, '\n');
        int said = 0;
        for (const std::string& line : lines) {
            if (line.find(MISFIT) == std::string::npos) continue;
            ++said;
            EXPECT_EQ(line.rfind("corvane: survey.mtd: does not fit this detector: of 24 fitted points ", 0), 0u)
                << line;
            EXPECT_NE(line.find("method-build"), std::string::npos) << line;
        }
        EXPECT_EQ(said, 1) << stretch << "\n" << run.err;
        // result.txt holds every point, as always.
        EXPECT_EQ(test_support::split(read_file(e.folder + "/result.txt"), '\n').size(), 3u + 24u);
    }
}

}  // namespace
