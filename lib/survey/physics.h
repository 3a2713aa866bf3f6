// The detector model of the survey generator: what a NaI(Tl) detector of the
// survey system records from each source, as energy densities on a 1 keV
// grid, and the drawing of counted spectra from them.
#pragma once

#include <cstdint>
#include <vector>

#include "records/records.h"
#include "survey/math.h"

namespace survey {

inline constexpr int CHANNELS = records::SPECTRUM_CHANNELS;
inline constexpr double KEV_PER_CHANNEL = 3.0;  // at the reference gain
inline constexpr int GRID_KEV = 3500;           // energy grid: bins of 1 keV from 0 keV

// The sources the generator draws counts from.
enum Source : int {
    SRC_K = 0,      // potassium, per 1 % K in the ground
    SRC_U = 1,      // uranium series in equilibrium, per 1 ppm eU
    SRC_TH = 2,     // thorium series in equilibrium, per 1 ppm eTh
    SRC_COSMIC = 3, // cosmic and instrument background of one detector
    SRC_RADON = 4,  // radon daughters in the air around the detector
    SRC_CS = 5,     // Cs-137 in the top of the soil, per count per second of one detector
    SOURCE_COUNT = 6
};

// Vose's alias table over the bins of a density: draws a bin with
// probability proportional to its content in constant time.
struct AliasTable {
    std::vector<double> accept;
    std::vector<uint32_t> alias;
};

struct SourceModel {
    std::vector<double> density;  // counts per second per unit in each 1 keV bin
    double rate = 0.0;            // the sum of density: counts per second per unit
    AliasTable table;
};

// All sources, built once; read-only afterwards and shared by the threads.
struct DetectorModel {
    SourceModel source[SOURCE_COUNT];
};

// The crystal a model is built for. The generator's own detector is
// LARGE_CRYSTAL; NAI_3X3 is a 3"x3" NaI(Tl) crystal of a hand-held or
// vehicle spectrometer of one's own.
struct Crystal {
    double resolution_662;     // relative FWHM at 662 keV, scaling as 1/sqrt(E)
    double photopeak_662;      // of the unscattered photons that interact, the share fully absorbed at 662 keV
    double photopeak_exponent;  // that share grows as (662 / E)^exponent towards low energy
    double ground_rate;        // counts per second of one crystal over an average ground (2 % K, 2.5 ppm eU, 10 ppm eTh)
    double cosmic_rate;        // counts per second of cosmic and instrument background, its own K-40 included
};
inline constexpr Crystal LARGE_CRYSTAL{0.07, 0.62, 0.3, 620.0, 40.0};
inline constexpr Crystal NAI_3X3{0.075, 0.50, 0.60, 48.0, 3.0};

void build_detector_model(DetectorModel* model);
// The same for another crystal (build_detector_model is LARGE_CRYSTAL's).
void build_detector_model(const Crystal& crystal, DetectorModel* model);

// Expected counts per second per unit of `source` in each of the 1024
// channels of a detector whose channel c spans energies offset + k c to
// offset + k (c + 1) keV (k = kev_per_channel).
std::vector<double> expected_channels_on_scale(const DetectorModel& model, int source, double offset_kev,
                                               double kev_per_channel);

// Expected counts per second per unit of `source` in each of the 1024
// channels at gain `stretch` (channel = energy / 3 keV * stretch).
std::vector<double> expected_channels(const DetectorModel& model, int source, double stretch);

// Adds `events` counts of `source` to `channel`, for a detector at gain
// `stretch`; counts beyond the last channel are lost, as in the analyser.
void add_events(const DetectorModel& model, int source, uint64_t events, double stretch, Rng* rng,
                uint32_t* channel);

}  // namespace survey
