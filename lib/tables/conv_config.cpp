/*
 * Loads a settings file into a method name and a radius, and turns the status of that read into
 * message text. A caller hands the status and the load failure of the read on to the message
 * function.
 */
#include "tables/conv_config.h"

#include <cstring>

namespace tables {

int read_conv_config(const std::string& path, ConvConfig* config, scan::LoadFailure* failure) {
    *config = ConvConfig{};
    scan::TextInput input;
    scan::LoadFailure load;
    if (!scan::load_text_file(path, &input, scan::CONV_CONFIG_LIMIT, &load)) {
        if (failure != nullptr) *failure = load;
        return CONV_CONFIG_CANNOT_LOAD;
    }
    if (!scan::read_word(&input, &config->method)) return CONV_CONFIG_NO_METHOD;
    // The word "ab", NUL, "cd" becomes "ab"; a word starting with NUL becomes empty, which has its
    // own status.
    config->method.resize(std::strlen(config->method.c_str()));
    if (config->method.empty()) return CONV_CONFIG_EMPTY_METHOD;
    const std::size_t radius_at = input.pos;
    // A radius that cannot be read still ends in CONV_CONFIG_OK, so bad_radius is the only sign of
    // a wrong word.
    if (!scan::read_double(&input, &config->radius_m)) {
        // The whole word is named, also the part the failed read took.
        input.pos = radius_at;
        scan::read_word(&input, &config->bad_radius);
    }
    return CONV_CONFIG_OK;
}

std::string conv_config_problem(int status, const scan::LoadFailure& failure) {
    switch (status) {
        case CONV_CONFIG_CANNOT_LOAD: return scan::load_failure_text(failure);
        case CONV_CONFIG_NO_METHOD: return "holds no method file name";
        case CONV_CONFIG_EMPTY_METHOD: return "method file name is empty: it begins with a NUL byte";
        default: return "";
    }
}

}  // namespace tables
