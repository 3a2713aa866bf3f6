// Records shared by the analysis tests.
#pragma once

#include <initializer_list>

#include "lsq/lsq.h"
#include "records/records.h"

namespace lsq_test {

// Fills the result block with what an earlier evaluation may have left in
// the record, so that a test sees which fields a call writes and which it keeps.
inline void fill_stale_result_block(records::AssaySample* s) {
    for (int k = 0; k < records::MAX_COMPONENTS; ++k) {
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

// A region list holding the given regions in order.
inline records::RoiList regions(std::initializer_list<records::Roi> list) {
    records::RoiList out{};
    for (const records::Roi& r : list) out.roi[out.count++] = r;
    return out;
}

// Evaluation options from the values the tests vary.
inline lsq::EvaluationOptions options(int channel_count, int two_pass, int use_sum_limit, int use_ratio_limit,
                                      int compression, const records::RoiList* extra_rois = nullptr) {
    lsq::EvaluationOptions o;
    if (extra_rois != nullptr) o.extra_rois = *extra_rois;
    o.channel_count = channel_count;
    o.two_pass = two_pass != 0;
    o.use_sum_limit = use_sum_limit != 0;
    o.use_ratio_limit = use_ratio_limit != 0;
    o.compression = compression;
    return o;
}

}  // namespace lsq_test
