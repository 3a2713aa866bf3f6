// The dose rate against values computed by hand in single precision, step by
// step as the evaluation defines it; compared bit for bit.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>

#include "dose/dose.h"

namespace {

enum Counts {
    A,     // 1, 2, 3, 4 in group 4 (channels 16 to 19)
    B,     // 100 in each channel of group 8, where the two tables differ
    C,     // (7919 i + 13) mod 5000 in every channel i
    low,   // 1000 in each of channels 0 to 15
    high,  // 1000 in each of channels 1020 to 1023
    E,     // 2147483647 and 1 in group 4: the group sum wraps to -2147483648
};

std::unique_ptr<records::AssaySample> make_sample(Counts counts, uint64_t live, uint64_t real) {
    auto s = std::make_unique<records::AssaySample>();
    s->spectrum.live_time = live;
    s->spectrum.real_time = real;
    int32_t* ch = s->spectrum.channel;
    switch (counts) {
    case A:
        for (int i = 0; i < 4; ++i) ch[16 + i] = i + 1;
        break;
    case B:
        for (int i = 32; i < 36; ++i) ch[i] = 100;
        break;
    case C:
        for (int i = 0; i < records::SPECTRUM_CHANNELS; ++i) ch[i] = (i * 7919 + 13) % 5000;
        break;
    case low:
        for (int i = 0; i < 16; ++i) ch[i] = 1000;
        break;
    case high:
        for (int i = 1020; i < 1024; ++i) ch[i] = 1000;
        break;
    case E:
        ch[16] = 2147483647;
        ch[17] = 1;
        break;
    }
    return s;
}

struct Case {
    const char* what;
    Counts counts;
    uint64_t live, real;  // whole seconds
    float factor, cubic, quadratic, linear;
    double limit;
    int table;
    float expected;
};

// Coefficients are floats as read from the dose calibration, widened on the call.
const Case kCases[] = {
    {"zero live time", C, 0, 100, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, 0.0f},
    {"zero live and real time", C, 0, 0, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, 0.0f},
    {"equal times: one group", A, 1000, 1000, 1.0f, 0.0012f, 0.034f, 5.6f, 85.0, 0, 0.44424638f},
    {"equal times: whole spectrum", C, 300, 300, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, 1.70026e+07f},
    {"dead time 20 %", C, 800, 1000, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 1, 6501168.5f},
    {"dead time exactly 85 % keeps the sign", C, 150, 1000, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, 13831124.0f},
    {"dead time just above 85 % is negated", C, 24283, 161887, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, -85437.055f},
    {"the same below a raised limit", C, 24283, 161887, 1.7f, 0.0012f, 0.034f, 5.6f, 90.0, 0, 85437.055f},
    {"dead time 90 %", C, 100, 1000, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, -19217768.0f},
    {"live time above real time", C, 1200, 1000, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, 4765303.0f},
    {"table 0", B, 1000, 1000, 1.0f, 0.0f, 0.0f, 0.0f, 85.0, 0, 9.436569f},
    {"table 2", B, 1000, 1000, 1.0f, 0.0f, 0.0f, 0.0f, 85.0, 2, 9.436569f},
    {"table -1", B, 1000, 1000, 1.0f, 0.0f, 0.0f, 0.0f, 85.0, -1, 9.436569f},
    {"table 1", B, 1000, 1000, 1.0f, 0.0f, 0.0f, 0.0f, 85.0, 1, 15.645832f},
    {"counts only in channels 0 to 15", low, 1000, 1000, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0, 0.0f},
    {"counts only in channels 1020 to 1023", high, 1000, 1000, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 1, 0.0f},
    {"group sum past the int32 range wraps", E, 1000, 1000, 1.0f, 0.0f, 0.0f, 0.0f, 85.0, 0, -9.540118e+07f},
    // A correction close to 0 shows the rounding of every term.
    {"polynomial near 0: order of the additions", A, 665, 1000, 1.0f, 0.018217113f, 0.16170645f, -55.712067f, 85.0,
     0, -5.2373574e+08f},
    {"polynomial near 0: q3 times the whole cube", A, 401, 1000, 1.0f, 0.010566914f, 0.040069535f, -57.008846f, 85.0,
     0, 11727202.0f},
    {"polynomial near 0: cube by the power function", A, 410, 1000, 1.0f, 0.0162418094f, 0.164558128f, -83.1958313f,
     85.0, 0, -64147116.0f},
};

TEST(DoseRate, HandComputedCases) {
    for (const Case& c : kCases) {
        const auto sample = make_sample(c.counts, c.live, c.real);
        float rate = 123.0f;  // overwritten in every case
        dose::spectrum_dose_rate(sample.get(), &rate, c.factor, c.cubic, c.quadratic, c.linear, c.limit, c.table);
        EXPECT_EQ(std::bit_cast<uint32_t>(rate), std::bit_cast<uint32_t>(c.expected))
            << c.what << ": got " << rate << ", expected " << c.expected;
    }
}

TEST(DoseRate, ZeroRealTimeWithLiveTimeIsNotANumberAndSilent) {
    const auto sample = make_sample(C, 100, 0);
    float rate = 0.0f;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    dose::spectrum_dose_rate(sample.get(), &rate, 1.7f, 0.0012f, 0.034f, 5.6f, 85.0, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(std::isnan(rate)) << rate;
}

}  // namespace
