// The details schema against the demo's header line as documented, the
// types by name, and the typed reader by header name.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tables/details.h"

namespace {

using tables::DetailsField;

// The tests tie the column list that details_schema builds to the reader that finds columns by
// header name. Schema checks join the column names into one header line and compare it with the
// expected text, with and without the Poisson columns. Reader checks follow the order a caller
// needs: open_details_table takes the header, find_details_components works out the components
// from the layout, and next_details_point then yields rows until the end or an error.
std::vector<tables::DetailsComponent> demo_components() {
    return {tables::details_component("K", "%"), tables::details_component("U", "ppm"),
            tables::details_component("Th", "ppm")};
}

std::string joined_names(const std::vector<tables::SchemaColumn>& columns) {
    std::string line;
    for (const auto& c : columns) line += (line.empty() ? "" : ",") + c.name;
    return line;
}

TEST(TablesDetails, SchemaGivesTheDemosHeaderLine) {
    const auto plain = tables::details_schema(demo_components(), false);
    EXPECT_EQ(joined_names(plain),
              "name,longitude,latitude,altitude,live_time_s,real_time_s,dead_time_pct,weightF,K_pct,U_ppm,Th_ppm,"
              "K_sd_pct,U_sd_ppm,Th_sd_ppm,qfit,gain,dose_rate_nGy_h,K_cpm,U_cpm,Th_cpm,fit_failed,partial_limit,"
              "summary_limit,over_limit_K,over_limit_U,over_limit_Th,not_detected_K,not_detected_U,"
              "not_detected_Th,unknown_radiation,gain_at_edge,dead_time_over_limit,damaged_input");
    const auto poisson = tables::details_schema(demo_components(), true);
    // Nine more columns for three components: an activity and an sd for each, which makes six,
    // plus ml_gain, ml_deviance and ml_fit_failed.
    ASSERT_EQ(poisson.size(), plain.size() + 9);
    // The Poisson columns come after the plain ones, so skipping plain.size() entries leaves just
    // the added part.
    EXPECT_EQ(joined_names({poisson.begin() + static_cast<long>(plain.size()), poisson.end()}),
              "K_ml_pct,U_ml_ppm,Th_ml_ppm,K_ml_sd_pct,U_ml_sd_ppm,Th_ml_sd_ppm,ml_gain,ml_deviance,ml_fit_failed");
    for (const auto& c : poisson) {
        SCOPED_TRACE(c.name);
        // The type a reader gives a column by its name alone is the schema's.
        EXPECT_EQ(tables::details_type_of(c.name), c.type);
        // A column outside any component carries a negative component index, and this must agree
        // with what per_component says of its field.
        EXPECT_EQ(c.component >= 0, tables::per_component(c.field));
    }
    EXPECT_STREQ(tables::type_name(plain[0].type), "String");
    EXPECT_STREQ(tables::type_name(plain[1].type), "Real");
    EXPECT_STREQ(tables::type_name(plain.back().type), "Integer(Boolean)");
}

// A hand-written table: columns in another order, blanks around names, an
// extra column, a quoted name, an empty field; components found by their
// count-rate columns.
TEST(TablesDetails, RowsAreReadByHeaderName) {
    // Both rows have 13 fields like the header; the blank line between them must be passed over,
    // not read as a short row.
    const std::string text =
        "extra, name ,K_cpm,K_sd_pct,K_pct,gain,fit_failed,dose_rate_nGy_h,over_limit_K,K_ml_pct,K_ml_sd_pct,"
        "ml_gain,ml_fit_failed\n"
        "x,\"sum/a,1.spc\",10,0.5,2.5,1.005,0,33,1,2.0,0.25,1.005,0\n"
        "\n"
        "x,sum/b.spc,1,,,,1,-27,0,,,,1\n";
    tables::DetailsReader reader;
    std::string error;
    ASSERT_TRUE(tables::open_details_table(text, &reader, &error)) << error;
    ASSERT_TRUE(tables::find_details_components(&reader.layout, &error)) << error;
    ASSERT_EQ(reader.layout.components.size(), 1u);
    EXPECT_EQ(reader.layout.components[0].label, "K");
    EXPECT_EQ(reader.layout.components[0].token, "pct");
    // The ml columns present are enough to set this, although the header has no ml_deviance.
    EXPECT_TRUE(reader.layout.poisson);
    // Column positions count from 0, so "name" after "extra" is 1, and -1 marks a field the header
    // lacks.
    EXPECT_EQ(reader.layout.column[static_cast<int>(DetailsField::name)], 1);
    EXPECT_EQ(reader.layout.column[static_cast<int>(DetailsField::qfit)], -1);
    tables::DetailsPoint p;
    ASSERT_EQ(tables::next_details_point(&reader, &p, &error), tables::CSV_RECORD) << error;
    EXPECT_EQ(p.name, "sum/a,1.spc");
    EXPECT_EQ(p.activity[0], 2.5);
    EXPECT_EQ(p.sd[0], 0.5);
    EXPECT_EQ(p.count_rate[0], 10.0);
    EXPECT_EQ(p.ml_activity[0], 2.0);
    EXPECT_TRUE(p.over_limit[0]);
    EXPECT_FALSE(p.fit_failed);
    EXPECT_TRUE(std::isnan(p.qfit)) << "a column the table lacks";
    // The same point is filled again, so the empty fields must overwrite the first row's values:
    // activity[0] goes from 2.5 to NaN.
    ASSERT_EQ(tables::next_details_point(&reader, &p, &error), tables::CSV_RECORD) << error;
    EXPECT_EQ(p.name, "sum/b.spc");
    EXPECT_TRUE(std::isnan(p.activity[0])) << "an empty field";
    EXPECT_TRUE(p.fit_failed && p.ml_fit_failed);
    EXPECT_EQ(p.dose_rate, -27.0);
    EXPECT_EQ(tables::next_details_point(&reader, &p, &error), tables::CSV_END);
}

TEST(TablesDetails, TablesThatDoNotFitAreRefused) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"name,K_cpm,K_pct\nx,1,2\n", "column 'K_cpm' has no activity and sd columns"},
        {"name,K_pct,K_sd_pct\nx,1,2\n", "no component columns"},
        {"name,K_cpm,K_sd_pct,K_pct\nx,1,2\n", "line 2 has 3 fields where the header has 4"},
        {"name,K_cpm,K_sd_pct,K_pct\n\"x,1,2,3\n", "line 2: a quoted field is not closed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const std::string text = c.text;
        tables::DetailsReader reader;
        std::string error;
        // Opening must succeed in all these cases, since each header can be read; the refusal has
        // to come from a later step.
        ASSERT_TRUE(tables::open_details_table(text, &reader, &error)) << error;
        bool refused = !tables::find_details_components(&reader.layout, &error);
        tables::DetailsPoint p;
        int status = tables::CSV_RECORD;
        // The loop needs no body, as reading the rows is all its condition has to do. A header
        // already refused stops it before any row is read, which leaves status at CSV_RECORD.
        while (!refused && (status = tables::next_details_point(&reader, &p, &error)) == tables::CSV_RECORD) {
        }
        refused = refused || status == tables::CSV_ERROR;
        EXPECT_TRUE(refused);
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // This text fails already at opening, so it cannot join the table above, where opening is
    // asserted to succeed.
    tables::DetailsReader reader;
    std::string error;
    const std::string empty = "\n\n";
    EXPECT_FALSE(tables::open_details_table(empty, &reader, &error));
    EXPECT_EQ(error, "no header line");
}

}  // namespace
