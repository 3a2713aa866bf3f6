// Channel compression of 1024-channel spectra: graded widths (282 channels)
// and channel pairs (512 channels), each with the mapping of a region bound.
#include <cmath>
#include <cstdint>

#include "lsq/lsq.h"

namespace lsq {

namespace {

// Counts are 32-bit and their sums wrap modulo 2^32, done unsigned so that
// they never overflow.
inline int32_t add_counts(int32_t a, int32_t b) {
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

// One band of the graded scheme: compressed channels first..last, each
// summing `width` inputs starting at width * k - shift.
struct GradedBand {
    int first;
    int last;
    int width;
    int shift;
};

constexpr GradedBand graded_bands[] = {
    {0, 35, 1, 0},
    {36, 151, 2, 36},
    {152, 222, 4, 340},
    {223, 281, 8, 1232},
};

constexpr int GRADED_CHANNELS = 282;
constexpr int PAIR_CHANNELS = 512;

}  // namespace

int compress_to_graded_widths(int32_t* channels) {
    // Ascending k is safe in place: the first input of k is never below k.
    for (const GradedBand& band : graded_bands) {
        for (int k = band.first; k <= band.last; ++k) {
            const int from = band.width * k - band.shift;
            int32_t sum = 0;
            for (int i = 0; i < band.width; ++i) sum = add_counts(sum, channels[from + i]);
            channels[k] = sum;
        }
    }
    for (int i = GRADED_CHANNELS; i < records::SPECTRUM_CHANNELS; ++i) channels[i] = 0;
    return 0;
}

int graded_scale_bound(int bound) {
    // The compressed channel that holds input channel bound - 1; bounds
    // outside 1..1024 all land on the last compressed channel.
    if (bound >= 1 && bound <= 36) return bound - 1;
    if (bound >= 37 && bound <= 268) return 36 + (bound - 37) / 2;
    if (bound >= 269 && bound <= 552) return 152 + (bound - 269) / 4;
    if (bound >= 553 && bound <= 1024) return 223 + (bound - 553) / 8;
    return GRADED_CHANNELS - 1;
}

int compress_to_pairs(int32_t* channels) {
    for (int k = 0; k < PAIR_CHANNELS; ++k) channels[k] = add_counts(channels[2 * k], channels[2 * k + 1]);
    for (int i = PAIR_CHANNELS; i < records::SPECTRUM_CHANNELS; ++i) channels[i] = 0;
    return 0;
}

int pair_scale_bound(int bound) {
    // Half the bound in single precision, halves rounded away from zero: an
    // odd bound 2m + 1 becomes m + 1. Every int halved fits an int again.
    const float half = static_cast<float>(bound * 0.5);
    return static_cast<int>(std::round(half));
}

}  // namespace lsq
