// The convertor run: reads conv_config.txt and every measurement of det1 and
// det2, sums each measurement with its neighbours into sum/, and writes the
// detector totals and the run list config.txt.
//
// Reading, summing and writing the sum files of different measurements run
// on all threads, a block of measurements at a time; the run list, the
// console lines and the messages are written in run-list order from the
// calling thread, so the outputs do not depend on the number of threads.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "convertor/convertor.h"
#include "platform/interrupts.h"
#include "platform/publish.h"
#include "platform/workers.h"
#include "scan/scan.h"
#include "scan/utf8.h"
#include "spectrum_text/spectrum_text.h"
#include "tables/conv_config.h"

namespace convertor {

namespace {

constexpr const char* CONV_CONFIG = "conv_config.txt";
constexpr const char* CONFIG = "config.txt";
constexpr const char* DET1_TOTAL = "det1_tot.spc";
constexpr const char* DET2_TOTAL = "det2_tot.spc";
constexpr const char* VERSION = "0.3";

// Measurements per block of work: small enough to spread a few thousand
// over all threads, large enough that handing blocks on costs nothing.
constexpr std::size_t BLOCK = 128;

constexpr std::size_t FILE_BUFFER = 1 << 16;
constexpr std::size_t LIST_BUFFER = 1 << 20;

constexpr int EXIT_COMPLETE = 1;
constexpr int EXIT_ERROR = 2;

std::string reason(int error) { return std::strerror(error); }

// One message line: the file and the problem, control characters of names
// from the listing shown rather than obeyed by the terminal.
std::string message(const std::string& file, const std::string& problem) {
    return "Tesmoconvertor_v2: " + scan::printable(file) + ": " + scan::printable(problem) + "\n";
}

// What a run shares between its steps.
struct Run {
    const ConvertorOptions& options;
    platform::Workers* workers;
    // Scratch records of the steps: one per item in flight.
    std::size_t slots;

    void warn(const std::string& file, const std::string& problem) const {
        const std::string line = message(file, problem);
        std::fwrite(line.data(), 1, line.size(), options.messages);
    }
    int fail(const std::string& file, const std::string& problem) const {
        warn(file, problem);
        return EXIT_ERROR;
    }
    void progress(std::size_t done, std::size_t total) const {
        if (options.progress) options.progress(done, total);
    }
};

struct FileCloser {
    void operator()(std::FILE* file) const {
        if (file != nullptr) std::fclose(file);
    }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// Closes a written file; false when a write or the close failed.
bool finish(File* file) {
    const bool written = std::ferror(file->get()) == 0;
    const bool closed = std::fclose(file->release()) == 0;
    return written && closed;
}

bool has_space(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) { return scan::is_space(c); });
}


// The run's settings from conv_config.txt.
struct RunSettings {
    std::string method;
    double radius = 0;  // km
};

// Reads conv_config.txt for a run: the messages go to the run's stream.
int read_settings(const Run& run, RunSettings* settings) {
    tables::ConvConfig conv;
    scan::LoadFailure failure;
    if (const int status = tables::read_conv_config(CONV_CONFIG, &conv, &failure); status != tables::CONV_CONFIG_OK)
        return run.fail(CONV_CONFIG, tables::conv_config_problem(status, failure));
    if (!conv.bad_radius.empty())
        run.warn(CONV_CONFIG, "radius \"" + conv.bad_radius + "\" is not a number; 0.005 m is used");
    settings->method = std::move(conv.method);
    settings->radius = conv.radius_m / 1000;
    return 0;
}

// The measurement names in det1 (list_measurements below). Returns 0, the
// error that broke off the listing, or -1 (said on stderr) when det1 cannot
// be listed and that stops the run.
int list_measurements(const Run& run, std::vector<std::string>* names) {
    std::string problem;
    const int error = convertor::list_measurements("det1", names, &problem);
    if (problem.empty()) return error;
    struct stat status {};
    const bool missing = stat("det1", &status) != 0 && errno == ENOENT;
    const std::string next = missing ? "; is this the survey folder? (-C DIR names the one with det1/ and det2/)" : "";
    // Run as it always was (no arguments), the run goes on with no
    // measurements; asked for anything, it stops before writing.
    if (run.options.missing_det1_is_error) {
        const std::string gone = "; no measurements";
        if (problem.size() >= gone.size() && problem.compare(problem.size() - gone.size(), gone.size(), gone) == 0)
            problem.replace(problem.size() - gone.size(), gone.size(), "; nothing is written");
        run.warn("det1", problem + next);
        return -1;
    }
    run.warn("det1", problem + next);
    return error;
}

// The detector totals over every measurement of the run: channels added
// modulo 2^32 in any order give the same sums.
struct Totals {
    uint32_t det1[SPECTRUM_CHANNELS] = {};
    uint32_t det2[SPECTRUM_CHANNELS] = {};
    uint64_t measurements = 0;
    // With measured times: each detector's live and real times, summed.
    uint64_t live1 = 0, real1 = 0, live2 = 0, real2 = 0;

    void add(const Totals& other) {
        for (int k = 0; k < SPECTRUM_CHANNELS; ++k) {
            det1[k] += other.det1[k];
            det2[k] += other.det2[k];
        }
        measurements += other.measurements;
        live1 += other.live1;
        real1 += other.real1;
        live2 += other.live2;
        real2 += other.real2;
    }
};

// A detector file's own time as the measured sums take it: as stated, or
// one second when the file did not state it (or stated a negative one).
int64_t measured_time(const SampleReport& report, int64_t stated) {
    return report.times_read && stated >= 0 ? stated : SPECTRUM_TIME;
}

// Detector files that state times other than one second (to the nearest
// second): each still counts as one second, and the run says so once.
struct OtherTimes {
    uint64_t files = 0;
    std::string first;  // the first such file in run-list order, with its times

    void note(const std::string& path, const SampleReport& report) {
        // to the nearest second: a little dead time either way is still one second
        const auto one_second = [](int64_t t) { return t >= SPECTRUM_TIME / 2 && t < SPECTRUM_TIME * 3 / 2; };
        if (!report.times_read || (one_second(report.live_time) && one_second(report.real_time))) return;
        if (files++ == 0)
            first = path + ": live time " + std::to_string(report.live_time) + " us, real time " +
                    std::to_string(report.real_time) + " us";
    }
    void add(const OtherTimes& other) {
        if (files == 0) first = other.first;
        files += other.files;
    }
};

// What a block of the read step gives, in listing order.
struct ReadBlock {
    std::vector<std::string> name;
    std::vector<double> latitude, longitude, altitude;
    std::vector<int64_t> live_time, real_time;  // det1 + det2, with measured times
    std::vector<uint8_t> packed;
    std::vector<std::size_t> offset;
    std::string messages;
    OtherTimes other_times;
};

// The scratch records of the read step, one per block in flight.
struct Reader {
    std::unique_ptr<ConvertorSample> det1 = std::make_unique<ConvertorSample>();
    std::unique_ptr<ConvertorSample> det2 = std::make_unique<ConvertorSample>();
    std::unique_ptr<Totals> totals = std::make_unique<Totals>();
    scan::TextInput text;
    uint32_t pair[SPECTRUM_CHANNELS];
};

// Reads a detector file into *sample; false, with a message, when it cannot
// be read.
bool read_detector(const std::string& path, Reader* reader, ConvertorSample* sample, SampleReport* report,
                   std::string* messages) {
    scan::LoadFailure failure;
    if (!scan::load_text_file(path, &reader->text, scan::SPECTRUM_FILE_LIMIT, &failure)) {
        *messages += message(path, scan::load_failure_text(failure) + "; measurement left out");
        return false;
    }
    parse_sample(&reader->text, sample, report);
    if (!report->complete)
        *messages += message(path, "short or damaged spectrum file; the values it lacks read as 0");
    return true;
}

void read_measurement(const std::string& name, bool measured_times, Reader* reader, ReadBlock* block) {
    if (has_space(name)) {
        block->messages +=
            message("det1/" + name, "name holds white space, which the run list cannot carry; measurement left out");
        return;
    }
    SampleReport report1, report2;
    const std::string path1 = "det1/" + name, path2 = "det2/" + name;
    if (!read_detector(path1, reader, reader->det1.get(), &report1, &block->messages)) return;
    if (!read_detector(path2, reader, reader->det2.get(), &report2, &block->messages)) return;
    if (!measured_times) {
        block->other_times.note(path1, report1);
        block->other_times.note(path2, report2);
    }
    const ConvertorSample& det1 = *reader->det1;
    const ConvertorSample& det2 = *reader->det2;
    Totals& totals = *reader->totals;
    if (measured_times) {
        const int64_t live1 = measured_time(report1, report1.live_time);
        const int64_t real1 = measured_time(report1, report1.real_time);
        const int64_t live2 = measured_time(report2, report2.live_time);
        const int64_t real2 = measured_time(report2, report2.real_time);
        totals.live1 += static_cast<uint64_t>(live1);
        totals.real1 += static_cast<uint64_t>(real1);
        totals.live2 += static_cast<uint64_t>(live2);
        totals.real2 += static_cast<uint64_t>(real2);
        block->live_time.push_back(static_cast<int64_t>(static_cast<uint64_t>(live1) + static_cast<uint64_t>(live2)));
        block->real_time.push_back(static_cast<int64_t>(static_cast<uint64_t>(real1) + static_cast<uint64_t>(real2)));
    }
    for (int k = 0; k < SPECTRUM_CHANNELS; ++k) {
        totals.det1[k] += det1.channel[k];
        totals.det2[k] += det2.channel[k];
        reader->pair[k] = det1.channel[k] + det2.channel[k];
    }
    ++totals.measurements;
    block->name.push_back(name);
    block->latitude.push_back(det1.latitude);
    block->longitude.push_back(det1.longitude);
    block->altitude.push_back(det1.altitude);
    block->offset.push_back(block->packed.size());
    pack_channels(reader->pair, &block->packed);
}

std::size_t blocks_of(std::size_t count) { return (count + BLOCK - 1) / BLOCK; }

// Runs work(block, slot) for every block in [0, count) on the run's threads
// (slot: the scratch record of [0, run.slots) it may use), and emit(block)
// one at a time in ascending block order; work runs only a few blocks per
// thread ahead of emission, and once emit returns false no further work
// starts.
void run_blocks(const Run& run, std::size_t count, const std::function<void(std::size_t, std::size_t)>& work,
                const std::function<bool(std::size_t)>& emit) {
    std::vector<std::size_t> block_of(run.slots);
    std::size_t next = 0;
    platform::OrderedSteps steps;
    steps.read = [&](std::size_t slot) {
        if (next >= count) return false;
        block_of[slot] = next++;
        return true;
    };
    steps.work = [&](std::size_t slot) { work(block_of[slot], slot); };
    steps.write = [&](std::size_t slot) { return emit(block_of[slot]); };
    platform::ordered_map(*run.workers, run.slots, steps);
}

// The read step: every detector file of the listed measurements is read
// once. A measurement whose det1 or det2 file cannot be read is left out
// entirely: no sum file, no run-list line, not in the totals, never a
// neighbour.
void read_survey(const Run& run, const std::vector<std::string>& names, Survey* survey, Totals* totals) {
    const std::size_t listed = names.size();
    std::vector<Reader> readers(run.slots);
    std::vector<ReadBlock> blocks(blocks_of(listed));
    OtherTimes other_times;
    auto work = [&](std::size_t b, std::size_t slot) {
        const std::size_t end = std::min(listed, (b + 1) * BLOCK);
        for (std::size_t m = b * BLOCK; m < end; ++m)
            read_measurement(names[m], run.options.measured_times, &readers[slot], &blocks[b]);
    };
    auto emit = [&](std::size_t b) {
        ReadBlock& block = blocks[b];
        std::fwrite(block.messages.data(), 1, block.messages.size(), run.options.messages);
        other_times.add(block.other_times);
        for (std::size_t k = 0; k < block.name.size(); ++k) {
            survey->name.push_back(std::move(block.name[k]));
            survey->latitude.push_back(block.latitude[k]);
            survey->longitude.push_back(block.longitude[k]);
            survey->altitude.push_back(block.altitude[k]);
        }
        survey->live_time.insert(survey->live_time.end(), block.live_time.begin(), block.live_time.end());
        survey->real_time.insert(survey->real_time.end(), block.real_time.begin(), block.real_time.end());
        block.packed.shrink_to_fit();
        survey->pair_storage.push_back(std::move(block.packed));
        const uint8_t* packed = survey->pair_storage.back().data();
        for (const std::size_t offset : block.offset) survey->pair.push_back(packed + offset);
        // exchanged, not assigned: an assigned empty string would keep its buffer
        (void)std::exchange(block, ReadBlock{});
        run.progress(std::min(listed, (b + 1) * BLOCK), 2 * listed);
        return platform::interrupt_signal() == 0;
    };
    run_blocks(run, blocks.size(), work, emit);
    for (const Reader& reader : readers) totals->add(*reader.totals);
    if (other_times.files == 1) {
        run.warn(other_times.first, "the one detector file of the run that states times other than one second; "
                                    "it counts as one second, as every detector file does");
    } else if (other_times.files > 1) {
        run.warn(other_times.first, "the first of " + std::to_string(other_times.files) +
                                        " detector files of the run that state times other than one second; "
                                        "each counts as one second, as every detector file does");
    }
}

// What a block of the sum step gives.
struct SumBlock {
    std::string console;
    std::string config;
    std::size_t long_times = 0;  // sum files whose times pass what corvane reads
    std::string first_long;
    std::string failed_path;  // a sum file that could not be written
    int error = 0;
};

// The scratch records of the sum step, one per block in flight.
struct Summer {
    uint32_t channel[SPECTRUM_CHANNELS];
    std::vector<Neighbour> found;
    std::vector<char> text = std::vector<char>(spectrum_text::BODY_MAX);
};

// Writes all of `data` to `fd`; 0 or the error.
int write_all(int fd, const char* data, std::size_t size) {
    std::size_t written = 0;
    while (written < size) {
        const ssize_t n = write(fd, data + written, size - written);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        written += static_cast<std::size_t>(n);
    }
    return 0;
}

// Writes a new file `name` in the folder `folder`; 0 or the error.
int write_new_file(int folder, const std::string& name, const char* data, std::size_t size) {
    const int fd = openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) return errno;
    int error = write_all(fd, data, size);
    if (close(fd) != 0 && error == 0) error = errno;
    return error;
}

const std::string SEPARATOR(84, '-');

void sum_measurement(const Survey& survey, const NeighbourIndex& index, int i, int sum_folder, Summer* summer,
                     SumBlock* block) {
    uint32_t* channel = summer->channel;
    std::fill(channel, channel + SPECTRUM_CHANNELS, 0u);
    add_packed(survey.pair[i], channel);
    const bool measured = !survey.live_time.empty();
    int64_t t1 = measured ? survey.live_time[i] : 2 * SPECTRUM_TIME;
    int64_t t2 = measured ? survey.real_time[i] : 2 * SPECTRUM_TIME;
    const int count = sum_neighbours(survey, index, i, channel, &t1, &t2, &block->console, &summer->found);
    // corvane reads a time of at most 2^32 - 1 microseconds.
    if (measured && (static_cast<uint64_t>(t1) > UINT32_MAX || static_cast<uint64_t>(t2) > UINT32_MAX)) {
        if (block->long_times++ == 0) block->first_long = "sum/" + survey.name[i];
    }

    const std::string path = "sum/" + survey.name[i];
    const std::size_t size = spectrum_text::format_body(t1, t2, channel, summer->text.data());
    if (const int error = write_new_file(sum_folder, survey.name[i], summer->text.data(), size); error != 0) {
        block->failed_path = path;
        block->error = error;
        return;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%10.7f %10.7f %10.7f\n", survey.longitude[i], survey.latitude[i],
                  survey.altitude[i]);
    block->config.append("*").append(path).append(" ").append(line);
    std::snprintf(line, sizeof line, " %d\n", count);
    block->console.append(survey.name[i]).append(line).append(SEPARATOR).append("\n");
}

// The sum step with its writing: per measurement the sum file, the run-list
// line and the console lines, the latter two in run-list order. Returns 0 or
// an exit status.
int sum_and_write(const Run& run, const Survey& survey, double radius, std::size_t listed, int sum_folder,
                  std::FILE* config) {
    NeighbourIndex index;
    build_neighbour_index(survey.latitude, survey.longitude, radius, &index);

    const std::size_t n = survey.name.size();
    std::vector<Summer> summers(run.slots);
    std::vector<SumBlock> blocks(blocks_of(n));
    auto work = [&](std::size_t b, std::size_t slot) {
        const std::size_t end = std::min(n, (b + 1) * BLOCK);
        for (std::size_t i = b * BLOCK; i < end && blocks[b].error == 0; ++i)
            sum_measurement(survey, index, static_cast<int>(i), sum_folder, &summers[slot], &blocks[b]);
    };
    int status = 0;
    std::size_t long_times = 0;
    std::string first_long;
    auto emit = [&](std::size_t b) {
        SumBlock& block = blocks[b];
        if (block.error != 0) {
            status = run.fail(block.failed_path, "cannot be written (" + reason(block.error) + ")");
            return false;
        }
        if (const int signal = platform::interrupt_signal(); signal != 0) {
            status = platform::EXIT_INTERRUPTED + signal;
            return false;
        }
        std::fwrite(block.config.data(), 1, block.config.size(), config);
        std::fwrite(block.console.data(), 1, block.console.size(), run.options.console);
        if (block.long_times > 0 && long_times++ == 0) first_long = block.first_long;
        if (block.long_times > 1) long_times += block.long_times - 1;
        (void)std::exchange(block, SumBlock{});
        run.progress(listed + std::min(n, (b + 1) * BLOCK), listed + n);
        return true;
    };
    run_blocks(run, blocks.size(), work, emit);
    if (status == 0 && long_times > 0)
        run.warn(first_long, (long_times == 1 ? std::string("the one sum file") :
                                                "the first of " + std::to_string(long_times) + " sum files") +
                                 " whose summed times pass 4294967295 us, which corvane reads as 4294 s; sum fewer "
                                 "or shorter spectra (a smaller radius) for a true live time");
    return status;
}

// What stands at an output's name before the run.
enum class Standing { nothing, folder, link, other };

Standing standing(const char* path) {
    struct stat status {};
    if (lstat(path, &status) != 0) return Standing::nothing;
    if (S_ISDIR(status.st_mode)) return Standing::folder;
    if (S_ISLNK(status.st_mode)) return Standing::link;
    return Standing::other;
}

// Every output is checked before any is touched: a folder where a file goes,
// or something other than a folder or a link where the sum folder goes,
// cannot be replaced. Returns 0 or an exit status.
int check_outputs(const Run& run, Standing* sum) {
    for (const char* file : {CONFIG, DET1_TOTAL, DET2_TOTAL})
        if (standing(file) == Standing::folder) return run.fail(file, "is a folder; it cannot be replaced");
    *sum = standing("sum");
    if (*sum == Standing::other) return run.fail("sum", "exists and is not a folder; it cannot be replaced");
    return 0;
}

// The entries of the sum folder of an earlier run. Those the run does not
// write again are kept in the new folder.
struct OldEntry {
    std::string name;
    bool folder;
};

int list_old_sum(const Run& run, std::vector<OldEntry>* entries) {
    DIR* dir = opendir("sum");
    if (dir == nullptr) return run.fail("sum", "cannot be listed (" + reason(errno) + ")");
    const int fd = dirfd(dir);
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) break;
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat status {};
            folder = fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode);
        }
        entries->push_back({name, folder});
    }
    const int error = errno;
    closedir(dir);
    if (error != 0) return run.fail("sum", "listing broke off (" + reason(error) + ")");
    return 0;
}

// The outputs of the run while they are written aside.
struct Aside {
    std::string config, total1, total2, sum;
    void remove(const Run& run) {
        for (std::string* path : {&config, &total1, &total2, &sum}) {
            if (!path->empty())
                if (const int error = platform::remove_entry(*path, run.workers); error != 0)
                    run.warn(*path, "written aside by this run cannot be removed (" + reason(error) +
                                        "); remove it by hand");
            path->clear();
        }
    }
};

// Writes a total into a new file aside; 0 or an exit status.
int write_total(const Run& run, const char* name, uint64_t measurements, const uint32_t* channel,
                const uint64_t* measured_live, const uint64_t* measured_real, std::string* aside) {
    int fd = -1;
    if (const int error = platform::create_aside_file(name, platform::NEW_COUNTED, aside, &fd); error != 0)
        return run.fail(name, "cannot be written aside (" + reason(error) + ")");
    // Every detector spectrum counts as one second, unless measured times are summed.
    const int64_t time = static_cast<int64_t>(measurements * static_cast<uint64_t>(SPECTRUM_TIME));
    const int64_t live = measured_live != nullptr ? static_cast<int64_t>(*measured_live) : time;
    const int64_t real = measured_real != nullptr ? static_cast<int64_t>(*measured_real) : time;
    std::vector<char> text(spectrum_text::BODY_MAX);
    const std::size_t size = spectrum_text::format_body(live, real, channel, text.data());
    int error = write_all(fd, text.data(), size);
    if (close(fd) != 0 && error == 0) error = errno;
    if (error != 0) return run.fail(name, "cannot be written (" + reason(error) + ")");
    return 0;
}

// Everything after the inputs were checked: read, sum and write aside, then
// put the outputs in place: the totals, the sum folder in one exchange, and
// the run list last. Returns the exit status; what was written aside is
// left in *aside for the caller to remove.
int convert(const Run& run, const RunSettings& settings, Standing sum_standing, std::vector<std::string> names,
            Aside* aside) {
    Survey survey;
    auto totals = std::make_unique<Totals>();
    read_survey(run, names, &survey, totals.get());
    // The survey holds the names it kept.
    const std::size_t listed = names.size();
    std::vector<std::string>().swap(names);
    if (const int signal = platform::interrupt_signal(); signal != 0) return platform::EXIT_INTERRUPTED + signal;

    // Entries of the earlier sum folder: one that the run writes must not be
    // a folder; the others are kept.
    std::vector<OldEntry> old;
    if (sum_standing == Standing::folder) {
        // The earlier folder is emptied once the new one stands: one that
        // cannot be emptied would stay behind under its hidden name.
        if (faccessat(AT_FDCWD, "sum", W_OK, AT_EACCESS) != 0)
            return run.fail("sum", "the earlier run's folder cannot be replaced: it is not writable (" + reason(errno) +
                                       "); make it writable (chmod u+w sum) or remove it, then run again");
        if (const int status = list_old_sum(run, &old); status != 0) return status;
        const std::unordered_set<std::string_view> written(survey.name.begin(), survey.name.end());
        auto kept = old.begin();
        for (OldEntry& entry : old) {
            if (written.count(entry.name) == 0) {
                if (&*kept != &entry) *kept = std::move(entry);
                ++kept;
            } else if (entry.folder) {
                return run.fail("sum/" + entry.name, "is a folder; it cannot be replaced by the sum file");
            }
        }
        old.erase(kept, old.end());
        old.shrink_to_fit();
    }

    if (const int error = platform::make_aside_folder("sum", platform::NEW_COUNTED, &aside->sum); error != 0)
        return run.fail("sum", "folder cannot be created aside (" + reason(error) + ")");
    const int sum_folder = open(aside->sum.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sum_folder < 0) return run.fail("sum", "folder cannot be opened (" + reason(errno) + ")");
    struct FolderCloser {
        int fd;
        ~FolderCloser() { close(fd); }
    } sum_closer{sum_folder};

    int config_fd = -1;
    if (const int error = platform::create_aside_file(CONFIG, platform::NEW_COUNTED, &aside->config, &config_fd);
        error != 0)
        return run.fail(CONFIG, "cannot be written aside (" + reason(error) + ")");
    // The buffer outlives the stream, which a return on any path closes.
    std::vector<char> list_buffer(LIST_BUFFER);
    File config(fdopen(config_fd, "w"));
    if (!config) {
        close(config_fd);
        return run.fail(CONFIG, "cannot be written (" + reason(errno) + ")");
    }
    std::setvbuf(config.get(), list_buffer.data(), _IOFBF, list_buffer.size());
    std::fprintf(config.get(), "%s\n", settings.method.c_str());

    // The read step's messages go out before the sum step's console lines.
    std::fflush(run.options.messages);
    if (const int status = sum_and_write(run, survey, settings.radius, listed, sum_folder, config.get());
        status != 0)
        return status;
    if (!finish(&config)) return run.fail(CONFIG, "cannot be written (" + reason(errno) + ")");
    const bool measured = run.options.measured_times;
    if (const int status = write_total(run, DET1_TOTAL, totals->measurements, totals->det1,
                                       measured ? &totals->live1 : nullptr, measured ? &totals->real1 : nullptr,
                                       &aside->total1))
        return status;
    if (const int status = write_total(run, DET2_TOTAL, totals->measurements, totals->det2,
                                       measured ? &totals->live2 : nullptr, measured ? &totals->real2 : nullptr,
                                       &aside->total2))
        return status;

    // The files of the earlier sum folder that the run does not write again
    // are linked into the new one; what cannot be linked (a folder) is moved
    // over once the new folder stands.
    int old_folder = -1;
    std::vector<std::string> to_move;
    if (!old.empty()) {
        old_folder = open("sum", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (old_folder < 0) return run.fail("sum", "cannot be opened (" + reason(errno) + ")");
        for (const OldEntry& entry : old) {
            if (entry.folder || linkat(old_folder, entry.name.c_str(), sum_folder, entry.name.c_str(), 0) != 0)
                to_move.push_back(entry.name);
        }
    }
    struct FolderCloser old_closer{old_folder};
    if (const int signal = platform::interrupt_signal(); signal != 0) return platform::EXIT_INTERRUPTED + signal;

    // Everything written aside reaches the disk before any name changes, so
    // that after a power cut each output is the old one or the new one whole.
    // One call for the whole file system: a sync of every sum file would cost
    // far more.
    if (syncfs(sum_folder) != 0) return run.fail("sum", "cannot be written to disk (" + reason(errno) + ")");
    if (const int signal = platform::interrupt_signal(); signal != 0) return platform::EXIT_INTERRUPTED + signal;

    if (rename(aside->total1.c_str(), DET1_TOTAL) != 0)
        return run.fail(DET1_TOTAL, "cannot be put in place (" + reason(errno) + ")");
    aside->total1.clear();
    if (rename(aside->total2.c_str(), DET2_TOTAL) != 0)
        return run.fail(DET2_TOTAL, "cannot be put in place (" + reason(errno) + ")");
    aside->total2.clear();
    if (const int error = platform::exchange_into_place(aside->sum, "sum", platform::NEW_COUNTED); error != 0)
        return run.fail("sum", "folder cannot be put in place (" + reason(error) + ")");
    // aside->sum now names the earlier sum folder (or nothing).
    for (const std::string& name : to_move)
        if (renameat(old_folder, name.c_str(), sum_folder, name.c_str()) != 0)
            run.warn("sum/" + name, "of the earlier run cannot be kept (" + reason(errno) + ")");
    if (rename(aside->config.c_str(), CONFIG) != 0)
        return run.fail(CONFIG, "cannot be put in place (" + reason(errno) + ")");
    aside->config.clear();
    // The new names themselves, on the disk too.
    if (const int here = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC); here >= 0) {
        if (fsync(here) != 0 && errno != EINVAL) run.warn(CONFIG, "may not be on the disk yet (" + reason(errno) + ")");
        close(here);
    }
    return EXIT_COMPLETE;
}

void print_banner(std::FILE* console) {
    std::fprintf(console, "Tesmoconvertor_v2 ver. C%s \n", VERSION);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::fprintf(console, "Time NOW: %d-%02d-%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

}  // namespace

int list_measurements(const std::string& folder, std::vector<std::string>* names, std::string* problem) {
    DIR* dir = opendir(folder.c_str());
    if (dir == nullptr) {
        *problem = "cannot be listed (" + reason(errno) + "); no measurements";
        return 0;
    }
    int error = 0;
    for (;;) {
        errno = 0;
        const dirent* entry = readdir(dir);
        if (entry == nullptr) {
            error = errno;
            break;
        }
        const char* name = entry->d_name;
        if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || std::strncmp(name, "._", 2) == 0)
            continue;
        names->emplace_back(name);
    }
    closedir(dir);
    std::sort(names->begin(), names->end());
    return error;
}

int run_convertor(const ConvertorOptions& options) {
    platform::Workers workers(platform::thread_count(options.threads));
    const Run run{options, &workers, platform::slots_for(workers)};
    print_banner(options.console);
    // Fewer threads than asked when the system starts no more: said once.
    if (const std::string shortfall = workers.shortfall(); !shortfall.empty()) run.warn("threads", shortfall);

    RunSettings settings;
    if (const int status = read_settings(run, &settings); status != 0) return status;
    Standing sum_standing = Standing::nothing;
    if (const int status = check_outputs(run, &sum_standing); status != 0) return status;
    std::vector<std::string> names;
    if (const int error = list_measurements(run, &names); error != 0) {
        if (error < 0) return EXIT_ERROR;  // said already
        return run.fail("det1", "listing broke off (" + reason(error) + ")");
    }

    // What a killed run left aside (a whole sum folder, perhaps) would stay
    // for ever under its hidden name.
    for (const std::string& name :
         platform::stale_asides("", platform::NEW_COUNTED, {"sum", "sum.old", CONFIG, DET1_TOTAL, DET2_TOTAL})) {
        if (const int error = platform::remove_entry(name, run.workers); error != 0)
            run.warn(name, "left by an interrupted run cannot be removed (" + reason(error) + ")");
        else
            run.warn(name, "left by an interrupted run; removed");
    }

    // SIGINT and SIGTERM are noted: the run stops at its next step and
    // removes what it wrote aside.
    int status = EXIT_ERROR;
    int signal = 0;
    {
        const platform::InterruptScope interrupts(platform::OnInterrupt::note);
        Aside aside;
        try {
            status = convert(run, settings, sum_standing, std::move(names), &aside);
        } catch (const std::bad_alloc&) {
            // What the run held is released by now; what it wrote aside goes.
            std::fputs("Tesmoconvertor_v2: not enough memory; the run stops and removes what it wrote aside\n",
                       options.messages);
            status = EXIT_ERROR;
        }
        // After a complete run only the earlier sum folder is left aside.
        try {
            aside.remove(run);
        } catch (const std::bad_alloc&) {
            std::fputs("Tesmoconvertor_v2: not enough memory to remove what the run wrote aside\n", options.messages);
        }
        std::fflush(options.console);
        signal = platform::interrupt_signal();
    }
    if (status == EXIT_COMPLETE && signal != 0) return platform::EXIT_INTERRUPTED + signal;
    return status;
}

}  // namespace convertor
