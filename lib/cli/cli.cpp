// Version text, the options every program has, argument parsing and the
// working folder.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cli/cli.h"
#include "platform/publish.h"

namespace cli {

namespace {

// Clang defines __GNUC__ as well, so its own macro must be tested first or a clang build would
// report itself as GCC.
const char* compiler() {
#if defined(__clang__)
    return "clang " __clang_version__;
#elif defined(__GNUC__)
    return "GCC " __VERSION__;
#else
    return "an unknown compiler";
#endif
}

// A parser's message on one line: line breaks become blanks, the end trimmed.
std::string one_line(const std::string& text) {
    // Each line break turns into one blank, so "a\r\nb\n" gives "a", two blanks and "b"; text made
    // of line breaks alone ends up empty.
    std::string out;
    for (char c : text) out += (c == '\n' || c == '\r') ? ' ' : c;
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

}  // namespace

std::string version_text(const ProgramInfo& program) {
    std::string text = std::string(program.name) + " " + program.version + "\n";
    // CLI_SANITIZE is used as a value here, so the build must define it even when it is 0.
    text += std::string(CLI_PROJECT_NAME) + " " + CLI_PROJECT_VERSION + ", built with " + compiler() +
            ", build type " + CLI_BUILD_TYPE +
            (CLI_SANITIZE ? ", with AddressSanitizer and UndefinedBehaviorSanitizer" : "") + "\n";
    return text;
}

// The options write through `common` while parsing, so it must outlive the parse call on `app`.
void setup_app(CLI::App* app, const ProgramInfo& program, CommonOptions* common) {
    app->name(program.name);
    app->description(program.summary);
    app->footer(program.footer);
    app->get_formatter()->column_width(26);
    // Throwing ends the parse at once. The message is empty because parse_arguments catches the
    // exception and prints version_text itself; parse_tool_arguments would print only the empty
    // message.
    app->add_flag_callback("--version", [] { throw CLI::CallForVersion("", 0); }, "Print the version and build, then exit");
    app->add_option_function<std::string>(
           "-C,--directory",
           [common](const std::string& directory) {
               common->directory = directory;
               common->directory_given = true;
           },
           "Work in folder DIR; other file names are relative to it")
        ->type_name("DIR");
    app->add_flag("--quiet", common->quiet, "No progress line on a terminal");
}

// An empty string accepts the value and any other text is the error message. The steps run in
// order: digits only, then the upper limit, then the minimum.
CLI::Validator whole_number(int minimum) {
    return CLI::Validator(
        [minimum](std::string& text) -> std::string {
            // This rejects signs, blanks and decimal points too, so "-1" and "+5" fail whatever
            // the minimum.
            const std::string problem = "'" + text + "' is not a whole number of at least " + std::to_string(minimum);
            if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return problem;
            // Digits alone: a number, though perhaps one too large for the option.
            const std::size_t first = std::min(text.find_first_not_of('0'), text.size());
            // Leading zeros are dropped so that the length tells the magnitude: "007" becomes "7".
            // For "000" the search finds nothing, min() turns that into the size 3, and the digits
            // are empty.
            const std::string digits = text.substr(first);
            // Strings of equal length compare as their numbers do, so "2147483648" is refused and
            // "2147483647" passes. It must come before stoll, which would throw on a very long
            // number.
            if (digits.size() > 10 || (digits.size() == 10 && digits > "2147483647"))
                return "'" + text + "' is not a whole number from " + std::to_string(minimum) +
                       " to 2147483647: it is too large";
            // The added "0" lets the empty digits left by "000" read as 0.
            if (std::stoll("0" + digits) < minimum) return problem;
            return std::string();
        },
        "");
}

CLI::Validator non_empty() {
    return CLI::Validator(
        [](std::string& text) -> std::string { return text.empty() ? "an empty name" : std::string(); }, "");
}

// The help and version exceptions derive from CLI::ParseError, so their handlers must stand before
// its own, or --help would be reported as a usage error. Text for stdout may still sit in its
// buffer on return; finish_console finds out whether it could be written.
int parse_arguments(CLI::App* app, const ProgramInfo& program, int argc, const char* const* argv) {
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        const std::string help = app->help();
        std::fwrite(help.data(), 1, help.size(), stdout);
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        const std::string help = app->help("", CLI::AppFormatMode::All);
        std::fwrite(help.data(), 1, help.size(), stdout);
        return 0;
    } catch (const CLI::CallForVersion&) {
        const std::string version = version_text(program);
        std::fwrite(version.data(), 1, version.size(), stdout);
        return 0;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s; usage: %s (see %s --help)\n", program.name, one_line(error.what()).c_str(),
                     program.usage, program.name);
        return USAGE_ERROR;
    }
    return CONTINUE;
}

// The version text travels inside the exception, as CLI11 put it there, and not through
// version_text. The error message is printed as it comes, without one_line.
int parse_tool_arguments(CLI::App* app, const char* tool, const char* hint, int argc, const char* const* argv) {
    try {
        app->parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::printf("%s", app->help().c_str());
        return 0;
    } catch (const CLI::CallForVersion& version) {
        std::printf("%s", version.what());
        return 0;
    } catch (const CLI::ParseError& error) {
        std::fprintf(stderr, "%s: %s (%s)\n", tool, error.what(), hint);
        return USAGE_ERROR;
    }
    return CONTINUE;
}

// It changes the working folder of the whole process, so relative names must be opened after this
// call. The flag decides, not the text: an empty name given with -C is still tried, and open
// refuses it.
int enter_directory(const ProgramInfo& program, const CommonOptions& common) {
    if (!common.directory_given) return CONTINUE;
    const std::string& directory = common.directory;
    // Opening the folder first tells a missing, unreadable or non-folder name
    // apart before anything else happens; entering it needs search permission.
    const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || fchdir(fd) != 0) {
        // The error is saved before close, which may overwrite errno.
        const int error = errno;
        if (fd >= 0) close(fd);
        std::fprintf(stderr, "%s: %s: cannot work in this folder: %s\n", program.name, directory.c_str(),
                     std::strerror(error));
        return USAGE_ERROR;
    }
    // The working folder stays in force without the descriptor.
    close(fd);
    return CONTINUE;
}

int fail(const char* program, const std::string& file, const std::string& problem) {
    std::fprintf(stderr, "%s: %s: %s\n", program, file.c_str(), problem.c_str());
    return USAGE_ERROR;
}

// Any failure of stat, not just a missing file, gives no problem here; the later write then
// reports what is wrong.
std::string output_place_problem(const std::string& path) {
    struct stat status {};
    // A link is followed: what it names decides, though the link itself is
    // what the rename replaces.
    if (stat(path.c_str(), &status) != 0 || S_ISREG(status.st_mode)) return std::string();
    if (S_ISDIR(status.st_mode)) return "is a folder";
    const char* kind = S_ISFIFO(status.st_mode)   ? "a FIFO"
                       : S_ISSOCK(status.st_mode) ? "a socket"
                       : S_ISCHR(status.st_mode)  ? "a character device"
                       : S_ISBLK(status.st_mode)  ? "a block device"
                                                  : "a special file";
    return std::string("is ") + kind + ", not a regular file; it is left alone";
}

namespace {

// The tools' aside names: "<hide><name>.part-<process>-XXXXXX".
platform::AsideNaming part_naming(const char* hide) { return {hide, platform::PART.mark, platform::PART.unique}; }

}  // namespace

// Both this and remove_stale_asides take their pattern from part_naming, so the names searched for
// match the names made. They must be called with the same `hide` to find each other's files.
std::string aside_template(const std::string& path, const char* hide) {
    return platform::aside_template(path, part_naming(hide));
}

std::vector<std::string> remove_stale_asides(const std::string& folder, const char* hide) {
    std::vector<std::string> removed;
    // The prefix makes each path usable from the working folder: "out" gives "out/", "/" stays
    // without a second slash, and "." or an empty name adds nothing.
    const std::string prefix = folder.empty() || folder == "." ? std::string() : folder == "/" ? folder : folder + "/";
    for (const std::string& name : platform::stale_asides(folder, part_naming(hide))) {
        const std::string path = prefix + name;
        std::error_code failed;
        // The error_code form reports a failure instead of throwing, so one entry that cannot be
        // removed does not stop the others. Such an entry is missing from the result, while one
        // that had already vanished counts as removed.
        std::filesystem::remove_all(path, failed);
        if (!failed) removed.push_back(path);
    }
    std::sort(removed.begin(), removed.end());
    return removed;
}

void remove_stale_asides_beside(const char* program, const std::string& path, const char* hide) {
    const std::size_t slash = path.rfind('/');
    // "run.txt" gives ".", "/run.txt" gives "/" and "out/run.txt" gives "out"; without the middle
    // case a file in the root would yield an empty folder name.
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    for (const std::string& stale : remove_stale_asides(folder, hide))
        std::fprintf(stderr, "%s: %s: left by an interrupted run; removed\n", program, stale.c_str());
}

// On success *problem is left untouched, so callers must go by the return value.
int write_whole_file(const std::string& path, const std::string& content, bool durable, std::string* problem) {
    const platform::PublishStatus status = platform::publish_file(path, content, part_naming("."), durable, true);
    if (status.ok()) return 0;
    const std::string why = std::string(" (") + std::strerror(status.error) + ")";
    // The step that failed picks the wording; any step other than create and place counts as a
    // failed write.
    switch (status.step) {
        case platform::PublishStatus::Step::create: *problem = "cannot be created" + why; break;
        case platform::PublishStatus::Step::place: *problem = "cannot be put in place" + why; break;
        default: *problem = "cannot be written" + why; break;
    }
    return status.error;
}

// Call it after the last output to stdout, since text printed later is not covered by the check. A
// failure replaces `status`, even one that already told of an error.
int finish_console(const ProgramInfo& program, int status) {
    // Cleared so that an error left by an earlier call is not given as the reason for a failing
    // flush.
    errno = 0;
    const bool flushed = std::fflush(stdout) == 0;
    // The flush alone is not enough: it can succeed with nothing left to write after an earlier
    // write failed, and then only ferror shows the loss.
    if (flushed && std::ferror(stdout) == 0) return status;
    // A write that failed before (a large one goes out at once) has left
    // only the stream's error flag: errno no longer tells why.
    const std::string why = !flushed && errno != 0 ? std::strerror(errno) : "a write to it failed";
    std::fprintf(stderr, "%s: standard output: cannot be written (%s)\n", program.name, why.c_str());
    return 2;
}

}  // namespace cli
