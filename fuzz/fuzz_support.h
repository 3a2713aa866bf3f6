// Helpers of the fuzz targets: a scratch folder made once per process, a
// copy of a checked-in run folder in it, and writing an input as a file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

namespace fuzz {

// A fresh folder under the temporary folder, made on the first call; the
// process works in it from then on (removed when the process ends).
const std::string& scratch_folder();

// Copies the checked-in folder tests/fixtures/<fixture> into the scratch
// folder, once, and works there.
void lay_out_fixture(const std::string& fixture);

// The path of a checked-in file, tests/fixtures/<relative>.
std::string fixture_path(const std::string& relative);

// A check of a target: when it fails, one line naming the place on stderr,
// then a trap that the fuzzer reports as a finding.
inline void expect(bool condition, const char* file, int line) {
    if (condition) return;
    std::fprintf(stderr, "%s:%d: check failed\n", file, line);
    __builtin_trap();
}

void write_input(const std::string& path, const uint8_t* data, std::size_t size);

}  // namespace fuzz
