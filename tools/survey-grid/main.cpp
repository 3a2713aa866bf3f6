// survey-grid: the grids of an evaluated survey as a Cloud-Optimized GeoTIFF.
#include <new>

#include "grid/grid.h"
#include "scan/scan.h"

int main(int argc, char** argv) try {
    return grid::run_tool(argc, argv);
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
