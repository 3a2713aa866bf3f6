// spectrum-import as a user runs it: files written, lines printed, errors,
// and an imported survey read by the convertor.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <sstream>

#include "spectrum_import/spectrum_import.h"
#include "tests/support/test_support.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::RunResult;
using test_support::ScratchDir;

const std::string TOOL = TOOLS_BIN_DIR "/spectrum-import";
const std::string FIXTURES = FIXTURE_DIR "/import/input";

RunResult import(const ScratchDir& dir, const std::vector<std::string>& args) {
    return test_support::run_with_args(dir.path(), TOOL, args);
}

std::vector<uint64_t> counts_of(const std::string& spectrum_file) {
    return test_support::read_spectrum_text(spectrum_file).counts;
}

using test_support::entries;

TEST(ImportTool, RealSpectrumToItsTwinWithSidecarAndOneLine) {
    const std::string real = test_support::real_data_dir();
    if (real.empty()) GTEST_SKIP() << "real spectra not found beside the project (" REAL_DATA_DIR ")";
    ScratchDir dir;
    const RunResult r = import(dir, {real + "/background_spectrum.spe", "-o", "bg.spc"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir.file("bg.spc")), read_file(real + "/background_spectrum.spc"));
    EXPECT_EQ(test_support::line_count(r.out), 1);
    EXPECT_NE(r.out.find("-> bg.spc: live 259200000000 us, real 259202000000 us, 1024 channels, start "
                         "2016-11-28T16:48:32, energy keV -12.89089 3.148094 0, instrument SFB806F2XFR"),
              std::string::npos)
        << r.out;
    const std::string meta = read_file(dir.file("bg.spc.meta.json"));
    for (const char* field : {"\"format\": \"IAEA SPE\"", "\"live_time_us\": 259200000000",
                              "\"start_time\": \"2016-11-28T16:48:32\"",
                              "\"coefficients\": [-12.89089, 3.148094, 0], \"unit\": \"keV\", \"channels\": 1024",
                              "\"rebinned\": false", "\"position\": null"})
        EXPECT_NE(meta.find(field), std::string::npos) << field << "\n" << meta;
    EXPECT_EQ(entries(dir.path()), (std::vector<std::string>{"bg.spc", "bg.spc.meta.json"}));
}

TEST(ImportTool, RebinKeepsTheTotalAndSaysSo) {
    ScratchDir dir;
    const std::string input = FIXTURES + "/handheld_2048_2006.n42";
    const RunResult r = import(dir, {input, "-o", "h.spc", "--rebin"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    spectrum_import::ParsedFile parsed;
    std::string error;
    const std::string xml = read_file(input);
    ASSERT_EQ(spectrum_import::parse_n42(xml.data(), xml.size(), &parsed, &error), 0) << error;
    const std::vector<uint32_t>& fine = parsed.spectra[0].counts;
    const std::vector<uint64_t> out = counts_of(read_file(dir.file("h.spc")));
    EXPECT_EQ(std::accumulate(out.begin(), out.end(), uint64_t{0}),
              std::accumulate(fine.begin(), fine.end(), uint64_t{0}));
    for (int j = 0; j < 1024; ++j) ASSERT_EQ(out[j], uint64_t{fine[2 * j]} + fine[2 * j + 1]) << j;
    EXPECT_NE(read_file(dir.file("h.spc.meta.json")).find("\"rebinned\": true"), std::string::npos);
}

TEST(ImportTool, ErrorsExitTwoWithOneLineAndLeaveTheOutputAlone) {
    ScratchDir dir;
    // 512 channels, and a negative count.
    std::string c512 = "<N42InstrumentData><Measurement><Spectrum Detector=\"d\"><RealTime>PT1S</RealTime>"
                       "<LiveTime>PT1S</LiveTime><ChannelData Compression=\"CountedZeroes\">5 0 511</ChannelData>"
                       "</Spectrum></Measurement></N42InstrumentData>";
    test_support::write_file(dir.file("c512.n42"), c512);
    test_support::write_file(dir.file("negative.n42"), c512.replace(c512.find("5 0 511"), 7, "5 0 510 -1"));
    test_support::write_file(dir.file("cut.n42"), read_file(FIXTURES + "/survey_2011.n42").substr(0, 5000));
    ASSERT_EQ(mkfifo(dir.file("fifo.n42").c_str(), 0600), 0);
    const struct {
        std::vector<std::string> args;
        std::string line;  // the start of the one stderr line
    } cases[] = {
        {{"c512.n42", "-o", "out.spc"},
         "spectrum-import: c512.n42: measurement 1, detector \"d\": spectrum has 512 channels, spectrum files hold "
         "1024 (--rebin spreads it over them)"},
        {{FIXTURES + "/handheld_2048_2006.n42", "-o", "out.spc"}, "spectrum-import: " + FIXTURES +
                                                                       "/handheld_2048_2006.n42: measurement 1, "
                                                                       "detector \"NaI 3x3\": spectrum has 2048 channels"},
        {{"negative.n42", "-o", "out.spc"},
         "spectrum-import: negative.n42: measurement 1, detector \"d\": ChannelData channel 511: negative count -1"},
        {{"cut.n42", "-o", "out.spc"}, "spectrum-import: cut.n42: XML: "},
        {{"absent.spe", "-o", "out.spc"}, "spectrum-import: absent.spe: cannot be read (No such file or directory)"},
        {{".", "-o", "out.spc"}, "spectrum-import: .: is a folder, not a regular file"},
        // Never opened, so the run does not wait for a writer.
        {{"fifo.n42", "-o", "out.spc"}, "spectrum-import: fifo.n42: is a FIFO, not a regular file"},
        {{FIXTURES + "/survey_2011.n42", "-o", "out.spc", "--detector", "Na1"},
         "spectrum-import: " + FIXTURES + "/survey_2011.n42: no detector \"Na1\""},
        {{FIXTURES + "/survey_2011.n42", "-o", "out.spc", "--measurement", "4"},
         "spectrum-import: " + FIXTURES + "/survey_2011.n42: no measurement \"4\" (it has 3 measurements)"},
        {{"a.spe", "b.spe", "-o", "out.spc"}, "spectrum-import: -o takes one INPUT, 2 given"},
        {{"a.spe"}, "spectrum-import: -o OUTPUT is needed"},
        {{"a.spe", "-o", "out.spc", "--survey", "s"}, "spectrum-import: "},
        {{"a.spe", "-o", "out.spc", "--no-such-option"}, "spectrum-import: "},
        // Renamed onto, a FIFO or device would itself be replaced.
        {{FIXTURES + "/survey_2011.n42", "-o", "fifo.n42"},
         "spectrum-import: fifo.n42: is a FIFO, not a regular file; it is left alone"},
        {{FIXTURES + "/survey_2011.n42", "-o", "."}, "spectrum-import: .: is a folder"},
        // A name the sidecar cannot have (255 bytes at most) leaves the spectrum unwritten too.
        {{FIXTURES + "/survey_2011.n42", "-o", std::string(250, 'a')},
         "spectrum-import: " + std::string(250, 'a') + ": its sidecar's name aaaaaaaaaaaaaaaaaaaa... is 260 bytes long"},
    };
    for (const auto& c : cases) {
        test_support::write_file(dir.file("out.spc"), "old");
        const RunResult r = import(dir, c.args);
        EXPECT_EQ(r.exit_status, 2) << c.line;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_EQ(test_support::line_count(r.err), 1) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(read_file(dir.file("out.spc")), "old") << c.line;
        for (const std::string& name : entries(dir.path()))
            EXPECT_EQ(name.find(".part"), std::string::npos) << name;
        EXPECT_FALSE(fs::exists(dir.file("out.spc.meta.json")));
    }
    EXPECT_TRUE(fs::is_fifo(dir.file("fifo.n42")));
    EXPECT_FALSE(fs::exists(dir.file(std::string(250, 'a'))));
}

// The printed lines are an output: a stdout that cannot take them fails the
// run, --help and --version included.
TEST(ImportTool, AStdoutThatCannotBeWrittenFailsTheRun) {
    ScratchDir dir;
    test_support::RunOptions full;
    full.stdout_full = true;
    const std::vector<std::string> runs[] = {
        {FIXTURES + "/survey_2011.n42", "-o", "out.spc"}, {"--help"}, {"--version"}};
    for (const auto& args : runs) {
        const RunResult r = test_support::run_with_args(dir.path(), TOOL, args, full);
        EXPECT_EQ(r.exit_status, 2) << args[0];
        EXPECT_EQ(r.err, "spectrum-import: standard output: cannot be written (No space left on device)\n");
    }
}

TEST(ImportTool, HelpStatesTheRebinScheme) {
    ScratchDir dir;
    const RunResult r = import(dir, {"--help"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_NE(r.out.find("--rebin"), std::string::npos);
    EXPECT_NE(r.out.find("floor(C(end of j)) - floor(C(start of j))"), std::string::npos) << r.out;
}

TEST(ImportTool, SurveyFolderIsWhatTheConvertorReads) {
    ScratchDir dir;
    const RunResult r = import(dir, {"--survey", "survey", FIXTURES + "/survey_2011.n42"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(test_support::line_count(r.out), 6);
    const std::vector<std::string> names{"survey_2011_1.spc", "survey_2011_2.spc", "survey_2011_3.spc"};
    EXPECT_EQ(entries(dir.file("survey/det1")), names);
    EXPECT_EQ(entries(dir.file("survey/det2")), names);
    EXPECT_EQ(entries(dir.file("survey/meta/det1")),
              (std::vector<std::string>{"survey_2011_1.spc.meta.json", "survey_2011_2.spc.meta.json",
                                        "survey_2011_3.spc.meta.json"}));

    // det1 and det2 hold detectors Aa1 and Ab1 of each measurement.
    spectrum_import::ParsedFile parsed;
    std::string error;
    const std::string xml = read_file(FIXTURES + "/survey_2011.n42");
    ASSERT_EQ(spectrum_import::parse_n42(xml.data(), xml.size(), &parsed, &error), 0);
    for (int m = 0; m < 3; ++m) {
        for (int d = 0; d < 2; ++d) {
            const auto& s = parsed.spectra[static_cast<std::size_t>(2 * m + d)];
            const std::vector<uint64_t> written =
                counts_of(read_file(dir.file("survey/det" + std::to_string(d + 1) + "/" + names[m])));
            EXPECT_TRUE(std::equal(written.begin(), written.end(), s.counts.begin())) << m << " " << d;
        }
    }
    const std::string meta = read_file(dir.file("survey/meta/det2/survey_2011_2.spc.meta.json"));
    for (const char* field : {"\"detector\": \"Ab1\"", "\"measurement\": \"m2\"", "\"measurement_class\": \"Foreground\"",
                              "\"position\": {\"latitude\": 50.93755, \"longitude\": 6.96041, \"altitude\": null}"})
        EXPECT_NE(meta.find(field), std::string::npos) << field << "\n" << meta;

    // The convertor lists every measurement with the file's position.
    test_support::write_file(dir.file("survey/conv_config.txt"), "survey.mtd 1\n");
    const RunResult c = test_support::run_in(dir.file("survey"), CONVERTOR_BIN);
    EXPECT_EQ(c.exit_status, 1) << c.err;
    // Imported spectra keep their real times (0.998 s live, 1.002 s real):
    // one second to the nearest second, so the convertor has nothing to say.
    EXPECT_EQ(c.err, "");
    EXPECT_EQ(read_file(dir.file("survey/config.txt")),
              "survey.mtd\n"
              "*sum/survey_2011_1.spc  6.9603000 50.9375000 55.5000000\n"
              "*sum/survey_2011_2.spc  6.9604100 50.9375500  0.0000000\n"
              "*sum/survey_2011_3.spc  6.9605200 50.9376000 56.2500000\n");
}

TEST(ImportTool, SurveyChoosesDetectorsAndRefusesWhatItCannotPair) {
    ScratchDir dir;
    RunResult r = import(dir, {"--survey", "s", FIXTURES + "/survey_2011.n42"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    r = import(dir, {"--survey", "w", FIXTURES + "/survey_2011.n42", "--det1", "Ab1", "--det2", "2"});
    ASSERT_EQ(r.exit_status, 2);  // detector 2 is Ab1 as well
    r = import(dir, {"--survey", "w", FIXTURES + "/survey_2011.n42", "--det1", "Ab1", "--det2", "1"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    for (const char* name : {"survey_2011_1.spc", "survey_2011_3.spc"}) {
        EXPECT_EQ(read_file(dir.file(std::string("s/det1/") + name)), read_file(dir.file(std::string("w/det2/") + name)));
        EXPECT_EQ(read_file(dir.file(std::string("s/det2/") + name)), read_file(dir.file(std::string("w/det1/") + name)));
    }

    const struct {
        std::vector<std::string> args;
        std::string line;
        bool made;  // the survey folder was made for an earlier input
    } cases[] = {
        {{"--survey", "t", FIXTURES + "/handheld_2048_2006.n42", "--rebin"},
         "spectrum-import: " + FIXTURES + "/handheld_2048_2006.n42: holds one detector; a survey takes two of each "
         "measurement (det1, det2): import each spectrum with -o into det1/ or det2/ instead",
         false},
        {{"--survey", "t", FIXTURES + "/survey_2011.n42", "--det1", "Aa1", "--det2", "1"},
         "spectrum-import: " + FIXTURES + "/survey_2011.n42: det1 and det2 are the same detector", false},
        {{"--survey", "t", FIXTURES + "/survey_2011.n42", FIXTURES + "/survey_2011.n42"},
         "spectrum-import: " + FIXTURES + "/survey_2011.n42: its survey name survey_2011_1.spc is taken", true},
    };
    for (const auto& c : cases) {
        r = import(dir, c.args);
        EXPECT_EQ(r.exit_status, 2) << c.line;
        EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
        EXPECT_EQ(test_support::line_count(r.err), 1) << r.err;
        // A first input refused leaves nothing made.
        EXPECT_EQ(fs::exists(dir.file("t")), c.made) << c.line;
    }
}

// SIGINT and SIGTERM in the middle of a survey import remove the file being
// written aside; what is in place is whole, and nothing is left that the
// convertor would read from det1/ or det2/.
TEST(ImportTool, AnInterruptedSurveyLeavesNoFileAside) {
    ScratchDir dir;
    std::string channels = "7";
    for (int k = 1; k < 1024; ++k) channels += " 3";
    std::string xml = "<RadInstrumentData>";
    for (int m = 1; m <= 20000; ++m) {
        xml += "<RadMeasurement id=\"m" + std::to_string(m) + "\"><RealTimeDuration>PT1S</RealTimeDuration>";
        for (const char* det : {"a", "b"})
            xml += std::string("<Spectrum radDetectorInformationReference=\"") + det +
                   "\"><LiveTimeDuration>PT1S</LiveTimeDuration><ChannelData>" + channels + "</ChannelData></Spectrum>";
        xml += "</RadMeasurement>";
    }
    xml += "</RadInstrumentData>";
    test_support::write_file(dir.file("many.n42"), xml);
    const struct {
        int signal_number;
        int exit_status;
    } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& c : cases) {
        fs::remove_all(dir.file("s"));
        const int status = test_support::interrupt_when(
            dir.path(), {TOOL, "--survey", "s", "many.n42"}, c.signal_number, [&] {
                std::error_code ignored;
                return fs::exists(dir.file("s/meta/det2/many_00100.spc.meta.json"), ignored);
            });
        EXPECT_EQ(status, c.exit_status);
        std::size_t whole = 0;
        for (const char* sub : {"s/det1", "s/det2", "s/meta/det1", "s/meta/det2"}) {
            const std::vector<std::string> names = entries(dir.file(sub));
            EXPECT_LT(names.size(), 20000u) << sub;
            for (const std::string& name : names) {
                EXPECT_EQ(name.find(".part"), std::string::npos) << sub << "/" << name;
                if (name.find(".meta.json") != std::string::npos) continue;
                const std::vector<uint64_t> counts = counts_of(read_file(dir.file(std::string(sub) + "/" + name)));
                EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), uint64_t{0}), 7u + 3u * 1023u) << name;
                ++whole;
            }
        }
        EXPECT_GT(whole, 0u);
        // Every measurement has both twins.
        EXPECT_EQ(entries(dir.file("s/det1")), entries(dir.file("s/det2")));
    }
}

TEST(ImportTool, SurveyNamesFollowFileOrderWhenIdsNameOtherMeasurements) {
    // Measurement ids that are numbers of other measurements: the survey
    // takes them in file order, and the measurement's first spectrum per
    // detector.
    // Each spectrum's first count is id * 10 + detector (1 for a, 2 for b),
    // plus 100 for the second spectrum of detector a.
    ScratchDir dir;
    std::string xml = "<RadInstrumentData>";
    for (const char* id : {"2", "1"}) {
        xml += std::string("<RadMeasurement id=\"") + id + "\"><RealTimeDuration>PT1S</RealTimeDuration>";
        bool seen_a = false;
        for (const char* det : {"a", "b", "a"}) {
            const bool a = det[0] == 'a';
            const int first = std::atoi(id) * 10 + (a ? 1 : 2) + (a && seen_a ? 100 : 0);
            seen_a = seen_a || a;
            xml += std::string("<Spectrum radDetectorInformationReference=\"") + det +
                   "\"><LiveTimeDuration>PT1S</LiveTimeDuration><ChannelData compressionCode=\"CountedZeroes\">" +
                   std::to_string(first) + " 0 1023</ChannelData></Spectrum>";
        }
        xml += "</RadMeasurement>";
    }
    xml += "</RadInstrumentData>";
    test_support::write_file(dir.file("ids.n42"), xml);
    const RunResult r = import(dir, {"--survey", "s", "ids.n42"});
    ASSERT_EQ(r.exit_status, 0) << r.err;
    const struct {
        const char* file;
        uint64_t first;
    } expected[] = {{"s/det1/ids_1.spc", 21}, {"s/det2/ids_1.spc", 22}, {"s/det1/ids_2.spc", 11},
                    {"s/det2/ids_2.spc", 12}};
    for (const auto& e : expected) EXPECT_EQ(counts_of(read_file(dir.file(e.file)))[0], e.first) << e.file;

    // A name the convertor's listing would pass over ("._...") is not made.
    fs::copy_file(dir.file("ids.n42"), dir.file("._ids.n42"));
    ASSERT_EQ(import(dir, {"--survey", "t", "._ids.n42"}).exit_status, 0);
    EXPECT_EQ(entries(dir.file("t/det1")), (std::vector<std::string>{"__ids_1.spc", "__ids_2.spc"}));
}

}  // namespace

namespace {

// What stood at an output's name is replaced only when the user asked for it
// by name: -o with --force, a survey with --replace.
TEST(ImportTool, NothingIsReplacedUnlessAsked) {
    const std::string input = FIXTURES + "/survey_2011.n42";
    const struct {
        std::vector<std::string> args;
        const char* standing;  // a file the run meets, holding "mine"
        std::string line;      // the start of the one stderr line; "" when the run replaces it
    } cases[] = {
        {{input, "-o", "out.spc"}, "out.spc", "spectrum-import: out.spc: exists; --force replaces it"},
        {{input, "-o", "out.spc", "--force"}, "out.spc", ""},
        {{"--survey", "s", input}, "s/det2/survey_2011_2.spc",
         "spectrum-import: " + input + ": its survey name survey_2011_1.spc is taken: s/det1/survey_2011_1.spc exists "
         "(--replace overwrites"},
        {{"--survey", "s", input, "--replace"}, "s/det2/survey_2011_2.spc", ""},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        // The earlier import of the survey, one file of it the user's own since.
        ASSERT_EQ(import(dir, {"--survey", "s", input}).exit_status, 0);
        test_support::write_file(dir.file(c.standing), "mine");
        const RunResult r = import(dir, c.args);
        if (c.line.empty()) {
            EXPECT_EQ(r.exit_status, 0) << r.err;
            EXPECT_EQ(counts_of(read_file(dir.file(c.standing))).size(), 1024u) << c.standing;
        } else {
            EXPECT_EQ(r.exit_status, 2);
            EXPECT_EQ(r.err.rfind(c.line, 0), 0u) << r.err;
            EXPECT_EQ(test_support::line_count(r.err), 1) << r.err;
            EXPECT_EQ(read_file(dir.file(c.standing)), "mine");
            EXPECT_EQ(entries(dir.file("s/det1")).size(), 3u);
        }
    }
}

// A spectrum imported into det1/ or det2/ by hand keeps its sidecar out of
// them, where the survey's own go, so the convertor sees one measurement.
TEST(ImportTool, SidecarsOfDetectorFoldersGoToMeta) {
    ScratchDir dir;
    test_support::make_dir(dir.file("run"));
    test_support::make_dir(dir.file("run/det1"));
    test_support::make_dir(dir.file("run/det2"));
    const std::string input = FIXTURES + "/survey_2011.n42";
    ASSERT_EQ(import(dir, {input, "-o", "run/det1/x.spc"}).exit_status, 0);
    ASSERT_EQ(import(dir, {input, "-o", "run/det2/x.spc", "--detector", "2"}).exit_status, 0);
    // From inside det1 as well.
    ASSERT_EQ(test_support::run_with_args(dir.file("run/det1"), TOOL, {input, "-o", "y.spc"}).exit_status, 0);
    EXPECT_EQ(entries(dir.file("run/det1")), (std::vector<std::string>{"x.spc", "y.spc"}));
    EXPECT_EQ(entries(dir.file("run/det2")), (std::vector<std::string>{"x.spc"}));
    EXPECT_EQ(entries(dir.file("run/meta/det1")), (std::vector<std::string>{"x.spc.meta.json", "y.spc.meta.json"}));
    EXPECT_NE(read_file(dir.file("run/meta/det2/x.spc.meta.json")).find("\"detector\": \"Ab1\""), std::string::npos);
    // Elsewhere the sidecar stays beside its file.
    ASSERT_EQ(import(dir, {input, "-o", "z.spc"}).exit_status, 0);
    EXPECT_TRUE(fs::exists(dir.file("z.spc.meta.json")));
}

}  // namespace

namespace {

// Names from the file reach the terminal: escape sequences in them (ESC,
// BEL, the C1 CSI) are printed as "\xHH", and bytes that are not UTF-8 as
// U+FFFD, on stdout and in messages alike.
TEST(ImportTool, NamesFromTheFileCannotDriveTheTerminal) {
    ScratchDir dir;
    test_support::write_file(
        dir.file("evil.n42"),
        "<N42InstrumentData><Measurement><InstrumentInformation><Manufacturer>Evil\x1b]0;owned\x07"
        "Corp\xff</Manufacturer></InstrumentInformation><Spectrum Detector=\"Na\x1b[2JI\xc2\x9b\"><RealTime>PT1S"
        "</RealTime><LiveTime>PT1S</LiveTime><ChannelData Compression=\"CountedZeroes\">5 0 1023</ChannelData>"
        "</Spectrum></Measurement></N42InstrumentData>");
    const struct {
        std::vector<std::string> args;
        int exit_status;
        std::string printed;  // on stdout or stderr
    } cases[] = {
        {{"evil.n42", "-o", "e.spc"}, 0,
         "evil.n42 [measurement 1, detector \"Na\\x1B[2JI\\x9B\"] -> e.spc: live 1000000 us, real 1000000 us, 1024 "
         "channels, start unknown, energy uncalibrated, instrument Evil\\x1B]0;owned\\x07Corp\xEF\xBF\xBD\n"},
        {{"evil.n42", "-o", "f.spc", "--detector", "x"}, 2,
         "spectrum-import: evil.n42: no detector \"x\" (it has 1 detector: \"Na\\x1B[2JI\\x9B\")\n"},
    };
    for (const auto& c : cases) {
        const RunResult r = import(dir, c.args);
        EXPECT_EQ(r.exit_status, c.exit_status) << r.err;
        EXPECT_EQ(c.exit_status == 0 ? r.out : r.err, c.printed);
    }
    // The sidecar is JSON: its own escapes, valid UTF-8.
    const std::string meta = read_file(dir.file("e.spc.meta.json"));
    EXPECT_NE(meta.find("\"detector\": \"Na\\u001b[2JI\xC2\x9B\""), std::string::npos) << meta;
    EXPECT_NE(meta.find("Corp\xEF\xBF\xBD"), std::string::npos) << meta;
}

}  // namespace

namespace {

// A disk that fills up in the middle of a survey import: a survey folder
// the run made is gone again; in one that stood, the measurements before
// stay whole and the one that failed leaves neither twin.
TEST(ImportTool, AFullDiskLeavesNoHalfMeasurement) {
    // Measurement 2's det2 spectrum is the one too large for the disk: its
    // det1 twin is written first and taken back.
    std::string xml = "<RadInstrumentData>";
    const char* const counts[] = {"1", "1", "1", "1000000000", "1", "1"};
    for (int k = 0; k < 6; ++k) {
        const char* count = counts[k];
        const int m = k / 2 + 1;
        if (k % 2 == 0) xml += "<RadMeasurement id=\"m" + std::to_string(m) + "\"><RealTimeDuration>PT1S</RealTimeDuration>";
        std::string channels;
        for (int c = 0; c < 1024; ++c) channels += std::string(c ? " " : "") + count;
        xml += std::string("<Spectrum radDetectorInformationReference=\"") + (k % 2 == 0 ? "b" : "a") +
               "\"><LiveTimeDuration>PT1S</LiveTimeDuration><ChannelData>" + channels + "</ChannelData></Spectrum>";
        if (k % 2 == 1) xml += "</RadMeasurement>";
    }
    xml += "</RadInstrumentData>";
    ScratchDir dir;
    test_support::write_file(dir.file("big.n42"), xml);
    test_support::RunOptions full;
    full.file_size = 4000;  // a small spectrum file holds some 2 kB, the large one 10 kB
    const struct {
        const char* what;
        bool stood;
    } cases[] = {{"a new survey folder", false}, {"a survey folder that stood", true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(dir.file("s"));
        if (c.stood) {
            for (const char* sub : {"s", "s/det1", "s/det2"}) test_support::make_dir(dir.file(sub));
        }
        const RunResult r = test_support::run_argv(dir.path(), {TOOL, "--survey", "s", "big.n42"}, full);
        EXPECT_EQ(r.exit_status, 2);
        EXPECT_EQ(test_support::line_count(r.err), 1) << r.err;
        EXPECT_EQ(r.err.rfind("spectrum-import: s/det2/big_2.spc: ", 0), 0u) << r.err;
        EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
        // Measurement 1's two lines were printed as it went in.
        EXPECT_EQ(test_support::line_count(r.out), 2) << r.out;
        if (!c.stood) {
            EXPECT_FALSE(fs::exists(dir.file("s")));
        } else {
            EXPECT_EQ(entries(dir.file("s/det1")), std::vector<std::string>{"big_1.spc"});
            EXPECT_EQ(entries(dir.file("s/det2")), std::vector<std::string>{"big_1.spc"});
            EXPECT_EQ(entries(dir.file("s/meta/det2")), std::vector<std::string>{"big_1.spc.meta.json"});
        }
    }
}

}  // namespace
