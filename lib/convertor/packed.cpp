// Compact channel sums: the det1 + det2 channels of every measurement are
// held through the run, so they are packed in blocks of 32 channels, each
// block in the bit width of its largest count.
#include <bit>

#include "convertor/convertor.h"

namespace convertor {

namespace {

constexpr int BLOCK = 32;
static_assert(SPECTRUM_CHANNELS % BLOCK == 0);

}  // namespace

void pack_channels(const uint32_t* channel, std::vector<uint8_t>* out) {
    for (int b = 0; b < SPECTRUM_CHANNELS; b += BLOCK) {
        uint32_t largest = 0;
        for (int k = 0; k < BLOCK; ++k) largest |= channel[b + k];
        const int width = std::bit_width(largest);
        out->push_back(static_cast<uint8_t>(width));
        // 32 values of `width` bits fill whole bytes: 4 * width of them
        uint64_t bits = 0;
        int held = 0;
        for (int k = 0; k < BLOCK && width > 0; ++k) {
            bits |= static_cast<uint64_t>(channel[b + k]) << held;
            held += width;
            while (held >= 8) {
                out->push_back(static_cast<uint8_t>(bits));
                bits >>= 8;
                held -= 8;
            }
        }
    }
}

std::size_t add_packed(const uint8_t* packed, uint32_t* channel) {
    const uint8_t* p = packed;
    for (int b = 0; b < SPECTRUM_CHANNELS; b += BLOCK) {
        const int width = *p++;
        if (width == 0) continue;
        const uint64_t mask = (uint64_t{1} << width) - 1;
        uint64_t bits = 0;
        int held = 0;
        for (int k = 0; k < BLOCK; ++k) {
            while (held < width) {
                bits |= static_cast<uint64_t>(*p++) << held;
                held += 8;
            }
            channel[b + k] += static_cast<uint32_t>(bits & mask);
            bits >>= width;
            held -= width;
        }
    }
    return static_cast<std::size_t>(p - packed);
}

}  // namespace convertor
