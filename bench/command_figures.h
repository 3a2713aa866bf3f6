// The figures of one whole command, as the chain and GIS benchmarks print
// them: exit status, wall time, CPU time (user + system) and peak memory.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct CommandFigures {
    int exit_status = -1;
    double seconds = 0;
    double cpu_seconds = 0;
    long peak_kib = 0;
};

// Runs `argv` in `dir` with stdout and stderr sent to `log`.log and
// `log`.err there. With `corvane_threads` given, CORVANE_THREADS is set to
// it, and unset when it is empty; without it the environment stays.
CommandFigures run_command(const std::string& dir, const std::vector<std::string>& argv, const std::string& log,
                           const std::string* corvane_threads = nullptr);

}  // namespace bench
