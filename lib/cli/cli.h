// The command line shared by the programs and tools of the chain: the
// version and build text, the options every program has (-C/--directory,
// --quiet), argument parsing with one usage line on errors, and the progress
// line drawn on a terminal.
//
// Plain records and free functions; results are exit statuses. Nothing here
// keeps state outside the records it is given.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

namespace cli {

// Exit status of a run stopped by a usage error or a folder that cannot be
// entered.
inline constexpr int USAGE_ERROR = 2;
// parse_arguments: the program goes on with its run.
inline constexpr int CONTINUE = -1;

// What a program says about itself in --help and --version.
struct ProgramInfo {
    const char* name;         // the program's file name
    const char* version;      // the program's own version, as its banner shows it
    const char* summary;      // one sentence: what the program does
    const char* usage;        // one line: the program's name and its options
    const char* footer;       // files read and written, environment, exit status
};

// Two lines: "<name> <version>", then the project and its version with the
// build: compiler, build type, sanitizers.
std::string version_text(const ProgramInfo& program);

// The options every program has.
struct CommonOptions {
    std::string directory;  // -C/--directory
    bool directory_given = false;
    bool quiet = false;     // --quiet: no progress line
};

// A parser for `program` with --help, --version, -C/--directory and --quiet;
// the caller adds its own options before parse_arguments.
void setup_app(CLI::App* app, const ProgramInfo& program, CommonOptions* common);

// A check for an option's value: a decimal whole number of at least
// `minimum` that fits an int.
CLI::Validator whole_number(int minimum);

// A check for an option's value: not empty.
CLI::Validator non_empty();

// Parses the arguments. Returns CONTINUE to go on; 0 after --help or
// --version (their text on stdout); USAGE_ERROR after any other argument
// error, with one line on stderr naming the problem and the usage.
int parse_arguments(CLI::App* app, const ProgramInfo& program, int argc, const char* const* argv);

// The same for a tool that keeps CLI11's own --version text: 0 after --help
// or --version, USAGE_ERROR after any other argument error with the line
// "<tool>: <problem> (<hint>)" on stderr, else CONTINUE.
int parse_tool_arguments(CLI::App* app, const char* tool, const char* hint, int argc, const char* const* argv);

// Makes the folder of -C the working folder (nothing without -C). Returns
// CONTINUE, or USAGE_ERROR with one line on stderr when it is missing, not a
// folder, or cannot be read or entered.
int enter_directory(const ProgramInfo& program, const CommonOptions& common);

// One line on stderr, "<program>: <file>: <problem>"; returns the exit status
// of a run stopped by an error (2).
int fail(const char* program, const std::string& file, const std::string& problem);

// What keeps `path` from taking an output that is written aside and renamed
// onto it: "" when nothing stands there, a regular file, or a link to one or
// to nothing (the link is replaced); else the problem, "is a folder" or "is a
// FIFO, not a regular file; it is left alone" (a device, FIFO or socket would
// itself be replaced: /dev/null, say, when run as root).
std::string output_place_problem(const std::string& path);

// The name an output is written under before it is renamed to `path`, for
// mkstemp or mkdtemp: in the same folder, `hide` ("." or "._") and the
// output's name, cut to leave room within a name's 255 bytes, then
// ".part-<process>-XXXXXX". Every name that can be an output has one.
std::string aside_template(const std::string& path, const char* hide);

// Writes `content` as the file `path`: aside under aside_template(path, ".")
// and renamed into place when complete (and, with `durable`, on the disk),
// with SIGINT and SIGTERM held back meanwhile, so that an interrupt leaves
// either the earlier file or the new one whole. Returns 0, or an errno value
// with *problem "cannot be created (...)", "cannot be written (...)" or
// "cannot be put in place (...)".
int write_whole_file(const std::string& path, const std::string& content, bool durable, std::string* problem);

// Removes what runs killed outright (SIGKILL, a power cut) left in `folder`
// under aside_template's names (a file, or a folder with all it holds),
// those of processes that are gone; a run still going on keeps its own.
// Returns the paths removed, sorted.
std::vector<std::string> remove_stale_asides(const std::string& folder, const char* hide);

// The same in the folder of the output `path`, each path removed told on
// stderr as "<program>: <path>: left by an interrupted run; removed".
void remove_stale_asides_beside(const char* program, const std::string& path, const char* hide);

// The console lines are an output of the run too: when they could not all be
// written (a full disk, a closed stdout) the run has failed, and so has
// --help or --version. Returns `status`, or 2 with one line on stderr.
int finish_console(const ProgramInfo& program, int status);

// ---- Progress line ----------------------------------------------------------

// One line on a terminal, redrawn in place at most every `interval` and
// cleared at the end. A meter without a terminal draws nothing. Updates may
// come from any thread; one that finds another drawing is skipped.
struct ProgressMeter {
    using Clock = std::chrono::steady_clock;
    int fd = -1;              // the terminal, -1: draws nothing
    std::string program;      // shown first
    std::string what;         // what is counted, e.g. "points evaluated"
    Clock::duration interval = std::chrono::milliseconds(200);
    Clock::time_point start{};
    Clock::time_point last_draw{};
    bool drawn = false;
    std::size_t shown = 0;    // characters on the line now
    std::mutex drawing;
};

// Draws on stderr when it is a terminal and `quiet` is false.
void progress_open(ProgressMeter* meter, const std::string& program, const std::string& what, bool quiet);

// Draws on `fd` when it is a terminal (-1: never).
void progress_open_fd(ProgressMeter* meter, int fd, const std::string& program, const std::string& what);

// `done` of `total` items are finished (total 0: unknown). Redraws when the
// interval has passed since the last drawing (or nothing was drawn yet).
void progress_update(ProgressMeter* meter, std::size_t done, std::size_t total);
void progress_update_at(ProgressMeter* meter, std::size_t done, std::size_t total, ProgressMeter::Clock::time_point now);

// Clears the line, if one was drawn.
void progress_finish(ProgressMeter* meter);

// What blanks out the whole line of the meter's terminal: for a program that
// may end where it cannot call progress_finish (in a signal handler).
std::string progress_blank_text(const ProgressMeter& meter);

// Whether the meter draws at all (a terminal, not quiet).
bool progress_active(const ProgressMeter& meter);

// Writes a message line (its line break included) to stderr, the drawn
// progress line blanked out first so that the two never mix; the next update
// draws the line again below the message.
void progress_message(ProgressMeter* meter, const std::string& line);

// A stream for a program's messages that writes them as progress_message
// does; null when it cannot be made. The caller closes it with fclose.
std::FILE* progress_message_stream(ProgressMeter* meter);

// The text of the line: "<program>: <done> of <total> <what> (<pct>%), <rate>/s, <m:ss> left", parts
// left out that are not known yet; at most `width` characters (0: no limit).
std::string progress_text(const std::string& program, const std::string& what, std::size_t done, std::size_t total,
                          double elapsed_seconds, std::size_t width);

}  // namespace cli
