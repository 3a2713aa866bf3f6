// The one place SIGINT and SIGTERM are caught. While a scope lives, an
// interrupt either ends the process at once (the registered aside files
// removed, the registered terminal text written first, exit 128 + the
// signal: 130, 143) or is only noted, for a run that stops at its next step
// and cleans up itself. A signal the process ignores (a background job's
// SIGINT) stays ignored; the dispositions before the first scope come back
// when the last one ends.
//
// The handler only reads fixed tables of atomics, writes, unlinks and ends
// the process: all async-signal-safe.
#pragma once

#include <signal.h>

#include <cstddef>
#include <string>

namespace platform {

inline constexpr int EXIT_INTERRUPTED = 128;  // plus the signal's number

enum class OnInterrupt {
    exit_at_once,  // remove what is registered and end the process
    note,          // note the signal; interrupt_signal() tells it
};

class InterruptScope {
public:
    explicit InterruptScope(OnInterrupt mode = OnInterrupt::exit_at_once);
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    bool noting_;
};

// The signal noted since the first noting scope began, or 0.
int interrupt_signal();

// Files removed when an interrupt ends the process: the slot to give back,
// or -1 when the table is full (the file then stays). Register and create
// the file with interrupts held, or an interrupt in between leaves it.
int register_removal(const std::string& path);
void unregister_removal(int slot);

// `size` bytes of `text` written to `fd` before an interrupt ends the process
// (a progress line blanked out, say); the text must outlive its use, and fd
// -1 writes nothing.
void set_interrupt_notice(int fd, const char* text, std::size_t size);

// Holds SIGINT and SIGTERM back on this thread for its lifetime.
class InterruptsHeld {
public:
    InterruptsHeld();
    ~InterruptsHeld();
    InterruptsHeld(const InterruptsHeld&) = delete;
    InterruptsHeld& operator=(const InterruptsHeld&) = delete;

private:
    sigset_t previous_;
};

}  // namespace platform
