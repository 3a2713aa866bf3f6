// Writing aside, publishing by renaming, and the clean-up of what dead runs
// left aside.
#include "platform/publish.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "platform/interrupts.h"
#include "platform/workers.h"

namespace platform {

namespace {

// Room kept for the hiding prefix and the suffix within 255 bytes.
constexpr std::size_t MAX_BASE = 200;
constexpr std::size_t RANDOM_SUFFIX = 6;  // mkstemp's "XXXXXX"
// Bounds the search for a free counted name: attempts 0 to 999 are tried, so "-999" is the last
// suffix, and then the creators give up with EEXIST.
constexpr int COUNTED_ATTEMPTS = 1000;
// Nine digits reach at most 999999999, which fits a 32-bit pid_t, so the conversion in
// parse_aside_name cannot overflow.
constexpr std::size_t MAX_PROCESS_DIGITS = 9;
// Below this many entries a folder is removed on one thread.
constexpr std::size_t PARALLEL_REMOVAL = 1000;

// The permissions a plain creation would have given: 0666 less the umask.
mode_t created_mode() {
    // The mask can only be read by setting it, so it is set to 0 and put back at once. A umask of
    // 022 gives 0644.
    const mode_t mask = umask(0);
    umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
}

// Looks at the half-open range [from, to). An empty range is refused as well as one too long, so
// whatever passes can be given to std::stol without an exception.
bool all_digits(const std::string& text, std::size_t from, std::size_t to) {
    if (to <= from || to - from > MAX_PROCESS_DIGITS) return false;
    for (std::size_t i = from; i < to; ++i)
        if (text[i] < '0' || text[i] > '9') return false;
    return true;
}

std::string process_text() { return std::to_string(static_cast<long>(getpid())); }

// The counted name of `attempt`: "...<mark><process>" and, past the first,
// "-<attempt>".
std::string counted_name(const std::string& path, const AsideNaming& naming, int attempt) {
    // For "out/sum" under NEW_COUNTED in process 4321, attempt 0 gives "out/.sum.new-4321" and
    // attempt 2 gives "out/.sum.new-4321-2". The folder stays in front, so the later rename does
    // not leave it.
    std::string folder, base;
    split_output_path(path, &folder, &base);
    std::string name = folder + naming.hide + base + naming.mark + process_text();
    if (attempt > 0) name.append("-").append(std::to_string(attempt));
    return name;
}

// Signal 0 sends nothing and only asks whether the process exists. EPERM means it exists under
// another user, so ESRCH alone counts as gone. Zero and negative numbers would address process
// groups and are ruled out first. If a dead run's number has been given to a new process, its file
// is kept.
bool gone(pid_t process) { return process > 0 && process != getpid() && kill(process, 0) != 0 && errno == ESRCH; }

// Returns 0 or an errno. A short write goes on from where it stopped, and one interrupted by a
// signal is tried again.
int write_all(int fd, const char* data, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n > 0)
            done += static_cast<std::size_t>(n);
        else if (n == 0)
            return EIO;  // a file that takes nothing would hold the loop for ever
        else if (errno != EINTR)
            return errno;
    }
    return 0;
}

}  // namespace

// "out/sum.txt" gives "out/" and "sum.txt". Since the slash stays with the folder, callers can
// join the parts by plain appending, for a bare name too.
void split_output_path(const std::string& path, std::string* folder, std::string* base) {
    const std::size_t slash = path.rfind('/');
    *folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
    // The cut counts bytes. Two long names that agree in their first 200 bytes get the same base,
    // and then only the random or counted ending keeps their aside names apart.
    if (base->size() > MAX_BASE) base->resize(MAX_BASE);
}

std::string aside_template(const std::string& path, const AsideNaming& naming) {
    if (naming.unique == AsideNaming::Unique::counter) return counted_name(path, naming, 0);
    std::string folder, base;
    split_output_path(path, &folder, &base);
    // The process in the name lets a later run tell what a killed one left.
    return folder + naming.hide + base + naming.mark + process_text() + "-XXXXXX";
}

int create_aside_file(const std::string& path, const AsideNaming& naming, std::string* aside, int* fd) {
    if (naming.unique == AsideNaming::Unique::random) {
        std::string name = aside_template(path, naming);
        // The X's are overwritten in place, so the string must be writable, and afterwards it
        // holds the real name.
        const int opened = mkostemp(name.data(), O_CLOEXEC);
        if (opened < 0) return errno;
        // mkstemp makes the file private; it gets the usual permissions.
        if (fchmod(opened, created_mode()) != 0) {
            // Saved first, because close and unlink may change errno.
            const int error = errno;
            close(opened);
            unlink(name.c_str());
            return error;
        }
        *aside = name;
        *fd = opened;
        return 0;
    }
    for (int attempt = 0; attempt < COUNTED_ATTEMPTS; ++attempt) {
        const std::string name = counted_name(path, naming, attempt);
        // O_EXCL makes the test and the creation one step and refuses a name held by a link, even
        // a dangling one. The kernel takes the umask off 0666 here, so no fchmod is needed.
        const int opened = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (opened >= 0) {
            *aside = name;
            *fd = opened;
            return 0;
        }
        // Only a taken name is worth another attempt; a missing folder or a full disk would fail
        // the same way each time.
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

AsideFile::~AsideFile() { discard(this); }

PublishStatus open_aside(const std::string& path, const AsideNaming& naming, AsideFile* file) {
    // An object used a second time first gives up its earlier file, whose descriptor and name
    // would otherwise be overwritten and lost.
    discard(file);
    int error = 0;
    {
        // An interrupt between the creation and the registration would leave
        // the file behind.
        const InterruptsHeld held;
        error = create_aside_file(path, naming, &file->aside, &file->fd);
        if (error == 0) file->slot = register_removal(file->aside);
    }
    if (error != 0) return {PublishStatus::Step::create, error};
    file->path = path;
    file->write_error = 0;
    return {};
}

bool write_aside(AsideFile* file, const char* data, std::size_t size) {
    if (file->fd < 0) return false;
    // After a failed write nothing more is appended, so the errno kept is that of the first
    // failure and no later piece follows a missing one.
    if (file->write_error != 0) return false;
    file->write_error = write_all(file->fd, data, size);
    return file->write_error == 0;
}

// The order matters: the content is synced and the descriptor closed before the rename, so the
// final name is not moved onto content known to be incomplete. The first error is the one
// returned.
PublishStatus publish(AsideFile* file, bool durable) {
    if (file->fd < 0) return {PublishStatus::Step::write, EBADF};
    PublishStatus status;
    if (file->write_error != 0) status = {PublishStatus::Step::write, file->write_error};
    if (status.ok() && durable && fsync(file->fd) != 0 && errno != EINVAL && errno != EROFS)
        status = {PublishStatus::Step::write, errno};
    const int fd = file->fd;
    // Cleared before the close, so that discard below cannot close the same number again after
    // another thread has been given it.
    file->fd = -1;
    // Some file systems report a delayed write error only at close, so a failure here also
    // prevents the rename.
    if (close(fd) != 0 && status.ok()) status = {PublishStatus::Step::write, errno};
    {
        // The rename and the end of the registration are one step for the
        // handler: it never removes a name already in place.
        const InterruptsHeld held;
        if (status.ok() && std::rename(file->aside.c_str(), file->path.c_str()) != 0)
            status = {PublishStatus::Step::place, errno};
        if (status.ok()) {
            // With the name cleared and the slot given up, the destructor's discard finds no file
            // to unlink.
            unregister_removal(file->slot);
            file->slot = -1;
            file->aside.clear();
        }
    }
    if (!status.ok()) discard(file);
    return status;
}

void discard(AsideFile* file) {
    // Interrupts wait until the file is unlinked and its registration ended, so the handler does
    // not run with the two half done.
    const InterruptsHeld held;
    if (file->fd >= 0) {
        close(file->fd);
        file->fd = -1;
    }
    if (!file->aside.empty()) {
        unlink(file->aside.c_str());
        file->aside.clear();
    }
    unregister_removal(file->slot);
    file->slot = -1;
}

PublishStatus publish_file(const std::string& path, const std::string& content, const AsideNaming& naming,
                           bool durable, bool hold_interrupts) {
    sigset_t interrupts, previous;
    sigemptyset(&interrupts);
    sigaddset(&interrupts, SIGINT);
    sigaddset(&interrupts, SIGTERM);
    if (hold_interrupts) pthread_sigmask(SIG_BLOCK, &interrupts, &previous);
    PublishStatus status;
    {
        // The inner scope makes the destructor finish its clean-up before the signal mask is
        // restored below.
        AsideFile file;
        status = open_aside(path, naming, &file);
        if (status.ok()) {
            // The result can be ignored, since publish returns the error recorded in the file.
            write_aside(&file, content.data(), content.size());
            status = publish(&file, durable);
        }
    }
    // Restoring the earlier mask, instead of unblocking the two signals, keeps a block the caller
    // had already set.
    if (hold_interrupts) pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return status;
}

int make_aside_folder(const std::string& path, const AsideNaming& naming, std::string* aside) {
    if (naming.unique == AsideNaming::Unique::random) {
        std::string name = aside_template(path, naming);
        // mkdtemp creates the folder with mode 0700 and that is kept, whereas the counted branch
        // gets 0777 less the umask.
        if (mkdtemp(name.data()) == nullptr) return errno;
        *aside = name;
        return 0;
    }
    for (int attempt = 0; attempt < COUNTED_ATTEMPTS; ++attempt) {
        const std::string name = counted_name(path, naming, attempt);
        if (mkdir(name.c_str(), 0777) == 0) {
            *aside = name;
            return 0;
        }
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

int exchange_into_place(const std::string& aside, const std::string& path, const AsideNaming& naming) {
    if (renameat2(AT_FDCWD, aside.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) return 0;
    // An exchange needs both names to exist. If it is `aside` that is missing, the plain rename
    // fails with ENOENT too and that is returned.
    if (errno == ENOENT) {
        // Nothing stood there: a plain rename, which keeps a folder that
        // appeared meanwhile and is not empty.
        if (rename(aside.c_str(), path.c_str()) == 0) return 0;
        return errno;
    }
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
    // A file system that cannot exchange: the old entry steps aside first,
    // leaving a moment without one.
    std::string old;
    // Looks for a name nobody holds; lstat also sees a dangling link as taken.
    for (int attempt = 0;; ++attempt) {
        old = counted_name(path + ".old", naming, attempt);
        struct stat status {};
        if (lstat(old.c_str(), &status) != 0) break;
        if (attempt == COUNTED_ATTEMPTS) return EEXIST;
    }
    if (rename(path.c_str(), old.c_str()) != 0) return errno;
    // If the new entry cannot move in, the old one is moved back, and the errno of the failed move
    // is what the caller gets.
    if (rename(aside.c_str(), path.c_str()) != 0) {
        const int error = errno;
        rename(old.c_str(), path.c_str());
        return error;
    }
    // Leaves the old entry under `aside`, as an exchange would. On a failure here the new entry is
    // already in place and the old one keeps its ".old" name.
    if (rename(old.c_str(), aside.c_str()) != 0) return errno;
    return 0;
}

int remove_entry(const std::string& path, Workers* workers) {
    struct stat status {};
    // lstat does not follow links, so a link to a folder is unlinked itself and the folder it
    // points to is untouched.
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT ? 0 : errno;
    if (!S_ISDIR(status.st_mode)) return unlink(path.c_str()) == 0 ? 0 : errno;

    const int folder = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (folder < 0) return errno;
    std::vector<std::string> names;
    // closedir also closes the descriptor the stream was given, so the stream gets a duplicate and
    // `folder` stays open for unlinkat. The names are collected first, because removing entries
    // during the reading could disturb the listing.
    if (DIR* dir = fdopendir(dup(folder))) {
        while (const dirent* entry = readdir(dir)) {
            const std::string name = entry->d_name;
            if (name != "." && name != "..") names.push_back(name);
        }
        closedir(dir);
    }
    std::atomic<int> first_error{0};
    auto remove_one = [&](std::size_t k) {
        // Without AT_REMOVEDIR this removes files and links but fails on a folder, which then goes
        // on to remove_all. An entry that has vanished meanwhile counts as removed.
        if (unlinkat(folder, names[k].c_str(), 0) == 0 || errno == ENOENT) return;
        // A folder inside: removed with everything in it, links not followed.
        std::error_code error;
        std::filesystem::remove_all(path + "/" + names[k], error);
        if (error) {
            int expected = 0;
            // Stores only while the value is still 0, so with several threads the first error to
            // arrive is kept.
            first_error.compare_exchange_strong(expected, error.value());
        }
    };
    if (workers != nullptr && names.size() >= PARALLEL_REMOVAL) {
        for_each_index(*workers, names.size(), remove_one);
    } else {
        for (std::size_t k = 0; k < names.size(); ++k) remove_one(k);
    }
    close(folder);
    // After an entry has failed, rmdir fails as well because the folder is not empty; the entry's
    // own error is then returned as the cause.
    if (rmdir(path.c_str()) != 0 && first_error == 0) return errno;
    return first_error;
}

bool parse_aside_name(const std::string& name, const AsideNaming& naming, std::string* output, pid_t* process) {
    const std::string hide = naming.hide, mark = naming.mark;
    if (name.compare(0, hide.size(), hide) != 0) return false;
    std::size_t mark_at = 0, digits_from = 0, digits_to = 0;
    if (naming.unique == AsideNaming::Unique::random) {
        // "<hide><output><mark><process>-XXXXXX"
        if (name.size() < hide.size() + 1 + mark.size() + 1 + 1 + RANDOM_SUFFIX) return false;
        // Read from the end, where the lengths are fixed. In ".sum.part-4321-Ab3dEf" (21
        // characters) digits_to is 14, the digits start at 10 and the mark at 4, which leaves
        // "sum" as the output.
        digits_to = name.size() - RANDOM_SUFFIX - 1;
        if (name[digits_to] != '-') return false;
        digits_from = digits_to;
        while (digits_from > 0 && name[digits_from - 1] >= '0' && name[digits_from - 1] <= '9') --digits_from;
        if (digits_from < mark.size()) return false;
        mark_at = digits_from - mark.size();
        if (name.compare(mark_at, mark.size(), mark) != 0) return false;
    } else {
        // "<hide><output><mark><process>" or "...<process>-<attempt>"
        mark_at = name.rfind(mark);
        if (mark_at == std::string::npos) return false;
        digits_from = mark_at + mark.size();
        const std::size_t dash = name.find('-', digits_from);
        digits_to = dash == std::string::npos ? name.size() : dash;
        // What follows the dash must be an attempt number, so a random ending such as "-Ab3dEf" is
        // refused here.
        if (dash != std::string::npos && !all_digits(name, dash + 1, name.size())) return false;
    }
    if (mark_at < hide.size() + 1 || !all_digits(name, digits_from, digits_to)) return false;
    *output = name.substr(hide.size(), mark_at - hide.size());
    *process = static_cast<pid_t>(std::stol(name.substr(digits_from, digits_to - digits_from)));
    return true;
}

std::vector<std::string> stale_asides(const std::string& folder, const AsideNaming& naming,
                                      const std::vector<std::string>& outputs) {
    std::vector<std::string> cut;
    // Cut to the same length as in split_output_path, or a long output would never equal the name
    // parsed from its aside file.
    for (const std::string& output : outputs) cut.push_back(output.substr(0, MAX_BASE));
    std::vector<std::string> stale;
    DIR* dir = opendir(folder.empty() ? "." : folder.c_str());
    if (dir == nullptr) return stale;
    while (const dirent* entry = readdir(dir)) {
        const std::string name = entry->d_name;
        std::string output;
        pid_t process = 0;
        if (!parse_aside_name(name, naming, &output, &process)) continue;
        if (!cut.empty() && std::find(cut.begin(), cut.end(), output) == cut.end()) continue;
        // Only the bare name is returned, so the caller must put the folder in front of it before
        // removing anything.
        if (gone(process)) stale.push_back(name);
    }
    closedir(dir);
    std::sort(stale.begin(), stale.end());
    return stale;
}

}  // namespace platform
