// corvane: the assay processor. Without arguments it works in the current
// folder exactly as it always has; the options choose the folder, the
// threads and the progress line.
#include <cstdlib>
#include <new>

#include "assay/assay.h"
#include "cli/cli.h"
#include "cli/folder_lock.h"
#include "scan/scan.h"

namespace {

// Declares the program's name, version and help text, then turns the command line into
// assay::RunOptions and runs the assay. Some options are bound straight to fields of RunOptions,
// while the fit, gain and smoothing words are checked as text during parsing and translated
// afterwards. Then follow the check of the output places, the read lock on the folder, the
// progress meter and run_assay. Relative paths, the details table's included, are used only after
// the folder of -C has been entered. The status goes through cli::finish_console.
const cli::ProgramInfo PROGRAM{
    "corvane", "DR1.3",
    "corvane fits every summed spectrum of the run list against the calibration standards of the\n"
    "method file, with a gain search, and writes the activities, the fit quality, the gain and the\n"
    "dose rate per survey point.",
    "corvane [-C DIR] [-j N] [--details FILE [--fit poisson [--gain MODE]] [--energy-column] [--smooth METHOD]] [--quiet] [--help] [--version]",
    "Console:\n"
    "  stdout carries the banner, the method file's trace and the result lines without\n"
    "  the position columns; every warning is one line on stderr naming the file.\n"
    "\n"
    "Exit status:\n"
    "  0                    the run list was evaluated\n"
    "  2                    nothing or not all was written: dose.txt is missing or holds\n"
    "                       fewer than five values, config.txt is missing or names no\n"
    "                       method file, the method file cannot be read, an output cannot\n"
    "                       be written, an argument is wrong, or the folder of -C cannot\n"
    "                       be entered\n"
    "  130, 143             stopped by SIGINT or SIGTERM; the outputs of the run are not\n"
    "                       put in place\n"
    "\n"
    "Environment:\n"
    "  CORVANE_THREADS      threads when -j is not given (default: the CPUs this process\n"
    "                       may use, by its affinity mask and CPU quota)\n"
    "\n"
    "Files:\n"
    "  dose.txt             read: dose-rate calibration, four reals and the table number\n"
    "  config.txt           read: the run list; its first word names the method file,\n"
    "                       then one entry per spectrum file with its position\n"
    "  method file          read: the calibration named by config.txt (labels, standards,\n"
    "                       backgrounds, regions of interest, limits, divisors)\n"
    "  spectrum files       read: those named by the run list and by the method file\n"
    "  result.txt           written: one tab-separated line per evaluated (*) entry\n"
    "  method.txt           written: the echo of the method file\n"
    "  FILE, FILEt          written with --details FILE: the details table (CSV) and its\n"
    "                       column types for GIS programs; with --fit poisson it also\n"
    "                       holds the Poisson maximum-likelihood fit's columns, and with\n"
    "                       --gain profile or track the gain's sd and the fit-quality flag\n"
    "  FILE.smooth          written with --smooth: the decomposition of the run's spectra\n"};

// Warnings pass the progress line, which is blanked out before each.
void warn_past_progress(void* meter, const assay::Warning& warning) {
    // The context arrives as void* and is cast back without a check, so main must register exactly
    // a ProgressMeter beside this sink.
    cli::progress_message(static_cast<cli::ProgressMeter*>(meter), assay::warning_line(warning));
}


}  // namespace

// The try covers the whole body of main, so running out of memory while parsing or evaluating ends
// in the one handler below.
int main(int argc, char** argv) try {
    cli::CommonOptions common;
    assay::RunOptions options;
    CLI::App app;
    cli::setup_app(&app, PROGRAM, &common);
    app.add_option("-j,--jobs", options.threads, "Evaluate on N threads (default: CORVANE_THREADS, else the CPUs this process may use; never more than those CPUs or 256)")
        ->type_name("N")
        ->check(cli::whole_number(1));
    // The returned pointer is kept because --fit, --energy-column and --smooth name this option in
    // needs(): each is refused when --details is absent.
    CLI::Option* details = app.add_option("--details", options.details_path,
                   "Also write the details table FILE (CSV) and its column types FILEt")
        ->type_name("FILE")
        ->check(cli::non_empty());
    // The Poisson fit's results go to the details table only: result.txt and
    // the console stay the defined fit's.
    std::string fit = "defined";
    // Also kept as a pointer, for --gain. needs() looks only at whether --fit was given, not at
    // its value, so the pairing with poisson is checked again after parsing.
    CLI::Option* fit_option = app.add_option("--fit", fit,
                   "Fits to make: defined (default) or poisson, which adds a Poisson maximum-likelihood fit "
                   "with Fisher deviations to the details table")
        ->type_name("MODE")
        ->check(CLI::IsMember({"defined", "poisson"}))
        ->needs(details);
    app.add_flag("--energy-column", options.energy_column,
                 "Add the column kev_per_channel to the details table: each point's own energy scale, the "
                 "method's (METHOD.energy beside it) times the gain")
        ->needs(details);
    // The gain of the Poisson fit: the defined search's (default), its own
    // profile's peak, or tracked along the run.
    std::string gain = "search";
    // The text is only validated here and is converted to a mode and a step after parsing. The two
    // places must accept the same forms.
    app.add_option("--gain", gain,
                   "Gain of the Poisson fit: search (default, the defined fit's), profile (the likelihood's own "
                   "peak over the gain, with its sd in the activities' sd and a fit-quality flag), or "
                   "track[:STEP] (a smooth track along the run order; STEP the drift per point, chosen from the "
                   "data when absent)")
        ->type_name("MODE")
        ->check([](const std::string& value) -> std::string {
            // A check returns an empty string to accept a value and an error text to refuse it.
            if (value == "search" || value == "profile" || value == "track") return "";
            if (value.rfind("track:", 0) == 0) {
                char* end = nullptr;
                const double step = std::strtod(value.c_str() + 6, &end);
                // The whole tail must be a number: "track:" fails because nothing was read,
                // "track:0.002x" because reading stopped at the x. A NaN fails the comparison with
                // 0, and 0.01 itself is still accepted.
                if (end != value.c_str() + 6 && *end == '\0' && step > 0.0 && step <= 0.01) return "";
            }
            return "give search, profile, track or track:STEP with STEP above 0 and at most 0.01";
        })
        ->needs(fit_option);
    // Noise reduction over the run: a first pass decomposes the spectra, and
    // every point is also fitted as reconstructed from the leading components.
    std::string smooth;
    app.add_option("--smooth", smooth,
                   "Also fit every point as reconstructed from the run's leading components: nasvd[:N] "
                   "(noise-adjusted) or mnf[:N] (noise from neighbouring spectra); N components, chosen where "
                   "the eigenvalues meet the noise when absent. Adds L_sm_u, L_sm_sd_u, sm_gain, sm_fit_failed "
                   "to the details table and writes FILE.smooth beside it")
        ->type_name("METHOD")
        ->check([](const std::string& value) -> std::string {
            const std::size_t colon = value.find(':');
            // Without a colon, find gives npos and substr then returns the whole value, so "mnf"
            // and "mnf:5" both yield "mnf".
            const std::string method = value.substr(0, colon);
            if (method == "nasvd" || method == "mnf") {
                if (colon == std::string::npos) return "";
                char* end = nullptr;
                const long n = std::strtol(value.c_str() + colon + 1, &end, 10);
                // Refuses "nasvd:" and "nasvd:x", where no digits were read, as well as "mnf:0"
                // and "mnf:65". A number too large for long comes back as the largest long and
                // fails the limit of 64.
                if (end != value.c_str() + colon + 1 && *end == '\0' && n >= 1 && n <= 64) return "";
            }
            return "give nasvd, mnf, nasvd:N or mnf:N with N from 1 to 64";
        })
        ->needs(details);
    int status = cli::parse_arguments(&app, PROGRAM, argc, argv);
    if (status == cli::CONTINUE) status = cli::enter_directory(PROGRAM, common);
    // Ends here for any status but CONTINUE, before the options are translated and the folder is
    // locked.
    if (status != cli::CONTINUE) return cli::finish_console(PROGRAM, status);
    if (fit == "poisson") options.fit = assay::FitMode::poisson;
    if (gain == "profile") options.gain = assay::GainMode::profile;
    // The prefix test takes both "track" and "track:STEP"; the check above has already refused
    // other words that begin the same way.
    if (gain.rfind("track", 0) == 0) {
        options.gain = assay::GainMode::track;
        // "track" has 5 characters and leaves track_step at its default. "track:0.002" has 11, and
        // the text from index 6 on gives 0.002.
        if (gain.size() > 6) options.track_step = std::strtod(gain.c_str() + 6, nullptr);
    }
    // An empty string means that --smooth was not given; the smoothing fields of options then keep
    // their defaults.
    if (!smooth.empty()) {
        options.smooth = true;
        // Only nasvd and mnf pass the check, so whatever does not begin with "mnf" is nasvd.
        options.smooth_method = smooth.rfind("mnf", 0) == 0 ? lsq::SmoothMethod::mnf : lsq::SmoothMethod::nasvd;
        // For "nasvd:3" the colon is at index 5 and the count read after it is 3. Without a colon
        // smooth_components keeps its default. The cast to int cannot overflow, as the check
        // allows at most 64.
        if (const std::size_t colon = smooth.find(':'); colon != std::string::npos)
            options.smooth_components = static_cast<int>(std::strtol(smooth.c_str() + colon + 1, nullptr, 10));
    }
    // Catches "--fit defined --gain profile", which satisfies needs() during parsing. An explicit
    // "--gain search" passes with either fit, being the default.
    if (options.gain != assay::GainMode::search && options.fit != assay::FitMode::poisson)
        return cli::finish_console(PROGRAM, cli::fail(PROGRAM.name, "--gain", "needs --fit poisson"));
    // Renamed onto, a device, FIFO or socket would itself be replaced
    // (/dev/null, say, when run as root): refused before anything is read.
    if (!options.details_path.empty())
        for (const std::string& path : {options.details_path, options.details_path + "t",
                                        options.smooth ? assay::smooth_sidecar_path(options.details_path) : std::string()})
            if (!path.empty())
            if (const std::string problem = cli::output_place_problem(path); !problem.empty())
                return cli::finish_console(PROGRAM, cli::fail(PROGRAM.name, path, problem));

    // The run list and the sum files it names are read as one run wrote them.
    cli::FolderLock lock;
    // Taken after the option checks, so a refused command line never reaches the lock. The lock
    // object belongs to main and thus spans the whole run.
    cli::lock_run_folder(PROGRAM.name, ".", common.directory_given ? common.directory : ".", cli::FolderAccess::read,
                         &lock);

    cli::ProgressMeter meter;
    cli::progress_open(&meter, PROGRAM.name, "points evaluated", common.quiet);
    // An interrupt ends the process in its handler: the line is blanked there.
    const std::string blank_line = cli::progress_blank_text(meter);
    if (cli::progress_active(meter)) {
        // The callback holds the meter by reference and the warning context below holds its
        // address, so the meter must stay in place until run_assay has returned.
        options.progress = [&meter](std::size_t done, std::size_t total) { cli::progress_update(&meter, done, total); };
        options.warnings.sink = warn_past_progress;
        options.warnings.context = &meter;
        // Only a pointer and a length are handed over, so blank_line must stay alive and unchanged
        // while the notice is set.
        assay::set_interrupt_notice(meter.fd, blank_line.data(), blank_line.size());
    }
    status = assay::run_assay(options);
    // Withdraws the notice before the meter is finished and blank_line is destroyed, so that a
    // late interrupt does not use them. It is called without an active meter too, where no notice
    // had been set here.
    assay::set_interrupt_notice(-1, nullptr, 0);
    cli::progress_finish(&meter);
    return cli::finish_console(PROGRAM, status);
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
