// conv_config.txt against the C library's own reading of it: "%s" for the
// method file name, then "%lf" for the radius (0.005 m when that fails).
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

#include "tables/conv_config.h"
#include "tests/support/test_support.h"

namespace {

using namespace std::string_literals;

// Each test writes a small settings file into a scratch folder, has read_conv_config parse it, and
// checks the status and the method and radius it fills in. The first test runs fscanf over the
// same file to get its expected values, so agreement is judged text by text. The others hold fixed
// expectations for the unreadable radius word and for files that yield no settings, where the
// status and the recorded load failure together give the message.
TEST(TablesConvConfig, ReadsAsTheCLibraryScans) {
    const std::string texts[] = {
        "survey.mtd 45\n", "survey.mtd\n", "  m\t4.5e1", "m 45.5 extra", "m -", "m x12", "m 0x1p4", "m nan",
        "m 1e", "m +", "m inf\n", "m\r\n30\r\n",
    };
    test_support::ScratchDir dir;
    const std::string path = dir.file("conv_config.txt");
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        test_support::write_file(path, text);
        char method[64] = {};
        double radius = 0.005;
        std::FILE* file = std::fopen(path.c_str(), "r");
        ASSERT_NE(file, nullptr);
        // The width 63 leaves one byte of the 64 for the terminating NUL that %s adds.
        ASSERT_EQ(std::fscanf(file, "%63s", method), 1);
        // Comparing with 1 covers both ways to fail: "survey.mtd" gives EOF because nothing
        // follows the name, "m x12" gives 0 because the word is no number.
        if (std::fscanf(file, "%lf", &radius) != 1) radius = 0.005;
        std::fclose(file);

        tables::ConvConfig config;
        ASSERT_EQ(tables::read_conv_config(path, &config), tables::CONV_CONFIG_OK);
        EXPECT_EQ(config.method, method);
        // A NaN is unequal even to itself, so the "m nan" text needs its own check.
        if (std::isnan(radius)) {
            EXPECT_TRUE(std::isnan(config.radius_m));
        } else {
            EXPECT_EQ(config.radius_m, radius);
        }
    }
}

// The word that is no radius is named whole, the part a failed read took
// included; a missing radius is no fault.
TEST(TablesConvConfig, NamesTheWordThatIsNoRadius) {
    const struct {
        const char* text;
        const char* bad;
    } cases[] = {{"m 45", ""}, {"m", ""}, {"m x12", "x12"}, {"m -", "-"}, {"m 0x", "0x"}, {"m infinit 3", "infinit"}};
    test_support::ScratchDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        test_support::write_file(dir.file("c"), c.text);
        tables::ConvConfig config;
        ASSERT_EQ(tables::read_conv_config(dir.file("c"), &config), tables::CONV_CONFIG_OK);
        EXPECT_EQ(config.bad_radius, c.bad);
        // An empty bad word comes from both "m 45" and "m", and the first does not keep the
        // default radius, so the default is checked only where a word was rejected.
        if (*c.bad != '\0') {
            EXPECT_EQ(config.radius_m, tables::DEFAULT_RADIUS_M);
        }
    }
}

TEST(TablesConvConfig, FilesWithoutSettingsSayWhy) {
    test_support::ScratchDir dir;
    test_support::write_file(dir.file("blank"), " \n\t\n");
    // The s suffix keeps the length of the literal; built from a plain char pointer, the string
    // would end at the leading NUL and the file would be empty.
    test_support::write_file(dir.file("nul"), "\0m.mtd 45\n"s);
    test_support::write_file(dir.file("cut"), "m\0.old 45\n"s);
    ASSERT_EQ(mkdir(dir.file("folder").c_str(), 0700), 0);
    const struct {
        std::string name;
        int status;
        std::string problem;
    } cases[] = {
        {"blank", tables::CONV_CONFIG_NO_METHOD, "holds no method file name"},
        {"nul", tables::CONV_CONFIG_EMPTY_METHOD, "method file name is empty: it begins with a NUL byte"},
        {"absent", tables::CONV_CONFIG_CANNOT_LOAD, "cannot be read (No such file or directory)"},
        {"folder", tables::CONV_CONFIG_CANNOT_LOAD, "is a folder, not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tables::ConvConfig config;
        // "absent" and "folder" return the same status, so only the details recorded here can tell
        // their two messages apart.
        scan::LoadFailure failure;
        EXPECT_EQ(tables::read_conv_config(dir.file(c.name), &config, &failure), c.status);
        EXPECT_EQ(tables::conv_config_problem(c.status, failure), c.problem);
    }
    // "cut" stands outside the table because it loads: the NUL shortens the name to "m", while the
    // radius is still taken from the word after ".old".
    tables::ConvConfig config;
    ASSERT_EQ(tables::read_conv_config(dir.file("cut"), &config), tables::CONV_CONFIG_OK);
    EXPECT_EQ(config.method, "m") << "the name ends at a NUL byte, as the run list carries it";
    EXPECT_EQ(config.radius_m, 45.0);
}

}  // namespace
