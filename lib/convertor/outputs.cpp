// Outputs written aside and put in place by renaming, so that a failed or
// interrupted run never leaves a cut or mixed file where a complete one
// stood, and a link planted at an output's name is replaced, never written
// through; and the stop signals that end a run cleanly.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <system_error>
#include <thread>

#include "convertor/convertor.h"

namespace convertor {

namespace {

// A signal handler may safely write little more than a volatile sig_atomic_t, so the handler only
// stores the number here and the run asks for it through stop_signal.
volatile std::sig_atomic_t received_signal = 0;

void note_signal(int signal) { received_signal = signal; }

constexpr int STOP_SIGNALS[2] = {SIGINT, SIGTERM};

// ".<final_name>.new-<process>" and, when taken, with "-1", "-2", ...
std::string aside_name(const std::string& final_name, int attempt) {
    std::string name(1, '.');
    name.append(final_name).append(".new-").append(std::to_string(static_cast<long>(getpid())));
    if (attempt > 0) name.append("-").append(std::to_string(attempt));
    return name;
}

constexpr int ASIDE_ATTEMPTS = 1000;

}  // namespace

// Lists entries of the current folder left by runs that have ended. A name must parse exactly as
// aside_name builds it, for one of final_names, and its process must be gone; nothing is deleted
// here.
std::vector<std::string> stale_aside_entries(const std::vector<std::string>& final_names) {
    std::vector<std::string> stale;
    DIR* dir = opendir(".");
    if (dir == nullptr) return stale;
    const std::string marker = ".new-";
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.size() < 2 || name[0] != '.') continue;
        // The last marker is taken, so a final name that itself contains ".new-" stays whole. For
        // ".a.new-412-2" the marker is at 2, the final name is "a" and the rest is "412-2".
        const std::size_t at = name.rfind(marker);
        if (at == std::string::npos || at < 1) continue;
        if (std::find(final_names.begin(), final_names.end(), name.substr(1, at - 1)) == final_names.end())
            continue;
        // "<process>" or "<process>-<k>", decimal.
        const std::string rest = name.substr(at + marker.size());
        const std::size_t dash = rest.find('-');
        const std::string process = rest.substr(0, dash);
        // Without a dash there is no attempt number, and "1" merely lets the check below pass;
        // "412-" gives an empty text and is refused.
        const std::string attempt = dash == std::string::npos ? "1" : rest.substr(dash + 1);
        auto decimal = [](const std::string& t) {
            // At most nine digits, so the value fits a 32-bit pid and stol cannot throw.
            return !t.empty() && t.size() < 10 && t.find_first_not_of("0123456789") == std::string::npos;
        };
        if (!decimal(process) || !decimal(attempt)) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(process));
        // To kill, 0 means the caller's whole process group and not one process, so it is ruled
        // out first.
        if (pid <= 0 || pid == getpid()) continue;
        // Signal 0 delivers nothing and only probes. ESRCH alone proves the process is gone;
        // EPERM, for one, means it runs under another user.
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        stale.push_back(name);
    }
    closedir(dir);
    std::sort(stale.begin(), stale.end());
    return stale;
}

int create_aside_file(const std::string& final_name, std::string* aside, int* fd) {
    for (int attempt = 0; attempt < ASIDE_ATTEMPTS; ++attempt) {
        const std::string name = aside_name(final_name, attempt);
        // O_EXCL makes creation fail with EEXIST when anything holds the name, even a dangling
        // link, so an existing entry is never opened.
        const int opened = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (opened >= 0) {
            *aside = name;
            *fd = opened;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int create_aside_folder(const std::string& final_name, std::string* aside) {
    for (int attempt = 0; attempt < ASIDE_ATTEMPTS; ++attempt) {
        const std::string name = aside_name(final_name, attempt);
        if (mkdir(name.c_str(), 0777) == 0) {
            *aside = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// Returns 0 or an errno value. After success the aside name holds the entry that stood at
// final_name, or nothing if there was none.
int swap_folder_in(const std::string& aside, const std::string& final_name) {
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, final_name.c_str(), RENAME_EXCHANGE) == 0) return 0;
    if (errno == ENOENT) {
        // Nothing stood there: a plain rename, which keeps a folder that
        // appeared meanwhile and is not empty.
        if (rename(aside.c_str(), final_name.c_str()) == 0) return 0;
        return errno;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system that cannot exchange: the old entry steps aside first,
    // leaving a moment without one.
    std::string old;
    for (int attempt = 0;; ++attempt) {
        old = aside_name(final_name + ".old", attempt);
        struct stat status {};
        if (lstat(old.c_str(), &status) != 0) break;
        if (attempt == ASIDE_ATTEMPTS) return EEXIST;
    }
    if (rename(final_name.c_str(), old.c_str()) != 0) return errno;
    if (rename(aside.c_str(), final_name.c_str()) != 0) {
        // Kept before the restoring rename, which may overwrite errno.
        const int error = errno;
        rename(old.c_str(), final_name.c_str());
        return error;
    }
    // Leaves the old entry under the aside name, as an exchange would. If this fails, the new
    // folder is already in place.
    if (rename(old.c_str(), aside.c_str()) != 0) return errno;
    return 0;
}

// Returns 0 or the first error met; a path that does not exist counts as removed. lstat makes a
// link go itself, not its target.
int remove_entry(const std::string& path, unsigned threads) {
    struct stat status {};
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(status.st_mode)) return unlink(path.c_str()) == 0 ? 0 : errno;

    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno;
    std::vector<std::string> names;
    // closedir closes the descriptor it was given, so it gets a duplicate; the original serves
    // unlinkat below. All names are read before any removal, so the listing is not disturbed.
    if (DIR* dir = fdopendir(dup(folder))) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::atomic<std::size_t> next{0};
    std::atomic<int> first_error{0};
    auto work = [&] {
        for (;;) {
            // Each index is handed out once, so no two threads take the same name.
            const std::size_t k = next.fetch_add(1);
            if (k >= names.size()) return;
            // With flags 0 unlinkat refuses folders, which then fall through to remove_all.
            if (unlinkat(folder, names[k].c_str(), 0) == 0 || errno == ENOENT) continue;
            // A folder inside: removed with everything in it, links not
            // followed.
            std::error_code error;
            std::filesystem::remove_all(path + "/" + names[k], error);
            if (error) {
                int expected = 0;
                first_error.compare_exchange_strong(expected, error.value());
            }
        }
    };
    // The calling thread is one of the count, so count - 1 are started: 4 for 1000 names and
    // threads = 5, none for 999 names.
    const unsigned count = names.size() < 1000 ? 1 : std::max(1u, threads);
    std::vector<std::thread> pool;
    // Threads the system cannot give are done without.
    for (unsigned t = 1; t < count; ++t) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            break;
        }
    }
    work();
    for (std::thread& t : pool) t.join();
    close(folder);
    // An entry that could not be removed also makes rmdir fail, so the earlier error is reported
    // in preference.
    if (rmdir(path.c_str()) != 0 && first_error == 0) return errno;
    return first_error;
}

void catch_stop_signals(CaughtSignals* saved) {
    received_signal = 0;
    struct sigaction action {};
    action.sa_handler = note_signal;
    sigemptyset(&action.sa_mask);
    // Interrupted system calls that can be restarted carry on, so a stop shows only when
    // stop_signal is asked.
    action.sa_flags = SA_RESTART;
    for (int k = 0; k < 2; ++k) {
        saved->caught[k] = false;
        if (sigaction(STOP_SIGNALS[k], nullptr, &saved->previous[k]) != 0) continue;
        // A signal ignored from the start, as under nohup, stays ignored.
        if (saved->previous[k].sa_handler == SIG_IGN) continue;
        saved->caught[k] = sigaction(STOP_SIGNALS[k], &action, nullptr) == 0;
    }
}

// Needs a record filled by catch_stop_signals. Only handlers that were replaced are put back, and
// clearing the marks makes a second call do nothing.
void release_stop_signals(CaughtSignals* saved) {
    for (int k = 0; k < 2; ++k) {
        if (saved->caught[k]) sigaction(STOP_SIGNALS[k], &saved->previous[k], nullptr);
        saved->caught[k] = false;
    }
}

// Gives 0 until a signal arrives, then the number of the latest one.
int stop_signal() { return received_signal; }

}  // namespace convertor
