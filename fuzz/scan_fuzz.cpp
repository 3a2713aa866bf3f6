// The readers against the C library's own scans on any bytes: success, value
// and the position after the read must agree, read after read. Integers out
// of the range where the project's rule and the library meet are skipped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "scan/scan.h"

namespace {

// Three reads in a row with one format, ours and the library's.
template <typename T, typename Ours>
void compare(const std::string& text, const char* format, Ours ours, bool values_comparable = true) {
    std::FILE* file = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (file == nullptr) return;
    scan::TextInput input;
    input.text = text;
    for (int i = 0; i < 3; ++i) {
        T library_value{}, our_value{};
        const bool library_ok = std::fscanf(file, format, &library_value) == 1;
        const bool our_ok = ours(&input, &our_value);
        if (library_ok != our_ok || static_cast<long>(input.pos) != std::ftell(file)) __builtin_trap();
        if (our_ok && values_comparable &&
            std::memcmp(&library_value, &our_value, sizeof our_value) != 0)
            __builtin_trap();
    }
    std::fclose(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    // As a file reads: CR LF folded. NUL bytes stay (a file may hold them).
    const std::string text = scan::text_input(std::string(reinterpret_cast<const char*>(data), size)).text;
    if (text.empty()) return 0;
    compare<float>(text, "%f", [](scan::TextInput* in, float* v) { return scan::read_float(in, v); });
    compare<double>(text, "%lf", [](scan::TextInput* in, double* v) { return scan::read_double(in, v); });
    compare<long long>(
        text, "%lld",
        [](scan::TextInput* in, long long* v) {
            int64_t x = 0;
            const bool ok = scan::read_int64(in, &x);
            *v = x;
            return ok;
        });
    compare<unsigned long>(
        text, "%lu",
        [](scan::TextInput* in, unsigned long* v) {
            uint64_t x = 0;
            const bool ok = scan::read_uint64(in, &x);
            *v = x;
            return ok;
        });
    // "%d" and "%u": the values are compared only for texts of at most nine
    // digits, where the library's conversion and the project's rule agree.
    const bool short_numbers = [&] {
        int run = 0;
        for (char c : text) {
            run = c >= '0' && c <= '9' ? run + 1 : 0;
            if (run > 9) return false;
        }
        return true;
    }();
    compare<int>(text, "%d", [](scan::TextInput* in, int* v) { return scan::read_int32(in, v); }, short_numbers);
    compare<unsigned>(text, "%u", [](scan::TextInput* in, unsigned* v) { return scan::read_uint32(in, v); },
                      short_numbers);
    return 0;
}
