// The written files: spectrum file, sidecar, summary line; selection.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "cli/cli.h"
#include "platform/publish.h"
#include "scan/utf8.h"
#include "spectrum_import/spectrum_import.h"
#include "spectrum_text/spectrum_text.h"

namespace spectrum_import {

namespace {

// The shortest decimal that reads back as the same double.
std::string shortest(double v) {
    // 64 bytes hold any double: the longest shortest form, such as -2.2250738585072014e-308, has
    // 24 characters. to_chars writes no terminating zero, so the string is built from the range up
    // to result.ptr.
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, v);
    return std::string(text, result.ptr);
}

// A JSON string: quotes, backslashes and control characters escaped, bytes
// that are not UTF-8 replaced by U+FFFD.
std::string json_string(const std::string& raw) {
    const std::string s = scan::valid_utf8(raw);
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7f) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else {
            // The lead byte tells how long the sequence is: 0xc3 gives 2, 0xe2 gives 3, 0xf0 gives
            // 4, and a stray continuation byte such as 0x80 gives 0. The size test on the next
            // line keeps a sequence cut off by the end of the string from being read past it.
            const int length = c >= 0xf0 && c <= 0xf4 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
            bool valid = length > 0 && i + length <= s.size();
            for (int k = 1; valid && k < length; ++k)
                valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
            if (valid) {
                // The sequence is copied whole and stepped over, so its continuation bytes are
                // never looked at as lead bytes.
                out.append(s, i, length);
                i += length;
            } else {
                out += "\\ufffd";
                ++i;
            }
        }
    }
    return out + "\"";
}

// An empty field means the file did not give it, which the sidecar shows as a bare null; a field
// whose text is the word null still comes out in quotes.
std::string json_text_or_null(const std::string& s) { return s.empty() ? "null" : json_string(s); }

// The separator goes between terms only, so {0, 3} with ", " gives "0, 3" and an empty list gives
// an empty string.
std::string coefficients_text(const std::vector<double>& c, const char* separator) {
    std::string all;
    for (std::size_t i = 0; i < c.size(); ++i) {
        if (i != 0) all += separator;
        all += shortest(c[i]);
    }
    return all;
}

}  // namespace

std::string spectrum_file_text(const ImportedSpectrum& spectrum, const std::vector<uint32_t>& counts) {
    // This must come before the body is written: append_body_unsigned gets a bare pointer and no
    // length.
    if (counts.size() != static_cast<std::size_t>(spectrum_text::SPECTRUM_CHANNELS)) return std::string();
    std::string out;
    // The extra 128 bytes are for the position line. This only reserves memory; a longer text
    // would still grow.
    out.reserve(spectrum_text::BODY_MAX + 128);
    spectrum_text::append_body_unsigned(&out, spectrum.live_time_us, spectrum.real_time_us, counts.data());
    // The position line has three fields, so an unknown altitude is written as 0. The sidecar
    // keeps the difference and writes null there.
    if (spectrum.has_position)
        spectrum_text::append_shortest_position(
            &out, {spectrum.latitude, spectrum.longitude, spectrum.has_altitude ? spectrum.altitude : 0.0});
    return out;
}

// The object is put together by hand, each member ending its own line with a comma except
// "position", which closes the list. A new member therefore belongs before "position".
std::string meta_json(const ImportedSpectrum& s, const std::string& source, const std::string& format,
                      bool rebinned) {
    std::string j = "{\n";
    j += "  \"source\": " + json_string(source) + ",\n";
    j += "  \"format\": " + json_string(format) + ",\n";
    j += "  \"detector\": " + json_text_or_null(s.detector) + ",\n";
    j += "  \"measurement\": " + json_text_or_null(s.measurement) + ",\n";
    j += "  \"measurement_index\": " + std::to_string(s.measurement_index) + ",\n";
    j += "  \"measurement_class\": " + json_text_or_null(s.measurement_class) + ",\n";
    j += "  \"live_time_us\": " + std::to_string(s.live_time_us) + ",\n";
    j += "  \"real_time_us\": " + std::to_string(s.real_time_us) + ",\n";
    j += "  \"start_time\": " + json_text_or_null(s.start_time) + ",\n";
    j += "  \"instrument\": " + json_text_or_null(s.instrument) + ",\n";
    // s.counts is still on the file's own scale, so this number may differ from the channels of
    // the written spectrum when `rebinned` is true.
    j += "  \"channels_in_file\": " + std::to_string(s.counts.size()) + ",\n";
    j += std::string("  \"rebinned\": ") + (rebinned ? "true" : "false") + ",\n";
    if (s.energy_coefficients.empty()) {
        j += "  \"energy_calibration\": null,\n";
    } else {
        // The coefficients apply to the file's channel numbers, so the channel count they belong
        // to is stored beside them.
        j += "  \"energy_calibration\": {\"coefficients\": [" + coefficients_text(s.energy_coefficients, ", ") +
             "], \"unit\": " + json_string(s.energy_unit) + ", \"channels\": " + std::to_string(s.counts.size()) +
             "},\n";
    }
    if (!s.has_position) {
        j += "  \"position\": null\n";
    } else {
        j += "  \"position\": {\"latitude\": " + shortest(s.latitude) + ", \"longitude\": " + shortest(s.longitude) +
             ", \"altitude\": " + (s.has_altitude ? shortest(s.altitude) : std::string("null")) + "}\n";
    }
    return j + "}\n";
}

std::string summary_line(const ImportedSpectrum& s, const std::string& source, const std::string& output) {
    std::string line = source;
    // An SPE spectrum has neither name, so its line goes straight from the source to the arrow.
    // With either name present the measurement number is shown as well, as in: [measurement 2,
    // detector "A"].
    if (!s.measurement.empty() || !s.detector.empty()) {
        line += " [measurement " + std::to_string(s.measurement_index);
        if (!s.measurement.empty()) line += " \"" + s.measurement + "\"";
        if (!s.detector.empty()) line += ", detector \"" + s.detector + "\"";
        line += "]";
    }
    line += " -> " + output + ": live " + std::to_string(s.live_time_us) + " us, real " +
            std::to_string(s.real_time_us) + " us, " + std::to_string(s.counts.size()) + " channels, start " +
            (s.start_time.empty() ? "unknown" : s.start_time) + ", energy " +
            (s.energy_coefficients.empty() ? "uncalibrated"
                                           : s.energy_unit + " " + coefficients_text(s.energy_coefficients, " ")) +
            ", instrument " + (s.instrument.empty() ? "unknown" : s.instrument);
    // The names come from the file: printed raw, an escape sequence in one
    // would retitle or clear the terminal.
    line = scan::printable(line);
    // The position is added after the line was made printable, which is fine because it consists
    // of numbers formatted here. Any text taken from the file has to be added above that call.
    if (s.has_position) {
        line += ", position ";
        line += shortest(s.latitude);
        line += ' ';
        line += shortest(s.longitude);
        if (s.has_altitude) {
            line += ' ';
            line += shortest(s.altitude);
        }
    }
    return line;
}

int write_file_atomically(const std::string& path, const std::string& content, bool durable, std::string* error) {
    // The place is checked before anything is written; an empty string means there is no objection
    // to it.
    if (const std::string problem = cli::output_place_problem(path); !problem.empty()) {
        *error = problem;
        return -1;
    }
    const platform::PublishStatus status =
        platform::publish_file(path, content, platform::MEASUREMENT_PART, durable, false);
    // On failure the step separates a file that could not be created from every later step, which
    // is reported as "cannot write". status.error is read as an errno value.
    if (status.ok()) return 0;
    *error = std::string(status.step == platform::PublishStatus::Step::create ? "cannot create: " : "cannot write: ") +
             std::strerror(status.error);
    return -1;
}

int sync_folder(const std::string& folder, std::string* error) {
    // syncfs works on the whole file system behind the descriptor, so one call covers all files
    // written to the folder. O_DIRECTORY makes open fail when the path is not a folder.
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0 || syncfs(fd) != 0) {
        *error = std::string("cannot be synced to disk: ") + std::strerror(errno);
        // The message above is built first because close may overwrite errno. The descriptor is
        // tested since this branch is also reached when open failed.
        if (fd >= 0) close(fd);
        return -1;
    }
    close(fd);
    return 0;
}

int find_detector(const ParsedFile& file, const std::string& selector, std::string* error) {
    // Names are tried before numbers, so with detectors "2" and "B" the selector "2" picks the
    // first one, index 0. An empty selector matches an unnamed detector.
    for (std::size_t i = 0; i < file.detectors.size(); ++i)
        if (file.detectors[i] == selector) return static_cast<int>(i);
    // At most nine digits and nothing else: the largest value, 999999999, fits even a 32-bit long,
    // so stol cannot throw here.
    if (!selector.empty() && selector.size() < 10 && selector.find_first_not_of("0123456789") == std::string::npos) {
        const long number = std::stol(selector);
        // Numbers start at 1 and indexes at 0: "2" of three detectors returns 1, while "0" and "4"
        // fall through to the error.
        if (number >= 1 && number <= static_cast<long>(file.detectors.size())) return static_cast<int>(number - 1);
    }
    // The error lists what could have been chosen; an unnamed detector followed by "B" reads: 1
    // (no name), "B".
    std::string names;
    // An unnamed detector (an SPE file's) is chosen by its number.
    for (std::size_t i = 0; i < file.detectors.size(); ++i)
        names += (i == 0 ? "" : ", ") + (file.detectors[i].empty() ? std::to_string(i + 1) + " (no name)"
                                                                    : "\"" + file.detectors[i] + "\"");
    *error = "no detector \"" + selector + "\" (it has " + std::to_string(file.detectors.size()) +
             (file.detectors.size() == 1 ? " detector: " : " detectors: ") + names + ")";
    return -1;
}

int find_spectrum(const ParsedFile& file, const std::string& measurement, int detector, std::string* error) {
    // This holds the 1-based measurement number, not a place in file.spectra; -1 means not found
    // yet. The loop does not stop at a match, so the last spectrum with the id decides.
    int index = -1;
    for (const ImportedSpectrum& s : file.spectra)
        if (!measurement.empty() && s.measurement == measurement) index = s.measurement_index;
    // Tried only when no id matched, so an id "3" wins over the third measurement. The length and
    // digit tests keep stol from throwing, as in find_detector.
    if (index < 0 && !measurement.empty() && measurement.size() < 10 &&
        measurement.find_first_not_of("0123456789") == std::string::npos) {
        const long number = std::stol(measurement);
        if (number >= 1 && number <= file.measurement_count) index = static_cast<int>(number);
    }
    if (index < 0) {
        *error = "no measurement \"" + measurement + "\" (it has " + std::to_string(file.measurement_count) +
                 (file.measurement_count == 1 ? " measurement)" : " measurements)");
        return -1;
    }
    // `detector` must be a valid index, such as a successful find_detector returns; its -1 must
    // not be passed on to here.
    const std::string& name = file.detectors[static_cast<std::size_t>(detector)];
    // Here the result becomes an index into file.spectra: the first spectrum that has both the
    // measurement number and the detector's name.
    for (std::size_t i = 0; i < file.spectra.size(); ++i)
        if (file.spectra[i].measurement_index == index && file.spectra[i].detector == name) return static_cast<int>(i);
    *error = "measurement " + std::to_string(index) + " has no spectrum of detector \"" + name + "\"";
    // The measurement and the detector both exist but do not occur together, hence a message of
    // its own.
    return -1;
}

}  // namespace spectrum_import
