// What the validation tests share: a report's figures looked up by name, and
// a generated low-count survey.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"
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

// Generates and converts a survey of `points` one-measurement points at some
// 650 counts each (--rate-scale 0.44), with a slow gain drift and an error of
// the positions, and `extra` make_survey options after those; true when both
// went well.
inline bool make_low_count_survey(const std::string& folder, int points, int seed,
                                  const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-n", std::to_string(points), "-s", std::to_string(seed), "-r", "0", "-j", "2",
                                     "--rate-scale", "0.44", "--drift", "0.03", "--gps-jitter", "5"};
    args.insert(args.end(), extra.begin(), extra.end());
    if (test_support::make_survey(folder, args).exit_status != 0) return false;
    return test_support::run_with_args(folder, CONVERTOR_BIN, {}).exit_status == 1;
}

}  // namespace validate_test
