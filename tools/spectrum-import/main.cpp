// spectrum-import: SPE and N42 spectra as the chain's spectrum files.
#include <new>

#include "spectrum_import/spectrum_import.h"
#include "scan/scan.h"

int main(int argc, char** argv) try {
    return spectrum_import::run_tool(argc, argv);
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
