// Gain correction of a whole spectrum, channel by channel through the one
// definition that the fit also uses at its row channels.
#include "lsq/gain_point.h"
#include "lsq/lsq.h"

namespace lsq {

int gain(double offset, double factor, const records::Spectrum* spectrum, float* corrected,
         int channel_count) {
    for (int k = 0; k < channel_count; ++k)
        corrected[k] = gain_point(offset, factor, spectrum->channel, channel_count, k);
    return 0;
}

}  // namespace lsq
