// TBB arenas of the threads the system lets this process start, and the
// ordered parallel map on them.
//
// TBB cannot go on when the system refuses it a thread (it ends the
// process), so before an arena is made the threads it will need are started
// once and ended again: the arena then asks for no more than proved
// possible. What was proved holds for the rest of the process.
#include <dirent.h>
#include <pthread.h>
#include <sys/mman.h>

#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_pipeline.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/workers.h"

namespace platform {

namespace {

// Items in flight per thread: enough that no working thread waits for the
// reading or the writing, few enough that their results stay small.
constexpr std::size_t SLOTS_PER_THREAD = 4;

// The threads of this process, from /proc (0 when it cannot be read).
std::size_t task_count() {
    DIR* dir = opendir("/proc/self/task");
    if (dir == nullptr) return 0;
    std::size_t count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}

struct Gate {
    std::mutex lock;
    std::condition_variable open;
    bool released = false;
};

extern "C" void* wait_at_gate(void* argument) {
    Gate* gate = static_cast<Gate*>(argument);
    std::unique_lock<std::mutex> held(gate->lock);
    gate->open.wait(held, [gate] { return gate->released; });
    return nullptr;
}

// Starts up to `wanted` threads with TBB's stack size, all at once, and ends
// them again. Returns how many started; *error is the refusal's errno.
unsigned start_and_end(unsigned wanted, int* error) {
    const std::size_t before = task_count();
    const std::size_t stack = tbb::global_control::active_value(tbb::global_control::thread_stack_size);
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stack > 0) pthread_attr_setstacksize(&attributes, stack);
    Gate gate;
    std::vector<pthread_t> started;
    started.reserve(wanted);
    for (unsigned k = 0; k < wanted; ++k) {
        pthread_t thread;
        const int refused = pthread_create(&thread, &attributes, wait_at_gate, &gate);
        if (refused != 0) {
            *error = refused;
            // The same refusal comes from a process limit and from memory
            // too short for a thread's stack; the latter is told apart here.
            void* room = mmap(nullptr, stack > 0 ? stack : 1 << 20, PROT_READ | PROT_WRITE,
                              MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
            if (room == MAP_FAILED)
                *error = ENOMEM;
            else
                munmap(room, stack > 0 ? stack : 1 << 20);
            break;
        }
        started.push_back(thread);
    }
    pthread_attr_destroy(&attributes);
    {
        const std::lock_guard<std::mutex> held(gate.lock);
        gate.released = true;
    }
    gate.open.notify_all();
    for (pthread_t thread : started) pthread_join(thread, nullptr);
    // A joined thread still counts against the process limit until the
    // kernel has let it go: TBB's own must not meet it.
    if (!started.empty() && before > 0)
        for (int wait = 0; wait < 2000 && task_count() > before; ++wait)
            std::this_thread::sleep_for(std::chrono::microseconds(500));
    return static_cast<unsigned>(started.size());
}

// What the process proved it can start beyond its first thread.
std::mutex proof_lock;
unsigned proved = 0;
unsigned ceiling = ~0u;  // below this once a start was refused
int refusal = 0;

// Of `wanted` threads beyond the calling one, those the arena may ask for.
unsigned startable(unsigned wanted, int* error) {
    const std::lock_guard<std::mutex> held(proof_lock);
    if (wanted > proved && proved < ceiling) {
        int refused = 0;
        const unsigned started = start_and_end(std::min(wanted, ceiling), &refused);
        proved = std::max(proved, started);
        // Threads TBB already runs count against the limit too: what was
        // proved before stays proved.
        if (refused != 0) {
            ceiling = proved;
            refusal = refused;
        }
    }
    const unsigned granted = std::min(wanted, proved);
    if (granted < wanted) *error = refusal;
    return granted;
}

}  // namespace

struct Workers::Impl {
    unsigned asked = 1;
    unsigned threads = 1;
    int error = 0;
    std::unique_ptr<tbb::global_control> control;
    std::unique_ptr<tbb::task_arena> arena;
};

Workers::Workers(unsigned threads) : impl_(std::make_unique<Impl>()) {
    impl_->asked = std::max(1u, threads);
    if (impl_->asked > 1) impl_->threads = 1 + startable(impl_->asked - 1, &impl_->error);
    if (impl_->threads > 1) {
        // No more workers than the arena's: TBB starts none that was not proved.
        impl_->control = std::make_unique<tbb::global_control>(tbb::global_control::max_allowed_parallelism,
                                                               impl_->threads);
        impl_->arena = std::make_unique<tbb::task_arena>(static_cast<int>(impl_->threads));
        impl_->arena->initialize();
    }
}

Workers::~Workers() = default;

unsigned Workers::threads() const { return impl_->threads; }
unsigned Workers::asked() const { return impl_->asked; }

std::string Workers::shortfall() const {
    // Short of memory, the run goes on quietly on the threads it has: when
    // it runs out, its own message names the cause.
    if (impl_->threads >= impl_->asked || impl_->error == ENOMEM) return std::string();
    const std::string n = std::to_string(impl_->threads);
    return "only " + n + " of " + std::to_string(impl_->asked) + " threads could be started (" +
           std::strerror(impl_->error != 0 ? impl_->error : EAGAIN) + "); the run goes on with " + n +
           ", and a higher process limit (ulimit -u) gives more";
}

std::size_t slots_for(const Workers& workers) {
    return workers.threads() <= 1 ? 1 : SLOTS_PER_THREAD * workers.threads();
}

void ordered_map(Workers& workers, std::size_t slots, const OrderedSteps& steps) {
    if (workers.threads() <= 1 || slots <= 1) {
        while (steps.read(0)) {
            steps.work(0);
            if (!steps.write(0)) return;
        }
        return;
    }
    std::atomic<bool> stop{false};
    std::size_t next = 0;
    workers.impl_->arena->execute([&] {
        tbb::parallel_pipeline(
            slots,
            tbb::make_filter<void, std::size_t>(tbb::filter_mode::serial_in_order,
                                                [&](tbb::flow_control& control) -> std::size_t {
                                                    const std::size_t slot = next % slots;
                                                    if (stop.load() || !steps.read(slot)) {
                                                        control.stop();
                                                        return 0;
                                                    }
                                                    ++next;
                                                    return slot;
                                                }) &
                tbb::make_filter<std::size_t, std::size_t>(tbb::filter_mode::parallel,
                                                           [&](std::size_t slot) {
                                                               if (!stop.load()) steps.work(slot);
                                                               return slot;
                                                           }) &
                tbb::make_filter<std::size_t, void>(tbb::filter_mode::serial_in_order, [&](std::size_t slot) {
                    if (!stop.load() && !steps.write(slot)) stop.store(true);
                }));
    });
}

void for_each_index(Workers& workers, std::size_t count, const std::function<void(std::size_t)>& f) {
    if (workers.threads() <= 1 || count <= 1) {
        for (std::size_t i = 0; i < count; ++i) f(i);
        return;
    }
    workers.impl_->arena->execute([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), [&](const tbb::blocked_range<std::size_t>& r) {
            for (std::size_t i = r.begin(); i != r.end(); ++i) f(i);
        });
    });
}

}  // namespace platform
