// What the validation tests share: a report's figures looked up by name.
#pragma once

#include <string>

#include "validate/validate.h"

namespace validate_test {

// The figures of `quantity` (a column name such as "K_pct") under `fit`
// ("defined" or "poisson"), or nullptr when the report has none.
inline const validate::Figures* row(const validate::Report& report, const std::string& fit,
                                    const std::string& quantity) {
    for (const validate::Figures& f : report.rows)
        if (f.fit == fit && f.quantity == quantity) return &f;
    return nullptr;
}

}  // namespace validate_test
