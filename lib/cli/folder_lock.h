// The advisory lock on a run folder: the convertor, which replaces the
// folder's outputs, holds it alone; corvane and the tools that read a run
// folder share it. A run that meets a conflicting holder says so in one line
// and waits, so that no reader ever sees a sum folder half replaced.
#pragma once

#include <string>

namespace cli {

enum class FolderAccess { read, replace };

// Holds the lock while it lives.
struct FolderLock {
    int fd = -1;
    FolderLock() = default;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();
};

// Locks `folder` (no file is made: the lock is on the folder itself) for
// `access`. When another process holds a lock that conflicts, one line on
// stderr, "<program>: <shown>: <who> ...; waiting until it is done", and the
// call waits. A folder that cannot be locked at all (a file system without
// locks) is used unlocked.
void lock_run_folder(const char* program, const std::string& folder, const std::string& shown, FolderAccess access,
                     FolderLock* lock);

}  // namespace cli
