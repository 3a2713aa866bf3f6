// Spectrum import: reads IAEA SPE text and ANSI N42.42 XML (the 2006 form and
// the 2011/2012 form) and writes the system's spectrum files (times in
// microseconds, 1024 channels, trailer, optional position line) with a small
// JSON sidecar of what the file said about itself.
//
// Plain records and free functions; every function returns 0 for success
// and -1 for an error, which it describes in *error (one plain phrase, no
// file name: the caller names the file). Nothing here keeps state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace spectrum_import {

// Counts are refused above this: the assay processor reads channels as
// signed 32-bit values, so a larger one would be cut there.
inline constexpr uint64_t MAX_COUNT = 2147483647;
// Longest spectrum a file may unfold to (a counted-zeroes run included).
inline constexpr std::size_t MAX_FILE_CHANNELS = std::size_t(1) << 20;

// One spectrum as a file describes it.
struct ImportedSpectrum {
    std::string detector;      // detector name (N42), "" for an SPE file
    std::string measurement;   // measurement id (N42), "" when it has none
    int measurement_index = 0;  // 1-based position of its measurement in the file
    std::string measurement_class;  // N42 2011 MeasurementClassCode (Foreground, Background, ...)
    uint64_t live_time_us = 0;
    uint64_t real_time_us = 0;
    std::string start_time;    // as the file gives it, ISO 8601 where it can
    std::string instrument;    // maker, model and serial as the file names them
    std::vector<double> energy_coefficients;  // E = c0 + c1 x + c2 x^2 ... (channel x)
    std::string energy_unit;   // "keV" unless the file says otherwise
    std::vector<uint32_t> counts;  // as many channels as the file holds
    bool has_position = false;
    double latitude = 0, longitude = 0, altitude = 0;
    bool has_altitude = false;
};

struct ParsedFile {
    std::string format;                  // "IAEA SPE", "N42 2006", "N42 2011"
    std::vector<std::string> detectors;  // in the order the file first names them
    int measurement_count = 0;
    std::vector<ImportedSpectrum> spectra;  // in file order
};

// ---- Parsers (entry points for fuzzing: any bytes are safe) ----------------

int parse_spe(const char* data, std::size_t size, ParsedFile* out, std::string* error);
int parse_n42(const char* data, std::size_t size, ParsedFile* out, std::string* error);
// Picks the parser by the first character that is not white space: '$' for
// SPE, '<' for N42.
int parse_spectrum_text(const char* data, std::size_t size, ParsedFile* out, std::string* error);

// ---- Pieces the parsers share, offered for tests ----------------------------

// An ISO 8601 duration ("PT3600S", "PT1H2M3.25S", "P1DT0.5S", "-" refused)
// to microseconds, exact for up to six decimals and rounded half up to the
// microsecond beyond.
int parse_duration_us(const std::string& text, uint64_t* us, std::string* error);
// A decimal number of seconds ("3600", "2.5") to microseconds, as above.
int parse_seconds_us(const std::string& text, uint64_t* us, std::string* error);

// Unfolds a list of count words; with counted zeroes a 0 is followed by how
// many zero channels it stands for. Every count must be a whole number from
// 0 to MAX_COUNT; the error names the channel.
int parse_counts(const std::string& text, bool counted_zeroes, std::vector<uint32_t>* counts,
                 std::string* error);

// ---- Selection ---------------------------------------------------------------

// Index into file.detectors of a detector given by name or, when no detector
// has that name, by its 1-based number; -1 with *error when none matches.
int find_detector(const ParsedFile& file, const std::string& selector, std::string* error);
// The spectra of the measurement given by id or 1-based number and of the
// given detector; -1 with *error when none matches.
int find_spectrum(const ParsedFile& file, const std::string& measurement, int detector,
                  std::string* error);

// ---- Channel scale -----------------------------------------------------------

// Spreads `in` over `channels` channels of equal width spanning the same
// range, by channel-edge overlap: with C(x) the cumulative count at x,
// linear inside each input channel, output channel j receives
// floor(C(end of j)) - floor(C(start of j)), computed in integers. The total
// is kept exactly and no count is negative. -1 when an output channel would
// exceed MAX_COUNT.
int rebin(const std::vector<uint32_t>& in, int channels, std::vector<uint32_t>* out, std::string* error);

// ---- Output ------------------------------------------------------------------

// The spectrum file: "%llu\n%llu\n" times, "%u\n" per channel, the four
// trailer zeros "0.000000" (the last without a line break, as the convertor
// writes them) and, for a spectrum with a position, a line break and the
// position line "latitude longitude altitude\n" in the shortest decimals that
// read back exactly. `counts` must hold 1024 channels; any other number
// gives no text.
std::string spectrum_file_text(const ImportedSpectrum& spectrum, const std::vector<uint32_t>& counts);

// The sidecar: source file, format, detector, measurement, times, start,
// instrument, energy calibration (on the file's channel scale, with its
// channel count), position, and whether the channels were re-binned.
std::string meta_json(const ImportedSpectrum& spectrum, const std::string& source, const std::string& format,
                      bool rebinned);

// The one line printed per imported spectrum.
std::string summary_line(const ImportedSpectrum& spectrum, const std::string& source, const std::string& output);

// Writes `content` beside `path` and renames it into place, so that `path`
// holds either its old content or the whole new one. With `durable` the
// content is on disk before the rename; a survey folder of many files
// instead syncs its file system once at the end (sync_folder), which is
// thousands of times faster. The file beside it is
// "._<name>.part-<process>-XXXXXX", a name the convertor's listing passes
// over, so that what a killed run left in det1/ is never read as a
// measurement (the next import removes it). A device, FIFO or socket
// standing at `path` is refused, not replaced. While the tool holds its
// interrupt scope, SIGINT and SIGTERM remove the file being written aside.
int write_file_atomically(const std::string& path, const std::string& content, bool durable, std::string* error);

// Flushes the file system holding `folder` to disk.
int sync_folder(const std::string& folder, std::string* error);

// ---- The tool ----------------------------------------------------------------

// spectrum-import's command line; returns the exit status (0 or 2).
int run_tool(int argc, char** argv);

}  // namespace spectrum_import
