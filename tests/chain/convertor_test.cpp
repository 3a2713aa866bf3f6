// The two programs as one chain: the convertor and then corvane in one folder
// on the small survey in fixtures/convertor_survey/input (five measurements; p001
// and p002 are 71 m apart within the 120 m radius; p003, between them, has no
// det2 file; det1 also holds "._x" and ".hidden").
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "scan/scan.h"
#include "tests/convertor/spectra.h"
#include "tests/support/test_support.h"

namespace {

using test_support::file_exists;
using test_support::read_file;
using test_support::run_in;
using test_support::ScratchDir;

const std::string SURVEY = FIXTURE_DIR "/convertor_survey/input";
const std::string EXPECTED = FIXTURE_DIR "/convertor_survey/expected";

// The 1024 counts of a detector file of the survey.
std::vector<uint32_t> counts(const std::string& path) {
    scan::TextInput in;
    EXPECT_TRUE(scan::load_text_file(path, &in)) << path;
    int64_t time = 0;
    scan::read_int64(&in, &time);
    scan::read_int64(&in, &time);
    std::vector<uint32_t> c(1024, 0);
    for (uint32_t& v : c) EXPECT_TRUE(scan::read_uint32(&in, &v)) << path;
    return c;
}

std::vector<uint32_t> added(const std::vector<std::string>& files) {
    std::vector<uint32_t> sum(1024, 0);
    for (const std::string& f : files) {
        const std::vector<uint32_t> c = counts(SURVEY + "/" + f);
        for (int k = 0; k < 1024; ++k) sum[k] += c[k];
    }
    return sum;
}

// corvane's outputs are compared with files recorded from the build of the
// day (the fit was still to land when they were made). After a deliberate
// change of corvane, run this test with TEST_REFRESH_EXPECTED=1 to record
// them anew, and review the difference before committing it.
void expect_recorded(const std::string& name, bool exists, const std::string& content) {
    test_support::expect_recorded(EXPECTED, name, exists, content);
}

TEST(ChainConvertor, ConvertorThenCorvane) {
    ScratchDir dir;
    test_support::copy_tree(SURVEY, dir.path());

    const auto conv = run_in(dir.path(), CONVERTOR_BIN);
    EXPECT_EQ(conv.exit_status, 1);
    EXPECT_EQ(conv.err,
              "Tesmoconvertor_v2: det2/p003.spc: cannot be read (No such file or directory); "
              "measurement left out\n");
    const std::string sep(84, '-');
    EXPECT_EQ(test_support::without_time_line(conv.out),
              "Tesmoconvertor_v2 ver. C0.3 \n"
              ".hidden 1\n" + sep + "\n"
              "p002.spc P 2 D 0.071322\np001.spc 2\n" + sep + "\n"
              "p001.spc P 1 D 0.071322\np002.spc 2\n" + sep + "\n"
              "p004.spc 1\n" + sep + "\n");
    EXPECT_EQ(read_file(dir.file("config.txt")),
              "survey.mtd\n"
              "*sum/.hidden 14.0000000 50.0000000 300.0000000\n"
              "*sum/p001.spc 14.4000000 50.1000000 230.0000000\n"
              "*sum/p002.spc 14.4010000 50.1000000 231.0000000\n"
              "*sum/p004.spc 14.5000000 50.2000000 240.0000000\n");
    const std::vector<std::string> both = {"det1/p001.spc", "det2/p001.spc", "det1/p002.spc", "det2/p002.spc"};
    EXPECT_EQ(read_file(dir.file("sum/p001.spc")), test_support::spectrum_text(4000000, 4000000, added(both)));
    EXPECT_EQ(read_file(dir.file("sum/p002.spc")), test_support::spectrum_text(4000000, 4000000, added(both)));
    EXPECT_EQ(read_file(dir.file("sum/.hidden")),
              test_support::spectrum_text(2000000, 2000000, added({"det1/.hidden", "det2/.hidden"})));
    EXPECT_EQ(read_file(dir.file("sum/p004.spc")),
              test_support::spectrum_text(2000000, 2000000, added({"det1/p004.spc", "det2/p004.spc"})));
    EXPECT_FALSE(file_exists(dir.file("sum/p003.spc")));
    EXPECT_FALSE(file_exists(dir.file("sum/._x")));
    for (const int d : {1, 2}) {
        const std::string det = "det" + std::to_string(d) + "/";
        EXPECT_EQ(read_file(dir.file(det.substr(0, 4) + "_tot.spc")),
                  test_support::spectrum_text(4000000, 4000000,
                                   added({det + ".hidden", det + "p001.spc", det + "p002.spc", det + "p004.spc"})));
    }

    const auto assay = run_in(dir.path(), CORVANE_BIN);
    EXPECT_EQ(assay.exit_status, 0);
    expect_recorded("corvane_stdout.txt", true, test_support::without_time_line(assay.out));
    expect_recorded("corvane_stderr.txt", !assay.err.empty(), assay.err);
    for (const char* name : {"result.txt", "method.txt"}) {
        const bool exists = file_exists(dir.file(name));
        expect_recorded(name, exists, exists ? read_file(dir.file(name)) : std::string());
    }
}

}  // namespace
