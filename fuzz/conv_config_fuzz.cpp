// conv_config.txt on any bytes, through a whole convertor run over a
// checked-in survey of four measurements.
#include <cstdint>

#include "convertor/convertor.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    fuzz::lay_out_fixture("convertor_survey/input");
    fuzz::write_input("conv_config.txt", data, size);
    convertor::run_convertor();
    return 0;
}
