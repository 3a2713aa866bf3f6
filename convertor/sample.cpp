#include <cstring>

#include "convertor/convertor.h"
#include "scan/scan.h"

namespace convertor {

namespace {

// Signed time sums wrap instead of overflowing.
int64_t add_times(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

}  // namespace

int read_sample(const std::string& path, ConvertorSample* sample, bool* complete) {
    scan::TextInput in;
    if (!scan::load_text_file(path, &in)) return 0;
    bool whole = true;

    // "%lld%lld": the second value is read only when the first was. Either way
    // every spectrum counts as one second of live and of real time.
    int64_t time = 0;
    if (!scan::read_int64(&in, &time) || !scan::read_int64(&in, &time)) whole = false;
    sample->live_time = SPECTRUM_TIME;
    sample->real_time = SPECTRUM_TIME;

    // A short file must not leave another file's counts in the record.
    std::memset(sample->channel, 0, sizeof sample->channel);
    for (int k = 0; k < 4; ++k) sample->trailer[k] = 0.0f;

    // One "%u" scan per channel: after a failed one the next tries again at the
    // same place.
    for (int k = 0; k < SPECTRUM_CHANNELS; ++k)
        if (!scan::read_uint32(&in, &sample->channel[k])) whole = false;

    // "%f%f%f%f" stops at its first failed conversion.
    for (int k = 0; k < 4; ++k) {
        if (!scan::read_float(&in, &sample->trailer[k])) {
            whole = false;
            break;
        }
    }

    // "%lf%lf%lf" into latitude, longitude, altitude; no position line is
    // fine, a partial one is damage.
    sample->longitude = 0;
    sample->latitude = 0;
    sample->altitude = 0;
    double* position[3] = {&sample->latitude, &sample->longitude, &sample->altitude};
    int position_values = 0;
    while (position_values < 3 && scan::read_double(&in, position[position_values])) ++position_values;
    if (position_values != 0 && position_values != 3) whole = false;

    if (complete != nullptr) *complete = whole;
    return 1;
}

int sum_sample(ConvertorSample* destination, const ConvertorSample* a, const ConvertorSample* b) {
    const double longitude = a->longitude, latitude = a->latitude, altitude = a->altitude;
    destination->live_time = add_times(a->live_time, b->live_time);
    destination->real_time = add_times(a->real_time, b->real_time);
    for (int k = 0; k < SPECTRUM_CHANNELS; ++k)
        destination->channel[k] = a->channel[k] + b->channel[k];
    destination->longitude = longitude;
    destination->latitude = latitude;
    destination->altitude = altitude;
    return 1;
}

int clear_sample(ConvertorSample* sample) {
    sample->live_time = 0;
    sample->real_time = 0;
    std::memset(sample->channel, 0, sizeof sample->channel);
    sample->longitude = 0;
    sample->latitude = 0;
    sample->altitude = 0;
    return 1;
}

int write_spectrum(std::FILE* file, int64_t live_time, int64_t real_time, const uint32_t* channel) {
    std::fprintf(file, "%lld\n%lld\n", static_cast<long long>(live_time),
                 static_cast<long long>(real_time));
    for (int k = 0; k < SPECTRUM_CHANNELS; ++k) std::fprintf(file, "%u\n", channel[k]);
    std::fprintf(file, "%f\n%f\n%f\n%f", 0.0, 0.0, 0.0, 0.0);
    return std::ferror(file) ? -1 : 0;
}

}  // namespace convertor
