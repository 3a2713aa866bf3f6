// What the fuzz targets share: a scratch folder of their own, removed at
// exit, fixtures laid out in it, and inputs written into it.
#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

namespace fs = std::filesystem;

namespace {

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(scratch_folder(), ignored);
}

}  // namespace

const std::string& scratch_folder() {
    static const std::string folder = [] {
        std::string pattern = (fs::temp_directory_path() / "survey-fuzz-XXXXXX").string();
        if (mkdtemp(pattern.data()) == nullptr) std::abort();
        if (chdir(pattern.c_str()) != 0) std::abort();
        return pattern;
    }();
    static const bool registered = std::atexit(remove_scratch) == 0;
    (void)registered;
    return folder;
}

void lay_out_fixture(const std::string& fixture) {
    static bool done = false;
    if (done) return;
    done = true;
    fs::copy(fs::path(FIXTURE_DIR) / fixture, scratch_folder(), fs::copy_options::recursive);
}

std::string fixture_path(const std::string& relative) { return (fs::path(FIXTURE_DIR) / relative).string(); }

void write_input(const std::string& path, const uint8_t* data, std::size_t size) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
    if (std::fclose(file) != 0) std::abort();
}

}  // namespace fuzz
