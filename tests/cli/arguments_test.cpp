// The command line of both programs: --help, --version, -C, -j and wrong
// arguments. A refused or informational call reads and writes nothing: the
// run folder is compared file by file before and after.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::line_count;
using test_support::read_file;
using test_support::ScratchDir;

using ProgramRun = test_support::RunResult;

// Runs `program` with `args` in `dir`; with `as_nobody` (run as root) the
// program runs as the user nobody.
ProgramRun run_with(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                    bool as_nobody = false) {
    test_support::RunOptions options;
    options.as_nobody = as_nobody;
    return test_support::run_with_args(dir, program, args, options);
}

// Every file and folder under `dir` with its content and mode.
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(dir)) {
        const std::string name = fs::relative(entry.path(), dir).string();
        const std::string mode = std::to_string(static_cast<int>(entry.status().permissions()));
        files[name] = entry.is_directory() ? "folder " + mode : mode + " " + read_file(entry.path().string());
    }
    return files;
}

const std::string CORVANE_INPUT = FIXTURE_DIR "/assay_run/input";
const std::string CONVERTOR_INPUT = FIXTURE_DIR "/convertor_survey/input";

struct ArgumentCase {
    const char* program;  // CORVANE_BIN or CONVERTOR_BIN
    std::vector<std::string> args;
    int exit_status;
    const char* on_stdout;  // what stdout starts with; "" = nothing on stdout
    const char* on_stderr;  // text in the one stderr line; "" = nothing on stderr
};

TEST(CliArguments, InformationAndRefusalsLeaveTheFolderAlone) {
    const ArgumentCase cases[] = {
        {CORVANE_BIN, {"--help"}, 0, "corvane fits every summed spectrum", ""},
        {CORVANE_BIN, {"-h"}, 0, "corvane fits every summed spectrum", ""},
        {CORVANE_BIN, {"--version"}, 0, "corvane DR1.3\nsurvey_spectrometry ", ""},
        {CORVANE_BIN, {"--version", "--quiet"}, 0, "corvane DR1.3\n", ""},
        {CORVANE_BIN, {"-C", "nothing-here"}, 2, "", "corvane: nothing-here: cannot work in this folder"},
        {CORVANE_BIN, {"--directory=dose.txt"}, 2, "", "corvane: dose.txt: cannot work in this folder"},
        {CORVANE_BIN, {"-C", ""}, 2, "", "corvane: : cannot work in this folder"},
        {CORVANE_BIN, {"-C"}, 2, "", "usage: corvane "},
        {CORVANE_BIN, {"--frobnicate"}, 2, "", "--frobnicate"},
        {CORVANE_BIN, {"result.txt"}, 2, "", "usage: corvane "},
        {CORVANE_BIN, {"-j", "0"}, 2, "", "'0' is not a whole number of at least 1"},
        {CORVANE_BIN, {"-j", "x"}, 2, "", "'x' is not a whole number"},
        {CORVANE_BIN, {"--jobs=-2"}, 2, "", "'-2' is not a whole number"},
        {CORVANE_BIN, {"-j", "99999999999"}, 2, "", "'99999999999' is not a whole number"},
        {CORVANE_BIN, {"-j"}, 2, "", "usage: corvane "},
        {CORVANE_BIN, {"--details"}, 2, "", "usage: corvane "},
        {CORVANE_BIN, {"--details", ""}, 2, "", "--details: an empty name"},
        {CORVANE_BIN, {"--fit", "poisson"}, 2, "", "--fit requires --details"},
        {CORVANE_BIN, {"--details", "d.csv", "--fit", "x"}, 2, "", "--fit: x not in {defined,poisson}"},
        {CONVERTOR_BIN, {"--help"}, 0, "Tesmoconvertor_v2 sums the two detectors", ""},
        {CONVERTOR_BIN, {"--version"}, 0, "Tesmoconvertor_v2 C0.3\nsurvey_spectrometry ", ""},
        {CONVERTOR_BIN, {"-C", "nothing-here"}, 2, "", "Tesmoconvertor_v2: nothing-here: cannot work in this folder"},
        {CONVERTOR_BIN, {"-C", "conv_config.txt"}, 2, "", "conv_config.txt: cannot work in this folder"},
        {CONVERTOR_BIN, {"-j", "0"}, 2, "", "'0' is not a whole number of at least 1"},
        {CONVERTOR_BIN, {"--jobs", "two"}, 2, "", "usage: Tesmoconvertor_v2 "},
        {CONVERTOR_BIN, {"--quiet", "extra"}, 2, "", "extra"},
    };
    for (const ArgumentCase& c : cases) {
        std::string label = c.program;
        for (const std::string& a : c.args) label += " '" + a + "'";
        SCOPED_TRACE(label);
        ScratchDir dir;
        test_support::copy_tree(c.program == std::string(CORVANE_BIN) ? CORVANE_INPUT : CONVERTOR_INPUT, dir.path());
        const auto before = snapshot(dir.path());
        const ProgramRun run = run_with(dir.path(), c.program, c.args);
        EXPECT_EQ(run.exit_status, c.exit_status);
        if (*c.on_stdout == '\0') {
            EXPECT_EQ(run.out, "");
        } else {
            EXPECT_EQ(run.out.rfind(c.on_stdout, 0), 0u) << run.out;
        }
        if (*c.on_stderr == '\0') {
            EXPECT_EQ(run.err, "");
        } else {
            EXPECT_EQ(line_count(run.err), 1) << run.err;
            EXPECT_NE(run.err.find(c.on_stderr), std::string::npos) << run.err;
        }
        EXPECT_EQ(snapshot(dir.path()), before);
    }
}

// What --help states: the files and the exit statuses, besides the options.
TEST(CliArguments, HelpNamesTheFilesAndExitStatuses) {
    ScratchDir dir;
    const ProgramRun corvane = run_with(dir.path(), CORVANE_BIN, {"--help"});
    for (const char* text : {"-C,--directory DIR", "-j,--jobs N", "--quiet", "--version", "dose.txt", "config.txt",
                             "result.txt", "method.txt", "CORVANE_THREADS", "Exit status:"})
        EXPECT_NE(corvane.out.find(text), std::string::npos) << text;
    const ProgramRun convertor = run_with(dir.path(), CONVERTOR_BIN, {"--help"});
    for (const char* text : {"-C,--directory DIR", "conv_config.txt", "det1/", "sum/NAME", "config.txt",
                             "det1_tot.spc", "Exit status:", "  1 "})
        EXPECT_NE(convertor.out.find(text), std::string::npos) << text;
}

// --help and --version whose text cannot be written fail like a run whose
// console cannot be written.
TEST(CliArguments, InformationToAFullDiskFails) {
    for (const char* program : {CORVANE_BIN, CONVERTOR_BIN}) {
        for (const char* option : {"--help", "--version"}) {
            SCOPED_TRACE(std::string(program) + " " + option);
            const std::string command = std::string("'") + program + "' " + option + " >/dev/full 2>/dev/null";
            const int status = std::system(command.c_str());
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 2);
        }
    }
}

// A folder that exists but cannot be read or entered is refused like a
// missing one. Root enters every folder, so as root the program runs as the
// user nobody.
TEST(CliArguments, FolderWithoutPermissionIsRefused) {
    ScratchDir dir;
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    const std::string locked = dir.file("locked");
    ASSERT_EQ(mkdir(locked.c_str(), 0), 0);
    const ProgramRun run = run_with(dir.path(), CORVANE_BIN, {"-C", "locked"}, geteuid() == 0);
    chmod(locked.c_str(), 0700);
    EXPECT_EQ(run.exit_status, 2);
    EXPECT_EQ(line_count(run.err), 1);
    EXPECT_NE(run.err.find("locked: cannot work in this folder"), std::string::npos) << run.err;
    EXPECT_EQ(run.out, "");
}

// -C DIR runs in DIR exactly as a run started there without arguments, and
// writes nothing where the program was started.
TEST(CliArguments, DirectoryOptionRunsAsIfStartedThere) {
    ScratchDir start, work;
    test_support::copy_tree(CORVANE_INPUT, work.path());
    const ProgramRun corvane =
        run_with(start.path(), CORVANE_BIN, {"--quiet", "-j", "1", "-C", work.path(), "--details", "points.csv"});
    EXPECT_EQ(corvane.exit_status, 0) << corvane.err;
    // The details table's name is relative to the folder of -C.
    EXPECT_EQ(read_file(work.file("points.csv")).rfind("name,longitude,latitude,altitude,", 0), 0u);
    EXPECT_EQ(read_file(work.file("points.csvt")).rfind("\"String\",\"Real\",", 0), 0u);
    EXPECT_EQ(read_file(work.file("result.txt")), read_file(FIXTURE_DIR "/assay_run/expected/result.txt"));
    EXPECT_EQ(read_file(work.file("method.txt")), read_file(FIXTURE_DIR "/assay_run/expected/method.txt"));
    EXPECT_EQ(test_support::without_time_line(corvane.out),
              read_file(FIXTURE_DIR "/assay_run/expected/stdout.txt"));

    ScratchDir plain, elsewhere;
    test_support::copy_tree(CONVERTOR_INPUT, plain.path());
    test_support::copy_tree(CONVERTOR_INPUT, elsewhere.path());
    const ProgramRun reference = run_with(plain.path(), CONVERTOR_BIN, {});
    const ProgramRun convertor = run_with(start.path(), CONVERTOR_BIN, {"--directory", elsewhere.path(), "-j", "2"});
    EXPECT_EQ(convertor.exit_status, 1) << convertor.err;
    EXPECT_EQ(convertor.exit_status, reference.exit_status);
    EXPECT_EQ(test_support::without_time_line(convertor.out), test_support::without_time_line(reference.out));
    EXPECT_EQ(snapshot(elsewhere.path()), snapshot(plain.path()));
    EXPECT_TRUE(fs::is_empty(start.path()));
}

}  // namespace
