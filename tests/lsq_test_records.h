// Records shared by the analysis tests.
#pragma once

#include "assay/records.h"

namespace lsq_test {

// Fills the result block with what an earlier evaluation may have left in
// the record, so that a test sees which fields a call writes and which it keeps.
inline void fill_stale_result_block(assay::AssaySample* s) {
    for (int k = 0; k < assay::MAX_COMPONENTS; ++k) {
        s->activity[k] = 111.0f + k;
        s->sd[k] = 222.0f + k;
        s->over_limit[k] = 7;
        s->not_detected[k] = 7;
    }
    s->qfit = 333.0f;
    s->gain = 444.0f;
    s->unknown_found = 5;
    s->limit_flags = 6;
    s->summary_sum = 55.0f;
    s->summary_ratio = 66.0f;
}

}  // namespace lsq_test
