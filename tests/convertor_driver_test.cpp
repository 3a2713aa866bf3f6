/*
 * Runs the convertor binary in a scratch survey folder and compares its exit status, its two
 * output streams and the files it writes with expected values. A test fills det1 and det2 through
 * SurveyDir, calls run() once everything is in place, then reads the results back from the same
 * folder. Inputs are built with spectrum_text and channels_of, expected files with channels and
 * written_spectrum. A run that completes is expected to exit with 1, even after warnings; 2 means
 * it stopped on an error.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "tests/convertor_spectra.h"
#include "tests/test_support.h"

namespace {

using convertor_test::channels_of;
using convertor_test::spectrum_text;
using convertor_test::written_spectrum;
using test_support::file_exists;
using test_support::make_dir;
using test_support::read_file;
using test_support::run_in;
using test_support::ScratchDir;
using test_support::write_file;

// Expected output is matched byte for byte, so the length of 84 and the blank before the banner's
// newline both count.
const std::string SEPARATOR(84, '-');
const std::string BANNER = "Tesmoconvertor_v2 ver. C0.3 \n";

// Expected counts, unsigned as written_spectrum takes them; channels_of makes the signed ones for
// input files. The parameter is a plain function pointer, so a lambda passed here cannot capture
// anything.
std::vector<uint32_t> channels(uint32_t (*value)(int)) {
    std::vector<uint32_t> c(1024);
    for (int k = 0; k < 1024; ++k) c[k] = value(k);
    return c;
}

// A survey folder: conv_config.txt, det1 and det2.
struct SurveyDir {
    ScratchDir dir;
    // The default radius of 120 is chosen to reach just past 0.001 degrees, about 111 m, which the
    // convertor prints as D 0.111190.
    explicit SurveyDir(const std::string& conv_config = "method.mtd 120\n") {
        make_dir(dir.file("det1"));
        make_dir(dir.file("det2"));
        write_file(dir.file("conv_config.txt"), conv_config);
    }
    // The detector number picks the folder, so 1 and 2 are the values that match the folders made
    // above. The same name in both folders makes one measurement.
    void det(int detector, const std::string& name, const std::string& text) const {
        write_file(dir.file("det" + std::to_string(detector) + "/" + name), text);
    }
    test_support::RunResult run() const { return run_in(dir.path(), CONVERTOR_BIN); }
    std::string read(const std::string& name) const { return read_file(dir.file(name)); }
};

// Counts newlines, so a last line without one is not counted. The tests use it to check how many
// warnings or errors were printed.
int line_count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// m1 and m2 lie 0.001 degrees apart and are neighbours within 120 m; m3 is far from both.
// Positions are given in the det1 files alone.
TEST(ConvertorRun, SumsDetectorsAndNeighbours) {
    SurveyDir s;
    s.det(1, "m1", spectrum_text(channels_of([](int) { return 1; }), "0 0 10"));
    s.det(2, "m1", spectrum_text(channels_of([](int k) { return k; })));
    s.det(1, "m2", spectrum_text(channels_of([](int) { return 100; }), "0 0.001 20"));
    s.det(2, "m2", spectrum_text(channels_of([](int) { return 2; })));
    s.det(1, "m3", spectrum_text(channels_of([](int) { return 7; }), "50.1 14.4 230"));
    s.det(2, "m3", spectrum_text(channels_of([](int) { return 3; })));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, "");
    // The time changes from run to run, so its line is checked just up to the 10 characters of its
    // label and removed before the full comparison below.
    EXPECT_EQ(r.out.substr(0, BANNER.size() + 10), BANNER + "Time NOW: ");
    EXPECT_EQ(test_support::without_time_line(r.out),
              BANNER + "m2 P 1 D 0.111190\nm1 2\n" + SEPARATOR + "\nm1 P 0 D 0.111190\nm2 2\n" + SEPARATOR +
                  "\nm3 1\n" + SEPARATOR + "\n");
    // The second number of the position line comes first here: "50.1 14.4 230" becomes 14.4, 50.1,
    // 230. Numbers are padded to 10 characters with 7 decimals, and 230.0000000 simply runs wider.
    EXPECT_EQ(s.read("config.txt"),
              "method.mtd\n"
              "*sum/m1  0.0000000  0.0000000 10.0000000\n"
              "*sum/m2  0.0010000  0.0000000 20.0000000\n"
              "*sum/m3 14.4000000 50.1000000 230.0000000\n");
    // m1 and m2 each hold both measurements, m3 its own two detectors
    const auto pair12 = channels([](int k) { return static_cast<uint32_t>(1 + k + 100 + 2); });
    // The expected times are 1000000 for each spectrum added, whatever times the input files hold:
    // four spectra give 4000000 here, and the two of m3 give 2000000.
    EXPECT_EQ(s.read("sum/m1"), written_spectrum(4000000, 4000000, pair12));
    EXPECT_EQ(s.read("sum/m2"), written_spectrum(4000000, 4000000, pair12));
    EXPECT_EQ(s.read("sum/m3"), written_spectrum(2000000, 2000000, channels([](int) { return 10u; })));
    // the totals hold every measurement once, neighbours not again
    EXPECT_EQ(s.read("det1_tot.spc"), written_spectrum(3000000, 3000000, channels([](int) { return 108u; })));
    // Channel k of det2 is k from m1, 2 from m2 and 3 from m3, so k + 5.
    EXPECT_EQ(s.read("det2_tot.spc"),
              written_spectrum(3000000, 3000000, channels([](int k) { return static_cast<uint32_t>(k + 5); })));
}

TEST(ConvertorRun, SkipsAndLeavesOutMeasurements) {
    SurveyDir s;
    const auto ones = channels_of([](int) { return 1; });
    s.det(1, "._x", "not a spectrum");
    for (const char* name : {".hidden", "B", "a", "b", "c", "\xc3\xa9"}) {
        const std::string n = name;
        // b sits halfway between a and c, about 56 m from either, so it would show up as a
        // neighbour of both if it were not left out. The remaining three share the position 5 5 5,
        // yet the expected output gives each a count of 1: they are not added to one another.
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
    // Two warnings, for b and for the folder sub; ._x is passed over without one.
    EXPECT_EQ(line_count(r.err), 2) << r.err;
    EXPECT_NE(r.err.find("det2/b"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("det1/sub"), std::string::npos) << r.err;
    EXPECT_FALSE(file_exists(s.dir.file("sum/b")));
    EXPECT_FALSE(file_exists(s.dir.file("sum/sub")));
    EXPECT_FALSE(file_exists(s.dir.file("sum/._x")));
    // a and c with two detectors each make 4 counts per channel. The det1 total below has 5, one
    // for each measurement kept, so b's det1 spectrum must not enter it either.
    EXPECT_EQ(s.read("sum/a"), written_spectrum(4000000, 4000000, channels([](int) { return 4u; })));
    EXPECT_EQ(s.read("det1_tot.spc"), written_spectrum(5000000, 5000000, channels([](int) { return 5u; })));
}

TEST(ConvertorRun, DamagedFileReadsMissingValuesAsZero) {
    SurveyDir s;
    s.det(1, "a", spectrum_text(channels_of([](int) { return 5; }), "1 2 3"));
    // Three channels and then the end of the file: channels 0 to 2 sum to 5 + 7 = 12, the others
    // to 5 + 0. The measurement is kept, with one warning.
    s.det(2, "a", "1000000 1000000 7 7 7");
    // a full file read before must not lend its counts to the short one
    s.det(1, "0", spectrum_text(channels_of([](int) { return 9; }), "4 4 4"));
    // "0" sorts before "a", so it is read first, and its position is too far away for its counts
    // to reach sum/a as a neighbour's.
    s.det(2, "0", spectrum_text(channels_of([](int) { return 9; })));
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("det2/a"), std::string::npos) << r.err;
    EXPECT_EQ(s.read("sum/a"),
              written_spectrum(2000000, 2000000, channels([](int k) { return k < 3 ? 12u : 5u; })));
}

TEST(ConvertorRun, ErrorsStopWithStatusTwo) {
    const struct {
        const char* what;
        const char* conv_config;  // null: no such file
        const char* folder;       // an output path taken by a folder
        const char* plain_file;   // a folder path taken by a plain file
        const char* named;
    } cases[] = {
        {"no conv_config.txt", nullptr, nullptr, nullptr, "conv_config.txt"},
        {"conv_config.txt without a word", " \n\t\n", nullptr, nullptr, "conv_config.txt"},
        {"conv_config.txt is a folder", nullptr, "conv_config.txt", nullptr, "conv_config.txt"},
        {"config.txt cannot be created", "m 1", "config.txt", nullptr, "config.txt"},
        {"det2_tot.spc cannot be created", "m 1", "det2_tot.spc", nullptr, "det2_tot.spc"},
        {"sum is a plain file", "m 1", nullptr, "sum", "sum/a"},
        {"a sum file cannot be created", "m 1", "sum/a", nullptr, "sum/a"},
    };
    for (const auto& c : cases) {
        SurveyDir s(c.conv_config ? c.conv_config : "");
        // The constructor always writes the file, so a null entry has to delete it again. This
        // must come before make_dir, because one case puts a folder under that same name.
        if (!c.conv_config) std::remove(s.dir.file("conv_config.txt").c_str());
        if (c.folder) make_dir(s.dir.file(c.folder));
        if (c.plain_file) write_file(s.dir.file(c.plain_file), "x");
        // One complete measurement, so that the runs meant to fail at sum/a get as far as writing
        // it.
        s.det(1, "a", spectrum_text(channels_of([](int) { return 1; })));
        s.det(2, "a", spectrum_text(channels_of([](int) { return 1; })));
        const auto r = s.run();
        EXPECT_EQ(r.exit_status, 2) << c.what;
        EXPECT_EQ(line_count(r.err), 1) << c.what << ": " << r.err;
        // The leading blank and the colon pin down the whole name: a bare search for config.txt
        // would also match inside conv_config.txt.
        EXPECT_NE(r.err.find(std::string(" ") + c.named + ":"), std::string::npos) << c.what << ": " << r.err;
    }
}

// Both variants still finish and write the method name, two all-zero totals and the sum folder.
// They differ in the single warning for a missing det1.
TEST(ConvertorRun, EmptyOrMissingDet1) {
    const std::string zero_total = written_spectrum(0, 0, std::vector<uint32_t>(1024, 0));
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
    // 250 characters stay below the 255 byte limit for a file name on common file systems.
    const std::string long_name(250, 'n');
    const auto ones = channels_of([](int) { return 1; });
    s.det(1, long_name, spectrum_text(ones, "0 0 0"));
    s.det(2, long_name, spectrum_text(ones));
    s.det(1, "near", spectrum_text(ones, "0 0.001 0"));
    s.det(2, "near", spectrum_text(ones));
    s.det(1, "with blank", spectrum_text(ones, "0 0.0005 0"));
    s.det(2, "with blank", spectrum_text(ones));
    make_dir(s.dir.file("sum"));
    write_file(s.dir.file("sum/old"), "kept");
    const auto r = s.run();
    EXPECT_EQ(r.exit_status, 1);
    // With the 5 mm default, near is 111 m away and no neighbour, so both counts are 1. It is
    // listed first because "ne" sorts before "nn".
    EXPECT_EQ(test_support::without_time_line(r.out),
              BANNER + "near 1\n" + SEPARATOR + "\n" + long_name + " 1\n" + SEPARATOR + "\n");
    EXPECT_EQ(s.read("config.txt"), std::string(300, 'M') + "\n*sum/near  0.0010000  0.0000000  0.0000000\n*sum/" +
                                        long_name + "  0.0000000  0.0000000  0.0000000\n");
    EXPECT_EQ(s.read("sum/" + long_name), written_spectrum(2000000, 2000000, std::vector<uint32_t>(1024, 2)));
    EXPECT_EQ(s.read("sum/old"), "kept");
    // a name with white space would break the run list: left out, with a warning
    EXPECT_FALSE(file_exists(s.dir.file("sum/with blank")));
    EXPECT_EQ(line_count(r.err), 1) << r.err;
    EXPECT_NE(r.err.find("with blank"), std::string::npos) << r.err;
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
    EXPECT_EQ(r.err, "");
    std::vector<uint32_t> sum(1024, 0);
    for (const char* f : {"/Nievenheim_DORNIE_1.spc", "/Nievenheim_DORNIE_2.spc"}) {
        scan::TextInput in = scan::text_input(read_file(real + f));
        uint64_t time = 0;
        // Both times are read into the same variable and dropped: they must be consumed to reach
        // the channels, but the expected output does not depend on them.
        ASSERT_TRUE(scan::read_uint64(&in, &time) && scan::read_uint64(&in, &time));
        for (uint32_t& c : sum) {
            uint32_t v = 0;
            ASSERT_TRUE(scan::read_uint32(&in, &v));
            c += v;
        }
    }
    // Makes sure the spectra really hold counts, so that the comparison below cannot pass on zeros
    // alone.
    EXPECT_GT(sum[300], 0u);
    EXPECT_EQ(s.read("sum/x"), written_spectrum(2000000, 2000000, sum));
    EXPECT_EQ(s.read("config.txt"), "method.mtd\n*sum/x  0.0000000  0.0000000  0.0000000\n");
}

}  // namespace
