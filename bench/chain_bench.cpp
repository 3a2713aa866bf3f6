// Times the whole chain on a generated survey and prints the figures: wall
// time and peak memory of the generator, the convertor and the assay
// processor, and the assay processor's time per point.
//
//   chain_bench [-n COUNT] [-s SEED] [-t THREADS] [-k]
//
// The survey is generated into a fresh temporary folder, removed at the end
// unless -k keeps it. THREADS sets CORVANE_THREADS (default: all cores).
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Figures {
    int exit_status;
    double seconds;
    long peak_kib;
};

// Runs `argv` in `dir` with stdout and stderr sent to log files there.
Figures run(const std::string& dir, const std::vector<std::string>& argv, const std::string& log) {
    std::fflush(stdout);  // the child must not repeat what is still buffered
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child == 0) {
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (!std::freopen((log + ".log").c_str(), "w", stdout) || !std::freopen((log + ".err").c_str(), "w", stderr))
            _exit(127);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, seconds, usage.ru_maxrss};
}

void report(const char* what, const Figures& f) {
    std::printf("%-20s %10.2f s %10.1f MiB   exit %d\n", what, f.seconds, f.peak_kib / 1024.0, f.exit_status);
}

}  // namespace

int main(int argc, char** argv) {
    std::string count = "100000", seed = "1", threads;
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-n" || a == "-s" || a == "-t") && i + 1 < argc) {
            (a == "-n" ? count : a == "-s" ? seed : threads) = argv[++i];
        } else if (a == "-k") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: chain_bench [-n COUNT] [-s SEED] [-t THREADS] [-k]\n");
            return 2;
        }
    }
    if (!threads.empty()) setenv("CORVANE_THREADS", threads.c_str(), 1);

    const std::string bin = BENCH_BIN_DIR;
    std::string pattern = (fs::temp_directory_path() / "chain-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("chain_bench: temporary folder");
        return 2;
    }
    const std::string dir = pattern + "/survey";

    std::printf("survey of %s measurements, seed %s, corvane threads %s\n", count.c_str(), seed.c_str(),
                threads.empty() ? "all cores" : threads.c_str());
    const Figures made = run(pattern, {bin + "/make_survey", "-n", count, "-s", seed, "-o", dir}, "make_survey");
    report("make_survey", made);
    const Figures converted = run(dir, {bin + "/Tesmoconvertor_v2"}, "convertor");
    report("Tesmoconvertor_v2", converted);  // a complete run exits 1
    const Figures assayed = run(dir, {bin + "/corvane"}, "corvane");
    report("corvane", assayed);
    const double points = std::atof(count.c_str());
    if (points > 0) std::printf("corvane per point   %10.1f us\n", assayed.seconds / points * 1e6);

    if (keep)
        std::printf("kept %s\n", dir.c_str());
    else
        fs::remove_all(pattern);
    return made.exit_status == 0 && converted.exit_status == 1 && assayed.exit_status == 0 ? 0 : 1;
}
