// spectrum-import: SPE and N42 spectra as the chain's spectrum files.
#include "import/import.h"

int main(int argc, char** argv) { return spectrum_import::run_tool(argc, argv); }
