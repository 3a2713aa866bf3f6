// survey-validate: the fit of an evaluated synthetic survey against the
// generator's truth.
//
//   survey-validate RUN_FOLDER TRUTH.csv [--csv FILE] [--table FILE] [--columns MAP] [--averaged]
#include <cstdio>
#include <string>

#include <CLI/CLI.hpp>

#include <new>

#include "cli/cli.h"
#include "cli/folder_lock.h"
#include "validate/validate.h"
#include "scan/scan.h"
#include "scan/utf8.h"

namespace {

const char* const FOOTER = "Exit status: 0, or 2 with one line on stderr naming the file and the problem.";
const cli::ProgramInfo INFO{"survey-validate", "1.0", "", "", FOOTER};

int run(int argc, char** argv) {
    CLI::App app{"Compares each point's fit in RUN_FOLDER (details.csv when present, else result.txt) with the "
                 "generator's truth averaged over the measurements the point sums.",
                 "survey-validate"};
    std::string folder, truth, csv, table, column_map, grid;
    validate::TruthOptions truth_options;
    app.add_option("RUN_FOLDER", folder, "folder of the evaluated run (conv_config.txt, result.txt)")
        ->required()
        ->type_name("");
    app.add_option("TRUTH", truth, "truth.csv of the survey generator")->required()->type_name("");
    app.add_option("--csv", csv, "also write the figures as CSV into FILE")->type_name("FILE");
    app.add_option("--table", table, "read this result.txt or details table instead")->type_name("FILE");
    app.add_option("--grid", grid,
                   "also sample this grid (survey-grid) at every true measurement's position and print its error "
                   "per band against the true ground there")
        ->type_name("GRID.tif");
    app.add_option("--columns", column_map,
                   "truth of another generator: its column names for ours, as name=id,latitude=lat,K_pct=K")
        ->type_name("MAP");
    app.add_flag("--averaged", truth_options.averaged,
                 "each truth row is already the truth of its point (no averaging over the summed neighbours)");
    app.footer(FOOTER);
    app.set_version_flag("--version", cli::version_text(INFO), "Print the version and build, then exit");
    if (const int status = cli::parse_tool_arguments(&app, "survey-validate", "see survey-validate --help", argc, argv);
        status != cli::CONTINUE)
        return status;

    // The run folder is read as one convertor run left it.
    cli::FolderLock lock;
    cli::lock_run_folder("survey-validate", folder, folder, cli::FolderAccess::read, &lock);
    validate::Report report;
    std::string message;
    if (!column_map.empty() && !validate::parse_column_map(column_map, &truth_options, &message)) {
        std::fprintf(stderr, "survey-validate: --columns: %s\n", scan::printable(message).c_str());
        return 2;
    }
    if (validate::validate_folder(folder, truth, table, truth_options, &report, &message) != validate::OK) {
        std::fprintf(stderr, "survey-validate: %s\n", scan::printable(message).c_str());
        return 2;
    }
    if (!message.empty()) std::fprintf(stderr, "survey-validate: %s\n", scan::printable(message).c_str());
    // The grid's figures before any file is written: a grid that cannot be
    // read fails the run.
    std::string grid_text;
    if (!grid.empty()) {
        validate::TruthTable truth_table;
        validate::GridReport grid_report;
        if (validate::read_truth_file(truth, truth_options, &truth_table, &message) != validate::OK ||
            validate::validate_grid(grid, truth_table, &grid_report, &message) != validate::OK) {
            std::fprintf(stderr, "survey-validate: %s\n", scan::printable(message).c_str());
            return 2;
        }
        grid_text = validate::format_grid_table(grid_report);
    }
    // The file first: a run that cannot write it prints no figures.
    if (!csv.empty()) cli::remove_stale_asides_beside("survey-validate", csv, ".");
    if (!csv.empty() && validate::write_file(csv, validate::format_csv(report), &message) != validate::OK) {
        std::fprintf(stderr, "survey-validate: %s\n", scan::printable(message).c_str());
        return 2;
    }
    std::string text = validate::format_table(report);
    text += grid_text;
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

}  // namespace

// The figures on stdout are the run's output: a stdout that cannot take them
// (or --help, --version) fails the run.
int main(int argc, char** argv) try {
    return cli::finish_console(INFO, run(argc, argv));
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
