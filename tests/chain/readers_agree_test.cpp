// The convertor's spectrum reader (with its fast path for plain counts)
// against the formatted scans it stands for, read one value at a time with
// the scanners: on spectrum texts with every kind of damage the counts, the
// trailer and the position must be the same bit for bit.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <string>

#include "convertor/convertor.h"
#include "scan/scan.h"

namespace {

struct Scanned {
    uint32_t channel[records::SPECTRUM_CHANNELS];
    float trailer[4];
    double position[3];  // latitude, longitude, altitude as the file gives them
};

// "%lld%lld", 1024 times "%u", "%f%f%f%f", "%lf%lf%lf"; what a scan does not
// reach is 0.
Scanned scanned(scan::TextInput in) {
    Scanned s{};
    int64_t time = 0;
    if (scan::read_int64(&in, &time)) scan::read_int64(&in, &time);
    for (uint32_t& c : s.channel)
        if (!scan::read_uint32(&in, &c)) c = 0;
    for (float& t : s.trailer)
        if (!scan::read_float(&in, &t)) break;
    for (double& p : s.position)
        if (!scan::read_double(&in, &p)) break;
    return s;
}

// A spectrum text: two times, about 1024 counts, four trailer values and a
// position line, where now and then a value is damaged or a separator odd.
std::string damaged_spectrum(std::mt19937_64* random) {
    static const std::string odd_values[] = {
        "-", "+", "-7", "+12", "0x1f", "1e5", "12.5", "4294967296", "99999999999999999999", "0012", "x", "1a",
        "nan", "-0", "", "123456789", "1234567890", ".5", "\xff", std::string("7\0" "8", 3)};
    static const char* const separators[] = {"\n", "\n", "\n", " ", "\t", "\r\n", "\r", "  \n", "\v", "\f"};
    std::uniform_int_distribution<int> percent(0, 99), count(0, 999999999), odd(0, 19), separator(0, 9),
        length(1015, 1030);
    auto value = [&](int damage_percent) -> std::string {
        if (percent(*random) < damage_percent) return odd_values[odd(*random)];
        return std::to_string(count(*random) >> (percent(*random) % 30));
    };
    std::string text;
    auto add = [&](const std::string& word) {
        text += word;
        text += percent(*random) < 95 ? "\n" : separators[separator(*random)];
    };
    add(value(3));
    add(value(3));
    const int counts = length(*random);
    const int damage = percent(*random) < 50 ? 0 : 1 + percent(*random) % 5;
    for (int k = 0; k < counts; ++k) add(value(damage));
    for (int k = 0; k < 4; ++k) add(percent(*random) < 90 ? "0.000000" : value(20));
    if (percent(*random) < 70) {
        add("50.1234567");
        add(percent(*random) < 90 ? "14.7654321" : value(30));
        add("230.5");
    }
    return text;
}

TEST(ChainReadersAgree, ConvertorReaderGivesWhatTheScansGive) {
    std::mt19937_64 random(20261222);
    auto sample = std::make_unique<convertor::ConvertorSample>();
    for (int i = 0; i < 2000; ++i) {
        const scan::TextInput text = scan::text_input(damaged_spectrum(&random));
        const Scanned expected = scanned(text);
        scan::TextInput input = text;
        convertor::SampleReport report;
        convertor::parse_sample(&input, sample.get(), &report);
        const double position[3] = {sample->latitude, sample->longitude, sample->altitude};
        bool same = std::memcmp(expected.channel, sample->channel, sizeof expected.channel) == 0 &&
                    std::memcmp(expected.trailer, sample->trailer, sizeof expected.trailer) == 0 &&
                    std::memcmp(expected.position, position, sizeof position) == 0;
        if (!same) {
            int k = 0;
            while (k < records::SPECTRUM_CHANNELS && expected.channel[k] == sample->channel[k]) ++k;
            FAIL() << "text " << i << ": first difference at channel " << k << " (of 1024; 1024: trailer or position)";
        }
    }
}

}  // namespace
