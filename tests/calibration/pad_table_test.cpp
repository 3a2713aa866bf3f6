// The pads' table as a spreadsheet writes it: quoted fields, CR LF, blank
// lines, sd columns; and the header's faults named.
#include <gtest/gtest.h>

#include <string>

#include "calibration/calibration.h"
#include "tests/support/test_support.h"

namespace {

using test_support::ScratchDir;
using test_support::write_file;

// Writes small CSV texts to a scratch file and calls read_pad_table directly, without running a
// tool. On success it returns 0 and fills the table, whose content and content_sd follow the order
// of components; on failure it returns ERROR_EXIT and leaves a message in error. The first test
// checks the parsed values, the second the messages.
TEST(PadTable, ReadAsASpreadsheetWritesIt) {
    ScratchDir dir;
    // The spaces around K must be trimmed for the label to match, and the quotes keep the space
    // inside the first path.
    write_file(dir.file("PADS.csv"),
               "spectrum, K ,U,Th,K_sd\r\n\r\n\"pads/k pad.spc\",6.0,1,2.5,0.1\r\n/abs/u.spc,1.2,40,3,0.05\r\n");
    calibration::PadTable table;
    std::string error;
    ASSERT_EQ(calibration::read_pad_table(dir.file("PADS.csv"), &table, &error), 0) << error;
    EXPECT_EQ(table.components, (std::vector<std::string>{"K", "U", "Th"}));
    ASSERT_EQ(table.pads.size(), 2u);
    EXPECT_EQ(table.pads[0].path, dir.file("pads/k pad.spc"));  // relative to the table's folder
    EXPECT_EQ(table.pads[1].path, "/abs/u.spc");
    // Index 1 is U, the second component; K_sd fills index 0 of content_sd.
    EXPECT_EQ(table.pads[0].content[1], 1.0);
    EXPECT_EQ(table.pads[0].content_sd[0], 0.1);
    EXPECT_EQ(table.pads[1].content_sd[0], 0.05);
    // There is no U_sd column, so the sd reads as 0.
    EXPECT_EQ(table.pads[1].content_sd[1], 0.0);
}

TEST(PadTable, FaultsAreNamedWithTheirLine) {
    const struct {
        const char* text;
        const char* says;
    } cases[] = {
        {"", "empty"},
        {"file,K\nx.spc,1\n", "the first column must be 'spectrum'"},
        {"spectrum,Potassium40\nx.spc,1\n", "column 'Potassium40' cannot be a component's label"},
        {"spectrum,K,U_sd\nx.spc,1,2\n", "column 'U_sd' is the sd of no component column"},
        {"spectrum,K,U\n\nx.spc,1\n", "line 3: 2 fields where the header has 3"},
        {"spectrum,K\n\"x.spc,1\n", "line 2: "},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        write_file(dir.file("PADS.csv"), c.text);
        calibration::PadTable table;
        std::string error;
        EXPECT_EQ(calibration::read_pad_table(dir.file("PADS.csv"), &table, &error), calibration::ERROR_EXIT) << c.text;
        EXPECT_NE(error.find(c.says), std::string::npos) << c.text << " -> " << error;
        // The message must begin with the table's path, followed by a colon.
        EXPECT_EQ(error.rfind(dir.file("PADS.csv") + ": ", 0), 0u) << error;
    }
}

}  // namespace
