// The programs with stderr on a terminal (a pseudo-terminal here): the
// progress line shows there and is blanked out at the end, --quiet draws
// none, and nothing else differs from a run with stderr to a file.
#include <fcntl.h>
#include <signal.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "tests/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;

struct TerminalRun {
    int exit_status = -1;
    std::string out;       // stdout, to a file
    std::string terminal;  // everything stderr wrote on the terminal
};

// Runs `program` with `args` in `dir`, stdout to a file, stderr on a
// pseudo-terminal in raw mode (so the bytes arrive as written).
// With `interrupt_when`, SIGINT goes to the program once the terminal shows
// that text.
TerminalRun run_on_terminal(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                            const char* interrupt_when = nullptr) {
    ScratchDir capture;
    const std::string out_path = capture.file("stdout");
    TerminalRun run;
    int master = -1, slave = -1;
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
    termios raw{};
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(master);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(slave, 2);
        close(slave);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(slave);
    char buffer[4096];
    bool interrupted = false;
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.terminal.append(buffer, static_cast<std::size_t>(n));
            if (interrupt_when != nullptr && !interrupted && run.terminal.find(interrupt_when) != std::string::npos) {
                kill(child, SIGINT);
                interrupted = true;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO: the program has closed the terminal
        }
    }
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    return run;
}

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
