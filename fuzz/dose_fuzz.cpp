// dose.txt on any bytes, through a run of the assay processor that
// evaluates one sample with it.
#include <cstdint>

#include "assay/assay.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    static const bool laid_out = [] {
        fuzz::lay_out_fixture("assay_run/input");
        const uint8_t config[] = "method.mth\n*spc/a.spc 14.1 50.2 300\n";
        fuzz::write_input(assay::CONFIG, config, sizeof config - 1);
        return true;
    }();
    (void)laid_out;
    fuzz::write_input(assay::DOSE, data, size);
    assay::RunOptions options;
    options.threads = 1;
    assay::run_assay(options);
    return 0;
}
