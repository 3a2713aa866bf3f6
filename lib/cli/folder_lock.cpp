/*
 * Takes an advisory flock on the folder's own descriptor, shared for reading and exclusive for
 * replacing. The descriptor passes to the FolderLock, whose destructor closes it; when locking
 * fails, its fd is left unchanged and the caller goes on.
 */
#include "cli/folder_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cli {

FolderLock::~FolderLock() {
    if (fd >= 0) close(fd);  // closing releases the lock
}

void lock_run_folder(const char* program, const std::string& folder, const std::string& shown, FolderAccess access,
                     FolderLock* lock) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;  // the run itself says what is wrong with the folder
    const int operation = access == FolderAccess::replace ? LOCK_EX : LOCK_SH;
    // Tried without blocking first, so that the message appears before the wait.
    int taken = flock(fd, operation | LOCK_NB);
    if (taken != 0 && errno == EWOULDBLOCK) {
        const char* who = access == FolderAccess::replace
                              ? "corvane or a tool is reading this run folder"
                              : "Tesmoconvertor_v2 is replacing the outputs of this run folder";
        std::fprintf(stderr, "%s: %s: %s; waiting until it is done\n", program, shown.c_str(), who);
        std::fflush(stderr);
        // A signal handler can interrupt the wait, which then starts again.
        do taken = flock(fd, operation);
        while (taken != 0 && errno == EINTR);
    }
    if (taken != 0) {
        close(fd);
        return;
    }
    lock->fd = fd;
}

}  // namespace cli
