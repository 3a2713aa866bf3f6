// Spectrum texts for the convertor's tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace convertor_test {

// A spectrum file: two times, the channels as given (any count), the trailer
// words and an optional position line.
inline std::string spectrum_text(const std::vector<long long>& channels, const std::string& position = "",
                                 const std::string& times = "2000000\n2000000\n",
                                 const std::string& trailer = "0.000000\n0.000000\n0.000000\n0.000000") {
    std::string text = times;
    for (const long long c : channels) text += std::to_string(c) + "\n";
    text += trailer;
    if (!position.empty()) text += "\n" + position + "\n";
    return text;
}

// 1024 channels: value(k) for channel k.
template <typename F>
std::vector<long long> channels_of(F value) {
    std::vector<long long> channels(1024);
    for (int k = 0; k < 1024; ++k) channels[k] = value(k);
    return channels;
}

// The convertor's own output for two times and 1024 channels.
inline std::string written_spectrum(long long live_time, long long real_time, const std::vector<uint32_t>& channels) {
    std::string text = std::to_string(live_time) + "\n" + std::to_string(real_time) + "\n";
    for (const uint32_t c : channels) text += std::to_string(c) + "\n";
    return text + "0.000000\n0.000000\n0.000000\n0.000000";
}

}  // namespace convertor_test
