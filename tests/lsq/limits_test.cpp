// Limit checks: each component against its activity limit, and the summary
// members' sum and ratio.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "lsq/lsq.h"

namespace {

using records::AssaySample;
using records::Calibration;

// The position in the list is the component's slot in the sample and calibration arrays.
struct Member {
    float activity;
    float sd;
    float limit;
    bool summary;
};

// A calibration of the given components and a sample with their results.
struct LimitFixture {
    AssaySample sample{};
    Calibration calibration{};

    // Entry k fills slot k of the sample's results and of the calibration's limits, and everything
    // not set here stays zero from the braces above. The loop has no bound but the list's size, so
    // a list must not hold more entries than those arrays have slots.
    explicit LimitFixture(const std::vector<Member>& members) {
        calibration.component_count = static_cast<int32_t>(members.size());
        for (size_t k = 0; k < members.size(); ++k) {
            sample.activity[k] = members[k].activity;
            sample.sd[k] = members[k].sd;
            calibration.activity_limit[k] = members[k].limit;
            calibration.component[k].summary_member = members[k].summary ? 1 : 0;
        }
    }
};

// `over` serves twice: it is the mark expected in the component's slot, and it decides whether the
// flag word must hold the partial bit.
struct PartialCase {
    const char* name;
    float activity, sd, limit;
    int over;
};

class PartialLimit : public ::testing::TestWithParam<PartialCase> {};

TEST_P(PartialLimit, StrictRatioAboveOne) {
    const PartialCase& c = GetParam();
    // Component 0 is the one under test, component 1 is always below.
    LimitFixture f({{c.activity, c.sd, c.limit, false}, {1.0f, 0.0f, 10.0f, false}});
    // 7 is neither of the two valid marks, so the test passes only if the check writes both slots,
    // the 0 of a component below its limit included.
    f.sample.over_limit[0] = 7;
    f.sample.over_limit[1] = 7;
    int32_t flags = 0;
    lsq::check_partial_limit(&f.sample, &f.calibration, &flags);
    EXPECT_EQ(f.sample.over_limit[0], c.over);
    EXPECT_EQ(f.sample.over_limit[1], 0);
    EXPECT_EQ(flags, c.over ? lsq::LIMIT_PARTIAL : 0);
}

// The value held against the limit is activity plus sd: 3 + 1 over 4 is exactly 1 and passes,
// while 3.5 + 0.6 = 4.1 is over. One float step below 4 the quotient is 1 / (1 - 2^-24), which is
// still above 1 when rounded to float. A limit of zero or less means no limit, however large the
// result. The sign counts: (-9 + 1) / 4 = -2 is not over.
INSTANTIATE_TEST_SUITE_P(
    Cases, PartialLimit,
    ::testing::Values(PartialCase{"exactly_at_limit", 3.0f, 1.0f, 4.0f, 0},
                      PartialCase{"limit_one_step_below", 3.0f, 1.0f, std::nextafter(4.0f, 0.0f), 1},
                      PartialCase{"sd_lifts_over", 3.5f, 0.6f, 4.0f, 1},
                      PartialCase{"no_limit", 1e30f, 1e30f, 0.0f, 0},
                      PartialCase{"negative_limit", 5.0f, 1.0f, -1.0f, 0},
                      PartialCase{"negative_activity", -9.0f, 1.0f, 4.0f, 0}),
    [](const ::testing::TestParamInfo<PartialCase>& info) { return std::string(info.param.name); });

TEST(PartialLimitWord, KeepsBitsAndSlotsBeyondTheCount) {
    LimitFixture f({{1.0f, 0.0f, 10.0f, false}, {2.0f, 0.0f, 10.0f, false}});
    for (int k = 2; k < records::MAX_COMPONENTS; ++k) f.sample.over_limit[k] = 9;
    // Both components are far below their limits (0.1 and 0.2), yet the partial bit set beforehand
    // must survive: the check adds bits to the word and does not clear its own.
    int32_t flags = lsq::LIMIT_PARTIAL | lsq::LIMIT_RATIO;
    lsq::check_partial_limit(&f.sample, &f.calibration, &flags);
    EXPECT_EQ(flags, lsq::LIMIT_PARTIAL | lsq::LIMIT_RATIO);
    for (int k = 2; k < records::MAX_COMPONENTS; ++k) EXPECT_EQ(f.sample.over_limit[k], 9);

    // Without a flag word the marks are still set.
    f.sample.activity[1] = 20.0f;
    // 20 + 0 over a limit of 10 gives a ratio of 2.
    lsq::check_partial_limit(&f.sample, &f.calibration, nullptr);
    EXPECT_EQ(f.sample.over_limit[1], 1);

    // No component: the word passes through, no slot is touched.
    f.calibration.component_count = 0;
    f.sample.over_limit[0] = 5;
    flags = lsq::LIMIT_SUM;
    lsq::check_partial_limit(&f.sample, &f.calibration, &flags);
    EXPECT_EQ(flags, lsq::LIMIT_SUM);
    EXPECT_EQ(f.sample.over_limit[0], 5);
}

TEST(SummaryLimit, RatioOfMembersAboveOneWithNoneOverAlone) {
    // 0.6 and 0.5 of their limits; the third is no member, the fourth has no limit.
    LimitFixture f({{5.0f, 1.0f, 10.0f, true},
                    {4.0f, 1.0f, 10.0f, true},
                    {100.0f, 0.0f, 1.0f, false},
                    {100.0f, 0.0f, 0.0f, true}});
    int32_t flags = 0;
    float sum = -1.0f, ratio = -1.0f;
    // The two integers switch the sum check and the ratio check, in that order, so here only the
    // ratio can add a bit.
    EXPECT_EQ(lsq::check_summary_limit(&f.sample, &f.calibration, 0, 1, 100.0f, &flags, &sum, &ratio),
              lsq::LIMIT_RATIO);
    EXPECT_EQ(flags, lsq::LIMIT_RATIO);
    // (5 + 1) + (4 + 1) = 11. The fourth component is a member, but having no limit it is left out
    // of the sum as well as the ratio; its 100 would show at once.
    EXPECT_EQ(sum, 11.0f);
    // The comparison is exact, so the expected value is added up in float from the two members'
    // own ratios.
    EXPECT_EQ(ratio, 0.6f + 0.5f);

    // Both switches off: values stored, no bit added, entering bits kept.
    flags = lsq::LIMIT_PARTIAL;
    sum = ratio = -1.0f;
    // With a sum limit of 0 and a ratio of 1.1 both checks would fire if they were on. The result
    // is the whole word, bits that entered included, not just the bits this call found.
    EXPECT_EQ(lsq::check_summary_limit(&f.sample, &f.calibration, 0, 0, 0.0f, &flags, &sum, &ratio),
              lsq::LIMIT_PARTIAL);
    EXPECT_EQ(sum, 11.0f);
    EXPECT_EQ(ratio, 0.6f + 0.5f);

    // A ratio of exactly 1 is not above it.
    f.sample.activity[0] = 4.0f;
    // (4 + 1) / 10 twice is 0.5 + 0.5, exact in float, so the test really sits on the boundary.
    // The sum of 10 exceeds the limit of 0 but its check is off. Without a flag word no bits
    // enter, and the result starts from 0.
    EXPECT_EQ(lsq::check_summary_limit(&f.sample, &f.calibration, 0, 1, 0.0f, nullptr, nullptr, &ratio), 0);
    EXPECT_EQ(ratio, 1.0f);
}

struct SumCase {
    const char* name;
    float sum_limit;
    int expected;
};

class SummarySum : public ::testing::TestWithParam<SumCase> {};

TEST_P(SummarySum, StrictlyAboveTheSumLimit) {
    // The ratio check is on as well but stays silent at 0.025 + 0.015 = 0.04, so a bit in the
    // result can only come from the sum. 2.5 + 1.5 is exact in float, which the "equal" case
    // depends on.
    LimitFixture f({{2.0f, 0.5f, 100.0f, true}, {1.0f, 0.5f, 100.0f, true}});  // sum 4
    // No pointers at all: only the result tells.
    EXPECT_EQ(lsq::check_summary_limit(&f.sample, &f.calibration, 1, 1, GetParam().sum_limit, nullptr,
                                       nullptr, nullptr),
              GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SummarySum,
                         ::testing::Values(SumCase{"equal", 4.0f, 0}, SumCase{"just_below", 3.999f, lsq::LIMIT_SUM},
                                           SumCase{"above", 5.0f, 0}),
                         [](const ::testing::TestParamInfo<SumCase>& info) { return std::string(info.param.name); });

TEST(SummaryLimit, NoMemberGivesZeroSumAndOnlyANegativeSumLimitFires) {
    // Each component is at 55 / 10 = 5.5 times its limit, so counting either one by mistake would
    // raise both sum and ratio.
    LimitFixture f({{50.0f, 5.0f, 10.0f, false}, {50.0f, 5.0f, 10.0f, false}});
    float sum = -1.0f, ratio = -1.0f;
    EXPECT_EQ(lsq::check_summary_limit(&f.sample, &f.calibration, 1, 1, 0.0f, nullptr, &sum, &ratio), 0);
    EXPECT_EQ(sum, 0.0f);
    EXPECT_EQ(ratio, 0.0f);
    // The sum check still runs with no member: 0 is not above a limit of 0, but it is above -0.5.
    // The same holds below for a calibration without components.
    EXPECT_EQ(lsq::check_summary_limit(&f.sample, &f.calibration, 1, 1, -0.5f, nullptr, nullptr, nullptr),
              lsq::LIMIT_SUM);
    f.calibration.component_count = 0;
    EXPECT_EQ(lsq::check_summary_limit(&f.sample, &f.calibration, 1, 1, -0.5f, nullptr, &sum, &ratio),
              lsq::LIMIT_SUM);
    EXPECT_EQ(sum, 0.0f);
}

}  // namespace
