// The convertor against its parallel input/output floor, in one process run:
// first every detector file of a survey read once and one spectrum file per
// measurement written once (det1 + det2, no neighbour search, no sync) on all
// threads, then the sync of what that wrote (its cost apart), then the
// convertor's whole run over the same detector folders.
//
//   convertor_floor SURVEY_FOLDER [-j THREADS]
//
// The floor's output and the convertor's run folder are made in a new folder
// beside the survey and removed at the end.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convertor/convertor.h"
#include "platform/workers.h"
#include "spectrum_text/spectrum_text.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

bool write_all(const std::string& path, const char* data, std::size_t size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t done = 0; ok && done < size;) {
        const ssize_t n = write(fd, data + done, size - done);
        ok = n > 0;
        done += n > 0 ? static_cast<std::size_t>(n) : 0;
    }
    return close(fd) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: convertor_floor SURVEY_FOLDER [-j THREADS]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const std::string survey = fs::absolute(argv[1]).string();
    unsigned threads = 0;
    if (argc >= 4 && std::strcmp(argv[2], "-j") == 0) threads = static_cast<unsigned>(std::atoi(argv[3]));
    platform::Workers workers(platform::thread_count(threads));
    const std::string scratch = survey + ".floor-" + std::to_string(getpid());
    fs::create_directories(scratch + "/floor");

    std::vector<std::string> names;
    std::string problem;
    convertor::list_measurements(survey + "/det1", &names, &problem);

    // The floor: read both detector files, write their sum.
    const auto floor_start = Clock::now();
    std::vector<char> failed(names.size(), 0);
    platform::for_each_index(workers, names.size(), [&](std::size_t i) {
        auto det1 = std::make_unique<convertor::ConvertorSample>();
        auto det2 = std::make_unique<convertor::ConvertorSample>();
        if (convertor::read_sample(survey + "/det1/" + names[i], det1.get()) != 1 ||
            convertor::read_sample(survey + "/det2/" + names[i], det2.get()) != 1) {
            failed[i] = 1;
            return;
        }
        for (int k = 0; k < convertor::SPECTRUM_CHANNELS; ++k) det1->channel[k] += det2->channel[k];
        char text[spectrum_text::BODY_MAX];
        const std::size_t size = spectrum_text::format_body(2 * convertor::SPECTRUM_TIME, 2 * convertor::SPECTRUM_TIME,
                                                            det1->channel, text);
        if (!write_all(scratch + "/floor/" + names[i], text, size)) failed[i] = 1;
    });
    const double floor_s = seconds_since(floor_start);
    const auto sync_start = Clock::now();
    if (const int fd = open(scratch.c_str(), O_RDONLY | O_DIRECTORY); fd >= 0) {
        syncfs(fd);
        close(fd);
    }
    const double sync_s = seconds_since(sync_start);
    std::size_t failures = 0;
    for (const char f : failed) failures += f;

    // The convertor over the same detector folders.
    const std::string run = scratch + "/run";
    fs::create_directories(run);
    for (const char* entry : {"det1", "det2", "conv_config.txt"})
        fs::create_symlink(survey + "/" + entry, run + "/" + entry);
    const std::string previous = fs::current_path().string();
    fs::current_path(run);
    convertor::ConvertorOptions options;
    options.threads = workers.threads();
    std::FILE* null = std::fopen("/dev/null", "w");
    options.console = null;
    const auto convertor_start = Clock::now();
    const int status = convertor::run_convertor(options);
    const double convertor_s = seconds_since(convertor_start);
    std::fclose(null);
    fs::current_path(previous);
    fs::remove_all(scratch);

    std::printf("measurements            %9zu (%zu unreadable)\n", names.size(), failures);
    std::printf("threads                 %9u\n", workers.threads());
    std::printf("parallel floor          %9.3f s wall (read both detectors, write one file each, no sync)\n", floor_s);
    std::printf("sync of the floor       %9.3f s\n", sync_s);
    std::printf("convertor               %9.3f s wall (exit status %d, its one sync included)\n", convertor_s, status);
    std::printf("convertor / floor       %9.3f\n", convertor_s / floor_s);
    std::printf("(convertor - sync) / floor %6.3f\n", (convertor_s - sync_s) / floor_s);
    return status == 1 ? 0 : 1;
}
