// Helpers shared by the test programs: scratch folders, files, and running
// the built programs in a folder of their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// A fresh empty folder under the system's temporary folder, removed with
// everything in it when the object goes.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// The working folder changed while it lives (for the in-process runs).
class InFolder {
public:
    explicit InFolder(const std::string& dir);
    ~InFolder();
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    bool changed() const { return changed_; }

private:
    std::string previous_;
    bool changed_ = false;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);
// The names in folder `dir` (not below it), sorted.
std::vector<std::string> entries(const std::string& dir);
// Copies a file or, recursively, a folder.
void copy_tree(const std::string& from, const std::string& to);

struct RunResult {
    int exit_status = -1;
    std::string out;  // stdout
    std::string err;  // stderr
};

// How a program is run beyond its folder and arguments.
struct RunOptions {
    bool as_nobody = false;              // as the user nobody (when run as root)
    bool without_read_override = false;  // without root's right to read any file
    bool stdout_full = false;            // stdout is /dev/full (nothing captured)
    unsigned long long address_space = 0;  // bytes the program may map; 0: no limit
    // Bytes a file the program writes may reach, as on a disk that fills up
    // there (a write past it fails with EFBIG); 0: no limit.
    unsigned long long file_size = 0;
    int timeout_seconds = 0;               // killed after this long (exit_status -1); 0: no limit
    // As a user of its own (when run as root; 0: as this process), with at
    // most `processes` of that user's processes and threads (0: no limit).
    unsigned user = 0;
    unsigned long long processes = 0;
};

// The exit status of a child that could not set up its options: it could
// not give up root's right to read any file, or not limit its memory or
// become nobody.
constexpr int CANNOT_DROP_RIGHTS = 125;
constexpr int CANNOT_SET_LIMITS = 126;

// Runs argv[0] with the arguments after it in folder `dir`, stdin from
// /dev/null; stdout and stderr are captured in a folder of their own, so the
// run folder sees only what the program does. exit_status is -1 when the
// program was killed by a signal or ran past its time.
RunResult run_argv(const std::string& dir, const std::vector<std::string>& argv, const RunOptions& options = {});

// Runs `program` with no arguments in folder `dir`.
RunResult run_in(const std::string& dir, const std::string& program);

// Runs `program` with the given arguments in folder `dir`.
RunResult run_with_args(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options = {});

struct TerminalRun {
    int exit_status = -1;
    std::string out;       // stdout, to a file
    std::string terminal;  // everything stderr wrote on the terminal
};

// Runs `program` with `args` in `dir`, stdout to a file, stderr on a
// pseudo-terminal in raw mode (so the bytes arrive as written).
// With `interrupt_when`, SIGINT goes to the program once the terminal shows
// that text.
TerminalRun run_on_terminal(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                            const char* interrupt_when = nullptr);

// Starts argv[0] with the arguments after it in folder `dir` (stdin, stdout
// and stderr on /dev/null, SIGINT and SIGTERM at their defaults), sends it
// `signal_number` once `ready()` holds (asked every 2 ms, for at most 30 s)
// and returns its exit status: -1 when a signal ended it.
int interrupt_when(const std::string& dir, const std::vector<std::string>& argv, int signal_number,
                   const std::function<bool()>& ready);

// Debian's Chromium, which the browser tests drive headless.
inline constexpr const char* CHROMIUM = "/usr/bin/chromium";

// Chromium headless with a profile of its own and nothing fetched from the
// network (as root without its sandbox, which it refuses to keep then).
std::vector<std::string> chromium_args(const std::string& profile);

// Runs the survey generator with `args` (its options but -o) to write a
// survey into `folder` (an absolute path); exit_status 0 when it was made.
RunResult make_survey(const std::string& folder, const std::vector<std::string>& args);

// A spectrum file's text: the two times in microseconds, the given counts
// (channels past them 0, 1024 in all) and four trailer zeros.
std::string spectrum_text(unsigned long long live_us, unsigned long long real_us, const std::vector<long long>& counts);

// The same for counts of any integer type (a convertor's sums, say).
template <typename Count>
std::string spectrum_text(unsigned long long live_us, unsigned long long real_us, const std::vector<Count>& counts) {
    return spectrum_text(live_us, real_us, std::vector<long long>(counts.begin(), counts.end()));
}

// 1024 channels: value(k) for channel k.
template <typename Count = long long, typename F>
std::vector<Count> channels_of(F value) {
    std::vector<Count> channels(1024);
    for (int k = 0; k < 1024; ++k) channels[k] = static_cast<Count>(value(k));
    return channels;
}

// The pieces of `text` between separators, as std::getline cuts them (no
// empty piece after a final separator).
std::vector<std::string> split(const std::string& text, char separator);

// The lines of `text`, without their line feeds.
std::vector<std::string> lines_of(const std::string& text);

// `value` printed through the printf format `format` (one double).
std::string printed(const char* format, double value);

// The number of line feeds in `text`.
int line_count(const std::string& text);

// The records of an RFC 4180 text (fields quoted or not, "\n" line ends).
std::vector<std::vector<std::string>> parse_csv(const std::string& text);

// The rows of a table after its header line, each by column name.
std::vector<std::map<std::string, std::string>> rows_by_header(const std::string& text);

// A spectrum file read back plainly, as a stream reads numbers: the two times
// and the 1024 counts (0 where the text gives out).
struct SpectrumCounts {
    uint64_t live_us = 0, real_us = 0;
    std::vector<uint64_t> counts;
};
SpectrumCounts read_spectrum_text(const std::string& text);

// Drops the line that starts with "Time NOW: " (the local time).
std::string without_time_line(const std::string& console);

// The real measured spectra beside the project, or "" when they are absent.
std::string real_data_dir();

// Recorded fixtures (tests/fixtures/<name>/expected/): with
// TEST_REFRESH_EXPECTED set, the files are written anew from this run instead
// of compared (review the difference before committing it).
bool refreshing_expected();

// Compares `content` with the recorded file `expected_dir`/`name`; `exists`
// false means the run must have left no such file. When refreshing, writes
// the file (or removes it) instead. `context` goes into a failure's message.
void expect_recorded(const std::string& expected_dir, const std::string& name, bool exists, const std::string& content,
                     const std::string& context = "");

}  // namespace test_support
