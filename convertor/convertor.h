// The spectrum convertor: sums the two detectors of every survey measurement
// and of its neighbours within a radius, writes the summed spectra, the
// detector totals and the run list of the assay processor.
//
// Plain records and free functions; results are integers (1 or 0 for the
// reader, exit statuses for the driver). Nothing here keeps state between
// calls.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace convertor {

inline constexpr int SPECTRUM_CHANNELS = 1024;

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

// Reads a spectrum file: two times (replaced by SPECTRUM_TIME), 1024 "%u"
// channels, four trailer reals and the optional position line (latitude,
// longitude, altitude; 0 when absent). Returns 1 when the file was read, 0
// when it cannot be opened or is a folder; the record is then unchanged.
// Channels and trailer values that a short or damaged file lacks read as 0,
// never as what the record held before; *complete (when given) is set to
// false for such a file, and for a position line of only one or two values.
int read_sample(const std::string& path, ConvertorSample* sample, bool* complete = nullptr);

// destination = a + b: times and channels added, the position of a; the
// destination's trailer stays as it was. Any of the three may be the same
// record. Returns 1.
int sum_sample(ConvertorSample* destination, const ConvertorSample* a, const ConvertorSample* b);

// Sets times, channels and position to 0; the trailer stays. Returns 1.
int clear_sample(ConvertorSample* sample);

// Writes a spectrum in the convertor's file form: "%lld\n%lld\n" with the
// times, "%u\n" per channel, then "%f\n%f\n%f\n%f" with four zeros (no line
// break after the last) and no position line. Returns 0, or -1 when the
// stream reports a write error.
int write_spectrum(std::FILE* file, int64_t live_time, int64_t real_time, const uint32_t* channel);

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
struct NeighbourIndex {
    double radius = 0;             // km
    bool admits_none = true;       // a radius that no distance can meet
    double cell = 0;               // edge of a grid cube, in unit-vector lengths
    std::vector<int32_t> group_of;      // measurement -> group
    std::vector<int32_t> member_begin;  // members of group g: member[member_begin[g] ..
    std::vector<int32_t> member;        //   member_begin[g + 1]), ascending
    std::vector<double> group_latitude;
    std::vector<double> group_longitude;
    std::vector<int32_t> group_cell;    // group -> entry in `cells`, -1 for a wide group
    struct Cell {
        int32_t x, y, z;
        int32_t begin, end;  // its groups: cell_group[begin .. end)
    };
    std::vector<Cell> cells;            // sorted by (x, y, z)
    std::vector<int32_t> cell_group;
    std::vector<int32_t> wide_groups;   // non-finite or huge coordinates: tested against all
};

// Builds the index over the measurements' latitudes and longitudes (degrees)
// for a radius in kilometres.
void build_neighbour_index(const std::vector<double>& latitude, const std::vector<double>& longitude,
                           double radius, NeighbourIndex* index);

// The accepted neighbours of measurement i, in ascending index order, with
// exactly the distances and the outcome of testing every measurement.
void find_neighbours(const NeighbourIndex& index, int i, std::vector<Neighbour>* out);

// ---- Survey -----------------------------------------------------------------

// The measurements of the run, in listing order, with their det1
// positions and the channel sums det1 + det2 (SPECTRUM_CHANNELS per
// measurement).
struct Survey {
    std::vector<std::string> name;
    std::vector<double> longitude;
    std::vector<double> latitude;
    std::vector<double> altitude;
    std::vector<uint32_t> pair_channel;
};

// Adds both detector spectra of every accepted neighbour of measurement i
// into `sum` and their times into *t1 (live) and *t2 (real), printing
// "%s P %d D %f\n" per neighbour on `console`. Returns the number of
// measurements summed: 1 plus the accepted neighbours.
int sum_neighbours(const Survey& survey, const NeighbourIndex& index, int i, ConvertorSample* sum,
                   int64_t* t1, int64_t* t2, std::FILE* console);

// ---- Driver -----------------------------------------------------------------

// The whole convertor run in the current folder. Returns the exit status: 1
// after a complete run, 2 when a run stops on an error (one line on stderr).
int run_convertor();

}  // namespace convertor
