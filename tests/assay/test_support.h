// Helpers of the assay tests: the assay processor's warnings gathered
// through its warning channel, and its stdout sent to a file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "assay/assay.h"

namespace assay_test {

struct CollectedWarnings {
    std::vector<assay::Warning> list;
    assay::Warnings channel{assay::collect_warning, &list};

    CollectedWarnings() = default;
    CollectedWarnings(const CollectedWarnings&) = delete;
    CollectedWarnings& operator=(const CollectedWarnings&) = delete;

    // The lines they would have made on stderr.
    std::string text() const {
        std::string out;
        for (const assay::Warning& w : list) out += assay::warning_line(w);
        return out;
    }
};

// The process's stdout sent to a file while it lives.
struct StdoutToFile {
    explicit StdoutToFile(const std::string& path) {
        std::fflush(stdout);
        saved = dup(1);
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(fd, 1);
        close(fd);
    }
    ~StdoutToFile() {
        std::fflush(stdout);
        dup2(saved, 1);
        close(saved);
    }
    StdoutToFile(const StdoutToFile&) = delete;
    StdoutToFile& operator=(const StdoutToFile&) = delete;
    int saved;
};

}  // namespace assay_test
