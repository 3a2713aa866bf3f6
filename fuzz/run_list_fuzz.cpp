// The run list on any bytes, through a whole run of the assay processor in a
// checked-in run folder. The evaluation is a light stand-in (the method-file
// target fuzzes the real one), so that a list of many entries stays quick.
#include <cstdint>

#include "assay/assay.h"
#include "fuzz/fuzz_support.h"

namespace {

int light_evaluation(assay::AssaySample* sample, assay::Calibration* calibration, assay::Spectrum*,
                     const float unit_divisor[assay::MAX_COMPONENTS], const assay::DoseCalibration*,
                     float* dose_rate) {
    for (int k = 0; k < calibration->component_count && k < assay::MAX_COMPONENTS; ++k) {
        sample->activity[k] = static_cast<float>(sample->spectrum.channel[k]);
        if (unit_divisor[k] != 0.0f) sample->activity[k] /= unit_divisor[k];
    }
    *dose_rate = static_cast<float>(sample->spectrum.live_time);
    return sample->spectrum.channel[0] % 2 == 0 ? 0 : -1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::lay_out_fixture("assay_run/input");
    fuzz::write_input(assay::CONFIG, data, size);
    assay::RunOptions options;
    options.stand_in = light_evaluation;
    options.threads = 1;
    assay::run_assay(options);
    return 0;
}
