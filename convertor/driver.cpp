/*
 * Turns the detector files in det1 and det2 into one summed spectrum per measurement, two detector
 * totals and a run list, with paths relative to the current folder. run_convertor first opens its
 * fixed outputs and reads the settings, then loads each pair of files once into a Survey, and next
 * builds the neighbour index over its positions. The index needs the finished Survey, so loading
 * and summing are separate passes. The second pass adds the neighbours of each measurement and
 * writes its sum file and run-list line. Errors in single measurements are warnings; others end
 * the run through fail, and the File owners close what is open.
 */
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "convertor/convertor.h"
#include "scan/scan.h"

namespace convertor {

namespace {

constexpr const char* CONV_CONFIG = "conv_config.txt";
constexpr const char* CONFIG = "config.txt";
constexpr const char* DET1_TOTAL = "det1_tot.spc";
constexpr const char* DET2_TOTAL = "det2_tot.spc";
constexpr const char* VERSION = "0.3";

// Output streams write through buffers of their own: a whole sum file fits
// in one, so each is written with a single call.
constexpr std::size_t FILE_BUFFER = 1 << 16;
// Run-list lines are short, so thousands of them gather here before one write.
constexpr std::size_t LIST_BUFFER = 1 << 20;

// A complete run ends with 1, not the customary 0. Callers test for it, so changing it breaks
// them.
constexpr int EXIT_COMPLETE = 1;
constexpr int EXIT_ERROR = 2;

void warn(const std::string& file, const std::string& problem) {
    std::fprintf(stderr, "Tesmoconvertor_v2: %s: %s\n", file.c_str(), problem.c_str());
}

// Returns the status so that callers can report and leave in one statement.
int fail(const std::string& file, const std::string& problem) {
    warn(file, problem);
    return EXIT_ERROR;
}

std::string reason(int error) { return std::strerror(error); }

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Opens a file for writing with the given buffer.
File create(const char* path, std::vector<char>* buffer) {
    // setvbuf must come before the first output on the stream. The stream keeps using the buffer
    // until it is closed, so the buffer must outlive the File; run_convertor declares each buffer
    // first for that reason.
    File file(std::fopen(path, "w"));
    if (file) std::setvbuf(file.get(), buffer->data(), _IOFBF, buffer->size());
    return file;
}

// Closes a written file; false when a write or the close failed.
bool finish(File* file) {
    // The error flag must be read before the close ends the stream. fclose writes out what is
    // still buffered, so a full disk may show up only there. release gives up ownership, which
    // keeps FileCloser from closing the stream a second time.
    const bool written = std::ferror(file->get()) == 0;
    const bool closed = std::fclose(file->release()) == 0;
    return written && closed;
}

bool has_space(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return scan::is_space(c); });
}

// The measurement names in det1, in byte order so that every machine gives
// the same run list. ".", ".." and names beginning with "._" are skipped;
// entries of every kind count. Returns 0, or the error that broke off the
// listing.
int list_measurements(std::vector<std::string>* names) {
    DIR* dir = opendir("det1");
    // A det1 that cannot be opened counts as an empty survey: the run goes on and writes totals of
    // zero. An error in the middle of the listing is returned instead and stops the run.
    if (dir == nullptr) {
        warn("det1", "cannot be listed (" + reason(errno) + "); no measurements");
        return 0;
    }
    int error = 0;
    for (;;) {
        // readdir returns null both at the end and on an error, and just errno tells them apart.
        // It is cleared on each pass because the work in between may have set it.
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const std::string name = entry->d_name;
        // rfind with position 0 tests the beginning of the name. Other names with a leading dot,
        // such as ".x", are kept.
        if (name == "." || name == ".." || name.rfind("._", 0) == 0) continue;
        names->push_back(name);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return error;
}

// Why a file could not be read, for the warning.
std::string unreadable(const std::string& path) {
    // Called after a read has failed, to find the reason from the path itself.
    struct stat status {};
    if (stat(path.c_str(), &status) != 0) return "cannot be read (" + reason(errno) + ")";
    if (S_ISDIR(status.st_mode)) return "is a folder";
    return "cannot be read";
}

// Reads a detector file, warning about damage. False when it cannot be read.
bool read_detector(const std::string& path, ConvertorSample* sample) {
    bool complete = true;
    // On failure the record still holds the previous measurement, so the caller must not use it.
    if (read_sample(path, sample, &complete) == 0) return false;
    if (!complete) warn(path, "short or damaged spectrum file; the values it lacks read as 0");
    return true;
}

}  // namespace

int run_convertor() {
    std::printf("Tesmoconvertor_v2 ver. C%s \n", VERSION);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::printf("Time NOW: %d-%02d-%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);

    std::vector<char> list_buffer(LIST_BUFFER);
    // Opening empties an earlier config.txt, even if the run then stops on a missing
    // conv_config.txt.
    File config = create(CONFIG, &list_buffer);
    if (!config) return fail(CONFIG, "cannot be created (" + reason(errno) + ")");

    scan::TextInput conv;
    if (!scan::load_text_file(CONV_CONFIG, &conv)) return fail(CONV_CONFIG, unreadable(CONV_CONFIG));
    std::string method;
    if (!scan::read_word(&conv, &method)) return fail(CONV_CONFIG, "holds no method file name");
    std::fprintf(config.get(), "%s\n", method.c_str());
    // The radius in metres; without one it stays 0.005 m.
    double radius = 0.005;
    // A remaining word means the radius was given but is no number, which earns a warning; with
    // nothing left the default applies silently.
    if (!scan::read_double(&conv, &radius)) {
        std::string word;
        if (scan::read_word(&conv, &word))
            warn(CONV_CONFIG, "radius \"" + word + "\" is not a number; 0.005 m is used");
    }
    // The neighbour index works in kilometres: 50 m becomes 0.05.
    radius = radius / 1000;

    std::vector<char> total_buffer1(FILE_BUFFER), total_buffer2(FILE_BUFFER);
    File total1 = create(DET1_TOTAL, &total_buffer1);
    if (!total1) return fail(DET1_TOTAL, "cannot be created (" + reason(errno) + ")");
    File total2 = create(DET2_TOTAL, &total_buffer2);
    if (!total2) return fail(DET2_TOTAL, "cannot be created (" + reason(errno) + ")");

    struct stat status {};
    // An existing folder is reused, and files in it that this run does not write stay there.
    if (stat("sum", &status) != 0 && mkdir("sum", 0777) != 0)
        return fail("sum", "folder cannot be created (" + reason(errno) + ")");

    std::vector<std::string> names;
    if (const int error = list_measurements(&names); error != 0)
        return fail("det1", "listing broke off (" + reason(error) + ")");

    // Every detector file is read once. A measurement whose det1 or det2 file
    // cannot be read is left out entirely: no sum file, no run-list line, not
    // in the totals, never a neighbour.
    Survey survey;
    auto det1 = std::make_unique<ConvertorSample>();
    auto det2 = std::make_unique<ConvertorSample>();
    // make_unique zeroes the records, and the totals rely on that as their starting value.
    auto total_det1 = std::make_unique<ConvertorSample>();
    auto total_det2 = std::make_unique<ConvertorSample>();
    auto sum = std::make_unique<ConvertorSample>();
    // Reserving for the full listing avoids copying the array as it grows: 20000 measurements take
    // about 78 MiB.
    survey.pair_channel.reserve(names.size() * SPECTRUM_CHANNELS);
    for (const std::string& name : names) {
        if (has_space(name)) {
            warn("det1/" + name, "name holds white space, which the run list cannot carry; measurement left out");
            continue;
        }
        const std::string path1 = "det1/" + name, path2 = "det2/" + name;
        if (!read_detector(path1, det1.get())) {
            warn(path1, unreadable(path1) + "; measurement left out");
            continue;
        }
        if (!read_detector(path2, det2.get())) {
            warn(path2, unreadable(path2) + "; measurement left out");
            continue;
        }
        // Adding waits until both files are read, so a measurement with an unreadable det2 file
        // leaves nothing of its det1 file in the totals.
        sum_sample(total_det1.get(), total_det1.get(), det1.get());
        sum_sample(total_det2.get(), total_det2.get(), det2.get());
        // The arrays of the Survey run in parallel, so they must grow together. Measurement i has
        // its channels from i * 1024 on, and its position is that of det1.
        survey.name.push_back(name);
        survey.longitude.push_back(det1->longitude);
        survey.latitude.push_back(det1->latitude);
        survey.altitude.push_back(det1->altitude);
        const std::size_t at = survey.pair_channel.size();
        survey.pair_channel.resize(at + SPECTRUM_CHANNELS);
        for (int k = 0; k < SPECTRUM_CHANNELS; ++k)
            survey.pair_channel[at + k] = det1->channel[k] + det2->channel[k];
    }

    NeighbourIndex index;
    // Latitude comes first here, the reverse of the order in the Survey and the run list. Both are
    // vectors of the same type, so a swap would compile.
    build_neighbour_index(survey.latitude, survey.longitude, radius, &index);

    std::vector<char> sum_buffer(FILE_BUFFER);
    const std::string separator(84, '-');
    const int n = static_cast<int>(survey.name.size());
    for (int i = 0; i < n; ++i) {
        const std::string path = "sum/" + survey.name[i];
        // The line is begun here and finished with the position after the summing, so nothing else
        // may write to config in between.
        std::fprintf(config.get(), "*%s ", path.c_str());
        File out = create(path.c_str(), &sum_buffer);
        if (!out) return fail(path, "cannot be created (" + reason(errno) + ")");

        // The copy replaces the channels left by the previous measurement. The cast makes the
        // product a size_t; as an int it would overflow from i = 2097152 on.
        std::memcpy(sum->channel, &survey.pair_channel[static_cast<std::size_t>(i) * SPECTRUM_CHANNELS],
                    sizeof sum->channel);
        sum->longitude = survey.longitude[i];
        sum->latitude = survey.latitude[i];
        sum->altitude = survey.altitude[i];
        // The measurement's own two detectors give 2000000 us. Each neighbour adds its two as
        // well, so three neighbours make 8000000 us.
        int64_t t1 = 2 * SPECTRUM_TIME, t2 = 2 * SPECTRUM_TIME;
        const int count = sum_neighbours(survey, index, i, sum.get(), &t1, &t2, stdout);

        // The return value is not needed, because a write error stays flagged on the stream and
        // finish reports it below.
        write_spectrum(out.get(), t1, t2, sum->channel);
        std::fprintf(config.get(), "%10.7f %10.7f %10.7f\n", survey.longitude[i], survey.latitude[i],
                     survey.altitude[i]);
        std::printf("%s %d\n%s\n", survey.name[i].c_str(), count, separator.c_str());
        if (!finish(&out)) return fail(path, "cannot be written (" + reason(errno) + ")");
    }

    // The totals carry one second per file added, so three measurements give 3000000 us in each.
    write_spectrum(total1.get(), total_det1->live_time, total_det1->real_time, total_det1->channel);
    write_spectrum(total2.get(), total_det2->live_time, total_det2->real_time, total_det2->channel);
    if (!finish(&total1)) return fail(DET1_TOTAL, "cannot be written (" + reason(errno) + ")");
    if (!finish(&total2)) return fail(DET2_TOTAL, "cannot be written (" + reason(errno) + ")");
    if (!finish(&config)) return fail(CONFIG, "cannot be written (" + reason(errno) + ")");
    std::fflush(stdout);
    return EXIT_COMPLETE;
}

}  // namespace convertor
