// The spectrum convertor: sums the two detectors of every survey measurement
// and of its neighbours within a radius, writes the summed spectra, the
// detector totals and the run list of the assay processor.
//
// Plain records and free functions; results are integers (1 or 0 for the
// reader, exit statuses for the driver). Nothing here keeps state between
// calls; a run's stop signals are noted by the platform's interrupt registry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "records/records.h"
#include "scan/scan.h"

namespace convertor {

using records::SPECTRUM_CHANNELS;

// Every detector spectrum counts as one second (in microseconds) of live and
// of real time, whatever its file states.
inline constexpr int64_t SPECTRUM_TIME = 1000000;

// One spectrum file as the convertor holds it. Note the order: longitude
// before latitude, while a file's position line gives the latitude first.
struct ConvertorSample {
    int64_t live_time;
    int64_t real_time;
    uint32_t channel[SPECTRUM_CHANNELS];
    float trailer[4];
    double longitude;
    double latitude;
    double altitude;
};

// ---- Spectrum files ---------------------------------------------------------

// What a spectrum file stated beyond what the record keeps.
struct SampleReport {
    // Every value was there and well formed (a position line of only one or
    // two values is damage; none at all is not).
    bool complete = true;
    // Both times were read; they are then as the file states them, in
    // microseconds (the record holds SPECTRUM_TIME whatever they are).
    bool times_read = false;
    int64_t live_time = 0;
    int64_t real_time = 0;
};

// Reads a spectrum file: two times (replaced by SPECTRUM_TIME), 1024 "%u"
// channels, four trailer reals and the optional position line (latitude,
// longitude, altitude; 0 when absent). Returns 1 when the file was read, 0
// when it cannot be opened or is a folder; the record is then unchanged.
// Channels and trailer values that a short or damaged file lacks read as 0,
// never as what the record held before. *report, when given, tells what the
// file stated.
int read_sample(const std::string& path, ConvertorSample* sample, SampleReport* report = nullptr);

// The same reading from a text already loaded, from its current position.
void parse_sample(scan::TextInput* input, ConvertorSample* sample, SampleReport* report);

// destination = a + b: times and channels added, the position of a; the
// destination's trailer stays as it was. Any of the three may be the same
// record. Returns 1.
int sum_sample(ConvertorSample* destination, const ConvertorSample* a, const ConvertorSample* b);

// Sets times, channels and position to 0; the trailer stays. Returns 1.
int clear_sample(ConvertorSample* sample);

// Spectrum files are written by spectrum_text::format_body: the times with
// "%lld\n", "%u\n" per channel, then "%f\n%f\n%f\n%f" with four zeros (no
// line break after the last) and no position line.

// ---- Compact channel sums ---------------------------------------------------

// The det1 + det2 channels of a measurement are kept packed: per block of 32
// channels one byte with the bit width of its largest count, then the 32
// counts in that many bits each. Survey spectra hold small counts, so this
// takes some 300 bytes instead of 4096; any count packs exactly.
void pack_channels(const uint32_t* channel, std::vector<uint8_t>* out);  // appends

// Adds packed channels into channel[0 .. SPECTRUM_CHANNELS) modulo 2^32.
// Returns the bytes read.
std::size_t add_packed(const uint8_t* packed, uint32_t* channel);

// ---- Great-circle distances -------------------------------------------------

inline constexpr double PI = 3.141592653589793;

double deg2rad(double x);  // x * PI / 180
double rad2deg(double x);  // x * 180 / PI

// Great-circle distance between (lat1, lon1) and (lat2, lon2), in degrees,
// by the spherical law of cosines: kilometres for 'K', nautical miles for
// 'N', statute miles for any other unit. Exactly equal positions give 0; a
// cosine term that rounds beyond 1 gives not-a-number.
double distance(double lat1, double lon1, double lat2, double lon2, char unit);

// Whether a measurement at (lat, lon) is a neighbour of one at (own_lat,
// own_lon): positions not exactly equal, and 0 < distance <= radius (km).
// The distance is stored in *d whenever it was computed.
bool accepts_neighbour(double own_lat, double own_lon, double lat, double lon, double radius,
                       double* d);

// ---- Neighbour search -------------------------------------------------------

struct Neighbour {
    int32_t index;
    double distance;  // km, as accepts_neighbour computed it
};

// Finds the accepted neighbours of every measurement without testing all
// pairs: measurements of bitwise equal position form one group (they are
// never neighbours of each other and share every distance), and the groups
// are placed on a grid of cubes over the unit vectors of their positions.
// Any finite latitude is a point on the sphere; so is any longitude up to
// GRID_LONGITUDE_LIMIT degrees, taken modulo 360. Beyond that the rounding
// of a longitude difference outweighs the geometry, and such a group is
// tested against every group of its latitude band (the one condition the
// distance keeps there). A position that is not finite has no distance to
// any other (not a number), so it is never a neighbour and never tested.
inline constexpr double GRID_LONGITUDE_LIMIT = 65536;

struct NeighbourIndex {
    double radius = 0;             // km
    bool admits_none = true;       // a radius that no distance can meet
    double cell = 0;               // edge of a grid cube, in unit-vector lengths
    double band = 0;               // half width of a latitude band, radians
    std::vector<int32_t> group_of;      // measurement -> group
    std::vector<int32_t> member_begin;  // members of group g: member[member_begin[g] ..
    std::vector<int32_t> member;        //   member_begin[g + 1]), ascending
    std::vector<double> group_latitude;
    std::vector<double> group_longitude;
    // group -> entry in `cells`, or FAR_GROUP, or NO_DISTANCE
    std::vector<int32_t> group_cell;
    static constexpr int32_t FAR_GROUP = -1;
    static constexpr int32_t NO_DISTANCE = -2;
    std::vector<double> group_band;     // latitude on the sphere, radians
    struct Cell {
        int32_t x, y, z;
        int32_t begin, end;  // its groups: cell_group[begin .. end)
    };
    std::vector<Cell> cells;            // sorted by (x, y, z)
    std::vector<int32_t> cell_group;
    struct Banded {
        double latitude;  // group_band of the group
        int32_t group;
    };
    std::vector<Banded> all_by_band;    // every group with a distance, by latitude
    std::vector<Banded> far_by_band;    // the far groups, by latitude
};

// Builds the index over the measurements' latitudes and longitudes (degrees)
// for a radius in kilometres.
void build_neighbour_index(const std::vector<double>& latitude, const std::vector<double>& longitude,
                           double radius, NeighbourIndex* index);

// The accepted neighbours of measurement i, in ascending index order, with
// exactly the distances and the outcome of testing every measurement.
// *tested, when given, receives the number of positions tested.
void find_neighbours(const NeighbourIndex& index, int i, std::vector<Neighbour>* out,
                     std::size_t* tested = nullptr);

// ---- Survey -----------------------------------------------------------------

// The measurements of the run, in listing order, with their det1
// positions and their packed channel sums det1 + det2.
struct Survey {
    std::vector<std::string> name;
    std::vector<double> longitude;
    std::vector<double> latitude;
    std::vector<double> altitude;
    std::vector<const uint8_t*> pair;              // into pair_storage
    std::vector<std::vector<uint8_t>> pair_storage;  // filled a block at a time
    // With measured times: det1 + det2 live and real time of each
    // measurement in microseconds. Empty: every file counts as one second.
    std::vector<int64_t> live_time, real_time;
};

// Appends one measurement with its det1 + det2 channels.
void add_measurement(Survey* survey, const std::string& name, double latitude, double longitude,
                     double altitude, const uint32_t* pair_channel);

// Adds both detector spectra of every accepted neighbour of measurement i
// into `channel` and their times into *t1 (live) and *t2 (real), appending
// "%s P %d D %f\n" per neighbour to *console. Returns the number of
// measurements summed: 1 plus the accepted neighbours. `found` is scratch.
int sum_neighbours(const Survey& survey, const NeighbourIndex& index, int i, uint32_t* channel, int64_t* t1,
                   int64_t* t2, std::string* console, std::vector<Neighbour>* found);

// ---- Listing ----------------------------------------------------------------

// The measurement names of a detector folder, in byte order so that every
// machine gives the same run list. ".", ".." and names beginning with "._"
// are skipped; entries of every kind count. Returns 0, or the error that broke
// off the listing; a folder that cannot be listed gives no names and
// *problem.
int list_measurements(const std::string& folder, std::vector<std::string>* names, std::string* problem);

// ---- Driver -----------------------------------------------------------------

// How a run is carried out; the defaults give the program's own run.
struct ConvertorOptions {
    // Threads for reading, summing and writing; 0: the CPUs this process may
    // use, and never more than those (platform::thread_count). The outputs
    // are the same for any number.
    unsigned threads = 0;
    // Called now and then on the thread that called run_convertor, with the
    // work done so far and the work in all (each listed measurement read and
    // each sum file written is one unit). Absent: no progress is reported.
    std::function<void(std::size_t done, std::size_t total)> progress;
    // The console lines and the messages.
    std::FILE* console = stdout;
    std::FILE* messages = stderr;
    // A det1 folder that cannot be listed stops the run (status 2, nothing
    // written); without it the run goes on with no measurements and ends
    // as complete, as a run without arguments always has.
    bool missing_det1_is_error = false;
    // true: each detector file's own live and real time go into the sums
    // and totals; false (the program's own run): one second per file.
    bool measured_times = false;
};

// The whole convertor run in the current folder. Returns the exit status: 1
// after a complete run, 2 when a run stops on an error (one line on the
// messages stream; the earlier outputs stay as they were), 128 + the signal
// (130, 143) when SIGINT or SIGTERM stopped it (what it wrote aside is
// removed).
int run_convertor(const ConvertorOptions& options = {});

}  // namespace convertor
