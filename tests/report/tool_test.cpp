// survey-report's refusals: one stderr line naming the file and the problem,
// exit status 2, and no report file (whole or cut) left behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "tests/report/survey.h"

namespace {

TEST(ReportTool, RefusalsAreOneLineAndLeaveNoFile) {
    test_support::ScratchDir dir;
    test_support::make_dir(dir.file("empty"));
    test_support::make_dir(dir.file("stale"));
    test_support::write_file(dir.file("stale/result.txt"), "Name\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\t\n\n\n*a\t1\t1\t0\t0\t0\t1\t0\t\n");
    test_support::write_file(dir.file("stale/config.txt"), "m.mtd\n*b 1 2 3\n");
    test_support::write_file(dir.file("stale/b"), test_support::spectrum_text(1000000, 1000000, {}));
    struct Case {
        std::vector<std::string> args;
        const char* names;  // expected in the message
    } cases[] = {
        {{"empty"}, "-o"},
        {{"missing", "-o", "r.html"}, "missing"},
        // Named as seen from the working folder, not from the run folder.
        {{"empty", "-o", "r.html"}, "/empty/result.txt: cannot open the result file"},
        {{"stale", "-o", "r.html"}, "different runs"},
        {{"empty", "-o", "r.html", "--panels", "-1"}, "panels"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> argv = {REPORT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        SCOPED_TRACE(c.args[0] + " " + c.names);
        const test_support::RunResult run = test_support::run_argv(dir.path(), argv);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        ASSERT_FALSE(run.err.empty());
        EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
        EXPECT_EQ(run.err.rfind("survey-report: ", 0), 0u) << run.err;
        EXPECT_NE(run.err.find(c.names), std::string::npos) << run.err;
        EXPECT_EQ(test_support::entries(dir.path()), (std::vector<std::string>{"empty", "stale"}));
    }
}

// A truth file asked for that cannot validate the run, and an output name
// that a renamed file would replace (a FIFO, a device), stop the report
// with one line: nothing is written, and no run passes for one with its
// validation. --help fails when stdout cannot take it.
TEST(ReportTool, RequestedFilesThatCannotServeStopTheReport) {
    test_support::ScratchDir dir;
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir.path(), 30, "", &problem);
    ASSERT_FALSE(folder.empty()) << problem;
    ASSERT_EQ(mkfifo(dir.file("fifo.html").c_str(), 0600), 0);
    test_support::RunOptions full;
    full.stdout_full = true;
    const struct {
        std::vector<std::string> args;
        std::string line;
        test_support::RunOptions options;
    } cases[] = {
        {{"survey", "-o", "r.html", "--truth", "absent.csv"},
         "survey-report: " + dir.file("absent.csv") + ": cannot be read (No such file or directory)\n", {}},
        {{"survey", "-o", "r.html", "--truth", "survey/result.txt"},
         "survey-report: " + dir.file("survey/result.txt") + ": no column 'name' in the header\n", {}},
        {{"survey", "-o", "fifo.html"},
         "survey-report: " + dir.file("fifo.html") + ": is a FIFO, not a regular file; it is left alone\n", {}},
        {{"--help"}, "survey-report: standard output: cannot be written (No space left on device)\n", full},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv = {REPORT_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const test_support::RunResult run = test_support::run_argv(dir.path(), argv, c.options);
        EXPECT_EQ(run.exit_status, 2) << c.line;
        EXPECT_EQ(run.err, c.line);
        EXPECT_EQ(test_support::entries(dir.path()), (std::vector<std::string>{"fifo.html", "survey"}));
    }
    EXPECT_TRUE(std::filesystem::is_fifo(dir.file("fifo.html")));
}

}  // namespace

namespace {

// Without a details table the report evaluates every point: a line on a
// terminal shows how far it is, is blanked out at the end, and at an
// interrupt before the process ends; --quiet draws none. Nothing of it
// reaches a file.
TEST(ReportTool, ProgressLineOnlyOnTheTerminalWhileEvaluating) {
    test_support::ScratchDir dir;
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir.path(), 2000, "", &problem);
    ASSERT_FALSE(folder.empty()) << problem;
    std::filesystem::remove(folder + "/details.csv");

    const test_support::RunResult plain = test_support::run_argv(folder, {REPORT_BIN, "-o", "plain.html"});
    ASSERT_EQ(plain.exit_status, 0) << plain.err;
    EXPECT_EQ(plain.err, "");
    const test_support::TerminalRun shown = test_support::run_on_terminal(folder, REPORT_BIN, {"-o", "shown.html"});
    EXPECT_EQ(shown.exit_status, 0) << shown.terminal;
    EXPECT_NE(shown.terminal.find("survey-report: 1 of 2000 points evaluated"), std::string::npos) << shown.terminal;
    EXPECT_TRUE(std::regex_search(shown.terminal, std::regex("^(\r[^\r\n]*\r)+$"))) << shown.terminal;
    EXPECT_TRUE(std::regex_search(shown.terminal, std::regex("\r +\r$"))) << shown.terminal;
    const test_support::TerminalRun quiet =
        test_support::run_on_terminal(folder, REPORT_BIN, {"-o", "quiet.html", "--quiet"});
    EXPECT_EQ(quiet.exit_status, 0);
    EXPECT_EQ(quiet.terminal, "");
    for (const char* made : {"shown.html", "quiet.html"})
        EXPECT_TRUE(test_support::read_file(folder + "/" + made) == test_support::read_file(folder + "/plain.html"))
            << made;

    const test_support::TerminalRun interrupted =
        test_support::run_on_terminal(folder, REPORT_BIN, {"-o", "cut.html", "-j", "1"}, " of 2000 ");
    EXPECT_EQ(interrupted.exit_status, 130);
    EXPECT_TRUE(std::regex_search(interrupted.terminal, std::regex("\r +\r$"))) << interrupted.terminal;
    for (const std::string& name : test_support::entries(folder)) EXPECT_EQ(name.find("cut.html"), std::string::npos);
}

// Paths of the options are taken relative to the working folder, not to the
// run folder.
TEST(ReportTool, RelativePathsAreTheCallersOwn) {
    test_support::ScratchDir dir;
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir.path(), 30, "", &problem);
    ASSERT_FALSE(folder.empty()) << problem;
    ASSERT_EQ(test_support::run_argv(folder, {CORVANE_BIN, "--details", "table.csv"}).exit_status, 0);
    const test_support::RunResult run = test_support::run_argv(
        dir.path(), {REPORT_BIN, "survey", "-o", "out.html", "--details", "survey/table.csv", "--truth",
                     "survey/truth.csv"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string html = test_support::read_file(dir.file("out.html"));
    EXPECT_NE(html.find("the details table " + dir.path() + "/survey/table.csv"), std::string::npos);
    EXPECT_NE(html.find("<td>defined</td><td>K_pct</td><td>30</td>"), std::string::npos);
}

// The run folder's own details table is named as it lies there, from
// whatever working folder the report is written.
TEST(ReportTool, TheRunFoldersOwnDetailsTableIsNamedByItsName) {
    test_support::ScratchDir dir;
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir.path(), 30, "", &problem);
    ASSERT_FALSE(folder.empty()) << problem;
    ASSERT_EQ(test_support::run_argv(folder, {CORVANE_BIN, "--details", "details.csv"}).exit_status, 0);
    const test_support::RunResult run = test_support::run_argv(dir.path(), {REPORT_BIN, "survey", "-o", "out.html"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string html = test_support::read_file(dir.file("out.html"));
    EXPECT_NE(html.find("<td>the details table details.csv</td>"), std::string::npos);
}

}  // namespace

namespace {

// A sum file that cannot be read is named with its reason, not blamed on a
// run folder of mixed runs.
TEST(ReportTool, AnUnreadableSumFileIsNamedWithItsReason) {
    test_support::ScratchDir dir;
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir.path(), 20, "", &problem);
    ASSERT_FALSE(folder.empty()) << problem;
    ASSERT_EQ(chmod((folder + "/sum/s000003.spc").c_str(), 0), 0);
    test_support::RunOptions options;
    options.without_read_override = true;
    const test_support::RunResult run = test_support::run_argv(dir.path(), {REPORT_BIN, "survey", "-o", "r.html"}, options);
    if (run.exit_status == test_support::CANNOT_DROP_RIGHTS) GTEST_SKIP() << "root's rights cannot be given up here";
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(run.err, "survey-report: " + folder + "/sum/s000003.spc: cannot be read (Permission denied), so the run "
                       "list no longer gives the points of result.txt; make it readable and run survey-report "
                       "again\n");
}

// A run folder some 4000 characters deep, below the longest path the
// system opens in one piece: the report of the working folder is written.
TEST(ReportTool, AReportInAVeryDeepFolder) {
    test_support::ScratchDir dir;
    std::string problem;
    const std::string folder = report_test::evaluated_survey(dir.path(), 20, "", &problem);
    ASSERT_FALSE(folder.empty()) << problem;
    const std::string step(60, 'd');
    int fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(fd, 0);
    std::vector<int> chain{fd};
    std::string relative;
    while (dir.path().size() + relative.size() < 4000) {
        ASSERT_EQ(mkdirat(chain.back(), step.c_str(), 0755), 0);
        chain.push_back(openat(chain.back(), step.c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_GE(chain.back(), 0);
        relative += step + "/";
    }
    ASSERT_EQ(renameat(AT_FDCWD, folder.c_str(), chain.back(), "s"), 0);
    // The test reaches the folder through a link; the report sees its path.
    ASSERT_EQ(symlink((relative + "s").c_str(), dir.file("deep").c_str()), 0);
    const test_support::RunResult run =
        test_support::run_argv(dir.file("deep"), {REPORT_BIN, "-o", "r.html", "--truth", "truth.csv"});
    EXPECT_EQ(run.exit_status, 0) << run.err.substr(run.err.size() > 300 ? run.err.size() - 300 : 0);
    struct stat status {};
    EXPECT_EQ(fstatat(chain.back(), "s/r.html", &status, 0), 0);
    // Back where the scratch folder's removal reaches it.
    ASSERT_EQ(renameat(chain.back(), "s", AT_FDCWD, folder.c_str()), 0);
    for (std::size_t k = chain.size() - 1; k > 0; --k) {
        close(chain[k]);
        EXPECT_EQ(unlinkat(chain[k - 1], step.c_str(), AT_REMOVEDIR), 0);
    }
    close(chain[0]);
}

}  // namespace
