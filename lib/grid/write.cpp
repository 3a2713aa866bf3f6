// The grids' files through GDAL: the float Cloud-Optimized GeoTIFF, the
// ternary RGB image, the contour layer, and reading a grid back.
#include <fcntl.h>
#include <unistd.h>

#include <cpl_string.h>
#include <gdal.h>
#include <gdal_alg.h>
#include <ogr_api.h>
#include <ogr_srs_api.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "grid/grid.h"

namespace grid {

namespace {

// Ten significant digits without trailing zeros, so 25.0 becomes "25" and 0.1 stays "0.1". The
// text goes into metadata and also into the contour options that GDAL parses back into numbers.
std::string text_of(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.10g", v);
    return text;
}

// Reads GDAL's last error, so it has to be called before another GDAL call can reset or replace
// that message. Without a message only `what` is returned.
std::string gdal_problem(const std::string& what) {
    const char* message = CPLGetLastErrorMsg();
    return what + (message != nullptr && *message != '\0' ? std::string(": ") + message : std::string());
}

// A free name beside `path` for the file GDAL writes before it is renamed
// into place; "" with *error when none can be had.
std::string aside_name(const std::string& path, std::string* error) {
    // The name keeps the form a later run's clean-up knows, without the
    // extension (a GeoPackage only warns of that).
    std::string name = cli::aside_template(path, ".");
    const int fd = mkstemp(name.data());
    if (fd < 0) {
        *error = std::string("cannot be created (") + std::strerror(errno) + ")";
        return "";
    }
    close(fd);
    // GDAL makes the file itself; a GeoPackage refuses an empty one.
    unlink(name.c_str());
    return name;
}

// The aside lies beside the target, so the rename stays within one folder and replaces an older
// file in one step. Readers see either the old file or the complete new one.
int put_in_place(const std::string& aside, const std::string& path, std::string* error) {
    if (std::rename(aside.c_str(), path.c_str()) != 0) {
        *error = std::string("cannot be put in place (") + std::strerror(errno) + ")";
        // Comes after the error text is built, because unlink may change errno.
        unlink(aside.c_str());
        return -1;
    }
    return 0;
}

// Returns an empty string when the code cannot be imported or exported; memory_dataset turns that
// into its error.
std::string crs_wkt(int epsg) {
    OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
    std::string wkt;
    if (OSRImportFromEPSG(srs, epsg) == OGRERR_NONE) {
        char* text = nullptr;
        if (OSRExportToWkt(srs, &text) == OGRERR_NONE && text != nullptr) wkt = text;
        // GDAL allocated the text, so CPLFree has to release it; it accepts null, which covers a
        // failed export.
        CPLFree(text);
    }
    OSRDestroySpatialReference(srs);
    return wkt;
}

// An in-memory dataset of the raster's geometry and CRS.
GDALDatasetH memory_dataset(const Raster& raster, int bands, GDALDataType type, std::string* error) {
    // The caller owns the dataset returned and must close it. On null *error is already set and
    // nothing is left open.
    GDALDriverH mem = GDALGetDriverByName("MEM");
    GDALDatasetH ds = mem != nullptr ? GDALCreate(mem, "", raster.width, raster.height, bands, type, nullptr) : nullptr;
    if (ds == nullptr) {
        *error = gdal_problem("cannot be made in memory");
        return nullptr;
    }
    // x0 and y0 are the outer corner of the top left cell and rows run south, hence the negative
    // height. With a cell of 25, the column with index 4 begins at x0 + 100 and the row with index
    // 4 at y0 - 100.
    double transform[6] = {raster.x0, raster.cell, 0, raster.y0, 0, -raster.cell};
    GDALSetGeoTransform(ds, transform);
    const std::string wkt = crs_wkt(raster.epsg);
    if (wkt.empty() || GDALSetProjection(ds, wkt.c_str()) != CE_None) {
        *error = "EPSG:" + std::to_string(raster.epsg) + " has no definition GDAL can write";
        GDALClose(ds);
        return nullptr;
    }
    return ds;
}

// Overviews halving down to some 128 cells on the longer side.
int overview_count(const Raster& raster) {
    // Rounds up when halving, as for a longer side of 1000: 500, 250 and 125 make three overviews.
    // A raster of 128 cells or fewer gets none.
    int count = 0;
    for (int size = std::max(raster.width, raster.height); size > 128; size = (size + 1) / 2) ++count;
    return count;
}

void set_common_metadata(GDALDatasetH ds, const Raster& raster) {
    GDALSetMetadataItem(ds, "GRIDDING_METHOD", method_name(raster.method), nullptr);
    GDALSetMetadataItem(ds, "FIT", raster.fit == Fit::Poisson ? "poisson" : "defined", nullptr);
    GDALSetMetadataItem(ds, "CELL_M", text_of(raster.cell).c_str(), nullptr);
    GDALSetMetadataItem(ds, "BLANKING_DISTANCE_M", text_of(raster.blank).c_str(), nullptr);
    GDALSetMetadataItem(ds, "LINE_SPACING_M", text_of(raster.line_spacing).c_str(), nullptr);
}

// Writes the source under an aside name, closes it, and only then moves it into place, so a failed
// write never touches an existing file at `path`. The source and the options stay the caller's to
// release.
int copy_out(GDALDatasetH source, const char* driver_name, char** options, const std::string& path,
             std::string* error) {
    GDALDriverH driver = GDALGetDriverByName(driver_name);
    if (driver == nullptr) {
        *error = std::string("cannot be written: GDAL has no ") + driver_name + " driver";
        return -1;
    }
    const std::string aside = aside_name(path, error);
    if (aside.empty()) return -1;
    // Clears older errors so that the check after closing sees only what this copy raised.
    CPLErrorReset();
    GDALDatasetH out = GDALCreateCopy(driver, aside.c_str(), source, FALSE, options, nullptr, nullptr);
    bool ok = out != nullptr;
    if (out != nullptr) {
        // Closing flushes the file: a failure there is the write's.
        GDALClose(out);
        ok = CPLGetLastErrorType() != CE_Failure;
    }
    if (!ok) {
        *error = gdal_problem("cannot be written");
        // Follows gdal_problem and removes whatever part of the file was written.
        unlink(aside.c_str());
        return -1;
    }
    return put_in_place(aside, path, error);
}

// Rounds a tenth of the span up to 1, 2 or 5 times a power of ten, which gives about four to ten
// steps. A span of 37 gives 3.7 and so 5; a span of 80 gives 8, above 5, and so 10.
double round_interval(double span) {
    // A grid with one single value or no usable range would break the logarithm below, so it gets
    // the interval 1.
    if (!(span > 0) || !std::isfinite(span)) return 1;
    const double raw = span / 10;
    const double power = std::pow(10.0, std::floor(std::log10(raw)));
    for (const double m : {1.0, 2.0, 5.0})
        if (raw <= m * power) return m * power;
    return 10 * power;
}

}  // namespace

// The COG driver can only copy an existing dataset, so the bands are first filled in memory and
// then copied out. While this runs, the cell values exist twice.
int write_cog(const Raster& raster, const std::string& path, std::string* error) {
    const int bands = static_cast<int>(raster.band.size());
    GDALDatasetH ds = memory_dataset(raster, bands, GDT_Float32, error);
    if (ds == nullptr) return -1;
    set_common_metadata(ds, raster);
    int status = 0;
    // Stops at the first band that fails, so that its error text is the one reported. GDAL counts
    // bands from 1, the raster's vectors from 0.
    for (int b = 0; b < bands && status == 0; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        GDALSetDescription(band, raster.band_name[b].c_str());
        GDALSetRasterUnitType(band, raster.band_unit[b].c_str());
        GDALSetMetadataItem(band, "QUANTITY", raster.band_name[b].c_str(), nullptr);
        GDALSetMetadataItem(band, "UNIT", raster.band_unit[b].c_str(), nullptr);
        GDALSetMetadataItem(band, "SOURCE", raster.band_source[b].c_str(), nullptr);
        // Has to be set for the averaged overviews too: without it, blank cells would be mixed
        // into their neighbours' means.
        GDALSetRasterNoDataValue(band, NODATA);
        // GDALRasterIO takes a non-const buffer for both directions; with GF_Write it only reads
        // from it, so the const_cast changes nothing in the raster.
        if (GDALRasterIO(band, GF_Write, 0, 0, raster.width, raster.height, const_cast<float*>(raster.band[b].data()),
                         raster.width, raster.height, GDT_Float32, 0, 0) != CE_None) {
            *error = gdal_problem("cannot be filled in memory");
            status = -1;
        }
    }
    if (status == 0) {
        char** options = nullptr;
        options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
        options = CSLSetNameValue(options, "PREDICTOR", "YES");
        options = CSLSetNameValue(options, "BLOCKSIZE", "256");
        options = CSLSetNameValue(options, "OVERVIEW_RESAMPLING", "AVERAGE");
        options = CSLSetNameValue(options, "OVERVIEW_COUNT", std::to_string(overview_count(raster)).c_str());
        status = copy_out(ds, "COG", options, path, error);
        // Released whether or not the copy worked; copy_out only borrows the list.
        CSLDestroy(options);
    }
    GDALClose(ds);
    return status;
}

// Scales three grids to bytes, adds the alpha band and writes the image through copy_out. The
// percentiles are taken from *stretch, and the limits found for each channel are stored back into
// it, in the order red, green, blue.
int write_ternary(const Raster& raster, Stretch* stretch, const std::string& path, std::string* error) {
    if (raster.band.size() <= ETH) {
        *error = "has no K, eU and eTh grids";
        return -1;
    }
    // Red K, green eTh, blue eU.
    const int source[3] = {K, ETH, EU};
    const std::size_t cells = static_cast<std::size_t>(raster.width) * raster.height;
    std::vector<unsigned char> rgba[4];
    for (auto& channel : rgba) channel.assign(cells, 0);
    for (int c = 0; c < 3; ++c) {
        const std::vector<float>& v = raster.band[source[c]];
        stretch->low[c] = percentile(v, stretch->low_pct);
        stretch->high[c] = percentile(v, stretch->high_pct);
        const double lo = stretch->low[c], span = stretch->high[c] - stretch->low[c];
        for (std::size_t i = 0; i < cells; ++i) {
            // Cells skipped here keep the 0 from assign(). A lower limit that is not finite leaves
            // the whole channel at 0.
            if (v[i] == NODATA || !std::isfinite(lo)) continue;
            // Values outside the limits are clamped. With limits 1 and 3, a value of 2.5 gives
            // 0.75 and so 191. Where both limits are equal, the middle tone 128 avoids a division
            // by zero.
            const double t = span > 0 ? (v[i] - lo) / span : 0.5;
            rgba[c][i] = static_cast<unsigned char>(std::lround(std::clamp(t, 0.0, 1.0) * 255));
        }
    }
    // A colour needs all three components, so one missing value makes the cell transparent. Its
    // colours are cleared as well, so that a viewer ignoring alpha shows black and not a
    // misleading mix.
    for (std::size_t i = 0; i < cells; ++i) {
        bool all = true;
        for (int c = 0; c < 3; ++c) all = all && raster.band[source[c]][i] != NODATA;
        rgba[3][i] = all ? 255 : 0;
        if (!all) rgba[0][i] = rgba[1][i] = rgba[2][i] = 0;
    }
    GDALDatasetH ds = memory_dataset(raster, 4, GDT_Byte, error);
    if (ds == nullptr) return -1;
    set_common_metadata(ds, raster);
    static const char* const names[3] = {"K", "eTh", "eU"};
    static const GDALColorInterp interp[4] = {GCI_RedBand, GCI_GreenBand, GCI_BlueBand, GCI_AlphaBand};
    std::string stretch_text;
    int status = 0;
    for (int b = 0; b < 4 && status == 0; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b + 1);
        GDALSetRasterColorInterpretation(band, interp[b]);
        if (b < 3) {
            GDALSetDescription(band, names[b]);
            GDALSetMetadataItem(band, "QUANTITY", names[b], nullptr);
            GDALSetMetadataItem(band, "UNIT", raster.band_unit[source[b]].c_str(), nullptr);
            GDALSetMetadataItem(band, "STRETCH_LOW", text_of(stretch->low[b]).c_str(), nullptr);
            GDALSetMetadataItem(band, "STRETCH_HIGH", text_of(stretch->high[b]).c_str(), nullptr);
            // Built in step with the bands, so the dataset's STRETCH item repeats the limits in a
            // form such as "K 1 to 3 %; eTh ...".
            stretch_text += std::string(b ? "; " : "") + names[b] + " " + text_of(stretch->low[b]) + " to " +
                            text_of(stretch->high[b]) + " " + raster.band_unit[source[b]];
        } else {
            GDALSetDescription(band, "alpha");
        }
        if (GDALRasterIO(band, GF_Write, 0, 0, raster.width, raster.height, rgba[b].data(), raster.width,
                         raster.height, GDT_Byte, 0, 0) != CE_None) {
            *error = gdal_problem("cannot be filled in memory");
            status = -1;
        }
    }
    GDALSetMetadataItem(ds, "TERNARY", "red K, green eTh, blue eU", nullptr);
    GDALSetMetadataItem(ds, "STRETCH_PERCENTILES",
                        (text_of(stretch->low_pct) + " " + text_of(stretch->high_pct)).c_str(), nullptr);
    GDALSetMetadataItem(ds, "STRETCH", stretch_text.c_str(), nullptr);
    if (status == 0) {
        char** options = nullptr;
        options = CSLSetNameValue(options, "COMPRESS", "DEFLATE");
        options = CSLSetNameValue(options, "BLOCKSIZE", "256");
        // PREDICTOR and OVERVIEW_RESAMPLING, which write_cog sets, are left to the driver here.
        options = CSLSetNameValue(options, "OVERVIEW_COUNT", std::to_string(overview_count(raster)).c_str());
        status = copy_out(ds, "COG", options, path, error);
        CSLDestroy(options);
    }
    GDALClose(ds);
    return status;
}

// Copies one grid into memory and lets GDAL trace its lines into a new GeoPackage. Each step runs
// only while status is 0, and the function leaves through the shared clean-up at the end, so a new
// step must keep to that pattern and not return early.
int write_contours(const Raster& raster, int band_index, double interval, const std::string& path, double* used,
                   std::string* error) {
    if (band_index < 0 || band_index >= static_cast<int>(raster.band.size())) {
        *error = "has no such grid to contour";
        return -1;
    }
    const std::vector<float>& values = raster.band[band_index];
    // An interval of 0, or NaN, means that one is chosen from the range of the values. The caller
    // gets the result through *used even if a later step fails.
    if (!(interval > 0)) interval = round_interval(percentile(values, 100) - percentile(values, 0));
    *used = interval;
    GDALDatasetH mem = memory_dataset(raster, 1, GDT_Float32, error);
    if (mem == nullptr) return -1;
    GDALRasterBandH band = GDALGetRasterBand(mem, 1);
    GDALSetRasterNoDataValue(band, NODATA);
    int status = 0;
    if (GDALRasterIO(band, GF_Write, 0, 0, raster.width, raster.height, const_cast<float*>(values.data()),
                     raster.width, raster.height, GDT_Float32, 0, 0) != CE_None) {
        *error = gdal_problem("cannot be filled in memory");
        status = -1;
    }
    GDALDriverH gpkg = GDALGetDriverByName("GPKG");
    std::string aside;
    if (status == 0 && gpkg == nullptr) {
        *error = "cannot be written: GDAL has no GPKG driver";
        status = -1;
    }
    // On failure aside stays empty, which tells the clean-up below that there is no file to
    // remove.
    if (status == 0 && (aside = aside_name(path, error)).empty()) status = -1;
    GDALDatasetH out = nullptr;
    if (status == 0 && (out = GDALCreate(gpkg, aside.c_str(), 0, 0, 0, GDT_Unknown, nullptr)) == nullptr) {
        *error = gdal_problem("cannot be created");
        status = -1;
    }
    if (status == 0) {
        OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
        // The result is not tested because memory_dataset has already imported the same code
        // successfully.
        OSRImportFromEPSG(srs, raster.epsg);
        OGRLayerH layer = GDALDatasetCreateLayer(out, "contours", srs, wkbLineString, nullptr);
        OSRDestroySpatialReference(srs);
        OGRFieldDefnH id = OGR_Fld_Create("id", OFTInteger);
        OGRFieldDefnH value = OGR_Fld_Create("value", OFTReal);
        if (layer == nullptr || OGR_L_CreateField(layer, id, TRUE) != OGRERR_NONE ||
            OGR_L_CreateField(layer, value, TRUE) != OGRERR_NONE) {
            *error = gdal_problem("cannot take the contour layer");
            status = -1;
        }
        // CreateField copies the definitions, so they are released here whether or not the layer
        // took them.
        OGR_Fld_Destroy(id);
        OGR_Fld_Destroy(value);
        if (status == 0) {
            GDALSetMetadataItem(reinterpret_cast<GDALMajorObjectH>(layer), "QUANTITY",
                                raster.band_name[band_index].c_str(), nullptr);
            GDALSetMetadataItem(reinterpret_cast<GDALMajorObjectH>(layer), "UNIT",
                                raster.band_unit[band_index].c_str(), nullptr);
            GDALSetMetadataItem(reinterpret_cast<GDALMajorObjectH>(layer), "INTERVAL", text_of(interval).c_str(),
                                nullptr);
            // The field numbers follow the order of the CreateField calls above: id is 0 and value
            // is 1. A field added in front would shift them. With base 0 the levels are multiples
            // of the interval, so 0.5 gives 0, 0.5, 1 and so on.
            char** options = nullptr;
            options = CSLSetNameValue(options, "LEVEL_INTERVAL", text_of(interval).c_str());
            options = CSLSetNameValue(options, "LEVEL_BASE", "0");
            options = CSLSetNameValue(options, "NODATA", text_of(NODATA).c_str());
            options = CSLSetNameValue(options, "ID_FIELD", "0");
            options = CSLSetNameValue(options, "ELEV_FIELD", "1");
            // One transaction: a GeoPackage writes each feature on its own otherwise.
            GDALDatasetStartTransaction(out, FALSE);
            if (GDALContourGenerateEx(band, layer, options, nullptr, nullptr) != CE_None) {
                *error = gdal_problem("cannot take the contours");
                status = -1;
            }
            // The transaction is ended even after failed contouring. The status test keeps that
            // first error from being replaced.
            if (GDALDatasetCommitTransaction(out) != OGRERR_NONE && status == 0) {
                *error = gdal_problem("cannot be written");
                status = -1;
            }
            CSLDestroy(options);
        }
    }
    // Closing writes what is still buffered, so an error raised there counts as a failed write. It
    // has to happen before the file is renamed or removed.
    if (out != nullptr) {
        CPLErrorReset();
        GDALClose(out);
        if (CPLGetLastErrorType() == CE_Failure && status == 0) {
            *error = gdal_problem("cannot be written");
            status = -1;
        }
    }
    // The band used for contouring belongs to this dataset, so it is closed only after the
    // contours are done.
    GDALClose(mem);
    if (status != 0) {
        if (!aside.empty()) unlink(aside.c_str());
        return -1;
    }
    return put_in_place(aside, path, error);
}

// Fills size, position, CRS and bands from a file. The gridding method, fit, blanking distance and
// line spacing are not read back and keep what the caller had in them. After a failure the raster
// may be partly filled and should not be used.
int read_raster(const std::string& path, Raster* raster, std::string* error) {
    CPLErrorReset();
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (ds == nullptr) {
        *error = gdal_problem("cannot be opened as a raster");
        return -1;
    }
    int status = 0;
    double gt[6];
    // A Raster has one cell size and no rotation, so rotated, south-up or non-square grids cannot
    // be represented and are refused. The cell's width and height are compared exactly.
    if (GDALGetGeoTransform(ds, gt) != CE_None || gt[2] != 0 || gt[4] != 0 || !(gt[1] > 0) || gt[5] != -gt[1]) {
        *error = "has no north-up geotransform with square cells";
        status = -1;
    }
    if (status == 0) {
        raster->width = GDALGetRasterXSize(ds);
        raster->height = GDALGetRasterYSize(ds);
        raster->x0 = gt[0];
        raster->y0 = gt[3];
        raster->cell = gt[1];
        raster->epsg = 0;
        OGRSpatialReferenceH srs = GDALGetSpatialRef(ds);
        if (srs != nullptr) {
            // The handle from GDALGetSpatialRef belongs to the dataset, and identifying the code
            // modifies the object, so this works on a clone.
            OGRSpatialReferenceH copy = OSRClone(srs);
            OSRAutoIdentifyEPSG(copy);
            const char* code = OSRGetAuthorityCode(copy, nullptr);
            const char* name = OSRGetAuthorityName(copy, nullptr);
            // A code from another authority is not taken, as the same number could mean a
            // different CRS there; epsg then stays 0 and is refused below.
            if (code != nullptr && name != nullptr && std::strcmp(name, "EPSG") == 0) raster->epsg = std::atoi(code);
            const char* crs_name = OSRGetName(copy);
            raster->crs_name = crs_name != nullptr ? crs_name : "";
            OSRDestroySpatialReference(copy);
        }
        if (raster->epsg == 0) {
            *error = "has no CRS with an EPSG code";
            status = -1;
        }
    }
    const int bands = GDALGetRasterCount(ds);
    // Old bands are dropped even when the header was refused, so no grid from an earlier read
    // remains beside the new geometry.
    raster->band.clear();
    raster->band_name.clear();
    raster->band_unit.clear();
    raster->band_source.clear();
    for (int b = 1; b <= bands && status == 0; ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        int has_nodata = 0;
        const double nodata = GDALGetRasterNoDataValue(band, &has_nodata);
        std::vector<float> values(static_cast<std::size_t>(raster->width) * raster->height);
        if (GDALRasterIO(band, GF_Read, 0, 0, raster->width, raster->height, values.data(), raster->width,
                         raster->height, GDT_Float32, 0, 0) != CE_None) {
            *error = gdal_problem("cannot be read");
            status = -1;
            break;
        }
        // Brings the file's own nodata, NaN and infinities to the one NODATA that the writers
        // compare with. The nodata value is cast to float first because the cells were read as
        // float: -9999.9 is read as about -9999.9004 and would not equal the double.
        for (float& v : values)
            if ((has_nodata && (v == static_cast<float>(nodata) || (std::isnan(nodata) && std::isnan(v)))) ||
                !std::isfinite(v))
                v = NODATA;
        raster->band.push_back(std::move(values));
        raster->band_name.push_back(GDALGetDescription(band));
        raster->band_unit.push_back(GDALGetRasterUnitType(band));
        const char* source = GDALGetMetadataItem(band, "SOURCE", nullptr);
        // A band without the item gets an empty entry, which keeps the four vectors the same
        // length.
        raster->band_source.push_back(source != nullptr ? source : "");
    }
    GDALClose(ds);
    return status;
}

}  // namespace grid
