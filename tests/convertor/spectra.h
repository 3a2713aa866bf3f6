// Spectrum texts for the convertor's tests.
#pragma once

#include <string>
#include <vector>

namespace convertor_test {

// A spectrum file: two times, the channels as given (any count), the trailer
// words and an optional position line.
inline std::string spectrum_text(const std::vector<long long>& channels, const std::string& position = "",
                                 const std::string& times = "1000000\n1003000\n",
                                 const std::string& trailer = "0.000000\n0.000000\n0.000000\n0.000000") {
    std::string text = times;
    for (const long long c : channels) text += std::to_string(c) + "\n";
    text += trailer;
    if (!position.empty()) text += "\n" + position + "\n";
    return text;
}

}  // namespace convertor_test
