/*
 * Creates and removes scratch folders, moves whole files in and out of them, and runs a program
 * there as a child process. A run sends the child's output to two capture files in its folder,
 * waits for the child to end, then reads them back into the result and deletes them. The remaining
 * helpers build spectrum text and make console output comparable between runs.
 */
#include "tests/test_support.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace test_support {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
    std::string pattern = (fs::temp_directory_path() / "survey-test-XXXXXX").string();
    // mkdtemp replaces the six X's in place, so the pattern holds the real folder name only after
    // this call.
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    std::error_code ignored;
    // The error_code form reports a failed removal without throwing, which would end the program
    // if it left a destructor.
    fs::remove_all(path_, ignored);
}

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

void copy_tree(const std::string& from, const std::string& to) {
    fs::copy(from, to, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

RunResult run_in(const std::string& dir, const std::string& program) {
    // The child opens these paths after its chdir, so `dir` has to be absolute for both processes
    // to mean the same files.
    const std::string out_path = dir + "/.stdout.capture";
    const std::string err_path = dir + "/.stderr.capture";
    RunResult result;
    const pid_t child = fork();
    if (child == 0) {
        // _exit skips the exit handlers and stdio buffers copied from the parent, which would
        // otherwise run or be written twice.
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (!std::freopen("/dev/null", "r", stdin) || !std::freopen(out_path.c_str(), "w", stdout) ||
            !std::freopen(err_path.c_str(), "w", stderr))
            _exit(127);
        execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    // A child ended by a signal has no exit code and gives -1.
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(out_path);
    result.err = read_file(err_path);
    fs::remove(out_path);
    fs::remove(err_path);
    return result;
}

std::string spectrum_text(unsigned long long live_us, unsigned long long real_us, const std::vector<long long>& counts) {
    std::string text = std::to_string(live_us) + "\n" + std::to_string(real_us) + "\n";
    for (std::size_t i = 0; i < 1024; ++i) text += std::to_string(i < counts.size() ? counts[i] : 0) + "\n";
    return text + "0.000000\n0.000000\n0.000000\n0.000000";
}

std::string without_time_line(const std::string& console) {
    std::istringstream in(console);
    std::string line, kept;
    while (std::getline(in, line)) {
        if (line.rfind("Time NOW: ", 0) == 0) continue;
        kept += line;
        kept += '\n';
    }
    // The loop ends every kept line with a newline, so "a\nb" became "a\nb\n"; the last one goes
    // when the input had none.
    if (!console.empty() && console.back() != '\n' && !kept.empty()) kept.pop_back();
    return kept;
}

std::string real_data_dir() {
    const std::string dir = REAL_DATA_DIR "/nai-field";
    return fs::exists(dir + "/README.md") ? dir : std::string();
}

}  // namespace test_support
