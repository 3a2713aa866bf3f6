// spectrum-import's command line.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <CLI/CLI.hpp>

#include "cli/cli.h"
#include "platform/interrupts.h"

#include "spectrum_import/spectrum_import.h"
#include "scan/scan.h"
#include "scan/utf8.h"
#include "records/records.h"

namespace spectrum_import {

namespace {

constexpr int EXIT_OK = 0;
constexpr int EXIT_ERROR = 2;
constexpr const char* TOOL = "spectrum-import";
constexpr const char* VERSION = "1.0";

// Names in a message may come from the file (detector names, say): their
// control characters are shown, never obeyed by the terminal.
int fail(const std::string& file, const std::string& problem) {
    return cli::fail(TOOL, scan::printable(file), scan::printable(problem));
}

// Far above any real spectrum file: an N42 file of 20 000 measurements is
// some 56 MB, and the whole file is held in memory while it is read.
constexpr std::uint64_t INPUT_FILE_LIMIT = 1024 * scan::MEGABYTE;

int read_whole(const std::string& path, std::string* content, std::string* error) {
    // Only a regular file within the limit is read, so a FIFO never blocks
    // and a device is never read.
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, content, INPUT_FILE_LIMIT, &failure)) {
        *error = scan::load_failure_text(failure);
        return -1;
    }
    return 0;
}

int parse_file(const std::string& path, ParsedFile* parsed) {
    std::string content, error;
    if (read_whole(path, &content, &error) != 0 || parse_spectrum_text(content.data(), content.size(), parsed, &error) != 0)
        return fail(path, error);
    return EXIT_OK;
}

// The counts on the system's channel scale: as they are when the file holds
// 1024 channels, re-binned on request, refused otherwise.
int system_channels(const ImportedSpectrum& s, bool allow_rebin, std::vector<uint32_t>* counts, std::string* error) {
    const std::size_t n = s.counts.size();
    if (n == static_cast<std::size_t>(records::SPECTRUM_CHANNELS)) {
        *counts = s.counts;
        return 0;
    }
    if (!allow_rebin) {
        *error = "spectrum has " + std::to_string(n) + " channels, spectrum files hold " +
                 std::to_string(records::SPECTRUM_CHANNELS) + " (--rebin spreads it over them)";
        return -1;
    }
    return rebin(s.counts, records::SPECTRUM_CHANNELS, counts, error);
}

std::string where(const ImportedSpectrum& s) {
    if (s.measurement.empty() && s.detector.empty()) return "";
    std::string w = "measurement " + std::to_string(s.measurement_index);
    if (!s.detector.empty()) w += ", detector \"" + s.detector + "\"";
    return w + ": ";
}

bool stands(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0;
}

// Writes one spectrum file and its sidecar and prints its line (with
// `line`, leaves it there instead). The files it made new are added to
// `made` (optional), so that a caller can take them back.
int write_spectrum(const ImportedSpectrum& s, const std::vector<uint32_t>& counts, const ParsedFile& parsed,
                   const std::string& source, const std::string& path, const std::string& meta_path, bool durable,
                   std::string* line = nullptr, std::vector<std::string>* made = nullptr) {
    std::string error;
    const bool new_file = made != nullptr && !stands(path), new_meta = made != nullptr && !stands(meta_path);
    if (write_file_atomically(path, spectrum_file_text(s, counts), durable, &error) != 0) return fail(path, error);
    if (new_file) made->push_back(path);
    const bool rebinned = s.counts.size() != counts.size();
    if (write_file_atomically(meta_path, meta_json(s, source, parsed.format, rebinned), durable, &error) != 0)
        return fail(meta_path, error);
    if (new_meta) made->push_back(meta_path);
    if (line != nullptr) *line += summary_line(s, source, path) + "\n";
    else std::printf("%s\n", summary_line(s, source, path).c_str());
    return EXIT_OK;
}

// Whether a file stands at `path` that a write would replace: a regular
// file or a link (whatever stands there else is refused when written).
bool file_stands(const std::string& path) {
    struct stat status {};
    return lstat(path.c_str(), &status) == 0 && cli::output_place_problem(path).empty();
}

// The sidecar of a spectrum file: beside it, but for a file in det1/ or
// det2/ under meta/det1 or meta/det2 beside those, as in a survey, since the
// convertor reads every file in det1/ and det2/ as a measurement.
std::string sidecar_path(const std::string& output) {
    namespace fs = std::filesystem;
    const fs::path absolute = fs::absolute(fs::path(output));
    const std::string folder = absolute.parent_path().filename().string();
    if (folder != "det1" && folder != "det2") return output + ".meta.json";
    const fs::path parent = fs::path(output).parent_path();
    const fs::path base = parent.empty() ? fs::path("..") : parent.parent_path();
    return (base / "meta" / folder / (absolute.filename().string() + ".meta.json")).string();
}

int import_one(const std::string& input, const std::string& output, const std::string& detector,
               const std::string& measurement, bool allow_rebin, bool force) {
    ParsedFile parsed;
    if (const int status = parse_file(input, &parsed); status != EXIT_OK) return status;
    std::string error;
    const int d = find_detector(parsed, detector.empty() ? "1" : detector, &error);
    if (d < 0) return fail(input, error);
    const int k = find_spectrum(parsed, measurement.empty() ? "1" : measurement, d, &error);
    if (k < 0) return fail(input, error);
    const ImportedSpectrum& s = parsed.spectra[static_cast<std::size_t>(k)];
    std::vector<uint32_t> counts;
    if (system_channels(s, allow_rebin, &counts, &error) != 0) return fail(input, where(s) + error);
    // The sidecar's name is the longer: one it cannot have leaves the
    // spectrum file unwritten too.
    const std::string meta = sidecar_path(output);
    if (const std::size_t length = std::filesystem::path(meta).filename().string().size(); length > NAME_MAX)
        return fail(output, "its sidecar's name " + std::filesystem::path(meta).filename().string().substr(0, 20) +
                                "... is " + std::to_string(length) + " bytes long, above the " +
                                std::to_string(NAME_MAX) + " a file name may have");
    if (!force && file_stands(output))
        return fail(output, "exists; --force replaces it, or name another output");
    if (meta != output + ".meta.json") {
        std::error_code made;
        std::filesystem::create_directories(std::filesystem::path(meta).parent_path(), made);
        if (made) return fail(std::filesystem::path(meta).parent_path().string(),
                              "cannot create the folder of the sidecar: " + made.message());
    }
    return write_spectrum(s, counts, parsed, input, output, meta, true);
}

// A file name that the convertor's run list keeps as one word, and that
// its listing does not pass over (it skips names beginning "._").
std::string survey_stem(const std::string& input) {
    std::string stem = std::filesystem::path(input).stem().string();
    for (char& c : stem)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '.') c = '_';
    if (!stem.empty() && stem[0] == '.') stem[0] = '_';
    return stem.empty() ? "measurement" : stem;
}

int make_folder(const std::string& path) {
    std::error_code error;
    std::filesystem::create_directories(path, error);
    if (error) return fail(path, "cannot create the folder: " + error.message());
    return EXIT_OK;
}

int import_survey(const std::string& folder, const std::vector<std::string>& inputs, const std::string& det1,
                  const std::string& det2, bool allow_rebin, bool quiet, bool replace) {
    // A progress line on a terminal only, and only while the lines of
    // stdout go elsewhere (on the same terminal they are the progress);
    // cleared on every way out.
    struct Progress {
        cli::ProgressMeter meter;
        ~Progress() { cli::progress_finish(&meter); }
    } progress;
    cli::progress_open(&progress.meter, TOOL, "measurements imported", quiet || isatty(STDOUT_FILENO) != 0);
    // The blanking of the progress line goes out with an interrupt too.
    const std::string blank = cli::progress_blank_text(progress.meter);
    const platform::InterruptScope interrupts;
    struct Notice {
        Notice(int fd, const std::string& text) { platform::set_interrupt_notice(fd, text.data(), text.size()); }
        ~Notice() { platform::set_interrupt_notice(-1, nullptr, 0); }
    } notice(cli::progress_active(progress.meter) ? progress.meter.fd : -1, blank);
    std::size_t imported = 0;
    // The sidecars go to meta/, since the convertor takes every file in det1
    // for a measurement. The folders are made once the first input has been
    // checked, so an input refused at once leaves nothing behind.
    bool folders_made = false;
    auto make_folders = [&]() {
        if (folders_made) return EXIT_OK;
        for (const char* sub : {"/det1", "/det2", "/meta/det1", "/meta/det2"}) {
            if (const int status = make_folder(folder + sub); status != EXIT_OK) return status;
            for (const std::string& stale : cli::remove_stale_asides(folder + sub, "._"))
                cli::progress_message(&progress.meter, std::string(TOOL) + ": " + stale +
                                                           ": left by an interrupted run; removed\n");
        }
        folders_made = true;
        return EXIT_OK;
    };
    // A survey folder this run makes is whole or absent after a failure: it
    // goes again. In a folder that stood, a measurement goes in whole (det1
    // and det2 with their sidecars) or not at all.
    const bool new_folder = !stands(folder);
    const auto failed = [&](int status, const std::vector<std::string>& made) {
        for (const std::string& path : made) unlink(path.c_str());
        if (new_folder && folders_made) {
            std::error_code ignored;
            std::filesystem::remove_all(folder, ignored);
        }
        return status;
    };
    std::set<std::string> written;
    for (const std::string& input : inputs) {
        ParsedFile parsed;
        if (const int status = parse_file(input, &parsed); status != EXIT_OK) return status;
        std::string error;
        // An SPE file holds one spectrum of one detector.
        if (parsed.detectors.size() < 2)
            return fail(input, "holds one detector; a survey takes two of each measurement (det1, det2): import "
                               "each spectrum with -o into det1/ or det2/ instead");
        const int d1 = find_detector(parsed, det1.empty() ? "1" : det1, &error);
        if (d1 < 0) return fail(input, "det1: " + error);
        const int d2 = find_detector(parsed, det2.empty() ? "2" : det2, &error);
        if (d2 < 0) return fail(input, "det2: " + error);
        if (d1 == d2) return fail(input, "det1 and det2 are the same detector");

        // The spectrum of each measurement and detector, the first the file
        // gives, found in one pass over the file.
        const std::size_t count = static_cast<std::size_t>(parsed.measurement_count);
        std::vector<int> of[2] = {std::vector<int>(count + 1, -1), std::vector<int>(count + 1, -1)};
        const std::string* names[2] = {&parsed.detectors[static_cast<std::size_t>(d1)],
                                       &parsed.detectors[static_cast<std::size_t>(d2)]};
        for (std::size_t k = 0; k < parsed.spectra.size(); ++k) {
            const ImportedSpectrum& sp = parsed.spectra[k];
            for (int j = 0; j < 2; ++j)
                if (sp.detector == *names[j] && of[j][static_cast<std::size_t>(sp.measurement_index)] < 0)
                    of[j][static_cast<std::size_t>(sp.measurement_index)] = static_cast<int>(k);
        }

        // Everything of the file is checked before any of it is written;
        // counts are copied only where they are re-binned.
        struct Planned {
            int spectrum;
            std::vector<uint32_t> rebinned;
            std::string name;
        };
        std::vector<Planned> plan;
        const std::string stem = survey_stem(input);
        const std::size_t width = std::to_string(count).size();
        for (std::size_t m = 1; m <= count; ++m) {
            std::string number = std::to_string(m);
            number.insert(0, width - number.size(), '0');
            const std::string name = stem + "_" + number + ".spc";
            if (!written.insert(name).second)
                return fail(input, "its survey name " + name + " is taken by an earlier input");
            // A measurement of an earlier import is kept unless the user asked
            // for it to be replaced.
            if (!replace)
                for (const char* det : {"/det1/", "/det2/"})
                    if (file_stands(folder + det + name))
                        return fail(input, "its survey name " + name + " is taken: " + folder + det + name +
                                               " exists (--replace overwrites the measurements of the same "
                                               "name, or give the input another name)");
            for (int j = 0; j < 2; ++j) {
                const int k = of[j][m];
                if (k < 0)
                    return fail(input, "measurement " + std::to_string(m) + " has no spectrum of detector \"" +
                                           *names[j] + "\"");
                Planned p{k, {}, name};
                const ImportedSpectrum& sp = parsed.spectra[static_cast<std::size_t>(k)];
                if (sp.counts.size() != static_cast<std::size_t>(records::SPECTRUM_CHANNELS) &&
                    system_channels(sp, allow_rebin, &p.rebinned, &error) != 0)
                    return fail(input, where(sp) + error);
                plan.push_back(std::move(p));
            }
        }
        if (const int status = make_folders(); status != EXIT_OK) return failed(status, {});
        std::vector<std::string> made;
        std::string lines;
        // An interrupt waits until the pair being written is in place: what
        // an interrupted import leaves holds both twins of each measurement.
        std::unique_ptr<platform::InterruptsHeld> held;
        for (std::size_t i = 0; i < plan.size(); ++i) {
            if (i % 2 == 0) held = std::make_unique<platform::InterruptsHeld>();
            const char* det = i % 2 == 0 ? "det1" : "det2";
            const ImportedSpectrum& sp = parsed.spectra[static_cast<std::size_t>(plan[i].spectrum)];
            const std::string path = folder + "/" + det + "/" + plan[i].name;
            const std::string meta = folder + "/meta/" + det + "/" + plan[i].name + ".meta.json";
            const std::vector<uint32_t>& counts = plan[i].rebinned.empty() ? sp.counts : plan[i].rebinned;
            if (const int status = write_spectrum(sp, counts, parsed, input, path, meta, false, &lines, &made);
                status != EXIT_OK)
                return failed(status, made);
            if (i % 2 == 1) {
                // The pair is in place: its lines go out.
                std::fwrite(lines.data(), 1, lines.size(), stdout);
                lines.clear();
                made.clear();
                cli::progress_update(&progress.meter, ++imported, 0);
                held.reset();
            }
        }
    }
    if (const int status = make_folders(); status != EXIT_OK) return failed(status, {});
    std::string error;
    if (sync_folder(folder, &error) != 0) return failed(fail(folder, error), {});
    return EXIT_OK;
}

constexpr const char* DESCRIPTION =
    "Imports IAEA SPE text and ANSI N42.42 XML spectra (2006 and 2011/2012 forms) into the chain's spectrum "
    "files: live and real time in microseconds, 1024 channels, the trailer and, where the file has one, the "
    "position line (latitude, longitude, altitude).";

constexpr const char* FOOTER =
    "Detectors and measurements are chosen by name or id, or by number counted from 1 in file order.\n"
    "Every count must be a whole number from 0 to 2147483647; anything else is an error naming the channel.\n"
    "A spectrum of other than 1024 channels is refused unless --rebin is given. --rebin spreads the n channels\n"
    "over 1024 of equal width by channel-edge overlap, in integers: with C(x) the cumulative count at x,\n"
    "linear inside each input channel, output channel j gets floor(C(end of j)) - floor(C(start of j)).\n"
    "The total is kept exactly and no count is split into fractions.\n"
    "Each spectrum file gets a sidecar NAME.meta.json (energy calibration on the file's channels, start time,\n"
    "instrument, times, position); in a survey folder the sidecars are under DIR/meta/det1 and DIR/meta/det2,\n"
    "since the convertor reads every file in det1 and det2 as a measurement, and so are those of -o det1/NAME\n"
    "and -o det2/NAME (meta/det1/NAME.meta.json beside det1).\n"
    "Nothing is replaced unless asked: -o onto an existing file needs --force, and a survey measurement whose\n"
    "name DIR/det1 or DIR/det2 already holds needs --replace.\n"
    "One line per imported spectrum is printed on stdout. Exit status 0 on success, 2 on an error (one line\n"
    "on stderr naming the file and the problem).";

const cli::ProgramInfo INFO{TOOL, VERSION, DESCRIPTION, "", FOOTER};

int run_command(int argc, char** argv) {
    CLI::App app(DESCRIPTION, TOOL);
    app.footer(FOOTER);
    app.set_version_flag("--version", cli::version_text(INFO), "Print the version and build, then exit");
    std::vector<std::string> inputs;
    std::string output, survey, detector, measurement, det1, det2;
    bool allow_rebin = false;
    app.add_option("INPUT", inputs, "SPE or N42 file(s); one without --survey")->required()->type_name("FILE");
    auto* o = app.add_option("-o,--output", output, "spectrum file to write (one INPUT)")->type_name("OUTPUT");
    auto* s = app.add_option("--survey", survey, "write DIR/det1/<name> and DIR/det2/<name> for every measurement")->type_name("DIR");
    auto* d = app.add_option("--detector", detector, "detector to import (default 1)")->type_name("NAME|INDEX");
    auto* m = app.add_option("--measurement", measurement, "measurement to import (default 1)")->type_name("ID|INDEX");
    auto* d1 = app.add_option("--det1", det1, "detector written to det1 (default 1)")->type_name("NAME|INDEX");
    auto* d2 = app.add_option("--det2", det2, "detector written to det2 (default 2)")->type_name("NAME|INDEX");
    app.add_flag("--rebin", allow_rebin, "spread a spectrum of another channel count over 1024 channels");
    bool quiet = false, force = false, replace = false;
    app.add_flag("--quiet", quiet, "no progress line (drawn when stderr is a terminal and stdout is not)");
    auto* f = app.add_flag("--force", force, "replace an existing OUTPUT (-o)");
    auto* r = app.add_flag("--replace", replace, "replace the measurements of the same name in DIR (--survey)");
    f->needs(o);
    r->needs(s);
    o->excludes(s);
    d->excludes(s);
    m->excludes(s);
    d1->needs(s);
    d2->needs(s);
    if (const int status = cli::parse_tool_arguments(&app, TOOL, "--help for usage", argc, argv);
        status != cli::CONTINUE)
        return status;
    if (!survey.empty()) return import_survey(survey, inputs, det1, det2, allow_rebin, quiet, replace);
    if (output.empty()) {
        std::fprintf(stderr, "%s: -o OUTPUT is needed (or --survey DIR)\n", TOOL);
        return EXIT_ERROR;
    }
    if (inputs.size() != 1) {
        std::fprintf(stderr, "%s: -o takes one INPUT, %zu given (--survey takes several)\n", TOOL, inputs.size());
        return EXIT_ERROR;
    }
    // An interrupt removes what is being written aside.
    const platform::InterruptScope interrupts;
    cli::remove_stale_asides_beside(TOOL, output, "._");
    return import_one(inputs.front(), output, detector, measurement, allow_rebin, force);
}

}  // namespace

// The printed lines are an output too: a run whose stdout could not take
// them all has failed.
int run_tool(int argc, char** argv) { return cli::finish_console(INFO, run_command(argc, argv)); }

}  // namespace spectrum_import
