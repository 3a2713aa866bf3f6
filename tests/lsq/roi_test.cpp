// Region merging: merge until nothing overlaps, then sort by start.
#include <gtest/gtest.h>

#include <initializer_list>
#include <utility>
#include <vector>

#include "lsq/lsq.h"
#include "lsq/roi_merge.h"
#include "tests/lsq/test_records.h"

namespace {

using records::Roi;
using records::RoiList;

// Regions as (start, end) pairs, which the test framework compares and prints.
using Pairs = std::vector<std::pair<int, int>>;

// Taking a pointer and a count lets the tests look at a pool or at a single entry inside a list; a
// count of zero or less gives no pairs.
Pairs pairs(const Roi* regions, int count) {
    Pairs out;
    for (int i = 0; i < count; ++i) out.emplace_back(regions[i].start, regions[i].end);
    return out;
}

Pairs entries(const RoiList& list) { return pairs(list.roi, list.count); }

// `in` is copied into one list without a bound, so a case may hold at most ten regions.
struct MergeCase {
    const char* name;
    std::vector<Roi> in;
    Pairs joined;  // roi_join_all: order of first keeping
    Pairs sorted;  // roi_join_sort
};

class RoiMerge : public ::testing::TestWithParam<MergeCase> {};

TEST_P(RoiMerge, JoinAllAndJoinSort) {
    const MergeCase& c = GetParam();
    RoiList in{};
    for (const Roi& r : c.in) in.roi[in.count++] = r;

    // Has to start empty, because roi_join_all appends to what the output already holds;
    // roi_join_sort below replaces it instead.
    RoiList out{};
    EXPECT_EQ(lsq::roi_join_all(&in, &out), static_cast<int>(c.joined.size()));
    EXPECT_EQ(entries(out), c.joined);

    RoiList sorted{};
    sorted.count = 7;  // cleared first
    lsq::roi_join_sort(&in, &sorted);
    EXPECT_EQ(entries(sorted), c.sorted);
}

// End channels belong to their region: (10,20) and (20,30) share channel 20 and merge, while
// (10,20) and (21,30) only touch and stay apart. The three chains hold the same regions in
// different orders. In chain_a, (4,21) first grows (1,5) to (1,21), and only a second pass joins
// that with (20,25); the other two orders reach (1,25) within one pass. All must end alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, RoiMerge,
    ::testing::Values(
        // Three passes: [(100,140),(50,62),(61,70)], then [(100,140),(50,70)], then no change.
        MergeCase{"worked_example",
                  {{100, 120}, {50, 60}, {115, 140}, {61, 70}, {58, 62}},
                  {{100, 140}, {50, 70}},
                  {{50, 70}, {100, 140}}},
        MergeCase{"single", {{7, 9}}, {{7, 9}}, {{7, 9}}},
        MergeCase{"single_channel_regions", {{5, 5}, {5, 5}, {6, 6}}, {{5, 5}, {6, 6}}, {{5, 5}, {6, 6}}},
        MergeCase{"touching_stay_apart", {{21, 30}, {10, 20}}, {{21, 30}, {10, 20}}, {{10, 20}, {21, 30}}},
        MergeCase{"shared_end_channel_merges", {{10, 20}, {20, 30}}, {{10, 30}}, {{10, 30}}},
        MergeCase{"identical_collapse", {{3, 8}, {3, 8}, {3, 8}}, {{3, 8}}, {{3, 8}}},
        MergeCase{"inside_is_absorbed", {{10, 50}, {20, 30}}, {{10, 50}}, {{10, 50}}},
        MergeCase{"outer_after_inner", {{20, 30}, {10, 50}}, {{10, 50}}, {{10, 50}}},
        MergeCase{"chain_a", {{1, 5}, {20, 25}, {4, 21}}, {{1, 25}}, {{1, 25}}},
        MergeCase{"chain_b", {{4, 21}, {1, 5}, {20, 25}}, {{1, 25}}, {{1, 25}}},
        MergeCase{"chain_c", {{20, 25}, {4, 21}, {1, 5}}, {{1, 25}}, {{1, 25}}},
        // Only the first overlapping entry grows; the second pass joins the rest.
        MergeCase{"first_overlap_only", {{10, 20}, {30, 40}, {15, 35}, {60, 61}}, {{10, 40}, {60, 61}},
                  {{10, 40}, {60, 61}}},
        MergeCase{"ten_disjoint_reversed",
                  {{90, 91}, {80, 81}, {70, 71}, {60, 61}, {50, 51}, {40, 41}, {30, 31}, {20, 21}, {10, 11}, {0, 1}},
                  {{90, 91}, {80, 81}, {70, 71}, {60, 61}, {50, 51}, {40, 41}, {30, 31}, {20, 21}, {10, 11}, {0, 1}},
                  {{0, 1}, {10, 11}, {20, 21}, {30, 31}, {40, 41}, {50, 51}, {60, 61}, {70, 71}, {80, 81}, {90, 91}}}),
    [](const ::testing::TestParamInfo<MergeCase>& info) { return std::string(info.param.name); });

// An input count of zero or less comes back as the result itself, not as the output's count, which
// is 1 here. A caller therefore can't read the result as the output's length in this case.
TEST(RoiJoinAll, EmptyOrNegativeInputLeavesOutputUntouched) {
    RoiList out = lsq_test::regions({{1, 2}});
    RoiList in{};
    EXPECT_EQ(lsq::roi_join_all(&in, &out), 0);
    in.count = -3;
    EXPECT_EQ(lsq::roi_join_all(&in, &out), -3);
    EXPECT_EQ(entries(out), (Pairs{{1, 2}}));

    // The input count is still -3: the sort variant clears the output before joining, so the old
    // entry goes even though nothing is added.
    lsq::roi_join_sort(&in, &out);
    EXPECT_EQ(out.count, 0);
}

TEST(RoiJoinAll, AppendsAfterEarlierEntries) {
    RoiList out = lsq_test::regions({{500, 600}, {0, 3}});
    const RoiList in = lsq_test::regions({{10, 20}, {15, 25}, {700, 710}});
    // The result is the output's total count, two earlier entries plus two new ones, after (10,20)
    // and (15,25) became (10,25). The earlier entries keep their places and are not sorted.
    EXPECT_EQ(lsq::roi_join_all(&in, &out), 4);
    EXPECT_EQ(entries(out), (Pairs{{500, 600}, {0, 3}, {10, 25}, {700, 710}}));
}

TEST(RoiJoinAll, RefusesToWritePastTheTenEntries) {
    // Nine entries leave room for one more. The two regions of the input don't overlap and would
    // make eleven, so the call returns -1 and adds neither, not even the one that would fit.
    RoiList out = lsq_test::regions({{0, 0}, {2, 2}, {4, 4}, {6, 6}, {8, 8}, {10, 10}, {12, 12}, {14, 14}, {16, 16}});
    const RoiList before = out;
    const RoiList in = lsq_test::regions({{100, 110}, {200, 210}});
    EXPECT_EQ(lsq::roi_join_all(&in, &out), -1);
    EXPECT_EQ(entries(out), entries(before));

    out.count = -1;  // not a count a list can have
    EXPECT_EQ(lsq::roi_join_all(&in, &out), -1);
    EXPECT_EQ(out.count, -1);

    // One more region fits exactly.
    out = before;
    // Room is judged on the merged regions: these two become (100,120), and 9 + 1 = 10 just fits,
    // though two unmerged ones would not.
    const RoiList one = lsq_test::regions({{100, 110}, {105, 120}});
    EXPECT_EQ(lsq::roi_join_all(&one, &out), 10);
    EXPECT_EQ(pairs(out.roi + 9, 1), (Pairs{{100, 120}}));
}

TEST(RoiJoinAll, CountBeyondTheListReadsItsTenEntries) {
    // The gaps between the regions keep them from merging, so an output count of 10 shows that
    // each stored entry was read, and that reading stopped there despite the count of 1000.
    RoiList in = lsq_test::regions({{0, 1}, {3, 4}, {6, 7}, {9, 10}, {12, 13}, {15, 16}, {18, 19}, {21, 22}, {24, 25}, {27, 28}});
    in.count = 1000;
    RoiList out{};
    lsq::roi_join_sort(&in, &out);
    EXPECT_EQ(out.count, 10);
    EXPECT_EQ(pairs(out.roi + 9, 1), (Pairs{{27, 28}}));
}

// The pool of a driver pass can be larger than one list: the same passes
// merge it in place.
TEST(RoiMergeRegions, PoolLargerThanAList) {
    std::vector<Roi> pool;
    // 36 regions in six groups. Group r holds starts 100r to 100r + 5, each region ending 10
    // later, so it merges into (100r, 100r + 15). The groups are interleaved, so the overlapping
    // regions are not neighbours in the pool.
    for (int component = 0; component < 6; ++component)
        for (int r = 0; r < 6; ++r) pool.push_back({100 * r + component, 100 * r + component + 10});
    const int count = lsq::roi_merge_regions(pool.data(), static_cast<int>(pool.size()));
    ASSERT_EQ(count, 6);
    // The merged regions lie at the front of the pool, in the order in which they were first kept.
    // That is ascending here because component 0 was pushed first, not because the merge sorts.
    for (int r = 0; r < 6; ++r) EXPECT_EQ(pairs(&pool[r], 1), (Pairs{{100 * r, 100 * r + 15}}));

    std::vector<Roi> unsorted = {{9, 9}, {3, 4}, {7, 7}, {1, 1}};
    lsq::roi_sort_by_start(unsorted.data(), 4);
    EXPECT_EQ(pairs(unsorted.data(), 4), (Pairs{{1, 1}, {3, 4}, {7, 7}, {9, 9}}));
    // With a count of 0 there is nothing to merge, and the result is 0.
    EXPECT_EQ(lsq::roi_merge_regions(pool.data(), 0), 0);
}

}  // namespace
