// survey-export on the details table of a generated demo survey: every
// evaluated point of corvane's table is a feature at its position.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::run_with_args;

// The demo runs as a chain in one survey folder: the generator makes 40 measurements, the
// convertor prepares them, corvane writes details.csv and survey-export turns that into
// points.gpkg. Each step reads what the one before it left there, so a failed step ends the test
// at once. The layer is then compared with the table row by row.
TEST(ExportDemo, DetailsOfAGeneratedSurveyBecomeItsPoints) {
    test_support::ScratchDir dir;
    const std::string survey = dir.file("survey");
    ASSERT_EQ(test_support::make_survey(survey, {"-n", "40"}).exit_status, 0);
    // The convertor is expected to end with 1 here, not 0, and corvane still runs on its result.
    ASSERT_EQ(test_support::run_in(survey, CONVERTOR_BIN).exit_status, 1);
    const test_support::RunResult corvane = run_with_args(survey, CORVANE_BIN, {"--details", "details.csv"});
    ASSERT_EQ(corvane.exit_status, 0) << corvane.err;
    const test_support::RunResult r =
        run_with_args(survey, TOOLS_BIN_DIR "/survey-export", {"details.csv", "-o", "points.gpkg"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");

    // The table read plainly: its names and positions by header name.
    std::vector<std::vector<std::string>> rows = test_support::parse_csv(read_file(survey + "/details.csv"));
    // front() and erase() below need at least the header row.
    ASSERT_FALSE(rows.empty());
    const std::vector<std::string> header = rows.front();
    rows.erase(rows.begin());
    // A name that is not in the header gives header.size(), one past the last cell of a row.
    const auto column = [&](const char* name) {
        return static_cast<std::size_t>(std::find(header.begin(), header.end(), name) - header.begin());
    };
    const std::size_t name = column("name"), longitude = column("longitude"), latitude = column("latitude");
    // Stops before a missing latitude column could be used as an index into the rows.
    ASSERT_LT(latitude, header.size());
    // With no rows the comparison loop would pass without checking a thing.
    ASSERT_GT(rows.size(), 5u);

    GDALAllRegister();
    // The layer, its definition and its fields belong to the dataset, so it stays open until the
    // test ends and is released through GDALClose.
    std::unique_ptr<GDALDataset, void (*)(GDALDataset*)> data(
        static_cast<GDALDataset*>(
            GDALOpenEx((survey + "/points.gpkg").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)),
        [](GDALDataset* d) { GDALClose(d); });
    ASSERT_TRUE(data);
    OGRLayer* layer = data->GetLayer(0);
    // Rows and features are paired by order alone below, so their numbers must agree first.
    ASSERT_EQ(layer->GetFeatureCount(), static_cast<GIntBig>(rows.size()));
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    EXPECT_EQ(defn->GetFieldCount(), static_cast<int>(header.size()));
    for (const char* field : {"K_pct", "U_sd_ppm", "dose_rate_nGy_h", "Th_cpm"}) {
        const int i = defn->GetFieldIndex(field);
        ASSERT_GE(i, 0) << field;
        EXPECT_EQ(defn->GetFieldDefn(i)->GetType(), OFTReal) << field;
    }
    const int failed = defn->GetFieldIndex("fit_failed");
    ASSERT_GE(failed, 0);
    // GDAL has no boolean field type: a flag is an integer field with the boolean subtype.
    EXPECT_EQ(defn->GetFieldDefn(failed)->GetSubType(), OFSTBoolean);
    layer->ResetReading();
    for (const auto& row : rows) {
        std::unique_ptr<OGRFeature> feature(layer->GetNextFeature());
        ASSERT_TRUE(feature);
        EXPECT_EQ(feature->GetFieldAsString(defn->GetFieldIndex("name")), row[name]);
        const OGRGeometry* geometry = feature->GetGeometryRef();
        ASSERT_NE(geometry, nullptr) << row[name];
        // Exact equality holds because a GeoPackage stores coordinates as binary doubles: parsing
        // the same text must give the same bits.
        EXPECT_EQ(geometry->toPoint()->getX(), std::strtod(row[longitude].c_str(), nullptr)) << row[name];
        EXPECT_EQ(geometry->toPoint()->getY(), std::strtod(row[latitude].c_str(), nullptr)) << row[name];
    }
}

}  // namespace
