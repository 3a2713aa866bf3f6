// Merging and sorting of regions of interest: the fixed ten-entry lists of
// the library's interface and pools of any length.
#include "lsq/roi_merge.h"

#include "lsq/lsq.h"

namespace lsq {

namespace {

// Shared channels: a touching pair (a.end + 1 == b.start) does not overlap.
bool overlaps(const Roi& a, const Roi& b) { return a.start <= b.end && a.end >= b.start; }

// One pass: each region widens the first kept region it overlaps, or is kept
// at the end. The kept list is built in place: after reading region i at
// most i regions are kept, so no unread region is overwritten.
// Returns the kept count; *merged tells whether any region was absorbed.
int merge_pass(Roi* regions, int count, bool* merged) {
    int kept = 0;
    *merged = false;
    for (int i = 0; i < count; ++i) {
        const Roi a = regions[i];
        int w = 0;
        while (w < kept && !overlaps(regions[w], a)) ++w;
        if (w < kept) {
            if (a.start < regions[w].start) regions[w].start = a.start;
            if (a.end > regions[w].end) regions[w].end = a.end;
            *merged = true;
        } else {
            regions[kept++] = a;
        }
    }
    return kept;
}

// A list's count beyond its ten entries reads only the ten it has.
int valid_entries(int32_t count) { return count > ROI_LIST_CAPACITY ? ROI_LIST_CAPACITY : count; }

}  // namespace

int roi_merge_regions(Roi* regions, int count) {
    if (count <= 0) return 0;
    // Passes repeat while one merges; each such pass drops at least one
    // region, so this ends after at most `count` passes.
    bool merged = true;
    while (merged) count = merge_pass(regions, count, &merged);
    return count;
}

void roi_sort_by_start(Roi* regions, int count) {
    for (int i = 1; i < count; ++i) {
        const Roi moving = regions[i];
        int j = i;
        while (j > 0 && regions[j - 1].start > moving.start) {
            regions[j] = regions[j - 1];
            --j;
        }
        regions[j] = moving;
    }
}

int roi_join_all(const RoiList* in, RoiList* out) {
    if (in->count <= 0) return in->count;
    RoiList work = *in;
    const int merged = roi_merge_regions(work.roi, valid_entries(in->count));
    // The result is appended after what `out` holds. When that does not fit
    // into its ten entries (or its count is not a valid one) nothing is
    // written and -1 tells so, rather than writing past the list.
    const int32_t held = out->count;
    if (held < 0 || held > ROI_LIST_CAPACITY - merged) return -1;
    for (int i = 0; i < merged; ++i) out->roi[held + i] = work.roi[i];
    out->count = held + merged;
    return out->count;
}

void roi_join_sort(const RoiList* in, RoiList* out) {
    out->count = 0;
    roi_join_all(in, out);
    if (out->count >= 2) roi_sort_by_start(out->roi, out->count);
}

}  // namespace lsq
