// make_survey leaves a whole survey or none: a disk that fills up or an
// interrupt removes what it made, and says so in one line.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

const std::string MAKE_SURVEY = TOOLS_BIN_DIR "/make_survey";

TEST(MakeSurvey, AFullDiskLeavesNoSurveyAndOneLine) {
    // 4000 bytes of room for any file: the background fits, the K standard does not.
    const struct {
        const char* folder;
        bool existed;  // an empty folder the survey was to fill
    } cases[] = {{"new", false}, {"empty", true}};
    for (const auto& c : cases) {
        ScratchDir dir;
        if (c.existed) test_support::make_dir(dir.file(c.folder));
        test_support::RunOptions options;
        options.file_size = 4000;
        const test_support::RunResult r =
            test_support::run_argv(dir.path(), {MAKE_SURVEY, "-n", "50", "-o", c.folder}, options);
        EXPECT_EQ(r.exit_status, 2) << c.folder;
        EXPECT_EQ(test_support::line_count(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind(std::string("make_survey: ") + c.folder + "/calib/", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("File too large; no survey is left in " + std::string(c.folder)), std::string::npos)
            << r.err;
        // Nothing aside; the empty folder stays as it was.
        EXPECT_EQ(test_support::entries(dir.path()),
                  c.existed ? std::vector<std::string>{c.folder} : std::vector<std::string>{});
        if (c.existed) EXPECT_TRUE(test_support::entries(dir.file(c.folder)).empty());
    }
}

TEST(MakeSurvey, AnInterruptedSurveyIsNotLeft) {
    ScratchDir dir;
    const int status = test_support::interrupt_when(
        dir.path(), {MAKE_SURVEY, "-n", "200000", "-j", "2", "-o", "s"}, SIGINT, [&] {
            // The folders come and go meanwhile: nothing here may throw.
            std::error_code ignored;
            for (const auto& entry : fs::directory_iterator(dir.path(), ignored)) {
                if (entry.path().filename().string().rfind(".s.part-", 0) != 0) continue;
                std::size_t files = 0;
                for (fs::directory_iterator it(entry.path() / "det1", ignored), end; !ignored && it != end;
                     it.increment(ignored))
                    ++files;
                if (files > 100) return true;
            }
            return false;
        });
    EXPECT_EQ(status, 130);
    EXPECT_TRUE(test_support::entries(dir.path()).empty());
}

TEST(MakeSurvey, AWholeSurveyStandsUnderItsName) {
    ScratchDir dir;
    test_support::make_dir(dir.file("empty"));
    for (const char* folder : {"new", "empty", "deeper/still/s"}) {
        const test_support::RunResult r = test_support::run_argv(dir.path(), {MAKE_SURVEY, "-n", "20", "-o", folder});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(test_support::entries(dir.file(folder)),
                  (std::vector<std::string>{"calib", "conv_config.txt", "det1", "det2", "dose.txt", "survey.mtd",
                                            "truth.csv"}));
        EXPECT_EQ(test_support::entries(dir.file(std::string(folder) + "/det1")).size(), 20u);
    }
    EXPECT_EQ(test_support::entries(dir.path()), (std::vector<std::string>{"deeper", "empty", "new"}));
}

}  // namespace
