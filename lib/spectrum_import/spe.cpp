// IAEA SPE text: "$KEY:" lines each followed by the lines of their section.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>

#include "spectrum_import/spectrum_import.h"

namespace spectrum_import {

namespace {

std::string trimmed(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r\n\f\v");
    // Without this test a blank line would pass npos to substr, which throws. Once a first
    // character is found, a last one exists too.
    if (first == std::string::npos) return "";
    const auto last = s.find_last_not_of(" \t\r\n\f\v");
    return s.substr(first, last - first + 1);
}

// "mm/dd/yyyy hh:mm:ss" as ISO 8601 local time; anything else as written.
std::string iso_date(const std::string& text) {
    int month = 0, day = 0, year = 0, hour = 0, minute = 0, second = 0;
    char tail = 0;
    // Exactly six matches are wanted: a seventh means that text follows the seconds, and the
    // string is then kept as written. "03/04/2021 05:06:07" gives 2021-03-04T05:06:07. A second of
    // 60 is let through for leap seconds.
    if (std::sscanf(text.c_str(), "%2d/%2d/%4d %2d:%2d:%2d %c", &month, &day, &year, &hour, &minute, &second,
                    &tail) == 6 &&
        month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour < 24 && minute < 60 && second < 61) {
        char out[96];
        std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
        return out;
    }
    return text;
}

// Real numbers of a line, and the first word after them (a unit).
std::vector<double> reals_of(const std::string& line, std::string* unit) {
    std::vector<double> values;
    std::istringstream words(line);
    std::string word;
    while (words >> word) {
        char* stop = nullptr;
        const double v = std::strtod(word.c_str(), &stop);
        // A word is a number only if strtod used all of it. "0 3.0 keV" gives the values 0 and 3
        // and the unit keV; whatever follows the unit is ignored.
        if (stop != word.c_str() + word.size()) {
            if (unit != nullptr) *unit = word;
            break;
        }
        values.push_back(v);
    }
    return values;
}

using Sections = std::map<std::string, std::vector<std::string>>;

// Sections by key, each the lines up to the next "$" line.
Sections split_sections(const char* data, std::size_t size) {
    Sections sections;
    // Points at the section being filled. Elements of a std::map do not move when others are
    // inserted, so the pointer stays valid; while it is null, lines before the first "$" are
    // dropped.
    std::vector<std::string>* current = nullptr;
    std::size_t pos = 0;
    while (pos < size) {
        std::size_t stop = pos;
        while (stop < size && data[stop] != '\n') ++stop;
        std::string line(data + pos, stop - pos);
        // Files with CR LF line ends leave a '\r' here, which would otherwise stay in the stored
        // lines.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        pos = stop + 1;
        if (!line.empty() && line[0] == '$') {
            const auto colon = line.find(':');
            // The key is what stands between "$" and ":", so "$DATA:" has its colon at 5 and takes
            // 4 characters. Without a colon the rest of the line is the key.
            const std::string key = line.substr(1, colon == std::string::npos ? std::string::npos : colon - 1);
            // A repeated key goes on filling the same section. A key with no lines still makes an
            // empty entry, which is why the readers test for empty() as well as for a missing
            // section.
            current = &sections[key];
            continue;
        }
        if (current != nullptr) current->push_back(line);
    }
    return sections;
}

// $MEAS_TIM: live and real time.
int read_times(const Sections& sections, ImportedSpectrum* spectrum, std::string* error) {
    const auto times = sections.find("MEAS_TIM");
    if (times == sections.end() || times->second.empty()) {
        *error = "no $MEAS_TIM section (live and real time)";
        return -1;
    }
    // Only the first line counts: "3600 3700" is a live time of 3600 s, stored as 3600000000 us,
    // and a real time of 3700 s.
    std::istringstream words(times->second.front());
    std::string live, real;
    words >> live >> real;
    // With fewer than two words on the line `real` stays empty, so this one test covers a missing
    // live time too.
    if (real.empty()) {
        *error = "$MEAS_TIM holds no live and real time";
        return -1;
    }
    if (parse_seconds_us(live, &spectrum->live_time_us, error) != 0 ||
        parse_seconds_us(real, &spectrum->real_time_us, error) != 0) {
        *error = "$MEAS_TIM: " + *error;
        return -1;
    }
    return 0;
}

// $DATA: the first and last channel, then the counts.
int read_counts(const Sections& sections, ImportedSpectrum* spectrum, std::string* error) {
    const auto data_section = sections.find("DATA");
    if (data_section == sections.end() || data_section->second.empty()) {
        *error = "no $DATA section (the counts)";
        return -1;
    }
    const std::vector<std::string>& lines = data_section->second;
    long long first = -1, last = -1;
    char tail = 0;
    // The tail character must not match, so a third item on the line is refused. The sign and
    // order tests run before the subtraction, which therefore cannot overflow, and an oversized
    // range is refused before any count is parsed.
    if (std::sscanf(lines.front().c_str(), "%lld %lld %c", &first, &last, &tail) != 2 || first < 0 ||
        last < first || static_cast<unsigned long long>(last - first) >= MAX_FILE_CHANNELS) {
        *error = "$DATA: \"" + trimmed(lines.front()) + "\" is not a first and last channel";
        return -1;
    }
    if (first != 0) {
        *error = "$DATA starts at channel " + std::to_string(first) + "; spectra must start at channel 0";
        return -1;
    }
    // The line break keeps the last count of one line apart from the first of the next: "12" and
    // "7" would otherwise join to 127. The loop starts at 1 to skip the channel range.
    std::string words;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        words += lines[i];
        words += '\n';
    }
    // With false, a 0 is simply one empty channel and not the start of a counted run.
    if (parse_counts(words, false, &spectrum->counts, error) != 0) return -1;
    // Both ends are included: "0 1023" declares 1024 channels. Too few and too many counts are
    // both refused.
    const std::size_t declared = static_cast<std::size_t>(last - first + 1);
    if (spectrum->counts.size() != declared) {
        *error = "$DATA declares " + std::to_string(declared) + " channels but holds " +
                 std::to_string(spectrum->counts.size()) + " counts";
        return -1;
    }
    return 0;
}

// The date, the instrument and the energy calibration, where given.
void read_description(const Sections& sections, ImportedSpectrum* spectrum) {
    // Everything in this function is optional: a missing section leaves its field as it was and
    // raises no error.
    if (const auto date = sections.find("DATE_MEA"); date != sections.end() && !date->second.empty())
        spectrum->start_time = iso_date(trimmed(date->second.front()));

    // rfind at position 0 tests for a line that starts with "DETDESC#", and 8 is the length of
    // that mark. If several lines have it, the last one is kept.
    if (const auto remarks = sections.find("SPEC_REM"); remarks != sections.end()) {
        for (const std::string& line : remarks->second)
            if (line.rfind("DETDESC#", 0) == 0) spectrum->instrument = trimmed(line.substr(8));
    }
    // $SPEC_ID stands in when no remark named the instrument, or when the remark held only the
    // mark.
    if (spectrum->instrument.empty()) {
        if (const auto id = sections.find("SPEC_ID"); id != sections.end() && !id->second.empty())
            spectrum->instrument = trimmed(id->second.front());
    }

    // $MCA_CAL (term count, then the terms and the unit) before $ENER_FIT
    // (offset and slope).
    if (const auto cal = sections.find("MCA_CAL"); cal != sections.end() && cal->second.size() >= 2) {
        // The terms are on the second line, hence the size test above. The term count on the first
        // line is not used; the terms are read until a word that is no number.
        std::string unit;
        spectrum->energy_coefficients = reals_of(cal->second[1], &unit);
        if (!unit.empty()) spectrum->energy_unit = unit;
    }
    // This is also reached when $MCA_CAL is there but its second line gave no numbers. nullptr
    // means that words after the numbers do not change the energy unit.
    if (spectrum->energy_coefficients.empty()) {
        if (const auto fit = sections.find("ENER_FIT"); fit != sections.end() && !fit->second.empty())
            spectrum->energy_coefficients = reals_of(fit->second.front(), nullptr);
    }
}

}  // namespace

int parse_spe(const char* data, std::size_t size, ParsedFile* out, std::string* error) {
    const Sections sections = split_sections(data, size);
    if (sections.empty()) {
        *error = "not an SPE file: no \"$\" section";
        return -1;
    }
    // The spectrum is filled locally and *out is written only after the required sections have
    // been read, so a failed parse leaves *out untouched.
    ImportedSpectrum spectrum;
    spectrum.measurement_index = 1;
    // The default has to be set before read_description, which replaces it when $MCA_CAL names a
    // unit.
    spectrum.energy_unit = "keV";
    if (read_times(sections, &spectrum, error) != 0) return -1;
    if (read_counts(sections, &spectrum, error) != 0) return -1;
    read_description(sections, &spectrum);

    out->format = "IAEA SPE";
    // The single unnamed detector equals the spectrum's empty detector name, which is what
    // find_spectrum compares. As the measurement has no id either, it is selected by its number,
    // 1.
    out->detectors = {""};
    out->measurement_count = 1;
    // A ParsedFile that is used again must not keep the spectra of an earlier file.
    out->spectra.clear();
    out->spectra.push_back(std::move(spectrum));
    return 0;
}

int parse_spectrum_text(const char* data, std::size_t size, ParsedFile* out, std::string* error) {
    // This position only serves to choose the parser, which is then given the data from its first
    // byte. Empty or blank input reaches neither parser and ends in the error below.
    std::size_t i = 0;
    // A UTF-8 byte order mark may open an XML file.
    if (size >= 3 && static_cast<unsigned char>(data[0]) == 0xEF && static_cast<unsigned char>(data[1]) == 0xBB &&
        static_cast<unsigned char>(data[2]) == 0xBF)
        i = 3;
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\r' || data[i] == '\n')) ++i;
    if (i < size && data[i] == '$') return parse_spe(data, size, out, error);
    if (i < size && data[i] == '<') return parse_n42(data, size, out, error);
    *error = "neither an SPE file (\"$\" sections) nor an N42 XML file";
    return -1;
}

}  // namespace spectrum_import
