// survey-report [RUN_FOLDER] -o report.html: the QA report of a finished run.
#include <cstdio>

#include "cli/cli.h"
#include "report/report.h"

namespace {

// Shared by setup, parsing, directory change, version text and console finish below, so the help
// and the messages describe the same program. The exit codes in this text are a promise to callers
// and must agree with what main returns.
const cli::ProgramInfo PROGRAM{
    "survey-report", report::VERSION,
    "survey-report writes one self-contained HTML report of a finished corvane run folder: map, route figures, "
    "histograms, flagged points and spectrum panels with the fitted model.",
    "survey-report [RUN_FOLDER] -o FILE [--details FILE] [--truth FILE] [--panels N] [--typical N] [-j N] [-C DIR]",
    "Exit status:\n"
    "  0                    the report was written\n"
    "  2                    a file of the run folder is missing, damaged or of another run,\n"
    "                       the report cannot be written, or an argument is wrong\n"
    "\n"
    "Files:\n"
    "  config.txt, result.txt, the method file with its spectra, the sum spectra, dose.txt\n"
    "                       read from RUN_FOLDER\n"
    "  details.csv          read from RUN_FOLDER when present (or --details FILE)\n"
    "  FILE of -o           written beside its name, then renamed into place\n"};

}  // namespace

// The options are bound to the fields of `options` and `common`, which parsing fills in place.
// Both must therefore outlive the parse, and a field whose option is not given keeps its initial
// value.
int main(int argc, char** argv) {
    cli::CommonOptions common;
    report::Options options;
    CLI::App app;
    cli::setup_app(&app, PROGRAM, &common);
    app.add_option("RUN_FOLDER", options.run_folder, "The run folder (default: the working folder)");
    app.add_option("-o,--output", options.output, "The HTML file to write")->type_name("FILE")->required();
    app.add_option("--details", options.details, "The details table (default: details.csv of the run folder)")
        ->type_name("FILE");
    app.add_option("--truth", options.truth, "The generator's truth table: adds the validation section")
        ->type_name("FILE");
    // Zero is accepted here and for --panels, which turns that group of panels off; --jobs starts
    // at 1 because work needs at least one thread.
    app.add_option("--typical", options.typical_points, "Unflagged points with a spectrum panel (default 3)")
        ->type_name("N")
        ->check(cli::whole_number(0));
    app.add_option("--panels", options.max_flagged_panels, "Most flagged points with a spectrum panel (default 24)")
        ->type_name("N")
        ->check(cli::whole_number(0));
    app.add_option("-j,--jobs", options.threads, "Evaluate points on N threads (default: all cores)")
        ->type_name("N")
        ->check(cli::whole_number(1));
    int status = cli::parse_arguments(&app, PROGRAM, argc, argv);
    // Entered only after a successful parse, and before write_report opens anything, so that
    // relative paths are taken from the folder given with -C.
    if (status == cli::CONTINUE) status = cli::enter_directory(PROGRAM, common);
    // A status other than CONTINUE ends the program here, whether it came from the parse or from
    // the directory change, and no report is started.
    if (status != cli::CONTINUE) return cli::finish_console(PROGRAM, status);
    options.program = cli::version_text(PROGRAM);
    std::string error;
    if (report::write_report(options, &error) != 0) {
        // write_report returns nonzero on failure and leaves the reason in `error`; the message
        // goes to stderr with the program's name.
        std::fprintf(stderr, "survey-report: %s\n", error.c_str());
        return report::ERROR_EXIT;
    }
    return 0;
}
