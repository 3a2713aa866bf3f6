// What the report tests share: a generated survey taken through the chain.
#pragma once

#include <string>
#include <vector>

#include "tests/support/test_support.h"

namespace report_test {

// make_survey, Tesmoconvertor_v2 and corvane in `dir`/survey; with
// `damage` the named sum file is cut short before corvane runs, with `empty`
// the named one holds no counts (its fit fails). Returns the folder, or ""
// with *problem set.
inline std::string evaluated_survey(const std::string& dir, int points, const std::string& damage,
                                    std::string* problem, const std::string& empty = "") {
    const std::string folder = dir + "/survey";
    const test_support::RunResult made =
        test_support::make_survey(folder, {"-n", std::to_string(points), "-s", "7", "-j", "2"});
    if (made.exit_status != 0) {
        *problem = "make_survey: " + made.err;
        return "";
    }
    const test_support::RunResult convertor = test_support::run_in(folder, CONVERTOR_BIN);
    if (convertor.exit_status != 1) {
        *problem = "Tesmoconvertor_v2: " + convertor.err;
        return "";
    }
    if (!damage.empty()) {
        const std::string path = folder + "/sum/" + damage;
        test_support::write_file(path, test_support::read_file(path).substr(0, 2000));
    }
    if (!empty.empty())
        test_support::write_file(folder + "/sum/" + empty, test_support::spectrum_text(6000000, 6000000, {}));
    const test_support::RunResult corvane = test_support::run_in(folder, CORVANE_BIN);
    if (corvane.exit_status != 0) {
        *problem = "corvane: " + corvane.err;
        return "";
    }
    test_support::write_file(folder + "/corvane.log", corvane.out);
    return folder;
}

}  // namespace report_test
