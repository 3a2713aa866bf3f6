// survey-export's command line.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "platform/interrupts.h"

#include "survey_export/survey_export.h"
#include "scan/scan.h"
#include "scan/utf8.h"

namespace survey_export {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 2;
constexpr const char* TOOL = "survey-export";
constexpr const char* VERSION = "1.0";

// Cells quoted in a message come from the table: their control characters
// are shown, never obeyed by the terminal.
int fail(const std::string& file, const std::string& problem) {
    return cli::fail(TOOL, scan::printable(file), scan::printable(problem));
}

// 1 when read, 0 when absent, -1 when it exists but cannot be read.
int read_whole(const std::string& path, std::string* content, std::string* error) {
    // Only a regular file within the run list's limit (a details table of
    // 10^7 points fits) is read, so a FIFO never blocks and a device is
    // never read.
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, content, scan::RUN_LIST_LIMIT, &failure)) {
        *error = scan::load_failure_text(failure);
        return failure.status == scan::LOAD_CANNOT_OPEN && failure.error_number == ENOENT ? 0 : -1;
    }
    return 1;
}

// Whether two names are one file (a link or another spelling included).
bool same_file(const std::string& a, const std::string& b) {
    struct stat sa {}, sb {};
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

constexpr const char* DESCRIPTION =
    "Writes the details table of an evaluated survey (corvane --details) as a GIS layer of points in EPSG:4326, "
    "every column a typed field, through GDAL/OGR.";

constexpr const char* FOOTER =
    "The format follows OUT's extension: .gpkg GeoPackage, .geojson or .json GeoJSON (RFC 7946), .kml KML,\n"
    ".shp Shapefile (field names cut to 10 characters by a fixed mapping, see docs/formats.md), .csv CSV with\n"
    "its .csvt type line. Column types come from DETAILS.csvt when it stands beside DETAILS, else from the\n"
    "column names. Empty cells are null. A point without a finite position, or beyond 180 degrees longitude\n"
    "or 90 latitude, is kept with an empty geometry, and their count is reported on stderr. Texts are\n"
    "written as UTF-8, each byte that is not valid UTF-8 as U+FFFD (counted on stderr); in CSV and\n"
    "Shapefile text cells a leading = + - @ gets an apostrophe before it, so that spreadsheets show it\n"
    "as text. OUT is replaced only by a complete export, and never when it is DETAILS.\n"
    "Exit status 0 on success, 2 on an error (one line on stderr naming the file and the problem).";

const cli::ProgramInfo INFO{TOOL, VERSION, DESCRIPTION, "", FOOTER};

int run_command(int argc, char** argv) {
    CLI::App app(DESCRIPTION, TOOL);
    app.footer(FOOTER);
    app.set_version_flag("--version", cli::version_text(INFO), "Print the version and build, then exit");
    std::string details, output;
    app.add_option("DETAILS", details, "the details table (CSV)")->required()->type_name("FILE");
    app.add_option("-o,--output", output, "the layer to write: OUT.gpkg, .geojson, .kml, .shp or .csv")
        ->required()
        ->type_name("OUT");
    LayerOptions layer_options;
    app.add_option("--times", layer_options.meta_folder,
                   "add a field time, each point's measurement's start_time from the import's sidecars in DIR "
                   "(a survey's meta/det1)")
        ->type_name("DIR");
    app.add_option("--style", layer_options.style_column,
                   "KML: colour each point by this real column, dark blue (lowest) to yellow (highest)")
        ->type_name("COLUMN");
    if (const int status = cli::parse_tool_arguments(&app, TOOL, "--help for usage", argc, argv);
        status != cli::CONTINUE)
        return status;
    if (format_for(output).empty())
        return fail(output, "has no known extension (.gpkg, .geojson, .json, .kml, .shp, .csv)");
    if (const std::string problem = cli::output_place_problem(output); !problem.empty()) return fail(output, problem);
    // An interrupt is noted: the export stops at its next step and removes
    // what it made.
    const platform::InterruptScope interrupts(platform::OnInterrupt::note);
    cli::remove_stale_asides_beside(TOOL, output, ".");

    // The layer must not take the place of the table it is made from (the
    // export would destroy its own input): a CSV output also writes OUT.csvt.
    {
        std::vector<std::string> written{output};
        if (format_for(output) == "CSV") written.push_back(output + "t");
        for (const std::string& input : {details, details + "t"})
            for (const std::string& out : written)
                if (same_file(input, out))
                    return fail(out, "is " + (input == details ? std::string("the details table exported") : "its type line") +
                                         " (" + input + "); name another output");
    }
    std::string text, types, error;
    if (read_whole(details, &text, &error) != 1) return fail(details, error);
    const std::string types_path = details + "t";
    if (read_whole(types_path, &types, &error) < 0) return fail(types_path, error);
    const std::string named = types.empty() ? details : details + " (with " + types_path + ")";
    DetailsReader reader;
    if (open_details(text.data(), text.size(), types, &reader, &error) != 0) return fail(named, error);

    ExportSummary summary;
    std::size_t times = 0;
    if (write_layer(&reader, output, layer_options, &summary, &error, &times) != 0) {
        // Interrupted, the export has removed what it made: nothing to say.
        if (const int signal_number = platform::interrupt_signal(); signal_number != 0)
            return platform::EXIT_INTERRUPTED + signal_number;
        return fail(reader.failed ? named : output, error);
    }
    if (!layer_options.meta_folder.empty() && times < summary.features)
        std::fprintf(stderr, "%s: %s: %zu of %zu points have no start time in a sidecar; their time is null\n", TOOL,
                     layer_options.meta_folder.c_str(), summary.features - times, summary.features);
    if (summary.without_position != 0)
        std::fprintf(stderr, "%s: %s: %zu of %zu points have no finite position; kept with an empty geometry\n", TOOL,
                     details.c_str(), summary.without_position, summary.features);
    if (summary.out_of_range != 0)
        std::fprintf(stderr,
                     "%s: %s: %zu of %zu points lie beyond 180 degrees longitude or 90 latitude; kept with an empty "
                     "geometry\n",
                     TOOL, details.c_str(), summary.out_of_range, summary.features);
    if (summary.invalid_texts != 0)
        std::fprintf(stderr, "%s: %s: %zu text fields hold bytes that are not UTF-8; each such byte is written as U+FFFD\n",
                     TOOL, details.c_str(), summary.invalid_texts);
    return EXIT_OK;
}

}  // namespace

// --help and --version print on stdout: one that cannot take them fails.
int run_tool(int argc, char** argv) { return cli::finish_console(INFO, run_command(argc, argv)); }

}  // namespace survey_export
