/*
 * Gain-corrects a whole spectrum into floats, channel by channel.
 */
#include "lsq/gain_point.h"
#include "lsq/lsq.h"

namespace lsq {

int gain(double offset, double factor, const assay::Spectrum* spectrum, float* corrected,
         int channel_count) {
    // Even with offset 0 and factor 1, of two or more channels the first becomes 1, the last
    // 100000.
    for (int k = 0; k < channel_count; ++k)
        corrected[k] = gain_point(offset, factor, spectrum->channel, channel_count, k);
    return 0;
}

}  // namespace lsq
