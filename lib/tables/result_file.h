// result.txt, corvane's result file, read by its header line.
//
// The header's first field is "Name"; the component names follow up to the
// first "qfit" column, then as many "sdNAME[UNIT]" columns (so an even
// number of columns stands between Name and qfit). Every other column is
// found by its name wherever it stands (the first of a name given twice),
// blanks around it ignored: gain, longitude, latitude,
// altitude, weightF, DRate and NAME[cpm]; qfit, gain and DRate must be
// there, the others may not be (the console's header has no position
// columns). Every line ends in a tab, which gives no column. Blank lines
// (the two after the header) are passed over; every other line must hold
// exactly the header's columns.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "records/records.h"

namespace tables {

inline constexpr int MAX_COMPONENTS = records::MAX_COMPONENTS;

// The column of each quantity, -1 where the header has none.
struct ResultColumns {
    int activity[MAX_COMPONENTS] = {};
    int sd[MAX_COMPONENTS] = {};
    int count_rate[MAX_COMPONENTS] = {};
    int qfit = -1, gain = -1, longitude = -1, latitude = -1, altitude = -1, weightF = -1, dose_rate = -1;
};

// One line. Not-a-number for a field that is none or a column the header
// lacks (a failed fit prints nan).
struct ResultLine {
    std::string name;  // as printed, its `*` included
    std::size_t line = 0;
    double activity[MAX_COMPONENTS] = {};
    double sd[MAX_COMPONENTS] = {};
    double count_rate[MAX_COMPONENTS] = {};
    double qfit = 0, gain = 0, longitude = 0, latitude = 0, altitude = 0, weightF = 0, dose_rate = 0;
};

struct ResultFile {
    int component_count = 0;
    std::vector<std::string> names;  // component labels, as the header gives them
    std::vector<std::string> units;  // from "sdNAME[UNIT]": between the first '[' and the last ']'
    std::size_t column_count = 0;    // of the header
    ResultColumns columns;
    std::vector<ResultLine> lines;
};

// Reads a result file's text (line ends folded as the scans load it).
// True, or false with the problem in *error ("line 4 holds 2 columns, fewer
// than the header's 11"; no file name).
bool read_result_text(const std::string& text, ResultFile* file, std::string* error);

// Loads and reads `path`; *error then begins with the path.
bool read_result_file(const std::string& path, ResultFile* file, std::string* error);

}  // namespace tables
