// `cmake --install` puts the programs and their manual pages under the
// prefix, and the installed programs run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;

// Installs once into a scratch prefix, then checks it twice: two named programs in depth, then
// each page found in the build folder. BUILD_DIR must already be built, as `cmake --install`
// builds nothing itself.
TEST(CliInstall, ProgramsAndManualPagesUnderThePrefix) {
    test_support::ScratchDir prefix;
    // The single quotes keep a path with spaces as one shell word; only stdout is discarded, so
    // install errors still show.
    const std::string command = std::string("'") + CMAKE_COMMAND_BIN + "' --install '" + BUILD_DIR + "' --prefix '" +
                                prefix.path() + "' >/dev/null";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    struct Installed {
        const char* program;
        const char* title;
    } programs[] = {{"corvane", ".TH CORVANE \"1\""}, {"Tesmoconvertor_v2", ".TH TESMOCONVERTOR_V2 \"1\""}};
    for (const Installed& p : programs) {
        SCOPED_TRACE(p.program);
        const std::string bin = prefix.file(std::string("bin/") + p.program);
        ASSERT_TRUE(fs::exists(bin));
        EXPECT_NE(fs::status(bin).permissions() & fs::perms::owner_exec, fs::perms::none);
        const std::string version = prefix.file("version");
        ASSERT_EQ(std::system(("'" + bin + "' --version >'" + version + "'").c_str()), 0);
        // rfind with position 0 matches only at the start, and the added space makes the name a
        // whole word: "corvane " must open the output.
        EXPECT_EQ(test_support::read_file(version).rfind(std::string(p.program) + " ", 0), 0u);
        // Without manual pages the loop still goes on to check the next program's binary.
        if (!MAN_PAGES) continue;
        const std::string page = test_support::read_file(prefix.file(std::string("share/man/man1/") + p.program + ".1"));
        EXPECT_NE(page.find(p.title), std::string::npos);
        // The page carries the options and the files of --help.
        for (const char* text : {"directory", "FILES", "config.txt", "Exit status"})
            EXPECT_NE(page.find(text), std::string::npos) << text;
    }
    // Every page the build made (the tools' too) is installed, with its program.
    if (!MAN_PAGES) return;
    // The iterator throws if the folder does not exist, hence the return before it.
    for (const fs::directory_entry& made : fs::directory_iterator(BUILD_DIR "/man")) {
        if (made.path().extension() != ".1") continue;
        const std::string name = made.path().filename().string();
        SCOPED_TRACE(name);
        EXPECT_EQ(test_support::read_file(prefix.file("share/man/man1/" + name)),
                  test_support::read_file(made.path().string()));
        // The stem drops the suffix: corvane.1 requires bin/corvane.
        EXPECT_TRUE(fs::exists(prefix.file("bin/" + made.path().stem().string())));
    }
}

}  // namespace
