// survey-grid's command line.
#include <cpl_error.h>
#include <gdal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "grid/grid.h"
#include "scan/scan.h"

namespace grid {

namespace {

constexpr int EXIT_OK = 0;
constexpr const char* TOOL = "survey-grid";
constexpr const char* VERSION = "1.0";

// Hands back the exit status from cli::fail, so that a caller can report and leave in one return
// statement.
int fail(const std::string& file, const std::string& problem) { return cli::fail(TOOL, file, problem); }

// 1 when read, 0 when absent, -1 when it exists but cannot be read.
int read_whole(const std::string& path, std::string* content, std::string* error) {
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, content, scan::RUN_LIST_LIMIT, &failure)) {
        *error = scan::load_failure_text(failure);
        // Only a missing file counts as absent; one that is there but cannot be opened is an
        // error. *error is filled in both cases, so callers must go by the return value and not by
        // whether the text is empty.
        return failure.status == scan::LOAD_CANNOT_OPEN && failure.error_number == ENOENT ? 0 : -1;
    }
    return 1;
}

// Ignores case, so "OUT.TIF" passes for ".tif". The length test comes first because the pointer
// would otherwise start before the string.
bool ends_with(const std::string& s, const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

constexpr const char* DESCRIPTION =
    "Grids the K, eU and eTh activities, the dose rate and the ratios eU/eTh, eU/K and eTh/K of an evaluated "
    "survey's details table (corvane --details) and writes them as a Cloud-Optimized GeoTIFF.";

// The figures and the band order in this text are plain prose that nothing checks against the
// code, so a changed default, limit or band has to be changed here as well.
constexpr const char* FOOTER =
    "OUT.tif holds seven float32 bands, in this order: K, eU, eTh, dose_rate, eU_eTh, eU_K, eTh_K, each\n"
    "named in its description with its unit as unit type and in its metadata (QUANTITY, UNIT, SOURCE, the\n"
    "column it comes from); nodata -9999; overviews down to 128 cells. The grid is in the UTM zone of the\n"
    "survey's centre unless --crs names another projected CRS with metre axes. The default cell is a\n"
    "quarter of the line spacing estimated from the route (the median distance from a point to the nearest\n"
    "point of another line across it); on a single line it is the median step between points. Cells farther\n"
    "than the blanking distance (default: the line spacing, four steps on a single line) from every point\n"
    "with a value are nodata. The ratios are nodata where K is below 0.1 % or eTh below 0.5 ppm. The dose\n"
    "rate is the table's dose_rate_nGy_h whatever the fit.\n"
    "--method surface is minimum curvature with tension (GMT's blockmean, then surface, until no node moves\n"
    "by 0.1 % of the data's range, at most 250 iterations on the final grid); invdist (power 2,\n"
    "the 12 nearest points within the blanking distance), nearest and linear (Delaunay) are GDAL's.\n"
    "--ternary writes K red, eTh green, eU blue, each stretched between the --stretch percentiles, with an\n"
    "alpha band; the stretch is in its metadata. --contours writes the contour lines of one quantity as the\n"
    "GeoPackage layer \"contours\" (fields id, value).\n"
    "On success one line on stdout: the grid's size, cell, CRS, line spacing and blanking distance.\n"
    "Outputs are written aside and renamed into place. GMT reads gmt.conf from the working folder and HOME.\n"
    "Exit status 0 on success, 2 on an error (one line on stderr naming the file and the problem).";

const cli::ProgramInfo INFO{TOOL, VERSION, DESCRIPTION, "", FOOTER};

// Empty text is valid and leaves *epsg untouched, which lets the caller's 0 stand for "choose the
// UTM zone". "epsg:32635" gives 32635, while "EPSG:" alone has no digits and is refused.
int parse_crs(const std::string& text, int* epsg) {
    if (text.empty()) return 0;
    if (!(text.size() > 5 && strncasecmp(text.c_str(), "EPSG:", 5) == 0)) return -1;
    char* end = nullptr;
    errno = 0;
    const long code = std::strtol(text.c_str() + 5, &end, 10);
    // errno catches a number too large for long, *end catches trailing text as in "EPSG:32635x",
    // and the upper bound keeps the cast to int within range.
    if (errno != 0 || *end != '\0' || code <= 0 || code > 999999) return -1;
    *epsg = static_cast<int>(code);
    return 0;
}

// Checks the arguments and output places before the table is read, so that a mistyped option fails
// early. Then come reading, projecting, gridding and the outputs one after another. Each output is
// in place before the next is begun, so a failure in the ternary or the contours leaves the
// finished grids behind.
int run_command(int argc, char** argv) {
    CLI::App app(DESCRIPTION, TOOL);
    app.footer(FOOTER);
    app.set_version_flag("--version", cli::version_text(INFO), "Print the version and build, then exit");
    std::string details, output, method_text = "surface", crs, fit_text = "defined", ternary, contours,
                                 contour_quantity = "K";
    // Zero in cell, blank and contour_interval means "not given". The PositiveNumber checks keep a
    // user from entering it, so the two meanings cannot be confused.
    double cell = 0, blank = 0, tension = 0.25, contour_interval = 0;
    // The two preset values, together with expected(2) below, guarantee that elements 0 and 1
    // exist when the stretch is read from them.
    std::vector<double> stretch_pct{2, 98};
    app.add_option("DETAILS", details, "the details table (CSV)")->required()->type_name("FILE");
    app.add_option("-o,--output", output, "the grids to write (GeoTIFF)")->required()->type_name("OUT.tif");
    app.add_option("--method", method_text, "surface (default), invdist, nearest or linear")
        ->check(CLI::IsMember({"surface", "invdist", "nearest", "linear"}));
    app.add_option("--crs", crs, "the grid's CRS (default: the survey's UTM zone)")->type_name("EPSG:N");
    app.add_option("--cell", cell, "the cell size in metres (default: a quarter of the line spacing)")
        ->check(CLI::PositiveNumber)
        ->type_name("M");
    app.add_option("--blank", blank, "blank cells farther than M metres from every point (default: the line spacing)")
        ->check(CLI::PositiveNumber)
        ->type_name("M");
    app.add_option("--tension", tension, "surface's tension, 0 to 1 (default 0.25)")->check(CLI::Range(0.0, 1.0));
    app.add_option("--fit", fit_text, "the activities gridded: defined (default) or poisson")
        ->check(CLI::IsMember({"defined", "poisson"}));
    app.add_option("--ternary", ternary, "also write the ternary image (RGB GeoTIFF)")->type_name("FILE.tif");
    app.add_option("--stretch", stretch_pct, "the ternary's stretch percentiles (default 2 98)")
        ->expected(2)
        ->type_name("LOW HIGH");
    app.add_option("--contours", contours, "also write contour lines (GeoPackage)")->type_name("FILE.gpkg");
    app.add_option("--contour-quantity", contour_quantity, "the quantity contoured (default K)")->type_name("Q");
    app.add_option("--contour-interval", contour_interval, "the contour interval (default: some ten levels)")
        ->check(CLI::PositiveNumber)
        ->type_name("V");
    // Any status other than CONTINUE ends the run here with that status, before a file is touched.
    if (const int status = cli::parse_tool_arguments(&app, TOOL, "--help for usage", argc, argv);
        status != cli::CONTINUE)
        return status;

    int epsg = 0;
    if (parse_crs(crs, &epsg) != 0) return fail(crs, "is not a CRS of the form EPSG:N");
    GridOptions options;
    // The result needs no test: IsMember has already limited the text to the four method names.
    parse_method(method_text, &options.method);
    options.cell = cell;
    options.blank = blank;
    options.tension = tension;
    const Fit fit = fit_text == "poisson" ? Fit::Poisson : Fit::Defined;
    Stretch stretch;
    stretch.low_pct = stretch_pct[0];
    stretch.high_pct = stretch_pct[1];
    // Written as a negated condition so that a NaN, which fails each comparison, is refused too.
    // Equal percentiles are refused as well, so "98 2" and "50 50" both stop here.
    if (!(stretch.low_pct >= 0 && stretch.low_pct < stretch.high_pct && stretch.high_pct <= 100))
        return fail("--stretch", "needs 0 <= LOW < HIGH <= 100");
    const int contour_band = quantity_of(contour_quantity);
    // The quantity is judged only when contours are asked for. Otherwise a negative contour_band
    // is harmless, since write_contours is not called.
    if (!contours.empty() && contour_band < 0)
        return fail(contour_quantity, "is not a quantity (K, eU, eTh, dose_rate, eU_eTh, eU_K, eTh_K)");
    if (!ends_with(output, ".tif") && !ends_with(output, ".tiff")) return fail(output, "is not a .tif name");
    if (!ternary.empty() && !ends_with(ternary, ".tif") && !ends_with(ternary, ".tiff"))
        return fail(ternary, "is not a .tif name");
    if (!contours.empty() && !ends_with(contours, ".gpkg")) return fail(contours, "is not a .gpkg name");
    for (const std::string* out : {&output, &ternary, &contours}) {
        if (out->empty()) continue;
        // The place is checked before leftovers are cleared, so nothing is removed beside an
        // output that is going to be refused.
        if (const std::string problem = cli::output_place_problem(*out); !problem.empty()) return fail(*out, problem);
        cli::remove_stale_asides_beside(TOOL, *out, ".");
    }
    // The name in output cannot be empty after the extension check, so it never equals an option
    // that was left out. The ternary and contour names can both be empty, which is why that pair
    // needs the extra test.
    if (output == ternary || output == contours || (!ternary.empty() && ternary == contours))
        return fail(output, "is named for two outputs");

    std::string text, types, error;
    if (read_whole(details, &text, &error) != 1) return fail(details, error.empty() ? "does not exist" : error);
    // The column types are looked for in a companion file with a "t" added to the name: survey.csv
    // goes with survey.csvt.
    const std::string types_path = details + "t";
    // Only a negative result is an error here. Without the companion file types stays empty, and
    // the table is opened with that.
    if (read_whole(types_path, &types, &error) < 0) return fail(types_path, error);
    const std::string named = types.empty() ? details : details + " (with " + types_path + ")";
    survey_export::DetailsReader reader;
    if (survey_export::open_details(text.data(), text.size(), types, &reader, &error) != 0) return fail(named, error);
    SurveyPoints points;
    if (read_points(&reader, fit, epsg, &points, &error) != 0)
        return fail(reader.failed || epsg == 0 ? named : crs, error);
    // Dropped points are a warning on stderr and not a failure. The count covers rows without a
    // usable position and positions the CRS could not take; stdout stays free for the one result
    // line.
    if (points.without_position != 0)
        std::fprintf(stderr, "%s: %s: %zu of %zu points have no position in the grid's CRS; left out\n", TOOL,
                     details.c_str(), points.without_position, points.rows);

    // The writers look up their drivers by name, so registration has to come before them.
    GDALAllRegister();
    // GDAL's own messages would mix with this tool's lines: its failures
    // reach the user through the error text.
    CPLSetErrorHandler(CPLQuietErrorHandler);
    Raster raster;
    if (make_grids(points, options, &raster, &error) != 0) return fail(details, error);
    if (write_cog(raster, output, &error) != 0) return fail(output, error);
    if (!ternary.empty() && write_ternary(raster, &stretch, ternary, &error) != 0) return fail(ternary, error);
    double interval = 0;
    // The interval really used comes back in interval, but the result line does not print it; the
    // contour layer carries it as metadata.
    if (!contours.empty() && write_contours(raster, contour_band, contour_interval, contours, &interval, &error) != 0)
        return fail(contours, error);
    // Cell, CRS, spacing and blanking distance are printed from the raster and not from the
    // options, because an option left at 0 does not show the value that was chosen for it.
    std::printf("%s: %s: %d x %d cells of %g m in EPSG:%d (%s), %s fit, %s; line spacing %g m, blanked beyond %g m\n",
                TOOL, output.c_str(), raster.width, raster.height, raster.cell, raster.epsg, raster.crs_name.c_str(),
                fit == Fit::Poisson ? "Poisson" : "defined", method_name(options.method), raster.line_spacing,
                raster.blank);
    return EXIT_OK;
}

}  // namespace

int run_tool(int argc, char** argv) { return cli::finish_console(INFO, run_command(argc, argv)); }

}  // namespace grid
