// Threads within the machine's limits: the CPUs of the affinity mask and the
// quota, -j values, a process limit that refuses threads, and the ordered
// map giving the same results on any number of threads.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <new>
#include <string>
#include <vector>

#include "platform/workers.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::RunResult;
using test_support::ScratchDir;

TEST(PlatformCpus, AQuotaIsReadAsWholeCpusRoundedUp) {
    const struct {
        const char* cpu_max;
        unsigned cpus;
    } v2[] = {{"max 100000\n", 0}, {"150000 100000\n", 2}, {"100000 100000", 1}, {"50000 100000\n", 1},
              {"400000 100000\n", 4}, {"200000\n", 2}, {"", 0}, {"lots 100000", 0}, {"100000 0", 0}};
    for (const auto& c : v2) EXPECT_EQ(platform::cpus_of_cpu_max(c.cpu_max), c.cpus) << c.cpu_max;
    const struct {
        const char* quota;
        const char* period;
        unsigned cpus;
    } v1[] = {{"-1\n", "100000\n", 0}, {"250000\n", "100000\n", 3}, {"1000\n", "100000\n", 1}, {"", "", 0}};
    for (const auto& c : v1) EXPECT_EQ(platform::cpus_of_cfs_quota(c.quota, c.period), c.cpus) << c.quota;
}

// The first `count` CPUs of this process's mask, or false when it has fewer.
bool first_cpus(unsigned count, cpu_set_t* set) {
    cpu_set_t all;
    CPU_ZERO(&all);
    if (sched_getaffinity(0, sizeof all, &all) != 0) return false;
    CPU_ZERO(set);
    unsigned taken = 0;
    for (int cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu)
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, set);
            ++taken;
        }
    return taken == count;
}

// In a child bound to the first `count` CPUs, the counts follow the mask.
TEST(PlatformCpus, TheCountFollowsTheAffinityMask) {
    for (unsigned count : {1u, 2u}) {
        cpu_set_t set;
        if (!first_cpus(count, &set)) {
            std::printf("skipped %u CPUs: this process may use fewer\n", count);
            continue;
        }
        const pid_t child = fork();
        if (child == 0) {
            if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(100);
            const unsigned usable = platform::usable_cpus();
            const bool right = platform::affinity_cpus() == count && usable >= 1 && usable <= count &&
                               platform::thread_count(0) == usable && platform::thread_count(100000) == usable &&
                               platform::thread_count(1) == 1;
            _exit(right ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << count << " CPUs";
    }
    EXPECT_LE(platform::usable_cpus(), platform::affinity_cpus());
    EXPECT_LE(platform::thread_count(1u << 30), platform::MAX_THREADS);
}

// In a cgroup of its own with a quota of 2.5 CPUs, a child may use 3 (or
// its mask's, when fewer). Where no such cgroup can be made (no v1 cpu
// hierarchy, no right to it), the test says so and passes.
TEST(PlatformCpus, TheCountFollowsTheCgroupQuota) {
    const std::string group = "/sys/fs/cgroup/cpu/platform_test_" + std::to_string(getpid());
    if (mkdir(group.c_str(), 0755) != 0) GTEST_SKIP() << "no cgroup with a CPU quota can be made here";
    {
        std::FILE* quota = std::fopen((group + "/cpu.cfs_quota_us").c_str(), "w");
        const bool set = quota != nullptr && std::fprintf(quota, "250000\n") > 0 && std::fclose(quota) == 0;
        if (!set) {
            rmdir(group.c_str());
            GTEST_SKIP() << "the cgroup's quota cannot be set";
        }
    }
    const unsigned affinity = platform::affinity_cpus();
    const pid_t child = fork();
    if (child == 0) {
        std::FILE* procs = std::fopen((group + "/cgroup.procs").c_str(), "w");
        if (procs == nullptr || std::fprintf(procs, "%d\n", static_cast<int>(getpid())) <= 0 || std::fclose(procs) != 0)
            _exit(100);
        const unsigned expected = std::min(3u, affinity);
        _exit(platform::quota_cpus() == 3 && platform::usable_cpus() == expected &&
                      platform::thread_count(100) == expected
                  ? 0
                  : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    rmdir(group.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "no process can join the cgroup here";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// How a program is run here: bound to the first `cpus` CPUs (0: as this
// process), and as user `uid` (0: as this process) with at most `processes`
// of that user's processes and threads (0: no limit).
struct Limits {
    unsigned cpus = 0;
    uid_t uid = 0;
    rlim_t processes = 0;
};

RunResult run_limited(const std::string& dir, std::vector<std::string> argv, const Limits& limits) {
    ScratchDir capture, runnable;
    for (const std::string& folder : {capture.path(), runnable.path()}) fs::permissions(folder, fs::perms::all);
    if (limits.uid != 0) {
        // Another user may not reach the build folder: a copy open to all.
        const std::string copy = runnable.file(fs::path(argv[0]).filename().string());
        fs::copy_file(argv[0], copy);
        fs::permissions(copy, fs::perms::all);
        argv[0] = copy;
    }
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    cpu_set_t set;
    const bool bind = limits.cpus != 0 && first_cpus(limits.cpus, &set);
    const pid_t child = fork();
    if (child == 0) {
        const int out = open(capture.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        const int err = open(capture.file("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
        if (out < 0 || err < 0 || chdir(dir.c_str()) != 0) _exit(127);
        dup2(out, 1);
        dup2(err, 2);
        if (bind && sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
        // The limit after the change of user: set before, the kernel would
        // refuse the program itself.
        if (limits.uid != 0 && (setgroups(0, nullptr) != 0 || setgid(limits.uid) != 0 || setuid(limits.uid) != 0))
            _exit(126);
        if (limits.processes != 0) {
            // The leak checker needs a thread of its own at the end, which
            // the limit refuses: the rest of the sanitizers stay.
            setenv("ASAN_OPTIONS", "detect_leaks=0:abort_on_error=1", 1);
            const rlimit limit{limits.processes, limits.processes};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) _exit(126);
        }
        execv(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    waitpid(child, &status, 0);
    RunResult result;
    result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    result.out = read_file(capture.file("out"));
    result.err = read_file(capture.file("err"));
    return result;
}

// A generated survey, summed: a run folder for both programs, open to all.
struct RunFolder {
    ScratchDir dir;
    std::string path = dir.file("survey");
    RunFolder() {
        const RunResult made = test_support::make_survey(path, {"-n", "150", "-s", "3", "-j", "2"});
        EXPECT_EQ(made.exit_status, 0) << made.err;
        const RunResult summed = test_support::run_with_args(path, CONVERTOR_BIN, {"-j", "1"});
        EXPECT_EQ(summed.exit_status, 1) << summed.err;
    }
    // A copy of the folder, every entry open to all.
    std::string copy(const std::string& name) const {
        const std::string to = dir.file(name);
        test_support::copy_tree(path, to);
        fs::permissions(dir.path(), fs::perms::all);
        for (const auto& entry : fs::recursive_directory_iterator(to)) fs::permissions(entry.path(), fs::perms::all);
        fs::permissions(to, fs::perms::all);
        return to;
    }
};

// What a run leaves: result.txt for corvane, the run list, totals and sum
// files for the convertor, and no hidden entry.
std::string outputs_of(const std::string& dir, const std::string& program) {
    std::string all;
    for (const std::string& name : test_support::entries(dir))
        if (name[0] == '.') all += "hidden " + name + "\n";
    if (program == CORVANE_BIN) return all + read_file(dir + "/result.txt");
    all += read_file(dir + "/config.txt") + read_file(dir + "/det1_tot.spc") + read_file(dir + "/det2_tot.spc");
    for (const std::string& name : test_support::entries(dir + "/sum")) all += name + read_file(dir + "/sum/" + name);
    return all;
}

struct Program {
    const char* path;
    int done;  // its exit status after a complete run
};
const Program PROGRAMS[] = {{CORVANE_BIN, 0}, {CONVERTOR_BIN, 1}};

// -j: a count from 1 up runs, capped at the CPUs (also when bound to two),
// with the outputs and messages of one thread and never a foreign warning;
// what is no count is refused with its reason before anything is read.
TEST(PlatformThreads, JobsAreCappedOrRefusedWithTheirReason) {
    const RunFolder survey;
    for (const Program& program : PROGRAMS) {
        SCOPED_TRACE(program.path);
        const std::string reference = survey.copy("reference");
        const RunResult one = run_limited(reference, {program.path, "-j", "1"}, {});
        ASSERT_EQ(one.exit_status, program.done) << one.err;
        const std::string dir = survey.copy("many");
        for (unsigned cpus : {0u, 2u}) {
            const RunResult run = run_limited(dir, {program.path, "-j", "100000"}, {cpus});
            EXPECT_EQ(run.exit_status, program.done) << cpus;
            EXPECT_EQ(run.err, one.err) << cpus;
            EXPECT_EQ(outputs_of(dir, program.path), outputs_of(reference, program.path)) << cpus;
        }
        const struct {
            const char* jobs;
            const char* refusal;
        } refused[] = {
            {"0", "'0' is not a whole number of at least 1"},
            {"many", "'many' is not a whole number of at least 1"},
            {"99999999999", "'99999999999' is not a whole number from 1 to 2147483647: it is too large"},
        };
        for (const auto& c : refused) {
            ScratchDir empty;
            const RunResult run = run_limited(empty.path(), {program.path, "-j", c.jobs}, {});
            EXPECT_EQ(run.exit_status, 2) << c.jobs;
            EXPECT_EQ(test_support::line_count(run.err), 1) << run.err;
            EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
            EXPECT_EQ(run.out, "");
            EXPECT_EQ(test_support::entries(empty.path()), std::vector<std::string>{});
        }
    }
}

// A process limit that lets fewer threads start: the run goes on with those
// it has, says so in one line, and gives the outputs of one thread.
TEST(PlatformThreads, AProcessLimitLeavesFewerThreadsNotAnAbort) {
    if (geteuid() != 0) GTEST_SKIP() << "the run needs a user of its own, which only root can take";
    const unsigned cpus = platform::thread_count(0);
    if (cpus < 2) GTEST_SKIP() << "this process may use one CPU: no thread is refused";
    const RunFolder survey;
    // A user no other process has, so the limit counts this run alone.
    const uid_t base = 40000 + static_cast<uid_t>(getpid() % 5000) * 4;
    uid_t next_uid = base;
    for (const Program& program : PROGRAMS) {
        const std::string reference = survey.copy("reference");
        const RunResult one = run_limited(reference, {program.path, "-j", "1"}, {});
        ASSERT_EQ(one.exit_status, program.done) << one.err;
        // Two threads of three or more, for corvane; one for both.
        for (rlim_t processes : {rlim_t{1}, rlim_t{2}}) {
            const unsigned started = static_cast<unsigned>(processes);
            if (started >= cpus || (processes == 2 && program.path != std::string(CORVANE_BIN))) continue;
            SCOPED_TRACE(std::string(program.path) + " with a limit of " + std::to_string(processes));
            const std::string dir = survey.copy("limited_" + std::to_string(processes));
            const RunResult run =
                run_limited(dir, {program.path, "-j", std::to_string(cpus)}, {0, next_uid++, processes});
            ASSERT_NE(run.exit_status, 126) << "the limits could not be set";
            EXPECT_EQ(run.exit_status, program.done) << run.err;
            const std::string name = fs::path(program.path).filename().string();
            EXPECT_EQ(run.err, one.err + name + ": threads: only " + std::to_string(started) + " of " +
                                   std::to_string(cpus) + " threads could be started (Resource temporarily "
                                   "unavailable); the run goes on with " + std::to_string(started) +
                                   ", and a higher process limit (ulimit -u) gives more\n");
            EXPECT_EQ(outputs_of(dir, program.path), outputs_of(reference, program.path));
        }
    }
}

// Items numbered by the reading, worked on with an uneven load, written in
// order: the same sequence on any number of threads; a write that says stop
// is the last.
std::vector<unsigned long long> mapped(unsigned threads, std::size_t count, std::size_t stop_after) {
    platform::Workers workers(threads);
    const std::size_t slots = platform::slots_for(workers);
    std::vector<std::size_t> item(slots);
    std::vector<unsigned long long> value(slots);
    std::size_t next = 0;
    std::vector<unsigned long long> written;
    platform::OrderedSteps steps;
    steps.read = [&](std::size_t slot) {
        if (next == count) return false;
        item[slot] = next++;
        return true;
    };
    steps.work = [&](std::size_t slot) {
        unsigned long long v = item[slot] + 1;
        for (std::size_t k = 0; k < (item[slot] * 7919) % 5000; ++k) v = v * 6364136223846793005ull + 1;
        value[slot] = v;
    };
    steps.write = [&](std::size_t slot) {
        written.push_back(item[slot] * 1000003ull ^ value[slot]);
        return written.size() != stop_after;
    };
    platform::ordered_map(workers, slots, steps);
    return written;
}

TEST(PlatformOrderedMap, TheSameInOrderOnAnyNumberOfThreads) {
    const std::vector<unsigned long long> one = mapped(1, 3000, 0);
    ASSERT_EQ(one.size(), 3000u);
    for (unsigned threads : {2u, 3u, platform::thread_count(0)}) {
        EXPECT_EQ(mapped(platform::thread_count(threads), 3000, 0), one) << threads;
        const std::vector<unsigned long long> stopped = mapped(platform::thread_count(threads), 3000, 100);
        EXPECT_EQ(stopped, std::vector<unsigned long long>(one.begin(), one.begin() + 100)) << threads;
    }
    EXPECT_EQ(mapped(2, 0, 0), std::vector<unsigned long long>{});
}

TEST(PlatformOrderedMap, AFailureInAStepReachesTheCaller) {
    platform::Workers workers(platform::thread_count(4));
    std::size_t next = 0;
    std::atomic<int> worked{0};
    platform::OrderedSteps steps;
    steps.read = [&](std::size_t) { return next++ < 1000; };
    steps.work = [&](std::size_t) {
        if (worked.fetch_add(1) == 10) throw std::bad_alloc();
    };
    steps.write = [&](std::size_t) { return true; };
    EXPECT_THROW(platform::ordered_map(workers, platform::slots_for(workers), steps), std::bad_alloc);
}

TEST(PlatformOrderedMap, EachIndexIsVisitedOnce) {
    platform::Workers workers(platform::thread_count(0));
    std::vector<std::atomic<int>> visits(10007);
    platform::for_each_index(workers, visits.size(), [&](std::size_t i) { visits[i].fetch_add(1); });
    for (std::size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << i;
}

}  // namespace
