// The records that every part of the chain shares: spectra, regions of
// interest, samples with their result block, and the calibration and labels
// read from a method file, with their fixed sizes.
//
// All records are plain data and are zero-filled when created (`Record r{};`).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace records {

// Every spectrum of the chain has this many channels.
inline constexpr int SPECTRUM_CHANNELS = 1024;
inline constexpr int MAX_COMPONENTS = 6;
inline constexpr int LABEL_FIELD = 10;  // a label word holds at most 9 characters
inline constexpr int ROI_LIST_CAPACITY = 10;

// A region of interest: channel indices `start` and `end`, both inclusive.
struct Roi {
    int32_t start;
    int32_t end;
};

// `count` followed by ten entries, of which the first `count` are valid.
struct RoiList {
    int32_t count;
    Roi roi[ROI_LIST_CAPACITY];
};

// One spectrum. Times are whole seconds in the assay processor. Counts are
// 32 bits and are treated as signed wherever they are converted to reals;
// additions wrap modulo 2^32 (see add_channels).
struct Spectrum {
    uint64_t live_time;
    uint64_t real_time;
    int32_t channel[SPECTRUM_CHANNELS];
};

// The working record of one sample: its spectrum and the result block that
// the analysis fills.
struct AssaySample {
    float weightF;
    float summary_limit;
    Spectrum spectrum;
    // result block
    float activity[MAX_COMPONENTS];
    float sd[MAX_COMPONENTS];
    float qfit;
    float summary_sum;
    float summary_ratio;
    int32_t over_limit[MAX_COMPONENTS];
    int32_t not_detected[MAX_COMPONENTS];
    int32_t limit_flags;
    int32_t unknown_found;
    float gain;
    // 1 when the best trial of a gain-search pass was that pass's first or
    // last: the true gain may lie outside the searched range.
    int32_t gain_at_search_edge;
};

struct Component {
    float standard_weight;
    float standard_activity[MAX_COMPONENTS];
    Spectrum standard;
    Spectrum background;
    int64_t summary_member;
    RoiList roi_list;
};

struct Calibration {
    int32_t component_count;
    float detection_limit[MAX_COMPONENTS];
    float activity_limit[MAX_COMPONENTS];
    Component component[MAX_COMPONENTS];
};

struct ComponentLabel {
    char name[LABEL_FIELD];
    char unit[LABEL_FIELD];
};

struct LabelTable {
    int32_t label_count;
    ComponentLabel label[MAX_COMPONENTS];
};

// The outcome of a step that may refuse its input: ok, or not with the reason
// in the system's words (a phrase that fits after the file or record it
// concerns, no line break).
struct Status {
    bool ok = true;
    std::string reason;
};

inline Status success() { return Status{}; }
inline Status failure(std::string reason) { return Status{false, std::move(reason)}; }

// Adds `from` into `into` channel by channel as 32-bit integers wrapping
// modulo 2^32; the arithmetic is done unsigned so that it never overflows.
inline void add_channels(int32_t* into, const int32_t* from, int count) {
    for (int i = 0; i < count; ++i)
        into[i] = static_cast<int32_t>(static_cast<uint32_t>(into[i]) + static_cast<uint32_t>(from[i]));
}

}  // namespace records
