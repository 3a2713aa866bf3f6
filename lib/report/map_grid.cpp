// The grids of survey-grid under the report's map: read with GDAL, coloured
// with the map's ramp and embedded as PNG pictures, so the page stays one
// file.
#include <GeographicLib/UTMUPS.hpp>
#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "grid/grid.h"
#include "plot/plot.h"
#include "report/report_page.h"

namespace report {

namespace {

// Longest side, in pixels, of an embedded picture; a larger raster is thinned by picture_step.
constexpr int MAX_PICTURE = 1600;

// An RGBA picture as a PNG data address through GDAL's PNG driver.
std::string png_address(const std::vector<unsigned char>& rgba, int width, int height) {
    GDALDriverH mem = GDALGetDriverByName("MEM");
    GDALDriverH png = GDALGetDriverByName("PNG");
    // Each failure in here ends in an empty string, not an error, and survey_map draws no picture
    // for an empty address.
    if (mem == nullptr || png == nullptr || width <= 0 || height <= 0) return "";
    GDALDatasetH ds = GDALCreate(mem, "", width, height, 4, GDT_Byte, nullptr);
    if (ds == nullptr) return "";
    // The bytes are interleaved as RGBA, so the steps are 4 bytes to the next pixel, 4 * width to
    // the next row and 1 to the next band. GDAL takes a non-const pointer for both directions, but
    // GF_Write only reads from it.
    bool ok = GDALDatasetRasterIO(ds, GF_Write, 0, 0, width, height, const_cast<unsigned char*>(rgba.data()), width,
                                  height, GDT_Byte, 4, nullptr, 4, 4 * width, 1) == CE_None;
    char name[96];
    // In-memory files share one namespace across the process; the buffer's address keeps the names
    // of two live pictures apart.
    std::snprintf(name, sizeof name, "/vsimem/report-map-%p.png", static_cast<const void*>(rgba.data()));
    std::string address;
    if (ok) {
        GDALDatasetH out = GDALCreateCopy(png, name, ds, FALSE, nullptr, nullptr, nullptr);
        if (out != nullptr) {
            // Closing flushes the PNG into the memory file, so it has to come before the bytes are
            // fetched.
            GDALClose(out);
            vsi_l_offset length = 0;
            // FALSE leaves the bytes owned by the memory file: they must be encoded before
            // VSIUnlink frees them.
            GByte* bytes = VSIGetMemFileBuffer(name, &length, FALSE);
            if (bytes != nullptr && length > 0) {
                char* text = CPLBase64Encode(static_cast<int>(length), bytes);
                if (text != nullptr) address = std::string("data:image/png;base64,") + text;
                CPLFree(text);
            }
        }
        VSIUnlink(name);
    }
    GDALClose(ds);
    return address;
}

// The picture's size and the cell step that keeps it within MAX_PICTURE.
int picture_step(int width, int height) {
    const int longest = std::max(width, height);
    // Rounds up, so the thinned side never exceeds the limit: 4000 cells give (4000 + 1599) / 1600
    // = 3, and a side of 1334 pixels.
    return longest <= MAX_PICTURE ? 1 : (longest + MAX_PICTURE - 1) / MAX_PICTURE;
}

}  // namespace

// The code that a raster must carry to lie in the map's plane: zone 33 gives 32633 in the north
// and 32733 in the south. UPS is tested first because its zone number is 0, which the next test
// would turn into "no plane".
int projection_epsg(const Projection& projection) {
    if (projection.zone == GeographicLib::UTMUPS::UPS) return projection.north ? 32661 : 32761;
    if (projection.zone <= 0) return 0;
    return (projection.north ? 32600 : 32700) + projection.zone;
}

// A file that cannot be read or has the wrong form ends the call with an error, while one that
// merely does not fit the map is left out with a sentence in the note. The grids go first because
// the ternary image is then checked against their cells.
int load_map_grids(const std::string& grids_path, const std::string& ternary_path, const Projection& projection,
                   MapGrids* grids, std::string* error) {
    GDALAllRegister();
    const int epsg = projection_epsg(projection);
    std::string problem;
    if (!grids_path.empty()) {
        grid::Raster raster;
        if (grid::read_raster(grids_path, &raster, &problem) != 0) {
            *error = grids_path + ": " + problem;
            return ERROR_EXIT;
        }
        if (raster.epsg != epsg) {
            grids->note += "The grids of " + grids_path + " are in EPSG:" + std::to_string(raster.epsg) +
                           ", not in the map's plane (EPSG:" + std::to_string(epsg) + "), and are not shown. ";
        } else {
            grids->grids_file = grids_path;
            grids->band_name = raster.band_name;
            grids->band = std::move(raster.band);
            grids->width = raster.width;
            grids->height = raster.height;
            grids->x0 = raster.x0;
            grids->y0 = raster.y0;
            grids->cell = raster.cell;
        }
    }
    if (!ternary_path.empty()) {
        GDALDatasetH ds = GDALOpenEx(ternary_path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr,
                                     nullptr);
        if (ds == nullptr || GDALGetRasterCount(ds) < 3) {
            if (ds != nullptr) GDALClose(ds);
            *error = ternary_path + ": cannot be opened as an RGB image";
            return ERROR_EXIT;
        }
        double gt[6];
        OGRSpatialReferenceH srs = GDALGetSpatialRef(ds);
        int ternary_epsg = 0;
        if (srs != nullptr) {
            // The handle from the dataset is only borrowed, and identifying the code alters the
            // object, so this works on a copy. The code's text belongs to that copy and is
            // converted before the copy is destroyed.
            OGRSpatialReferenceH copy = OSRClone(srs);
            OSRAutoIdentifyEPSG(copy);
            const char* code = OSRGetAuthorityCode(copy, nullptr);
            if (code != nullptr) ternary_epsg = std::atoi(code);
            OSRDestroySpatialReference(copy);
        }
        // One cell size has to serve both axes, so rotation terms must be zero and the row step
        // the exact negative of the column step, as 50 and -50. The negated comparison also
        // refuses NaN.
        if (GDALGetGeoTransform(ds, gt) != CE_None || gt[2] != 0 || gt[4] != 0 || !(gt[1] > 0) || gt[5] != -gt[1]) {
            GDALClose(ds);
            *error = ternary_path + ": has no north-up geotransform with square cells";
            return ERROR_EXIT;
        }
        if (ternary_epsg != epsg) {
            GDALClose(ds);
            grids->note += "The ternary image " + ternary_path + " is in EPSG:" + std::to_string(ternary_epsg) +
                           ", not in the map's plane, and is not shown. ";
        } else {
            const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
            const int step = picture_step(w, h);
            const int pw = (w + step - 1) / step, ph = (h + step - 1) / step;
            // Filled with 255 so that a three-band image comes out opaque; a fourth band, if
            // present, overwrites the alpha.
            std::vector<unsigned char> rgba(static_cast<std::size_t>(pw) * ph * 4, 255);
            const int bands = std::min(GDALGetRasterCount(ds), 4);
            bool ok = true;
            // Read at the picture's size: GDAL takes every step-th cell.
            for (int b = 0; b < bands && ok; ++b)
                ok = GDALRasterIO(GDALGetRasterBand(ds, b + 1), GF_Read, 0, 0, w, h, rgba.data() + b, pw, ph, GDT_Byte,
                                  4, 4 * pw) == CE_None;
            GDALClose(ds);
            if (!ok) {
                *error = ternary_path + ": cannot be read";
                return ERROR_EXIT;
            }
            grids->ternary_file = ternary_path;
            grids->ternary_href = png_address(rgba, pw, ph);
            // Zero width means no grids were taken, either none given or in another plane, so the
            // image itself sets the placement.
            if (grids->width == 0) {
                grids->x0 = gt[0];
                grids->y0 = gt[3];
                grids->cell = gt[1];
                grids->width = w;
                grids->height = h;
            } else if (grids->x0 != gt[0] || grids->y0 != gt[3] || grids->cell != gt[1] || grids->width != w ||
                       grids->height != h) {
                // Both kinds of picture share one origin, cell and size, so an image that differs
                // in any of them would be drawn in the wrong place.
                grids->ternary_href.clear();
                grids->note += "The ternary image " + ternary_path + " does not cover the grids' cells and is not "
                               "shown. ";
            }
        }
    }
    return 0;
}

// Translates a map layer's key into the band name used in the grids; other keys are looked up
// unchanged. The -1 for no match can go straight to band_picture, which answers it with an empty
// string.
int grid_band_of(const MapGrids& grids, const std::string& key) {
    const std::string name = key == "U" ? "eU" : key == "Th" ? "eTh" : key == "dose" ? "dose_rate" : key;
    for (std::size_t b = 0; b < grids.band_name.size(); ++b)
        if (grids.band_name[b] == name) return static_cast<int>(b);
    return -1;
}

std::string band_picture(const MapGrids& grids, int band, double lo, double hi) {
    if (band < 0 || band >= static_cast<int>(grids.band.size())) return "";
    const int step = picture_step(grids.width, grids.height);
    const int pw = (grids.width + step - 1) / step, ph = (grids.height + step - 1) / step;
    // Same rule as the points' colours in survey_map, so equal limits give equal colours; a flat
    // range divides by 1 instead of 0.
    const double span = hi > lo ? hi - lo : 1.0;
    // Starts fully transparent, so cells skipped below for lack of a value let the map's
    // background show.
    std::vector<unsigned char> rgba(static_cast<std::size_t>(pw) * ph * 4, 0);
    for (int r = 0; r < ph; ++r)
        for (int c = 0; c < pw; ++c) {
            // Takes the first cell of each step-by-step block, without averaging. With 4000
            // columns and step 3 the last of 1334 pixels reads column 3999, still inside the row.
            const float v = grids.band[band][static_cast<std::size_t>(r) * step * grids.width +
                                             static_cast<std::size_t>(c) * step];
            if (v == grid::NODATA || !std::isfinite(v)) continue;
            const plot::Colour colour = plot::ramp((v - lo) / span);
            unsigned char* px = &rgba[(static_cast<std::size_t>(r) * pw + c) * 4];
            px[0] = colour.r, px[1] = colour.g, px[2] = colour.b, px[3] = 255;
        }
    return png_address(rgba, pw, ph);
}

}  // namespace report
