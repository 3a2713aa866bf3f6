// The programs with stderr on a terminal (a pseudo-terminal here): the
// progress line shows there and is blanked out at the end, --quiet draws
// none, and nothing else differs from a run with stderr to a file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;

using test_support::run_on_terminal;
using test_support::TerminalRun;

// The terminal's bytes without the progress line's drawings, each of which
// is "\r<text>\r" without a line break.
std::string without_progress(const std::string& terminal) {
    return std::regex_replace(terminal, std::regex("\r[^\r\n]*\r"), "");
}

// A run with stderr on a terminal writes what a run with stderr to a file
// writes, plus the progress line (holding `shows`, when given); with --quiet
// exactly the same.
void expect_same_as_plain_run(const std::string& input, const std::string& program, const std::string& shows) {
    ScratchDir plain, shown, quiet;
    for (const ScratchDir* d : {&plain, &shown, &quiet}) test_support::copy_tree(input, d->path());
    const test_support::RunResult reference = test_support::run_in(plain.path(), program);
    EXPECT_EQ(reference.err.find('\r'), std::string::npos) << "no progress line on a file";

    const TerminalRun on_terminal = run_on_terminal(shown.path(), program, {});
    EXPECT_EQ(on_terminal.exit_status, reference.exit_status);
    EXPECT_EQ(test_support::without_time_line(on_terminal.out), test_support::without_time_line(reference.out));
    EXPECT_EQ(without_progress(on_terminal.terminal), reference.err);
    if (!shows.empty()) {
        EXPECT_NE(on_terminal.terminal.find(shows), std::string::npos) << on_terminal.terminal;
        // Blanked out at the end: the last thing on the terminal is the blank line.
        EXPECT_TRUE(std::regex_search(on_terminal.terminal, std::regex("\r +\r$"))) << on_terminal.terminal;
    }

    const TerminalRun silent = run_on_terminal(quiet.path(), program, {"--quiet"});
    EXPECT_EQ(silent.exit_status, reference.exit_status);
    EXPECT_EQ(silent.terminal, reference.err);
    EXPECT_EQ(test_support::without_time_line(silent.out), test_support::without_time_line(reference.out));
}

TEST(CliTerminal, CorvaneProgressOnlyOnTheTerminal) {
    // The fixture's run warns too: the warnings pass the line unmixed.
    expect_same_as_plain_run(FIXTURE_DIR "/assay_run/input", CORVANE_BIN, "corvane: 1 of 6 points evaluated (16%)");
}

// Ctrl-C in a long run: the program ends in its signal handler, and the line
// is blanked out there, so the shell's prompt finds an empty line.
TEST(CliTerminal, InterruptedRunBlanksItsLine) {
    for (const char* program : {CORVANE_BIN, CONVERTOR_BIN}) {
        ScratchDir dir;
        if (program == std::string(CORVANE_BIN)) {
            test_support::copy_tree(FIXTURE_DIR "/assay_run/input", dir.path());
            std::string config = "method.mth\n";
            for (int i = 0; i < 20000; ++i) config += "*spc/a.spc\n";
            test_support::write_file(dir.file("config.txt"), config);
        } else {
            test_support::copy_tree(FIXTURE_DIR "/convertor_survey/input", dir.path());
            const std::string one = read_file(dir.file("det1/p001.spc"));
            for (int i = 0; i < 2000; ++i)
                for (const char* det : {"det1/", "det2/"}) test_support::write_file(dir.file(det + std::to_string(i)), one);
        }
        const TerminalRun run = run_on_terminal(dir.path(), program, {"-j", "1"}, " of ");
        EXPECT_EQ(run.exit_status, 130) << program;
        EXPECT_TRUE(std::regex_search(run.terminal, std::regex("\r +\r$"))) << program << ": " << run.terminal;
    }
}

TEST(CliTerminal, ConvertorProgressOnlyOnTheTerminal) {
    // The survey's det2 lacks a file: the warning passes the line unmixed.
    expect_same_as_plain_run(FIXTURE_DIR "/convertor_survey/input", CONVERTOR_BIN, "Tesmoconvertor_v2: ");
}

}  // namespace
