// SPE and N42 files to spectrum files: the real measured SPE spectra against
// their spectrum-file twins, N42 files made here from the same counts in
// every form, the hand-made fixtures, and damaged files.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <tuple>
#include <filesystem>
#include <sstream>

#include "convertor/convertor.h"
#include "spectrum_import/spectrum_import.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using spectrum_import::ImportedSpectrum;
using spectrum_import::ParsedFile;
using test_support::read_file;

// FIXTURE_DIR must be defined by the build as a string literal, since it is joined to the text
// after it at compile time.
const std::string FIXTURES = FIXTURE_DIR "/import/input";

// A spectrum file read back plainly: the two times and the counts.
struct Twin {
    // Both times are in microseconds, the unit of live_time_us and real_time_us in
    // ImportedSpectrum, so the tests compare them directly.
    uint64_t live_us = 0, real_us = 0;
    std::vector<uint32_t> counts;
};

// Goes through the support reader and not the import code, so the expected values do not depend on
// the parser under test.
Twin read_twin(const std::string& text) {
    const test_support::SpectrumCounts s = test_support::read_spectrum_text(text);
    return Twin{s.live_us, s.real_us, std::vector<uint32_t>(s.counts.begin(), s.counts.end())};
}

// Returns the paths without their extension, so that callers can add ".spe" for the input and
// ".spc" for its twin. The list is empty when there is no data directory, and the callers then
// skip their tests.
std::vector<std::string> real_stems() {
    const std::string dir = test_support::real_data_dir();
    std::vector<std::string> stems;
    if (dir.empty()) return stems;
    for (const auto& entry : fs::directory_iterator(dir))
        if (entry.path().extension() == ".spe") stems.push_back(entry.path().parent_path() / entry.path().stem());
    // A directory is listed in no fixed order. Sorting keeps the choice of the first four spectra
    // the same from run to run.
    std::sort(stems.begin(), stems.end());
    return stems;
}

// Returns 0 on success and -1 with a message in error, as parse_spectrum_text does.
int parse(const std::string& text, ParsedFile* parsed, std::string* error) {
    return spectrum_import::parse_spectrum_text(text.data(), text.size(), parsed, error);
}

// The written text must match the twin byte for byte, not just number for number. The times are
// compared again as values, which tells a parsing error from a formatting one.
TEST(ImportSpe, RealSpectraGiveTheirTwinsExactly) {
    const std::vector<std::string> stems = real_stems();
    if (stems.empty()) GTEST_SKIP() << "real spectra not found beside the project (" REAL_DATA_DIR ")";
    for (const std::string& stem : stems) {
        ParsedFile parsed;
        std::string error;
        ASSERT_EQ(parse(read_file(stem + ".spe"), &parsed, &error), 0) << stem << ": " << error;
        ASSERT_EQ(parsed.spectra.size(), 1u);
        const ImportedSpectrum& s = parsed.spectra[0];
        const std::string twin = read_file(stem + ".spc");
        // The counts are passed apart from the spectrum, so other counts can be written with the
        // same header data. Here they are the spectrum's own.
        EXPECT_EQ(spectrum_import::spectrum_file_text(s, s.counts), twin) << stem;
        const Twin t = read_twin(twin);
        EXPECT_EQ(s.live_time_us, t.live_us) << stem;
        EXPECT_EQ(s.real_time_us, t.real_us) << stem;
        EXPECT_EQ(s.instrument, "SFB806F2XFR digiBASE-RH SN 15121444");
        EXPECT_EQ(s.energy_coefficients.size(), 3u) << stem;
    }
}

// The line after $DATA gives the first and last channel, so "0 3" means four counts, however they
// are spread over lines. $MEAS_TIM holds the live time before the real time, in seconds. The date
// has the month first and comes out in ISO order, and its line ends in CR LF to show that the CR
// does not get into the value.
TEST(ImportSpe, HeaderFields) {
    const std::string spe =
        "$SPEC_ID:\nfield\n$SPEC_REM:\nDET# 2\nDETDESC# Probe 7\n$DATE_MEA:\n05/18/2016 11:55:14\r\n"
        "$MEAS_TIM:\n12.5 13.000001\n$DATA:\n0 3\n1\n2 3\n4\n$ENER_FIT:\n-1.5 2.25\n";
    ParsedFile parsed;
    std::string error;
    ASSERT_EQ(parse(spe, &parsed, &error), 0) << error;
    const ImportedSpectrum& s = parsed.spectra[0];
    EXPECT_EQ(s.counts, (std::vector<uint32_t>{1, 2, 3, 4}));
    EXPECT_EQ(s.live_time_us, 12500000u);
    EXPECT_EQ(s.real_time_us, 13000001u);
    EXPECT_EQ(s.start_time, "2016-05-18T11:55:14");
    EXPECT_EQ(s.instrument, "Probe 7");
    EXPECT_EQ(s.energy_coefficients, (std::vector<double>{-1.5, 2.25}));
}

// Apart from the damage under test the sections are kept sound, so that the expected message is
// the one reported. For example "0 3" declares channels 0 to 3, which is four, while two counts
// follow.
TEST(ImportSpe, DamagedFilesAreRefused) {
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"$MEAS_TIM:\n1 1\n", "no $DATA section"},
        {"$DATA:\n0 1\n5\n6\n", "no $MEAS_TIM section"},
        {"$MEAS_TIM:\n1 1\n$DATA:\n0 3\n5\n6\n", "$DATA declares 4 channels but holds 2 counts"},
        {"$MEAS_TIM:\n1 1\n$DATA:\n0 2\n5\n-6\n7\n", "channel 1: negative count -6"},
        {"$MEAS_TIM:\n1 1\n$DATA:\n0 2\n5\n6.5\n7\n", "channel 1: count 6.5 is not a whole number"},
        {"$MEAS_TIM:\n1 1\n$DATA:\n3 4\n5\n6\n", "$DATA starts at channel 3"},
        {"$MEAS_TIM:\nabc 1\n$DATA:\n0 0\n5\n", "$MEAS_TIM: time \"abc\""},
        {"plain text", "neither an SPE file"},
    };
    for (const auto& c : cases) {
        ParsedFile parsed;
        std::string error;
        EXPECT_EQ(parse(c.text, &parsed, &error), -1) << c.text;
        // Only a part of the message is compared, so the text around it may change.
        EXPECT_NE(error.find(c.message), std::string::npos) << c.text << ": " << error;
    }
}

// ---- N42 files made from given counts -----------------------------------

struct Form {
    // Three independent switches for the N42 writer below: which edition's element names are used,
    // whether runs of zeroes are compressed, and whether a position is written.
    bool form_2011;
    bool counted_zeroes;
    bool position;
};

// A spectrum together with the detector name it is written under. The inner lists given to n42
// hold the spectra of one measurement.
struct FixtureSpectrum {
    std::string detector;
    Twin spectrum;
};

std::string duration(uint64_t us) {
    char text[64];
    // The fraction must be padded to six digits: 1000 microseconds is "0.001000", and without the
    // zeroes "0.1000" would mean a tenth of a second. The casts give %llu the type it needs where
    // uint64_t is another type.
    std::snprintf(text, sizeof text, "PT%llu.%06lluS", static_cast<unsigned long long>(us / 1000000),
                  static_cast<unsigned long long>(us % 1000000));
    return text;
}

// Writes the counts as words. With counted zeroes a run becomes a zero and its length: 3, 0, 0, 5
// turns into " 3 0 2 5". Without them each count is written out.
std::string channel_data(const std::vector<uint32_t>& counts, bool counted_zeroes) {
    std::string words;
    // The loop head has no step because a run moves i past several channels at once.
    for (std::size_t i = 0; i < counts.size();) {
        if (counted_zeroes && counts[i] == 0) {
            // j stops at the first channel that is not zero or at the end, so a run that reaches
            // the last channel is closed as well.
            std::size_t j = i;
            while (j < counts.size() && counts[j] == 0) ++j;
            words += " 0 ";
            words += std::to_string(j - i);
            i = j;
        } else {
            words += ' ';
            words += std::to_string(counts[i]);
            // Line breaks among the words check that the parser takes any white space as a
            // separator.
            if (i % 10 == 9) words += "\n";
            ++i;
        }
    }
    return words;
}

// The latitude has more digits than a stream prints by default, and the longitude is negative and
// close to a whole number, so lost digits or a lost sign would show in the comparison.
constexpr double LATITUDE = 50.93912345678901, LONGITUDE = -6.0000001, ALTITUDE = 112.25;

// One file: measurements of the given spectra, each with the position.
std::string n42(const Form& form, const std::vector<std::vector<FixtureSpectrum>>& measurements) {
    std::ostringstream x;
    // Seventeen significant digits are enough to bring any double back unchanged. The default of
    // six would turn the latitude into 50.9391.
    x.precision(17);
    // In the 2011 form the instrument and the energy calibration stand once for the whole file,
    // and the elements carry a namespace prefix. The real time belongs to the measurement and the
    // live time to each spectrum, so the parser has to gather one spectrum from several places.
    if (form.form_2011) {
        x << "<?xml version=\"1.0\"?>\n<n42:RadInstrumentData xmlns:n42=\"http://physics.nist.gov/N42/2011/N42\">\n"
          << "<n42:RadInstrumentInformation id=\"i\"><n42:RadInstrumentManufacturerName>Maker"
          << "</n42:RadInstrumentManufacturerName><n42:RadInstrumentModelName>Model</n42:RadInstrumentModelName>"
          << "</n42:RadInstrumentInformation>\n"
          << "<n42:EnergyCalibration id=\"e\"><n42:CoefficientValues>1 3 0</n42:CoefficientValues>"
          << "</n42:EnergyCalibration>\n";
        int m = 0;
        for (const auto& spectra : measurements) {
            // The real time is that of the first spectrum, so a measurement must hold at least
            // one, and different real times of further spectra are not written. Tests with several
            // detectors should therefore compare live times only.
            x << "<n42:RadMeasurement id=\"meas" << ++m << "\"><n42:StartDateTime>2016-05-18T11:55:14Z"
              << "</n42:StartDateTime><n42:RealTimeDuration>" << duration(spectra[0].spectrum.real_us)
              << "</n42:RealTimeDuration>\n";
            for (const auto& s : spectra)
                x << "<n42:Spectrum id=\"s" << m << s.detector << "\" radDetectorInformationReference=\"" << s.detector
                  << "\"><n42:LiveTimeDuration>" << duration(s.spectrum.live_us) << "</n42:LiveTimeDuration>"
                  << "<n42:ChannelData" << (form.counted_zeroes ? " compressionCode=\"CountedZeroes\"" : "") << ">"
                  << channel_data(s.spectrum.counts, form.counted_zeroes) << "</n42:ChannelData></n42:Spectrum>\n";
            // The position follows the spectra here but comes before them in the 2006 form, so the
            // parser may not rely on either order.
            if (form.position)
                x << "<n42:RadInstrumentState><n42:StateVector><n42:GeographicPoint><n42:LatitudeValue>" << LATITUDE
                  << "</n42:LatitudeValue><n42:LongitudeValue>" << LONGITUDE << "</n42:LongitudeValue>"
                  << "<n42:ElevationValue>" << ALTITUDE << "</n42:ElevationValue></n42:GeographicPoint>"
                  << "</n42:StateVector></n42:RadInstrumentState>\n";
            x << "</n42:RadMeasurement>\n";
        }
        x << "</n42:RadInstrumentData>\n";
    } else {
        // In the 2006 form the names have no prefix, each measurement repeats the instrument, and
        // each spectrum carries its own start, both times and its calibration.
        x << "<?xml version=\"1.0\"?>\n<N42InstrumentData>\n";
        int m = 0;
        for (const auto& spectra : measurements) {
            x << "<Measurement UUID=\"meas" << ++m << "\">\n<InstrumentInformation><Manufacturer>Maker</Manufacturer>"
              << "<InstrumentModel>Model</InstrumentModel></InstrumentInformation>\n";
            // One element holds all three numbers, so only their order tells latitude, longitude
            // and altitude apart.
            if (form.position)
                x << "<MeasuredItemInformation><MeasurementLocation><Coordinates>" << LATITUDE << " " << LONGITUDE << " "
                  << ALTITUDE << "</Coordinates></MeasurementLocation></MeasuredItemInformation>\n";
            for (const auto& s : spectra)
                x << "<Spectrum Detector=\"" << s.detector << "\"><StartTime>2016-05-18T11:55:14Z</StartTime>"
                  << "<RealTime>" << duration(s.spectrum.real_us) << "</RealTime><LiveTime>"
                  << duration(s.spectrum.live_us) << "</LiveTime><Calibration Type=\"Energy\"><Equation>"
                  << "<Coefficients>1 3 0</Coefficients></Equation></Calibration>"
                  << "<ChannelData" << (form.counted_zeroes ? " Compression=\"CountedZeroes\"" : "") << ">"
                  << channel_data(s.spectrum.counts, form.counted_zeroes) << "</ChannelData></Spectrum>\n";
            x << "</Measurement>\n";
        }
        x << "</N42InstrumentData>\n";
    }
    return x.str();
}

// All eight combinations of the three switches. Other tests pick entries by index: 1 is 2006 with
// counted zeroes, 5 is 2011 with counted zeroes, and 6 is 2011 plain with a position. A change of
// order changes what those tests cover.
const Form FORMS[] = {
    {false, false, false}, {false, true, false}, {false, false, true}, {false, true, true},
    {true, false, false},  {true, true, false},  {true, false, true},  {true, true, true},
};

std::string form_name(const Form& f) {
    return std::string(f.form_2011 ? "2011" : "2006") + (f.counted_zeroes ? " counted zeroes" : " plain") +
           (f.position ? " with position" : " without position");
}

// Each twin is turned into N42 text, parsed and written again, in all eight forms. All must lead
// back to the same spectrum file, which shows that neither the edition nor the compression affects
// the result.
TEST(ImportN42, EveryFormOfTheRealSpectraGivesTheirTwins) {
    const std::vector<std::string> stems = real_stems();
    if (stems.empty()) GTEST_SKIP() << "real spectra not found beside the project (" REAL_DATA_DIR ")";
    test_support::ScratchDir scratch;
    for (const std::string& stem : stems) {
        const std::string twin = read_file(stem + ".spc");
        for (const Form& form : FORMS) {
            // The same checks run for many files and forms, so a failure needs this trace to say
            // which one it was.
            SCOPED_TRACE(stem + ", " + form_name(form));
            ParsedFile parsed;
            std::string error;
            ASSERT_EQ(parse(n42(form, {{{"Aa1", read_twin(twin)}}}), &parsed, &error), 0) << error;
            ASSERT_EQ(parsed.spectra.size(), 1u);
            const ImportedSpectrum& s = parsed.spectra[0];
            EXPECT_EQ(parsed.format, form.form_2011 ? "N42 2011" : "N42 2006");
            EXPECT_EQ(s.detector, "Aa1");
            EXPECT_EQ(s.start_time, "2016-05-18T11:55:14Z");
            EXPECT_EQ(s.instrument, "Maker Model");
            EXPECT_EQ(s.energy_coefficients, (std::vector<double>{1, 3, 0}));
            const std::string text = spectrum_import::spectrum_file_text(s, s.counts);
            // Without a position nothing may be added to the spectrum file, so the whole text has
            // to equal the twin.
            if (!form.position) {
                EXPECT_EQ(text, twin);
                continue;
            }
            // The twin, then the position line, which the convertor reads
            // back to the same doubles.
            ASSERT_EQ(text.compare(0, twin.size(), twin), 0);
            // The name is the same in each round, so the file of the round before is replaced.
            const std::string path = scratch.file("with_position.spc");
            test_support::write_file(path, text);
            convertor::ConvertorSample back{};
            convertor::SampleReport report;
            ASSERT_EQ(convertor::read_sample(path, &back, &report), 1);
            EXPECT_TRUE(report.complete);
            // Exact equality is intended: the written text must hold enough digits to give back
            // the same double.
            EXPECT_EQ(back.latitude, LATITUDE);
            EXPECT_EQ(back.longitude, LONGITUDE);
            EXPECT_EQ(back.altitude, ALTITUDE);
        }
    }
}

// Both lookups accept a name or a number counted from 1. The spectra lie in file order,
// measurement by measurement, so detector "2" in measurement "1" is t[1] and detector "1" in
// "meas2" is t[2].
TEST(ImportN42, DetectorsAndMeasurementsByNameAndNumber) {
    const std::vector<std::string> stems = real_stems();
    if (stems.size() < 4) GTEST_SKIP() << "real spectra not found beside the project (" REAL_DATA_DIR ")";
    std::vector<Twin> t;
    for (int i = 0; i < 4; ++i) t.push_back(read_twin(read_file(stems[i] + ".spc")));
    // One form of each edition: 2006 with counted zeroes and 2011 plain with a position.
    for (const Form& form : {FORMS[1], FORMS[6]}) {
        SCOPED_TRACE(form_name(form));
        ParsedFile parsed;
        std::string error;
        ASSERT_EQ(parse(n42(form, {{{"Aa1", t[0]}, {"Ab1", t[1]}}, {{"Aa1", t[2]}, {"Ab1", t[3]}}}), &parsed, &error),
                  0)
            << error;
        EXPECT_EQ(parsed.detectors, (std::vector<std::string>{"Aa1", "Ab1"}));
        EXPECT_EQ(parsed.measurement_count, 2);
        const struct {
            const char* detector;
            const char* measurement;
            int expected;
        } picks[] = {{"Aa1", "meas1", 0}, {"2", "1", 1}, {"1", "meas2", 2}, {"Ab1", "2", 3}};
        for (const auto& p : picks) {
            // The detector comes first because its index is needed to find the spectrum within a
            // measurement. Both calls return an index from 0, or -1 with a message.
            const int d = spectrum_import::find_detector(parsed, p.detector, &error);
            ASSERT_GE(d, 0) << error;
            const int k = spectrum_import::find_spectrum(parsed, p.measurement, d, &error);
            ASSERT_GE(k, 0) << error;
            const ImportedSpectrum& s = parsed.spectra[static_cast<std::size_t>(k)];
            EXPECT_EQ(s.counts, t[p.expected].counts) << p.detector << " " << p.measurement;
            EXPECT_EQ(s.live_time_us, t[p.expected].live_us);
        }
        // Neither a name nor a valid number. The message lists the detectors there are, so the
        // user can choose one.
        EXPECT_EQ(spectrum_import::find_detector(parsed, "3", &error), -1);
        EXPECT_NE(error.find("no detector \"3\" (it has 2 detectors: \"Aa1\", \"Ab1\")"), std::string::npos) << error;
        // Detector 0 exists, so the refusal can only come from the measurement.
        EXPECT_EQ(spectrum_import::find_spectrum(parsed, "meas9", 0, &error), -1);
        EXPECT_NE(error.find("no measurement \"meas9\""), std::string::npos) << error;
    }
}

TEST(ImportN42, HandMadeFixtures) {
    ParsedFile parsed;
    std::string error;
    ASSERT_EQ(parse(read_file(FIXTURES + "/survey_2011.n42"), &parsed, &error), 0) << error;
    // The neutron detector has no spectra and is no choice.
    EXPECT_EQ(parsed.detectors, (std::vector<std::string>{"Aa1", "Ab1"}));
    ASSERT_EQ(parsed.spectra.size(), 6u);
    // Two detectors in each measurement put the second measurement's second detector at index 3.
    // The reference points into parsed, which the next parse fills again, so it must not be used
    // after that.
    const ImportedSpectrum& b2 = parsed.spectra[3];
    EXPECT_EQ(b2.measurement, "m2");
    EXPECT_EQ(b2.detector, "Ab1");
    EXPECT_EQ(b2.live_time_us, 998000u);
    EXPECT_EQ(b2.real_time_us, 1002000u);
    EXPECT_EQ(b2.counts.size(), 1024u);
    EXPECT_EQ(b2.energy_coefficients, (std::vector<double>{-10.5, 3.2, 0}));
    // The calibration differs from that of b2, so each spectrum must get its own and not the first
    // one in the file.
    EXPECT_EQ(parsed.spectra[0].energy_coefficients, (std::vector<double>{-11.43, 3.169, 0.0001}));
    EXPECT_EQ(b2.instrument, "Example Works Survey 2x4L SN SV-0042");
    EXPECT_TRUE(b2.has_position);
    // A position without an altitude is valid, so the two have separate flags.
    EXPECT_FALSE(b2.has_altitude);
    EXPECT_EQ(b2.latitude, 50.93755);
    EXPECT_TRUE(parsed.spectra[4].has_altitude);
    EXPECT_EQ(parsed.spectra[4].altitude, 56.25);

    // The same object is parsed into again. Finding one spectrum afterwards shows that the six
    // from the first file are gone.
    ASSERT_EQ(parse(read_file(FIXTURES + "/handheld_2048_2006.n42"), &parsed, &error), 0) << error;
    ASSERT_EQ(parsed.spectra.size(), 1u);
    const ImportedSpectrum& h = parsed.spectra[0];
    // Parsing keeps the channel count of the file. Re-binning is a separate step.
    EXPECT_EQ(h.counts.size(), 2048u);
    EXPECT_EQ(h.live_time_us, 300250000u);
    EXPECT_EQ(h.real_time_us, 302500000u);
    // The start time stays as the text in the file, with its offset from UTC, and is not
    // converted.
    EXPECT_EQ(h.start_time, "2006-09-21T14:02:33-05:00");
    EXPECT_EQ(h.energy_coefficients, (std::vector<double>{-5, 1.5, 0}));
    EXPECT_FALSE(h.has_position);
}

TEST(ImportN42, DamagedFilesGiveOneClearError) {
    Twin t;
    t.live_us = 1000000;
    t.real_us = 1000000;
    t.counts.assign(1024, 3);
    // The only zero, written as " 0 1". It gives the replacements below a unique place to hit, and
    // the word after it is channel 8, the number the messages must name.
    t.counts[7] = 0;
    const std::string good = n42(FORMS[5], {{{"Aa1", t}}});
    // Returns a copy of the good file with the first match exchanged, so each case has a single
    // fault. If the writer's format changes and the text is no longer found, the check says which
    // pattern is out of date.
    const auto replaced = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return s.replace(at, from.size(), to);
    };
    // Live and real time are written alike, so the pattern for the real time includes the start of
    // its closing tag to hit the right one. The last two cases are sound XML but not usable files:
    // one has a foreign root and the other no spectrum.
    const struct {
        std::string text;
        const char* message;
    } cases[] = {
        {good.substr(0, good.size() / 2), "XML: "},
        {replaced(" 0 1 3", " 0 1 -3"), "channel 8: negative count -3"},
        {replaced(" 0 1 3", " 0 1 3.5"), "channel 8: count 3.5 is not a whole number"},
        {replaced("CountedZeroes", "Deflate"), "ChannelData compression \"Deflate\" is not known"},
        {replaced("<n42:LiveTimeDuration>PT1.000000S</n42:LiveTimeDuration>", ""), "no LiveTimeDuration"},
        {replaced("PT1.000000S</n42:Real", "1 second</n42:Real"), "RealTimeDuration duration \"1 second\""},
        {"<?xml version=\"1.0\"?><svg/>", "not an N42 file: its root element is <svg>"},
        {"<?xml version=\"1.0\"?><RadInstrumentData/>", "holds no Spectrum"},
    };
    for (const auto& c : cases) {
        ParsedFile parsed;
        std::string error;
        EXPECT_EQ(parse(c.text, &parsed, &error), -1) << c.message;
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
    }
    // Missing ChannelData.
    std::string without = good;
    // The search leaves out the closing bracket because the tag carries a compression attribute.
    // The end is moved past the closing tag, so the element goes as a whole and the XML stays well
    // formed.
    const auto begin = without.find("<n42:ChannelData");
    const auto end = without.find("</n42:ChannelData>") + std::string("</n42:ChannelData>").size();
    without.erase(begin, end - begin);
    ParsedFile parsed;
    std::string error;
    EXPECT_EQ(parse(without, &parsed, &error), -1);
    // The full message is compared here: it must give the measurement's number and id and the
    // detector, so that the place can be found in a large file.
    EXPECT_EQ(error, "measurement 1 (id \"meas1\"), detector \"Aa1\": no ChannelData");
}

TEST(ImportN42, DeepNestingIsSafe) {
    // A 2006 spectrum 200000 elements deep inside its measurement is found;
    // the walk over the tree uses no recursion.
    std::string xml = "<N42InstrumentData><Measurement>";
    for (int i = 0; i < 200000; ++i) xml += "<a>";
    xml += "<Spectrum><RealTime>PT1S</RealTime><LiveTime>PT1S</LiveTime><ChannelData>1 2</ChannelData></Spectrum>";
    // As many closing tags as opening ones, or the text would fail as XML before the search for
    // the spectrum starts.
    for (int i = 0; i < 200000; ++i) xml += "</a>";
    xml += "</Measurement></N42InstrumentData>";
    ParsedFile parsed;
    std::string error;
    ASSERT_EQ(parse(xml, &parsed, &error), 0) << error;
    ASSERT_EQ(parsed.spectra.size(), 1u);
    EXPECT_EQ(parsed.spectra[0].counts, (std::vector<uint32_t>{1, 2}));
}

TEST(ImportN42, TheInstrumentsPositionBeforeAnItems) {
    // The item's position comes first in the text, so taking the first point found would give 1
    // and 2. All the numbers differ, which would also reveal a mix of the two points.
    const std::string xml =
        "<RadInstrumentData><RadMeasurement id=\"m\"><RealTimeDuration>PT1S</RealTimeDuration>"
        "<Spectrum radDetectorInformationReference=\"d\"><LiveTimeDuration>PT1S</LiveTimeDuration>"
        "<ChannelData>1</ChannelData></Spectrum>"
        "<RadItemState><StateVector><GeographicPoint><LatitudeValue>1</LatitudeValue>"
        "<LongitudeValue>2</LongitudeValue></GeographicPoint></StateVector></RadItemState>"
        "<RadInstrumentState><StateVector><GeographicPoint><LatitudeValue>48.5</LatitudeValue>"
        "<LongitudeValue>-3.25</LongitudeValue><ElevationValue>-12</ElevationValue></GeographicPoint>"
        "</StateVector></RadInstrumentState></RadMeasurement></RadInstrumentData>";
    ParsedFile parsed;
    std::string error;
    ASSERT_EQ(parse(xml, &parsed, &error), 0) << error;
    const ImportedSpectrum& s = parsed.spectra[0];
    EXPECT_TRUE(s.has_position && s.has_altitude);
    EXPECT_EQ(s.latitude, 48.5);
    EXPECT_EQ(s.longitude, -3.25);
    EXPECT_EQ(s.altitude, -12);

    // Not finite: no position (or no altitude).
    for (const auto& [from, to, position, altitude] :
         {std::tuple{"<LatitudeValue>48.5", "<LatitudeValue>nan", false, false},
          std::tuple{"<LongitudeValue>-3.25", "<LongitudeValue>-inf", false, false},
          std::tuple{"<ElevationValue>-12", "<ElevationValue>inf", true, false}}) {
        // Each round starts from the sound text, so the damages do not add up.
        std::string damaged = xml;
        // The pattern contains the number, so it hits the instrument's element and not the item's,
        // which stands earlier.
        damaged.replace(damaged.find(from), std::strlen(from), to);
        ASSERT_EQ(parse(damaged, &parsed, &error), 0) << error;
        // A bad latitude or longitude takes away the position and the altitude with it, and the
        // item's point is not used in its place. A bad altitude alone leaves the position valid.
        // The file is accepted in all three cases.
        EXPECT_EQ(parsed.spectra[0].has_position, position) << to;
        EXPECT_EQ(parsed.spectra[0].has_altitude, altitude) << to;
    }
}

// The spectra themselves carry only their live times. The detector name and the real time have to
// be looked up in the elements around them.
TEST(ImportN42, SpectraGroupedByDetector2006) {
    // The detector named on DetectorMeasurement, the real time on DetectorData.
    const std::string xml =
        "<N42InstrumentData><Measurement><DetectorData><SampleRealTime>PT2.5S</SampleRealTime>"
        "<DetectorMeasurement Detector=\"Gamma1\"><SpectrumMeasurement><Spectrum><LiveTime>PT2S</LiveTime>"
        "<ChannelData>1 2</ChannelData></Spectrum></SpectrumMeasurement></DetectorMeasurement>"
        "<DetectorMeasurement Detector=\"Gamma2\"><SpectrumMeasurement><Spectrum><LiveTime>PT2.25S</LiveTime>"
        "<ChannelData>3 4</ChannelData></Spectrum></SpectrumMeasurement></DetectorMeasurement>"
        "</DetectorData></Measurement></N42InstrumentData>";
    ParsedFile parsed;
    std::string error;
    ASSERT_EQ(parse(xml, &parsed, &error), 0) << error;
    EXPECT_EQ(parsed.detectors, (std::vector<std::string>{"Gamma1", "Gamma2"}));
    ASSERT_EQ(parsed.spectra.size(), 2u);
    // The second spectrum is the telling one: its live time is its own, while the 2.5 seconds of
    // real time are shared with the first.
    EXPECT_EQ(parsed.spectra[1].live_time_us, 2250000u);
    EXPECT_EQ(parsed.spectra[1].real_time_us, 2500000u);
    EXPECT_EQ(parsed.spectra[1].counts, (std::vector<uint32_t>{3, 4}));
}

}  // namespace
