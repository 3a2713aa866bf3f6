// The method-file reader: trace, echo and the calibration it fills.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "assay/assay.h"
#include "tests/assay/test_support.h"
#include "tests/support/test_support.h"

namespace {

using records::Calibration;
using records::LabelTable;
using records::Spectrum;
using test_support::lines_of;

const std::string ZERO_ROW = "0 0 0 0 0 0\n";
const std::string ZERO_ROIS = "0 0 0 0 0 0 0 0 0 0 0 0\n";

// The items of a method file, each a piece of text; the defaults make a
// well-formed file with three components and no spectra.
struct MethodParts {
    std::string name = "M1\n";
    std::string labels = "U ppm Th ppm K % \n\n";
    std::string activities = "100 0 0 0 0 0\n0 50 0 0 0 0\n0 0 8 0 0 0\n" + ZERO_ROW + ZERO_ROW + ZERO_ROW;
    std::string correction = ZERO_ROW;
    std::string rois = "30 60 0 0 0 0 0 0 0 0 0 0\n" + ZERO_ROIS + ZERO_ROIS + ZERO_ROIS + ZERO_ROIS + ZERO_ROIS;
    std::string limits = "1000 0 1 0 0 0\n0.5 0.5 0.5 0 0 0\n10 20 30 0 0 0\n1 2 3\n";
    std::string background = "0\n";
    std::string standards = "0\n0\n0\n0\n0\n0\n";
    std::string local_background = "0\n";

    std::string text() const {
        return name + labels + activities + correction + rois + limits + background + standards + local_background;
    }
};

// An inline block: times, 1024 channels (first + i), trailer, then the short
// second block.
std::string inline_block(const std::string& live, const std::string& real, int first, const std::string& trailer) {
    std::string text = live + "\n" + real + "\n";
    for (int i = 0; i < records::SPECTRUM_CHANNELS; ++i) text += std::to_string(first + i) + "\n";
    text += trailer + "\n7\n8\n";
    for (int i = 0; i < 256; ++i) text += "1\n";
    return text + "0.9 -1.9 2 3\n";
}

struct Read {
    std::unique_ptr<Calibration> calibration = std::make_unique<Calibration>();
    LabelTable labels{};
    float unit_divisor[records::MAX_COMPONENTS] = {};
    Spectrum local_background{};
    std::string console;
    std::string echo;
    std::string err;
    std::vector<std::string> echo_lines;
};

// Reads `text` as a method file in `dir` (where any `#` files lie).
std::unique_ptr<Read> read_method(const test_support::ScratchDir& dir, const std::string& text,
                                  const std::string& file = "method.mth") {
    test_support::write_file(dir.file(file), text);
    auto r = std::make_unique<Read>();
    assay_test::CollectedWarnings warnings;
    bool opened = false;
    EXPECT_EQ(assay::read_calibration_text(dir.file(file), r->calibration.get(), &r->labels, r->unit_divisor,
                                           &r->local_background, &r->console, &r->echo, &warnings.channel, &opened),
              1);
    EXPECT_TRUE(opened);
    r->err = warnings.text();
    // Every echo line ends in CR LF.
    std::size_t begin = 0;
    while (begin < r->echo.size()) {
        const std::size_t end = r->echo.find("\r\n", begin);
        EXPECT_NE(end, std::string::npos) << "echo ends without CR LF";
        if (end == std::string::npos) break;
        r->echo_lines.push_back(r->echo.substr(begin, end - begin));
        begin = end + 2;
    }
    return r;
}

// Echo lines before the first spectrum flag: name, 12 label lines, 36
// activities, 6 corrections, 72 region limits, 18 limits, 3 integers.
constexpr std::size_t ECHO_HEAD = 1 + 12 + 36 + 6 + 72 + 18 + 3;
// Echo of one spectrum read: 2 times, 1024 channels, trailer, 2 + 256 + 1.
constexpr std::size_t ECHO_SPECTRUM = 2 + 1024 + 1 + 2 + 256 + 1;

TEST(AssayMethodFile, LabelListLayouts) {
    const struct {
        const char* labels;
        int count;
        bool count_line;
        const char* last_name;
        const char* last_unit;
    } cases[] = {
        {"U ppm Th ppm K % \n\n", 3, true, "K", "%"},            // unit, blank, line break, empty line
        {"U ppm Th ppm K %\n\n\n", 3, true, "K", "%"},           // unit, line break, two empty lines
        {"U ppm Th ppm K %\n\n \n", 3, true, "K", "%"},          // unit, line break, empty line, a blank
        {"U ppm Th ppm K % \n \n", 3, true, "K", "%"},           // unit, blank, line break, line with a blank
        {"U ppm\nTh ppm\nK %\n\n\n", 3, true, "K", "%"},         // pairs go on over lines
        {"U ppm Th ppm K % \r\n\r\n", 3, true, "K", "%"},        // CR LF counts as one line break
        {"U ppm Th ppm K %\r\n\r\n\r\n", 3, true, "K", "%"},
        {"a b c d e f g h i j k l\n\n\n", 6, true, "k", "l"},    // six pairs that end cleanly
        {"a b c d e f g h i j k l 100 ", 6, false, "k", "l"},    // the list stops at six pairs
    };
    test_support::ScratchDir dir;
    for (const auto& c : cases) {
        MethodParts parts;
        parts.labels = c.labels;
        if (!c.count_line) parts.activities = "0 0 0 0 0\n0 50 0 0 0 0\n0 0 8 0 0 0\n" + ZERO_ROW + ZERO_ROW + ZERO_ROW;
        auto r = read_method(dir, parts.text());
        EXPECT_EQ(r->labels.label_count, c.count) << c.labels;
        EXPECT_EQ(r->calibration->component_count, c.count) << c.labels;
        EXPECT_STREQ(r->labels.label[c.count - 1].name, c.last_name) << c.labels;
        EXPECT_STREQ(r->labels.label[c.count - 1].unit, c.last_unit) << c.labels;
        const std::string count_line = "components total " + std::to_string(c.count) + "\n";
        EXPECT_EQ(r->console.find(count_line) != std::string::npos, c.count_line) << c.labels;
        // The items after the list are read in place: nothing shifted.
        EXPECT_EQ(r->calibration->component[0].standard_activity[0], 100.0f) << c.labels;
        EXPECT_EQ(r->calibration->component[1].standard_activity[1], 50.0f) << c.labels;
        EXPECT_EQ(r->unit_divisor[0], 1000.0f) << c.labels;
        EXPECT_EQ(r->err, "") << c.labels;
        ASSERT_EQ(r->echo_lines.size(), ECHO_HEAD + 8) << c.labels;
        for (int slot = 0; slot < records::MAX_COMPONENTS; ++slot) {
            const std::string name = slot < c.count ? r->labels.label[slot].name : "";
            const std::string unit = slot < c.count ? r->labels.label[slot].unit : "";
            EXPECT_EQ(r->echo_lines[1 + 2 * slot], name) << c.labels;
            EXPECT_EQ(r->echo_lines[2 + 2 * slot], unit) << c.labels;
        }
    }
}

TEST(AssayMethodFile, TraceOfAWellFormedFile) {
    test_support::ScratchDir dir;
    MethodParts parts;
    parts.labels = "U ppm K % \n\n";
    parts.activities = "2.0 0 0 0 0 0\n0 5 0 0 0 0\n" + ZERO_ROW + ZERO_ROW + ZERO_ROW + ZERO_ROW;
    parts.correction = "-3.0 0.5 0 0 0 0\n";
    auto r = read_method(dir, parts.text());
    const std::vector<std::string> expected = {
        "M1",
        "U ppm",
        "K %",
        "components total 2",
        "2.000000 0.000000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 5.000000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.000000 0.000000 0.000000 0.000000 0.000000",
        "-3.000000 0.500000 0.000000 0.000000 0.000000 0.000000",
        "Stripped standards activities",
        "0.000000 0.500000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 5.500000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.500000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.500000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.500000 0.000000 0.000000 0.000000 0.000000",
        "0.000000 0.500000 0.000000 0.000000 0.000000 0.000000",
        "BG spectrum not present",
        "Calibration spectrum not present",
        "Calibration spectrum not present",
        "Calibration spectrum not present",
        "Calibration spectrum not present",
        "Calibration spectrum not present",
        "Calibration spectrum not present",
        "Local BG spectrum not present",
    };
    EXPECT_EQ(lines_of(r->console), expected);
    // The echo holds the values as read, before the correction.
    EXPECT_EQ(r->echo_lines[13], "2.000000");
    EXPECT_EQ(r->echo_lines[49], "-3.000000");
    EXPECT_EQ(r->calibration->component[0].standard_activity[0], 0.0f);
    for (const records::Component& component : r->calibration->component)
        EXPECT_EQ(component.standard_weight, 1.0f);
    // The limits and the divisors, then the three integers.
    EXPECT_EQ(r->calibration->detection_limit[2], 0.5f);
    EXPECT_EQ(r->calibration->activity_limit[1], 20.0f);
    EXPECT_EQ(r->echo_lines[ECHO_HEAD - 3], "1");
    EXPECT_EQ(r->echo_lines[ECHO_HEAD - 1], "3");
}

TEST(AssayMethodFile, CorrectionNeverGoesBelowZeroButKeepsNotANumber) {
    test_support::ScratchDir dir;
    MethodParts parts;
    parts.activities = "nan 1 0 0 0 0\n" + ZERO_ROW + ZERO_ROW + ZERO_ROW + ZERO_ROW + ZERO_ROW;
    parts.correction = "-3 -1.5 0 0 0 0\n";
    auto r = read_method(dir, parts.text());
    EXPECT_TRUE(std::isnan(r->calibration->component[0].standard_activity[0]));
    EXPECT_EQ(r->calibration->component[0].standard_activity[1], 0.0f);
    EXPECT_EQ(r->calibration->component[1].standard_activity[0], 0.0f);
}

TEST(AssayMethodFile, ARowStopsAtItsFirstValueThatIsNoNumber) {
    // Each row of six is one scan: the lone "-" ends slot 0's row (its sign
    // consumed), and slot 1's row starts at the 2. Everything after stays in
    // step.
    test_support::ScratchDir dir;
    MethodParts parts;
    parts.activities = "1 - 2 3 4 5 6 7\n" + ZERO_ROW + ZERO_ROW + ZERO_ROW + ZERO_ROW;
    auto r = read_method(dir, parts.text());
    const float slot0[] = {1, 0, 0, 0, 0, 0};
    const float slot1[] = {2, 3, 4, 5, 6, 7};
    for (int j = 0; j < records::MAX_COMPONENTS; ++j) {
        EXPECT_EQ(r->calibration->component[0].standard_activity[j], slot0[j]) << j;
        EXPECT_EQ(r->calibration->component[1].standard_activity[j], slot1[j]) << j;
    }
    EXPECT_EQ(r->calibration->component[0].roi_list.roi[0].end, 20);
    EXPECT_EQ(r->calibration->activity_limit[2], 30.0f);
    EXPECT_NE(r->err.find("method.mth"), std::string::npos) << r->err;
}

TEST(AssayMethodFile, RegionsOfInterest) {
    const struct {
        const char* limits;
        int count;
        records::Roi first;
        records::Roi third;
    } cases[] = {
        {"10 20 0 0 30 40 0 0 0 0 0 0", 1, {3, 6}, {30, 40}},   // pairs after 0 0 stay as read
        {"0 5 0 0 0 0 0 0 0 0 0 0", 1, {0, 1}, {0, 0}},         // 0 5 is a region
        {"-4 -7 9 11 12 14 0 0 0 0 0 0", 3, {-1, -2}, {4, 4}},  // division truncates toward zero
        {"0 0 10 20 0 0 0 0 0 0 0 0", 0, {0, 0}, {0, 0}},       // nothing before the first 0 0 pair
        {"3 6 6 9 9 12 12 15 15 18 3000 3075", 6, {1, 2}, {3, 4}},
    };
    test_support::ScratchDir dir;
    for (const auto& c : cases) {
        MethodParts parts;
        parts.rois = std::string(c.limits) + "\n" + ZERO_ROIS + ZERO_ROIS + ZERO_ROIS + ZERO_ROIS + ZERO_ROIS;
        auto r = read_method(dir, parts.text());
        const records::RoiList& list = r->calibration->component[0].roi_list;
        EXPECT_EQ(list.count, c.count) << c.limits;
        EXPECT_EQ(list.roi[0].start, c.first.start) << c.limits;
        EXPECT_EQ(list.roi[0].end, c.first.end) << c.limits;
        EXPECT_EQ(list.roi[2].start, c.third.start) << c.limits;
        EXPECT_EQ(list.roi[2].end, c.third.end) << c.limits;
        for (int i = records::MAX_COMPONENTS; i < records::ROI_LIST_CAPACITY; ++i) EXPECT_EQ(list.roi[i].end, 0);
        // The echo shows the limits as read.
        std::istringstream limits(c.limits);
        for (std::size_t i = 0; i < 12; ++i) {
            std::string word;
            limits >> word;
            EXPECT_EQ(r->echo_lines[1 + 12 + 36 + 6 + i], word) << c.limits;
        }
        EXPECT_EQ(r->err, "") << c.limits;
    }
}

TEST(AssayMethodFile, SpectrumEntries) {
    test_support::ScratchDir dir;
    std::string bg = "3000000\n3000000\n";
    for (int i = 0; i < records::SPECTRUM_CHANNELS; ++i) bg += std::to_string(2 * i) + "\n";
    bg += "0.000000\n0.000000\n0.000000\n0.000000";
    test_support::write_file(dir.file("bg.spc"), bg);
    test_support::write_file(dir.file("std.spc"), bg);

    MethodParts parts;
    parts.background = "1#" + dir.file("bg.spc") + "\n";
    parts.standards = "1\n" + inline_block("7200000000", "7300000000", 5, "-2.7 0 0 1.9") +
                      "1 #" + dir.file("std.spc") + "\n0\n1#missing.spc\n0\n0\n";
    parts.local_background = "1\t" + inline_block("1999999", "60000000", 1, "0 0 0 0");
    auto r = read_method(dir, parts.text());
    const Calibration& cal = *r->calibration;

    // The background file, in whole seconds, copied into every slot.
    for (const records::Component& component : cal.component) {
        EXPECT_EQ(component.background.live_time, 3u);
        EXPECT_EQ(component.background.channel[1023], 2046);
    }
    // The inline standard; the second block is not kept.
    EXPECT_EQ(cal.component[0].standard.live_time, 7200u);
    EXPECT_EQ(cal.component[0].standard.real_time, 7300u);
    EXPECT_EQ(cal.component[0].standard.channel[0], 5);
    EXPECT_EQ(cal.component[0].standard.channel[1023], 1028);
    // "1 #std.spc" is an inline block that cannot be read: it and all that
    // follows stay zero, with one warning.
    EXPECT_EQ(cal.component[1].standard.live_time, 0u);
    EXPECT_EQ(cal.component[1].standard.channel[0], 0);
    EXPECT_EQ(r->local_background.live_time, 0u);
    EXPECT_NE(r->err.find("ends early or holds a value that is not a number"), std::string::npos) << r->err;
    EXPECT_EQ(std::count(r->err.begin(), r->err.end(), '\n'), 1) << r->err;

    const std::vector<std::string> console = lines_of(r->console);
    const std::vector<std::string> tail(console.end() - 8, console.end());
    const std::vector<std::string> expected = {
        dir.file("bg.spc"), "Reading from method file", "Reading from method file", "Calibration spectrum not present",
        "Calibration spectrum not present", "Calibration spectrum not present", "Calibration spectrum not present",
        "Local BG spectrum not present",
    };
    EXPECT_EQ(tail, expected);

    // Echo: the background file's times as they stand, its empty second block.
    const std::vector<std::string>& e = r->echo_lines;
    ASSERT_GE(e.size(), ECHO_HEAD + 2 * (1 + ECHO_SPECTRUM));
    std::size_t at = ECHO_HEAD;
    EXPECT_EQ(e[at], "1");
    EXPECT_EQ(e[at + 1], "3000000");
    EXPECT_EQ(e[at + 1 + 2 + 1023], "2046");
    EXPECT_EQ(e[at + 1 + 1026], "0 0 0 0");
    EXPECT_EQ(e[at + 1 + 1027], "0");
    EXPECT_EQ(e[at + 1 + ECHO_SPECTRUM - 1], "0 0 0 0");
    // The inline standard: its times, its trailer truncated, its second block.
    at += 1 + ECHO_SPECTRUM;
    EXPECT_EQ(e[at], "1");
    EXPECT_EQ(e[at + 1], "7200000000");
    EXPECT_EQ(e[at + 1 + 1026], "-2 0 0 1");
    EXPECT_EQ(e[at + 1 + 1027], "7");
    EXPECT_EQ(e[at + 1 + 1029], "1");
    EXPECT_EQ(e[at + 1 + ECHO_SPECTRUM - 1], "0 -1 2 3");
}

TEST(AssayMethodFile, MissingSpectrumFileAndAbsentEntries) {
    test_support::ScratchDir dir;
    MethodParts parts;
    parts.background = "1#no_bg.spc\n";
    parts.standards = "0\n1#no_std.spc\n0\n0\n0\n0\n";
    parts.local_background = "1\n" + inline_block("3600000000", "3601000000", 1, "0 0 0 0");
    auto r = read_method(dir, parts.text());
    const std::vector<std::string> console = lines_of(r->console);
    const std::vector<std::string> tail(console.end() - 12, console.end());
    const std::vector<std::string> expected = {
        "no_bg.spc", "Spectrum file damaged", "Calibration spectrum not present", "no_std.spc",
        "Spectrum file damaged", "Calibration spectrum not present", "Calibration spectrum not present",
        "Calibration spectrum not present", "Calibration spectrum not present", "Reading from method file",
    };
    EXPECT_EQ(std::vector<std::string>(tail.begin() + 2, tail.end()), expected);
    // A file that cannot be opened echoes its flag alone; absent entries their 0.
    const std::vector<std::string>& e = r->echo_lines;
    ASSERT_EQ(e.size(), ECHO_HEAD + 7 + 1 + ECHO_SPECTRUM);
    const std::vector<std::string> flags(e.begin() + ECHO_HEAD, e.begin() + ECHO_HEAD + 8);
    EXPECT_EQ(flags, (std::vector<std::string>{"1", "0", "1", "0", "0", "0", "0", "1"}));
    EXPECT_EQ(r->local_background.live_time, 3600u);
    EXPECT_EQ(r->calibration->component[3].background.live_time, 0u);
    // One warning for each file that cannot be opened, naming it and its role.
    const std::vector<std::string> warnings = lines_of(r->err);
    ASSERT_EQ(warnings.size(), 2u) << r->err;
    EXPECT_EQ(warnings[0].rfind("corvane: no_bg.spc: cannot open the background spectrum", 0), 0u) << warnings[0];
    EXPECT_EQ(warnings[1].rfind("corvane: no_std.spc: cannot open the standard spectrum", 0), 0u) << warnings[1];
}

// The reading alone (no trace, no echo asked for) fills the same records
// with the same warnings: a damaged file, a missing one and inline blocks.
TEST(AssayMethodFile, ReadingWithoutTraceOrEchoFillsTheSameRecords) {
    test_support::ScratchDir dir;
    test_support::write_file(dir.file("short.spc"), "5000000 6000000 1 2 3");
    MethodParts parts;
    parts.labels = "U ppm Th_longer_than_nine ppm K % \n\n";
    parts.background = "1#short.spc\n";
    parts.standards = "1\n" + inline_block("1000000000", "1001000000", 4, "1 2 3 4") + "1#no_std.spc\n0\n0\n0\n0\n";
    parts.local_background = "1\n" + inline_block("3600000000", "3601000000", 1, "0 0 0 0").substr(0, 900);
    const auto full = read_method(dir, parts.text());
    ASSERT_FALSE(full->echo.empty());

    auto bare = std::make_unique<Read>();
    assay_test::CollectedWarnings warnings;
    bool opened = false;
    assay::read_calibration_text(dir.file("method.mth"), bare->calibration.get(), &bare->labels, bare->unit_divisor,
                                 &bare->local_background, nullptr, nullptr, &warnings.channel, &opened);
    EXPECT_TRUE(opened);
    EXPECT_EQ(warnings.text(), full->err);
    EXPECT_EQ(lines_of(full->err).size(), 4u) << full->err;  // cut label, short file, missing file, early end
    EXPECT_EQ(0, std::memcmp(bare->calibration.get(), full->calibration.get(), sizeof(Calibration)));
    EXPECT_EQ(0, std::memcmp(&bare->labels, &full->labels, sizeof(LabelTable)));
    EXPECT_EQ(0, std::memcmp(bare->unit_divisor, full->unit_divisor, sizeof bare->unit_divisor));
    EXPECT_EQ(0, std::memcmp(&bare->local_background, &full->local_background, sizeof(Spectrum)));
}

TEST(AssayMethodFile, LongWordsWork) {
    test_support::ScratchDir dir;
    MethodParts parts;
    const std::string long_name(300, 'm');
    const std::string long_path = std::string(200, 'p') + ".spc";
    parts.name = long_name + "\n";
    parts.labels = "Uranium238 ppm_of_rock K % \n\n";
    parts.background = "1#" + long_path + "\n";
    auto r = read_method(dir, parts.text());
    EXPECT_EQ(lines_of(r->console)[0], long_name);
    EXPECT_EQ(r->echo_lines[0], long_name);
    EXPECT_STREQ(r->labels.label[0].name, "Uranium23");
    EXPECT_STREQ(r->labels.label[0].unit, "ppm_of_ro");
    EXPECT_EQ(lines_of(r->console)[1], "Uranium23 ppm_of_ro");
    EXPECT_NE(r->err.find("'Uranium238'"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find("'ppm_of_rock'"), std::string::npos) << r->err;
    EXPECT_NE(r->console.find(long_path + "\nSpectrum file damaged\n"), std::string::npos);
}

TEST(AssayMethodFile, MissingOrEmptyMethodFile) {
    test_support::ScratchDir dir;
    {
        auto r = std::make_unique<Read>();
        assay_test::CollectedWarnings warnings;
        bool opened = true;
        EXPECT_EQ(assay::read_calibration_text(dir.file("none.mth"), r->calibration.get(), &r->labels,
                                               r->unit_divisor, &r->local_background, &r->console, &r->echo,
                                               &warnings.channel, &opened),
                  1);
        // The caller, told so, decides what a missing method file means.
        EXPECT_FALSE(opened);
        EXPECT_EQ(r->console, "");
        EXPECT_EQ(r->echo, "");
        EXPECT_EQ(r->calibration->component_count, 0);
        EXPECT_EQ(r->calibration->component[0].standard_weight, 0.0f);
        EXPECT_TRUE(warnings.list.empty());
    }
    {
        // An end of file inside the label list ends it only at six pairs.
        auto r = read_method(dir, "M U ppm");
        EXPECT_EQ(r->labels.label_count, 6);
        EXPECT_STREQ(r->labels.label[0].name, "U");
        EXPECT_STREQ(r->labels.label[1].name, "");
        EXPECT_EQ(r->console.find("components total"), std::string::npos);
        EXPECT_EQ(r->echo_lines.size(), ECHO_HEAD + 8);
        EXPECT_NE(r->err.find("ends early"), std::string::npos);
    }
}

}  // namespace
