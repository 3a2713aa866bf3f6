// corvane and the convertor at the same time in one run folder: corvane
// reads one run's run list and sum files, never a mix of an earlier and a
// later run, whichever starts first; the one that waits says so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

// A program started in `dir` and left running, stdout and stderr into
// files of their own.
struct Started {
    pid_t pid = -1;
    std::string out_path, err_path;
};

Started start(const std::string& dir, const std::string& capture, const std::vector<std::string>& args) {
    Started s;
    s.out_path = capture + ".out";
    s.err_path = capture + ".err";
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    s.pid = fork();
    if (s.pid == 0) {
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(s.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(s.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return s;
}

int finish(const Started& s) {
    int status = 0;
    waitpid(s.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Waits (30 s at most) until `ready` holds or the program has ended;
// false when it ended first.
bool wait_until(const Started& s, const std::function<bool()>& ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        if (ready()) return true;
        int status = 0;
        if (waitpid(s.pid, &status, WNOHANG | WNOWAIT) == s.pid) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool has_entry_starting(const std::string& dir, const std::string& prefix) {
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().filename().string().rfind(prefix, 0) == 0) return true;
    return false;
}

// result.txt without its start banner (the time line).
std::string results(const std::string& dir) {
    return test_support::without_time_line(read_file(dir + "/result.txt"));
}

// Every line of `result` is the line of `expected`, none that of `other`
// (the run before or after); says how many of each when not.
void expect_one_run(const std::string& result, const std::string& expected, const std::string& other) {
    const auto got = test_support::lines_of(result), want = test_support::lines_of(expected),
               not_want = test_support::lines_of(other);
    ASSERT_EQ(got.size(), want.size());
    std::size_t same = 0, of_other = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
        same += got[i] == want[i];
        of_other += i < not_want.size() && got[i] == not_want[i] && got[i] != want[i];
    }
    EXPECT_EQ(same, got.size()) << of_other << " of " << got.size() << " lines are those of the other run";
}

struct Survey {
    ScratchDir scratch;
    std::string dir = scratch.file("run");
    std::string near_result, far_result;  // result.txt of each radius

    void set_radius(const char* metres) { write_file(dir + "/conv_config.txt", "survey.mtd " + std::string(metres) + "\n"); }
    void convert() { ASSERT_EQ(test_support::run_in(dir, CONVERTOR_BIN).exit_status, 1); }
    void evaluate() { ASSERT_EQ(test_support::run_with_args(dir, CORVANE_BIN, {"-j", "1"}).exit_status, 0); }

    // Two runs of the same measurements that sum differently.
    void lay_out() {
        ASSERT_EQ(test_support::make_survey(dir, {"-n", "1500", "-s", "3"}).exit_status, 0);
        set_radius("0");
        convert();
        evaluate();
        far_result = results(dir);
        set_radius("60");
        convert();
        evaluate();
        near_result = results(dir);
        ASSERT_NE(near_result, far_result);
    }
};

TEST(ChainFolderLock, ConvertorWaitsForARunningCorvane) {
    Survey survey;
    survey.lay_out();
    if (HasFatalFailure()) return;
    // The folder holds the 60 m run; the convertor replaces it by the 0 m
    // run while corvane is evaluating.
    for (int round = 0; round < 2; ++round) {
        survey.set_radius(round == 0 ? "0" : "60");
        const std::string before = round == 0 ? survey.near_result : survey.far_result;
        const std::string after = round == 0 ? survey.far_result : survey.near_result;
        const std::string capture = survey.scratch.file("round" + std::to_string(round));
        const Started corvane = start(survey.dir, capture + ".corvane", {CORVANE_BIN, "-j", "1"});
        // Under way: some of its console lines have reached the file.
        const bool under_way = wait_until(corvane, [&] {
            return fs::exists(corvane.out_path) && fs::file_size(corvane.out_path) > 8192;
        });
        const Started convertor = start(survey.dir, capture + ".convertor", {CONVERTOR_BIN});
        EXPECT_EQ(finish(corvane), 0);
        EXPECT_EQ(finish(convertor), 1);
        expect_one_run(results(survey.dir), before, after);
        if (under_way) {
            EXPECT_EQ(read_file(convertor.err_path),
                      "Tesmoconvertor_v2: .: corvane or a tool is reading this run folder; "
                      "waiting until it is done\n");
        }
        survey.evaluate();
        EXPECT_EQ(results(survey.dir), after) << "round " << round;
    }
}

TEST(ChainFolderLock, CorvaneWaitsForARunningConvertor) {
    Survey survey;
    survey.lay_out();
    if (HasFatalFailure()) return;
    survey.set_radius("0");
    const Started convertor = start(survey.dir, survey.scratch.file("convertor"), {CONVERTOR_BIN, "-j", "1"});
    // Under way: the read step is over and the new sum folder is written aside.
    wait_until(convertor, [&] { return has_entry_starting(survey.dir, ".sum.new-"); });
    const Started corvane = start(survey.dir, survey.scratch.file("corvane"), {CORVANE_BIN, "-j", "1"});
    EXPECT_EQ(finish(convertor), 1);
    EXPECT_EQ(finish(corvane), 0);
    expect_one_run(results(survey.dir), survey.far_result, survey.near_result);
    const std::string err = read_file(corvane.err_path);
    EXPECT_TRUE(err.empty() || err == "corvane: .: Tesmoconvertor_v2 is replacing the outputs of this run folder; "
                                      "waiting until it is done\n")
        << err;
}

}  // namespace
