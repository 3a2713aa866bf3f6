#include <cmath>
#include <cstdint>

#include "lsq/count_conversion.h"
#include "lsq/lsq.h"
#include "lsq/roi_merge.h"

namespace lsq {

namespace {

using assay::AssaySample;
using assay::Calibration;
using assay::MAX_COMPONENTS;
using assay::Spectrum;

// Room for every region a pass can pool: ten from each component's list and
// ten extra ones. The merged list that reaches the fit still holds ten.
constexpr int POOL_CAPACITY = (MAX_COMPONENTS + 1) * ROI_LIST_CAPACITY;

// An empty background gets live and real time 1 and no counts, so that every
// later division by its live time is defined; this change is kept.
void initialise_empty(Spectrum* spectrum, int n) {
    if (spectrum->live_time != 0) return;
    spectrum->live_time = 1;
    spectrum->real_time = 1;
    for (int i = 0; i < n; ++i) spectrum->channel[i] = 0;
}

// The valid entries of a region list: its count, read as none when negative
// and as its ten entries when larger.
int list_entries(const RoiList& list) {
    if (list.count <= 0) return 0;
    return list.count > ROI_LIST_CAPACITY ? ROI_LIST_CAPACITY : list.count;
}

// The working calibration of one pass: the selected components in
// calibration order, each with its standard-activity row restricted to the
// selected columns. Slots and elements from the working count up are zero.
void build_working_calibration(const Calibration& calibration, const int* selected, int selected_count,
                               Calibration* working) {
    *working = Calibration{};
    working->component_count = selected_count;
    for (int i = 0; i < selected_count; ++i) {
        const int k = selected[i];
        working->detection_limit[i] = calibration.detection_limit[k];
        working->activity_limit[i] = calibration.activity_limit[k];
        working->component[i] = calibration.component[k];
        for (int j = 0; j < MAX_COMPONENTS; ++j)
            working->component[i].standard_activity[j] =
                j < selected_count ? calibration.component[k].standard_activity[selected[j]] : 0.0f;
    }
}

// Pools the regions of the selected components and the extra ones, merges
// and sorts them into `merged`. Returns -1 when more than ten regions remain.
int build_region_list(const Calibration& calibration, const int* selected, int selected_count,
                      const RoiList* extra_rois, RoiList* merged) {
    Roi pool[POOL_CAPACITY];
    int pooled = 0;
    for (int i = 0; i < selected_count; ++i) {
        const RoiList& list = calibration.component[selected[i]].roi_list;
        for (int r = 0; r < list_entries(list); ++r) pool[pooled++] = list.roi[r];
    }
    if (extra_rois != nullptr)
        for (int r = 0; r < list_entries(*extra_rois); ++r) pool[pooled++] = extra_rois->roi[r];

    const int count = roi_merge_regions(pool, pooled);
    if (count > ROI_LIST_CAPACITY) return -1;
    roi_sort_by_start(pool, count);
    *merged = RoiList{};
    merged->count = count;
    for (int r = 0; r < count; ++r) merged->roi[r] = pool[r];
    return 0;
}

}  // namespace

int lsq_calc_activity(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                      const RoiList* extra_rois, int channel_count, int two_pass, int use_sum_limit,
                      int use_ratio_limit, int compression) {
    const int n = channel_count;
    // Beyond the records' capacity (more channels than a spectrum holds, more
    // components than a calibration holds) nothing is touched.
    if (n > assay::SPECTRUM_CHANNELS || calibration->component_count > MAX_COMPONENTS) return -1;
    const int count = calibration->component_count;

    // Entry, once per call.
    for (int k = 0; k < count; ++k) initialise_empty(&calibration->component[k].background, n);
    initialise_empty(local_background, n);
    sample->summary_sum = 0.0f;
    sample->summary_ratio = 0.0f;
    sample->limit_flags = 0;
    for (int k = 0; k < count; ++k) {
        sample->over_limit[k] = 0;
        sample->not_detected[k] = 1;
    }
    int32_t selection[MAX_COMPONENTS] = {1, 1, 1, 1, 1, 1};
    float gain = 1.0f;
    int32_t unknown = 0;
    int32_t passes = 0;

    // The whole working state lives in this call, so that samples may be
    // evaluated on several threads at once.
    AssaySample working{};
    Calibration working_calibration{};
    RoiList merged{};
    float corrected[assay::SPECTRUM_CHANNELS] = {};

    for (;;) {
        working = *sample;

        int selected[MAX_COMPONENTS] = {};
        int selected_count = 0;
        for (int k = 0; k < count; ++k)
            if (selection[k]) selected[selected_count++] = k;
        build_working_calibration(*calibration, selected, selected_count, &working_calibration);

        if (build_region_list(*calibration, selected, selected_count, extra_rois, &merged) != 0)
            return -1;

        if (calc_activity(&working, &working_calibration, local_background, &merged, n, &gain, corrected,
                          compression) != 0)
            return -1;

        int32_t flags = 0;
        check_partial_limit(&working, &working_calibration, &flags);
        check_summary_limit(&working, &working_calibration, use_sum_limit, use_ratio_limit,
                            working.summary_limit, &flags, &working.summary_sum, &working.summary_ratio);
        working.limit_flags = flags;

        if (check_act_over_bg(&working, local_background, n) == 1) {
            // The probe is the gain-corrected sample with this pass's activities.
            AssaySample probe{};
            probe.spectrum.live_time = working.spectrum.live_time;
            probe.spectrum.real_time = working.spectrum.real_time;
            for (int i = 0; i < n; ++i) probe.spectrum.channel[i] = truncate_count(corrected[i]);
            for (int k = 0; k < count; ++k) probe.activity[k] = working.activity[k];
            unknown = check_unknown(&probe, &working_calibration, local_background, n);
        }

        if (two_pass == 0) break;
        ++passes;
        if (passes >= 2) break;
        // In the first pass every component took part, so slot k is component k.
        for (int k = 0; k < count; ++k)
            if (calibration->detection_limit[k] > working.activity[k]) selection[k] = 0;
    }

    // Finish: spread the working slots back onto the calibration's slots.
    *sample = working;
    int m = 0;
    for (int k = 0; k < count; ++k) {
        if (selection[k]) {
            sample->activity[k] = working.activity[m];
            sample->sd[k] = working.sd[m];
            sample->over_limit[k] = working.over_limit[m];
            sample->not_detected[k] = (calibration->detection_limit[k] > working.activity[m] ||
                                       working.sd[m] > working.activity[m])
                                          ? 1
                                          : 0;
            ++m;
        } else {
            sample->activity[k] = 0.0f;
            sample->sd[k] = 0.0f;
            sample->over_limit[k] = 0;
            sample->not_detected[k] = 1;
        }
    }
    sample->unknown_found = unknown;
    sample->gain = gain;
    return 0;
}

}  // namespace lsq
