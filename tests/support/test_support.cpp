// The shared test kit: scratch folders, files, program runs, spectrum
// texts, CSV reading and recorded fixtures.
#include "tests/support/test_support.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace test_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    // mkdtemp writes the chosen name over the six X in place, so the pattern must be a writable
    // string, and path_ is taken from it after the call.
    std::string pattern = (fs::temp_directory_path() / "survey-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    // The overload with an error code does not throw on a failed removal, and an exception leaving
    // a destructor would end the test program.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

InFolder::InFolder(const std::string& dir) {
    // With a null buffer glibc allocates the path itself, so it is freed once previous_ has its
    // copy.
    char* here = getcwd(nullptr, 0);
    previous_ = here;
    std::free(here);
    // A failed change is kept for changed() rather than thrown; the destructor goes back to
    // previous_ either way.
    changed_ = chdir(dir.c_str()) == 0;
}

InFolder::~InFolder() {
    // A destructor cannot report a failure, and going on in the wrong folder would upset the tests
    // that follow.
    if (chdir(previous_.c_str()) != 0) std::abort();
}

// A file that cannot be opened reads as "". run_argv relies on this when stdout goes to /dev/full
// and no capture file is made.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream out(path, std::ios::binary);
    out << content;
}

bool file_exists(const std::string& path) { return fs::exists(path); }

void make_dir(const std::string& path) { fs::create_directories(path); }

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    // The directory iterator gives names in no set order, so sorting makes the lists comparable.
    std::sort(names.begin(), names.end());
    return names;
}

void copy_tree(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

RunResult run_in(const std::string& dir, const std::string& program) { return run_argv(dir, {program}); }

RunResult run_with_args(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                        const RunOptions& options) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_argv(dir, argv, options);
}

RunResult run_argv(const std::string& dir, const std::vector<std::string>& arguments, const RunOptions& options) {
    // Lives until the return, so both captures are read back before the folder is removed.
    const ScratchDir capture;
    const std::string out_path = capture.file("stdout"), err_path = capture.file("stderr");
    std::vector<std::string> command = arguments;
    // The user nobody may not reach the build folder (a checkout under
    // /root, say): it runs a copy of the program from a folder open to all.
    std::optional<ScratchDir> runnable;
    // Changing user takes root's rights, so for an ordinary user both options are passed over and
    // the program runs as this process.
    const bool other_user = geteuid() == 0 && (options.as_nobody || options.user != 0);
    if (other_user && !command.empty()) {
        runnable.emplace();
        // mkdtemp makes a folder for its owner alone; the other user needs read and search rights
        // to start the copy.
        fs::permissions(runnable->path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
        const std::string copy = runnable->file(fs::path(command[0]).filename().string());
        fs::copy_file(command[0], copy);
        fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        command[0] = copy;
    }
    // The pointers lead into the strings of command, so this must follow the last change to it.
    // execv wants a null pointer at the end.
    std::vector<char*> argv;
    for (const std::string& a : command) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    // The child leaves through _exit on each failure, so the test program's exit handlers and
    // unflushed output are not run a second time.
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int in = open("/dev/null", O_RDONLY);
        // Opened while the child still has its first user: the capture folder is closed to others,
        // but a descriptor already open stays usable after the change of user.
        const int out = open(options.stdout_full ? "/dev/full" : out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // Root gets its capabilities anew at execv, limited by the bounding set, so dropping them
        // there takes hold in the program. Either of the two would let it read any file. This must
        // come before the change of user, which gives up the right to drop them.
        if (options.without_read_override && geteuid() == 0) {
            if (prctl(PR_CAPBSET_DROP, CAP_DAC_OVERRIDE, 0, 0, 0) != 0 ||
                prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0)
                _exit(CANNOT_DROP_RIGHTS);
        }
        if (options.address_space != 0) {
            // Soft and hard limit are set alike, so a program without root's rights cannot raise
            // it again.
            const rlimit limit{options.address_space, options.address_space};
            if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(CANNOT_SET_LIMITS);
        }
        if (options.file_size != 0) {
            const rlimit limit{options.file_size, options.file_size};
            // An ignored signal stays ignored through execv.
            signal(SIGXFSZ, SIG_IGN);  // the write fails instead of ending the program
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(CANNOT_SET_LIMITS);
        }
        // The group goes first: after setuid the process may no longer change it.
        if (options.as_nobody && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(CANNOT_SET_LIMITS);
        // setgroups drops root's extra groups, which would otherwise stay with the new user and
        // keep their access.
        if (options.user != 0 && geteuid() == 0 &&
            (setgroups(0, nullptr) != 0 || setgid(options.user) != 0 || setuid(options.user) != 0))
            _exit(CANNOT_SET_LIMITS);
        if (options.processes != 0) {
            // Set after the change of user, else the kernel would refuse the
            // program itself; the leak checker needs a thread of its own at
            // the end, which the limit refuses.
            setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
            const rlimit limit{options.processes, options.processes};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(CANNOT_SET_LIMITS);
        }
        // The child has already changed folder, so a relative program path is looked up from dir.
        // execv returns just on failure, and then 127 is reported as a shell would.
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    if (options.timeout_seconds <= 0) {
        waitpid(child, &status, 0);
    } else {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(options.timeout_seconds);
        // With WNOHANG waitpid returns 0 while the child runs, so the loop looks every 2 ms until
        // it ends or the deadline passes.
        while (waitpid(child, &status, WNOHANG) != child) {
            if (std::chrono::steady_clock::now() > deadline) {
                // SIGKILL cannot be caught or ignored, so the blocking wait that follows collects
                // the child. The status is then replaced by -1 to mark the timeout.
                kill(child, SIGKILL);
                waitpid(child, &status, 0);
                status = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    RunResult result;
    // A program that returns 3 gives 3; one ended by a signal or by the timeout gives -1.
    result.exit_status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    return result;
}

TerminalRun run_on_terminal(const std::string& dir, const std::string& program, const std::vector<std::string>& args,
                            const char* interrupt_when) {
    ScratchDir capture;
    const std::string out_path = capture.file("stdout");
    TerminalRun run;
    int master = -1, slave = -1;
    // Without a pseudo-terminal the untouched result goes back, with exit_status -1.
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
    termios raw{};
    tcgetattr(slave, &raw);
    // A terminal in its usual mode turns "\n" into "\r\n" on output; raw mode passes the bytes
    // through.
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        close(master);
        const int in = open("/dev/null", O_RDONLY);
        const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (chdir(dir.c_str()) != 0 || in < 0 || out < 0) _exit(127);
        dup2(in, 0);
        dup2(out, 1);
        dup2(slave, 2);
        close(slave);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // The parent must give up its own end: while any descriptor of the slave is open, the read
    // below would wait instead of failing with EIO.
    close(slave);
    char buffer[4096];
    bool interrupted = false;
    for (;;) {
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            run.terminal.append(buffer, static_cast<std::size_t>(n));
            // The whole text so far is searched, since the awaited words may be split between two
            // reads. The flag sends the signal once, though the text stays found on later rounds.
            if (interrupt_when != nullptr && !interrupted && run.terminal.find(interrupt_when) != std::string::npos) {
                kill(child, SIGINT);
                interrupted = true;
            }
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;  // EIO: the program has closed the terminal
        }
    }
    close(master);
    int status = 0;
    // Waiting comes after the terminal has been read to its end; the other way round, a program
    // filling the terminal's buffer would block and both would wait.
    waitpid(child, &status, 0);
    run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_file(out_path);
    return run;
}

int interrupt_when(const std::string& dir, const std::vector<std::string>& args, int signal_number,
                   const std::function<bool()>& ready) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        const int null = open("/dev/null", O_RDWR);
        if (null < 0) _exit(127);
        for (int fd = 0; fd < 3; ++fd) dup2(null, fd);
        // Signals ignored by the caller stay ignored through execv, as in a job started in the
        // background, so the defaults are put back first.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        execv(argv[0], argv.data());
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int status = 0;
    bool ended = false;
    // The deadline ends the wait as well, and the signal is then sent without ready() having held.
    while (!ready() && std::chrono::steady_clock::now() < deadline) {
        if (waitpid(child, &status, WNOHANG) == child) {
            // waitpid has collected the child here, so its number may pass to another process. The
            // flag keeps the signal from being sent to it and keeps the status found.
            ended = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!ended) {
        kill(child, signal_number);
        waitpid(child, &status, 0);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

RunResult make_survey(const std::string& folder, const std::vector<std::string>& args) {
    std::vector<std::string> argv{std::string(TOOLS_BIN_DIR) + "/make_survey"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back("-o");
    argv.push_back(folder);
    // The generator runs beside its target: "/tmp/a/survey" gives "/tmp/a". A bare name has an
    // empty parent, which chdir would refuse, so "." stands in.
    const std::string parent = fs::path(folder).parent_path().string();
    return run_argv(parent.empty() ? std::string(".") : parent, argv);
}

std::string spectrum_text(unsigned long long live_us, unsigned long long real_us, const std::vector<long long>& counts) {
    std::string text = std::to_string(live_us) + "\n" + std::to_string(real_us) + "\n";
    // Counts beyond the first 1024 are left out. With times 1 and 2 and counts {5} the text begins
    // "1\n2\n5\n0\n".
    for (std::size_t i = 0; i < 1024; ++i) text += std::to_string(i < counts.size() ? counts[i] : 0) + "\n";
    return text + "0.000000\n0.000000\n0.000000\n0.000000";
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    // "a,,b" cut at commas gives "a", "" and "b"; "a," gives just "a", and an empty text gives no
    // pieces.
    std::istringstream in(text);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

std::vector<std::string> lines_of(const std::string& text) { return split(text, '\n'); }

std::string printed(const char* format, double value) {
    const int length = std::snprintf(nullptr, 0, format, value);
    // A format error makes length negative and gives an empty text. The null character of the
    // second print falls on the string's own terminator, hence size() + 1.
    std::string text(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
    std::snprintf(text.data(), text.size() + 1, format, value);
    return text;
}

// A last line without a line feed is not counted: "a\nb" gives 1.
int line_count(const std::string& text) {
    int lines = 0;
    for (const char c : text) lines += c == '\n';
    return lines;
}

std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> records;
    std::vector<std::string> fields;
    std::string field;
    // in_record tells whether characters have come since the last record was closed; quoted makes
    // commas and line feeds part of the field.
    bool quoted = false, in_record = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        in_record = true;
        if (quoted) {
            // Two quotes inside a quoted field stand for one, so "a""b" in quotes reads as a"b.
            // The second is skipped, or it would close the field.
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            fields.push_back(field);
            field.clear();
        } else if (c == '\n') {
            // The last field of a record has no comma after it, so it is added here. An empty line
            // thus becomes a record with one empty field.
            fields.push_back(field);
            records.push_back(fields);
            fields.clear();
            field.clear();
            in_record = false;
        } else {
            field += c;
        }
    }
    // Keeps a last record that has no line feed; after a final line feed in_record is false and no
    // empty record is added.
    if (in_record) {
        fields.push_back(field);
        records.push_back(fields);
    }
    return records;
}

std::vector<std::map<std::string, std::string>> rows_by_header(const std::string& text) {
    const std::vector<std::vector<std::string>> records = parse_csv(text);
    std::vector<std::map<std::string, std::string>> rows;
    // Starting at 1 skips the header and keeps an empty text from reaching records[0].
    for (std::size_t r = 1; r < records.size(); ++r) {
        std::map<std::string, std::string> row;
        // A short row lacks its later columns and fields past the header are dropped. Of two
        // columns with the same name the later one wins.
        for (std::size_t c = 0; c < records[r].size() && c < records[0].size(); ++c) row[records[0][c]] = records[r][c];
        rows.push_back(row);
    }
    return rows;
}

SpectrumCounts read_spectrum_text(const std::string& text) {
    std::istringstream in(text);
    SpectrumCounts s;
    in >> s.live_us >> s.real_us;
    // The counts are zeroed first because a stream that has failed leaves later values untouched.
    s.counts.assign(1024, 0);
    for (uint64_t& c : s.counts) in >> c;
    return s;
}

std::string without_time_line(const std::string& console) {
    std::istringstream in(console);
    std::string line, kept;
    while (std::getline(in, line)) {
        // rfind from position 0 can match at the start alone, so a line with these words further
        // in is kept.
        if (line.rfind("Time NOW: ", 0) == 0) continue;
        kept += line;
        kept += '\n';
    }
    // getline does not tell whether the last line had a line feed, and the loop gives it one. For
    // "a\nb" the added one is taken off again.
    if (!console.empty() && console.back() != '\n' && !kept.empty()) kept.pop_back();
    return kept;
}

std::string real_data_dir() {
    const std::string dir = REAL_DATA_DIR "/nai-field";
    // The README stands for the whole data folder; callers get "" as the sign to do without it.
    return fs::exists(dir + "/README.md") ? dir : std::string();
}

// The variable counts as set with any value, an empty one included.
bool refreshing_expected() { return std::getenv("TEST_REFRESH_EXPECTED") != nullptr; }

void expect_recorded(const std::string& expected_dir, const std::string& name, bool exists, const std::string& content,
                     const std::string& context) {
    const std::string path = expected_dir + "/" + name;
    if (refreshing_expected()) {
        // Removed first in both cases, so a file the run no longer makes does not stay among the
        // recorded ones.
        fs::remove(path);
        if (exists) {
            make_dir(expected_dir);
            write_file(path, content);
        }
        return;
    }
    const bool recorded = file_exists(path);
    // Presence is compared on its own and the contents just when both sides have the file, so a
    // missing file gives one failure and no comparison with an empty text.
    EXPECT_EQ(recorded, exists) << context << " " << path;
    if (recorded && exists) {
        EXPECT_EQ(content, read_file(path)) << context << " " << name;
    }
}

// The resolver rule makes host names fail to resolve, which keeps pages off the network. Each
// profile folder keeps its browser state apart from other runs.
std::vector<std::string> chromium_args(const std::string& profile) {
    std::vector<std::string> args = {CHROMIUM,
                                     "--headless",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--disable-background-networking",
                                     "--disable-component-update",
                                     "--disable-sync",
                                     "--host-resolver-rules=MAP * ~NOTFOUND",
                                     "--user-data-dir=" + profile};
    if (geteuid() == 0) args.push_back("--no-sandbox");
    return args;
}

}  // namespace test_support
