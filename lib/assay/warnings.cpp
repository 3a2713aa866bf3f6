// The assay processor's one warning channel: a warning is a file and a
// problem, written to stderr as one line unless a sink takes it.
#include <cstdio>
#include <vector>

#include "assay/assay.h"
#include "scan/utf8.h"

namespace assay {

// Names in a line come from files and listings: their control characters
// are shown, never obeyed by the terminal.
std::string warning_line(const Warning& warning) {
    return "corvane: " + scan::printable(warning.file) + ": " + scan::printable(warning.problem) + "\n";
}

void warn(const Warnings* warnings, const std::string& file, const std::string& problem) {
    Warning warning{file, problem};
    if (warnings != nullptr && warnings->sink != nullptr) {
        warnings->sink(warnings->context, warning);
        return;
    }
    const std::string line = warning_line(warning);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

void collect_warning(void* vector_of_warnings, const Warning& warning) {
    static_cast<std::vector<Warning>*>(vector_of_warnings)->push_back(warning);
}

}  // namespace assay
