// method-build: a method file for a detector of one's own, from calibration
// pads or a detector model.
#include <new>

#include "calibration/calibration.h"
#include "scan/scan.h"

int main(int argc, char** argv) try {
    return calibration::run_tool(argc, argv);
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
