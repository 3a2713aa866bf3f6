// Detection checks: a resolution-wide sliding window over the sample against
// a reference, and the same against the spectrum the fit predicts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <utility>

#include "lsq/lsq.h"

namespace {

using records::AssaySample;
using records::Calibration;
using records::Spectrum;

constexpr int N = records::SPECTRUM_CHANNELS;

using Counts = std::initializer_list<std::pair<int, int32_t>>;

Spectrum spectrum(uint64_t live_time, Counts counts, int32_t everywhere = 0) {
    Spectrum s{};
    s.live_time = live_time;
    s.real_time = live_time;
    for (int i = 0; i < N; ++i) s.channel[i] = everywhere;
    for (const auto& [channel, count] : counts) s.channel[channel] = count;
    return s;
}

AssaySample sample_of(const Spectrum& s) {
    AssaySample sample{};
    sample.spectrum = s;
    return sample;
}

// A reference that holds counts only at two channels: a window sees more than
// 40 reference counts only when it covers both, so a strong excess between
// them shows exactly whether such a window is tested.
int fires_with_pair(int first, int last, int32_t each = 25) {
    const Spectrum reference = spectrum(1, {{first, each}, {last, each}});
    const AssaySample sample = sample_of(spectrum(1, {{first, each}, {last, each}, {(first + last) / 2, 100000}}));
    return lsq::exceeds_reference(&sample, &reference, N);
}

TEST(ActOverBackground, WindowBoundsOfTheFirstMiddleAndLastCentres) {
    // Centre 5 is the first tested (centre 4 starts below channel 2): channels 2..6.
    EXPECT_EQ(fires_with_pair(2, 6), 1);
    EXPECT_EQ(fires_with_pair(2, 7), 0);  // hi is not summed
    EXPECT_EQ(fires_with_pair(1, 6), 0);
    // Centre 100: w = 11.865, channels 88..110 and no window holds 87..110 or 88..111.
    EXPECT_EQ(fires_with_pair(88, 110), 1);
    EXPECT_EQ(fires_with_pair(87, 110), 0);
    EXPECT_EQ(fires_with_pair(88, 111), 0);
    // The last channel is never summed.
    EXPECT_EQ(fires_with_pair(990, 1023), 0);
}

// Whether a window from `start` to `last` (or wider, but starting no lower)
// is tested over n channels: a large reference just below `start`, absent
// from the sample, makes every window that starts lower insignificant.
int fires_from(int start, int last, int n) {
    const Spectrum reference = spectrum(1, {{start - 1, 1000000}, {start, 25}, {last, 25}});
    const AssaySample sample = sample_of(spectrum(1, {{start, 25}, {last, 25}, {(start + last) / 2, 100000}}));
    return lsq::exceeds_reference(&sample, &reference, n);
}

// Centre 987 (channels 949..1022) is the last tested window: at 988 the
// window would end past channel 1024 and the scan stops, although its
// channels 950..1022 would lie inside the spectrum.
TEST(ActOverBackground, ScanStopsAtTheFirstWindowEndingPastTheChannels) {
    EXPECT_EQ(fires_from(949, 1022, N), 1);  // centre 987
    EXPECT_EQ(fires_from(950, 1022, N), 0);  // no later centre is tested
    // With 200 channels: centre 184 (167..199, summed up to 198) is the last.
    EXPECT_EQ(fires_from(167, 198, 200), 1);
    EXPECT_EQ(fires_from(168, 198, 200), 0);
}

TEST(ActOverBackground, ExcessOutsideTheScannedChannelsIsNeverSeen) {
    const Spectrum reference = spectrum(1, {}, 100);
    for (int channel : {0, 1, 1023}) {
        const AssaySample sample = sample_of(spectrum(1, {{channel, 1000000}}, 100));
        EXPECT_EQ(lsq::exceeds_reference(&sample, &reference, N), 0) << channel;
    }
    for (int channel : {2, 500, 1022}) {
        const AssaySample sample = sample_of(spectrum(1, {{channel, 1000000}}, 100));
        EXPECT_EQ(lsq::exceeds_reference(&sample, &reference, N), 1) << channel;
    }
}

TEST(ActOverBackground, ReferenceFloorOfFortyCounts) {
    EXPECT_EQ(fires_with_pair(88, 110, 20), 0);  // 40 counts: too thin to judge
    const Spectrum reference = spectrum(1, {{88, 20}, {110, 21}});
    const AssaySample sample = sample_of(spectrum(1, {{88, 20}, {110, 21}, {100, 100000}}));
    EXPECT_EQ(lsq::exceeds_reference(&sample, &reference, N), 1);
}

TEST(ActOverBackground, ExcessMustExceedTwiceTheSignificanceStrictly) {
    // In the windows covering 88 and 110, gross = 10000 and t = 1000: the
    // excess over a reference of 8000 is exactly 2 t; windows that cover
    // only one of the two channels are far from significant.
    const AssaySample sample = sample_of(spectrum(1, {{88, 5000}, {110, 5000}}));
    const Spectrum at_boundary = spectrum(1, {{88, 4000}, {110, 4000}});
    EXPECT_EQ(lsq::exceeds_reference(&sample, &at_boundary, N), 0);
    const Spectrum one_below = spectrum(1, {{88, 4000}, {110, 3999}});
    EXPECT_EQ(lsq::exceeds_reference(&sample, &one_below, N), 1);
}

TEST(ActOverBackground, ReferenceScaledByTheLiveTimeRatio) {
    // The sample was measured twice as long: twice the reference is no excess.
    const Spectrum reference = spectrum(50, {}, 300);
    const AssaySample doubled = sample_of(spectrum(100, {}, 600));
    EXPECT_EQ(lsq::exceeds_reference(&doubled, &reference, N), 0);
    const AssaySample tripled = sample_of(spectrum(100, {}, 900));
    EXPECT_EQ(lsq::exceeds_reference(&tripled, &reference, N), 1);
    // Identical spectra never fire.
    const AssaySample same = sample_of(reference);
    EXPECT_EQ(lsq::exceeds_reference(&same, &reference, N), 0);
}

TEST(ActOverBackground, EmptyReferenceAndSignedCounts) {
    const Spectrum empty = spectrum(1, {});
    const AssaySample strong = sample_of(spectrum(1, {}, 1000000));
    EXPECT_EQ(lsq::exceeds_reference(&strong, &empty, N), 0);
    // A count with the top bit set is negative, not four thousand million.
    const Spectrum reference = spectrum(1, {{88, 25}, {110, 25}});
    const AssaySample negative = sample_of(spectrum(1, {{88, 25}, {110, 25}, {100, INT32_MIN}}));
    EXPECT_EQ(lsq::exceeds_reference(&negative, &reference, N), 0);
}

TEST(ActOverBackground, NoChannelsNoWindow) {
    const Spectrum reference = spectrum(1, {}, 100);
    const AssaySample strong = sample_of(spectrum(1, {{150, 1000000}}, 100));
    EXPECT_EQ(lsq::exceeds_reference(&strong, &reference, 0), 0);
    EXPECT_EQ(lsq::exceeds_reference(&strong, &reference, -5), 0);
}

// Centre 100 is the only window holding both reference channels 88 and 110
// (its first and last); an excess at either of its ends fires, one just
// outside does not, for low counts and for counts whose sums round.
TEST(ActOverBackground, ExcessAtEitherEndOfAWindowCounts) {
    const Spectrum reference = spectrum(1, {{88, 25}, {110, 25}});
    const struct {
        int channel;
        int fires;
    } cases[] = {{88, 1}, {110, 1}, {87, 0}, {111, 0}};
    for (int32_t peak : {10000, 20000000}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << "peak " << peak << " at " << c.channel);
            const AssaySample sample = sample_of(spectrum(1, {{c.channel, peak}}));
            EXPECT_EQ(lsq::exceeds_reference(&sample, &reference, N), c.fires);
        }
    }
}

// The scan as the detector's windows define it, one centre after the other
// with its jump, summing each window on the spot.
int scan_one_window_at_a_time(const AssaySample& sample, const Spectrum& reference, int n) {
    const float s = static_cast<float>(sample.spectrum.live_time) / static_cast<float>(reference.live_time);
    int result = 0;
    int c = 2;
    do {
        c = c + 1;
        const float centre = static_cast<float>(c);
        const float w = static_cast<float>(118.65 / std::sqrt(static_cast<double>(c))) * centre / 100.0f;
        if (centre - w < 2.0f) continue;
        const int lo = static_cast<int>(centre - w);
        const int hi = static_cast<int>(centre + w);
        if (hi > n) return result;
        if (hi <= lo || lo >= n - 1) continue;
        float gross = 0.0f;
        float ref = 0.0f;
        for (int i = lo; i < hi && i < n - 1; ++i) {
            gross += static_cast<float>(sample.spectrum.channel[i]);
            ref += static_cast<float>(reference.channel[i]) * s;
        }
        if (ref == 0.0f) continue;
        const float t = static_cast<float>(10.0 * std::sqrt(static_cast<double>(gross)));
        if (gross - t > t + ref && ref > 40.0f) {
            result = 1;
            c = hi;
        }
    } while (c < n - 1);
    return result;
}

// Narrow peaks of every strength on a flat reference, any channel count, low
// counts and counts whose sums round: the library's scan fires exactly where
// the plain one does, and both answers occur.
TEST(ActOverBackground, SameAnswersAsAPlainScan) {
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    int fired = 0;
    int cases = 0;
    for (int n : {1, 2, 3, 4, 5, 6, 7, 12, 40, 300, 511, 512, 987, 988, 1023, 1024}) {
        for (int round = 0; round < 24; ++round) {
            Spectrum reference = spectrum(7 + next() % 5, {}, 0);
            AssaySample sample = sample_of(spectrum(3 + next() % 5, {}, 0));
            // Every third round counts so high that the gross sums round.
            const int32_t scale = round % 3 == 0 ? 30011 : 1;
            for (int i = 0; i < N; ++i) {
                reference.channel[i] = static_cast<int32_t>(next() % 20) * scale;
                sample.spectrum.channel[i] = static_cast<int32_t>(next() % 12) * scale;
            }
            const int peak = static_cast<int>(next() % static_cast<uint32_t>(n));
            const int32_t height = static_cast<int32_t>(next() % 4000);
            for (int i = peak; i < peak + 3 && i < N; ++i) sample.spectrum.channel[i] += height;
            SCOPED_TRACE(testing::Message() << n << " channels, round " << round);
            const int expected = scan_one_window_at_a_time(sample, reference, n);
            EXPECT_EQ(lsq::exceeds_reference(&sample, &reference, n), expected);
            fired += expected;
            ++cases;
        }
    }
    EXPECT_GT(fired, cases / 10);
    EXPECT_LT(fired, cases - cases / 10);
}

// Peaks whose strength lies just below, at and just above where the plain
// scan starts to fire, on references whose window sums round in single
// precision by some counts (large counts scaled by a live-time ratio that is
// no power of two), the gross sums still exact: the library's answer is the
// plain scan's at every step. Negative reference counts, which no reference
// should hold, are in every fourth round.
TEST(ActOverBackground, SameAnswersAsAPlainScanAtTheEdgeOfFiring) {
    uint32_t state = 4242;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    for (int round = 0; round < 48; ++round) {
        const int n = round % 3 == 0 ? 700 : N;
        const int peak = 150 + static_cast<int>(next() % 500);
        SCOPED_TRACE(testing::Message() << "round " << round << ", peak at " << peak);
        // Window sums of the scaled reference near 2^24 at the peak, where
        // single precision keeps no fraction of a count.
        const uint64_t reference_live = 3 + next() % 9;
        Spectrum reference = spectrum(reference_live, {}, 0);
        const double per_channel = 1.4e7 / (2.4 * std::sqrt(static_cast<double>(peak)));
        for (int i = 0; i < N; ++i) {
            reference.channel[i] = static_cast<int32_t>(per_channel * reference_live * (0.9 + (next() % 1000) / 5000.0));
            if (round % 4 == 3 && i % 17 == 0) reference.channel[i] = -reference.channel[i];
        }
        AssaySample sample = sample_of(spectrum(1, {}, 0));
        for (int i = 0; i < N; ++i) sample.spectrum.channel[i] = static_cast<int32_t>(next() % 40);
        // The smallest peak height at which the plain scan fires.
        auto plain = [&](int32_t height) {
            AssaySample peaked = sample;
            peaked.spectrum.channel[peak] += height;
            return scan_one_window_at_a_time(peaked, reference, n);
        };
        int32_t low = 0, high = 1 << 24;
        ASSERT_EQ(plain(low), 0);
        if (plain(high) == 0) continue;
        while (high - low > 1) {
            const int32_t middle = low + (high - low) / 2;
            (plain(middle) != 0 ? high : low) = middle;
        }
        for (int32_t height = high - 12; height <= high + 12; ++height) {
            AssaySample peaked = sample;
            peaked.spectrum.channel[peak] += height;
            ASSERT_EQ(lsq::exceeds_reference(&peaked, &reference, n), plain(height)) << height;
        }
    }
}

// One component whose standard, over 100 s with 2 units of itself, is
// 50 counts per channel plus a peak; no component background.
struct UnknownFixture : ::testing::Test {
    Calibration calibration{};
    Spectrum local_background = spectrum(1, {});
    AssaySample sample{};

    void SetUp() override {
        calibration.component_count = 1;
        records::Component& c = calibration.component[0];
        c.standard_activity[0] = 2.0f;
        c.standard = spectrum(100, {{400, 5000}, {401, 10000}, {402, 5000}}, 50);
        c.background = spectrum(1, {});
        // 10 s of 4 units: exactly a fifth of the standard's counts.
        sample.spectrum = spectrum(10, {{400, 1000}, {401, 2000}, {402, 1000}}, 10);
        sample.activity[0] = 4.0f;
    }
};

TEST_F(UnknownFixture, ExplainedSampleGivesNoUnknown) {
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 0);
}

TEST_F(UnknownFixture, UnexplainedPeakIsFound) {
    sample.spectrum.channel[700] += 5000;
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 1);
    // A larger fitted activity explains it no better than a flat excess.
    sample.spectrum.channel[700] -= 5000;
    sample.activity[0] = 2.0f;  // half the sample unexplained
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 1);
}

TEST_F(UnknownFixture, OwnStandardActivityScalesTheComponent) {
    // Two components: the second's standard is the first one's shape with
    // 7 units of component 0 but 2 of itself; only the element of its own
    // column scales it.
    calibration.component_count = 2;
    calibration.component[1] = calibration.component[0];
    calibration.component[1].standard_activity[0] = 7.0f;
    calibration.component[1].standard_activity[1] = 2.0f;
    calibration.component[0].standard = spectrum(100, {});
    sample.activity[1] = 4.0f;
    sample.activity[0] = 1000.0f;  // its standard is empty: contributes nothing
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 0);
}

TEST_F(UnknownFixture, ComponentContributionClippedAtZero) {
    // A component background above its standard predicts a negative net,
    // which must not eat into the local background's prediction.
    calibration.component[0].background = spectrum(1, {}, 1000);
    sample.spectrum = spectrum(10, {}, 300);
    local_background = spectrum(10, {}, 300);
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 0);
    calibration.component_count = 0;
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 0);
}

TEST_F(UnknownFixture, BackgroundScaledToTheSampleAndTruncated) {
    // No component: the prediction is the local background scaled to the
    // sample's live time, truncated to whole counts. 103 / 5 = 20.6 gives 20
    // at each of two channels, 40 in all: at the floor, not above it.
    calibration.component_count = 0;
    sample.spectrum = spectrum(1, {{88, 20}, {110, 20}, {100, 100000}});
    local_background = spectrum(5, {{88, 103}, {110, 103}});
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 0);
    local_background = spectrum(5, {{88, 105}, {110, 105}});  // 21 each
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 1);
}

TEST_F(UnknownFixture, PredictionBeyondTheCountRangeSaturates) {
    // An absurd activity predicts more than any 32-bit count: the prediction
    // saturates, and so the sample shows no excess anywhere.
    sample.activity[0] = 1e30f;
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 0);
    sample.activity[0] = -1e30f;  // clipped: only the empty local background is left
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 0);
    sample.spectrum.channel[700] += 5000;
    local_background = spectrum(1, {}, 1);  // 10 counts per channel at 10 s
    EXPECT_EQ(lsq::check_unknown(&sample, &calibration, &local_background, N), 1);
}

}  // namespace

namespace {

// The predicted spectrum as the check defines it, channel by channel, each
// component's net part clipped at zero, all in single precision.
Spectrum predicted_one_channel_at_a_time(const AssaySample& sample, const Calibration& calibration,
                                         const Spectrum& background) {
    Spectrum p{};
    p.live_time = sample.spectrum.live_time;
    const float live = static_cast<float>(sample.spectrum.live_time);
    for (int i = 0; i < N; ++i) {
        float e = static_cast<float>(background.channel[i]) / static_cast<float>(background.live_time) * live;
        for (int c = 0; c < calibration.component_count; ++c) {
            const records::Component& k = calibration.component[c];
            const float f = static_cast<float>(k.standard.channel[i]) / static_cast<float>(k.standard.live_time) *
                                live * (sample.activity[c] / k.standard_activity[c]) -
                            static_cast<float>(k.background.channel[i]) / static_cast<float>(k.background.live_time) *
                                live;
            e = e + (f > 0.0f ? f : 0.0f);
        }
        p.channel[i] = static_cast<int32_t>(e);
    }
    return p;
}

// Three components with inexact live times and activities, some negative:
// check_unknown answers as the scan does against the plainly predicted
// spectrum, and both answers occur.
TEST(UnknownRadiation, SameAnswersAsAPlainPrediction) {
    uint32_t state = 99;
    auto next = [&state] {
        state = state * 1664525u + 1013904223u;
        return state >> 8;
    };
    int fired = 0;
    constexpr int CASES = 60;
    for (int round = 0; round < CASES; ++round) {
        auto calibration = std::make_unique<Calibration>();
        calibration->component_count = 3;
        for (int c = 0; c < 3; ++c) {
            records::Component& k = calibration->component[c];
            k.standard_activity[c] = 1.0f + static_cast<float>(next() % 50) / 7.0f;
            k.standard = spectrum(900 + next() % 700, {}, 0);
            k.background = spectrum(1000 + next() % 300, {}, 0);
            for (int i = 0; i < N; ++i) {
                k.background.channel[i] = static_cast<int32_t>(next() % 30);
                const int d = i - 200 * (c + 1);
                k.standard.channel[i] = k.background.channel[i] + (d * d < 400 ? 3000 : 0) +
                                        static_cast<int32_t>(next() % 40);
            }
        }
        const Spectrum background = spectrum(1200 + next() % 100, {}, 0);
        auto local = std::make_unique<Spectrum>(background);
        for (int i = 0; i < N; ++i) local->channel[i] = static_cast<int32_t>(next() % 25);
        AssaySample sample = sample_of(spectrum(40 + next() % 30, {}, 0));
        for (int c = 0; c < 3; ++c) sample.activity[c] = static_cast<float>(next() % 900) / 37.0f - 3.0f;
        const Spectrum plain = predicted_one_channel_at_a_time(sample, *calibration, *local);
        for (int i = 0; i < N; ++i) sample.spectrum.channel[i] = plain.channel[i] + static_cast<int32_t>(next() % 5);
        const int peak = static_cast<int>(next() % N);
        for (int i = peak; i < peak + 4 && i < N; ++i) sample.spectrum.channel[i] += static_cast<int32_t>(next() % 400);
        SCOPED_TRACE(round);
        const int expected = lsq::exceeds_reference(&sample, &plain, N);
        EXPECT_EQ(lsq::check_unknown(&sample, calibration.get(), local.get(), N), expected);
        fired += expected;
    }
    EXPECT_GT(fired, CASES / 10);
    EXPECT_LT(fired, CASES - CASES / 10);
}

}  // namespace
