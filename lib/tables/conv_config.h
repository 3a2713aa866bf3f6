// conv_config.txt, the convertor's settings: the method file name (its
// first word, cut at a NUL byte as the run list carries it) and the
// neighbourhood radius in metres, read as "%s" then "%lf".
#pragma once

#include <string>

#include "scan/scan.h"

namespace tables {

// Without a radius (or with one that is no number) measurements are summed
// with those at most 5 mm away.
inline constexpr double DEFAULT_RADIUS_M = 0.005;

struct ConvConfig {
    std::string method;
    double radius_m = DEFAULT_RADIUS_M;
    // The word standing where the radius should, when it is not a number
    // (the part a failed read took included); empty otherwise.
    std::string bad_radius;
};

enum ConvConfigStatus : int {
    CONV_CONFIG_OK = 0,
    CONV_CONFIG_CANNOT_LOAD = 1,   // see the load failure
    CONV_CONFIG_NO_METHOD = 2,     // no word at all
    CONV_CONFIG_EMPTY_METHOD = 3,  // the first word begins with a NUL byte
};

// Reads `path` within the size limit of its kind. CONV_CONFIG_OK, or why
// it holds no settings, with the load failure in *failure (when given).
int read_conv_config(const std::string& path, ConvConfig* config, scan::LoadFailure* failure = nullptr);

// The problem as the messages put it after the file's name ("holds no
// method file name").
std::string conv_config_problem(int status, const scan::LoadFailure& failure);

}  // namespace tables
