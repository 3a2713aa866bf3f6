// survey-live: a survey followed as the logger writes it, every measurement
// evaluated at once, and shown on a page served on this machine.
//
//   survey-live RUN_FOLDER [--port N] [--bind ADDRESS] [--alert QUANTITY>VALUE]...
#include <cstdio>
#include <new>
#include <string>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "live/live.h"
#include "scan/scan.h"

namespace {

const char* const FOOTER =
    "RUN_FOLDER holds conv_config.txt, the method file with its spectra and dose.txt; det1/ and det2/ may be empty "
    "or appear later. A measurement counts once both its files are closed (or renamed into place) and whole; every "
    "point is evaluated with the neighbours received so far and is provisional while new measurements fall within "
    "its radius. Nothing in RUN_FOLDER is written. The page and its event stream (/events) are the only paths "
    "served; the first line on stdout gives the page's address. Binding to another address than the loopback must "
    "be asked for with --bind.\n"
    "Exit status: 0 after --idle-exit, 130 or 143 when interrupted, 2 with one line on stderr on an error.";
const cli::ProgramInfo INFO{"survey-live", "1.0", "", "", FOOTER};

// Binds each option to a field of `options`, so a field keeps its live::Options default when the
// flag is absent, then hands the filled struct to live::run_live, whose result becomes the status.
int run(int argc, char** argv) {
    CLI::App app{"Follows det1/ and det2/ of a survey as the logger writes them, evaluates every measurement at "
                 "once and shows the survey on a page that updates itself.",
                 "survey-live"};
    live::Options options;
    app.add_option("RUN_FOLDER", options.folder, "the survey's run folder")->required()->type_name("");
    // The range keeps 0, which asks for any free port, and refuses a value such as 65536 during
    // parsing, before anything is served.
    app.add_option("--port", options.port, "port to serve on (default 8080; 0: any free port)")
        ->check(CLI::Range(0, 65535))
        ->type_name("N");
    app.add_option("--bind", options.bind, "address to serve on (default 127.0.0.1, this machine only)")
        ->type_name("ADDRESS");
    // A shell reads a bare > as redirection, so the condition has to be quoted: 'U>5' arrives
    // whole, while U>5 without quotes arrives as U and sends stdout to a file named 5.
    app.add_option("--alert", options.thresholds,
                   "alert when a quantity (a component's label, DRate, qfit, gain) passes a value: U>5")
        ->type_name("QUANTITY>VALUE");
    app.add_option("--idle-exit", options.idle_exit_s, "end when no file came for SECONDS (default: never)")
        ->type_name("SECONDS");
    app.add_flag("--quiet", options.quiet, "no notes on stderr");
    app.footer(FOOTER);
    app.set_version_flag("--version", cli::version_text(INFO), "Print the version and build, then exit");
    // CONTINUE is the one result that lets the program go on; any other is itself the exit status
    // and is returned before the survey is followed.
    if (const int status = cli::parse_tool_arguments(&app, "survey-live", "see survey-live --help", argc, argv);
        status != cli::CONTINUE)
        return status;
    return live::run_live(options);
}

}  // namespace

int main(int argc, char** argv) try {
    // run has returned and its locals are gone before finish_console gets the status; what
    // finish_console returns is the exit status of the process.
    return cli::finish_console(INFO, run(argc, argv));
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
