// survey-validate --grid: a grid of a known linear field against a truth
// whose values are that field plus a known offset, so that every figure is
// known in advance.
#include <gtest/gtest.h>

#include <GeographicLib/UTMUPS.hpp>
#include <cmath>
#include <cstdlib>

#include <gdal.h>

#include "grid/grid.h"
#include "tests/support/test_support.h"
#include "validate/validate.h"

namespace {

constexpr double E0 = 560000, N0 = 5430000;

double plane(double e, double n) { return 2.0 + 0.001 * (e - E0) + 0.0005 * (n - N0); }

TEST(GridCheck, SamplesTheGridAtTheTruthsPositionsAndReportsItsErrorPerBand) {
    GDALAllRegister();
    test_support::ScratchDir scratch;
    // 100 x 100 cells of 10 m; K holds the plane, eTh is blank on its
    // western half, eU the plane plus 1.
    grid::Raster raster;
    raster.width = raster.height = 100;
    raster.cell = 10;
    raster.x0 = E0;
    raster.y0 = N0 + 1000;
    raster.epsg = 32633;
    raster.band_name = {"K", "eU", "eTh"};
    raster.band_unit = {"%", "ppm", "ppm"};
    raster.band_source = {"K_pct", "U_ppm", "Th_ppm"};
    raster.band.assign(3, std::vector<float>(100 * 100));
    for (int r = 0; r < 100; ++r)
        for (int c = 0; c < 100; ++c) {
            const double e = E0 + (c + 0.5) * 10, n = N0 + 1000 - (r + 0.5) * 10;
            raster.band[0][r * 100 + c] = static_cast<float>(plane(e, n));
            raster.band[1][r * 100 + c] = static_cast<float>(plane(e, n) + 1);
            raster.band[2][r * 100 + c] = c < 50 ? grid::NODATA : static_cast<float>(plane(e, n));
        }
    std::string error;
    const std::string path = scratch.file("g.tif");
    ASSERT_EQ(grid::write_cog(raster, path, &error), 0) << error;

    // Truth at 9 x 9 positions inside, one outside; true K is the plane
    // minus 0.25, true eU the plane, true eTh the plane.
    validate::TruthTable truth;
    truth.column = {"K_pct", "U_ppm", "Th_ppm"};
    truth.value.assign(3, {});
    auto add = [&](double e, double n) {
        double lat, lon;
        GeographicLib::UTMUPS::Reverse(33, true, e, n, lat, lon);
        truth.name.push_back(std::to_string(truth.name.size()));
        truth.latitude.push_back(lat);
        truth.longitude.push_back(lon);
        truth.value[0].push_back(plane(e, n) - 0.25);
        truth.value[1].push_back(plane(e, n));
        truth.value[2].push_back(plane(e, n));
    };
    for (int i = 1; i <= 9; ++i)
        for (int j = 1; j <= 9; ++j) add(E0 + i * 100 + 3, N0 + j * 100 + 7);
    add(E0 - 500, N0 + 500);
    validate::GridReport report;
    ASSERT_EQ(validate::validate_grid(path, truth, &report, &error), validate::OK) << error;
    EXPECT_EQ(report.epsg, 32633);
    EXPECT_EQ(report.measurements, 82);
    ASSERT_EQ(report.rows.size(), 3u);
    // A plane is sampled exactly by bilinear interpolation (up to float).
    const validate::GridFigures& k = report.rows[0];
    EXPECT_EQ(k.band, "K");
    EXPECT_EQ(k.truth_column, "K_pct");
    EXPECT_EQ(k.measurements, 82);
    EXPECT_EQ(k.sampled, 81);
    EXPECT_NEAR(k.bias, 0.25, 1e-5);
    EXPECT_NEAR(k.rms, 0.25, 1e-5);
    EXPECT_NEAR(k.mean_abs, 0.25, 1e-5);
    EXPECT_NEAR(k.correlation, 1.0, 1e-9);
    EXPECT_NEAR(report.rows[1].bias, 1.0, 1e-5);
    // Eastern half only: columns i = 5..9 (x from 503 m; the blank edge at
    // 500 m leaves column 5 next to a blank cell centre at 495 m).
    EXPECT_EQ(report.rows[2].sampled, 4 * 9);
    EXPECT_NEAR(report.rows[2].rms, 0.0, 1e-5);
    const std::string table = validate::format_grid_table(report);
    EXPECT_NE(table.find("K          %              81"), std::string::npos) << table;

    // A file that is not a grid, and a grid without a band the truth knows.
    test_support::write_file(scratch.file("not.tif"), "text");
    EXPECT_EQ(validate::validate_grid(scratch.file("not.tif"), truth, &report, &error), validate::ERROR_READ);
    EXPECT_NE(error.find("not.tif"), std::string::npos);
    raster.band_name = {"gain", "qfit", "other"};
    ASSERT_EQ(grid::write_cog(raster, path, &error), 0) << error;
    EXPECT_EQ(validate::validate_grid(path, truth, &report, &error), validate::ERROR_FORMAT);
}

}  // namespace
