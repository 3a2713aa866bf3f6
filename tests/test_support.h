// Helpers shared by the test programs: scratch folders, files, and running
// the built programs in a folder of their own.
#pragma once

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

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& content);
bool file_exists(const std::string& path);
void make_dir(const std::string& path);
// Copies a file or, recursively, a folder.
void copy_tree(const std::string& from, const std::string& to);

struct RunResult {
    int exit_status = -1;
    std::string out;  // stdout
    std::string err;  // stderr
};

// Runs `program` with no arguments in folder `dir`, stdin from /dev/null.
RunResult run_in(const std::string& dir, const std::string& program);

// A spectrum file's text: the two times in microseconds, the given counts
// (channels past them 0, 1024 in all) and four trailer zeros.
std::string spectrum_text(unsigned long long live_us, unsigned long long real_us, const std::vector<long long>& counts);

// Drops the line that starts with "Time NOW: " (the local time).
std::string without_time_line(const std::string& console);

// The real measured spectra beside the project, or "" when they are absent.
std::string real_data_dir();

}  // namespace test_support
