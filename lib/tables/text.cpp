/*
 * Cuts tab-separated lines into fields, joins paths, reads printed numbers and appends formatted
 * text. The functions share no state and can be called in any order; the number reader trims its
 * field first and reports bad text as not-a-number.
 */
#include "tables/text.h"

#include <cstdarg>
#include <cstdio>

#include <cstdlib>
#include <limits>

#include "scan/scan.h"

namespace tables {

std::vector<std::string> split_tabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        if (tab == std::string::npos) {
            fields.push_back(line.substr(start));
            return fields;
        }
        fields.push_back(line.substr(start, tab - start));
        start = tab + 1;
    }
}

std::string in_folder(const std::string& folder, const std::string& path) {
    if (folder.empty() || folder == "." || (!path.empty() && path[0] == '/')) return path;
    return folder + "/" + path;
}

std::string trimmed(const std::string& s) {
    std::size_t a = 0, b = s.size();
    while (a < b && scan::is_space(s[a])) ++a;
    while (b > a && scan::is_space(s[b - 1])) --b;
    return s.substr(a, b - a);
}

double real_of(const std::string& field) {
    const std::string t = trimmed(field);
    // Without this check an empty field would read as 0: strtod consumes nothing, and its end
    // would equal the end of the text.
    if (t.empty()) return std::numeric_limits<double>::quiet_NaN();
    char* end = nullptr;
    const double value = std::strtod(t.c_str(), &end);
    // The whole text must be consumed: "1.5x" stops at the x and gives not-a-number.
    if (end != t.c_str() + t.size()) return std::numeric_limits<double>::quiet_NaN();
    return value;
}

namespace {
// Most formatted pieces fit here; longer ones are formatted again at length.
constexpr std::size_t FORMAT_BUFFER = 256;
}  // namespace

void append_format(std::string* out, const char* format, ...) {
    char small[FORMAT_BUFFER];
    va_list args;
    va_start(args, format);
    va_list again;
    // The first vsnprintf uses up `args`, so a second pass needs its own copy.
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    // The length leaves out the closing NUL, so 255 characters fit and 256 take the second pass.
    if (static_cast<std::size_t>(length) < sizeof small) {
        out->append(small, static_cast<std::size_t>(length));
    } else {
        const std::size_t at = out->size();
        // One byte more than the text, for the NUL that vsnprintf writes; the last resize drops it
        // again.
        out->resize(at + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(out->data() + at, static_cast<std::size_t>(length) + 1, format, again);
        out->resize(at + static_cast<std::size_t>(length));
    }
    va_end(again);
}

}  // namespace tables
