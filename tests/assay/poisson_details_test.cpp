// The Poisson fit's columns of the details table: present only with
// FitMode::poisson, at the end in the agreed order, empty with the failure
// flag set when the Poisson fit did not succeed.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "assay/assay.h"

namespace {

// Compares generated details-table text with literal strings, so column order, unit spelling and
// digit count are all pinned. One test takes the header and type lines from a column list built
// for two labels; the other passes such a list with a hand-filled job to the row writer, so no fit
// runs. Both split their lines into fields and check from the end, which keeps them independent of
// how many columns come before.
records::LabelTable two_labels() {
    records::LabelTable labels{};
    labels.label_count = 2;
    std::strcpy(labels.label[0].name, "K");
    std::strcpy(labels.label[0].unit, "%");
    std::strcpy(labels.label[1].name, "Th");
    std::strcpy(labels.label[1].unit, "ppm");
    return labels;
}

// Splits at every comma and drops newlines, keeping empty fields: "2.25,,1\n" gives "2.25", "" and
// "1". Quotes are not interpreted, so a quoted name containing a comma would be split in two.
std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> out(1);
    for (const char c : line) {
        if (c == ',')
            out.emplace_back();
        else if (c != '\n')
            out.back() += c;
    }
    return out;
}

TEST(PoissonDetails, ColumnsFollowTheDefinedOnesOnlyWhenAskedFor) {
    const records::LabelTable labels = two_labels();
    const std::string defined = assay::details_header(assay::details_columns(labels, 2));
    const std::string poisson = assay::details_header(assay::details_columns(labels, 2, assay::FitMode::poisson));
    ASSERT_EQ(defined.back(), '\n');
    // Cutting only the newline proves that the Poisson columns are purely appended.
    EXPECT_EQ(poisson, defined.substr(0, defined.size() - 1) +
                           ",K_ml_pct,Th_ml_ppm,K_ml_sd_pct,Th_ml_sd_ppm,ml_gain,ml_deviance,ml_fit_failed\n");
    const std::string types = assay::details_types(assay::details_columns(labels, 2, assay::FitMode::poisson));
    const std::vector<std::string> type = fields(types);
    ASSERT_GE(type.size(), 7u);
    EXPECT_EQ(type[type.size() - 2], "\"Real\"");
    EXPECT_EQ(type.back(), "\"Integer(Boolean)\"");
}

TEST(PoissonDetails, ValuesAtFullPrecisionAndEmptyWhenTheFitFailed) {
    const records::LabelTable labels = two_labels();
    const std::vector<assay::DetailsColumn> columns = assay::details_columns(labels, 2, assay::FitMode::poisson);
    assay::EvaluationJob job{};
    job.name = "*sum/a.spc";
    job.sample.spectrum.live_time = job.sample.spectrum.real_time = 2;
    job.poisson.result = 0;
    job.poisson.activity[0] = 2.25f;
    job.poisson.activity[1] = -0.1f;
    job.poisson.sd[0] = 0.125f;
    job.poisson.sd[1] = 1.0f / 3.0f;
    job.poisson.gain = 1.0125f;
    job.poisson.deviance = 0.1;
    std::vector<std::string> row = fields(assay::details_row(columns, job));
    // Seven is two activities, two sds, gain, deviance and flag; a shorter row would make
    // row.end() - 7 invalid.
    ASSERT_GE(row.size(), 7u);
    const std::vector<std::string> tail(row.end() - 7, row.end());
    // Floats print with up to nine significant digits and the double deviance with up to 17, so
    // -0.1f shows its rounding while 2.25, exact in binary, stays short.
    EXPECT_EQ(tail, (std::vector<std::string>{"2.25", "-0.100000001", "0.125", "0.333333343", "1.01250005",
                                              "0.10000000000000001", "0"}));

    // Only the result changes; the old numbers remain in the job, so the empty fields must come
    // from the failure check.
    job.poisson.result = -1;
    row = fields(assay::details_row(columns, job));
    const std::vector<std::string> failed_tail(row.end() - 7, row.end());
    EXPECT_EQ(failed_tail, (std::vector<std::string>{"", "", "", "", "", "", "1"}));
}

}  // namespace
