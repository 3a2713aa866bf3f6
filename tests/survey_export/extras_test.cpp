// survey-export's extra fields: the measurements' times from the import's
// sidecars, and a KML coloured by a chosen column, read back with GDAL and
// as text.
#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <regex>

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include "survey_export/survey_export.h"
#include "tests/support/test_support.h"

namespace {

using test_support::read_file;
using test_support::RunResult;
using test_support::ScratchDir;

// TOOLS_BIN_DIR is a string literal joined to the name at compile time. The tests that use TOOL
// start the built program as a process; the start time test calls the library directly.
const std::string TOOL = TOOLS_BIN_DIR "/survey-export";

// Five points; K from 1 to 3 with one empty.
const char* const TABLE =
    "name,longitude,latitude,K_pct,fit_failed\n"
    "sum/a.spc,16.0,49.0,1.0,0\n"
    "sum/b.spc,16.001,49.0,1.5,0\n"
    "sum/c.spc,16.002,49.0,,1\n"
    "sum/d.spc,16.003,49.0,2.99,0\n"
    "sum/e.spc,16.004,49.0,3.0,0\n";

// Deleter for unique_ptr: a dataset opened with GDALOpenEx has to be released with GDALClose.
struct Closer {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};

// The one reader of the sidecars' start times, for the layers and the
// report's charts: its seconds against the C library's timegm.
TEST(ExportExtras, StartTimesReadAsSecondsLikeTheCLibrary) {
    ScratchDir dir;
    test_support::make_dir(dir.file("meta"));
    // tm counts years from 1900 and months from 0, so 2016-05 is stored as 116 and 4. timegm reads
    // the fields as UTC, which keeps the expected seconds independent of the machine's time zone.
    const auto utc = [](int y, int mo, int d, int h, int mi, int s) {
        std::tm t{};
        t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_sec = s;
        return static_cast<double>(timegm(&t));
    };
    // An offset is taken off to reach UTC: 11:55:14+02:00 is 09:55:14, and 23:59:59-05:30 on the
    // last day of 1999 is 05:29:59 on the first of 2000. A text that is no time is kept but has no
    // seconds; null, broken JSON and an absent sidecar all give an empty text.
    const struct {
        const char* sidecar;  // nullptr: none
        const char* text;
        bool has_seconds;
        double seconds;
    } cases[] = {
        {"{\"start_time\": \"2016-05-18T11:55:14\"}", "2016-05-18T11:55:14", true, utc(2016, 5, 18, 11, 55, 14)},
        {"{\"start_time\": \"2016-05-18T11:55:14.5Z\"}", "2016-05-18T11:55:14.5Z", true, utc(2016, 5, 18, 11, 55, 14) + 0.5},
        {"{\"start_time\": \"2016-05-18T11:55:14+02:00\"}", "2016-05-18T11:55:14+02:00", true, utc(2016, 5, 18, 9, 55, 14)},
        {"{\"start_time\": \"1999-12-31T23:59:59-05:30\"}", "1999-12-31T23:59:59-05:30", true, utc(2000, 1, 1, 5, 29, 59)},
        {"{\"start_time\": \"yesterday\"}", "yesterday", false, 0},
        {"{\"start_time\": null}", "", false, 0},
        {"{\"start_time\": ", "", false, 0},
        {nullptr, "", false, 0},
    };
    // Counts from 1, so each case has a measurement and sidecar of its own and cannot read the one
    // before.
    int n = 0;
    for (const auto& c : cases) {
        const std::string name = "sum/p" + std::to_string(++n) + ".spc";
        // The sidecar's name is the measurement's without its folder, plus .meta.json: sum/p1.spc
        // is looked up as meta/p1.spc.meta.json. The last case writes no file.
        if (c.sidecar != nullptr) test_support::write_file(dir.file("meta/p" + std::to_string(n) + ".spc.meta.json"), c.sidecar);
        const survey_export::StartTime start = survey_export::measurement_start(dir.file("meta"), name);
        EXPECT_EQ(start.text, c.text) << name;
        EXPECT_EQ(start.has_seconds, c.has_seconds) << c.text;
        // Without has_seconds the seconds carry no meaning and are not compared.
        if (c.has_seconds) {
            EXPECT_DOUBLE_EQ(start.seconds, c.seconds) << c.text;
        }
    }
    // An empty string means there is no problem; otherwise the text names the folder.
    EXPECT_EQ(survey_export::sidecar_folder_problem(dir.file("meta")), "");
    EXPECT_EQ(survey_export::sidecar_folder_problem(dir.file("none")),
              "the sidecar folder " + dir.file("none") + " is not a folder");
}

TEST(ExportExtras, TimesComeFromTheSidecarsOfEachPointsMeasurement) {
    ScratchDir dir;
    test_support::write_file(dir.file("details.csv"), TABLE);
    test_support::make_dir(dir.file("meta"));
    // a and d have a start time, b's is null, c and e have no sidecar.
    test_support::write_file(dir.file("meta/a.spc.meta.json"), "{\"start_time\": \"2016-05-18T11:55:14\"}\n");
    test_support::write_file(dir.file("meta/b.spc.meta.json"), "{\"start_time\": null}\n");
    test_support::write_file(dir.file("meta/d.spc.meta.json"), "{\"start_time\": \"2016-05-18T11:56:02.5\"}\n");
    // One binary and one text format, since each stores a date and time in its own way.
    for (const char* out : {"t.gpkg", "t.geojson"}) {
        SCOPED_TRACE(out);
        const RunResult run = test_support::run_with_args(dir.path(), TOOL, {"details.csv", "-o", out, "--times", "meta"});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        // The three are b, whose time is null, and c and e, which have no sidecar. This is a note,
        // not an error: the exit status stays 0.
        EXPECT_EQ(run.err, "survey-export: meta: 3 of 5 points have no start time in a sidecar; their time is null\n");
        GDALAllRegister();
        std::unique_ptr<GDALDataset, Closer> ds(static_cast<GDALDataset*>(
            GDALOpenEx(dir.file(out).c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
        ASSERT_TRUE(ds);
        OGRLayer* layer = ds->GetLayer(0);
        const int field = layer->GetLayerDefn()->GetFieldIndex("time");
        ASSERT_GE(field, 0);
        // A real date-time field, not a string, so that a GIS can sort and filter by it.
        EXPECT_EQ(layer->GetLayerDefn()->GetFieldDefn(field)->GetType(), OFTDateTime);
        std::vector<std::string> times;
        // GetFieldAsString gives an empty text for a null field, so null is written out to tell
        // the two apart.
        for (auto& feature : *layer)
            times.push_back(feature->IsFieldSetAndNotNull(field) ? feature->GetFieldAsString(field) : "null");
        // In row order. GDAL prints a fraction only where there is one: 02.5 seconds become
        // 02.500.
        const std::vector<std::string> expected = {"2016/05/18 11:55:14", "null", "null", "2016/05/18 11:56:02.500",
                                                   "null"};
        EXPECT_EQ(times, expected);
    }
    // A folder that is not there stops the export before anything is made.
    const RunResult missing = test_support::run_with_args(dir.path(), TOOL, {"details.csv", "-o", "m.gpkg", "--times", "nope"});
    EXPECT_EQ(missing.exit_status, 2);
    EXPECT_NE(missing.err.find("nope is not a folder"), std::string::npos) << missing.err;
    EXPECT_FALSE(test_support::file_exists(dir.file("m.gpkg")));
}

// K_pct supplies both the range of the colours and the class of each point; the test reads the KML
// as text, because the style links are what matters here.
TEST(ExportExtras, KmlPlacemarksNameTheColourClassOfTheirValue) {
    ScratchDir dir;
    test_support::write_file(dir.file("details.csv"), TABLE);
    const RunResult run = test_support::run_with_args(dir.path(), TOOL, {"details.csv", "-o", "k.kml", "--style", "K_pct"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const std::string kml = read_file(dir.file("k.kml"));
    // Sixteen classes over 1..3 % and grey for no value: (v - 1) / 2 x 16.
    std::vector<std::string> classes;
    // Captures the class alone, and the matches come in file order, so classes[i] belongs to row i
    // of TABLE.
    const std::regex style_url("<styleUrl>#(c[0-9]+)</styleUrl>");
    for (auto it = std::sregex_iterator(kml.begin(), kml.end(), style_url); it != std::sregex_iterator(); ++it)
        classes.push_back((*it)[1]);
    // 1.0 gives 0, 1.5 gives 0.5 / 2 x 16 = 4, and 2.99 gives 15.92, cut to 15. The maximum 3.0
    // would give 16, but c16 is the grey class for the empty value, so it is held at 15.
    const std::vector<std::string> expected = {"c00", "c04", "c16", "c15", "c15"};
    EXPECT_EQ(classes, expected);
    EXPECT_NE(kml.find("<Style id=\"c16\">"), std::string::npos);
    EXPECT_NE(kml.find("<color>ff999999</color>"), std::string::npos) << "grey, alpha first";
    EXPECT_NE(kml.find("<IconStyle>"), std::string::npos);
    // The map works offline: every style's icon is the one written beside
    // the layer, and the file names no address (its namespaces aside).
    std::size_t icons = 0;
    // 22 is the length of the whole expected element, 6 + 9 + 7 characters, so a longer path or an
    // address in its place fails.
    for (std::size_t at = kml.find("<href>"); at != std::string::npos; at = kml.find("<href>", at + 1), ++icons)
        EXPECT_EQ(kml.substr(at, 22), "<href>k.dot.png</href>") << kml.substr(at, 80);
    // Sixteen colour classes and the grey one, each with its own icon reference.
    EXPECT_EQ(icons, 17u);
    // The namespace names contain http themselves, so they are cut from a copy before the search.
    std::string rest = kml;
    for (const std::string name : {"xmlns=\"http://www.opengis.net/kml/2.2\"", "xmlns:atom=\"http://www.w3.org/2005/Atom\""})
        if (const std::size_t at = rest.find(name); at != std::string::npos) rest.erase(at, name.size());
    EXPECT_EQ(rest.find("http"), std::string::npos) << rest.substr(0, 400);
    // The icon: a white disc, opaque inside and clear in its corners, that a
    // viewer tints.
    {
        GDALAllRegister();
        std::unique_ptr<GDALDataset, Closer> icon(
            static_cast<GDALDataset*>(GDALOpenEx(dir.file("k.dot.png").c_str(), GDAL_OF_RASTER, nullptr, nullptr, nullptr)));
        ASSERT_TRUE(icon) << "k.dot.png";
        EXPECT_EQ(std::string(icon->GetDriverName()), "PNG");
        ASSERT_EQ(icon->GetRasterCount(), 4);
        EXPECT_EQ(icon->GetRasterBand(4)->GetColorInterpretation(), GCI_AlphaBand);
        // Reads one byte of one band. Bands count from 1, while x and y count from 0 at the top
        // left.
        const auto pixel = [&](int band, int x, int y) {
            unsigned char v = 0;
            EXPECT_EQ(icon->GetRasterBand(band)->RasterIO(GF_Read, x, y, 1, 1, &v, 1, 1, GDT_Byte, 0, 0), CE_None);
            return static_cast<int>(v);
        };
        // Full white in the colour bands matters because a viewer multiplies the tint into them;
        // the fourth band is the opacity.
        for (int band = 1; band <= 4; ++band) EXPECT_EQ(pixel(band, 16, 16), 255) << band;
        EXPECT_EQ(pixel(4, 0, 0), 0);
        EXPECT_EQ(pixel(4, 31, 31), 0);
        // The rim is sampled near the top edge, on the disc's vertical axis.
        EXPECT_LT(pixel(1, 16, 2), 160) << "a darker rim";
    }
    // The fields are still there.
    EXPECT_NE(kml.find("K_pct"), std::string::npos);
    const RunResult not_real =
        test_support::run_with_args(dir.path(), TOOL, {"details.csv", "-o", "n.kml", "--style", "name"});
    // name is a text column, so it has no range to divide into classes.
    EXPECT_EQ(not_real.exit_status, 2);
    EXPECT_NE(not_real.err.find("no real column name"), std::string::npos) << not_real.err;
    const RunResult not_kml =
        test_support::run_with_args(dir.path(), TOOL, {"details.csv", "-o", "n.gpkg", "--style", "K_pct"});
    EXPECT_EQ(not_kml.exit_status, 2);
    // A style is refused for another format rather than dropped silently.
    EXPECT_NE(not_kml.err.find("KML only"), std::string::npos) << not_kml.err;
}

}  // namespace
