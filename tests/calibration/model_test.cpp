// method-build --model: standards from the generator's physics for a
// 3"x3" NaI crystal on the detector's energy scale, the scale taken from an
// SPE file's own calibration, the resolution, and what is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "survey/physics.h"
#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::ScratchDir;
using test_support::write_file;

const std::string METHOD_BUILD = std::string(TOOLS_BIN_DIR) + "/method-build";

// The tests pass bare names such as m.mtd and read them back through dir.file(), so they rely on
// the tool resolving relative paths against dir.
test_support::RunResult method_build(const std::string& dir, const std::vector<std::string>& args) {
    return test_support::run_with_args(dir, METHOD_BUILD, args);
}

// At 3 keV per channel from 0 keV the model's channels are the generator's
// own expected channels at gain 1 (computed there by another function):
// the K standard holds 100 % K over 4000 s, in whole counts.
TEST(ModelMethod, StandardsAreTheGeneratorsPhysicsForTheCrystal) {
    ScratchDir dir;
    const auto run = method_build(dir.path(), {"--model", "-o", "m.mtd", "--energy", "0,3"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    auto model = std::make_unique<survey::DetectorModel>();
    survey::build_detector_model(survey::NAI_3X3, model.get());
    // The amounts repeat the contents in the method's text (100 % K, 1000 ppm U and Th); change
    // both together, or the scaled counts no longer match.
    const struct {
        const char* file;
        int source;
        double amount;
    } standards[] = {{"m_K.spc", survey::SRC_K, 100.0}, {"m_U.spc", survey::SRC_U, 1000.0},
                     {"m_Th.spc", survey::SRC_TH, 1000.0}};
    for (const auto& s : standards) {
        const test_support::SpectrumCounts got = test_support::read_spectrum_text(read_file(dir.file(s.file)));
        // Live time is in microseconds: 4000 s is 4000000000, which still fits an unsigned 32-bit
        // value. The 4000.0 factor below is the same time in seconds.
        EXPECT_EQ(got.live_us, 4000000000u);
        const std::vector<double> expected = survey::expected_channels(*model, s.source, 1.0);
        // Stops the test before the loop indexes counts that might not be there.
        ASSERT_EQ(got.counts.size(), 1024u);
        for (int c = 0; c < 1024; ++c)
            ASSERT_EQ(static_cast<double>(got.counts[c]), std::round(expected[c] * s.amount * 4000.0))
                << s.file << " channel " << c;
    }
    const std::string method = read_file(dir.file("m.mtd"));
    // rfind with position 0 tests for a prefix, so only the opening of the method is pinned here.
    EXPECT_EQ(method.rfind("model_calibration_NaI_3x3\nK % U ppm Th ppm \n\n100 0 0 0 0 0\n0 1000 0", 0), 0u)
        << method;
    EXPECT_NE(method.find("1#m_local_bg.spc\n"), std::string::npos);
    // 7.5 % at 662 keV, the crystal's default.
    EXPECT_EQ(read_file(dir.file("m.mtd.energy")),
              "# energy scale of the standards of m.mtd: E = offset_kev + kev_per_channel * channel (keV, channels 0 "
              "to 1023)\noffset_kev 0\nkev_per_channel 3\norigin model\nfwhm_662_kev 49.65\n");
}

// --like takes the scale from an SPE file's calibration; --resolution in
// keV or per cent narrows the peaks (a higher K peak channel).
TEST(ModelMethod, ScaleFromASpectrumAndResolutionFromTheCommandLine) {
    ScratchDir dir;
    std::string spe = "$SPEC_ID:\nlike\n$MEAS_TIM:\n10 10\n$DATA:\n0 1023\n";
    // The $DATA header gives first and last channel, 0 and 1023, so 1024 count lines must follow
    // before the next block.
    for (int c = 0; c < 1024; ++c) spe += "1\n";
    spe += "$ENER_FIT:\n-11.43 3.169\n";
    write_file(dir.file("like.spe"), spe);
    ASSERT_EQ(method_build(dir.path(), {"--model", "-o", "a.mtd", "--like", "like.spe"}).exit_status, 0);
    EXPECT_NE(read_file(dir.file("a.mtd.energy")).find("offset_kev -11.43\nkev_per_channel 3.169\n"),
              std::string::npos);
    ASSERT_EQ(method_build(dir.path(), {"--model", "-o", "b.mtd", "--energy", "0,3", "--resolution", "5%"}).exit_status,
              0);
    // 5 % of 662 keV is 33.1 keV, so b and c ask for the same width in two notations and their K
    // standards must match byte for byte.
    ASSERT_EQ(method_build(dir.path(), {"--model", "-o", "c.mtd", "--energy", "0,3", "--resolution", "33.1"}).exit_status,
              0);
    EXPECT_NE(read_file(dir.file("b.mtd.energy")).find("fwhm_662_kev 33.1\n"), std::string::npos);
    EXPECT_EQ(read_file(dir.file("b_K.spc")), read_file(dir.file("c_K.spc")));
    ASSERT_EQ(method_build(dir.path(), {"--model", "-o", "d.mtd", "--energy", "0,3"}).exit_status, 0);
    // At 3 keV per channel, channels 450 to 529 (the end is exclusive) span 1350 to 1587 keV,
    // around the 1460 keV line of K-40 near channel 487.
    const auto peak = [&](const char* file) {
        const test_support::SpectrumCounts s = test_support::read_spectrum_text(read_file(dir.file(file)));
        return *std::max_element(s.counts.begin() + 450, s.counts.begin() + 530);
    };
    // b has 5 % and d the default 7.5 %: the same counts in a narrower peak stand higher.
    EXPECT_GT(peak("b_K.spc"), peak("d_K.spc"));
}

TEST(ModelMethod, WhatCannotBeBuiltIsRefused) {
    // An offset of 3000 keV would put 1460 keV at channel (1460 - 3000) / 3, about -513. No x.spe
    // is created, so the "not both" case also needs the conflict reported ahead of any failure to
    // read that file.
    const struct {
        std::vector<std::string> args;
        const char* says;
    } cases[] = {
        {{"--model", "-o", "m.mtd"}, "--model needs the detector's energy scale"},
        {{"--model", "-o", "m.mtd", "--energy", "0,-3"}, "--energy '0,-3': give OFFSET,KEV_PER_CHANNEL"},
        {{"--model", "-o", "m.mtd", "--energy", "0,3", "--resolution", "wide"}, "--resolution 'wide'"},
        {{"--model", "-o", "m.mtd", "--energy", "3000,3"}, "does not lie inside the 1024 channels"},
        {{"--model", "-o", "m.mtd", "--like", "missing.spe"}, "missing.spe: "},
        {{"--model", "-o", "m.mtd", "--energy", "0,3", "--like", "x.spe"}, "not both"},
    };
    for (const auto& c : cases) {
        // A fresh folder per case keeps one case's output from deciding another's check for m.mtd.
        ScratchDir dir;
        const auto run = method_build(dir.path(), c.args);
        EXPECT_EQ(run.exit_status, 2) << c.says;
        EXPECT_EQ(test_support::line_count(run.err), 1) << run.err;
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_FALSE(test_support::file_exists(dir.file("m.mtd"))) << c.says;
    }
}

}  // namespace
