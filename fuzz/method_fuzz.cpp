// The method file on any bytes, then a full evaluation of a checked-in
// sample against what it gave.
#include <cstdint>
#include <memory>

#include "assay/assay.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::lay_out_fixture("assay_run/input");  // the spectra its "#" entries may name
    fuzz::write_input("fuzzed.mth", data, size);
    auto calibration = std::make_unique<assay::Calibration>();
    assay::LabelTable labels{};
    float unit_divisor[assay::MAX_COMPONENTS] = {};
    assay::Spectrum local_background{};
    std::string console, echo;
    assay::read_calibration_text("fuzzed.mth", calibration.get(), &labels, unit_divisor, &local_background, &console,
                                 &echo);
    auto sample = std::make_unique<assay::AssaySample>();
    sample->weightF = 1.0f;
    if (assay::read_sample("spc/a.spc", sample.get()) != 1) __builtin_trap();
    const assay::DoseCalibration dose{1.0f, 0.0f, 0.0f, 0.0f, 1};
    float dose_rate = 0.0f;
    assay::evaluate_sample(sample.get(), calibration.get(), &local_background, unit_divisor, &dose, &dose_rate);
    for (int k = 0; k < calibration->component_count; ++k)
        assay::count_rate(sample->spectrum, assay::count_rate_region(calibration->component[k].roi_list.roi[0]));
    return 0;
}
