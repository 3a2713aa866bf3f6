// Region merging on lists of any length: the passes behind roi_join_all and
// roi_join_sort, usable on a pool larger than a ten-entry RoiList.
#pragma once

#include "lsq/lsq.h"

namespace lsq {

// Merges the `count` regions at `regions` in place until no two overlap and
// returns how many remain (0 when `count` <= 0). The survivors keep the order
// in which they were first kept; nothing past regions[count - 1] is touched.
int roi_merge_regions(Roi* regions, int count);

// Sorts `count` regions by ascending start with a straight insertion sort
// (stable: a region moves down only past strictly greater starts).
void roi_sort_by_start(Roi* regions, int count);

}  // namespace lsq
