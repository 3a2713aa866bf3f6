// The spectrum file as the assay processor reads it: two times in
// microseconds, 1024 channel counts, four trailer reals (unused).
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "assay/assay.h"

namespace assay {

bool scan_spectrum_values(scan::TextInput* input, int channel_count, SpectrumValues* values) {
    std::memset(values, 0, sizeof *values);
    // Every scan is made even after one failed, as a run of formatted scans
    // would: a failed scan consumes nothing and the next may still match.
    bool complete = scan::read_uint64(input, &values->live_time);
    complete = scan::read_uint64(input, &values->real_time) && complete;
    for (int i = 0; i < channel_count; ++i)
        complete = scan::read_int32(input, &values->channel[i]) && complete;
    for (float& trailer : values->trailer) complete = scan::read_float(input, &trailer) && complete;
    return complete;
}

int32_t truncate_trailer(float value) {
    // The range test is made in double, where both limits are exact.
    const double v = value;
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

int read_sample(const std::string& path, AssaySample* sample) {
    scan::TextInput input;
    if (!scan::load_text_file(path, &input)) return 0;
    SpectrumValues values;
    const bool complete = scan_spectrum_values(&input, SPECTRUM_CHANNELS, &values);
    // Whole seconds: the quotient is formed in double and truncated.
    sample->spectrum.live_time = static_cast<uint64_t>(static_cast<double>(values.live_time) / 1000000.0);
    sample->spectrum.real_time = static_cast<uint64_t>(static_cast<double>(values.real_time) / 1000000.0);
    std::memcpy(sample->spectrum.channel, values.channel, sizeof sample->spectrum.channel);
    if (!complete)
        std::fprintf(stderr, "corvane: %s: spectrum file is short or damaged; the values it lacks read as 0\n",
                     path.c_str());
    return 1;
}

}  // namespace assay
