// corvane's outputs on the platform's publisher: written aside as
// ".<name>.new-<process>-XXXXXX", on the disk and renamed into place when
// complete, removed by the interrupt registry when a run is interrupted.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "assay/assay.h"

namespace assay {

bool open_output(const std::string& path, OutputFile* output, std::string* error) {
    discard_output(output);
    // A folder standing at the final name would refuse the rename at the end.
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        *error = "is a folder";
        return false;
    }
    const platform::PublishStatus opened = platform::open_aside(path, platform::NEW_RANDOM, &output->aside);
    if (!opened.ok()) {
        *error = std::strerror(opened.error);
        return false;
    }
    return true;
}

std::vector<std::string> remove_stale_aside(const std::string& path) {
    std::string folder, base;
    platform::split_output_path(path, &folder, &base);
    std::vector<std::string> removed;
    for (const std::string& name : platform::stale_asides(folder, platform::NEW_RANDOM, {base})) {
        // Only a file: what else stands under such a name is not ours.
        const std::string stale = folder + name;
        struct stat status {};
        if (lstat(stale.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (unlink(stale.c_str()) == 0) removed.push_back(stale);
    }
    return removed;
}

bool write_output(OutputFile* output, const char* data, std::size_t size) {
    return platform::write_aside(&output->aside, data, size);
}

bool commit_output(OutputFile* output, std::string* error) {
    if (output->aside.fd < 0) {
        *error = "not open";
        return false;
    }
    const platform::PublishStatus published = platform::publish(&output->aside, true);
    if (!published.ok()) *error = std::strerror(published.error);
    return published.ok();
}

void discard_output(OutputFile* output) { platform::discard(&output->aside); }

void set_interrupt_notice(int fd, const char* text, std::size_t size) { platform::set_interrupt_notice(fd, text, size); }

InterruptCleanup::InterruptCleanup() : scope_(platform::OnInterrupt::exit_at_once) {}

InterruptCleanup::~InterruptCleanup() = default;

}  // namespace assay
