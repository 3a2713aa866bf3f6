// The limit checks after a fit: each component against its activity limit,
// and the summary members' sum and ratio against the sum limit and 1.
#include "lsq/lsq.h"

namespace lsq {

namespace {

// The per-component arrays hold six slots; a larger count reads only those.
int component_slots(int32_t count) {
    return count > records::MAX_COMPONENTS ? records::MAX_COMPONENTS : count;
}

}  // namespace

void check_partial_limit(records::AssaySample* sample, const records::Calibration* calibration,
                         int32_t* flags) {
    const int count = component_slots(calibration->component_count);
    int32_t f = flags ? *flags : 0;
    if (count <= 0) {
        if (flags) *flags = f;
        return;
    }
    for (int k = 0; k < count; ++k) sample->over_limit[k] = 0;
    for (int k = 0; k < count; ++k) {
        const float limit = calibration->activity_limit[k];
        // A limit of 0 or below means "no limit" and is never divided by.
        if (!(limit > 0.0f)) continue;
        const float r = (sample->activity[k] + sample->sd[k]) / limit;
        if (r > 1.0f) {
            sample->over_limit[k] = 1;
            f |= LIMIT_PARTIAL;
        }
    }
    if (flags) *flags = f;
}

int check_summary_limit(const records::AssaySample* sample, const records::Calibration* calibration,
                        int use_sum_limit, int use_ratio_limit, float sum_limit, int32_t* flags,
                        float* sum_out, float* ratio_out) {
    const int count = component_slots(calibration->component_count);
    float sum = 0.0f;
    float ratio = 0.0f;
    for (int k = 0; k < count; ++k) {
        const float limit = calibration->activity_limit[k];
        if (!(limit > 0.0f) || calibration->component[k].summary_member == 0) continue;
        const float x = sample->activity[k] + sample->sd[k];
        sum = sum + x;
        ratio = ratio + x / limit;
    }
    int32_t f = flags ? *flags : 0;
    if (use_sum_limit != 0 && sum > sum_limit) f |= LIMIT_SUM;
    if (use_ratio_limit != 0 && ratio > 1.0f) f |= LIMIT_RATIO;
    if (flags) *flags = f;
    if (sum_out) *sum_out = sum;
    if (ratio_out) *ratio_out = ratio;
    return f;
}

}  // namespace lsq
