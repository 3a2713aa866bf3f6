// Both programs' spectrum-file readers on any bytes. The convertor's reader
// (with its fast path for plain counts) must give exactly what the formatted
// scans give, read one by one with the scanners; the assay processor's counts
// must agree with it wherever both types hold the value.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "assay/assay.h"
#include "convertor/convertor.h"
#include "fuzz/fuzz_support.h"
#include "scan/scan.h"

namespace {

// "%lld%lld", 1024 times "%u", "%f%f%f%f", "%lf%lf%lf" as the formatted
// scans read them; the values a scan does not reach are 0.
void scanned(const std::string& bytes, uint32_t channel[records::SPECTRUM_CHANNELS], float trailer[4],
             double position[3]) {
    scan::TextInput in = scan::text_input(bytes);
    int64_t time = 0;
    if (scan::read_int64(&in, &time)) scan::read_int64(&in, &time);
    for (int k = 0; k < records::SPECTRUM_CHANNELS; ++k) {
        channel[k] = 0;
        if (!scan::read_uint32(&in, &channel[k])) channel[k] = 0;
    }
    bool going = true;
    for (int k = 0; k < 4; ++k) {
        trailer[k] = 0.0f;
        going = going && scan::read_float(&in, &trailer[k]);
    }
    going = true;
    for (int k = 0; k < 3; ++k) {
        position[k] = 0.0;
        going = going && scan::read_double(&in, &position[k]);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    const std::string path = fuzz::scratch_folder() + "/input.spc";
    fuzz::write_input(path, data, size);
    auto sample = std::make_unique<assay::AssaySample>();
    if (assay::read_sample(path, sample.get()) != 1) __builtin_trap();
    auto record = std::make_unique<convertor::ConvertorSample>();
    convertor::SampleReport report;
    if (convertor::read_sample(path, record.get(), &report) != 1) __builtin_trap();

    uint32_t channel[records::SPECTRUM_CHANNELS];
    float trailer[4];
    double position[3];
    scanned(std::string(reinterpret_cast<const char*>(data), size), channel, trailer, position);
    if (std::memcmp(channel, record->channel, sizeof channel) != 0) __builtin_trap();
    if (std::memcmp(trailer, record->trailer, sizeof trailer) != 0) __builtin_trap();
    const double stated[3] = {record->latitude, record->longitude, record->altitude};
    if (std::memcmp(position, stated, sizeof position) != 0) __builtin_trap();

    for (int k = 0; k < records::SPECTRUM_CHANNELS; ++k) {
        const int32_t signed_count = sample->spectrum.channel[k];
        if (signed_count >= 0 && record->channel[k] <= 0x7fffffffu &&
            static_cast<uint32_t>(signed_count) != record->channel[k])
            __builtin_trap();
    }
    return 0;
}
