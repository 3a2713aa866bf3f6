// Blocks of measurements worked on several threads and handed on in their
// order: the run list and the console lines come out as from one thread.
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <new>
#include <thread>

#include "convertor/convertor.h"

namespace convertor {

std::size_t run_ordered(std::size_t count, unsigned threads,
                        const std::function<void(std::size_t block, unsigned worker)>& work,
                        const std::function<bool(std::size_t block)>& emit) {
    if (threads <= 1) {
        for (std::size_t b = 0; b < count; ++b) {
            work(b, 0);
            if (!emit(b)) return b + 1;
        }
        return count;
    }
    const std::size_t window = 4 * static_cast<std::size_t>(threads);
    std::mutex lock;
    std::condition_variable may_work, block_done;
    std::vector<char> done(count, 0);
    std::size_t next = 0, emitted = 0;
    bool stop = false;
    // Lack of memory in any thread stops the work; it is raised again on the
    // calling thread once every worker has ended, so the caller can remove
    // what it wrote.
    std::exception_ptr failure;
    auto fail = [&] {
        {
            std::lock_guard<std::mutex> held(lock);
            if (!failure) failure = std::current_exception();
            stop = true;
        }
        block_done.notify_all();
        may_work.notify_all();
    };

    auto worker = [&](unsigned id) {
        try {
            for (;;) {
                std::unique_lock<std::mutex> held(lock);
                may_work.wait(held, [&] { return stop || next >= count || next < emitted + window; });
                if (stop || next >= count) return;
                const std::size_t b = next++;
                held.unlock();
                work(b, id);
                held.lock();
                done[b] = 1;
                block_done.notify_all();
            }
        } catch (const std::bad_alloc&) {
            fail();
        }
    };
    std::vector<std::thread> pool;
    pool.reserve(threads);
    // Where the system gives fewer threads, the work runs on those it gives.
    for (unsigned id = 0; id < threads; ++id) {
        try {
            pool.emplace_back(worker, id);
        } catch (const std::system_error&) {
            break;
        }
    }
    if (pool.empty()) return run_ordered(count, 1, work, emit);

    std::size_t b = 0;
    try {
        for (; b < count; ++b) {
            {
                std::unique_lock<std::mutex> held(lock);
                block_done.wait(held, [&] { return done[b] != 0 || failure != nullptr; });
                if (failure) break;
            }
            const bool go = emit(b);
            {
                std::lock_guard<std::mutex> held(lock);
                emitted = b + 1;
                if (!go) stop = true;
            }
            may_work.notify_all();
            if (!go) {
                ++b;
                break;
            }
        }
    } catch (const std::bad_alloc&) {
        fail();
    }
    for (std::thread& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
    return b;
}

}  // namespace convertor
