// ANSI N42.42 XML: the 2006 form (root N42InstrumentData, Measurement,
// Spectrum with LiveTime, RealTime, Calibration, ChannelData) and the
// 2011/2012 form (root RadInstrumentData, RadDetectorInformation,
// EnergyCalibration, RadMeasurement with RealTimeDuration and Spectrum with
// LiveTimeDuration and ChannelData). Elements are matched by local name, so
// any namespace prefix works.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

#include <pugixml.hpp>

#include "spectrum_import/spectrum_import.h"

namespace spectrum_import {

namespace {

// The result points into the node's own name and lives no longer than the document. "n42:Spectrum"
// gives "Spectrum"; a name without a colon is returned whole.
const char* local_name(const pugi::xml_node& node) {
    const char* name = node.name();
    const char* colon = std::strrchr(name, ':');
    return colon != nullptr ? colon + 1 : name;
}

bool is(const pugi::xml_node& node, const char* name) {
    return node.type() == pugi::node_element && std::strcmp(local_name(node), name) == 0;
}

// Looks at direct children and returns the first match. Without one it returns an empty node,
// which tests false and can itself be passed to child, text or attribute, so lookups can be
// chained without a check at each step.
pugi::xml_node child(const pugi::xml_node& node, const char* name) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (is(c, name)) return c;
    return {};
}

// The vector holds handles into the document, in document order, not copies of the elements; they
// are valid as long as the document is.
std::vector<pugi::xml_node> children(const pugi::xml_node& node, const char* name) {
    std::vector<pugi::xml_node> found;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (is(c, name)) found.push_back(c);
    return found;
}

// Descendants named `name`, in document order, not looking inside a match.
// Walked without recursion: any depth of nesting is safe.
void descendants(const pugi::xml_node& node, const char* name, std::vector<pugi::xml_node>* found) {
    // Going down happens in the else branch, one level at a time. A match, a leaf or a text node
    // instead leads to the next sibling, or to that of the nearest ancestor that has one. Because
    // a match is not entered, an element of the same name nested inside it is not listed.
    pugi::xml_node c = node.first_child();
    while (c) {
        if (c.type() == pugi::node_element && is(c, name)) {
            found->push_back(c);
        } else if (c.type() == pugi::node_element && c.first_child()) {
            c = c.first_child();
            continue;
        }
        // Next in document order, climbing back up to `node` at most.
        while (c && c != node && !c.next_sibling()) c = c.parent();
        // Having climbed back to the starting node means that its subtree is done; going on from
        // there would walk into the siblings of `node`.
        if (!c || c == node) break;
        c = c.next_sibling();
    }
}

pugi::xml_node first_descendant(const pugi::xml_node& node, const char* name) {
    std::vector<pugi::xml_node> found;
    descendants(node, name, &found);
    return found.empty() ? pugi::xml_node() : found.front();
}

// The attribute of that local name, "" when absent.
std::string attribute(const pugi::xml_node& node, const char* name) {
    // Prefixes are ignored here as they are for elements. An absent attribute and an empty one
    // both give "", and the callers treat the two alike.
    for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
        const char* colon = std::strrchr(a.name(), ':');
        if (std::strcmp(colon != nullptr ? colon + 1 : a.name(), name) == 0) return a.value();
    }
    return "";
}

// All character data of an element, comments skipped.
std::string text(const pugi::xml_node& node) {
    // Pieces are joined without a separator, so a comment in the middle of a list does not add a
    // word break: "12", a comment and "34" read as "1234". Text inside child elements is not
    // included.
    std::string all;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling())
        if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) all += c.value();
    const auto first = all.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return all.substr(first, all.find_last_not_of(" \t\r\n") - first + 1);
}

// A missing child reads as "", the same as an empty one, because text finds nothing in an empty
// node.
std::string child_text(const pugi::xml_node& node, const char* name) { return text(child(node, name)); }

// Each word has to be a number to its last character, or the whole list fails. Empty text succeeds
// with no values, so callers that need some must check. strtod also accepts "nan" and "inf", which
// is why positions are tested with isfinite afterwards.
bool reals(const std::string& words, std::vector<double>* values) {
    values->clear();
    std::istringstream in(words);
    std::string word;
    while (in >> word) {
        char* stop = nullptr;
        const double v = std::strtod(word.c_str(), &stop);
        if (stop != word.c_str() + word.size()) return false;
        values->push_back(v);
    }
    return true;
}

// Requires exactly one number: an empty text or "1 2" fails and leaves *value unchanged.
bool real(const std::string& word, double* value) {
    std::vector<double> values;
    if (!reals(word, &values) || values.size() != 1) return false;
    *value = values.front();
    return true;
}

// Empty parts leave no double space behind: "A", "" and "SN 7" give "A SN 7".
std::string joined(std::initializer_list<std::string> parts) {
    std::string all;
    for (const std::string& p : parts) {
        if (p.empty()) continue;
        if (!all.empty()) all += ' ';
        all += p;
    }
    return all;
}

// Keeps the names unique and in the order first seen. The empty name of a spectrum that gives no
// detector is entered like any other.
void note_detector(std::vector<std::string>* names, const std::string& name) {
    if (std::find(names->begin(), names->end(), name) == names->end()) names->push_back(name);
}

// "measurement 2 (id "m2"), detector "Aa1"": where a problem lies.
std::string place(const ImportedSpectrum& s) {
    std::string where = "measurement " + std::to_string(s.measurement_index);
    if (!s.measurement.empty()) where += " (id \"" + s.measurement + "\")";
    if (!s.detector.empty()) where += ", detector \"" + s.detector + "\"";
    return where;
}

// Both forms of the format share this step and differ in the name of the attribute that holds the
// compression, which the caller passes. The measurement and detector fields of *s must be set
// beforehand, because the error messages take the place from them.
int read_channel_data(const pugi::xml_node& spectrum, const char* compression_attribute, ImportedSpectrum* s,
                      std::string* error) {
    const pugi::xml_node data = child(spectrum, "ChannelData");
    if (!data) {
        *error = place(*s) + ": no ChannelData";
        return -1;
    }
    std::string code = attribute(data, compression_attribute);
    // The code is compared in lower case, so "CountedZeroes" matches in any capitalisation. The
    // lambda takes an unsigned char because tolower is undefined for negative values, which bytes
    // above 127 can be as plain char.
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::tolower(c); });
    if (!code.empty() && code != "none" && code != "countedzeroes") {
        *error = place(*s) + ": ChannelData compression \"" + attribute(data, compression_attribute) +
                 "\" is not known";
        return -1;
    }
    // parse_counts leaves its own message in *error, and the place is put in front of it:
    // measurement 1: ChannelData channel 3: "x" is not a count.
    if (parse_counts(text(data), code == "countedzeroes", &s->counts, error) != 0) {
        *error = place(*s) + ": ChannelData " + *error;
        return -1;
    }
    // Blank ChannelData passes parse_counts without an error, so the empty result has to be caught
    // here.
    if (s->counts.empty()) {
        *error = place(*s) + ": ChannelData holds no counts";
        return -1;
    }
    return 0;
}

// `node` may be empty, which is reported as a missing element under the name `what`. A caller can
// therefore hand over the result of a lookup or of a fallback without testing it.
int read_duration(const pugi::xml_node& node, const char* what, const ImportedSpectrum& s, uint64_t* us,
                  std::string* error) {
    if (!node) {
        *error = place(s) + ": no " + what;
        return -1;
    }
    if (parse_duration_us(text(node), us, error) != 0) {
        *error = place(s) + ": " + what + " " + *error;
        return -1;
    }
    return 0;
}

// Nothing is written to *s until both coordinates have been accepted, so a half-read position
// cannot remain. The elevation is optional: if it is missing or not finite, the position stands
// without an altitude.
void read_geographic_point(const pugi::xml_node& point, ImportedSpectrum* s) {
    double latitude = 0, longitude = 0, elevation = 0;
    // A position that is not a pair of finite numbers is no position.
    if (!real(child_text(point, "LatitudeValue"), &latitude) ||
        !real(child_text(point, "LongitudeValue"), &longitude) || !std::isfinite(latitude) || !std::isfinite(longitude))
        return;
    s->has_position = true;
    s->latitude = latitude;
    s->longitude = longitude;
    if (real(child_text(point, "ElevationValue"), &elevation) && std::isfinite(elevation)) {
        s->has_altitude = true;
        s->altitude = elevation;
    }
}

// Gathers what the file states once (instrument, declared detectors, calibrations), then goes
// through the measurements and adds one entry to out->spectra for each Spectrum. The first
// spectrum that cannot be read ends the parse with -1, and the spectra before it are then still in
// *out.
int parse_2011(const pugi::xml_node& root, ParsedFile* out, std::string* error) {
    out->format = "N42 2011";
    std::string instrument;
    if (const pugi::xml_node info = child(root, "RadInstrumentInformation")) {
        const std::string serial = child_text(info, "RadInstrumentIdentifier");
        instrument = joined({child_text(info, "RadInstrumentManufacturerName"), child_text(info, "RadInstrumentModelName"),
                             serial.empty() ? "" : "SN " + serial});
    }
    std::vector<std::string> declared;
    for (const pugi::xml_node& detector : children(root, "RadDetectorInformation"))
        declared.push_back(attribute(detector, "id"));
    std::vector<std::string> used;
    // Calibrations are keyed by their id so that spectra can refer to them. One whose coefficients
    // are not all numbers gets no entry, and a later calibration with the same id replaces the
    // earlier one.
    std::map<std::string, std::vector<double>> calibrations;
    for (const pugi::xml_node& calibration : children(root, "EnergyCalibration")) {
        std::vector<double> coefficients;
        if (reals(child_text(calibration, "CoefficientValues"), &coefficients))
            calibrations[attribute(calibration, "id")] = coefficients;
    }

    int index = 0;
    for (const pugi::xml_node& measurement : children(root, "RadMeasurement")) {
        ++index;
        // Holds what all spectra of this measurement share. Each spectrum starts as a copy of it
        // and then adds its own detector, times, calibration and counts.
        ImportedSpectrum common;
        common.measurement_index = index;
        common.measurement = attribute(measurement, "id");
        common.start_time = child_text(measurement, "StartDateTime");
        common.measurement_class = child_text(measurement, "MeasurementClassCode");
        common.instrument = instrument;
        common.energy_unit = "keV";
        // The instrument's position first (the survey vehicle), else any
        // the measurement holds (an item's, say).
        pugi::xml_node point = first_descendant(child(measurement, "RadInstrumentState"), "GeographicPoint");
        if (!point) point = first_descendant(measurement, "GeographicPoint");
        if (point) read_geographic_point(point, &common);
        const pugi::xml_node measurement_real = child(measurement, "RealTimeDuration");

        for (const pugi::xml_node& spectrum : children(measurement, "Spectrum")) {
            ImportedSpectrum s = common;
            // The detector is set before the durations are read so that an error in them can name
            // it.
            s.detector = attribute(spectrum, "radDetectorInformationReference");
            note_detector(&used, s.detector);
            // A spectrum's own real time takes precedence over that of the measurement. There is
            // no such fallback for the live time: a spectrum without one is an error.
            const pugi::xml_node own_real = child(spectrum, "RealTimeDuration");
            if (read_duration(own_real ? own_real : measurement_real, "RealTimeDuration", s, &s.real_time_us,
                              error) != 0 ||
                read_duration(child(spectrum, "LiveTimeDuration"), "LiveTimeDuration", s, &s.live_time_us, error) != 0)
                return -1;
            // A reference that matches no calibration leaves the spectrum without coefficients
            // instead of lending it another detector's. The file's single calibration is assumed
            // only when the spectrum names none at all.
            const std::string reference = attribute(spectrum, "energyCalibrationReference");
            if (const auto c = calibrations.find(reference); c != calibrations.end()) s.energy_coefficients = c->second;
            else if (reference.empty() && calibrations.size() == 1) s.energy_coefficients = calibrations.begin()->second;
            if (read_channel_data(spectrum, "compressionCode", &s, error) != 0) return -1;
            out->spectra.push_back(std::move(s));
        }
    }
    // Measurements without a Spectrum are counted too, so this can be larger than the number of
    // measurements that appear in out->spectra.
    out->measurement_count = index;
    // Detectors with spectra, in the order the file declares them (a
    // declared detector without spectra, a neutron counter say, is no
    // choice), then any the spectra name without declaring.
    for (const std::string& name : declared)
        if (std::find(used.begin(), used.end(), name) != used.end()) note_detector(&out->detectors, name);
    // Names already entered from the declared list are skipped by note_detector, so this adds just
    // the undeclared ones at the end.
    for (const std::string& name : used) note_detector(&out->detectors, name);
    return 0;
}

// The energy coefficients of a 2006 Calibration element, when it is one.
bool energy_calibration_2006(const pugi::xml_node& calibration, std::vector<double>* coefficients, std::string* unit) {
    // A calibration without a Type is taken as an energy calibration; any Type other than "Energy"
    // is turned down. The result tells the caller whether to go on looking.
    const std::string type = attribute(calibration, "Type");
    if (!type.empty() && type != "Energy") return false;
    const pugi::xml_node equation = child(calibration, "Equation");
    if (!reals(child_text(equation, "Coefficients"), coefficients) || coefficients->empty()) return false;
    const std::string units = attribute(calibration, "EnergyUnits");
    // The unit is replaced only when the element gives one, so the "keV" set by the caller stays
    // as the default.
    if (!units.empty()) *unit = units;
    return true;
}

int parse_2006(const pugi::xml_node& root, ParsedFile* out, std::string* error) {
    out->format = "N42 2006";
    std::vector<pugi::xml_node> measurements = children(root, "Measurement");
    // With no Measurement directly under the root, the root itself serves as the one measurement,
    // and spectra placed elsewhere in the file are still found.
    if (measurements.empty()) measurements.push_back(root);

    // Calibrations named by ID anywhere in the file, for CalibrationIDs.
    std::vector<pugi::xml_node> all_calibrations;
    descendants(root, "Calibration", &all_calibrations);

    int index = 0;
    for (const pugi::xml_node& measurement : measurements) {
        ++index;
        ImportedSpectrum common;
        common.measurement_index = index;
        common.measurement = attribute(measurement, "UUID");
        if (common.measurement.empty()) common.measurement = attribute(measurement, "ID");
        common.energy_unit = "keV";
        // The instrument described inside the measurement comes first, then the first description
        // anywhere in the file, which covers files that state it once for all measurements.
        pugi::xml_node info = first_descendant(measurement, "InstrumentInformation");
        if (!info) info = first_descendant(root, "InstrumentInformation");
        if (info) {
            const std::string serial = child_text(info, "InstrumentID");
            common.instrument = joined({child_text(info, "Manufacturer"), child_text(info, "InstrumentModel"),
                                        serial.empty() ? "" : "SN " + serial});
        }
        if (const pugi::xml_node coordinates = first_descendant(measurement, "Coordinates")) {
            std::vector<double> values;
            // The order is latitude, longitude and, optionally, altitude: "48.2 16.4 180" sets all
            // three and "48.2 16.4" the first two. Any other number of values is ignored without
            // failing the file, as is a latitude or longitude that is not finite.
            if (reals(text(coordinates), &values) && (values.size() == 2 || values.size() == 3) &&
                std::isfinite(values[0]) && std::isfinite(values[1])) {
                common.has_position = true;
                common.latitude = values[0];
                common.longitude = values[1];
                if (values.size() == 3 && std::isfinite(values[2])) {
                    common.has_altitude = true;
                    common.altitude = values[2];
                }
            }
        }
        // This is the first StartTime at any depth below the measurement. It is used for spectra
        // that have none as a direct child.
        const std::string measurement_start = text(first_descendant(measurement, "StartTime"));

        std::vector<pugi::xml_node> spectra;
        // Spectra are looked for at any depth because they may sit inside grouping elements; what
        // they lack is then sought on their parents below.
        descendants(measurement, "Spectrum", &spectra);
        for (const pugi::xml_node& spectrum : spectra) {
            ImportedSpectrum s = common;
            // The detector's name on the spectrum, else on the element that
            // holds it (DetectorMeasurement in files that group the
            // spectra by detector).
            s.detector = attribute(spectrum, "Detector");
            if (s.detector.empty()) s.detector = child_text(spectrum, "DetectorName");
            // The climb ends as soon as a name is found and stops short of the measurement
            // element, whose own Detector attribute is not consulted.
            for (pugi::xml_node up = spectrum.parent(); s.detector.empty() && up && up != measurement; up = up.parent())
                s.detector = attribute(up, "Detector");
            note_detector(&out->detectors, s.detector);
            s.start_time = child_text(spectrum, "StartTime");
            if (s.start_time.empty()) s.start_time = measurement_start;
            // The real time on the spectrum, else the nearest enclosing one
            // (a DetectorData's SampleRealTime).
            pugi::xml_node real = child(spectrum, "RealTime");
            // Unlike the climb for the detector, this one includes the measurement itself, since
            // it stops only at the measurement's parent. On each level RealTime is preferred to
            // SampleRealTime, and a nearer element to a farther one.
            for (pugi::xml_node up = spectrum.parent(); !real && up && up != measurement.parent(); up = up.parent()) {
                real = child(up, "RealTime");
                if (!real) real = child(up, "SampleRealTime");
            }
            if (read_duration(real, "RealTime", s, &s.real_time_us, error) != 0 ||
                read_duration(child(spectrum, "LiveTime"), "LiveTime", s, &s.live_time_us, error) != 0)
                return -1;

            // The spectrum's own energy calibration, else one it names by
            // ID, else the only one of the file.
            bool found = false;
            // The assignment inside the condition is intended: the first calibration that is
            // accepted ends the loop and leaves found set, which skips both fallbacks below.
            for (const pugi::xml_node& c : children(spectrum, "Calibration"))
                if ((found = energy_calibration_2006(c, &s.energy_coefficients, &s.energy_unit))) break;
            if (!found) {
                // The attribute may list several IDs separated by white space. They are tried in
                // order until one leads to a usable energy calibration, so an ID that belongs to
                // another type of calibration is passed over.
                std::istringstream ids(attribute(spectrum, "CalibrationIDs"));
                std::string id;
                while (!found && ids >> id)
                    for (const pugi::xml_node& c : all_calibrations)
                        if (attribute(c, "ID") == id &&
                            (found = energy_calibration_2006(c, &s.energy_coefficients, &s.energy_unit)))
                            break;
            }
            // Reached also when the spectrum names an ID that was not found. If the file's one
            // calibration is not for energy, the call turns it down and the coefficients stay
            // unset.
            if (!found && all_calibrations.size() == 1)
                energy_calibration_2006(all_calibrations.front(), &s.energy_coefficients, &s.energy_unit);

            if (read_channel_data(spectrum, "Compression", &s, error) != 0) return -1;
            out->spectra.push_back(std::move(s));
        }
    }
    out->measurement_count = index;
    return 0;
}

}  // namespace

// Parses the XML, picks the reader by the root element and requires at least one spectrum. *out is
// reset first, so nothing of an earlier file remains, but after a failure it may hold part of this
// one. The readers copy the text they keep into strings, because the document and its nodes are
// gone on return.
int parse_n42(const char* data, std::size_t size, ParsedFile* out, std::string* error) {
    *out = ParsedFile{};
    pugi::xml_document document;
    // load_buffer works on a copy of its own, so the caller's bytes are not modified.
    const pugi::xml_parse_result parsed = document.load_buffer(data, size);
    if (!parsed) {
        *error = std::string("XML: ") + parsed.description() + " at byte " + std::to_string(parsed.offset);
        return -1;
    }
    const pugi::xml_node root = document.document_element();
    int status = 0;
    if (is(root, "RadInstrumentData")) status = parse_2011(root, out, error);
    else if (is(root, "N42InstrumentData")) status = parse_2006(root, out, error);
    else {
        *error = std::string("not an N42 file: its root element is <") + root.name() + ">";
        return -1;
    }
    if (status != 0) return -1;
    // A well-formed file of either form can still have no spectra, which the readers do not treat
    // as an error; it is refused here for both.
    if (out->spectra.empty()) {
        *error = "holds no Spectrum";
        return -1;
    }
    return 0;
}

}  // namespace spectrum_import
