// Method files for a detector of one's own: from calibration pads (measured
// spectra of reference sources whose contents are known) or from a detector
// model, with the energy scale beside the method and the checks that tell
// whether the pads can separate the components and the method gives each
// pad its own contents back.
//
// Functions return 0 or an exit status (2) and describe an error in *error
// as one line naming the file (or the pad) and the problem.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "records/records.h"

namespace calibration {

inline constexpr int MAX_COMPONENTS = records::MAX_COMPONENTS;
inline constexpr int CHANNELS = records::SPECTRUM_CHANNELS;
inline constexpr int ERROR_EXIT = 2;

// ---- Spectra -----------------------------------------------------------------

// One spectrum on the system's 1024 channels, read from a spectrum file of
// the system, an IAEA SPE file or an N42 file (its first spectrum), the
// latter two with spectrum_import's readers; the energy scale is the file's
// own (linear part) when it states one.
struct PadSpectrum {
    uint64_t live_us = 0, real_us = 0;
    std::vector<int32_t> counts = std::vector<int32_t>(CHANNELS, 0);
    bool has_energy = false;
    double offset_kev = 0.0, kev_per_channel = 0.0;
};

int read_pad_spectrum(const std::string& path, PadSpectrum* spectrum, std::string* error);

// ---- The pad table -----------------------------------------------------------

// PADS.csv: a header "spectrum,K,U,Th" (one column per component, named as
// the method's labels; optional "<name>_sd" columns), then one row per pad.
struct Pad {
    std::string spectrum;  // as the row names it
    std::string path;      // resolved against the table's folder
    double content[MAX_COMPONENTS] = {};
    double content_sd[MAX_COMPONENTS] = {};  // 0 when not given
};

struct PadTable {
    std::vector<std::string> components;
    std::vector<Pad> pads;
};

int read_pad_table(const std::string& path, PadTable* table, std::string* error);

// ---- Matrix checks -----------------------------------------------------------

// The 2-norm condition number of a matrix (rows of equal length) by its
// singular values; infinity when it is singular.
double condition_number(const std::vector<std::vector<double>>& rows);

// The rows that are combinations of the others (removing one keeps the
// rank), for naming the pads of a singular set.
std::vector<int> dependent_rows(const std::vector<std::vector<double>>& rows);

// ---- Energy windows ----------------------------------------------------------

struct Window {
    double low_kev, high_kev;
};

// The usual window of a component by its label (K, U, Th, Cs); false when
// there is none.
bool usual_window(const std::string& component, Window* window);
// The fitted range added to the first component's regions.
inline constexpr Window FIT_RANGE{1300.0, 2810.0};

// ---- The tool ----------------------------------------------------------------

// method-build's command line; the exit status (0, or 2 with one line on
// stderr).
int run_tool(int argc, char** argv);

}  // namespace calibration
