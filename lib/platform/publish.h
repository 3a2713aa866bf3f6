// Outputs written beside their final names under a hidden name that carries
// the process, put on the disk and renamed into place when complete, so that
// a failed or interrupted run leaves what stood there before and a link
// planted at an output's name is replaced, never written through; and the
// removal of what a run killed outright (SIGKILL, a power cut) left aside.
//
// The hidden names are each program's own (its files, its README and the
// runs before it know them): the naming is a parameter.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// How an aside name is made from an output's name:
// <folder>/<hide><name><mark><process> and then either mkstemp's
// "-XXXXXX" (unique::random) or nothing, "-1", "-2", ... for the first
// name not taken (unique::counter). Names are cut to leave room for the
// rest within a file name's 255 bytes.
struct AsideNaming {
    enum class Unique { random, counter };
    const char* hide;  // "." or "._"
    const char* mark;  // ".new-" or ".part-"
    Unique unique;
};

// corvane's outputs: ".result.txt.new-<process>-XXXXXX".
inline constexpr AsideNaming NEW_RANDOM{".", ".new-", AsideNaming::Unique::random};
// The convertor's outputs: ".sum.new-<process>", ".config.txt.new-<process>-1".
inline constexpr AsideNaming NEW_COUNTED{".", ".new-", AsideNaming::Unique::counter};
// The tools' outputs: ".OUT.part-<process>-XXXXXX".
inline constexpr AsideNaming PART{".", ".part-", AsideNaming::Unique::random};
// Files inside a survey's det1/ and det2/, whose listing passes over "._":
// "._NAME.part-<process>-XXXXXX".
inline constexpr AsideNaming MEASUREMENT_PART{"._", ".part-", AsideNaming::Unique::random};

// What a publishing step failed at, with its errno.
struct PublishStatus {
    enum class Step { none, create, write, place };
    Step step = Step::none;
    int error = 0;
    bool ok() const { return error == 0; }
};

// The folder part of `path` with its slash ("" for a bare name) and the
// name, cut to the room an aside name leaves.
void split_output_path(const std::string& path, std::string* folder, std::string* base);

// The first aside name for `path`: for unique::random a template for
// mkstemp/mkdtemp (ending in "XXXXXX"), for unique::counter the name of
// attempt 0.
std::string aside_template(const std::string& path, const AsideNaming& naming);

// A file being written aside. While it is open it is registered with the
// interrupt registry (removed if an interrupt ends the process); dropping
// it unpublished removes it.
struct AsideFile {
    std::string path;   // the final name
    std::string aside;  // where it is written until it is published
    int fd = -1;
    int slot = -1;      // its entry in the interrupt registry
    int write_error = 0;  // the first failed write's errno

    AsideFile() = default;
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;
    ~AsideFile();
};

// Creates the file aside for `path` with the permissions a plain creation
// would give (0666 less the umask), not registered anywhere: 0 and the name
// and descriptor, or errno.
int create_aside_file(const std::string& path, const AsideNaming& naming, std::string* aside, int* fd);

// The same, registered with the interrupt registry. Step::create on failure.
PublishStatus open_aside(const std::string& path, const AsideNaming& naming, AsideFile* file);
// Appends `size` bytes; false on a failure, which publish reports.
bool write_aside(AsideFile* file, const char* data, std::size_t size);
// Puts it on the disk when `durable` (a file system that cannot sync is not
// a failure), closes it and renames it into place. On failure the aside file
// is removed.
PublishStatus publish(AsideFile* file, bool durable);
// Removes the aside file unpublished.
void discard(AsideFile* file);

// The whole of `content` as the file `path`, written aside and published;
// with `hold_interrupts`, SIGINT and SIGTERM wait meanwhile, so that even a
// program that catches no interrupt leaves the earlier file or the new one.
PublishStatus publish_file(const std::string& path, const std::string& content, const AsideNaming& naming,
                           bool durable, bool hold_interrupts);

// A folder made aside for `path` (mkdtemp or the counted names); its name in
// *aside. Returns 0 or errno.
int make_aside_folder(const std::string& path, const AsideNaming& naming, std::string* aside);

// Puts `aside` in place of `path` in one step where the file system can
// exchange two names: whatever stood there (a folder, a link, or nothing)
// ends up under the name `aside`. Elsewhere the old entry steps aside first
// (under `naming`'s name for "<path>.old"), leaving a moment without one.
// Returns 0 or errno.
int exchange_into_place(const std::string& aside, const std::string& path, const AsideNaming& naming);

// Removes a file, a link, or a folder with everything in it (links not
// followed); a large folder's entries are removed on the workers' threads.
// Returns 0 (also when nothing is there) or the first errno.
// Without `workers`, on the calling thread alone.
class Workers;
int remove_entry(const std::string& path, Workers* workers);

// The aside names in `folder` ("" or "." the working folder) of processes
// that are gone, for the outputs named in `outputs` (empty: any output),
// sorted; a run still going on keeps its own.
std::vector<std::string> stale_asides(const std::string& folder, const AsideNaming& naming,
                                      const std::vector<std::string>& outputs = {});

// Whether `name` is an aside name under `naming`; its output's (cut) name
// and process when it is.
bool parse_aside_name(const std::string& name, const AsideNaming& naming, std::string* output, pid_t* process);

}  // namespace platform
