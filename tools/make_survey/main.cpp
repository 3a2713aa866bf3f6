// make_survey: writes a complete synthetic survey in the system's file formats,
// the same files for a seed on every machine and with any number of threads.
//
//   make_survey [-n COUNT] [-s SEED] [-o FOLDER] [-j THREADS] [-r RADIUS_M] [--pads DIR]
//               [--rate-scale F] [--drift D] [--gps-jitter M] [--cs-spot CPS[:RADIUS_M]]
//
// The folder receives det1/ and det2/ (one spectrum file per measurement and
// detector, with its position line), conv_config.txt, the method file
// survey.mtd with its spectra in calib/ (background of the standards, the K,
// U and Th standards, local background), dose.txt, and truth.csv with the
// true ground, gain, position and terrestrial dose rate of every measurement.
// With --pads DIR it also writes the standards as a set of calibration pads:
// their spectra and PADS.csv with each pad's contents, for method-build.
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "dose/dose.h"
#include "platform/interrupts.h"
#include "platform/workers.h"
#include "survey/files.h"
#include "survey/layout.h"
#include "survey/math.h"
#include "survey/physics.h"

namespace survey {
namespace {

constexpr std::size_t DEFAULT_POINTS = 300;
constexpr std::size_t MAX_POINTS = 10000000;
constexpr unsigned MAX_THREADS = 256;
constexpr uint64_t MAX_RADIUS_M = 1000000;
const char* const METHOD_FILE = "survey.mtd";

// Dead time per counted pulse: the real time of a spectrum exceeds its live
// time by this much for every count.
constexpr uint64_t DEAD_US_PER_COUNT = 4;

constexpr uint64_t STREAM_DET1 = 2;
constexpr uint64_t STREAM_DET2 = 3;
constexpr uint64_t STREAM_CALIBRATION = 4;
constexpr uint64_t STREAM_GPS = 6;

// What a detector sees besides the ground. Over the survey area: 10 % more
// cosmic radiation than at the calibration site and radon daughters worth
// 8 counts per second; at the calibration site 3 counts per second of radon.
constexpr double SURVEY_COSMIC = 1.1, SURVEY_RADON = 8.0;
constexpr double SITE_COSMIC = 1.0, SITE_RADON = 3.0;

// The calibration standards: content of K (%), eU and eTh (ppm) of each pad.
// Every pad holds some of the other two elements, as real pads do.
constexpr double STANDARD_CONTENT[GROUND_COMPONENTS][GROUND_COMPONENTS] = {
    {6.0, 1.0, 2.5},   // K pad
    {1.2, 40.0, 3.0},  // U pad
    {1.2, 2.0, 80.0},  // Th pad
};
constexpr double STANDARD_SECONDS = 3600.0;    // per detector; both detectors summed
constexpr double BACKGROUND_SECONDS = 7200.0;  // background of the standards, per detector
constexpr double LOCAL_BG_SECONDS = 3600.0;    // local background (over water), per detector

// Regions of interest (first and last channel, at 3 keV per channel) of each
// component; the first region of each gives its count-rate column.
struct Region {
    int first, last;
};
const std::vector<Region> COMPONENT_REGIONS[GROUND_COMPONENTS] = {
    {{456, 523}},                                           // K-40 1461 keV
    {{553, 620}, {360, 385}, {715, 753}, {90, 125}},        // Bi-214 1764, 1120, 2204; Pb-214 295, 352
    {{803, 936}, {290, 335}, {185, 210}},                   // Tl-208 2614; Ac-228 911, 969; Tl-208 583
};
const char* const COMPONENT_NAME[GROUND_COMPONENTS] = {"K", "U", "Th"};
const char* const COMPONENT_UNIT[GROUND_COMPONENTS] = {"%", "ppm", "ppm"};
const double DETECTION_LIMIT[GROUND_COMPONENTS] = {0.2, 0.5, 1.0};
const double ACTIVITY_LIMIT[GROUND_COMPONENTS] = {5.0, 20.0, 50.0};

// Terrestrial air kerma rate per unit concentration, nGy/h (1 % K, 1 ppm eU,
// 1 ppm eTh); the dose factor makes the dose column agree with it over an
// average ground.
const double DOSE_PER_UNIT[GROUND_COMPONENTS] = {13.08, 5.43, 2.69};
const double AVERAGE_GROUND[GROUND_COMPONENTS] = {2.0, 2.5, 10.0};

struct Options {
    std::size_t points = DEFAULT_POINTS;
    uint64_t seed = 1;
    std::string folder = "survey";
    unsigned threads = 0;  // 0: as many as the machine has, at most 8
    // Summation radius written into conv_config.txt, metres; 0 sums no
    // neighbours, so every point is one measurement.
    uint64_t radius_m = static_cast<uint64_t>(SUM_RADIUS_M);
    // Every count rate (survey, standards, backgrounds) times this: a smaller
    // detector. 0.44 gives some 650 counts in a one-second measurement of
    // both detectors over an average ground.
    double rate_scale = 1.0;
    // Amplitude of a slow drift of the gain along the route, beside the
    // warming up every survey has (0.03: up to 3 % either way).
    double drift = 0.0;
    // Standard deviation in metres of the error of the written positions
    // (east, north; 1.5 times it in height); the truth keeps the true ones.
    double gps_jitter_m = 0.0;
    // A disc of Cs-137, which the method does not know: counts per second of
    // one detector inside it, and its radius.
    double cs_cps = 0.0;
    double cs_radius_m = 75.0;
    // --live RATE: the measurements arrive in det1/ and det2/ at RATE per
    // second, as a logger in the vehicle writes them; 0: all at once.
    uint64_t live_rate = 0;
    std::string pads;  // also the pad set into this new or empty folder
};

// Where the measurements are generated first when they arrive live: a hidden
// folder of the survey, which no program of the chain reads.
const char* const LIVE_SOURCE = "/.live-source";

void usage(std::FILE* to) {
    std::fprintf(to,
                 "usage: make_survey [-n COUNT] [-s SEED] [-o FOLDER] [-j THREADS] [-r RADIUS_M] [--live RATE]\n"
                 "                   [--pads DIR]\n"
                 "  -n COUNT    measurements to generate (default %zu, at most %zu)\n"
                 "  -s SEED     seed of the random counts (default 1)\n"
                 "  -o FOLDER   new or empty folder to write the survey into (default survey)\n"
                 "  -j THREADS  threads to use (default: the CPUs this process may use, at most\n"
                 "              8; never more than those CPUs); the files do not depend on it\n"
                 "  -r RADIUS_M summation radius of the convertor in whole metres (default %.0f;\n"
                 "              0: every point is one measurement)\n"
                 "  --rate-scale F  every count rate times F, 0.01 to 10 (default 1; 0.44: some\n"
                 "              650 counts in a one-second measurement of both detectors)\n"
                 "  --drift D   a slow gain drift along the route of up to D either way, 0 to 0.2\n"
                 "  --gps-jitter M  error of the written positions, sd in metres, 0 to 1000\n"
                 "  --cs-spot CPS[:RADIUS_M]  a disc of Cs-137 (default radius 75 m) adding CPS\n"
                 "              counts per second to each detector; truth.csv gains Cs137_cps\n"
                 "  --live RATE write the measurements into det1/ and det2/ in real time, RATE a\n"
                 "              second, as a logger does (det1 files written in place, det2 files\n"
                 "              renamed into place); the other files come first\n"
                 "  --pads DIR  also write the standards as calibration pads into the new or empty\n"
                 "              folder DIR: their spectra and PADS.csv (spectrum,K,U,Th) with the\n"
                 "              background pad background.spc and the local background local_bg.spc\n",
                 DEFAULT_POINTS, MAX_POINTS, SUM_RADIUS_M);
}

bool parse_unsigned(const char* text, uint64_t* out) {
    if (text == nullptr || *text < '0' || *text > '9') return false;
    uint64_t v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return false;
        const uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    *out = v;
    return true;
}

// A real number within [low, high]: the whole text must be the number.
bool parse_real(const char* text, double low, double high, double* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= low && v <= high)) return false;
    *out = v;
    return true;
}

// The long options with a real value; 0 when `arg` is none of them, 1 when
// taken, 2 on a bad value.
int parse_real_option(const std::string& arg, const char* value, Options* options) {
    struct Real {
        const char* name;
        double low, high;
        double* target;
    };
    const Real reals[] = {
        {"--rate-scale", 0.01, 10.0, &options->rate_scale},
        {"--drift", 0.0, 0.2, &options->drift},
        {"--gps-jitter", 0.0, 1000.0, &options->gps_jitter_m},
    };
    for (const Real& r : reals) {
        if (arg != r.name) continue;
        if (!parse_real(value, r.low, r.high, r.target)) {
            std::fprintf(stderr, "make_survey: option %s: '%s': give a number from %g to %g\n", r.name, value, r.low,
                         r.high);
            return 2;
        }
        return 1;
    }
    if (arg != "--cs-spot") return 0;
    const std::string text = value;
    const std::size_t colon = text.find(':');
    const std::string rate = text.substr(0, colon);
    if (!parse_real(rate.c_str(), 0.0, 100000.0, &options->cs_cps) ||
        (colon != std::string::npos &&
         !parse_real(text.c_str() + colon + 1, 1.0, 100000.0, &options->cs_radius_m))) {
        std::fprintf(stderr,
                     "make_survey: option --cs-spot: '%s': give CPS (0 to 100000) or CPS:RADIUS_M (1 to 100000 m)\n",
                     value);
        return 2;
    }
    return 1;
}

// Returns 0 to go on, 1 after --help, 2 on a bad command line.
int parse_options(int argc, char** argv, Options* options) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            usage(stdout);
            return 1;
        }
        const bool known = arg == "-n" || arg == "-s" || arg == "-o" || arg == "-j" || arg == "-r" ||
                           arg == "--live" || arg == "--pads" || arg == "--rate-scale" || arg == "--drift" ||
                           arg == "--gps-jitter" || arg == "--cs-spot";
        if (!known) {
            std::fprintf(stderr, "make_survey: unknown option '%s'\n", arg.c_str());
            usage(stderr);
            return 2;
        }
        if (i + 1 >= argc) {
            std::fprintf(stderr, "make_survey: option %s needs a value\n", arg.c_str());
            return 2;
        }
        const char* value = argv[++i];
        uint64_t number = 0;
        if (const int real = parse_real_option(arg, value, options); real != 0) {
            if (real == 2) return 2;
        } else if (arg == "-o" || arg == "--pads") {
            if (*value == '\0') {
                std::fprintf(stderr, "make_survey: option %s needs a folder name\n", arg.c_str());
                return 2;
            }
            (arg == "-o" ? options->folder : options->pads) = value;
        } else if (!parse_unsigned(value, &number)) {
            std::fprintf(stderr, "make_survey: option %s: '%s' is not a whole number below 2^64\n", arg.c_str(),
                         value);
            return 2;
        } else if (arg == "-n") {
            if (number < 1 || number > MAX_POINTS) {
                std::fprintf(stderr, "make_survey: option -n: %s measurements: give 1 to %zu\n", value,
                             MAX_POINTS);
                return 2;
            }
            options->points = static_cast<std::size_t>(number);
        } else if (arg == "-s") {
            options->seed = number;
        } else if (arg == "-r") {
            if (number > MAX_RADIUS_M) {
                std::fprintf(stderr, "make_survey: option -r: %s m: give 0 to %llu\n", value,
                             static_cast<unsigned long long>(MAX_RADIUS_M));
                return 2;
            }
            options->radius_m = number;
        } else if (arg == "--live") {
            if (number < 1 || number > 100000) {
                std::fprintf(stderr, "make_survey: option --live: %s a second: give 1 to 100000\n", value);
                return 2;
            }
            options->live_rate = number;
        } else {
            if (number < 1 || number > MAX_THREADS) {
                std::fprintf(stderr, "make_survey: option -j: %s threads: give 1 to %u\n", value, MAX_THREADS);
                return 2;
            }
            options->threads = static_cast<unsigned>(number);
        }
    }
    return 0;
}

// The folder must be new or empty: files of an earlier, larger survey left in
// det1/ or det2/ would silently join this one.
bool prepare_folder(const std::string& folder, std::initializer_list<const char*> subfolders) {
    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::file_status status = fs::status(folder, ec);
    if (fs::exists(status)) {
        if (!fs::is_directory(status)) {
            std::fprintf(stderr, "make_survey: %s: exists and is not a folder\n", folder.c_str());
            return false;
        }
        if (!fs::is_empty(folder, ec) || ec) {
            std::fprintf(stderr, "make_survey: %s: folder is not empty; give a new or empty folder\n",
                         folder.c_str());
            return false;
        }
    }
    // The folders above it; the survey's own (made with no subfolders here)
    // comes whole at the end.
    const fs::path parent = fs::absolute(fs::path(folder), ec).lexically_normal().parent_path();
    if (!ec) fs::create_directories(parent, ec);
    if (ec) {
        std::fprintf(stderr, "make_survey: %s: cannot create the folders above it: %s\n", folder.c_str(),
                     ec.message().c_str());
        return false;
    }
    for (const char* sub : subfolders) {
        const std::string path = folder + sub;
        fs::create_directories(path, ec);
        if (ec) {
            std::fprintf(stderr, "make_survey: %s: cannot create folder: %s\n", path.c_str(),
                         ec.message().c_str());
            return false;
        }
    }
    return true;
}

// The survey is made in a hidden folder beside its place and renamed into
// place when complete, so that a folder named FOLDER holds a whole survey;
// a failed or interrupted run removes what it made.
struct Making {
    std::string aside;  // where the files go meanwhile
    std::string place;  // the folder the user named
    std::mutex said;
    bool failed = false;
};
Making making;

// Writes a file of the survey; the first failure is told once, naming the
// file at its place. After an interrupt nothing more is written.
bool write_survey_file(const std::string& path, const std::string& content) {
    std::string problem;
    if (platform::interrupt_signal() == 0 && write_plain_file(path, content, &problem)) return true;
    const std::lock_guard<std::mutex> lock(making.said);
    if (!making.failed && platform::interrupt_signal() == 0) {
        const std::string shown =
            path.rfind(making.aside, 0) == 0 ? making.place + path.substr(making.aside.size()) : path;
        std::fprintf(stderr, "make_survey: %s: %s; no survey is left in %s\n", shown.c_str(), problem.c_str(),
                     making.place.c_str());
    }
    making.failed = true;
    return false;
}

// Makes the hidden folder beside `folder` with det1/, det2/ and calib/.
bool make_aside(const std::string& folder) {
    namespace fs = std::filesystem;
    fs::path place(folder);
    if (!place.has_filename()) place = place.parent_path();  // "survey/"
    if (place.filename() == "." || place.filename() == "..") {
        std::error_code ignored;
        place = fs::absolute(place, ignored).lexically_normal();
        if (!place.has_filename()) place = place.parent_path();
    }
    const fs::path parent = place.has_parent_path() ? place.parent_path() : fs::path(".");
    const std::string name = place.filename().string();
    std::string pattern =
        (parent / ("." + name.substr(0, 200) + ".part-" + std::to_string(static_cast<long>(getpid())) + "-XXXXXX"))
            .string();
    if (mkdtemp(pattern.data()) == nullptr) {
        std::fprintf(stderr, "make_survey: %s: cannot create a folder beside it: %s\n", folder.c_str(),
                     std::strerror(errno));
        return false;
    }
    making.aside = pattern;
    making.place = place.string();
    // mkdtemp's folder is its owner's only: it takes the mode a new folder
    // gets, or that of the empty folder it replaces.
    const mode_t mask = umask(0);
    umask(mask);
    struct stat standing {};
    chmod(pattern.c_str(), stat(place.c_str(), &standing) == 0 ? standing.st_mode & 07777 : 0777 & ~mask);
    for (const char* sub : {"/det1", "/det2", "/calib"}) {
        std::error_code made;
        fs::create_directory(making.aside + sub, made);
        if (made) {
            std::fprintf(stderr, "make_survey: %s: cannot create folder: %s\n", (making.place + sub).c_str(),
                         made.message().c_str());
            fs::remove_all(making.aside, made);
            return false;
        }
    }
    return true;
}

std::string format(const char* fmt, double value) {
    char text[64];
    std::snprintf(text, sizeof text, fmt, value);
    return text;
}

// How much of each source a detector sees: ground concentrations, then the
// cosmic and the radon amounts.
struct Exposure {
    double amount[SOURCE_COUNT];
};

Exposure exposure(const double ground[GROUND_COMPONENTS], double cosmic, double radon) {
    Exposure e{};
    for (int j = 0; j < GROUND_COMPONENTS; ++j) e.amount[j] = ground[j];
    e.amount[SRC_COSMIC] = cosmic;
    e.amount[SRC_RADON] = radon;
    return e;
}

// One detector counting `seconds` at `stretch`: adds its counts to `channel`
// and returns them.
uint64_t count_detector(const DetectorModel& model, const Exposure& e, double seconds, double stretch, Rng* rng,
                        uint32_t* channel) {
    uint64_t counted = 0;
    for (int s = 0; s < SOURCE_COUNT; ++s) {
        if (e.amount[s] <= 0.0) continue;
        const uint64_t events = poisson(rng, e.amount[s] * model.source[s].rate * seconds);
        add_events(model, s, events, stretch, rng, channel);
        counted += events;
    }
    return counted;
}

// A spectrum of both detectors counting `seconds` each at the calibration
// gain, as the standards, their background and the local background are
// measured; its times are the sums of the two detectors' times.
std::string calibration_spectrum(const DetectorModel& model, const Exposure& e, double seconds, Rng* rng) {
    uint32_t channel[CHANNELS] = {};
    const uint64_t live_us = static_cast<uint64_t>(seconds) * 1000000;
    uint64_t real_us = 0;
    for (int detector = 0; detector < 2; ++detector) {
        const double stretch = detector == 0 ? 1.0 - DETECTOR_GAIN_SPLIT : 1.0 + DETECTOR_GAIN_SPLIT;
        const uint64_t counted = count_detector(model, e, seconds, stretch, rng, channel);
        real_us += live_us + counted * DEAD_US_PER_COUNT;
    }
    std::string text;
    append_spectrum(&text, 2 * live_us, real_us, channel, nullptr);
    return text;
}

bool write_calibration(const DetectorModel& model, const std::string& folder, uint64_t seed,
                       const std::string& pads) {
    const double none[GROUND_COMPONENTS] = {0.0, 0.0, 0.0};
    struct Item {
        const char* file;
        Exposure exposure;
        double seconds;
    };
    const Item items[] = {
        {"calib/background.spc", exposure(none, SITE_COSMIC, SITE_RADON), BACKGROUND_SECONDS},
        {"calib/std_K.spc", exposure(STANDARD_CONTENT[0], SITE_COSMIC, SITE_RADON), STANDARD_SECONDS},
        {"calib/std_U.spc", exposure(STANDARD_CONTENT[1], SITE_COSMIC, SITE_RADON), STANDARD_SECONDS},
        {"calib/std_Th.spc", exposure(STANDARD_CONTENT[2], SITE_COSMIC, SITE_RADON), STANDARD_SECONDS},
        {"calib/local_bg.spc", exposure(none, SURVEY_COSMIC, SURVEY_RADON), LOCAL_BG_SECONDS},
    };
    uint64_t index = 0;
    for (const Item& item : items) {
        Rng rng(seed, STREAM_CALIBRATION, index++);
        const std::string text = calibration_spectrum(model, item.exposure, item.seconds, &rng);
        if (!write_survey_file(folder + "/" + item.file, text)) return false;
        // The same spectra as pads, named without their folder.
        if (!pads.empty() && !write_survey_file(pads + "/" + std::string(item.file).substr(6), text)) return false;
    }
    if (pads.empty()) return true;
    std::string table = "spectrum";
    for (const char* name : COMPONENT_NAME) table += std::string(",") + name;
    table += "\n";
    for (int c = 0; c < GROUND_COMPONENTS; ++c) {
        table += std::string("std_") + COMPONENT_NAME[c] + ".spc";
        for (int j = 0; j < GROUND_COMPONENTS; ++j) table += format(",%.3f", STANDARD_CONTENT[c][j]);
        table += "\n";
    }
    table += "background.spc,0,0,0\n";
    return write_survey_file(pads + "/PADS.csv", table);
}

// The method file. Its region limits are written three times the channel
// number, as the reader divides them by 3.
std::string method_text() {
    std::string t = "KUTh_survey_demo\n";
    // The label list must end where a line break follows the character after
    // the last unit: the last unit, a blank, the line break, an empty line.
    for (int j = 0; j < GROUND_COMPONENTS; ++j) t += std::string(COMPONENT_NAME[j]) + " " + COMPONENT_UNIT[j] + " ";
    t += "\n\n";
    for (int c = 0; c < 6; ++c) {
        for (int j = 0; j < 6; ++j) {
            const double v = (c < GROUND_COMPONENTS && j < GROUND_COMPONENTS) ? STANDARD_CONTENT[c][j] : 0.0;
            t += format(j == 0 ? "%.3f" : " %.3f", v);
        }
        t += "\n";
    }
    t += "0 0 0 0 0 0\n";  // no correction of the standard contents
    for (int c = 0; c < 6; ++c) {
        for (int r = 0; r < 6; ++r) {
            int first = 0, last = 0;
            if (c < GROUND_COMPONENTS && r < static_cast<int>(COMPONENT_REGIONS[c].size())) {
                first = 3 * COMPONENT_REGIONS[c][r].first;
                last = 3 * COMPONENT_REGIONS[c][r].last;
            }
            if (r > 0) t += ' ';
            t += std::to_string(first);
            t += ' ';
            t += std::to_string(last);
        }
        t += "\n";
    }
    const auto six = [&t](const double* v, const char* fmt) {
        for (int j = 0; j < 6; ++j) {
            if (j > 0) t += ' ';
            t += format(fmt, j < GROUND_COMPONENTS ? v[j] : 0.0);
        }
        t += "\n";
    };
    const double divisors[GROUND_COMPONENTS] = {1.0, 1.0, 1.0};
    six(divisors, "%.1f");
    six(DETECTION_LIMIT, "%.2f");
    six(ACTIVITY_LIMIT, "%.1f");
    t += "0 0 0\n";
    t += "1#calib/background.spc\n";
    t += "1#calib/std_K.spc\n1#calib/std_U.spc\n1#calib/std_Th.spc\n0\n0\n0\n";
    t += "1#calib/local_bg.spc\n";
    return t;
}

// dose.txt: the factor that turns the table-weighted count rate of one
// detector over an average ground into its terrestrial dose rate; no
// dead-time polynomial (the convertor's sums carry equal live and real
// times); table 0.
std::string dose_text(const DetectorModel& model, double rate_scale) {
    double weighted = 0.0;
    double dose_rate = 0.0;
    for (int j = 0; j < GROUND_COMPONENTS; ++j) {
        const std::vector<double> expected = expected_channels(model, j, 1.0);
        double s = 0.0;
        for (int c = 0; c < CHANNELS; ++c) s += expected[c] * dose::dose_factors_gy[c / 4];
        weighted += AVERAGE_GROUND[j] * s * rate_scale;
        dose_rate += AVERAGE_GROUND[j] * DOSE_PER_UNIT[j];
    }
    // The assay processor divides by the live time in thousands of seconds.
    const double factor = dose_rate / (1000.0 * weighted);
    return format("%.7g", factor) + " 0 0 0 0\n";
}

std::string measurement_name(std::size_t index, std::size_t count) {
    // Zero-padded to a common width, so that the byte order of the names is
    // the order of the route.
    std::size_t width = 6;
    for (std::size_t c = count; c >= 1000000; c /= 10) ++width;
    const std::string number = std::to_string(index + 1);
    std::string name = "s";
    name.append(width > number.size() ? width - number.size() : 0, '0');
    name += number;
    name += ".spc";
    return name;
}

// The terrestrial dose rate of a ground, nGy/h.
double ground_dose_rate(const double ground[GROUND_COMPONENTS]) {
    double rate = 0.0;
    for (int j = 0; j < GROUND_COMPONENTS; ++j) rate += ground[j] * DOSE_PER_UNIT[j];
    return rate;
}

// The Cs-137 rate of one detector at a point: the disc's rate inside it.
struct CesiumSpot {
    double x_m = 0.0, y_m = 0.0, radius_m = 0.0, cps = 0.0;
};

double cesium_at(const CesiumSpot& spot, const SurveyPoint& p) {
    const double dx = p.x_m - spot.x_m, dy = p.y_m - spot.y_m;
    return spot.cps > 0.0 && dx * dx + dy * dy <= spot.radius_m * spot.radius_m ? spot.cps : 0.0;
}

// The disc lies on the line a quarter of the way through the survey, 30 %
// along it, away from the uranium anomaly.
CesiumSpot cesium_spot(const SurveyPlan& plan, const Options& options) {
    CesiumSpot spot;
    if (options.cs_cps <= 0.0) return spot;
    const int lines = plan.points.empty() ? 1 : plan.points.back().line + 1;
    const LinePlace quarter = place_of_line((lines - 1) / 4);
    spot.x_m = quarter.x0_m + 0.3 * LINE_LENGTH_M;
    spot.y_m = quarter.y_m;
    spot.radius_m = options.cs_radius_m;
    spot.cps = options.cs_cps;
    return spot;
}

std::string truth_text(const SurveyPlan& plan, const CesiumSpot& spot) {
    const bool cesium = spot.cps > 0.0;
    std::string t = "name,latitude,longitude,altitude,line,K_pct,U_ppm,Th_ppm,gain,dose_rate_nGy_h";
    t += cesium ? ",Cs137_cps\n" : "\n";
    char row[256];
    for (std::size_t i = 0; i < plan.points.size(); ++i) {
        const SurveyPoint& p = plan.points[i];
        std::snprintf(row, sizeof row, "%s,%.8f,%.8f,%.2f,%d,%.4f,%.4f,%.4f,%.6f,%.4f",
                      measurement_name(i, plan.points.size()).c_str(), p.latitude, p.longitude, p.altitude, p.line,
                      p.ground[0], p.ground[1], p.ground[2], 1.0 / p.stretch, ground_dose_rate(p.ground));
        t += row;
        if (cesium) {
            std::snprintf(row, sizeof row, ",%.4f", cesium_at(spot, p));
            t += row;
        }
        t += '\n';
    }
    return t;
}

// The position a receiver with the given error reports at point i: the true
// one moved by a draw of the point's own stream.
Position reported_position(const SurveyPoint& p, std::size_t i, const Options& options) {
    Position position{p.latitude, p.longitude, p.altitude};
    if (options.gps_jitter_m <= 0.0) return position;
    Rng rng(options.seed, STREAM_GPS, i);
    const double east = options.gps_jitter_m * normal(&rng), north = options.gps_jitter_m * normal(&rng);
    const double up = 1.5 * options.gps_jitter_m * normal(&rng);
    // The plan's own degrees per metre, from its latitude and longitude.
    const double metres_per_degree = 69.09 * 1609.344;
    position.latitude += north / metres_per_degree;
    position.longitude += east / (metres_per_degree * det_cos(p.latitude * PI / 180.0));
    position.altitude += up;
    return position;
}

// The 1-second spectra of both detectors at every point.
bool write_measurements(const DetectorModel& model, const SurveyPlan& plan, const CesiumSpot& spot,
                        const Options& options) {
    const std::size_t count = plan.points.size();
    std::atomic<bool> failed{false};
    const std::size_t chunk = 64;
    // One chunk of measurements; a failed write stops the chunks not begun.
    auto work = [&](std::size_t c) {
        std::string text;
        text.reserve(16384);
        if (failed.load() || platform::interrupt_signal() != 0) return;
        const std::size_t begin = c * chunk;
        const std::size_t end = std::min(count, begin + chunk);
        for (std::size_t i = begin; i < end; ++i) {
            const SurveyPoint& p = plan.points[i];
            Exposure e = exposure(p.ground, SURVEY_COSMIC, SURVEY_RADON);
            e.amount[SRC_CS] = cesium_at(spot, p);
            const Position position = reported_position(p, i, options);
            const std::string name = measurement_name(i, count);
            for (int detector = 0; detector < 2; ++detector) {
                Rng rng(options.seed, detector == 0 ? STREAM_DET1 : STREAM_DET2, i);
                const double split = detector == 0 ? 1.0 - DETECTOR_GAIN_SPLIT : 1.0 + DETECTOR_GAIN_SPLIT;
                uint32_t channel[CHANNELS] = {};
                const uint64_t counted = count_detector(model, e, 1.0, p.stretch * split, &rng, channel);
                text.clear();
                append_spectrum(&text, 1000000, 1000000 + counted * DEAD_US_PER_COUNT, channel, &position);
                const std::string base = options.live_rate > 0 ? options.folder + LIVE_SOURCE : options.folder;
                const std::string path = base + (detector == 0 ? "/det1/" : "/det2/") + name;
                if (!write_survey_file(path, text)) {
                    failed.store(true);
                    return;
                }
            }
        }
    };
    // Without -j at most 8: the disk limits it beyond.
    const unsigned threads = options.threads != 0 ? platform::thread_count(options.threads)
                                                  : std::min(8u, platform::thread_count(0));
    platform::Workers workers(threads);
    if (const std::string shortfall = workers.shortfall(); !shortfall.empty())
        std::fprintf(stderr, "make_survey: threads: %s\n", shortfall.c_str());
    platform::for_each_index(workers, (count + chunk - 1) / chunk, work);
    return !failed.load();
}

// Plays the generated measurements into det1/ and det2/ at the live rate, in
// run order: the det1 file is written in place (it counts once closed), the
// det2 file aside and renamed into place.
bool play_live(const SurveyPlan& plan, const Options& options) {
    namespace fs = std::filesystem;
    const std::string source = options.folder + LIVE_SOURCE;
    const auto start = std::chrono::steady_clock::now();
    const std::size_t count = plan.points.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Ctrl-C ends the playing at the next measurement.
        if (platform::interrupt_signal() != 0) return false;
        const std::string name = measurement_name(i, count);
        std::error_code ec;
        fs::copy_file(source + "/det1/" + name, options.folder + "/det1/" + name, ec);
        if (!ec) fs::rename(source + "/det2/" + name, options.folder + "/det2/._" + name, ec);
        if (!ec) fs::rename(options.folder + "/det2/._" + name, options.folder + "/det2/" + name, ec);
        if (ec) {
            std::fprintf(stderr, "make_survey: %s: cannot be written live: %s\n", name.c_str(), ec.message().c_str());
            return false;
        }
        std::this_thread::sleep_until(start + std::chrono::microseconds((i + 1) * 1000000 / options.live_rate));
    }
    std::error_code ec;
    fs::remove_all(source, ec);
    return true;
}

// The folder a live survey's measurements are generated into first.
bool live_source(const std::string& folder, const Options& options) {
    if (options.live_rate == 0) return true;
    std::error_code ec;
    for (const char* sub : {"/det1", "/det2"}) std::filesystem::create_directories(folder + LIVE_SOURCE + sub, ec);
    if (ec) {
        std::fprintf(stderr, "make_survey: %s: cannot create folder: %s\n", (making.place + LIVE_SOURCE).c_str(),
                     ec.message().c_str());
        making.failed = true;
    }
    return !ec;
}

int run(int argc, char** argv) {
    Options options;
    const int parsed = parse_options(argc, argv, &options);
    if (parsed != 0) return parsed == 1 ? 0 : 2;
    if (!prepare_folder(options.folder, {})) return 2;
    if (!options.pads.empty() && !prepare_folder(options.pads, {""})) return 2;
    // SIGINT and SIGTERM are noted: the writing stops and the run removes
    // what it made.
    const platform::InterruptScope interrupts(platform::OnInterrupt::note);
    if (!make_aside(options.folder)) return 2;
    options.folder = making.aside;

    DetectorModel model;
    build_detector_model(&model);
    // Every count rate scales alike; the Cs-137 source is per count per
    // second already.
    for (int s = 0; s < SOURCE_COUNT; ++s)
        if (s != SRC_CS) model.source[s].rate *= options.rate_scale;
    SurveyPlan plan = make_plan(options.points, options.seed);
    add_gain_drift(&plan, options.drift, options.seed);
    const CesiumSpot spot = cesium_spot(plan, options);
    const std::string& f = options.folder;
    char config[128];
    std::snprintf(config, sizeof config, "%s %llu\n", METHOD_FILE, static_cast<unsigned long long>(options.radius_m));
    const bool ok = write_calibration(model, f, options.seed, options.pads) &&
                    write_survey_file(f + "/" + METHOD_FILE, method_text()) &&
                    write_survey_file(f + "/conv_config.txt", config) &&
                    write_survey_file(f + "/dose.txt", dose_text(model, options.rate_scale)) &&
                    write_survey_file(f + "/truth.csv", truth_text(plan, spot)) && live_source(f, options) &&
                    write_measurements(model, plan, spot, options);
    std::error_code ignored;
    if (ok && platform::interrupt_signal() == 0) {
        // Onto the empty folder that may stand there, in one step; a live
        // survey then plays its measurements into the folder in place.
        if (std::rename(making.aside.c_str(), making.place.c_str()) == 0) {
            if (options.live_rate == 0) return 0;
            options.folder = making.place;
            if (play_live(plan, options)) return 0;
            const int signal_number = platform::interrupt_signal();
            return signal_number != 0 ? platform::EXIT_INTERRUPTED + signal_number : 2;
        }
        std::fprintf(stderr, "make_survey: %s: cannot be put in place: %s; no survey is left there\n",
                     making.place.c_str(), std::strerror(errno));
    }
    std::filesystem::remove_all(making.aside, ignored);
    if (const int signal_number = platform::interrupt_signal(); signal_number != 0)
        return platform::EXIT_INTERRUPTED + signal_number;
    return 2;
}

}  // namespace
}  // namespace survey

int main(int argc, char** argv) { return survey::run(argc, argv); }
