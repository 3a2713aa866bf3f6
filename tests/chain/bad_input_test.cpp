// Bad inputs of both programs, end to end: every input file of a good run
// replaced by something broken (empty, binary, NUL bytes, huge numbers, a
// word of a million characters, CR-only line ends) or by something that is
// not a readable file (a folder, a FIFO, a link, a missing target, no read
// permission, /dev/zero, a huge sparse file), and outputs that cannot be
// written. Each row gives the outcome: the exit status, how many stderr lines
// name the input, and what the run still wrote. No row may hang, crash or
// read a device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::line_count;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

using test_support::CANNOT_DROP_RIGHTS;

// Runs `program` in `dir` with no arguments for at most 30 seconds. With
// `without_read_override` the program runs without root's right to read any
// file, so a file without read permission is one for it too; with
// `stdout_full` its stdout is /dev/full; `address_space` (bytes, 0: no limit)
// bounds the memory it can have.
test_support::RunResult run(const std::string& dir, const std::string& program, bool without_read_override,
                            bool stdout_full, unsigned long long address_space = 0) {
    test_support::RunOptions options;
    options.without_read_override = without_read_override;
    options.stdout_full = stdout_full;
    options.address_space = address_space;
    options.timeout_seconds = 30;
    return test_support::run_argv(dir, {program}, options);
}

int lines_naming(const std::string& err, const std::string& name) {
    std::istringstream in(err);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) count += line.find(name) != std::string::npos;
    return count;
}

enum Program { CORVANE, CONVERTOR };

// What the run wrote: for corvane the result lines of result.txt (-1: no
// result.txt), for the convertor the entries of config.txt (-1: none).
int written(Program program, const std::string& dir) {
    const std::string path = dir + (program == CORVANE ? "/result.txt" : "/config.txt");
    if (!fs::is_regular_file(path)) return -1;
    const int lines = line_count(read_file(path));
    return program == CORVANE ? lines - 3 : lines - 1;
}

// A good run folder: corvane on one sample of the checked-in run (method.mth
// with its "#" spectra in spc/), or the convertor on the checked-in survey.
void lay_out(Program program, const std::string& dir) {
    if (program == CORVANE) {
        test_support::copy_tree(FIXTURE_DIR "/assay_run/input", dir);
        write_file(dir + "/config.txt", "method.mth\n*spc/a.spc 1 2 3\n");
    } else {
        test_support::copy_tree(FIXTURE_DIR "/convertor_survey/input", dir);
    }
}

enum Kind {
    GOOD, EMPTY, BINARY, NUL_BYTES, HUGE_NUMBERS, LONG_WORD, CR_ONLY,  // contents
    FOLDER, FIFO, SOCKET, LINK, DANGLING_LINK, UNREADABLE, DEV_ZERO, HUGE_SPARSE,  // not a readable file
    DEV_FULL,  // an output on /dev/full
};
const char* const KIND_NAME[] = {"good", "empty", "binary", "NUL bytes", "huge numbers", "long word", "CR only",
                                 "folder", "FIFO", "socket", "link", "dangling link", "unreadable", "/dev/zero",
                                 "huge sparse file", "/dev/full"};

std::string binary_bytes() {
    std::string bytes(4096, '\0');
    uint32_t x = 2463534242u;
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

// Every run of digits becomes forty nines.
std::string huge_numbers(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        if (text[i] >= '0' && text[i] <= '9') {
            while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
            out += std::string(40, '9');
        } else {
            out += text[i++];
        }
    }
    return out;
}

std::string replaced(std::string text, char from, char to) {
    for (char& c : text)
        if (c == from) c = to;
    return text;
}

// A million-character word after the first word.
std::string long_word(const std::string& text) {
    const std::size_t first_end = text.find_first_of(" \t\r\n");
    const std::size_t at = first_end == std::string::npos ? text.size() : first_end;
    return text.substr(0, at) + " " + std::string(1000000, 'w') + text.substr(at);
}

// Puts the bad input in place of `path` in the run folder `dir`.
void spoil(const std::string& dir, const std::string& path, Kind kind) {
    const std::string file = dir + "/" + path;
    const std::string good = fs::is_regular_file(file) ? read_file(file) : std::string();
    if (kind != GOOD && kind != LINK && fs::is_directory(file)) fs::remove_all(file);  // a folder input
    switch (kind) {
        case GOOD: break;
        case EMPTY: write_file(file, ""); break;
        case BINARY: write_file(file, binary_bytes()); break;
        case NUL_BYTES: write_file(file, replaced(good, '\n', '\0')); break;
        case HUGE_NUMBERS: write_file(file, huge_numbers(good)); break;
        case LONG_WORD: write_file(file, long_word(good)); break;
        case CR_ONLY: write_file(file, replaced(replaced(good, '\r', ' '), '\n', '\r')); break;
        case FOLDER:
            fs::remove(file);
            fs::create_directory(file);
            break;
        case FIFO:
            fs::remove(file);
            ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
            break;
        case SOCKET: {
            // A bound socket's name stays after the socket is closed.
            fs::remove(file);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            ASSERT_LT(file.size(), sizeof address.sun_path);
            std::memcpy(address.sun_path, file.c_str(), file.size() + 1);
            const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
            ASSERT_GE(sock, 0);
            ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
            close(sock);
            break;
        }
        case LINK: {
            // The target lies outside the run folder (in det1/ it would be
            // a measurement of its own).
            const fs::path target = fs::path(dir).parent_path() / "link.target";
            fs::rename(file, target);
            fs::create_symlink(target, file);
            break;
        }
        case DANGLING_LINK:
            fs::remove(file);
            fs::create_symlink("nowhere.txt", file);
            break;
        case UNREADABLE: ASSERT_EQ(chmod(file.c_str(), 0), 0); break;
        case DEV_ZERO:
        case DEV_FULL:
            fs::remove(file);
            fs::create_symlink(kind == DEV_ZERO ? "/dev/zero" : "/dev/full", file);
            break;
        case HUGE_SPARSE: {
            // Past the limit of its kind: 4 GB for the run list, 64 MB for the rest.
            const off_t size = path == "config.txt" ? (off_t{5} << 30) : (off_t{65} << 20);
            ASSERT_EQ(truncate(file.c_str(), size), 0);
            break;
        }
    }
}

constexpr int SOME = -2;  // "named": one line or more

struct Row {
    Program program;
    const char* path;  // the input (or output) in the run folder
    Kind kind;
    int exit_status;
    int named;    // stderr lines naming the file, or SOME
    int written;  // result lines (corvane) or run-list entries (convertor); -1: the file is not there
};

// The programs' outcome for every input and kind.
//
// corvane: dose.txt that is not five numbers, and a run list or method file
// that cannot be read, stop the run (2) with one line naming the file; a
// spectrum file that cannot be read skips its entry; a "#" file of the
// method file that cannot be read leaves its spectrum zero. The convertor:
// conv_config.txt that cannot be read or names no method stops the run (2);
// a detector file that cannot be read leaves its measurement out (status 1
// after a complete run). Damaged contents are read leniently, with a warning
// naming the file. Outputs are written beside their names and renamed into
// place, so a link at an output's name (here to /dev/full) is replaced by
// the complete file. The checked-in method file names one missing "#" file:
// every run that reads it has that one line naming method.mth.
const Row ROWS[] = {
    // ---- corvane: dose.txt
    {CORVANE, "dose.txt", GOOD, 0, 0, 1},
    {CORVANE, "dose.txt", EMPTY, 2, 1, -1},
    {CORVANE, "dose.txt", BINARY, 2, 1, -1},
    {CORVANE, "dose.txt", NUL_BYTES, 0, 0, 1},
    {CORVANE, "dose.txt", HUGE_NUMBERS, 0, 0, 1},
    {CORVANE, "dose.txt", LONG_WORD, 2, 1, -1},
    {CORVANE, "dose.txt", CR_ONLY, 0, 0, 1},
    {CORVANE, "dose.txt", FOLDER, 2, 1, -1},
    {CORVANE, "dose.txt", FIFO, 2, 1, -1},
    {CORVANE, "dose.txt", SOCKET, 2, 1, -1},
    {CORVANE, "dose.txt", LINK, 0, 0, 1},
    {CORVANE, "dose.txt", DANGLING_LINK, 2, 1, -1},
    {CORVANE, "dose.txt", UNREADABLE, 2, 1, -1},
    {CORVANE, "dose.txt", DEV_ZERO, 2, 1, -1},
    {CORVANE, "dose.txt", HUGE_SPARSE, 2, 1, -1},
    // ---- corvane: the run list
    {CORVANE, "config.txt", EMPTY, 2, 1, -1},
    {CORVANE, "config.txt", BINARY, 2, 0, -1},
    {CORVANE, "config.txt", NUL_BYTES, 0, 0, 0},
    {CORVANE, "config.txt", HUGE_NUMBERS, 0, 0, 1},
    {CORVANE, "config.txt", LONG_WORD, 0, 0, 1},
    {CORVANE, "config.txt", CR_ONLY, 0, 0, 1},
    {CORVANE, "config.txt", FOLDER, 2, 1, -1},
    {CORVANE, "config.txt", FIFO, 2, 1, -1},
    {CORVANE, "config.txt", SOCKET, 2, 1, -1},
    {CORVANE, "config.txt", LINK, 0, 0, 1},
    {CORVANE, "config.txt", DANGLING_LINK, 2, 1, -1},
    {CORVANE, "config.txt", UNREADABLE, 2, 1, -1},
    {CORVANE, "config.txt", DEV_ZERO, 2, 1, -1},
    {CORVANE, "config.txt", HUGE_SPARSE, 2, 1, -1},
    // ---- corvane: the method file
    {CORVANE, "method.mth", EMPTY, 0, 2, 1},
    {CORVANE, "method.mth", BINARY, 0, SOME, 1},
    {CORVANE, "method.mth", NUL_BYTES, 0, 2, 1},
    {CORVANE, "method.mth", HUGE_NUMBERS, 0, SOME, 1},
    {CORVANE, "method.mth", LONG_WORD, 0, SOME, 1},
    {CORVANE, "method.mth", CR_ONLY, 0, 2, 1},
    {CORVANE, "method.mth", FOLDER, 2, 1, -1},
    {CORVANE, "method.mth", FIFO, 2, 1, -1},
    {CORVANE, "method.mth", SOCKET, 2, 1, -1},
    {CORVANE, "method.mth", LINK, 0, 1, 1},
    {CORVANE, "method.mth", DANGLING_LINK, 2, 1, -1},
    {CORVANE, "method.mth", UNREADABLE, 2, 1, -1},
    {CORVANE, "method.mth", DEV_ZERO, 2, 1, -1},
    {CORVANE, "method.mth", HUGE_SPARSE, 2, 1, -1},
    // ---- corvane: a sample's spectrum file
    {CORVANE, "spc/a.spc", EMPTY, 0, 1, 1},
    {CORVANE, "spc/a.spc", BINARY, 0, 1, 1},
    {CORVANE, "spc/a.spc", NUL_BYTES, 0, SOME, 1},
    {CORVANE, "spc/a.spc", HUGE_NUMBERS, 0, 0, 1},
    {CORVANE, "spc/a.spc", LONG_WORD, 0, SOME, 1},
    {CORVANE, "spc/a.spc", CR_ONLY, 0, 0, 1},
    {CORVANE, "spc/a.spc", FOLDER, 0, 1, 0},
    {CORVANE, "spc/a.spc", FIFO, 0, 1, 0},
    {CORVANE, "spc/a.spc", SOCKET, 0, 1, 0},
    {CORVANE, "spc/a.spc", LINK, 0, 0, 1},
    {CORVANE, "spc/a.spc", DANGLING_LINK, 0, 1, 0},
    {CORVANE, "spc/a.spc", UNREADABLE, 0, 1, 0},
    {CORVANE, "spc/a.spc", DEV_ZERO, 0, 1, 0},
    {CORVANE, "spc/a.spc", HUGE_SPARSE, 0, 1, 0},
    // ---- corvane: a spectrum file the method file names with "#"
    {CORVANE, "spc/bg.spc", EMPTY, 0, 1, 1},
    {CORVANE, "spc/bg.spc", BINARY, 0, 1, 1},
    {CORVANE, "spc/bg.spc", NUL_BYTES, 0, 1, 1},
    {CORVANE, "spc/bg.spc", HUGE_NUMBERS, 0, 0, 1},
    {CORVANE, "spc/bg.spc", LONG_WORD, 0, 1, 1},
    {CORVANE, "spc/bg.spc", CR_ONLY, 0, 0, 1},
    {CORVANE, "spc/bg.spc", FOLDER, 0, 1, 1},
    {CORVANE, "spc/bg.spc", FIFO, 0, 1, 1},
    {CORVANE, "spc/bg.spc", LINK, 0, 0, 1},
    {CORVANE, "spc/bg.spc", DANGLING_LINK, 0, 1, 1},
    {CORVANE, "spc/bg.spc", UNREADABLE, 0, 1, 1},
    {CORVANE, "spc/bg.spc", DEV_ZERO, 0, 1, 1},
    {CORVANE, "spc/bg.spc", HUGE_SPARSE, 0, 1, 1},
    // ---- corvane: outputs
    {CORVANE, "result.txt", DEV_FULL, 0, 0, 1},
    {CORVANE, "method.txt", DEV_FULL, 0, 0, 1},
    // The console lines are an output too: lost, they fail the run.
    {CORVANE, "stdout", DEV_FULL, 2, 1, 1},
    // ---- convertor: conv_config.txt
    {CONVERTOR, "conv_config.txt", GOOD, 1, 0, 4},
    {CONVERTOR, "conv_config.txt", EMPTY, 2, 1, -1},
    {CONVERTOR, "conv_config.txt", BINARY, 1, 1, 4},
    {CONVERTOR, "conv_config.txt", NUL_BYTES, 1, 0, 4},
    {CONVERTOR, "conv_config.txt", HUGE_NUMBERS, 1, 0, 4},
    {CONVERTOR, "conv_config.txt", LONG_WORD, 1, 1, 4},
    {CONVERTOR, "conv_config.txt", CR_ONLY, 1, 0, 4},
    {CONVERTOR, "conv_config.txt", FOLDER, 2, 1, -1},
    {CONVERTOR, "conv_config.txt", FIFO, 2, 1, -1},
    {CONVERTOR, "conv_config.txt", SOCKET, 2, 1, -1},
    {CONVERTOR, "conv_config.txt", LINK, 1, 0, 4},
    {CONVERTOR, "conv_config.txt", DANGLING_LINK, 2, 1, -1},
    {CONVERTOR, "conv_config.txt", UNREADABLE, 2, 1, -1},
    {CONVERTOR, "conv_config.txt", DEV_ZERO, 2, 1, -1},
    {CONVERTOR, "conv_config.txt", HUGE_SPARSE, 2, 1, -1},
    // ---- convertor: a detector file
    {CONVERTOR, "det1/p001.spc", EMPTY, 1, 1, 4},
    {CONVERTOR, "det1/p001.spc", BINARY, 1, 1, 4},
    {CONVERTOR, "det1/p001.spc", NUL_BYTES, 1, 1, 4},
    {CONVERTOR, "det1/p001.spc", HUGE_NUMBERS, 1, 1, 4},  // its times: not one second
    {CONVERTOR, "det1/p001.spc", LONG_WORD, 1, 1, 4},
    {CONVERTOR, "det1/p001.spc", CR_ONLY, 1, 0, 4},
    {CONVERTOR, "det1/p001.spc", FOLDER, 1, 1, 3},
    {CONVERTOR, "det1/p001.spc", FIFO, 1, 1, 3},
    {CONVERTOR, "det1/p001.spc", SOCKET, 1, 1, 3},
    {CONVERTOR, "det1/p001.spc", LINK, 1, 0, 4},
    {CONVERTOR, "det1/p001.spc", DANGLING_LINK, 1, 1, 3},
    {CONVERTOR, "det1/p001.spc", UNREADABLE, 1, 1, 3},
    {CONVERTOR, "det1/p001.spc", DEV_ZERO, 1, 1, 3},
    {CONVERTOR, "det1/p001.spc", HUGE_SPARSE, 1, 1, 3},
    {CONVERTOR, "det2/p001.spc", EMPTY, 1, 1, 4},
    {CONVERTOR, "det2/p001.spc", FIFO, 1, 1, 3},
    {CONVERTOR, "det2/p001.spc", DEV_ZERO, 1, 1, 3},
    {CONVERTOR, "det2/p001.spc", HUGE_SPARSE, 1, 1, 3},
    // ---- convertor: the det1 folder, and what stands where sum/ goes
    // (a det1 that cannot be listed gives an empty survey; a link at sum is
    // replaced by the new folder, anything else there stops the run)
    {CONVERTOR, "det1", EMPTY, 1, 1, 0},
    {CONVERTOR, "det1", FIFO, 1, 1, 0},
    {CONVERTOR, "det1", DANGLING_LINK, 1, 1, 0},
    {CONVERTOR, "det1", LINK, 1, 0, 4},
    {CONVERTOR, "sum", EMPTY, 2, 1, -1},
    {CONVERTOR, "sum", FIFO, 2, 1, -1},
    {CONVERTOR, "sum", DEV_ZERO, 1, 0, 4},
    // ---- convertor: outputs
    {CONVERTOR, "config.txt", DEV_FULL, 1, 0, 4},
    {CONVERTOR, "det1_tot.spc", DEV_FULL, 1, 0, 4},
    {CONVERTOR, "sum/p001.spc", DEV_FULL, 1, 0, 4},
    {CONVERTOR, "stdout", DEV_FULL, 2, 1, 4},
};

std::string row_name(const Row& row) {
    return std::string(row.program == CORVANE ? "corvane " : "convertor ") + row.path + " " + KIND_NAME[row.kind];
}

TEST(ChainBadInput, EachKindOfInputOfBothPrograms) {
    const bool discover = std::getenv("BAD_INPUT_DISCOVER") != nullptr;
    for (const Row& row : ROWS) {
        ScratchDir scratch;
        const std::string dir = scratch.file("run");
        lay_out(row.program, dir);
        const bool stdout_full = row.kind == DEV_FULL && std::string(row.path) == "stdout";
        if (!stdout_full) {
            if (row.kind == DEV_FULL && std::string(row.path).rfind("sum/", 0) == 0) fs::create_directory(dir + "/sum");
            if (row.kind == DEV_FULL) write_file(dir + "/" + row.path, "");
            spoil(dir, row.path, row.kind);
        }
        const test_support::RunResult outcome =
            run(dir, row.program == CORVANE ? CORVANE_BIN : CONVERTOR_BIN, row.kind == UNREADABLE, stdout_full);
        const std::string name = stdout_full ? "standard output" : fs::path(row.path).filename().string();
        const int named = lines_naming(outcome.err, name);
        const int wrote = written(row.program, dir);
        if (outcome.exit_status == CANNOT_DROP_RIGHTS && row.kind == UNREADABLE) {
            std::printf("skipped %s: root's right to read any file cannot be given up here\n", row_name(row).c_str());
            continue;
        }
        if (discover) {
            std::printf("    {%s, \"%s\", %s, %d, %d, %d},\n", row.program == CORVANE ? "CORVANE" : "CONVERTOR",
                        row.path, KIND_NAME[row.kind], outcome.exit_status, named, wrote);
            std::fflush(stdout);
            continue;
        }
        EXPECT_EQ(outcome.exit_status, row.exit_status) << row_name(row) << "\n" << outcome.err;
        if (row.named == SOME) {
            EXPECT_GE(named, 1) << row_name(row) << "\n" << outcome.err;
        } else {
            EXPECT_EQ(named, row.named) << row_name(row) << "\n" << outcome.err;
        }
        EXPECT_EQ(wrote, row.written) << row_name(row) << "\n" << outcome.err;
        // Whatever the input, every stderr line names a file or the program.
        std::istringstream lines(outcome.err);
        std::string line;
        const std::string program = row.program == CORVANE ? "corvane: " : "Tesmoconvertor_v2: ";
        while (std::getline(lines, line)) EXPECT_EQ(line.rfind(program, 0), 0u) << row_name(row) << ": " << line;
    }
}

// A console that cannot be written ends the run with one line whose reason
// is true: the last flush's own, or, where a block written straight through
// failed earlier (the convertor's) and errno no longer tells why, a plain
// statement instead of whatever errno holds by then.
TEST(ChainBadInput, AFullStdoutIsNamedWithATrueReason) {
    const struct {
        Program program;
        const char* binary;
        std::string line;
    } cases[] = {
        {CORVANE, CORVANE_BIN, "corvane: standard output: cannot be written (No space left on device)\n"},
        {CONVERTOR, CONVERTOR_BIN, "Tesmoconvertor_v2: standard output: cannot be written (a write to it failed)\n"},
    };
    for (const auto& c : cases) {
        ScratchDir scratch;
        const std::string dir = scratch.file("run");
        lay_out(c.program, dir);
        const test_support::RunResult outcome = run(dir, c.binary, false, true);
        EXPECT_EQ(outcome.exit_status, 2) << c.binary;
        const std::size_t last = outcome.err.rfind('\n', outcome.err.size() - 2);
        EXPECT_EQ(outcome.err.substr(last == std::string::npos ? 0 : last + 1), c.line);
    }
}

// The label line of the checked-in method file with other labels.
void relabel(const std::string& dir, const std::string& labels) {
    const std::string path = dir + "/method.mth";
    std::string text = read_file(path);
    const std::string old = "U ppm Th ppm K % ";
    ASSERT_NE(text.find(old), std::string::npos);
    write_file(path, text.replace(text.find(old), old.size(), labels));
}

bool has_entry_containing(const std::string& dir, const std::string& part) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().find(part) != std::string::npos) return true;
    return false;
}

// Runs that stop say why and what to do next, in one line, and leave the
// outputs as they were; runs that go on write whole, valid text.
TEST(ChainBadInput, WhatStopsARunSaysWhatToDoNext) {
    const struct Case {
        const char* what;
        Program program;
        std::vector<std::string> args;
        std::function<void(const std::string& dir)> prepare;  // after lay_out (null: an empty folder)
        int exit_status;
        std::string line;  // a stderr line begins so
        test_support::RunOptions options;
        std::function<void(const std::string& dir)> check;
    } cases[] = {
        {"corvane in a folder that holds no run", CORVANE, {}, nullptr, 2,
         "corvane: dose.txt: cannot open the dose-rate calibration (No such file or directory); this folder holds no "
         "run (no dose.txt, no config.txt): run corvane in the run folder, or name it with -C DIR",
         {}, nullptr},
        {"corvane before the convertor", CORVANE, {}, [](const std::string& dir) { lay_out(CONVERTOR, dir); }, 2,
         "corvane: config.txt: cannot open the run list (cannot be read (No such file or directory)); nothing is "
         "evaluated: run "
         "Tesmoconvertor_v2 first, which writes it",
         {}, nullptr},
        {"the convertor, asked for anything, in a folder without det1", CONVERTOR, {"-j", "2"},
         [](const std::string& dir) {
             lay_out(CONVERTOR, dir);
             fs::remove_all(dir + "/det1");
         },
         2,
         "Tesmoconvertor_v2: det1: cannot be listed (No such file or directory); nothing is written; is this the "
         "survey folder? (-C DIR names the one with det1/ and det2/)",
         {},
         [](const std::string& dir) {
             for (const char* output : {"config.txt", "det1_tot.spc", "sum"})
                 EXPECT_FALSE(fs::exists(dir + "/" + output)) << output;
         }},
        // Without arguments the run is complete with no measurements, as it always was.
        {"the convertor without arguments in a folder without det1", CONVERTOR, {},
         [](const std::string& dir) {
             lay_out(CONVERTOR, dir);
             fs::remove_all(dir + "/det1");
         },
         1,
         "Tesmoconvertor_v2: det1: cannot be listed (No such file or directory); no measurements; is this the survey "
         "folder?",
         {}, [](const std::string& dir) { EXPECT_EQ(read_file(dir + "/config.txt"), "survey.mtd\n"); }},
        {"the convertor over an earlier sum folder that is not writable", CONVERTOR, {},
         [](const std::string& dir) {
             lay_out(CONVERTOR, dir);
             ASSERT_EQ(test_support::run_in(dir, CONVERTOR_BIN).exit_status, 1);
             ASSERT_EQ(chmod((dir + "/sum").c_str(), 0555), 0);
         },
         2,
         "Tesmoconvertor_v2: sum: the earlier run's folder cannot be replaced: it is not writable (Permission "
         "denied); make it writable (chmod u+w sum) or remove it, then run again",
         [] {
             test_support::RunOptions o;
             o.without_read_override = true;
             return o;
         }(),
         [](const std::string& dir) {
             EXPECT_FALSE(has_entry_containing(dir, ".new-")) << "left aside";
             ASSERT_EQ(chmod((dir + "/sum").c_str(), 0755), 0);
             const auto again = test_support::run_in(dir, CONVERTOR_BIN);
             EXPECT_EQ(again.exit_status, 1);
             EXPECT_EQ(again.err.find("interrupted"), std::string::npos) << again.err;
         }},
        {"corvane --details with two labels that give one column", CORVANE, {"--details", "d.csv"},
         [](const std::string& dir) {
             lay_out(CORVANE, dir);
             relabel(dir, "U ppm Th ppm u ppm ");
         },
         2,
         "corvane: d.csv: the column u_ppm would appear twice (as U_ppm; field names ignore case), from the labels "
         "'U' (component 1) and 'u' (component 3) of the method file; give the components labels that differ; "
         "nothing is written",
         {},
         [](const std::string& dir) {
             for (const char* output : {"d.csv", "d.csvt", "result.txt", "method.txt"})
                 EXPECT_FALSE(fs::exists(dir + "/" + output)) << output;
         }},
        // The label's nine bytes end inside its a-umlaut: the table keeps the
        // whole characters.
        {"corvane --details with a label cut inside a character", CORVANE, {"--details", "d.csv"},
         [](const std::string& dir) {
             lay_out(CORVANE, dir);
             relabel(dir, "Urane\xE2\x82\xAC\xC3\xA4 ppm Th ppm K % ");
         },
         0, "corvane: method.mth: label word 'Urane\xE2\x82\xAC\xC3\xA4' is longer than 9 characters; cut to 'Urane\xE2\x82\xAC'", {},
         [](const std::string& dir) {
             const std::string header = test_support::lines_of(read_file(dir + "/d.csv"))[0];
             EXPECT_NE(header.find(",Urane\xE2\x82\xAC_ppm,Th_ppm,"), std::string::npos) << header;
             EXPECT_NE(header.find(",not_detected_Urane\xE2\x82\xAC,"), std::string::npos) << header;
         }},
        // A run-list name a spreadsheet would run as a formula stays text in
        // the details table.
        {"corvane --details with a name that reads as a formula", CORVANE, {"--details", "d.csv"},
         [](const std::string& dir) {
             lay_out(CORVANE, dir);
             fs::copy_file(dir + "/spc/a.spc", dir + "/=1+2.spc");
             write_file(dir + "/config.txt", "method.mth\n*=1+2.spc 1 2 3\n");
         },
         0, "corvane: spc/no_such.spc: cannot open the standard spectrum", {},
         [](const std::string& dir) {
             EXPECT_EQ(test_support::lines_of(read_file(dir + "/d.csv"))[1].rfind("'=1+2.spc,", 0), 0u);
             // result.txt keeps the name as the run list gives it.
             EXPECT_EQ(test_support::lines_of(read_file(dir + "/result.txt"))[3].rfind("*=1+2.spc\t", 0), 0u);
         }},
        // A file name that would retitle the terminal is shown, not obeyed.
        {"the convertor with escape sequences in a measurement's name", CONVERTOR, {},
         [](const std::string& dir) {
             lay_out(CONVERTOR, dir);
             write_file(dir + "/det1/p\x1B]0;x\x07.spc", read_file(dir + "/det1/p001.spc"));
         },
         1,
         "Tesmoconvertor_v2: det2/p\\x1B]0;x\\x07.spc: cannot be read (No such file or directory); measurement left "
         "out",
         {}, nullptr},
        // A disk that fills up while the result is written.
        {"corvane on a full disk", CORVANE, {}, [](const std::string& dir) { lay_out(CORVANE, dir); }, 2,
         "corvane: method.txt: cannot write the echo of the method file: File too large",
         [] {
             test_support::RunOptions o;
             o.file_size = 300;
             return o;
         }(),
         [](const std::string& dir) {
             EXPECT_FALSE(fs::exists(dir + "/result.txt"));
             EXPECT_FALSE(has_entry_containing(dir, ".new-"));
         }},
    };
    for (const Case& c : cases) {
        ScratchDir scratch;
        const std::string dir = scratch.file("run");
        if (c.prepare) c.prepare(dir);
        else fs::create_directory(dir);
        if (HasFatalFailure()) return;
        std::vector<std::string> argv{c.program == CORVANE ? CORVANE_BIN : CONVERTOR_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        test_support::RunOptions options = c.options;
        options.timeout_seconds = 30;
        const test_support::RunResult outcome = test_support::run_argv(dir, argv, options);
        if (outcome.exit_status == CANNOT_DROP_RIGHTS && options.without_read_override) {
            std::printf("skipped %s: root's rights cannot be given up here\n", c.what);
            continue;
        }
        EXPECT_EQ(outcome.exit_status, c.exit_status) << c.what << "\n" << outcome.err;
        const std::vector<std::string> lines = test_support::lines_of(outcome.err);
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(c.line, 0) == 0; }))
            << c.what << "\n" << outcome.err;
        if (c.check) c.check(dir);
    }
}

TEST(ChainBadInput, LackOfMemoryStopsTheRunWithOneLine) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#else
    // A run list of 3 GB (within its limit, sparse) where corvane may have
    // only 1 GB: one line naming it, status 2, no result.
    ScratchDir scratch;
    const std::string dir = scratch.file("run");
    lay_out(CORVANE, dir);
    ASSERT_EQ(truncate((dir + "/config.txt").c_str(), off_t{3} << 30), 0);
    const test_support::RunResult outcome = run(dir, CORVANE_BIN, false, false, 1ull << 30);
    EXPECT_EQ(outcome.exit_status, 2) << outcome.err;
    EXPECT_EQ(outcome.err, "corvane: config.txt: not enough memory to read it; the run stops\n");
    EXPECT_EQ(written(CORVANE, dir), -1);
#endif
}

}  // namespace
