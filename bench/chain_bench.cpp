// Times the whole chain on one generated survey and prints the figures: wall
// time, CPU time (user + system) and peak memory of the generator, of the
// single-thread input/output floor (io_floor), of the convertor on one and
// on all threads, and of the assay processor on one thread and on all
// threads, with the ratios.
//
//   chain_bench [-n COUNT] [-s SEED] [-t THREADS] [-k] [-p]
//
// The survey is generated into a fresh temporary folder, removed at the end
// unless -k keeps it. THREADS is the assay processor's thread count of the
// second run (CORVANE_THREADS; default: all cores). -p also times the assay
// processor on one thread with the details table alone and with the Poisson
// fit beside the defined one, and prints the cost of the Poisson fit.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/workers.h"
#include "command_figures.h"

namespace {

namespace fs = std::filesystem;

using Figures = bench::CommandFigures;

// Runs `argv` in `dir` with stdout and stderr sent to log files there, and
// CORVANE_THREADS set to `corvane_threads` (unset when empty).
Figures run(const std::string& dir, const std::vector<std::string>& argv, const std::string& log,
            const std::string& corvane_threads = "") {
    return bench::run_command(dir, argv, log, &corvane_threads);
}

void report(const char* what, const Figures& f) {
    std::printf("%-24s %9.2f s wall %9.2f s CPU %9.1f MiB peak   exit %d\n", what, f.seconds, f.cpu_seconds,
                f.peak_kib / 1024.0, f.exit_status);
    std::fflush(stdout);  // each line as it comes, also into a pipe
}

}  // namespace

int main(int argc, char** argv) {
    std::string count = "100000", seed = "1", threads;
    bool keep = false, poisson = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if ((a == "-n" || a == "-s" || a == "-t") && i + 1 < argc) {
            (a == "-n" ? count : a == "-s" ? seed : threads) = argv[++i];
        } else if (a == "-k") {
            keep = true;
        } else if (a == "-p") {
            poisson = true;
        } else {
            std::fprintf(stderr, "usage: chain_bench [-n COUNT] [-s SEED] [-t THREADS] [-k] [-p]\n");
            return 2;
        }
    }
    // All the CPUs the programs may use: they take no more.
    const unsigned cores = platform::usable_cpus();
    if (threads.empty()) threads = std::to_string(cores);

    const std::string bin = BENCH_BIN_DIR;
    std::string pattern = (fs::temp_directory_path() / "chain-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("chain_bench: temporary folder");
        return 2;
    }
    const std::string dir = pattern + "/survey";

    std::printf("survey of %s measurements, seed %s, %u cores\n", count.c_str(), seed.c_str(), cores);
    const Figures made = run(pattern, {bin + "/make_survey", "-n", count, "-s", seed, "-o", dir}, "make_survey");
    report("make_survey", made);
    const Figures floor = run(dir, {bin + "/io_floor", ".", pattern + "/io_floor_sum"}, "io_floor");
    report("io_floor (1 thread)", floor);
    fs::remove_all(pattern + "/io_floor_sum");
    // The convertor on one thread works in a folder of its own beside the
    // survey that reads the same detector folders.
    const std::string single_dir = pattern + "/survey_1_thread";
    fs::create_directory(single_dir);
    fs::create_directory_symlink(dir + "/det1", single_dir + "/det1");
    fs::create_directory_symlink(dir + "/det2", single_dir + "/det2");
    fs::copy_file(dir + "/conv_config.txt", single_dir + "/conv_config.txt");
    const Figures converted_1 = run(single_dir, {bin + "/Tesmoconvertor_v2", "-j", "1"}, "convertor");
    report("Tesmoconvertor_v2 -j 1", converted_1);  // a complete run exits 1
    fs::remove_all(single_dir + "/sum");
    const Figures converted = run(dir, {bin + "/Tesmoconvertor_v2"}, "convertor");
    report("Tesmoconvertor_v2", converted);
    const Figures single = run(dir, {bin + "/corvane"}, "corvane_1", "1");
    report("corvane (1 thread)", single);
    const Figures all = run(dir, {bin + "/corvane"}, "corvane_n", threads);
    const std::string label = "corvane (" + threads + " threads)";
    report(label.c_str(), all);

    std::printf("convertor / io_floor    %9.3f wall (%.3f on one thread)\n", converted.seconds / floor.seconds,
                converted_1.seconds / floor.seconds);
    std::printf("corvane 1 / %-3s threads %9.2f x faster\n", threads.c_str(), single.seconds / all.seconds);
    const double points = std::atof(count.c_str());
    if (points > 0) {
        std::printf("convertor per point     %9.1f us\n", converted.seconds / points * 1e6);
        std::printf("corvane per point       %9.1f us (1 thread) %9.1f us (%s threads)\n",
                    single.seconds / points * 1e6, all.seconds / points * 1e6, threads.c_str());
    }

    bool poisson_fine = true;
    if (poisson) {
        const Figures plain = run(dir, {bin + "/corvane", "--details", "plain.csv"}, "corvane_details", "1");
        report("corvane --details (1)", plain);
        const Figures both =
            run(dir, {bin + "/corvane", "--details", "details.csv", "--fit", "poisson"}, "corvane_poisson", "1");
        report("corvane --fit poisson (1)", both);
        poisson_fine = plain.exit_status == 0 && both.exit_status == 0;
        if (points > 0)
            std::printf("per point               %9.1f us CPU defined %9.1f us CPU with the Poisson fit (%.2f x)\n",
                        plain.cpu_seconds / points * 1e6, both.cpu_seconds / points * 1e6,
                        both.cpu_seconds / plain.cpu_seconds);
    }

    if (keep)
        std::printf("kept %s\n", dir.c_str());
    else
        fs::remove_all(pattern);
    const bool fine = made.exit_status == 0 && floor.exit_status == 0 && converted.exit_status == 1 &&
                      converted_1.exit_status == 1 &&
                      single.exit_status == 0 && all.exit_status == 0 && poisson_fine;
    return fine ? 0 : 1;
}
