// Spectrum files as the convertor reads them, and the two record
// operations on a ConvertorSample.
//
// The reader takes plain digit words, which is nearly every value of a
// survey file, straight from the text; any other word goes to the scan
// module's reader, so every input reads exactly as the formatted scans read
// it. The files are written by the spectrum_text module.
#include <cstring>

#include "convertor/convertor.h"
#include "scan/scan.h"

namespace convertor {

namespace {

// Signed time sums wrap instead of overflowing.
int64_t add_times(int64_t a, int64_t b) {
    return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}

// One "%u" scan. A word of one to nine digits between blanks or line breaks
// is read here; anything else (signs, long numbers, other separators, damage)
// by scan::read_uint32 from the same place.
bool read_count(scan::TextInput* input, uint32_t* out) {
    const char* text = input->text.data();
    const std::size_t size = input->text.size();
    std::size_t p = input->pos;
    while (p < size && (text[p] == '\n' || text[p] == ' ')) ++p;
    const std::size_t begin = p;
    uint32_t value = 0;
    while (p < size && p - begin < 10 && static_cast<unsigned char>(text[p] - '0') < 10) {
        value = value * 10u + static_cast<uint32_t>(text[p] - '0');
        ++p;
    }
    const std::size_t digits = p - begin;
    if (digits >= 1 && digits <= 9 && (p == size || text[p] == '\n' || text[p] == ' ')) {
        *out = value;
        input->pos = p;
        return true;
    }
    return scan::read_uint32(input, out);
}

}  // namespace

void parse_sample(scan::TextInput* in, ConvertorSample* sample, SampleReport* report) {
    SampleReport stated;

    // "%lld%lld": the second value is read only when the first was. Either way
    // every spectrum counts as one second of live and of real time.
    if (scan::read_int64(in, &stated.live_time) && scan::read_int64(in, &stated.real_time))
        stated.times_read = true;
    else
        stated.complete = false;
    sample->live_time = SPECTRUM_TIME;
    sample->real_time = SPECTRUM_TIME;

    // A short file must not leave another file's counts in the record.
    std::memset(sample->channel, 0, sizeof sample->channel);
    for (int k = 0; k < 4; ++k) sample->trailer[k] = 0.0f;

    // One "%u" scan per channel: after a failed one the next tries again at the
    // same place.
    for (int k = 0; k < SPECTRUM_CHANNELS; ++k)
        if (!read_count(in, &sample->channel[k])) stated.complete = false;

    // "%f%f%f%f" stops at its first failed conversion.
    for (int k = 0; k < 4; ++k) {
        if (!scan::read_float(in, &sample->trailer[k])) {
            stated.complete = false;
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
    while (position_values < 3 && scan::read_double(in, position[position_values])) ++position_values;
    if (position_values != 0 && position_values != 3) stated.complete = false;

    if (report != nullptr) *report = stated;
}

int read_sample(const std::string& path, ConvertorSample* sample, SampleReport* report) {
    scan::TextInput in;
    if (!scan::load_text_file(path, &in, scan::SPECTRUM_FILE_LIMIT)) return 0;
    parse_sample(&in, sample, report);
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

}  // namespace convertor
