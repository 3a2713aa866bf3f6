// The convertor's run on small constructed surveys: sums, left-out
// measurements, damaged files, the radius word, errors that touch no output.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "tests/convertor/spectra.h"
#include "tests/support/test_support.h"

namespace {

using test_support::channels_of;
using convertor_test::spectrum_text;
using test_support::file_exists;
using test_support::line_count;
using test_support::make_dir;
using test_support::read_file;
using test_support::run_in;
using test_support::ScratchDir;
using test_support::write_file;

// Runs the convertor program in scratch survey folders and compares its exit status, its output
// streams and the files it writes with exact expectations. A test builds a SurveyDir, which writes
// the configuration and the two detector folders, adds detector files and any obstacles or earlier
// outputs, calls run, and reads the results back from the same folder. Everything must therefore
// be in place before run. A completed run exits with 1 and a refused one with 2, so 1 is the
// success value here. Positions are given in the det1 files.
const std::string SEPARATOR(84, '-');
const std::string BANNER = "Tesmoconvertor_v2 ver. C0.3 \n";

// A survey folder: conv_config.txt, det1 and det2.
struct SurveyDir {
    ScratchDir dir;
    // The default line holds the method name and a radius in metres. 120 lies just above the
    // 111.19 m between two positions on the equator that are 0.001 degree of longitude apart, the
    // pair many tests use.
    explicit SurveyDir(const std::string& conv_config = "method.mtd 120\n") {
        make_dir(dir.file("det1"));
        make_dir(dir.file("det2"));
        write_file(dir.file("conv_config.txt"), conv_config);
    }
    void det(int detector, const std::string& name, const std::string& text) const {
        write_file(dir.file("det" + std::to_string(detector) + "/" + name), text);
    }
    test_support::RunResult run() const { return run_in(dir.path(), CONVERTOR_BIN); }
    std::string read(const std::string& name) const { return read_file(dir.file(name)); }
};

TEST(ConvertorRun, SumsDetectorsAndNeighbours) {
    SurveyDir s;
    s.det(1, "m1", spectrum_text(channels_of([](int) { return 1; }), "0 0 10"));
    s.det(2, "m1", spectrum_text(channels_of([](int k) { return k; })));
    s.det(1, "m2", spectrum_text(channels_of([](int) { return 100; }), "0 0.001 20"));
    s.det(2, "m2", spectrum_text(channels_of([](int) { return 2; })));
    // Far from the other two, so m3 has no neighbour and shows what a measurement gives alone.
    s.det(1, "m3", spectrum_text(channels_of([](int) { return 7; }), "50.1 14.4 230"));
    s.det(2, "m3", spectrum_text(channels_of([](int) { return 3; })));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    // The time of the run can't be predicted, so just the start of that line is checked; 10 is the
    // length of the text "Time NOW: ".
    EXPECT_EQ(r.out.substr(0, BANNER.size() + 10), BANNER + "Time NOW: ");
    // Each block lists the accepted neighbours with their index and distance in km, then the
    // measurement's own name with the number of measurements summed, itself included: m1 with one
    // neighbour prints 2, m3 prints 1.
    EXPECT_EQ(test_support::without_time_line(r.out),
              BANNER + "m2 P 1 D 0.111190\nm1 2\n" + SEPARATOR + "\nm1 P 0 D 0.111190\nm2 2\n" + SEPARATOR +
                  "\nm3 1\n" + SEPARATOR + "\n");
    // The order of coordinates changes on the way: a position line gives latitude before
    // longitude, while config.txt lists longitude first, so 50.1 14.4 of m3 comes out as 14.4
    // 50.1.
    EXPECT_EQ(s.read("config.txt"),
              "method.mtd\n"
              "*sum/m1  0.0000000  0.0000000 10.0000000\n"
              "*sum/m2  0.0010000  0.0000000 20.0000000\n"
              "*sum/m3 14.4000000 50.1000000 230.0000000\n");
    // m1 and m2 each hold both measurements, m3 its own two detectors
    const auto pair12 = channels_of<uint32_t>([](int k) { return static_cast<uint32_t>(1 + k + 100 + 2); });
    // Four detector files at one second each make 4000000 microseconds. Channel 10, for example,
    // holds 1 + 10 from m1 and 100 + 2 from m2, which is 113.
    EXPECT_EQ(s.read("sum/m1"), test_support::spectrum_text(4000000, 4000000, pair12));
    EXPECT_EQ(s.read("sum/m2"), test_support::spectrum_text(4000000, 4000000, pair12));
    EXPECT_EQ(s.read("sum/m3"), test_support::spectrum_text(2000000, 2000000, channels_of<uint32_t>([](int) { return 10u; })));
    // the totals hold every measurement once, neighbours not again
    EXPECT_EQ(s.read("det1_tot.spc"), test_support::spectrum_text(3000000, 3000000, channels_of<uint32_t>([](int) { return 108u; })));
    // Channel k gets k from m1, 2 from m2 and 3 from m3. Three files make three seconds, although
    // m1 and m2 also went into each other's sums.
    EXPECT_EQ(s.read("det2_tot.spc"),
              test_support::spectrum_text(3000000, 3000000, channels_of<uint32_t>([](int k) { return static_cast<uint32_t>(k + 5); })));
}

TEST(ConvertorRun, SkipsAndLeavesOutMeasurements) {
    SurveyDir s;
    const auto ones = channels_of([](int) { return 1; });
    // Names that begin with "._" are passed over without a warning, while .hidden, with a plain
    // leading dot, is a measurement like the others.
    s.det(1, "._x", "not a spectrum");
    for (const char* name : {".hidden", "B", "a", "b", "c", "\xc3\xa9"}) {
        const std::string n = name;
        // b lies halfway between a and c, about 56 m from each, so it would show up as a neighbour
        // of both if it were not left out. The three names at 5 5 5 share one position and must
        // not be counted as each other's neighbours.
        const std::string position = n == "a" ? "0 0 0" : n == "b" ? "0 0.0005 0" : n == "c" ? "0 0.001 0" : "5 5 5";
        s.det(1, n, spectrum_text(ones, position));
        if (n != "b") s.det(2, n, spectrum_text(ones));  // b has no det2 file
    }
    make_dir(s.dir.file("det1/sub"));  // a folder among the measurements
    make_dir(s.dir.file("det2/sub"));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    // byte order (the UTF-8 name last); b and sub are not in the tables, so c
    // has index 3
    EXPECT_EQ(test_support::without_time_line(r.out),
              BANNER + ".hidden 1\n" + SEPARATOR + "\nB 1\n" + SEPARATOR + "\nc P 3 D 0.111190\na 2\n" + SEPARATOR +
                  "\na P 2 D 0.111190\nc 2\n" + SEPARATOR + "\n\xc3\xa9 1\n" + SEPARATOR + "\n");
    EXPECT_EQ(s.read("config.txt"),
              "method.mtd\n"
              "*sum/.hidden  5.0000000  5.0000000  5.0000000\n"
              "*sum/B  5.0000000  5.0000000  5.0000000\n"
              "*sum/a  0.0000000  0.0000000  0.0000000\n"
              "*sum/c  0.0010000  0.0000000  0.0000000\n"
              "*sum/\xc3\xa9  5.0000000  5.0000000  5.0000000\n");
    // One warning is for b and one for sub, which is named once although it stands in both
    // detector folders. The skipped ._x gets none.
    EXPECT_EQ(line_count(r.err), 2) << r.err;
    EXPECT_NE(r.err.find("det2/b"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("det1/sub"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(s.dir.file("sum/b")));
    EXPECT_FALSE(file_exists(s.dir.file("sum/sub")));
    EXPECT_FALSE(file_exists(s.dir.file("sum/._x")));
    EXPECT_EQ(s.read("sum/a"), test_support::spectrum_text(4000000, 4000000, channels_of<uint32_t>([](int) { return 4u; })));
    // Five measurements remain: .hidden, B, a, c and the UTF-8 name. The det1 file of b is
    // complete, yet none of its counts may reach the total once the measurement is left out.
    EXPECT_EQ(s.read("det1_tot.spc"), test_support::spectrum_text(5000000, 5000000, channels_of<uint32_t>([](int) { return 5u; })));
}

TEST(ConvertorRun, DamagedFileReadsMissingValuesAsZero) {
    SurveyDir s;
    s.det(1, "a", spectrum_text(channels_of([](int) { return 5; }), "1 2 3"));
    // Two times and three counts, then the file ends: channels 3 to 1023 are missing.
    s.det(2, "a", "1000000 1000000 7 7 7");
    // a full file read before must not lend its counts to the short one
    s.det(1, "0", spectrum_text(channels_of([](int) { return 9; }), "4 4 4"));
    // The name 0 sorts before a, so this full measurement comes first in the run. Its 9s would
    // appear in the sum of a if a buffer were reused without clearing.
    s.det(2, "0", spectrum_text(channels_of([](int) { return 9; })));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("det2/a"), std::string::npos) << r.err;
    // Channels 0 to 2 hold 5 + 7 = 12, the rest 5 + 0. The short file still counts as a full
    // second.
    EXPECT_EQ(s.read("sum/a"),
              test_support::spectrum_text(2000000, 2000000, channels_of<uint32_t>([](int k) { return k < 3 ? 12u : 5u; })));
}

TEST(ConvertorRun, LoneSignLosesOneChannelOnly) {
    // A lone "-" for channel 5 of m1's det1 file: that channel reads as 0,
    // the counts after it and the position line stay where they are, so m1
    // keeps its position and its neighbour m2.
    SurveyDir s;
    // 777 occurs in no other channel, so the search below finds channel 5 and nothing else.
    std::string damaged = spectrum_text(channels_of([](int k) { return k == 5 ? 777 : 1; }), "0 0 10");
    // The newlines on both sides make the match a whole line, and putting them back keeps the
    // number of lines, so each later value stays on its own line. If the text were not found,
    // replace would throw instead of leaving the file undamaged.
    damaged.replace(damaged.find("\n777\n"), 5, "\n-\n");
    s.det(1, "m1", damaged);
    s.det(2, "m1", spectrum_text(channels_of([](int) { return 0; })));
    s.det(1, "m2", spectrum_text(channels_of([](int) { return 100; }), "0 0.001 20"));
    s.det(2, "m2", spectrum_text(channels_of([](int) { return 0; })));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("det1/m1"), std::string::npos) << r.err;
    EXPECT_EQ(s.read("config.txt"),
              "method.mtd\n"
              "*sum/m1  0.0000000  0.0000000 10.0000000\n"
              "*sum/m2  0.0010000  0.0000000 20.0000000\n");
    // Channel 5 loses the single count of m1 and keeps the 100 of m2. Both sums contain the
    // damaged file, so both show the same hole.
    const auto with_hole = channels_of<uint32_t>([](int k) { return k == 5 ? 100u : 101u; });
    EXPECT_EQ(s.read("sum/m1"), test_support::spectrum_text(4000000, 4000000, with_hole));
    EXPECT_EQ(s.read("sum/m2"), test_support::spectrum_text(4000000, 4000000, with_hole));
}

TEST(ConvertorRun, RadiusWordReadAsTheLibraryReadsIt) {
    // m1 and m2 are 111.19 m apart: neighbours when the radius reaches that.
    const struct {
        const char* radius;
        bool neighbours;
        const char* warning;  // the word a warning names, or ""
    } cases[] = {
        {"120", true, ""},       {"1.2e2", true, ""},       {"120e", true, ""},
        {"0x", false, "\"0x\""}, {"infinit", false, "\"infinit\""}, {"infinity", true, ""},
        {"nan(1)", false, ""},   {"-", false, "\"-\""},    {"0x7Dp0", true, ""},
    };
    // 1.2e2 is 120, 120e is read as 120 with the loose e ignored, and 0x7Dp0 is hexadecimal for
    // 125, so all three reach 111.19 m. nan(1) is a valid number word and raises no warning, but
    // no distance compares as within a NaN radius. Words that hold no number are warned about and
    // give no neighbours, yet the run still completes.
    for (const auto& c : cases) {
        SurveyDir s(std::string("method.mtd ") + c.radius + "\n");
        s.det(1, "m1", spectrum_text(channels_of([](int) { return 1; }), "0 0 10"));
        s.det(2, "m1", spectrum_text(channels_of([](int) { return 1; })));
        s.det(1, "m2", spectrum_text(channels_of([](int) { return 1; }), "0 0.001 20"));
        s.det(2, "m2", spectrum_text(channels_of([](int) { return 1; })));
        const auto r = s.run();
        EXPECT_EQ(r.exit_status, 1) << c.radius;
        // m2 is second in byte order, hence index 1. The whole line is searched for, because the
        // name m2 is printed in either case.
        EXPECT_EQ(r.out.find("m2 P 1 D 0.111190") != std::string::npos, c.neighbours) << c.radius << r.out;
        if (*c.warning == '\0') {
            EXPECT_EQ(r.err, "") << c.radius;
        } else {
            EXPECT_EQ(line_count(r.err), 1) << c.radius << r.err;
            EXPECT_NE(r.err.find(c.warning), std::string::npos) << c.radius << r.err;
        }
    }
}

// The entries of a folder whose names a run writes aside: ".<name>.new-..."
std::vector<std::string> aside_entries(const std::string& dir) {
    std::vector<std::string> found;
    // Lists the folder itself and does not descend into subfolders such as sum.
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".new-") != std::string::npos) found.push_back(name);
    }
    return found;
}

// The outputs of an earlier run, planted where `taken` does not stand.
const char* const EARLIER[][2] = {{"config.txt", "earlier run list"},
                                  {"det1_tot.spc", "earlier det1 total"},
                                  {"det2_tot.spc", "earlier det2 total"},
                                  {"sum/a", "earlier sum"}};

TEST(ConvertorRun, ErrorsStopWithStatusTwoAndTouchNoOutput) {
    const struct {
        const char* what;
        // A std::string and not a C string, because one case starts with a NUL byte and needs its
        // length given explicitly.
        std::string conv_config;  // empty: no such file
        const char* folder;       // an output path taken by a folder
        const char* plain_file;   // a folder path taken by a plain file
        const char* named;
    } cases[] = {
        {"no conv_config.txt", "", nullptr, nullptr, "conv_config.txt"},
        {"conv_config.txt without a word", " \n\t\n", nullptr, nullptr, "conv_config.txt"},
        {"conv_config.txt is a folder", "", "conv_config.txt", nullptr, "conv_config.txt"},
        {"method name begins with a NUL byte", std::string("\0m.mtd 1", 8), nullptr, nullptr, "conv_config.txt"},
        {"config.txt is a folder", "m 1", "config.txt", nullptr, "config.txt"},
        {"det2_tot.spc is a folder", "m 1", "det2_tot.spc", nullptr, "det2_tot.spc"},
        {"sum is a plain file", "m 1", nullptr, "sum", "sum"},
        {"a sum file's name is taken by a folder", "m 1", "sum/a/inner", nullptr, "sum/a"},
    };
    for (const auto& c : cases) {
        SurveyDir s(c.conv_config);
        // The constructor writes the file even for an empty text, so it has to be removed here,
        // both to make it absent and to free its name for the case that puts a folder there.
        if (c.conv_config.empty()) std::remove(s.dir.file("conv_config.txt").c_str());
        // For sum/a/inner this also makes sum/a a folder that is not empty, standing where the sum
        // file of measurement a belongs.
        if (c.folder) make_dir(s.dir.file(c.folder));
        if (c.plain_file) write_file(s.dir.file(c.plain_file), "x");
        const std::string taken = c.folder ? c.folder : c.plain_file ? c.plain_file : "";
        std::vector<std::pair<std::string, std::string>> planted;
        for (const auto& e : EARLIER) {
            const std::string name = e[0];
            // rfind with position 0 tests whether a string starts with another. The first half
            // skips a planted file whose own name is blocked, as sum/a is by sum/a/inner; the
            // second skips one that would lie below the blocked path, as sum/a does when sum is a
            // plain file.
            if (!taken.empty() && (taken.rfind(name, 0) == 0 || name.rfind(taken + "/", 0) == 0)) continue;
            make_dir(std::filesystem::path(s.dir.file(name)).parent_path());
            write_file(s.dir.file(name), e[1]);
            planted.emplace_back(name, e[1]);
        }
        // A complete measurement is present in every case, so the refusal can come from the
        // configuration or the obstacle alone, and a run that went on would have something to
        // write over the planted files.
        s.det(1, "a", spectrum_text(channels_of([](int) { return 1; })));
        s.det(2, "a", spectrum_text(channels_of([](int) { return 1; })));
        const auto r = s.run();
        EXPECT_EQ(r.exit_status, 2) << c.what;
        EXPECT_EQ(line_count(r.err), 1) << c.what << ": " << r.err;
        // The blank before and the colon after make the name exact: without the blank, config.txt
        // would also match a message about conv_config.txt, and without the colon, sum would match
        // one about sum/a.
        EXPECT_NE(r.err.find(std::string(" ") + c.named + ":"), std::string::npos) << c.what << ": " << r.err;
        // A refused run must leave the earlier results byte for byte, even when the obstacle
        // concerns just one of several outputs. The next check makes sure that no file written
        // aside is left behind.
        for (const auto& [name, content] : planted) EXPECT_EQ(s.read(name), content) << c.what << ": " << name;
        EXPECT_EQ(aside_entries(s.dir.path()), std::vector<std::string>{}) << c.what;
    }
}

// The method name is the C string up to a NUL byte; the radius follows the
// whole word.
TEST(ConvertorRun, MethodNameEndsAtANulByte) {
    // The explicit length keeps the bytes behind the NUL, which a conversion from a plain C string
    // would drop. The file thus really holds "rest" inside the first word, and config.txt must not
    // show it.
    SurveyDir s(std::string("survey.mtd\0rest 120\n", 21));
    s.det(1, "a", spectrum_text(channels_of([](int) { return 1; }), "0 0 0"));
    s.det(2, "a", spectrum_text(channels_of([](int) { return 1; })));
    s.det(1, "b", spectrum_text(channels_of([](int) { return 1; }), "0 0.001 0"));
    s.det(2, "b", spectrum_text(channels_of([](int) { return 1; })));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(s.read("config.txt"),
              "survey.mtd\n*sum/a  0.0000000  0.0000000  0.0000000\n*sum/b  0.0010000  0.0000000  0.0000000\n");
}

TEST(ConvertorRun, EmptyOrMissingDet1) {
    const std::string zero_total = test_support::spectrum_text(0, 0, std::vector<uint32_t>(1024, 0));
    // A missing det1 gives the same outputs as an empty one, namely a list with the method line
    // alone, totals of zero and a sum folder, and differs by a single warning.
    for (const bool missing : {false, true}) {
        SurveyDir s("a_method_file_name_of_some_length.mtd\n");
        if (missing) std::filesystem::remove_all(s.dir.file("det1"));
        const auto r = s.run();
        EXPECT_EQ(r.exit_status, 1);
        EXPECT_EQ(test_support::without_time_line(r.out), BANNER);
        EXPECT_EQ(s.read("config.txt"), "a_method_file_name_of_some_length.mtd\n");
        EXPECT_EQ(s.read("det1_tot.spc"), zero_total);
        EXPECT_EQ(s.read("det2_tot.spc"), zero_total);
        EXPECT_TRUE(std::filesystem::is_directory(s.dir.file("sum")));
        EXPECT_EQ(line_count(r.err), missing ? 1 : 0) << r.err;
    }
}

TEST(ConvertorRun, LongNamesDefaultRadiusAndAnExistingSumFolder) {
    SurveyDir s(std::string(300, 'M') + "\n");  // no radius: 5 mm
    // File names are commonly limited to 255 bytes. With a leading dot and ".new-" added, 250
    // letters already make 256, so a name written aside can't simply be built around the whole of
    // this one.
    const std::string long_name(250, 'n');
    const auto ones = channels_of([](int) { return 1; });
    s.det(1, long_name, spectrum_text(ones, "0 0 0"));
    s.det(2, long_name, spectrum_text(ones));
    s.det(1, "near", spectrum_text(ones, "0 0.001 0"));
    s.det(2, "near", spectrum_text(ones));
    s.det(1, "with blank", spectrum_text(ones, "0 0.0005 0"));
    s.det(2, "with blank", spectrum_text(ones));
    make_dir(s.dir.file("sum/old folder"));
    write_file(s.dir.file("sum/old"), "kept");
    write_file(s.dir.file("sum/old folder/inner"), "kept too");
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    // near sorts before the long name because e comes before n in the second letter. The two are
    // 111 m apart, far beyond the default 5 mm, so each is summed alone.
    EXPECT_EQ(test_support::without_time_line(r.out),
              BANNER + "near 1\n" + SEPARATOR + "\n" + long_name + " 1\n" + SEPARATOR + "\n");
    EXPECT_EQ(s.read("config.txt"), std::string(300, 'M') + "\n*sum/near  0.0010000  0.0000000  0.0000000\n*sum/" +
                                        long_name + "  0.0000000  0.0000000  0.0000000\n");
    EXPECT_EQ(s.read("sum/" + long_name), test_support::spectrum_text(2000000, 2000000, std::vector<uint32_t>(1024, 2)));
    // what the run does not write again stays, folders too
    EXPECT_EQ(s.read("sum/old"), "kept");
    EXPECT_EQ(s.read("sum/old folder/inner"), "kept too");
    // a name with white space would break the run list: left out, with a warning
    EXPECT_FALSE(file_exists(s.dir.file("sum/with blank")));
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("with blank"), std::string::npos) << r.err;
}

TEST(ConvertorRun, FilesOfOtherTimesAreNamedOnce) {
    SurveyDir s;
    const auto ones = channels_of([](int) { return 1; });
    // The last argument replaces the two time lines of the file, live time first, then real time,
    // both in microseconds.
    s.det(1, "a", spectrum_text(ones, "0 0 0", "3600000000\n3602000000\n"));
    s.det(2, "a", spectrum_text(ones, "", "3600000000\n3601000000\n"));
    s.det(1, "b", spectrum_text(ones, "1 1 0", "1500000\n1500000\n"));  // 1.5 s: two to the nearest second
    s.det(2, "b", spectrum_text(ones, "", "1499999\n500000\n"));        // one second either way
    s.det(1, "c", spectrum_text(ones, "2 2 0"));
    // 499999 rounds to zero seconds, so this file counts as one of other times, although its live
    // time is exactly one second.
    s.det(2, "c", spectrum_text(ones, "", "1000000\n499999\n"));
    s.det(1, "d", "");  // no times at all: damaged, not a time to count
    s.det(2, "d", spectrum_text(ones));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    // The four files are det1/a, det2/a, det1/b and det2/c. The notice about times comes after the
    // warning for d, although a is earlier in the order, since it needs the count over the whole
    // run.
    EXPECT_EQ(r.err,
              "Tesmoconvertor_v2: det1/d: short or damaged spectrum file; the values it lacks read as 0\n"
              "Tesmoconvertor_v2: det1/a: live time 3600000000 us, real time 3602000000 us: the first of 4 detector "
              "files of the run that state times other than one second; each counts as one second, as every "
              "detector file does\n");
    // still one second each
    EXPECT_EQ(s.read("sum/a"), test_support::spectrum_text(2000000, 2000000, std::vector<uint32_t>(1024, 2)));
    // All four measurements are in the total, d included: its det2 file is complete and only its
    // det1 file is empty.
    EXPECT_EQ(s.read("det2_tot.spc"), test_support::spectrum_text(4000000, 4000000, std::vector<uint32_t>(1024, 4)));

    // one such file alone
    SurveyDir one;
    one.det(1, "a", spectrum_text(ones, "0 0 0", "3600000000\n3602000000\n"));
    one.det(2, "a", spectrum_text(ones));
    EXPECT_EQ(one.run().err,
              "Tesmoconvertor_v2: det1/a: live time 3600000000 us, real time 3602000000 us: the one detector file "
              "of the run that states times other than one second; it counts as one second, as every detector "
              "file does\n");
}

// Two measured field spectra as the detectors of one measurement.
TEST(ConvertorRun, RealSpectra) {
    const std::string real = test_support::real_data_dir();
    if (real.empty()) GTEST_SKIP() << "the real measured spectra are not beside the project";
    SurveyDir s;
    test_support::copy_tree(real + "/Nievenheim_DORNIE_1.spc", s.dir.file("det1/x"));
    test_support::copy_tree(real + "/Nievenheim_DORNIE_2.spc", s.dir.file("det2/x"));
    const auto r = s.run();
    ASSERT_EQ(r.exit_status, 1);
    // hour-long spectra, counted as one second each: said once
    EXPECT_EQ(r.err,
              "Tesmoconvertor_v2: det1/x: live time 3600000000 us, real time 3602000000 us: the first of 2 detector "
              "files of the run that state times other than one second; each counts as one second, as every "
              "detector file does\n");
    std::vector<uint32_t> sum(1024, 0);
    for (const char* f : {"/Nievenheim_DORNIE_1.spc", "/Nievenheim_DORNIE_2.spc"}) {
        scan::TextInput in = scan::text_input(read_file(real + f));
        uint64_t time = 0;
        // The two times come before the channels and must be read past. Their values are not used,
        // because the expected sum counts one second for each file.
        ASSERT_TRUE(scan::read_uint64(&in, &time) && scan::read_uint64(&in, &time));
        for (uint32_t& c : sum) {
            uint32_t v = 0;
            ASSERT_TRUE(scan::read_uint32(&in, &v));
            c += v;
        }
    }
    // Guards the comparison below: if both sides were empty spectra, they would agree without
    // proving anything.
    EXPECT_GT(sum[300], 0u);
    EXPECT_EQ(s.read("sum/x"), test_support::spectrum_text(2000000, 2000000, sum));
    EXPECT_EQ(s.read("config.txt"), "method.mtd\n*sum/x  0.0000000  0.0000000  0.0000000\n");
}

}  // namespace
