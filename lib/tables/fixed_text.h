// The result lines' numbers as printf's "%W.Pf" writes them, without the
// cost of a general formatted print per field.
#pragma once

#include <string>

namespace tables {

// Appends `value` exactly as printf's "%*.*f" with `width` and `precision`
// writes it ("C" locale, rounding to nearest, the exact binary value's
// decimal digits, a tie to the even digit, the sign of a negative value or
// -0.0 kept): by integer arithmetic on the value's bits where it fits, by
// the C library itself otherwise (not-a-number, infinity, very large
// magnitudes, precisions above 9, widths above 60).
void append_fixed(std::string* out, double value, int width, int precision);

}  // namespace tables
