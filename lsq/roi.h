// Regions of interest: inclusive channel ranges, in fixed lists of ten.
#pragma once

#include <cstdint>

namespace lsq {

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

}  // namespace lsq
