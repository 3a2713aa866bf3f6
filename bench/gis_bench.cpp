// Times the import and export tools on one generated survey and prints the
// figures: wall time, CPU time and peak memory of spectrum-import --survey
// on an N42 2011 file holding every measurement of the survey (both
// detectors, counted zeroes, positions), and of survey-export writing
// corvane's details table in each format, and of survey-grid on it.
//
//   gis_bench [-n COUNT] [-k]
//
// The survey is generated into a fresh temporary folder, removed at the end
// unless -k keeps it.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "command_figures.h"

namespace {

namespace fs = std::filesystem;

using Figures = bench::CommandFigures;

// Runs `argv` in `dir` with stdout and stderr sent to log files there.
Figures run(const std::string& dir, const std::vector<std::string>& argv, const std::string& log) {
    return bench::run_command(dir, argv, log);
}

void report(const std::string& what, const Figures& f, double items, const char* item) {
    // Peak memory arrives in KiB and is divided by 1024 for MiB. The last figure spreads the wall
    // time over the items, so 2.5 s for 20000 measurements prints 125.0 us; with no items it
    // prints 0.0 instead of dividing by zero.
    std::printf("%-28s %8.2f s wall %8.2f s CPU %8.1f MiB peak %8.1f us per %s   exit %d\n", what.c_str(), f.seconds,
                f.cpu_seconds, f.peak_kib / 1024.0, items > 0 ? f.seconds / items * 1e6 : 0.0, item, f.exit_status);
}

std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// One detector file as counted-zeroes channel data; its times and position.
std::string channel_data(const std::string& text, unsigned long long* live, unsigned long long* real,
                         std::string* position) {
    // The text is consumed strictly in file order: two times, 1024 channels, four trailer values,
    // then latitude, longitude and altitude. A skipped or extra read would shift everything after
    // it.
    std::istringstream in(text);
    in >> *live >> *real;
    std::string words;
    int zeroes = 0;
    for (int i = 0; i < 1024; ++i) {
        unsigned long c = 0;
        in >> c;
        // A channel the text lacks leaves c at 0, so a short file still yields 1024 channels, the
        // rest counted as zeroes.
        if (c == 0) {
            ++zeroes;
            continue;
        }
        // A run of zeroes is held back until the next count ends it, then written as a 0 followed
        // by its length: channels 5 0 0 0 7 become " 5 0 3 7".
        if (zeroes > 0) words.append(" 0 ").append(std::to_string(zeroes));
        zeroes = 0;
        words.append(" ").append(std::to_string(c));
    }
    // A run that reaches the last channel has no later count to end it. Without this step the
    // decoded spectrum would have fewer than 1024 channels.
    if (zeroes > 0) words.append(" 0 ").append(std::to_string(zeroes));
    double trailer = 0, latitude = 0, longitude = 0, altitude = 0;
    // The trailer values are read just to step over them to the position.
    for (int k = 0; k < 4; ++k) in >> trailer;
    in >> latitude >> longitude >> altitude;
    // The markup takes about 200 characters and each number at most 24, so the text fits. 17
    // significant digits bring a double back exactly.
    char point[512];
    std::snprintf(point, sizeof point,
                  "<RadInstrumentState><StateVector><GeographicPoint><LatitudeValue>%.17g</LatitudeValue>"
                  "<LongitudeValue>%.17g</LongitudeValue><ElevationValue>%.17g</ElevationValue></GeographicPoint>"
                  "</StateVector></RadInstrumentState>",
                  latitude, longitude, altitude);
    *position = point;
    return words;
}

std::string duration(unsigned long long us) {
    char text[64];
    // The six-digit padding keeps the fraction's leading zeros: 1000050 us gives PT1.000050S,
    // where a plain number would give PT1.50S.
    std::snprintf(text, sizeof text, "PT%llu.%06lluS", us / 1000000, us % 1000000);
    return text;
}

// The survey's detector files as one N42 2011 file.
bool write_n42(const std::string& survey, const std::string& path, std::size_t* measurements) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(survey + "/det1")) names.push_back(e.path().filename().string());
    // A directory iterator promises no order, so sorting makes the measurement ids follow the file
    // names.
    std::sort(names.begin(), names.end());
    std::ofstream out(path, std::ios::binary);
    out << "<?xml version=\"1.0\"?>\n<RadInstrumentData xmlns=\"http://physics.nist.gov/N42/2011/N42\">\n"
        << "<RadDetectorInformation id=\"d1\"/><RadDetectorInformation id=\"d2\"/>\n";
    for (std::size_t m = 0; m < names.size(); ++m) {
        std::string spectra, position;
        unsigned long long live = 0, real = 0;
        for (const char* det : {"d1", "d2"}) {
            // The second character of the detector id picks the folder. Both passes write the same
            // live, real and position variables: live is used within its own pass, while the real
            // time and position written below are those left by the det2 pass.
            const std::string words =
                channel_data(read_all(survey + (det[1] == '1' ? "/det1/" : "/det2/") + names[m]), &live, &real, &position);
            spectra += std::string("<Spectrum radDetectorInformationReference=\"") + det + "\"><LiveTimeDuration>" +
                       duration(live) + "</LiveTimeDuration><ChannelData compressionCode=\"CountedZeroes\">" + words +
                       "</ChannelData></Spectrum>\n";
        }
        out << "<RadMeasurement id=\"m" << m + 1 << "\"><RealTimeDuration>" << duration(real)
            << "</RealTimeDuration>\n"
            << spectra << position << "</RadMeasurement>\n";
    }
    out << "</RadInstrumentData>\n";
    *measurements = names.size();
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    std::string count = "20000";
    bool keep = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A -n without a value after it falls through to the usage message. The count stays text,
        // since it is just handed on to make_survey and printed.
        if (a == "-n" && i + 1 < argc) {
            count = argv[++i];
        } else if (a == "-k") {
            keep = true;
        } else {
            std::fprintf(stderr, "usage: gis_bench [-n COUNT] [-k]\n");
            return 2;
        }
    }
    const std::string bin = BENCH_BIN_DIR;
    std::string pattern = (fs::temp_directory_path() / "gis-bench-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so pattern must be a modifiable string and holds
    // the real folder name from here on.
    if (mkdtemp(pattern.data()) == nullptr) {
        std::perror("gis_bench: temporary folder");
        return 2;
    }
    const std::string dir = pattern + "/survey";
    std::printf("survey of %s measurements\n", count.c_str());
    // Each step works on what the one before it left, and || stops at the first that fails. The
    // convertor reports a complete run with exit status 1, not 0. make_survey runs in the parent
    // folder because the survey folder is its output. On failure the temporary folder stays, with
    // the logs.
    if (run(pattern, {bin + "/make_survey", "-n", count, "-o", dir}, "make_survey").exit_status != 0 ||
        run(dir, {bin + "/Tesmoconvertor_v2"}, "convertor").exit_status != 1 ||
        run(dir, {bin + "/corvane", "--details", "details.csv"}, "corvane").exit_status != 0) {
        std::fprintf(stderr, "gis_bench: the chain failed in %s\n", pattern.c_str());
        return 2;
    }

    std::size_t measurements = 0;
    const std::string n42 = pattern + "/survey.n42";
    if (!write_n42(dir, n42, &measurements)) {
        std::fprintf(stderr, "gis_bench: %s cannot be written\n", n42.c_str());
        return 2;
    }
    std::printf("N42 file of %zu measurements, %.1f MiB\n", measurements, fs::file_size(n42) / 1048576.0);
    // From here on a failing tool does not stop the benchmark; its exit status is printed with its
    // figures.
    report("spectrum-import --survey", run(pattern, {bin + "/spectrum-import", "--survey", "imported", n42}, "import"),
           static_cast<double>(measurements), "measurement");

    std::size_t rows = 0;
    {
        std::ifstream table(dir + "/details.csv");
        std::string line;
        while (std::getline(table, line)) ++rows;
        // The header line is not a point. The test keeps an empty table at 0 rather than letting
        // the unsigned count wrap round.
        rows = rows > 0 ? rows - 1 : 0;
    }
    std::printf("details table of %zu points, %.1f MiB\n", rows, fs::file_size(dir + "/details.csv") / 1048576.0);
    // The runs differ just in the extension of the output name, which is what tells survey-export
    // the format.
    for (const char* extension : {"gpkg", "geojson", "kml", "shp", "csv"}) {
        const std::string out = pattern + "/points." + extension;
        report(std::string("survey-export ") + extension,
               run(dir, {bin + "/survey-export", "details.csv", "-o", out}, std::string("export_") + extension),
               static_cast<double>(rows), "point");
    }

    // The grids at the default cell, by each method; HOME apart, so that
    // GMT reads no configuration of the user's.
    setenv("HOME", pattern.c_str(), 1);
    for (const char* method : {"surface", "invdist", "nearest", "linear"}) {
        const std::string out = pattern + "/grids_" + method + ".tif";
        report(std::string("survey-grid ") + method,
               run(dir, {bin + "/survey-grid", "details.csv", "-o", out, "--method", method},
                   std::string("grid_") + method),
               static_cast<double>(rows), "point");
    }
    // One run makes the grids, the ternary image and the contours together, so its figures cannot
    // be added to those of the single methods.
    report("survey-grid + ternary, contours",
           run(dir, {bin + "/survey-grid", "details.csv", "-o", pattern + "/grids.tif", "--ternary",
                     pattern + "/ternary.tif", "--contours", pattern + "/contours.gpkg"}, "grid_all"),
           static_cast<double>(rows), "point");
    // The log goes through "%s" so that a percent sign in it is not taken as a format.
    std::printf("%s", read_all(dir + "/grid_all.log").c_str());

    if (keep)
        std::printf("kept in %s\n", pattern.c_str());
    else
        fs::remove_all(pattern);
    return 0;
}
