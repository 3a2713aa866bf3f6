// survey-export: the details table of an evaluated survey as a GIS layer.
#include <new>

#include "survey_export/survey_export.h"
#include "scan/scan.h"

int main(int argc, char** argv) try {
    return survey_export::run_tool(argc, argv);
} catch (const std::bad_alloc&) {
    // The last resort: one line and status 2, never an abort.
    scan::stop_out_of_memory();
}
