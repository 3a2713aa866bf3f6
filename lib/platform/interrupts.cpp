// SIGINT and SIGTERM: one handler, one table of what to remove, one notice.
#include "platform/interrupts.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

namespace {

// A run writes at most a few outputs aside at once.
constexpr int MAX_REMOVALS = 16;
// A null slot is free; any other owns a strdup copy of a path, freed by unregister_removal.
std::atomic<char*> removals[MAX_REMOVALS];

std::atomic<int> notice_fd{-1};
std::atomic<const char*> notice_text{nullptr};
std::atomic<std::size_t> notice_size{0};

// The number of living noting scopes. Above 0 the handler only records the signal, even if scopes
// of the other mode are alive too.
std::atomic<int> noting{0};
volatile std::sig_atomic_t noted = 0;

constexpr int SIGNALS[2] = {SIGINT, SIGTERM};

extern "C" void on_interrupt(int signal_number) {
    if (noting.load() > 0) {
        noted = signal_number;
        return;
    }
    const int fd = notice_fd.load();
    const char* text = notice_text.load();
    if (fd >= 0 && text != nullptr) {
        // One try: the process ends either way.
        if (write(fd, text, notice_size.load()) < 0) {
        }
    }
    for (std::atomic<char*>& slot : removals) {
        char* name = slot.load();
        if (name != nullptr) unlink(name);
    }
    // _exit rather than exit: exit handlers and stdio flushing are not async-signal-safe.
    _exit(EXIT_INTERRUPTED + signal_number);
}

// Scopes may begin and end on any thread; the dispositions change under
// this lock.
std::mutex scopes_lock;
int scopes = 0;
struct sigaction previous[2];
bool caught[2] = {false, false};

void install() {
    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Both signals are blocked while the handler runs, so a second one cannot break into the
    // removals.
    for (const int s : SIGNALS) sigaddset(&action.sa_mask, s);
    // Calls under way go on when the signal is only noted.
    action.sa_flags = SA_RESTART;
    for (int k = 0; k < 2; ++k) {
        caught[k] = false;
        // The old disposition is read first, without changing it. An ignored signal leaves
        // caught[k] false, so restore() does not touch it either.
        if (sigaction(SIGNALS[k], nullptr, &previous[k]) != 0 || previous[k].sa_handler == SIG_IGN) continue;
        caught[k] = sigaction(SIGNALS[k], &action, nullptr) == 0;
    }
}

void restore() {
    for (int k = 0; k < 2; ++k) {
        if (caught[k]) sigaction(SIGNALS[k], &previous[k], nullptr);
        caught[k] = false;
    }
}

}  // namespace

InterruptScope::InterruptScope(OnInterrupt mode) : noting_(mode == OnInterrupt::note) {
    const std::lock_guard<std::mutex> held(scopes_lock);
    // Counted before install(), so a handler installed for this scope already finds noting above
    // 0. The destructor goes the other way round: dispositions first, then the count.
    if (noting_ && noting.fetch_add(1) == 0) noted = 0;
    if (scopes++ == 0) install();
}

InterruptScope::~InterruptScope() {
    const std::lock_guard<std::mutex> held(scopes_lock);
    if (--scopes == 0) restore();
    if (noting_) noting.fetch_sub(1);
}

int interrupt_signal() { return static_cast<int>(noted); }

int register_removal(const std::string& path) {
    char* copy = strdup(path.c_str());
    if (copy == nullptr) return -1;
    for (int i = 0; i < MAX_REMOVALS; ++i) {
        char* expected = nullptr;
        // The exchange succeeds only on a null slot, so two threads cannot claim the same one.
        if (removals[i].compare_exchange_strong(expected, copy)) return i;
    }
    std::free(copy);
    return -1;
}

void unregister_removal(int slot) {
    if (slot < 0 || slot >= MAX_REMOVALS) return;
    // Empties the slot in one step and frees the name; the file itself stays. An already empty
    // slot is harmless, as free accepts null.
    std::free(removals[slot].exchange(nullptr));
}

void set_interrupt_notice(int fd, const char* text, std::size_t size) {
    // The descriptor is switched off first and set last, so a handler starting in between writes
    // nothing instead of pairing the new text with the old size.
    notice_fd.store(-1);
    notice_text.store(text);
    notice_size.store(size);
    notice_fd.store(fd);
}

InterruptsHeld::InterruptsHeld() {
    sigset_t interrupts;
    sigemptyset(&interrupts);
    for (const int s : SIGNALS) sigaddset(&interrupts, s);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous_);
}

// Puts back the saved mask instead of unblocking, so an inner hold leaves the outer one in force.
// The mask belongs to the thread, so the object must end on the thread that made it.
InterruptsHeld::~InterruptsHeld() { pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }

}  // namespace platform
