// Running one command of a benchmark and measuring it: the child's own
// rusage gives its CPU time and peak memory.
#include "command_figures.h"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace bench {

// A forked child enters the folder, redirects its output and turns into the command, while the
// parent waits and fills in the figures. A failed fork returns the defaults, so exit_status stays
// -1; a child that cannot start the command ends with 127.
CommandFigures run_command(const std::string& dir, const std::vector<std::string>& argv, const std::string& log,
                           const std::string* corvane_threads) {
    std::fflush(stdout);  // the child must not repeat what is still buffered
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // The folder is entered first, so relative log names and a relative argv[0] are resolved
        // inside it. _exit leaves alone the stream buffers and exit handlers copied from the
        // parent.
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (!std::freopen((log + ".log").c_str(), "w", stdout) || !std::freopen((log + ".err").c_str(), "w", stderr))
            _exit(127);
        if (corvane_threads != nullptr) {
            if (corvane_threads->empty())
                unsetenv("CORVANE_THREADS");
            else
                setenv("CORVANE_THREADS", corvane_threads->c_str(), 1);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    CommandFigures figures;
    if (child < 0) return figures;
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    // A command ended by a signal is reported as -1, which no exit code can be.
    figures.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    figures.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu_seconds = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec * 1e-6 + usage.ru_stime.tv_sec +
                          usage.ru_stime.tv_usec * 1e-6;
    // Linux gives ru_maxrss in KiB already.
    figures.peak_kib = usage.ru_maxrss;
    return figures;
}

}  // namespace bench
