// The places the tools write their outputs to: what a renamed file may
// replace, and what runs killed outright left aside.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::ScratchDir;

// A process that has ended: its number names no process any more.
pid_t ended_process() {
    const pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
    return child;
}

TEST(CliOutputs, ARenamedOutputMayReplaceOnlyAFileOrALinkToOne) {
    ScratchDir dir;
    test_support::write_file(dir.file("file"), "x");
    fs::create_directory(dir.file("folder"));
    ASSERT_EQ(mkfifo(dir.file("fifo").c_str(), 0600), 0);
    fs::create_symlink(dir.file("file"), dir.file("to_file"));
    fs::create_symlink(dir.file("nowhere"), dir.file("dangling"));
    fs::create_symlink("/dev/null", dir.file("to_null"));
    const struct {
        std::string path;
        std::string problem;
    } cases[] = {
        {dir.file("absent"), ""},
        {dir.file("file"), ""},
        {dir.file("to_file"), ""},
        {dir.file("dangling"), ""},
        {dir.file("folder"), "is a folder"},
        {dir.file("fifo"), "is a FIFO, not a regular file; it is left alone"},
        {"/dev/null", "is a character device, not a regular file; it is left alone"},
        {dir.file("to_null"), "is a character device, not a regular file; it is left alone"},
    };
    for (const auto& c : cases) EXPECT_EQ(cli::output_place_problem(c.path), c.problem) << c.path;
}

TEST(CliOutputs, WhatKilledRunsLeftAsideIsRemovedAndNothingElse) {
    ScratchDir dir;
    const std::string gone = std::to_string(ended_process());
    const std::string alive = std::to_string(getppid());
    // A layer's folder with a file in it, and a spectrum file.
    fs::create_directory(dir.file(".points.gpkg.part-" + gone + "-Ab3dE9"));
    test_support::write_file(dir.file(".points.gpkg.part-" + gone + "-Ab3dE9/points.gpkg"), "cut");
    test_support::write_file(dir.file("._a.spc.part-" + gone + "-x1y2z3"), "cut");
    const std::vector<std::string> kept = {
        ".r.html.part-" + alive + "-abcdef",  // a run still going on
        ".r.html.part-" + gone + "-abc",      // not mkstemp's six characters
        ".r.html.part-x" + gone + "-abcdef",  // not a process number
        ".part-" + gone + "-abcdef",          // no output's name
        "r.html.part-" + gone + "-abcdef",    // not hidden
        ".result.txt.new-" + gone + "-abcdef",  // corvane's own, which corvane removes
        "points.gpkg",
    };
    for (const std::string& name : kept) test_support::write_file(dir.file(name), "kept");

    EXPECT_EQ(cli::remove_stale_asides(dir.path(), "."),
              (std::vector<std::string>{dir.file("._a.spc.part-" + gone + "-x1y2z3"),
                                        dir.file(".points.gpkg.part-" + gone + "-Ab3dE9")}));
    std::vector<std::string> expected = kept;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(test_support::entries(dir.path()), expected);

    // The name made for an output of the longest name fits, and is of the
    // form removed once its process has gone.
    std::string made = cli::aside_template(dir.file(std::string(255, 'n')), "._");
    const std::string own = ".part-" + std::to_string(getpid()) + "-XXXXXX";
    ASSERT_EQ(made.substr(made.size() - own.size()), own);
    EXPECT_LE(fs::path(made).filename().string().size(), 255u);
    EXPECT_EQ(fs::path(made).filename().string().rfind("._nnnn", 0), 0u);
    made.replace(made.size() - own.size(), own.size(), ".part-" + gone + "-q1w2e3");
    test_support::write_file(made, "cut");
    EXPECT_EQ(cli::remove_stale_asides(dir.path(), "._"), std::vector<std::string>{made});
}

}  // namespace
