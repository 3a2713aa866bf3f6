// corvane: the assay processor. No arguments; works in the current folder.
#include "assay/assay.h"

int main() { return assay::run_assay(assay::RunOptions{}); }
