// result.txt by its header: the demo's lines read to the values printed,
// columns in any order, the console's header, and lines that do not fit.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "tables/result_file.h"
#include "tests/support/test_support.h"

namespace {

// Tab-separated result text is parsed by read_result_text into components, units, column positions
// and one entry per data line, and the tests compare these with the numbers as printed. The sample
// below serves the first test; the next ones use short headers of their own to show lookup by name
// and the refusals with their messages. The last test goes through read_result_file, which takes a
// path and puts it in front of the error.
const char* const DEMO =
    "Name\tK\tU\tTh\tsdK[%]\tsdU[ppm]\tsdTh[ppm]\tqfit\tgain\tlongitude\tlatitude\taltitude\tweightF\t DRate\t"
    "K[cpm]\tU[cpm]\tTh[cpm]\t\n\n\n"
    "*sum/s000001.spc\t   2.55\t   3.21\t   9.54\t   0.06\t   0.20\t   0.64\t   1.69\t 1.0108\t16.0000679\t"
    "48.9999873\t426.8200000\t  1.000\t83.29\t4260.0\t570.0\t817.5\t\n"
    "*sum/s000002.spc\t    nan\t    nan\t    nan\t    nan\t    nan\t    nan\t    nan\t    nan\t16.0002376\t"
    "48.9999932\t428.2700000\t  2.500\t-0.50\t4434.0\t558.0\t810.0\t\n";

TEST(TablesResultFile, TheDemosLinesGiveTheValuesPrinted) {
    tables::ResultFile file;
    std::string error;
    ASSERT_TRUE(tables::read_result_text(DEMO, &file, &error)) << error;
    ASSERT_EQ(file.component_count, 3);
    EXPECT_EQ(file.names, (std::vector<std::string>{"K", "U", "Th"}));
    // The units come from the brackets of the sd headings, such as "sdU[ppm]", because the
    // activity headings K, U and Th carry none.
    EXPECT_EQ(file.units, (std::vector<std::string>{"%", "ppm", "ppm"}));
    // The header ends in a tab, and that last tab must not count as the start of an 18th column.
    EXPECT_EQ(file.column_count, 17u);
    ASSERT_EQ(file.lines.size(), 2u);
    const tables::ResultLine& a = file.lines[0];
    EXPECT_EQ(a.name, "*sum/s000001.spc");
    EXPECT_EQ(a.line, 4u);
    EXPECT_EQ(a.activity[2], 9.54);
    EXPECT_EQ(a.sd[0], 0.06);
    EXPECT_EQ(a.qfit, 1.69);
    EXPECT_EQ(a.gain, 1.0108);
    EXPECT_EQ(a.longitude, 16.0000679);
    EXPECT_EQ(a.latitude, 48.9999873);
    EXPECT_EQ(a.altitude, 426.82);
    EXPECT_EQ(a.weightF, 1.0);
    EXPECT_EQ(a.dose_rate, 83.29);
    EXPECT_EQ(a.count_rate[1], 570.0);
    const tables::ResultLine& b = file.lines[1];
    // The printed word "nan" is read as a value and does not make the line unfit; the other
    // numbers of the line are still taken.
    EXPECT_TRUE(std::isnan(b.activity[0]) && std::isnan(b.sd[2]) && std::isnan(b.qfit) && std::isnan(b.gain));
    EXPECT_EQ(b.weightF, 2.5);
    EXPECT_EQ(b.dose_rate, -0.5);
}

// The console's header has no position columns; a header may put its
// columns in another order. Absent columns read as not-a-number.
TEST(TablesResultFile, ColumnsAreFoundByName) {
    tables::ResultFile file;
    std::string error;
    ASSERT_TRUE(tables::read_result_text("Name\tK\tsdK[Bq/kg]\tqfit\t DRate\tweightF\tgain\t\n\n\n"
                                         "*a\t1.5\t0.25\t2.00\t80.00\t1.000\t 0.9900\t\n",
                                         &file, &error))
        << error;
    ASSERT_EQ(file.lines.size(), 1u);
    EXPECT_EQ(file.units[0], "Bq/kg");
    // The gain stands last here, after DRate and weightF, so a reader going by the usual order
    // would pick up another number.
    EXPECT_EQ(file.lines[0].gain, 0.99);
    EXPECT_EQ(file.lines[0].dose_rate, 80.0);
    EXPECT_TRUE(std::isnan(file.lines[0].longitude));
    EXPECT_TRUE(std::isnan(file.lines[0].count_rate[0]));
    // A missing column keeps the position -1, and its value in every line is then NaN, as checked
    // for the longitude above.
    EXPECT_EQ(file.columns.longitude, -1);
}

TEST(TablesResultFile, HeadersAndLinesThatDoNotFitAreRefused) {
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {"", "empty; the header line is missing"},
        {"name\tqfit\tgain\t DRate\t\n", "no header line starting with \"Name\""},
        {"Name\tK\tqfit\tgain\t DRate\t\n", "no qfit column after the components and their sd"},
        {"Name\tK\tsdK[%]\tgain\t DRate\t\n", "no qfit column"},
        {"Name\tqfit\t DRate\t\n", "no column 'gain'"},
        {"Name\tqfit\tgain\t\n", "no column 'DRate'"},
        {"Name\tqfit\tgain\t DRate\t\n\n\n*a\t1\t1\t\n", "line 4 holds 3 columns, fewer than the header's 4"},
        {"Name\tqfit\tgain\t DRate\t\n*a\t1\t1\t1\t1\t\n", "line 2 holds 5 columns, more than the header's 4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // A fresh result and error for each case keep a message left by the case before from
        // satisfying the check.
        tables::ResultFile file;
        std::string error;
        EXPECT_FALSE(tables::read_result_text(c.text, &file, &error));
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
}

// The checked-in run's result file, read from disk: one line per `*` line
// of the file, the file's path in a message.
TEST(TablesResultFile, TheRecordedRunReadsWhole) {
    const std::string path = std::string(FIXTURE_DIR) + "/assay_run/expected/result.txt";
    tables::ResultFile file;
    std::string error;
    ASSERT_TRUE(tables::read_result_file(path, &file, &error)) << error;
    const std::string text = test_support::read_file(path);
    std::size_t stars = 0;
    // Searching for a line break followed by the star counts only stars that begin a line. A star
    // on the very first line would be missed, but the header stands there.
    for (std::size_t at = text.find("\n*"); at != std::string::npos; at = text.find("\n*", at + 1)) ++stars;
    EXPECT_EQ(file.lines.size(), stars);
    EXPECT_EQ(file.names, (std::vector<std::string>{"U", "Th", "K"}));
    // The components keep the order of this file's header, U, Th, K, so index 1 is Th, not U as in
    // the sample above.
    EXPECT_EQ(file.lines[0].activity[1], -113957.31);
    EXPECT_EQ(file.lines[0].dose_rate, 4223957.5);
    EXPECT_FALSE(tables::read_result_file(path + ".absent", &file, &error));
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // message begins with the path.
    EXPECT_EQ(error.rfind(path + ".absent: ", 0), 0u) << error;
}

}  // namespace
