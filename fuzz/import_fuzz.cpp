// The spectrum importers (SPE text, N42 XML) on any bytes; every spectrum
// they give, put on 1024 channels and written as a spectrum file, must read
// back through the convertor's reader with the same counts and position.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "convertor/convertor.h"
#include "spectrum_import/spectrum_import.h"
#include "scan/scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    spectrum_import::ParsedFile file;
    std::string error;
    if (spectrum_import::parse_spectrum_text(reinterpret_cast<const char*>(data), size, &file, &error) != 0) return 0;
    for (const spectrum_import::ImportedSpectrum& spectrum : file.spectra) {
        std::vector<uint32_t> counts = spectrum.counts;
        if (counts.size() != records::SPECTRUM_CHANNELS) {
            std::vector<uint32_t> rebinned;
            if (counts.empty() ||
                spectrum_import::rebin(counts, records::SPECTRUM_CHANNELS, &rebinned, &error) != 0)
                continue;
            counts = rebinned;
        }
        scan::TextInput text = scan::text_input(spectrum_import::spectrum_file_text(spectrum, counts));
        auto record = std::make_unique<convertor::ConvertorSample>();
        convertor::SampleReport report;
        convertor::parse_sample(&text, record.get(), &report);
        if (!report.complete) __builtin_trap();
        if (std::memcmp(record->channel, counts.data(), sizeof record->channel) != 0) __builtin_trap();
        if (spectrum.has_position && std::isfinite(spectrum.latitude) && std::isfinite(spectrum.longitude) &&
            (record->latitude != spectrum.latitude || record->longitude != spectrum.longitude))
            __builtin_trap();
    }
    return 0;
}
