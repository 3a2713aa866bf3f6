// survey-grid: the grids read back with GDAL (CRS, geotransform, nodata,
// bands), checked against the smooth field the fixture's points sample, the
// blanking against distances worked out here, the ternary image and the
// contours; the line spacing estimate on routes whose spacing is known.
#include <gtest/gtest.h>

#include <GeographicLib/UTMUPS.hpp>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <set>

#include <gdal_priv.h>
#include <ogr_spatialref.h>
#include <ogrsf_frmts.h>

#include "grid/grid.h"
#include "tests/support/test_support.h"

namespace {

using test_support::RunResult;
using test_support::ScratchDir;

const std::string TOOL = TOOLS_BIN_DIR "/survey-grid";

struct Closer {
    void operator()(GDALDataset* d) const { GDALClose(d); }
};
using Dataset = std::unique_ptr<GDALDataset, Closer>;

Dataset open_dataset(const std::string& path, unsigned flags) {
    GDALAllRegister();
    return Dataset(static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), flags, nullptr, nullptr, nullptr)));
}

// The field the fixture samples, smooth over some hundred metres (x, y in
// metres from the survey's south-west corner).
double field(int quantity, double x, double y) {
    switch (quantity) {
        case 0: return 2.0 + 0.6 * std::sin(x / 250.0) * std::cos(y / 300.0);   // K %
        case 1: return 3.0 + 1.0 * std::cos(x / 200.0 + y / 400.0);            // eU ppm
        case 2: return 10.0 + 3.0 * std::sin(y / 260.0) + 0.002 * x;           // eTh ppm
        default: return 13.08 * field(0, x, y) + 5.43 * field(1, x, y) + 2.69 * field(2, x, y);
    }
}

// UTM 33N, the corner of the fixture's survey.
constexpr double E0 = 560000, N0 = 5430000;

struct Line {
    double x0, y0, x1, y1;
};

// A serpentine route: `lines` lines of `length` m, `spacing` apart, one
// point every `step` m, driven back and forth along x.
std::vector<std::pair<double, double>> serpentine(int lines, double length, double spacing, double step) {
    std::vector<std::pair<double, double>> route;
    for (int l = 0; l < lines; ++l)
        for (double s = 0; s <= length + 1e-9; s += step) route.emplace_back(l % 2 ? length - s : s, l * spacing);
    return route;
}

// A details table of the route (only the columns the tool reads, and a
// flag), positions worked out with GeographicLib from UTM 33N.
std::string details_of(const std::vector<std::pair<double, double>>& route, const char* extra_header = "",
                       bool empty_k_on_first_line = false) {
    std::string csv = std::string("name,longitude,latitude,K_pct,K_sd_pct,U_ppm,Th_ppm,dose_rate_nGy_h,K_cpm,"
                                  "fit_failed") + extra_header + "\n";
    char row[512];
    for (std::size_t i = 0; i < route.size(); ++i) {
        const double x = route[i].first, y = route[i].second;
        double lat, lon;
        GeographicLib::UTMUPS::Reverse(33, true, E0 + x, N0 + y, lat, lon);
        const bool empty = empty_k_on_first_line && y == 0;
        std::snprintf(row, sizeof row, "p%zu,%.10f,%.10f,%s,0.1,%.6f,%.6f,%.6f,99,0\n", i, lon, lat,
                      empty ? "" : test_support::printed("%.6f", field(0, x, y)).c_str(), field(1, x, y),
                      field(2, x, y), field(3, x, y));
        csv += row;
    }
    return csv;
}

// The fixture: 12 lines of 2 km, 50 m apart, a point every 10 m; HOME in
// the scratch folder, so that GMT reads no gmt.conf of the user's.
class GridTool : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("HOME", scratch.path().c_str(), 1);
        route = serpentine(12, 2000, 50, 10);
        test_support::write_file(scratch.file("details.csv"), details_of(route));
    }
    RunResult grid(const std::vector<std::string>& args) {
        return test_support::run_with_args(scratch.path(), TOOL, args);
    }
    ScratchDir scratch;
    std::vector<std::pair<double, double>> route;
};

TEST_F(GridTool, GdalReadsCrsGeotransformNodataBandsAndOverviews) {
    const RunResult run = grid({"details.csv", "-o", "grids.tif"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("EPSG:32633"), std::string::npos) << run.out;
    const Dataset ds = open_dataset(scratch.file("grids.tif"), GDAL_OF_RASTER);
    ASSERT_TRUE(ds);
    EXPECT_STREQ(ds->GetMetadataItem("LAYOUT", "IMAGE_STRUCTURE"), "COG");
    const OGRSpatialReference* srs = ds->GetSpatialRef();
    ASSERT_NE(srs, nullptr);
    EXPECT_STREQ(srs->GetAuthorityCode(nullptr), "32633");
    double gt[6];
    ASSERT_EQ(ds->GetGeoTransform(gt), CE_None);
    // 50 m lines: a quarter is 12.5 m, kept to two digits, 12 m.
    EXPECT_EQ(gt[1], 12.0);
    EXPECT_EQ(gt[5], -12.0);
    EXPECT_EQ(gt[2], 0.0);
    EXPECT_EQ(gt[4], 0.0);
    EXPECT_EQ(std::fmod(gt[0], 12.0), 0.0);
    EXPECT_EQ(std::fmod(gt[3], 12.0), 0.0);
    // The grid covers the points with the blanking distance (50 m) around.
    EXPECT_LE(gt[0], E0 - 50 + 1);
    EXPECT_GE(gt[0] + ds->GetRasterXSize() * 12.0, E0 + 2000 + 50 - 1);
    const char* names[] = {"K", "eU", "eTh", "dose_rate", "eU_eTh", "eU_K", "eTh_K"};
    const char* units[] = {"%", "ppm", "ppm", "nGy/h", "ratio", "ratio", "ratio"};
    ASSERT_EQ(ds->GetRasterCount(), 7);
    for (int b = 0; b < 7; ++b) {
        GDALRasterBand* band = ds->GetRasterBand(b + 1);
        SCOPED_TRACE(names[b]);
        EXPECT_EQ(band->GetRasterDataType(), GDT_Float32);
        EXPECT_STREQ(band->GetDescription(), names[b]);
        EXPECT_STREQ(band->GetUnitType(), units[b]);
        EXPECT_STREQ(band->GetMetadataItem("QUANTITY"), names[b]);
        EXPECT_STREQ(band->GetMetadataItem("UNIT"), units[b]);
        int has = 0;
        EXPECT_EQ(band->GetNoDataValue(&has), -9999.0);
        EXPECT_TRUE(has);
        EXPECT_GE(band->GetOverviewCount(), 1);
    }
    EXPECT_STREQ(ds->GetRasterBand(1)->GetMetadataItem("SOURCE"), "K_pct");
    EXPECT_STREQ(ds->GetMetadataItem("GRIDDING_METHOD"), "surface");
}

// Bilinear value of the grid read by GDAL at a UTM 33N position.
double at(GDALDataset* ds, int band, double e, double n) {
    double gt[6];
    ds->GetGeoTransform(gt);
    const double fc = (e - gt[0]) / gt[1] - 0.5, fr = (n - gt[3]) / gt[5] - 0.5;
    const int c = static_cast<int>(std::floor(fc)), r = static_cast<int>(std::floor(fr));
    float v[4];
    if (ds->GetRasterBand(band)->RasterIO(GF_Read, c, r, 2, 2, v, 2, 2, GDT_Float32, 0, 0, nullptr) != CE_None)
        return NAN;
    for (float f : v)
        if (f == -9999.0f) return NAN;
    const double tc = fc - c, tr = fr - r;
    return (v[0] * (1 - tc) + v[1] * tc) * (1 - tr) + (v[2] * (1 - tc) + v[3] * tc) * tr;
}

struct MethodCase {
    const char* method;
    double tolerance;  // of K, eU, eTh at the points, in their units
};

TEST_F(GridTool, EachMethodPassesThroughThePoints) {
    const MethodCase cases[] = {{"surface", 0.01}, {"invdist", 0.03}, {"nearest", 0.05}, {"linear", 0.01}};
    for (const MethodCase& c : cases) {
        SCOPED_TRACE(c.method);
        const std::string out = std::string("g_") + c.method + ".tif";
        const RunResult run = grid({"details.csv", "-o", out, "--method", c.method});
        ASSERT_EQ(run.exit_status, 0) << run.err;
        const Dataset ds = open_dataset(scratch.file(out), GDAL_OF_RASTER);
        ASSERT_TRUE(ds);
        double worst[3] = {0, 0, 0};
        std::size_t checked = 0;
        for (const auto& [x, y] : route) {
            // The outer lines' ends: the linear method has no triangle there.
            if (x < 20 || x > 1980 || y < 1 || y > 549) continue;
            for (int q = 0; q < 3; ++q) {
                const double v = at(ds.get(), q + 1, E0 + x, N0 + y);
                ASSERT_TRUE(std::isfinite(v)) << x << " " << y;
                worst[q] = std::max(worst[q], std::fabs(v - field(q, x, y)));
            }
            ++checked;
        }
        EXPECT_GT(checked, 1500u);
        for (int q = 0; q < 3; ++q) EXPECT_LT(worst[q], c.tolerance * (q == 2 ? 3 : 1)) << "band " << q + 1;
    }
}

TEST_F(GridTool, CellsBeyondTheBlankingDistanceAreNodataAndWithinItHoldValues) {
    // 40 m: the strips between lines (25 m from both) keep their values,
    // the margin beyond the outer lines is cut at 40 m.
    const RunResult run = grid({"details.csv", "-o", "g.tif", "--blank", "40", "--cell", "10"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Dataset ds = open_dataset(scratch.file("g.tif"), GDAL_OF_RASTER);
    ASSERT_TRUE(ds);
    double gt[6];
    ds->GetGeoTransform(gt);
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    std::vector<float> k(static_cast<std::size_t>(w) * h);
    ASSERT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, w, h, k.data(), w, h, GDT_Float32, 0, 0, nullptr),
              CE_None);
    std::size_t blank = 0, filled = 0;
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            const double e = gt[0] + (c + 0.5) * gt[1] - E0, n = gt[3] + (r + 0.5) * gt[5] - N0;
            double nearest = 1e30;
            for (const auto& [x, y] : route) nearest = std::min(nearest, std::hypot(e - x, n - y));
            const float v = k[static_cast<std::size_t>(r) * w + c];
            if (nearest > 40.5) {
                EXPECT_EQ(v, -9999.0f) << "cell " << c << "," << r << " at " << nearest << " m";
                ++blank;
            } else if (nearest < 39.5) {
                EXPECT_NE(v, -9999.0f) << "cell " << c << "," << r << " at " << nearest << " m";
                ++filled;
            }
        }
    EXPECT_GT(blank, 300u);
    EXPECT_GT(filled, 8000u);
}

TEST_F(GridTool, AnotherCrsTakesThePointsWhereGdalPutsThem) {
    // LAEA Europe: metres, its axes northing first in EPSG's order.
    const RunResult run = grid({"details.csv", "-o", "g.tif", "--crs", "EPSG:3035"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Dataset ds = open_dataset(scratch.file("g.tif"), GDAL_OF_RASTER);
    ASSERT_TRUE(ds);
    EXPECT_STREQ(ds->GetSpatialRef()->GetAuthorityCode(nullptr), "3035");
    OGRSpatialReference wgs84, laea;
    wgs84.importFromEPSG(4326);
    laea.importFromEPSG(3035);
    wgs84.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    laea.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> to(OGRCreateCoordinateTransformation(&wgs84, &laea));
    ASSERT_TRUE(to);
    double worst = 0;
    for (std::size_t i = 0; i < route.size(); i += 37) {
        const auto [x, y] = route[i];
        if (x < 20 || x > 1980 || y < 1 || y > 549) continue;
        double lat, lon;
        GeographicLib::UTMUPS::Reverse(33, true, E0 + x, N0 + y, lat, lon);
        double e = lon, n = lat;
        ASSERT_TRUE(to->Transform(1, &e, &n));
        // at() reads a grid's own metres.
        const double v = at(ds.get(), 3, e, n);
        ASSERT_TRUE(std::isfinite(v));
        worst = std::max(worst, std::fabs(v - field(2, x, y)));
    }
    // A misplaced grid (axes swapped, metres taken for another CRS's) is
    // blank or off by ppm here; a grid turned against the lines is a little
    // less exact than one along them.
    EXPECT_LT(worst, 0.15);
}

TEST_F(GridTool, TernaryOpensAsRgbStretchedAsItsMetadataSays) {
    const RunResult run = grid({"details.csv", "-o", "g.tif", "--ternary", "t.tif", "--stretch", "5", "95"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Dataset grids = open_dataset(scratch.file("g.tif"), GDAL_OF_RASTER);
    const Dataset rgb = open_dataset(scratch.file("t.tif"), GDAL_OF_RASTER);
    ASSERT_TRUE(grids && rgb);
    ASSERT_EQ(rgb->GetRasterCount(), 4);
    const GDALColorInterp interp[] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
    for (int b = 0; b < 4; ++b) {
        EXPECT_EQ(rgb->GetRasterBand(b + 1)->GetColorInterpretation(), interp[b]);
        EXPECT_EQ(rgb->GetRasterBand(b + 1)->GetRasterDataType(), GDT_Byte);
    }
    EXPECT_STREQ(rgb->GetMetadataItem("STRETCH_PERCENTILES"), "5 95");
    const int w = rgb->GetRasterXSize(), h = rgb->GetRasterYSize();
    ASSERT_EQ(w, grids->GetRasterXSize());
    // Red is K, green eTh, blue eU, each between its stated bounds.
    const int from_band[3] = {1, 3, 2};
    std::vector<unsigned char> alpha(static_cast<std::size_t>(w) * h);
    ASSERT_EQ(rgb->GetRasterBand(4)->RasterIO(GF_Read, 0, 0, w, h, alpha.data(), w, h, GDT_Byte, 0, 0, nullptr),
              CE_None);
    for (int c = 0; c < 3; ++c) {
        GDALRasterBand* channel = rgb->GetRasterBand(c + 1);
        const double lo = std::atof(channel->GetMetadataItem("STRETCH_LOW"));
        const double hi = std::atof(channel->GetMetadataItem("STRETCH_HIGH"));
        ASSERT_LT(lo, hi);
        std::vector<unsigned char> bytes(alpha.size());
        std::vector<float> values(alpha.size());
        ASSERT_EQ(channel->RasterIO(GF_Read, 0, 0, w, h, bytes.data(), w, h, GDT_Byte, 0, 0, nullptr), CE_None);
        ASSERT_EQ(grids->GetRasterBand(from_band[c])
                      ->RasterIO(GF_Read, 0, 0, w, h, values.data(), w, h, GDT_Float32, 0, 0, nullptr),
                  CE_None);
        std::size_t low = 0, high = 0, data = 0;
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            if (values[i] == -9999.0f) {
                EXPECT_EQ(alpha[i], 0);
                continue;
            }
            ++data;
            EXPECT_EQ(alpha[i], 255);
            const double expected = std::clamp((values[i] - lo) / (hi - lo), 0.0, 1.0) * 255;
            EXPECT_NEAR(bytes[i], expected, 0.51);
            low += values[i] < lo;
            high += values[i] > hi;
        }
        // 5 % of the cells with data below the low bound, 5 % above.
        EXPECT_NEAR(static_cast<double>(low) / data, 0.05, 0.002);
        EXPECT_NEAR(static_cast<double>(high) / data, 0.05, 0.002);
    }
}

TEST_F(GridTool, ContoursAreAGeoPackageLayerAtTheInterval) {
    const RunResult run = grid({"details.csv", "-o", "g.tif", "--contours", "c.gpkg", "--contour-quantity", "eTh",
                                "--contour-interval", "2"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Dataset ds = open_dataset(scratch.file("c.gpkg"), GDAL_OF_VECTOR);
    ASSERT_TRUE(ds);
    OGRLayer* layer = ds->GetLayerByName("contours");
    ASSERT_NE(layer, nullptr);
    EXPECT_STREQ(layer->GetSpatialRef()->GetAuthorityCode(nullptr), "32633");
    EXPECT_STREQ(layer->GetMetadataItem("QUANTITY"), "eTh");
    std::set<double> levels;
    for (auto& feature : *layer) {
        const double v = feature->GetFieldAsDouble("value");
        EXPECT_EQ(std::fmod(v, 2.0), 0.0) << v;
        levels.insert(v);
    }
    // eTh runs from 10 to some 17 ppm: levels 10 (at the edge) to 16.
    EXPECT_TRUE(levels.count(12) && levels.count(14) && levels.count(16)) << levels.size();
    EXPECT_EQ(levels.count(8) + levels.count(18), 0u);
}

TEST_F(GridTool, RefusesWhatItCannotGridWithOneLine) {
    test_support::write_file(scratch.file("no_u.csv"), "name,longitude,latitude,K_pct,Th_ppm,dose_rate_nGy_h\n"
                                                       "a,16,49,1,2,3\n");
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    const Case cases[] = {
        {{"details.csv", "-o", "g.tif", "--crs", "EPSG:4326"}, "not a projected CRS"},
        {{"details.csv", "-o", "g.tif", "--crs", "EPSG:999999"}, "not a CRS PROJ knows"},
        {{"details.csv", "-o", "g.tif", "--crs", "utm"}, "EPSG:N"},
        {{"details.csv", "-o", "g.tif", "--fit", "poisson"}, "Poisson fit's K activity"},
        {{"no_u.csv", "-o", "g.tif"}, "U activity"},
        {{"missing.csv", "-o", "g.tif"}, "missing.csv"},
        {{"details.csv", "-o", "g.png"}, "not a .tif name"},
        {{"details.csv", "-o", "g.tif", "--cell", "0.001"}, "larger --cell"},
        {{"details.csv", "-o", "g.tif", "--contours", "c.gpkg", "--contour-quantity", "Cs"}, "not a quantity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.says);
        const RunResult run = grid(c.args);
        EXPECT_EQ(run.exit_status, 2);
        EXPECT_EQ(run.out, "");
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        EXPECT_FALSE(test_support::file_exists(scratch.file("g.tif")));
    }
}

TEST_F(GridTool, PointsWithoutAValueLeaveOnlyTheirBandBlank) {
    test_support::write_file(scratch.file("holes.csv"), details_of(route, "", true));
    const RunResult run = grid({"holes.csv", "-o", "g.tif"});
    ASSERT_EQ(run.exit_status, 0) << run.err;
    const Dataset ds = open_dataset(scratch.file("g.tif"), GDAL_OF_RASTER);
    ASSERT_TRUE(ds);
    // The first line has no K: 50 m from the second line K is blank there,
    // eU is not.
    EXPECT_TRUE(std::isnan(at(ds.get(), 1, E0 + 1000, N0 - 5)));
    EXPECT_TRUE(std::isfinite(at(ds.get(), 2, E0 + 1000, N0 - 5)));
    EXPECT_TRUE(std::isfinite(at(ds.get(), 1, E0 + 1000, N0 + 60)));
}

struct SpacingCase {
    const char* route;
    int lines;
    double spacing, step;
    double expected;  // 0: one line
};

TEST(LineSpacing, IsTheDistanceAcrossTheLines) {
    const SpacingCase cases[] = {
        {"50 m lines", 10, 50, 10, 50},
        {"200 m lines, 25 m steps", 6, 200, 25, 200},
        {"one line", 1, 0, 10, 0},
    };
    for (const SpacingCase& c : cases) {
        SCOPED_TRACE(c.route);
        std::vector<double> x, y;
        for (const auto& [px, py] : serpentine(c.lines, 1000, c.spacing, c.step)) x.push_back(px), y.push_back(py);
        EXPECT_NEAR(grid::estimate_line_spacing(x, y), c.expected, c.expected * 0.02 + 1e-9);
        EXPECT_NEAR(grid::median_step(x, y), c.step, 1e-9);
    }
    // A line cut by a gap is still one line: its halves are not neighbours.
    std::vector<double> x, y;
    for (double s = 0; s <= 3000; s += 10)
        if (s < 1000 || s > 1400) x.push_back(s), y.push_back(0.001 * s);
    EXPECT_EQ(grid::estimate_line_spacing(x, y), 0.0);
}

TEST(Percentile, InterpolatesBetweenOrderStatisticsAndSkipsNodata) {
    const std::vector<float> v = {4, -9999, 1, 3, 2, NAN};
    EXPECT_EQ(grid::percentile(v, 0), 1.0);
    EXPECT_EQ(grid::percentile(v, 100), 4.0);
    EXPECT_EQ(grid::percentile(v, 50), 2.5);
    EXPECT_NEAR(grid::percentile(v, 10), 1.3, 1e-12);
    EXPECT_TRUE(std::isnan(grid::percentile({-9999}, 50)));
}

}  // namespace
