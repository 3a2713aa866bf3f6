// Tesmoconvertor_v2: takes no arguments and works in the current folder.
#include "convertor/convertor.h"

int main() { return convertor::run_convertor(); }
