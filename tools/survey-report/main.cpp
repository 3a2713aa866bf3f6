// survey-report [RUN_FOLDER] -o report.html: the QA report of a finished run.
#include <cstdio>
#include <new>
#include <optional>
#include <string>

#include "cli/cli.h"
#include "cli/folder_lock.h"
#include "platform/interrupts.h"
#include "report/report.h"
#include "scan/scan.h"
#include "scan/utf8.h"

namespace {

const cli::ProgramInfo PROGRAM{
    "survey-report", report::VERSION,
    "survey-report writes one self-contained HTML report of a finished corvane run folder: map, route figures, "
    "histograms, flagged points and spectrum panels with the fitted model.",
    "survey-report [RUN_FOLDER] -o FILE [--details FILE] [--truth FILE] [--times DIR] [--panels N] [--typical N] [-j N] [-C DIR]",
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

// Parses, enters the working folder, locks the run folder and only then calls
// report::write_report. The steps before the lock share one status variable, and the first that is
// not CONTINUE ends the program.
int main(int argc, char** argv) try {
    cli::CommonOptions common;
    report::Options options;
    CLI::App app;
    // The parser keeps pointers into `common` and `options` and fills them during parsing, so both
    // are declared ahead of it and neither may be read before parse_arguments has returned.
    cli::setup_app(&app, PROGRAM, &common);
    app.add_option("RUN_FOLDER", options.run_folder, "The run folder (default: the working folder)")->type_name("");
    app.add_option("-o,--output", options.output, "The HTML file to write")->type_name("FILE")->required();
    app.add_option("--details", options.details, "The details table (default: details.csv of the run folder)")
        ->type_name("FILE");
    app.add_option("--truth", options.truth, "The generator's truth table: adds the validation section")
        ->type_name("FILE");
    app.add_option("--grids", options.grids,
                   "survey-grid's grids drawn under the points (default: grids.tif of the run folder when present)")
        ->type_name("FILE");
    app.add_option("--times", options.times,
                   "The import's sidecars of the measurements (a survey's meta/det1): the route charts also "
                   "against time")
        ->type_name("DIR");
    app.add_option("--ternary", options.ternary,
                   "survey-grid's ternary image, a map of its own (default: ternary.tif of the run folder when present)")
        ->type_name("FILE");
    // Zero is accepted here and for --panels, to leave out that group of panels, whereas --jobs
    // starts at 1.
    app.add_option("--typical", options.typical_points, "Unflagged points with a spectrum panel (default 3)")
        ->type_name("N")
        ->check(cli::whole_number(0));
    app.add_option("--panels", options.max_flagged_panels, "Most flagged points with a spectrum panel (default 24)")
        ->type_name("N")
        ->check(cli::whole_number(0));
    app.add_option("-j,--jobs", options.threads, "Evaluate points on N threads (default and most: the CPUs this process may use, at most 256)")
        ->type_name("N")
        ->check(cli::whole_number(1));
    int status = cli::parse_arguments(&app, PROGRAM, argc, argv);
    // Runs before any path is used, so that relative names for RUN_FOLDER and -o are taken from
    // the folder entered here. For the same reason the path options carry no existence check:
    // during parsing it would look in the wrong folder.
    if (status == cli::CONTINUE) status = cli::enter_directory(PROGRAM, common);
    if (status != cli::CONTINUE) return cli::finish_console(PROGRAM, status);
    options.program = cli::version_text(PROGRAM);
    // The run folder is read as one convertor run left it.
    const std::string run_folder = options.run_folder.empty() ? "." : options.run_folder;
    // Declared at the level of main so that the lock object lives until main returns and spans the
    // whole of write_report.
    cli::FolderLock lock;
    cli::lock_run_folder(PROGRAM.name, run_folder, run_folder, cli::FolderAccess::read, &lock);
    if (!options.output.empty()) cli::remove_stale_asides_beside(PROGRAM.name, options.output, ".");
    // A line on a terminal while the points are evaluated (a run without a
    // details table), blanked before any message.
    cli::ProgressMeter meter;
    cli::progress_open(&meter, PROGRAM.name, "points evaluated", common.quiet);
    // Declared ahead of `interrupts` and never changed, because set_interrupt_notice gets a bare
    // pointer to its bytes; they have to stay in place until the notice is cleared after the
    // report.
    const std::string blank = cli::progress_blank_text(meter);
    // With the line drawn, an interrupt blanks it before the process ends:
    // the report itself is only written at the end, with the interrupts held
    // back.
    std::optional<platform::InterruptScope> interrupts;
    // With no line drawn, for example under --quiet, the scope stays empty and the progress
    // callbacks keep their defaults.
    if (cli::progress_active(meter)) {
        interrupts.emplace();
        platform::set_interrupt_notice(meter.fd, blank.data(), blank.size());
        // Both callbacks hold `meter` by reference, so it must outlive write_report, the call they
        // are handed to.
        options.progress.update = [&meter](std::size_t done, std::size_t total) {
            cli::progress_update(&meter, done, total);
        };
        options.progress.finish = [&meter] { cli::progress_finish(&meter); };
    }
    std::string error;
    const int written = report::write_report(options, &error);
    // Withdraws the pointer to `blank` before main can return and destroy it. The call is made
    // whether or not a notice was set.
    platform::set_interrupt_notice(-1, nullptr, 0);
    // Ends the progress line on success and failure alike, before the error message below goes to
    // stderr.
    cli::progress_finish(&meter);
    if (written != 0) {
        std::fprintf(stderr, "survey-report: %s\n", scan::printable(error).c_str());
        return report::ERROR_EXIT;
    }
    return 0;
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
