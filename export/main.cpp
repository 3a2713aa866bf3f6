// survey-export: the details table of an evaluated survey as a GIS layer.
#include "export/export.h"

int main(int argc, char** argv) { return survey_export::run_tool(argc, argv); }
