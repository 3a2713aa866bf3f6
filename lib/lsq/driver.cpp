// The analysis driver: per pass the working calibration of the selected
// components, their pooled and merged regions, the fit, the limit flags and
// the detection checks; an optional second pass without the components below
// their detection limit; at the end the results spread back onto the slots.
#include <cmath>
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "lsq/count_conversion.h"
#include "lsq/fit_steps.h"
#include "lsq/lsq.h"
#include "lsq/roi_merge.h"

namespace lsq {

namespace {

using records::AssaySample;
using records::Calibration;
using records::MAX_COMPONENTS;
using records::LabelTable;
using records::Spectrum;
using records::Status;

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

// Where the passes find their selection's prepared fit: in a run's plan, or
// prepared here for the pass.
struct SelectionSource {
    const RunPlanData* plan;  // null: prepare every pass's selection
    const RoiList* extra_rois;
    const fit::BackgroundPlan* background;
    std::unique_ptr<fit::SelectionPlan> own;
};

// Null when the selection cannot be prepared (memory).
const fit::SelectionPlan* selection_for(SelectionSource* source, const Calibration& calibration,
                                        const int* selected, int selected_count, unsigned mask) {
    if (source->plan != nullptr) {
        if (mask >= source->plan->selection.size()) return nullptr;
        return source->plan->selection[mask].get();
    }
    try {
        if (!source->own) source->own = std::make_unique<fit::SelectionPlan>();
        if (fit::plan_selection(calibration, selected, selected_count, source->extra_rois, *source->background,
                                source->own.get()) != 0)
            return nullptr;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return source->own.get();
}

// Clears the flags of the result block that the passes set, before the first.
void clear_flags(AssaySample* sample, int count) {
    sample->summary_sum = 0.0f;
    sample->summary_ratio = 0.0f;
    sample->limit_flags = 0;
    sample->gain_at_search_edge = 0;
    for (int k = 0; k < count; ++k) {
        sample->over_limit[k] = 0;
        sample->not_detected[k] = 1;
    }
}

// The components a pass fits: their slots in calibration order, their
// count and their bit mask (bit k: component k).
struct Selection {
    int selected[MAX_COMPONENTS];
    int count;
    unsigned mask;
};

Selection select_components(const int32_t* selection, int count) {
    Selection out{};
    for (int k = 0; k < count; ++k)
        if (selection[k]) {
            out.selected[out.count++] = k;
            out.mask |= 1u << k;
        }
    return out;
}

// The limit flags of a fitted pass and its probe for unknown radiation: 1
// when the sample, gain-corrected with the pass's best gain and with its
// activities, exceeds what the components and the background predict.
int32_t check_pass(AssaySample* working, const Calibration& working_calibration, const Spectrum& local_background,
                   int n, int count, int use_sum_limit, int use_ratio_limit, float gain_factor, int32_t unknown) {
    int32_t flags = 0;
    check_partial_limit(working, &working_calibration, &flags);
    check_summary_limit(working, &working_calibration, use_sum_limit, use_ratio_limit, working->summary_limit, &flags,
                        &working->summary_sum, &working->summary_ratio);
    working->limit_flags = flags;

    if (exceeds_reference(working, &local_background, n) != 1) return unknown;
    float corrected[records::SPECTRUM_CHANNELS];
    fit::gain_spectrum(static_cast<double>(gain_factor), working->spectrum.channel, n, corrected);
    AssaySample probe{};
    probe.spectrum.live_time = working->spectrum.live_time;
    probe.spectrum.real_time = working->spectrum.real_time;
    for (int i = 0; i < n; ++i) probe.spectrum.channel[i] = truncate_count(corrected[i]);
    for (int k = 0; k < count; ++k) probe.activity[k] = working->activity[k];
    return check_unknown(&probe, &working_calibration, &local_background, n);
}

// Spreads the working slots of the last pass back onto the calibration's
// slots; a component left out reads as 0 and not detected.
void spread_results(const AssaySample& working, const Calibration& calibration, const int32_t* selection,
                    AssaySample* sample) {
    *sample = working;
    int m = 0;
    for (int k = 0; k < calibration.component_count; ++k) {
        if (selection[k]) {
            sample->activity[k] = working.activity[m];
            sample->sd[k] = working.sd[m];
            sample->over_limit[k] = working.over_limit[m];
            sample->not_detected[k] = (calibration.detection_limit[k] > working.activity[m] ||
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
}

// The passes and the finish of one evaluation, on initialised records.
int run_passes(AssaySample* sample, const Calibration& calibration, const Spectrum& local_background,
               const EvaluationOptions& options, SelectionSource* source, fit::FinalPass* final_pass) {
    const int count = calibration.component_count;
    const int n = options.channel_count;
    clear_flags(sample, count);
    int32_t selection[MAX_COMPONENTS] = {1, 1, 1, 1, 1, 1};
    float gain_factor = 1.0f;
    int32_t unknown = 0;
    int32_t passes = 0;
    int32_t at_search_edge = 0;

    // The whole working state lives in this call, so that samples may be
    // evaluated on several threads at once.
    AssaySample working{};
    for (;;) {
        working = *sample;
        const Selection pass = select_components(selection, count);
        const fit::SelectionPlan* plan = selection_for(source, calibration, pass.selected, pass.count, pass.mask);
        if (plan == nullptr || plan->status != 0) return -1;

        fit::SearchOutcome outcome{};
        if (fit::fit_prepared(plan->rows, pass.count, plan->response.data(), *source->background, &working,
                              &gain_factor, &outcome, &plan->first_pass) != 0)
            return -1;
        at_search_edge = outcome.at_search_edge ? 1 : 0;
        if (final_pass != nullptr) {
            for (int i = 0; i < MAX_COMPONENTS; ++i) final_pass->selected[i] = pass.selected[i];
            final_pass->selected_count = pass.count;
            final_pass->merged = plan->merged;
            final_pass->search = outcome;
        }
        unknown = check_pass(&working, plan->working, local_background, n, count, options.use_sum_limit ? 1 : 0,
                             options.use_ratio_limit ? 1 : 0, gain_factor, unknown);

        if (!options.two_pass) break;
        ++passes;
        if (passes >= 2) break;
        // In the first pass every component took part, so slot k is component k.
        for (int k = 0; k < count; ++k)
            if (calibration.detection_limit[k] > working.activity[k]) selection[k] = 0;
    }

    spread_results(working, calibration, selection, sample);
    sample->unknown_found = unknown;
    sample->gain = gain_factor;
    sample->gain_at_search_edge = at_search_edge;
    return 0;
}

}  // namespace

namespace fit {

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

int plan_selection(const Calibration& calibration, const int* selected, int selected_count,
                   const RoiList* extra_rois, const BackgroundPlan& background, SelectionPlan* plan,
                   bool sources) {
    plan->status = -1;
    plan->selected_count = selected_count;
    for (int i = 0; i < MAX_COMPONENTS; ++i) plan->selected[i] = i < selected_count ? selected[i] : 0;
    build_working_calibration(calibration, selected, selected_count, &plan->working);
    plan->response.clear();
    if (build_region_list(calibration, selected, selected_count, extra_rois, &plan->merged) != 0) return 0;
    if (plan_rows(plan->merged, background.scale, &plan->rows) != 0) return 0;
    std::unique_ptr<Standards> standards;
    try {
        standards = std::make_unique<Standards>();
        plan->response.assign(static_cast<std::size_t>(plan->rows.P) * static_cast<std::size_t>(selected_count) + 1,
                              0.0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    gather_standards(plan->working, background.scale.scheme, standards.get());
    if (decompose_rows(*standards, plan->rows, plan->response.data()) != 0) return 0;
    plan->first_pass = FirstPassSources{};
    if (sources && plan_first_pass(plan->rows, background.scale.W, &plan->first_pass) != 0) return -1;
    plan->status = 0;
    return 0;
}

int evaluate_unplanned(AssaySample* sample, Calibration* calibration, Spectrum* local_background,
                       const EvaluationOptions& options, FinalPass* final_pass) {
    const int n = options.channel_count;
    // Entry, once per call.
    prepare_backgrounds(calibration, local_background, n);

    std::unique_ptr<BackgroundPlan> background;
    try {
        background = std::make_unique<BackgroundPlan>();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    plan_background(*local_background, fit_scale(n, options.compression), background.get());
    SelectionSource source{nullptr, &options.extra_rois, background.get(), nullptr};
    return run_passes(sample, *calibration, *local_background, options, &source, final_pass);
}

int build_plan(Calibration* calibration, Spectrum* local_background, const EvaluationOptions& options,
               std::shared_ptr<const RunPlanData>* plan) {
    const int n = options.channel_count;
    const int count = calibration->component_count;
    // The one lasting change of an evaluation, made here once for the run.
    prepare_backgrounds(calibration, local_background, n);

    try {
        auto data = std::make_shared<RunPlanData>();
        data->calibration = *calibration;
        data->local_background = *local_background;
        data->options = options;
        plan_background(*local_background, fit_scale(n, options.compression), &data->background);
        // One pass uses every component; a second may keep any subset.
        const unsigned all = count > 0 ? (1u << count) - 1 : 0u;
        data->selection.resize(all + 1);
        for (unsigned mask = options.two_pass ? 0u : all; mask <= all; ++mask) {
            int selected[MAX_COMPONENTS] = {};
            int selected_count = 0;
            for (int k = 0; k < count; ++k)
                if (mask & (1u << k)) selected[selected_count++] = k;
            auto selection = std::make_unique<SelectionPlan>();
            // Every evaluation's first pass fits them all: that selection
            // keeps its first pass's source positions too.
            if (plan_selection(data->calibration, selected, selected_count, &data->options.extra_rois,
                               data->background, selection.get(), mask == all) != 0)
                return -1;
            data->selection[mask] = std::move(selection);
        }
        *plan = std::move(data);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return 0;
}

int evaluate_planned(const RunPlanData& data, AssaySample* sample, FinalPass* final_pass) {
    SelectionSource source{&data, nullptr, &data.background, nullptr};
    return run_passes(sample, data.calibration, data.local_background, data.options, &source, final_pass);
}

}  // namespace fit

void prepare_backgrounds(Calibration* calibration, Spectrum* local_background, int channel_count) {
    // Never past the records' channels.
    const int n = channel_count < records::SPECTRUM_CHANNELS ? channel_count : records::SPECTRUM_CHANNELS;
    const int count = calibration->component_count;
    for (int k = 0; k < count && k < MAX_COMPONENTS; ++k)
        initialise_empty(&calibration->component[k].background, n);
    initialise_empty(local_background, n);
}

Status check_method(const Calibration& calibration, const EvaluationOptions& options, const LabelTable* labels) {
    const int count = calibration.component_count;
    if (count <= 0 || count > MAX_COMPONENTS) return Status{};
    int selected[MAX_COMPONENTS] = {};
    for (int k = 0; k < count; ++k) selected[k] = k;
    RoiList merged{};
    if (build_region_list(calibration, selected, count, &options.extra_rois, &merged) != 0)
        return Status::failure("more than ten regions of interest remain after merging");
    // The fit's own rule: on the fitted scale every region lies in 0 .. W-1
    // and the rows are at most W.
    const fit::Scale scale = fit::fit_scale(options.channel_count, options.compression);
    int rows = 0;
    for (int r = 0; r < merged.count; ++r) {
        const int start = fit::compress_bound(scale.scheme, merged.roi[r].start);
        const int end = fit::compress_bound(scale.scheme, merged.roi[r].end);
        if (start < 0 || end < start || end > scale.W - 1)
            return Status::failure("a region of interest lies outside the fitted channels");
        rows += end - start + 1;
    }
    if (rows > scale.W) return Status::failure("a region of interest lies outside the fitted channels");
    for (int k = 0; k < count; ++k) {
        if (calibration.component[k].standard.live_time != 0) continue;
        const std::string name = labels != nullptr ? std::string(labels->label[k].name) : std::to_string(k);
        return Status::failure("the standard of component " + name + " is missing");
    }
    return Status{};
}

}  // namespace lsq
