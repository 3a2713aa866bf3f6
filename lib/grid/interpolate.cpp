// One quantity gridded: minimum curvature with tension by GMT's surface
// (after blockmean, which keeps one value per cell as surface needs), or one
// of GDAL's gridding algorithms.
#include <gdal_alg.h>
#include <gmt.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "grid/grid.h"

namespace grid {

namespace {

// GMT's messages of the call in progress, for the error text. A session's
// printer takes no context, so the text is kept per thread.
thread_local std::string gmt_messages;

int keep_gmt_message(FILE*, const char* message) {
    if (gmt_messages.size() < 2000) gmt_messages += message;
    return 0;
}

std::string last_gmt_line() {
    std::string text = gmt_messages;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    const std::size_t cut = text.rfind('\n');
    return cut == std::string::npos ? text : text.substr(cut + 1);
}

std::string number(double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", v);
    return text;
}

int by_surface(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z,
               double tension, const Raster& g, std::vector<float>* out, std::string* error) {
    gmt_messages.clear();
    void* api = GMT_Create_Session("survey-grid", 2U,
                                   GMT_SESSION_NOEXIT | GMT_SESSION_EXTERNAL | GMT_SESSION_NOHISTORY |
                                       GMT_SESSION_NOGDALCLOSE,
                                   keep_gmt_message);
    if (api == nullptr) {
        *error = "GMT cannot start a session" + (gmt_messages.empty() ? "" : ": " + last_gmt_line());
        return -1;
    }
    int status = -1;
    // surface's multigrid coarsens by the factors the grid's sides share:
    // sides without one (a strip of 45 x 20 833 cells) leave it iterating on
    // the full grid for minutes. The grid is widened to the right and
    // downwards to multiples of a power of two and cut back afterwards.
    int factor = 1;
    while (factor < 64 && factor * 4 <= std::min(g.width, g.height)) factor *= 2;
    const int width = (g.width + factor - 1) / factor * factor, height = (g.height + factor - 1) / factor * factor;
    const std::string region = " -R" + number(g.x0) + "/" + number(g.x0 + width * g.cell) + "/" +
                               number(g.y0 - height * g.cell) + "/" + number(g.y0) + " -I" + number(g.cell) +
                               " -r -Ve";
    uint64_t dim[2] = {3, static_cast<uint64_t>(x.size())};
    auto* vector = static_cast<GMT_VECTOR*>(
        GMT_Create_Data(api, GMT_IS_VECTOR, GMT_IS_POINT, GMT_CONTAINER_ONLY, dim, nullptr, nullptr, 0, 0, nullptr));
    char points_in[GMT_VF_LEN] = {}, means_out[GMT_VF_LEN] = {}, means_in[GMT_VF_LEN] = {}, grid_out[GMT_VF_LEN] = {};
    void* means = nullptr;
    GMT_GRID* result = nullptr;
    if (vector == nullptr ||
        GMT_Put_Vector(api, vector, 0, GMT_DOUBLE, const_cast<double*>(x.data())) != GMT_NOERROR ||
        GMT_Put_Vector(api, vector, 1, GMT_DOUBLE, const_cast<double*>(y.data())) != GMT_NOERROR ||
        GMT_Put_Vector(api, vector, 2, GMT_DOUBLE, const_cast<double*>(z.data())) != GMT_NOERROR ||
        GMT_Open_VirtualFile(api, unsigned{GMT_IS_DATASET} | unsigned{GMT_VIA_VECTOR}, GMT_IS_POINT, unsigned{GMT_IN} | unsigned{GMT_IS_REFERENCE}, vector,
                             points_in) != GMT_NOERROR ||
        GMT_Open_VirtualFile(api, GMT_IS_DATASET, GMT_IS_POINT, unsigned{GMT_OUT} | unsigned{GMT_IS_REFERENCE}, nullptr, means_out) !=
            GMT_NOERROR) {
        *error = "GMT cannot take the points";
    } else {
        std::string args = std::string(points_in) + region + " ->" + means_out;
        if (GMT_Call_Module(api, "blockmean", GMT_MODULE_CMD, const_cast<char*>(args.c_str())) != GMT_NOERROR ||
            (means = GMT_Read_VirtualFile(api, means_out)) == nullptr) {
            *error = "GMT blockmean failed: " + last_gmt_line();
        } else if (GMT_Open_VirtualFile(api, GMT_IS_DATASET, GMT_IS_POINT, unsigned{GMT_IN} | unsigned{GMT_IS_REFERENCE}, means,
                                        means_in) != GMT_NOERROR ||
                   GMT_Open_VirtualFile(api, GMT_IS_GRID, GMT_IS_SURFACE, unsigned{GMT_OUT} | unsigned{GMT_IS_REFERENCE}, nullptr,
                                        grid_out) != GMT_NOERROR) {
            *error = "GMT cannot take the block means";
        } else {
            // Iterations stop once no node moves by more than 0.1 % of the
            // data's range (far below a survey's counting noise), at most
            // 250 on the final grid: GMT's default limit, 1e-4 of the data's
            // spread, keeps a long strip iterating for minutes.
            const auto [lo, hi] = std::minmax_element(z.begin(), z.end());
            const double limit = (*hi - *lo) * 1e-3;
            args = std::string(means_in) + region + " -T" + number(tension) + " -N250" +
                   (limit > 0 ? " -C" + number(limit) : std::string()) + " -G" + grid_out;
            if (GMT_Call_Module(api, "surface", GMT_MODULE_CMD, const_cast<char*>(args.c_str())) != GMT_NOERROR ||
                (result = static_cast<GMT_GRID*>(GMT_Read_VirtualFile(api, grid_out))) == nullptr) {
                *error = "GMT surface failed: " + last_gmt_line();
            } else if (static_cast<int>(result->header->n_columns) != width ||
                       static_cast<int>(result->header->n_rows) != height) {
                *error = "GMT surface gave a grid of another size";
            } else {
                out->assign(static_cast<std::size_t>(g.width) * g.height, NODATA);
                for (int r = 0; r < g.height; ++r)
                    for (int c = 0; c < g.width; ++c) {
                        const float v = result->data[GMT_Get_Index(api, result->header, r, c)];
                        (*out)[static_cast<std::size_t>(r) * g.width + c] = std::isfinite(v) ? v : NODATA;
                    }
                status = 0;
            }
        }
    }
    if (grid_out[0] != '\0') GMT_Close_VirtualFile(api, grid_out);
    if (means_in[0] != '\0') GMT_Close_VirtualFile(api, means_in);
    if (means_out[0] != '\0') GMT_Close_VirtualFile(api, means_out);
    if (points_in[0] != '\0') GMT_Close_VirtualFile(api, points_in);
    GMT_Destroy_Session(api);
    return status;
}

int by_gdal(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& z, Method method,
            double radius, const Raster& g, std::vector<float>* out, std::string* error) {
    GDALGridInverseDistanceToAPowerNearestNeighborOptions invdist{};
    GDALGridNearestNeighborOptions nearest{};
    GDALGridLinearOptions linear{};
    GDALGridAlgorithm algorithm;
    const void* options;
    switch (method) {
        case Method::InverseDistance:
            invdist.nSizeOfStructure = sizeof invdist;
            invdist.dfPower = 2;
            invdist.dfRadius = radius;
            invdist.dfSmoothing = 0;
            invdist.nMaxPoints = 12;
            invdist.nMinPoints = 1;
            invdist.dfNoDataValue = NODATA;
            algorithm = GGA_InverseDistanceToAPowerNearestNeighbor;
            options = &invdist;
            break;
        case Method::Nearest:
            nearest.nSizeOfStructure = sizeof nearest;
            nearest.dfRadius1 = nearest.dfRadius2 = radius;
            nearest.dfNoDataValue = NODATA;
            algorithm = GGA_NearestNeighbor;
            options = &nearest;
            break;
        case Method::Linear:
            linear.nSizeOfStructure = sizeof linear;
            linear.dfRadius = 0;  // outside the triangles: nodata
            linear.dfNoDataValue = NODATA;
            algorithm = GGA_Linear;
            options = &linear;
            break;
        default:
            *error = "not a GDAL gridding method";
            return -1;
    }
    out->assign(static_cast<std::size_t>(g.width) * g.height, NODATA);
    // The top edge first, so that row 0 is the northernmost.
    const CPLErr err = GDALGridCreate(algorithm, options, static_cast<GUInt32>(x.size()), x.data(), y.data(),
                                      z.data(), g.x0, g.x0 + g.width * g.cell, g.y0, g.y0 - g.height * g.cell,
                                      static_cast<GUInt32>(g.width), static_cast<GUInt32>(g.height), GDT_Float32,
                                      out->data(), nullptr, nullptr);
    if (err != CE_None) {
        *error = std::string("GDAL gridding (") + method_name(method) + ") failed: " + CPLGetLastErrorMsg();
        return -1;
    }
    return 0;
}

}  // namespace

// GMT keeps copies of some strings of every session and module call until
// the process ends; a sanitized build's leak checker is told so, as it
// reads this from the program when it starts (unused otherwise).
extern "C" const char* __lsan_default_suppressions() { return "leak:libgmt.so\n"; }
// ...without a table of them on stderr, which is the tool's own.
extern "C" const char* __lsan_default_options() { return "print_suppressions=0"; }

int grid_values(const std::vector<double>& x, const std::vector<double>& y, const std::vector<double>& value,
                Method method, double tension, double search_radius, const Raster& geometry,
                std::vector<float>* out, std::string* error) {
    std::vector<double> px, py, pz;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (!std::isfinite(value[i])) continue;
        px.push_back(x[i]);
        py.push_back(y[i]);
        pz.push_back(value[i]);
    }
    if (px.empty()) {
        out->assign(static_cast<std::size_t>(geometry.width) * geometry.height, NODATA);
        return 0;
    }
    if (method == Method::Surface) return by_surface(px, py, pz, tension, geometry, out, error);
    return by_gdal(px, py, pz, method, search_radius, geometry, out, error);
}

}  // namespace grid
