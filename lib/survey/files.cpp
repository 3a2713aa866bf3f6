// The generated survey's files: spectrum files with their position line,
// written whole.
#include "survey/files.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "spectrum_text/spectrum_text.h"
#include "survey/physics.h"

namespace survey {

// Adds to whatever *out already holds. `channel` must point to SPECTRUM_CHANNELS counts, since the
// formatter reads that many without being given a length.
void append_spectrum(std::string* out, uint64_t live_us, uint64_t real_us, const uint32_t* channel,
                     const Position* position) {
    spectrum_text::append_body_unsigned(out, live_us, real_us, channel);
    if (position != nullptr)
        spectrum_text::append_fixed_position(out, {position->latitude, position->longitude, position->altitude});
}

bool write_plain_file(const std::string& path, const std::string& content, std::string* problem) {
    // Mode "wb" empties a file that already stands at `path`; after a later failure, what was
    // written stays there.
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) {
        if (problem != nullptr) *problem = std::string("cannot create: ") + std::strerror(errno);
        return false;
    }
    const bool written = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    // Kept before fclose, which may change errno.
    const int saved = errno;
    // fclose flushes buffered bytes, so a full disk may show only here, after fwrite has reported
    // every byte taken.
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        if (problem != nullptr) *problem = std::string("cannot write: ") + std::strerror(written ? errno : saved);
        return false;
    }
    return true;
}

}  // namespace survey
