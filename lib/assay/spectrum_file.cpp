// The spectrum file as the assay processor reads it: two times in
// microseconds, 1024 channel counts, four trailer reals (unused).
#include <cmath>
#include <cstring>
#include <limits>

#include "assay/assay.h"

namespace assay {

bool scan_spectrum_values(scan::TextInput* input, int channel_count, SpectrumValues* values) {
    std::memset(values, 0, sizeof *values);
    // "%lu%lu", then one "%d" scan per channel, then "%f%f%f%f": a scan of
    // several values stops at its first failed one, while every channel's
    // scan starts afresh where the one before left off.
    bool complete = scan::read_uint64(input, &values->live_time) && scan::read_uint64(input, &values->real_time);
    complete = scan::read_int32s(input, values->channel, channel_count) && complete;
    bool trailer_read = true;
    for (float& trailer : values->trailer) trailer_read = trailer_read && scan::read_float(input, &trailer);
    return complete && trailer_read;
}

int32_t truncate_trailer(float value) {
    // The range test is made in double, where both limits are exact.
    const double v = value;
    if (!(v > -2147483649.0 && v < 2147483648.0)) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

namespace {

// The one loading of a spectrum file, for read_sample and for the question
// whether it would read the file.
bool load_spectrum(const std::string& path, scan::TextInput* input) {
    return scan::load_text_file(path, input, scan::SPECTRUM_FILE_LIMIT);
}

}  // namespace

bool spectrum_file_reads(const std::string& path) {
    scan::TextInput input;
    return load_spectrum(path, &input);
}

int read_sample(const std::string& path, AssaySample* sample, const Warnings* warnings, bool* complete_out) {
    scan::TextInput input;
    if (!load_spectrum(path, &input)) return 0;
    SpectrumValues values;
    const bool complete = scan_spectrum_values(&input, SPECTRUM_CHANNELS, &values);
    // Whole seconds: the quotient is formed in double and truncated.
    sample->spectrum.live_time = static_cast<uint64_t>(static_cast<double>(values.live_time) / static_cast<double>(MICROSECONDS_PER_SECOND));
    sample->spectrum.real_time = static_cast<uint64_t>(static_cast<double>(values.real_time) / static_cast<double>(MICROSECONDS_PER_SECOND));
    std::memcpy(sample->spectrum.channel, values.channel, sizeof sample->spectrum.channel);
    if (!complete) warn(warnings, path, "spectrum file is short or damaged; the values it lacks read as 0");
    if (complete_out != nullptr) *complete_out = complete;
    return 1;
}

}  // namespace assay
