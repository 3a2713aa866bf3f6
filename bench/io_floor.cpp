// The single-thread input/output floor of the convertor: reads every
// detector file of a survey once with the C library's formatted scans and
// writes one spectrum file per measurement with its formatted prints (det1
// + det2, without neighbours), as a plain single-threaded program would.
//
//   io_floor SURVEY_FOLDER OUTPUT_FOLDER
//
// OUTPUT_FOLDER must not exist; it is created and left for the caller.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

namespace {

constexpr int CHANNELS = 1024;

bool read_file(const std::string& path, uint32_t* channel) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return false;
    long long live = 0, real = 0;
    if (std::fscanf(f, "%lld%lld", &live, &real) != 2) live = real = 0;
    for (int k = 0; k < CHANNELS; ++k)
        if (std::fscanf(f, "%u", &channel[k]) != 1) channel[k] = 0;
    float trailer[4];
    if (std::fscanf(f, "%f%f%f%f", &trailer[0], &trailer[1], &trailer[2], &trailer[3]) != 4) trailer[0] = 0;
    double position[3];
    if (std::fscanf(f, "%lf%lf%lf", &position[0], &position[1], &position[2]) != 3) position[0] = 0;
    std::fclose(f);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: io_floor SURVEY_FOLDER OUTPUT_FOLDER\n");
        return 2;
    }
    const std::string survey = argv[1], output = argv[2];
    if (mkdir(output.c_str(), 0777) != 0) {
        std::perror(output.c_str());
        return 2;
    }
    DIR* dir = opendir((survey + "/det1").c_str());
    if (dir == nullptr) {
        std::perror((survey + "/det1").c_str());
        return 2;
    }
    std::vector<std::string> names;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
    closedir(dir);
    std::sort(names.begin(), names.end());

    uint32_t det1[CHANNELS], det2[CHANNELS];
    std::size_t written = 0;
    for (const std::string& name : names) {
        if (!read_file(survey + "/det1/" + name, det1) || !read_file(survey + "/det2/" + name, det2)) continue;
        std::FILE* out = std::fopen((output + "/" + name).c_str(), "w");
        if (out == nullptr) {
            std::perror(name.c_str());
            return 2;
        }
        std::fprintf(out, "%lld\n%lld\n", 2000000LL, 2000000LL);
        for (int k = 0; k < CHANNELS; ++k) std::fprintf(out, "%u\n", det1[k] + det2[k]);
        std::fprintf(out, "%f\n%f\n%f\n%f", 0.0, 0.0, 0.0, 0.0);
        if (std::fclose(out) != 0) {
            std::perror(name.c_str());
            return 2;
        }
        ++written;
    }
    std::printf("%zu measurements read, %zu files written\n", names.size(), written);
    return 0;
}
