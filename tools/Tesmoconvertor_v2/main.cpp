// Tesmoconvertor_v2: the spectrum convertor. Without arguments it works in
// the current folder exactly as it always has; the options choose the folder
// and the progress line.
#include <cstdio>
#include <new>

#include "cli/cli.h"
#include "cli/folder_lock.h"
#include "convertor/convertor.h"
#include "scan/scan.h"

namespace {

// Declares the program's name, version and help text, then runs the whole conversion from main.
// The command line fills common and options, the process moves into the chosen folder, and
// run_convertor does the work, reporting through the progress meter when one is active. The order
// matters: the folder is entered before the lock is taken on ".", and the lock is held before
// anything is replaced. The status of run_convertor goes through cli::finish_console to become the
// exit status.
const cli::ProgramInfo PROGRAM{
    "Tesmoconvertor_v2", "C0.3",
    "Tesmoconvertor_v2 sums the two detectors of every survey measurement and of its neighbours\n"
    "within the radius into one spectrum per measurement, writes the detector totals and the run\n"
    "list of corvane.",
    "Tesmoconvertor_v2 [-C DIR] [-j N] [--times one-second|measured] [--quiet] [--help] [--version]",
    "Console:\n"
    "  stdout carries the banner, one line per accepted neighbour and one per measurement;\n"
    "  every warning is one line on stderr naming the file.\n"
    "\n"
    "Exit status:\n"
    "  1                    a complete run (scripts rely on it); without arguments also\n"
    "                       a folder without det1/ (empty outputs, one line on stderr)\n"
    "  2                    nothing was replaced: conv_config.txt is missing or names no\n"
    "                       method file, an output cannot be created or written, an\n"
    "                       argument is wrong, the folder of -C cannot be entered, or\n"
    "                       (with any argument) det1/ cannot be listed\n"
    "  130, 143             stopped by SIGINT or SIGTERM; the earlier outputs stay\n"
    "\n"
    "Files:\n"
    "  conv_config.txt      read: the method file name and the neighbourhood radius in metres\n"
    "  det1/, det2/         read: one spectrum file per measurement and detector, same name\n"
    "                       in both, with the position line in det1\n"
    "  sum/NAME             written: the summed spectrum of measurement NAME\n"
    "  config.txt           written: the run list: the method file name, then one line\n"
    "                       per measurement: *sum/NAME, longitude, latitude, altitude\n"
    "  det1_tot.spc, det2_tot.spc\n"
    "                       written: the total spectrum of each detector\n"
    "\n"
    "Times:\n"
    "  every detector file counts as one second of live and real time; with\n"
    "  --times measured each file's own live and real time go into the sums and\n"
    "  totals (hour-long spectra of a detector of one's own, say)\n"};


}  // namespace

// The try covers the whole body of main, so an allocation failure during option parsing ends in
// the handler below too. By the time that handler runs, main's locals, the lock among them, have
// been destroyed.
int main(int argc, char** argv) try {
    cli::CommonOptions common;
    CLI::App app;
    convertor::ConvertorOptions options;
    cli::setup_app(&app, PROGRAM, &common);
    app.add_option("-j,--jobs", options.threads, "Read, sum and write on N threads (default: the CPUs this process may use; never more than those CPUs or 256)")
        ->type_name("N")
        ->check(cli::whole_number(1));
    // Holds the default until parsing overwrites it. The option keeps a reference to this string,
    // so it must live until parse_arguments has returned.
    std::string times = "one-second";
    app.add_option("--times", times, "Live and real times of the sums: one-second (default) or measured")
        ->type_name("WHICH")
        ->check(CLI::IsMember({"one-second", "measured"}));
    int status = cli::parse_arguments(&app, PROGRAM, argc, argv);
    if (status == cli::CONTINUE) status = cli::enter_directory(PROGRAM, common);
    // Any status but CONTINUE ends the run here, before the lock is taken and before an output is
    // touched.
    if (status != cli::CONTINUE) return cli::finish_console(PROGRAM, status);
    // Readers of the folder finish before its outputs are replaced.
    cli::FolderLock lock;
    // The process already stands in the folder, so "." is right even when -C gave a relative path.
    // The text of -C is passed only beside it.
    cli::lock_run_folder(PROGRAM.name, ".", common.directory_given ? common.directory : ".",
                         cli::FolderAccess::replace, &lock);

    // Asked for anything, the run refuses a folder without det1/; without
    // arguments it writes its empty outputs as it always has.
    options.missing_det1_is_error = argc > 1;

    cli::ProgressMeter meter;
    cli::progress_open(&meter, PROGRAM.name, "read and write steps", common.quiet);
    std::FILE* messages = nullptr;
    if (cli::progress_active(meter)) messages = cli::progress_message_stream(&meter);
    if (messages != nullptr) {
        // The callback captures the meter by reference, so the meter must outlive run_convertor.
        // Without an active meter neither the callback nor the message stream is set, and options
        // keeps its defaults.
        options.progress = [&meter](std::size_t done, std::size_t total) { cli::progress_update(&meter, done, total); };
        options.messages = messages;
    }
    // The option check lets through just the two words, so anything other than "measured" is
    // "one-second" here.
    options.measured_times = times == "measured";
    status = convertor::run_convertor(options);
    cli::progress_finish(&meter);
    // Closed only after run_convertor has returned, since options.messages holds the same stream.
    if (messages != nullptr) std::fclose(messages);
    return cli::finish_console(PROGRAM, status);
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
