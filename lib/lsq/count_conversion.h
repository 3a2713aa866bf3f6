// Turning a single-precision count back into a 32-bit channel count.
#pragma once

#include <cmath>
#include <cstdint>

namespace lsq {

// Truncation toward zero. A float outside the int32 range has no integer
// value (converting it would be undefined), so such a count saturates at the
// nearest bound; a not-a-number count becomes 0.
inline int32_t truncate_count(float value) {
    if (std::isnan(value)) return 0;
    if (value >= 2147483648.0f) return INT32_MAX;
    if (value < -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(value);
}

}  // namespace lsq
