// Outputs written beside their final names and renamed into place when
// complete, and their removal when the run is interrupted.
//
// The signal handler only reads the table of registered aside names, unlinks
// them and ends the process: both calls are async-signal-safe, and a name
// stays valid while it is registered (it is taken out before it is freed).
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "assay/assay.h"

namespace assay {

namespace {

// A run writes at most a few outputs at once (result, details, its types).
constexpr int MAX_ASIDE = 8;
// Room kept for the aside suffix within a file name's 255 bytes.
constexpr std::size_t MAX_ASIDE_BASE = 200;

std::atomic<char*> aside_names[MAX_ASIDE];

std::atomic<int> notice_fd{-1};
std::atomic<const char*> notice_text{nullptr};
std::atomic<std::size_t> notice_size{0};

extern "C" void remove_aside_and_exit(int signal_number) {
    const int fd = notice_fd.load();
    const char* text = notice_text.load();
    if (fd >= 0 && text != nullptr) {
        // One try: the process ends either way.
        if (write(fd, text, notice_size.load()) < 0) {
        }
    }
    for (std::atomic<char*>& slot : aside_names) {
        char* name = slot.load();
        if (name != nullptr) unlink(name);
    }
    _exit(EXIT_INTERRUPTED + signal_number);
}

int register_aside(const std::string& name) {
    char* copy = strdup(name.c_str());
    if (copy == nullptr) return -1;
    for (int i = 0; i < MAX_ASIDE; ++i) {
        char* expected = nullptr;
        if (aside_names[i].compare_exchange_strong(expected, copy)) return i;
    }
    std::free(copy);
    return -1;
}

void unregister_aside(int slot) {
    if (slot < 0) return;
    char* name = aside_names[slot].exchange(nullptr);
    std::free(name);
}

// The permissions a plain fopen would have given: 0666 less the umask.
mode_t created_mode() {
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// ".<base>.new-": what every aside name of `base` begins with, then
// "<process>-" and mkstemp's six characters.
std::string aside_prefix(const std::string& base) { return "." + base + ".new-"; }
constexpr std::size_t MKSTEMP_SUFFIX = 6;

// Splits a path into its folder (with the slash, or empty) and its name,
// cut to the room an aside name leaves.
void split_output_path(const std::string& path, std::string* folder, std::string* base) {
    const std::size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
    if (base->size() > MAX_ASIDE_BASE) base->resize(MAX_ASIDE_BASE);
}

struct sigaction previous_int;
struct sigaction previous_term;
std::atomic<int> cleanups{0};

}  // namespace

OutputFile::~OutputFile() { discard_output(this); }

bool open_output(const std::string& path, OutputFile* output, std::string* error) {
    discard_output(output);
    // A folder standing at the final name would refuse the rename at the end.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        *error = "is a folder";
        return false;
    }
    std::string folder, base;
    split_output_path(path, &folder, &base);
    // The process in the name lets a later run tell what a killed one left.
    std::string aside = folder + aside_prefix(base) + std::to_string(static_cast<long>(getpid())) + "-XXXXXX";
    // An interrupt between the creation and the registration would leave the
    // file behind: it waits until the name is registered.
    sigset_t interrupts, previous;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    const int fd = mkstemp(aside.data());
    const int created_errno = errno;
    if (fd >= 0) output->slot = register_aside(aside);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        *error = std::strerror(created_errno);
        return false;
    }
    if (fchmod(fd, created_mode()) != 0) {
        // The file keeps mkstemp's owner-only permissions; it is still complete.
    }
    output->file = fdopen(fd, "wb");
    output->aside = aside;
    output->path = path;
    if (output->file == nullptr) {
        *error = std::strerror(errno);
        close(fd);
        discard_output(output);
        return false;
    }
    return true;
}

std::vector<std::string> remove_stale_aside(const std::string& path) {
    std::vector<std::string> removed;
    std::string folder, base;
    split_output_path(path, &folder, &base);
    const std::string prefix = aside_prefix(base);
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return removed;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        // "<process>-XXXXXX"
        const std::string rest = name.substr(prefix.size());
        const std::size_t dash = rest.find('-');
        if (dash == 0 || dash == std::string::npos || dash > 9 || rest.size() != dash + 1 + MKSTEMP_SUFFIX ||
            rest.find_first_not_of("0123456789") != dash)
            continue;
        const pid_t process = static_cast<pid_t>(std::stol(rest.substr(0, dash)));
        if (process <= 0 || process == getpid() || kill(process, 0) == 0 || errno != ESRCH) continue;
        const std::string stale = folder + name;
        struct stat status {};
        if (lstat(stale.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (unlink(stale.c_str()) == 0) removed.push_back(stale);
    }
    closedir(dir);
    std::sort(removed.begin(), removed.end());
    return removed;
}

bool write_output(OutputFile* output, const char* data, std::size_t size) {
    if (output->file == nullptr) return false;
    return size == 0 || std::fwrite(data, 1, size, output->file) == size;
}

bool commit_output(OutputFile* output, std::string* error) {
    if (output->file == nullptr) {
        *error = "not open";
        return false;
    }
    std::FILE* file = output->file;
    output->file = nullptr;
    bool ok = std::fflush(file) == 0 && std::ferror(file) == 0;
    if (ok && fsync(fileno(file)) != 0 && errno != EINVAL && errno != EROFS) ok = false;
    if (!ok) *error = std::strerror(errno != 0 ? errno : EIO);
    if (std::fclose(file) != 0 && ok) {
        ok = false;
        *error = std::strerror(errno);
    }
    if (ok && std::rename(output->aside.c_str(), output->path.c_str()) != 0) {
        ok = false;
        *error = std::strerror(errno);
    }
    if (!ok) {
        discard_output(output);
        return false;
    }
    unregister_aside(output->slot);
    output->slot = -1;
    output->aside.clear();
    return true;
}

void discard_output(OutputFile* output) {
    if (output->file != nullptr) {
        std::fclose(output->file);
        output->file = nullptr;
    }
    if (!output->aside.empty()) {
        unlink(output->aside.c_str());
        output->aside.clear();
    }
    unregister_aside(output->slot);
    output->slot = -1;
}

void set_interrupt_notice(int fd, const char* text, std::size_t size) {
    notice_fd.store(-1);
    notice_text.store(text);
    notice_size.store(size);
    notice_fd.store(fd);
}

InterruptCleanup::InterruptCleanup() {
    if (cleanups.fetch_add(1) != 0) return;
    struct sigaction action {};
    action.sa_handler = remove_aside_and_exit;
    sigemptyset(&action.sa_mask);
    sigaddset(&action.sa_mask, SIGINT);
    sigaddset(&action.sa_mask, SIGTERM);
    sigaction(SIGINT, nullptr, &previous_int);
    sigaction(SIGTERM, nullptr, &previous_term);
    if (previous_int.sa_handler != SIG_IGN) sigaction(SIGINT, &action, nullptr);
    if (previous_term.sa_handler != SIG_IGN) sigaction(SIGTERM, &action, nullptr);
}

InterruptCleanup::~InterruptCleanup() {
    if (cleanups.fetch_sub(1) != 1) return;
    if (previous_int.sa_handler != SIG_IGN) sigaction(SIGINT, &previous_int, nullptr);
    if (previous_term.sa_handler != SIG_IGN) sigaction(SIGTERM, &previous_term, nullptr);
}

}  // namespace assay
