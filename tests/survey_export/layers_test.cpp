// survey-export: every format written by the tool and read back with GDAL;
// the details table's reading and the Shapefile field names.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "survey_export/survey_export.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using survey_export::Column;
using survey_export::FieldType;
using test_support::read_file;
using test_support::RunResult;
using test_support::ScratchDir;

// These tests work on two levels: the tool is run as a process for whole exports, and the library
// is called directly for parsing and field names.
const std::string TOOL = TOOLS_BIN_DIR "/survey-export";
// Four points: three located, one of them with a failed fit, and a last one without a position.
// Its column types lie beside it in a file named with a further t, details.csvt.
const std::string DETAILS = FIXTURE_DIR "/export/input/details.csv";

// Lets a unique_ptr release a dataset through GDALClose, also when an ASSERT leaves the test
// early.
struct Closer {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

// Gives null when GDAL cannot open the file, so callers assert the result before using it.
// Registering the drivers again on each call does no harm.
Dataset open_vector(const std::string& path) {
    GDALAllRegister();
    return Dataset(static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
}

// What a format can carry, so that one loop can check them all and relax only what the format
// itself loses.
struct Format {
    const char* extension;
    bool geometry;       // CSV carries the position in its fields only
    bool keeps_boolean;  // the flags read back as booleans
    bool short_names;    // Shapefile
    // In degrees; 0 asks for the very same double.
    double tolerance;    // of the coordinates read back
};

// GeoJSON is written with seven decimals, which can move a coordinate by up to 5e-8, hence 6e-8.
// GeoPackage and Shapefile store binary doubles and must match exactly. The CSV tolerance is not
// used, as it has no geometry.
const Format FORMATS[] = {
    {"gpkg", true, true, false, 0},       {"geojson", true, true, false, 6e-8}, {"kml", true, false, false, 1e-12},
    {"shp", true, false, true, 0},        {"csv", false, true, false, 0},
};

TEST(ExportLayers, EveryFormatReadsBackWithTypesPositionsAndNulls) {
    std::string error;
    const std::string text = read_file(DETAILS);
    survey_export::DetailsTable table;
    // The library's own reading of the table supplies the columns and types that each written
    // layer is held against.
    ASSERT_EQ(survey_export::read_details(text.data(), text.size(), read_file(DETAILS + "t"), &table, &error), 0)
        << error;
    // Parallel to table.columns: short_names[i] is the Shapefile's name for column i.
    const std::vector<std::string> short_names = survey_export::shapefile_field_names(table.columns);

    for (const Format& f : FORMATS) {
        SCOPED_TRACE(f.extension);
        ScratchDir dir;
        const std::string out = std::string("points.") + f.extension;
        const RunResult r = test_support::run_with_args(dir.path(), TOOL, {DETAILS, "-o", out});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        EXPECT_EQ(r.out, "");
        // The point without a position is the fourth. It is reported but kept, so the count of
        // features still equals the count of rows.
        EXPECT_EQ(r.err, "survey-export: " + DETAILS + ": 1 of 4 points have no finite position; kept with an empty "
                                                       "geometry\n");
        // The layer is made aside under a name with .part in it; after a successful run none of
        // that may remain.
        for (const auto& e : fs::directory_iterator(dir.path()))
            EXPECT_EQ(e.path().filename().string().find(".part"), std::string::npos) << e.path();

        const Dataset data = open_vector(dir.file(out));
        ASSERT_TRUE(data) << out;
        ASSERT_EQ(data->GetLayerCount(), 1);
        OGRLayer* layer = data->GetLayer(0);
        EXPECT_EQ(layer->GetFeatureCount(), 4);
        // A Shapefile or CSV layer is named after its file, so only the others can carry
        // LAYER_NAME.
        if (f.extension != std::string("shp") && f.extension != std::string("csv")) {
            EXPECT_STREQ(layer->GetName(), survey_export::LAYER_NAME);
        }
        // A CSV without geometry has no reference system to check.
        if (f.geometry) {
            const OGRSpatialReference* srs = layer->GetSpatialRef();
            ASSERT_NE(srs, nullptr);
            EXPECT_STREQ(srs->GetAuthorityCode(nullptr), "4326");
        }

        // Every column is a field of its type.
        OGRFeatureDefn* defn = layer->GetLayerDefn();
        // index[i] is the layer's field for table column i. It is filled here once, so the checks
        // further down can use the table's names even where the format renames a field.
        std::vector<int> index(table.columns.size());
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const std::string name = f.short_names ? short_names[i]
                                     : (f.extension == std::string("kml") && table.columns[i].name == "name")
                                         ? "Name"  // KML keeps it as the placemark's name
                                         : table.columns[i].name;
            index[i] = defn->GetFieldIndex(name.c_str());
            // Fatal, because a field of -1 must not reach GetFieldDefn.
            ASSERT_GE(index[i], 0) << name;
            const OGRFieldDefn* field = defn->GetFieldDefn(index[i]);
            switch (table.columns[i].type) {
                case FieldType::String: EXPECT_EQ(field->GetType(), OFTString) << name; break;
                case FieldType::Real: EXPECT_EQ(field->GetType(), OFTReal) << name; break;
                // The flag is at least an integer in each format; the boolean subtype is asked for
                // only where the format can hold it.
                case FieldType::Boolean:
                    EXPECT_EQ(field->GetType(), OFTInteger) << name;
                    if (f.keeps_boolean) {
                        EXPECT_EQ(field->GetSubType(), OFSTBoolean) << name;
                    }
                    break;
            }
        }
        // Looks a field up by the table's name, whatever the layer calls it. An unknown name is
        // recorded as a failure and gives -1.
        const auto column = [&](const char* name) {
            for (std::size_t i = 0; i < table.columns.size(); ++i)
                if (table.columns[i].name == name) return index[i];
            ADD_FAILURE() << name;
            return -1;
        };

        // In the fixture's row order. The first position has more digits than GeoJSON keeps, the
        // second is close to zero and negative, and the last name holds a quote and a comma to
        // test the quoting.
        const struct {
            const char* name;
            bool located;
            double longitude, latitude;
            bool fit_failed;
        } expected[] = {
            {"s001.spc", true, 14.412345678901234, 50.123456789012344, false},
            {"s002.spc", true, -0.00012345, -33.86, false},
            {"s003.spc", true, 14.4125, 50.1235, true},
            {"s\"04,x", false, 0, 0, false},
        };
        layer->ResetReading();
        for (const auto& e : expected) {
            SCOPED_TRACE(e.name);
            // GetNextFeature hands over ownership, so each feature is freed at the end of its
            // round.
            std::unique_ptr<OGRFeature> feature(layer->GetNextFeature());
            ASSERT_TRUE(feature);
            EXPECT_STREQ(feature->GetFieldAsString(column("name")), e.name);
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (f.geometry && e.located) {
                ASSERT_NE(geometry, nullptr);
                ASSERT_EQ(wkbFlatten(geometry->getGeometryType()), wkbPoint);
                const OGRPoint* point = geometry->toPoint();
                EXPECT_NEAR(point->getX(), e.longitude, f.tolerance);
                EXPECT_NEAR(point->getY(), e.latitude, f.tolerance);
            } else {
                // Some formats give back no geometry at all and others an empty one; both mean
                // that the point has no position.
                EXPECT_TRUE(geometry == nullptr || geometry->IsEmpty());
            }
            // Read as an integer, which works with and without the boolean subtype.
            EXPECT_EQ(feature->GetFieldAsInteger(column("fit_failed")), e.fit_failed ? 1 : 0);
            // A failed fit's activities, deviations, qfit and gain are null;
            // its dose rate is there.
            for (const char* name : {"K_pct", "U_ppm", "Th_ppm", "K_sd_pct", "qfit", "gain"})
                EXPECT_EQ(feature->IsFieldSetAndNotNull(column(name)), !e.fit_failed) << name;
            EXPECT_TRUE(feature->IsFieldSetAndNotNull(column("dose_rate_nGy_h")));
            // A point without a position has null coordinates in its fields.
            EXPECT_EQ(feature->IsFieldSetAndNotNull(column("longitude")), e.located);
        }
    }
}

TEST(ExportLayers, GeoJsonIsRfc7946) {
    ScratchDir dir;
    const RunResult r = test_support::run_with_args(dir.path(), TOOL, {DETAILS, "-o", "p.geojson"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string json = read_file(dir.file("p.geojson"));
    // Longitude comes first, and 14.412345678901234 is rounded at the seventh decimal to
    // 14.4123457.
    EXPECT_NE(json.find("\"coordinates\": [ 14.4123457, 50.1234568 ]"), std::string::npos) << json;
    EXPECT_NE(json.find("\"K_pct\": null"), std::string::npos);
    EXPECT_NE(json.find("\"geometry\": null"), std::string::npos);
    EXPECT_NE(json.find("\"fit_failed\": true"), std::string::npos);
    EXPECT_EQ(json.find("\"crs\""), std::string::npos);  // RFC 7946 has no crs member
    // JSON has no NaN, so one printed as a number would make the file unreadable.
    EXPECT_EQ(json.find("nan"), std::string::npos);
}

// GeoJSON has no schema: a reader types a property by its values. What the
// two common readers make of each declared type, an all-empty real column
// and a real of whole numbers included, as docs/formats.md tells it.
TEST(ExportLayers, GeoJsonTypesAsGdalAndPythonReadThem) {
    // The check needs the command line reader, so it is skipped, not failed, where that is not
    // installed.
    if (std::system("command -v ogrinfo > /dev/null 2>&1") != 0) GTEST_SKIP() << "ogrinfo (gdal-bin) is not installed";
    ScratchDir dir;
    // K_pct is empty in both rows, U_ppm holds whole numbers, and fit_failed is once 0 and once
    // empty. There is no type file, so the types follow from the column names.
    test_support::write_file(dir.file("d.csv"),
                             "name,longitude,latitude,K_pct,U_ppm,fit_failed\n"
                             "a,14.1,50.1,,3,0\n"
                             "b,14.2,50.2,,4,\n");
    const RunResult r = test_support::run_with_args(dir.path(), TOOL, {"d.csv", "-o", "p.geojson"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const std::string json = read_file(dir.file("p.geojson"));
    // Null stays null and a whole real keeps its point: nothing stands in for
    // a missing value.
    EXPECT_NE(json.find("\"K_pct\": null, \"U_ppm\": 3.0, \"fit_failed\": false"), std::string::npos) << json;
    // An empty flag is null, not false: unknown and not failed stay different.
    EXPECT_NE(json.find("\"K_pct\": null, \"U_ppm\": 4.0, \"fit_failed\": null"), std::string::npos) << json;

    // Run through the shell so that ogrinfo is found on the PATH; -so prints the layer's summary
    // with the field types.
    const RunResult info = test_support::run_with_args(dir.path(), "/bin/sh", {"-c", "ogrinfo -ro -al -so p.geojson"});
    ASSERT_EQ(info.exit_status, 0) << info.err;
    // GDAL's reader (3.6) types a property that is null in every feature as
    // a string; it has no option to declare a type.
    for (const char* line : {"\nlongitude: Real", "\nK_pct: String", "\nU_ppm: Real", "\nfit_failed: Integer(Boolean)"})
        EXPECT_NE(info.out.find(line), std::string::npos) << line << "\n" << info.out;

    // By now the GDAL half has been checked; only the Python half is skipped.
    if (std::system("command -v python3 > /dev/null 2>&1") != 0) GTEST_SKIP() << "python3 is not installed";
    const RunResult py = test_support::run_with_args(
        dir.path(), "/bin/sh",
        {"-c", "python3 -c 'import json; f = json.load(open(\"p.geojson\"))[\"features\"]; "
               "print(*[\" \".join(type(v).__name__ for v in x[\"properties\"].values()) for x in f], sep=\"\\n\")'"});
    ASSERT_EQ(py.exit_status, 0) << py.err;
    // In column order: name, longitude, latitude, K_pct, U_ppm, fit_failed. The whole numbers
    // arrive as float because they were written 3.0 and 4.0; as 3 and 4 they would be int.
    EXPECT_EQ(py.out, "str float float NoneType float bool\nstr float float NoneType float NoneType\n");
}

// A Shapefile's table allows ten bytes for a field name. The columns are passed in one call
// because a name's result depends on those given before it.
TEST(ExportLayers, ShapefileNamesFitTenCharactersAndStayApart) {
    std::vector<Column> columns;
    for (const char* name :
         {"name", "live_time_s", "dead_time_pct", "K_pct", "Th_ppm", "K_sd_pct", "Th_sd_ppm", "dose_rate_nGy_h",
          "Th_cpm", "partial_limit", "over_limit_K", "over_limit_Th", "not_detected_Th", "unknown_radiation",
          "gain_at_edge", "dead_time_over_limit", "damaged_input", "Th_ml_ppm", "Th_ml_sd_ppm", "ml_gain",
          "ml_deviance", "ml_fit_failed", "Potassium_pct", "Potassium_sd_pct", "over_limit_Potassium",
          "not_detected_Potassium", "Potassium_cpm", "Potassium_ml_sd_pct", "a_very_long_column", "a_very_long_name",
          "K_OVER"})
        columns.push_back({name, FieldType::Real});
    // Known endings are shortened first, then the label gives way: Potassium_sd_pct keeps _sd and
    // seven bytes of the label, Potassi_sd. Both a_very_long names would be cut to a_very_lon, so
    // the second loses two more bytes for _1. K_OVER differs from the K_over made earlier only in
    // case, which counts as the same, so it becomes K_OVER_1.
    EXPECT_EQ(survey_export::shapefile_field_names(columns),
              (std::vector<std::string>{"name",       "live_s",     "dead_pct",   "K_pct",     "Th_ppm",
                                        "K_sd_pct",   "Th_sd_ppm",  "dose_nGy_h", "Th_cpm",    "part_lim",
                                        "K_over",     "Th_over",    "Th_nd",      "unknown",   "gain_edge",
                                        "dead_over",  "damaged",    "Th_ml_ppm",  "Th_mlsd",   "ml_gain",
                                        "ml_dev",     "ml_failed",  "Potassium",  "Potassi_sd", "Potas_over",
                                        "Potassi_nd", "Potass_cpm", "Potas_mlsd", "a_very_lon", "a_very_l_1",
                                        "K_OVER_1"}));
}

// Labels cut inside a character would leave invalid UTF-8 in the
// Shapefile's table: every cut falls between characters.
TEST(ExportLayers, ShapefileNamesAreCutBetweenCharacters) {
    // "Urane€ä" (10 bytes) and a name of ten two-byte characters
    std::vector<Column> columns;
    // Urane takes 5 bytes, the euro sign 3 and the last letter 2, so the label alone just fits.
    // With _sd only 7 bytes are left: the euro sign would need 8 and goes as a whole, which gives
    // Urane_sd. The last name is cut to five characters, 10 bytes.
    for (const char* name : {"Urane\xE2\x82\xAC\xC3\xA4_ppm", "Urane\xE2\x82\xAC\xC3\xA4_sd_ppm",
                             "over_limit_Urane\xE2\x82\xAC\xC3\xA4", "not_detected_Urane\xE2\x82\xAC\xC3\xA4",
                             "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"})
        columns.push_back({name, FieldType::Real});
    EXPECT_EQ(survey_export::shapefile_field_names(columns),
              (std::vector<std::string>{"Urane\xE2\x82\xAC\xC3\xA4", "Urane_sd", "Urane_over", "Urane_nd",
                                        "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"}));
}

// What no layer can hold as it stands: bytes that are not UTF-8, positions
// off the globe; and what a spreadsheet would run: a formula in a name.
// Every format writes the same: U+FFFD for each bad byte, no geometry off
// the globe, and (where spreadsheets open it: CSV, the Shapefile's table)
// an apostrophe before a formula.
TEST(ExportLayers, TextsAndPositionsEveryFormatTakes) {
    ScratchDir dir;
    // The byte FF never occurs in UTF-8. The literal is split after it because b is a hex digit
    // and would be read as part of the escape.
    test_support::write_file(dir.file("table.csv"),
                             "name,longitude,latitude,K_pct\n"
                             "a\xFF" "b,10,50,1\n"
                             "=1+2,20,40,2\n"
                             "far,200,50,3\n"
                             "pole,10,-91,4\n");
    // EF BF BD is U+FFFD in UTF-8. The points off the globe stay in the list, as they lose their
    // geometry but not their row.
    const struct {
        const char* name;
        bool located;
    } expected[] = {{"a\xEF\xBF\xBD" "b", true}, {"=1+2", true}, {"far", false}, {"pole", false}};
    for (const Format& f : FORMATS) {
        SCOPED_TRACE(f.extension);
        const std::string out = std::string("t.") + f.extension;
        const RunResult r = test_support::run_with_args(dir.path(), TOOL, {"table.csv", "-o", out});
        ASSERT_EQ(r.exit_status, 0) << r.err;
        // far fails on its longitude, 200, and pole on its latitude, -91. The two notes come in
        // this order and the run still succeeds.
        EXPECT_EQ(r.err,
                  "survey-export: table.csv: 2 of 4 points lie beyond 180 degrees longitude or 90 latitude; kept with an "
                  "empty geometry\n"
                  "survey-export: table.csv: 1 text fields hold bytes that are not UTF-8; each such byte is written as "
                  "U+FFFD\n");
        const Dataset data = open_vector(dir.file(out));
        ASSERT_TRUE(data);
        OGRLayer* layer = data->GetLayer(0);
        // KML holds the name as the placemark's own, which GDAL reads back as Name.
        const int name_field = layer->GetLayerDefn()->GetFieldIndex(f.extension == std::string("kml") ? "Name" : "name");
        ASSERT_GE(name_field, 0);
        const bool spreadsheet = f.extension == std::string("csv") || f.extension == std::string("shp");
        layer->ResetReading();
        for (const auto& e : expected) {
            SCOPED_TRACE(e.name);
            std::unique_ptr<OGRFeature> feature(layer->GetNextFeature());
            ASSERT_TRUE(feature);
            const std::string name = feature->GetFieldAsString(name_field);
            // The apostrophe makes a spreadsheet take the cell as text. The other formats must
            // keep the name unchanged, since there it would only be a wrong character.
            EXPECT_EQ(name, spreadsheet && e.name[0] == '=' ? std::string("'") + e.name : std::string(e.name));
            const OGRGeometry* geometry = feature->GetGeometryRef();
            if (f.geometry && e.located) {
                EXPECT_TRUE(geometry != nullptr && !geometry->IsEmpty());
            } else {
                EXPECT_TRUE(geometry == nullptr || geometry->IsEmpty());
            }
        }
    }
}

// SQLite opens no path above 512 bytes; the GeoPackage is still written.
TEST(ExportLayers, AGeoPackageInADeepFolder) {
    ScratchDir dir;
    // Each round adds 61 bytes until the path has at least 700, well above the limit, while each
    // folder name stays within the usual 255 bytes.
    std::string deep = dir.path();
    while (deep.size() < 700) deep += "/" + std::string(60, 'd');
    fs::create_directories(deep);
    const RunResult r = test_support::run_with_args(dir.path(), TOOL, {DETAILS, "-o", deep + "/p.gpkg"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    // Exactly one entry: neither a journal of SQLite nor a working folder stays beside it.
    EXPECT_EQ(test_support::entries(deep), (std::vector<std::string>{"p.gpkg"}));
    // Read back where SQLite can open it.
    fs::copy_file(deep + "/p.gpkg", dir.file("copy.gpkg"));
    const Dataset data = open_vector(dir.file("copy.gpkg"));
    ASSERT_TRUE(data);
    // The copy has to hold the rows as well, not merely open.
    EXPECT_EQ(data->GetLayer(0)->GetFeatureCount(), 4);
}

TEST(ExportDetails, QuotedFieldsAndLineEnds) {
    // Mixes CRLF and LF line ends. The first name holds a comma, a doubled quote and a line break,
    // all inside quotes; the second row is empty throughout, once as a quoted empty field.
    const std::string csv = "name,longitude,latitude,fit_failed\r\n\"a,\"\"b\"\"\nc\",1.5,-2,1\r\n\"\",,,\n";
    survey_export::DetailsTable table;
    std::string error;
    ASSERT_EQ(survey_export::read_details(csv.data(), csv.size(), "", &table, &error), 0) << error;
    // The line break inside the quotes belongs to the field, so it does not start a third row.
    ASSERT_EQ(table.rows.size(), 2u);
    EXPECT_EQ(table.rows[0], (std::vector<std::string>{"a,\"b\"\nc", "1.5", "-2", "1"}));
    EXPECT_EQ(table.rows[1], (std::vector<std::string>{"", "", "", ""}));
    // With an empty type line the types come from the column names, not the values: the second
    // row's empty fields change nothing.
    EXPECT_EQ(table.columns[0].type, FieldType::String);
    EXPECT_EQ(table.columns[1].type, FieldType::Real);
    EXPECT_EQ(table.columns[3].type, FieldType::Boolean);
}

TEST(ExportDetails, DamagedTablesAreRefused) {
    using namespace std::string_literals;
    const struct {
        // A std::string with its length, as some cases hold a NUL at which a C string would end;
        // the s suffix keeps what follows it.
        std::string csv;
        // The text of the type line; empty means there is none.
        const char* types;
        // A part of the message, enough to tell which check refused the table.
        const char* message;
    } cases[] = {
        {"", "", "no header line"},
        {"name,lon,lat\nx,1,2\n", "", "has no longitude and latitude columns"},
        {"name,longitude,latitude\nx,1\n", "", "line 2: 2 fields, the header has 3"},
        {"name,longitude,latitude\nx,1,2\ny,a,2\n", "", "line 3, column longitude: \"a\" is not a number"},
        {"name,longitude,latitude\n\"a\nb\",1,2\nx,1\n", "", "line 4: 2 fields, the header has 3"},
        {"name,longitude,latitude,damaged_input\nx,1,2,2\n", "", "line 2, column damaged_input: \"2\" is not 0 or 1"},
        {"name,longitude,latitude\n\"x,1,2\n", "", "line 2: a quoted field is not closed"},
        {"name,longitude,latitude\nx\"y,1,2\n", "", "line 2: a quote inside an unquoted field"},
        {"name,longitude,longitude\nx,1,2\n", "", "column longitude appears twice"},
        // A layer's field names ignore case: GeoJSON and KML kept one field
        // of the two, with the other column's values in it.
        {"name,longitude,latitude,Name\nx,1,2,3\n", "", "column Name appears twice (as name; field names ignore case)"},
        // Every driver takes text as a C string and would cut it at the NUL.
        {"name,longitude,latitude\nx\0y,1,2\n"s, "", "line 2: a NUL byte in a field"},
        {"name,longitude,latitude\n\"x\0y\",1,2\n"s, "", "line 2: a NUL byte in a field"},
        {"name\0,longitude,latitude\nx,1,2\n"s, "", "line 1: a NUL byte in a field"},
        // A field name no layer can hold as it stands.
        {"name,longitude,latitude,K\xFF_pct\nx,1,2,3\n", "", "line 1: column 4 has a name that is not UTF-8"},
        {"name,longitude,latitude\nx,1,2\n", "\"String\",\"Real\"", "the type line names 2 types for 3 columns"},
        {"name,longitude,latitude\nx,1,2\n", "\"String\",\"Real\",\"Date\"",
         "type \"Date\" of column latitude is not String, Real or Integer(Boolean)"},
    };
    for (const auto& c : cases) {
        survey_export::DetailsTable table;
        std::string error;
        // The size is passed along with the data, so that read_details sees the bytes after a NUL.
        EXPECT_EQ(survey_export::read_details(c.csv.data(), c.csv.size(), c.types, &table, &error), -1) << c.csv;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.csv << ": " << error;
    }
}

// Each case must fail with status 2 and one line that names the file at fault, and an earlier
// output must come through with its content unchanged.
TEST(ExportTool, ErrorsExitTwoWithOneLineAndLeaveTheOutputAlone) {
    ScratchDir dir;
    test_support::write_file(dir.file("bad.csv"), "name,longitude,latitude\nx,1\n");
    // Opening a FIFO with nobody at the other end blocks, so a tool that opened either of these
    // would hang the test.
    ASSERT_EQ(mkfifo(dir.file("fifo.csv").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.file("fifo.geojson").c_str(), 0600), 0);
    // A folder cannot be replaced by a file of the layer, so the Shapefile's table has nowhere to
    // go.
    fs::create_directory(dir.file("q.dbf"));
    const struct {
        std::vector<std::string> args;
        std::string out;  // written as "old" before, must stay so
        // The start of the line expected. Where it has no line end, more text follows that the
        // test leaves open.
        std::string line;
    } cases[] = {
        {{"bad.csv", "-o", "p.geojson"}, "p.geojson", "survey-export: bad.csv: line 2: 2 fields, the header has 3\n"},
        {{"absent.csv", "-o", "p.gpkg"}, "p.gpkg",
         "survey-export: absent.csv: cannot be read (No such file or directory)\n"},
        // Never opened, so the run does not wait for a writer.
        {{"fifo.csv", "-o", "p.gpkg"}, "p.gpkg", "survey-export: fifo.csv: is a FIFO, not a regular file\n"},
        {{DETAILS, "-o", "p.txt"}, "p.txt",
         "survey-export: p.txt: has no known extension (.gpkg, .geojson, .json, .kml, .shp, .csv)\n"},
        {{DETAILS, "-o", "missing/p.gpkg"}, "", "survey-export: missing/p.gpkg: cannot create a folder beside it: "},
        {{DETAILS}, "", "survey-export: --output is required"},
        // Renamed onto, a FIFO or device would itself be replaced.
        {{DETAILS, "-o", "fifo.geojson"}, "", "survey-export: fifo.geojson: is a FIFO, not a regular file; it is left alone\n"},
        // One file of a Shapefile that cannot go into place keeps every one out.
        {{DETAILS, "-o", "q.shp"}, "q.shp", "survey-export: q.shp: ./q.dbf is a folder\n"},
        // The export would destroy its own input, by its name or a link's.
        {{"x.csv", "-o", "x.csv"}, "x.csv", "survey-export: x.csv: is the details table exported (x.csv); name another "
                                            "output\n"},
        {{"link.csv", "-o", "x.csv"}, "x.csv", "survey-export: x.csv: is the details table exported (link.csv)"},
        // The table people try first.
        {{"result.txt", "-o", "p.gpkg"}, "p.gpkg",
         "survey-export: result.txt: has no longitude and latitude columns: it is tab-separated, as corvane's "
         "result.txt is, not a details table; write one with corvane --details FILE and export that\n"},
    };
    // x.csv does not exist yet, so the link points nowhere until the loop writes it. When the
    // link's case runs, both names lead to the same file.
    fs::create_symlink("x.csv", dir.file("link.csv"));
    test_support::write_file(dir.file("result.txt"), "Name\tK\tsdK[%]\tqfit\tgain\tlongitude\tlatitude\n\n\n");
    for (const auto& c : cases) {
        // For the two x.csv cases this is also the input. The text old is no valid table, so the
        // message expected there shows that the comparison of input and output comes before the
        // parsing.
        if (!c.out.empty()) test_support::write_file(dir.file(c.out), "old");
        const RunResult r = test_support::run_with_args(dir.path(), TOOL, c.args);
        EXPECT_EQ(r.exit_status, 2) << c.line;
        // rfind from position 0 matches only at the start, which makes it a prefix test.
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        // One line also where only its beginning is compared above.
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(read_file(dir.file(c.out)), "old");
        }
    }
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo.geojson")));
    // Of the Shapefile's set only the old q.shp and the folder may be there: a new q.shx or q.prj
    // would mean that it went into place in part.
    for (const std::string& name : test_support::entries(dir.path()))
        EXPECT_TRUE(name.rfind("q.", 0) != 0 || name == "q.shp" || name == "q.dbf") << name;
}

// Help and version print to standard output and do nothing else, so a failed write is a failure of
// the whole run and must not end with 0.
TEST(ExportTool, AStdoutThatCannotBeWrittenFailsHelpAndVersion) {
    ScratchDir dir;
    test_support::RunOptions full;
    // Gives the tool a standard output on which writes fail for lack of space.
    full.stdout_full = true;
    for (const char* option : {"--help", "--version"}) {
        const RunResult r = test_support::run_with_args(dir.path(), TOOL, {option}, full);
        EXPECT_EQ(r.exit_status, 2) << option;
        EXPECT_EQ(r.err, "survey-export: standard output: cannot be written (No space left on device)\n");
    }
}

// SIGINT and SIGTERM in the middle of an export remove the folder the layer
// was being made in and leave the earlier output.
TEST(ExportTool, AnInterruptedExportLeavesTheEarlierOutputAndNothingAside) {
    ScratchDir dir;
    const std::string table = read_file(DETAILS);
    // One past the header's line end, so the rows can be repeated below without repeating the
    // header.
    const std::size_t header_end = table.find('\n') + 1;
    // Grown to 60 MB, so that the export takes long enough for the signal to arrive in the middle
    // of it.
    std::string many = table.substr(0, header_end);
    while (many.size() < 60'000'000) many += table.substr(header_end);
    test_support::write_file(dir.file("many.csv"), many);
    // The exit status is 128 plus the signal's number, as shells report it: 2 gives 130 and 15
    // gives 143. The second case is a Shapefile, which consists of several files.
    const struct {
        int signal_number;
        int exit_status;
        const char* out;
    } cases[] = {{SIGINT, 130, "p.gpkg"}, {SIGTERM, 143, "p.shp"}};
    for (const auto& c : cases) {
        test_support::write_file(dir.file(c.out), "old");
        // The signal is sent once the callback returns true. The only name with a leading dot is
        // the export's working folder, so its appearance shows that the work has begun.
        const int status = test_support::interrupt_when(dir.path(), {TOOL, "many.csv", "-o", c.out}, c.signal_number, [&] {
            for (const std::string& name : test_support::entries(dir.path()))
                if (name[0] == '.') return true;
            return false;
        });
        EXPECT_EQ(status, c.exit_status) << c.out;
        // The table and the old output are the only entries, so the working folder is gone.
        EXPECT_EQ(test_support::entries(dir.path()), (std::vector<std::string>{"many.csv", c.out})) << c.out;
        EXPECT_EQ(read_file(dir.file(c.out)), "old");
        // Leaves the table alone for the next case and for the killed run below, which count the
        // entries.
        fs::remove(dir.file(c.out));
    }

    // Killed outright, the export leaves its folder aside: the next export
    // beside it removes it and says so.
    const int status = test_support::interrupt_when(dir.path(), {TOOL, "many.csv", "-o", "p.gpkg"}, SIGKILL, [&] {
        for (const std::string& name : test_support::entries(dir.path()))
            if (name[0] == '.') return true;
        return false;
    });
    // There is no exit status of its own to report, unlike for the two signals that the tool
    // handles.
    EXPECT_EQ(status, -1);
    std::vector<std::string> left = test_support::entries(dir.path());
    // The table and the working folder; p.gpkg was never put into place. The dot sorts before the
    // letters, so the folder is left[0].
    ASSERT_EQ(left.size(), 2u);
    EXPECT_EQ(left[0].rfind(".p.gpkg.part-", 0), 0u) << left[0];
    // The small table will do here: the cleanup depends on the output's name, not on what is
    // exported.
    const RunResult r = test_support::run_with_args(dir.path(), TOOL, {DETAILS, "-o", "p.gpkg"});
    EXPECT_EQ(r.exit_status, 0);
    // Only the first line is compared, because the note on the point without a position follows
    // it.
    EXPECT_EQ(r.err.substr(0, r.err.find('\n') + 1), "survey-export: " + left[0] + ": left by an interrupted run; removed\n");
    // The folder left behind is gone and the new layer stands in its place under the plain name.
    EXPECT_EQ(test_support::entries(dir.path()), (std::vector<std::string>{"many.csv", "p.gpkg"}));
}

}  // namespace
