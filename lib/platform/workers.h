// Threads within the machine's limits: the CPUs this process may run on, the
// thread count a run takes, TBB arenas of the threads the system lets the
// process start, and the ordered parallel map every program runs on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace platform {

// The most threads any run takes, whatever it asks for.
inline constexpr unsigned MAX_THREADS = 256;

// The CPUs of this process's affinity mask; 0 when it cannot be read.
unsigned affinity_cpus();

// The CPUs the CPU quota of this process's cgroup and its parents allows
// (v2 cpu.max, v1 cpu.cfs_quota_us over cpu.cfs_period_us), rounded up;
// 0 without a quota.
unsigned quota_cpus();

// A quota's CPUs, rounded up (at least 1), from cgroup v2's cpu.max text
// ("max 100000", "150000 100000") or v1's quota and period; 0 for no quota
// or text that is not one.
unsigned cpus_of_cpu_max(const std::string& text);
unsigned cpus_of_cfs_quota(const std::string& quota, const std::string& period);

// The CPUs this process may run on: the affinity mask within the quota; at
// least 1.
unsigned usable_cpus();

// The threads a run takes when `asked` for (0: not asked): the usable CPUs,
// and never more than those or MAX_THREADS.
unsigned thread_count(unsigned long long asked);

// The threads of a run: the calling thread and workers of one TBB arena.
// Only as many as the system lets the process start are asked for (a low
// process limit, a cgroup's pids limit), so TBB never fails to start one.
class Workers {
public:
    explicit Workers(unsigned threads);
    ~Workers();
    Workers(const Workers&) = delete;
    Workers& operator=(const Workers&) = delete;

    unsigned threads() const;  // the threads it has, at least 1
    unsigned asked() const;
    // When a process limit (ulimit -u, a cgroup's pids limit) let fewer than
    // asked be started: "only N of M threads could be started (<reason>);
    // the run goes on with N, and a higher process limit (ulimit -u) gives
    // more"; else "" (also when memory was short: a run
    // that runs out says so itself).
    std::string shortfall() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    friend void ordered_map(Workers&, std::size_t, const struct OrderedSteps&);
    friend void for_each_index(Workers&, std::size_t, const std::function<void(std::size_t)>&);
};

// Items flow in order through three steps. read(slot) puts the next item
// into slot `slot` (of [0, slots)), one call at a time in order, and returns
// false when there is none; work(slot) runs on any thread, several at once;
// write(slot) takes the items one at a time in the order read gave them, and
// returning false stops the map (the items read after it are neither worked
// on nor written). A slot is given again only once its item was written, so
// at most `slots` items are in flight.
struct OrderedSteps {
    std::function<bool(std::size_t slot)> read;
    std::function<void(std::size_t slot)> work;
    std::function<bool(std::size_t slot)> write;
};

// Enough slots that no working thread waits for the reading or the writing.
std::size_t slots_for(const Workers& workers);

// Runs the steps on the workers' threads (one thread: each item read, worked
// on and written in turn, slot 0 alone). An exception in any step stops the
// map and is raised again here.
void ordered_map(Workers& workers, std::size_t slots, const OrderedSteps& steps);

// Runs f(i) for every i in [0, count) on the workers' threads, in any order.
void for_each_index(Workers& workers, std::size_t count, const std::function<void(std::size_t)>& f);

}  // namespace platform
