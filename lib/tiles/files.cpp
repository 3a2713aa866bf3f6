// Files, folders and child programs of a tiled run.
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <dirent.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "convertor/convertor.h"
#include "platform/publish.h"
#include "platform/workers.h"
#include "scan/scan.h"
#include "tiles/tiles_internal.h"

extern char** environ;

namespace tiles {

// Joins text only: "." and ".." parts inside the path stay, and links are not resolved. Merging
// compares the result with the plan's survey folder as text, so two spellings of one folder count
// as different.
std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    std::string cwd(4096, '\0');
    // ERANGE means the buffer is too short, so it is doubled; on any other error the path comes
    // back as it was given.
    while (getcwd(cwd.data(), cwd.size()) == nullptr) {
        if (errno != ERANGE) return path;
        cwd.resize(cwd.size() * 2);
    }
    // The buffer is still padded with NUL bytes, which would otherwise end up in the middle of the
    // joined path.
    cwd.resize(std::strlen(cwd.c_str()));
    if (path.empty() || path == ".") return cwd;
    return cwd + "/" + path;
}

Status make_empty_folder(const std::string& folder) {
    if (mkdir(folder.c_str(), 0777) == 0) return {};
    if (errno != EEXIST) return Status::failure(folder + ": cannot be made (" + std::strerror(errno) + ")");
    struct stat info;
    // lstat does not follow links, so a symbolic link is refused even when it leads to an empty
    // folder.
    if (lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return Status::failure(folder + ": exists and is not a folder; name a new one");
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) return Status::failure(folder + ": cannot be read (" + std::strerror(errno) + ")");
    bool empty = true;
    while (const dirent* entry = readdir(dir))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) empty = false;
    closedir(dir);
    if (!empty) return Status::failure(folder + ": is not empty; name a new or empty folder");
    return {};
}

unsigned thread_count(unsigned asked) { return platform::thread_count(asked); }

// Takes the name between "*sum/" and the first `end`: "*sum/a.spc 1 2" with a space gives "a.spc".
// Without an `end` the name is the rest of the line. `name` is left alone when the prefix is
// missing.
bool sum_entry_name(std::string_view line, char end, std::string* name) {
    if (line.compare(0, 5, "*sum/") != 0) return false;
    const std::size_t at = line.find(end);
    name->assign(line.substr(5, at == std::string_view::npos ? std::string_view::npos : at - 5));
    return true;
}

// `total` must already hold SPECTRUM_CHANNELS values, since it is indexed and not grown. A sample
// that cannot be read leaves it unchanged.
bool add_channels(const std::string& path, std::vector<uint32_t>* total) {
    auto sample = std::make_unique<convertor::ConvertorSample>();
    if (convertor::read_sample(path, sample.get()) != 1) return false;
    for (int k = 0; k < convertor::SPECTRUM_CHANNELS; ++k) (*total)[k] += sample->channel[k];
    return true;
}

// The run list's size limit holds for whatever is read here, plan and core files as well.
Status read_file(const std::string& path, std::string* text) {
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, text, scan::RUN_LIST_LIMIT, &failure))
        return Status::failure(path + ": " + scan::load_failure_text(failure));
    return {};
}

Status write_file(const std::string& path, const std::string& text, bool durable) {
    const platform::PublishStatus done = platform::publish_file(path, text, platform::PART, durable, true);
    if (done.ok()) return {};
    const char* what = done.step == platform::PublishStatus::Step::create ? ": cannot be created ("
                       : done.step == platform::PublishStatus::Step::write ? ": cannot be written ("
                                                                           : ": cannot be put in place (";
    return Status::failure(path + what + std::strerror(done.error) + ")");
}

// Returns the program's exit status, 128 plus the signal number if a signal ended it (137 for
// signal 9), or -1 with `problem` set when it could not be started or waited for. `argv` needs at
// least the program's name, which is looked up in PATH when it has no slash.
int run_program(const std::vector<std::string>& argv, const std::string& out, const std::string& err,
                std::string* problem) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // With /dev/null as its input the child reads end of file at once and cannot wait for a
    // terminal.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    std::vector<char*> args;
    // The pointers lead into the strings of `argv`, which stay in place until the spawn returns;
    // the list must end with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    const int error = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        *problem = argv[0] + ": cannot be started (" + std::strerror(error) + ")";
        return -1;
    }
    int status = 0;
    // A signal to this process can interrupt the wait, which is then taken up again; giving up
    // would leave the child running with its status uncollected.
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) {
            *problem = argv[0] + ": lost (" + std::strerror(errno) + ")";
            return -1;
        }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}

// Empty line breaks at the end are passed over, so "a\nb\n\n" gives "b". A file that cannot be
// read gives the same empty string as an empty one.
std::string last_line(const std::string& path) {
    std::string text;
    if (!read_file(path, &text).ok) return "";
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    const std::size_t at = text.rfind('\n');
    return at == std::string::npos ? text : text.substr(at + 1);
}

}  // namespace tiles
