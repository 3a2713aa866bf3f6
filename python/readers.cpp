// Spectra, method files and dose calibrations into Python objects, through
// the chain's own readers: a spectrum file of the system as the assay
// processor reads it (its position line as the convertor reads it), SPE and
// N42 through the import library, a method file through the assay
// processor's reader.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <mutex>

#include "binding.h"
#include "convertor/convertor.h"
#include "scan/scan.h"
#include "spectrum_import/spectrum_import.h"

namespace python {

namespace {

using records::MAX_COMPONENTS;
using records::SPECTRUM_CHANNELS;

// The largest SPE or N42 file read, as the import tool allows.
constexpr std::uint64_t IMPORT_FILE_LIMIT = 1024 * scan::MEGABYTE;

// Copies `size` values into a new array that owns its memory, so the result outlives the vector or
// record it came from and writing to it changes neither. With size 0 the memcpy is skipped, since
// the data pointer of an empty vector may be null.
template <typename T>
py::array_t<T> array_of(const T* data, std::size_t size) {
    py::array_t<T> out(static_cast<py::ssize_t>(size));
    if (size > 0) std::memcpy(out.mutable_data(), data, size * sizeof(T));
    return out;
}

// Widens the record's channels to int64, the element type Spectrum.counts has too. The array is a
// copy, so a caller who writes to it leaves the method's backgrounds as they are.
py::array_t<int64_t> spectrum_counts(const records::Spectrum& s) {
    py::array_t<int64_t> out(SPECTRUM_CHANNELS);
    int64_t* d = out.mutable_data();
    for (int i = 0; i < SPECTRUM_CHANNELS; ++i) d[i] = s.channel[i];
    return out;
}

// The channels of a list of regions as an (m, 2) array of inclusive bounds.
py::array_t<int32_t> region_array(const records::RoiList& list, int count) {
    // The caller vouches that `count` entries of the list are filled; it is not checked against
    // the list here. A count of 0 gives an array of shape (0, 2), so code that indexes the columns
    // still works.
    py::array_t<int32_t> out({static_cast<py::ssize_t>(count), static_cast<py::ssize_t>(2)});
    auto r = out.mutable_unchecked<2>();
    for (int i = 0; i < count; ++i) {
        r(i, 0) = list.roi[i].start;
        r(i, 1) = list.roi[i].end;
    }
    return out;
}

// Horner's scheme from the highest coefficient down. For c = {1, 2, 3} and x = 2 the value goes 3,
// then 3 * 2 + 2 = 8, then 8 * 2 + 1 = 17, which is 1 + 2x + 3x^2. No coefficients give 0, so
// callers test for an empty calibration first.
double polynomial(const std::vector<double>& c, double x) {
    double value = 0;
    // The index is unsigned, so it is tested before it is lowered: the body sees size - 1 down to
    // 0, and an empty vector never enters the loop.
    for (std::size_t i = c.size(); i-- > 0;) value = value * x + c[i];
    return value;
}

// A spectrum of the import library as the module holds it.
SpectrumData from_imported(const spectrum_import::ImportedSpectrum& s, const std::string& path,
                           const std::string& format) {
    // `complete` and `trailer` are not set here and keep the defaults of SpectrumData; the system
    // reader is the one that fills them.
    SpectrumData d;
    d.counts.assign(s.counts.begin(), s.counts.end());
    d.live_time_us = s.live_time_us;
    d.real_time_us = s.real_time_us;
    d.has_position = s.has_position;
    d.latitude = s.latitude;
    d.longitude = s.longitude;
    d.altitude = s.altitude;
    d.has_altitude = s.has_altitude;
    d.energy = s.energy_coefficients;
    d.energy_unit = s.energy_unit.empty() ? "keV" : s.energy_unit;
    // The polynomial counts in the channels of this file. Noting their number now lets energies()
    // still find the right place on the scale after rebin() has changed the number of counts.
    d.energy_channels = s.counts.size();
    d.path = path;
    d.format = format;
    d.detector = s.detector;
    d.measurement = s.measurement;
    d.measurement_class = s.measurement_class;
    d.start_time = s.start_time;
    d.instrument = s.instrument;
    d.measurement_index = s.measurement_index;
    return d;
}

// The first character that is not white space, or 0.
char first_mark(const std::string& bytes) {
    // The result picks the reader: '$' or '<' leads to the import library, anything else to the
    // system reader. An empty or blank file gives 0 and so goes to the system reader.
    for (char c : bytes)
        if (!scan::is_space(c)) return c;
    return 0;
}

std::string load_failure(const scan::LoadFailure& failure) { return scan::load_failure_text(failure); }

// Reads a system spectrum file: everything as the assay processor reads it,
// and the position line the convertor reads.
SpectrumData read_system(const std::string& path, scan::TextInput* input) {
    SpectrumData d;
    d.path = path;
    d.format = "system";
    assay::SpectrumValues values;
    // False when values were missing. The spectrum is still built and returned, and it is left to
    // the callers to warn.
    d.complete = assay::scan_spectrum_values(input, SPECTRUM_CHANNELS, &values);
    d.live_time_us = values.live_time;
    d.real_time_us = values.real_time;
    d.counts.assign(values.channel, values.channel + SPECTRUM_CHANNELS);
    // The size copied is that of the source, so `d.trailer` must stay at least as large as the
    // trailer of assay::SpectrumValues.
    std::memcpy(d.trailer.data(), values.trailer, sizeof values.trailer);
    // Whatever is left after the values, white space aside, counts as a position line. The skip
    // has to come before the at_end test, or a trailing newline alone would pass for a position.
    scan::skip_space(input);
    d.has_position = !scan::at_end(input);
    if (d.has_position) {
        // The convertor's parser takes a sample from its beginning, so the input is wound back and
        // read a second time. Just the position and the completeness are used from this pass;
        // counts and times stay those of the assay reader.
        input->pos = 0;
        auto sample = std::make_unique<convertor::ConvertorSample>();
        convertor::SampleReport report;
        convertor::parse_sample(input, sample.get(), &report);
        d.latitude = sample->latitude;
        d.longitude = sample->longitude;
        d.altitude = sample->altitude;
        d.has_altitude = true;
        // The flag can be lowered here but not raised: a file that either reader finds short is
        // incomplete.
        if (!report.complete) d.complete = false;
    }
    return d;
}

// The spectra of a file's bytes, by the reader of its format.
std::vector<SpectrumData> read_spectrum_bytes(const std::string& path, const std::string& bytes) {
    scan::LoadFailure failure;
    // The format is judged from the content, not from the file's name.
    const char mark = first_mark(bytes);
    if (mark == '$' || mark == '<') {
        spectrum_import::ParsedFile parsed;
        std::string error;
        if (spectrum_import::parse_spectrum_text(bytes.data(), bytes.size(), &parsed, &error) != 0)
            fail(path, error);
        std::vector<SpectrumData> out;
        for (const auto& s : parsed.spectra) out.push_back(from_imported(s, path, parsed.format));
        // A file that parses but has no spectra is a failure, so callers can rely on at least one
        // element in the result.
        if (out.empty()) fail(path, "holds no spectrum");
        return out;
    }
    // The format is known only once the bytes are in memory, so the file was loaded under the
    // import limit. The limit of system files is applied here, with the same failure text a
    // refused load would give.
    if (bytes.size() > scan::SPECTRUM_FILE_LIMIT) {
        failure.status = scan::LOAD_TOO_LARGE;
        failure.limit = scan::SPECTRUM_FILE_LIMIT;
        fail(path, load_failure(failure));
    }
    scan::TextInput input = scan::text_input(bytes);
    return {read_system(path, &input)};
}

// Loads the whole file under the import limit, whatever its format, and leaves the choice of
// reader to read_spectrum_bytes. A file that cannot be loaded ends in fail(), with the loader's
// own reason as the problem.
std::vector<SpectrumData> read_spectrum_file(const std::string& path) {
    std::string bytes;
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, &bytes, IMPORT_FILE_LIMIT, &failure)) fail(path, load_failure(failure));
    return read_spectrum_bytes(path, bytes);
}

// The category is looked up by the module's import name, so that name and the `InputWarning`
// attribute must stay as the module's init sets them. C++ functions have no Python frame: stack
// level 1 would be the Python code that called into the module, and level 2 is the caller of that
// code.
void warn_python(const std::string& file, const std::string& problem) {
    py::object category = py::module_::import("gamma_survey._native").attr("InputWarning");
    PyErr_WarnEx(category.ptr(), (file + ": " + problem).c_str(), 2);
}

// The working folder is the process's: one reader at a time moves it.
std::mutex folder_mutex;

// Moves the process into a folder for the length of a scope and back again at its end. `saved` is
// a descriptor of the folder left behind, and -1 means there is nothing to undo. Since the working
// folder belongs to the whole process, hold `folder_mutex` for as long as one of these lives.
struct WorkingFolder {
    int saved = -1;
    explicit WorkingFolder(const std::string& folder) {
        // Already there (the usual case in a run folder): nothing moves.
        struct stat here {}, there {};
        // Device and inode are compared rather than names, so another spelling of the current
        // folder, or a link to it, counts as being there already. An empty folder means stay where
        // you are. In both cases `saved` stays -1 and the destructor does nothing.
        if (folder.empty() || (::stat(".", &here) == 0 && ::stat(folder.c_str(), &there) == 0 &&
                               here.st_dev == there.st_dev && here.st_ino == there.st_ino))
            return;
        // A descriptor rather than a path: fchdir finds the folder again even if it has been
        // renamed meanwhile.
        saved = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (saved < 0) fail(".", std::string("cannot keep the working folder: ") + std::strerror(errno));
        if (!folder.empty() && ::chdir(folder.c_str()) != 0) {
            // errno is kept first because close() may overwrite it. The descriptor is closed by
            // hand because a constructor that throws never gets its destructor run.
            const int error = errno;
            ::close(saved);
            saved = -1;
            fail(folder, std::string("cannot enter the folder (") + std::strerror(error) + ")");
        }
    }
    ~WorkingFolder() {
        if (saved < 0) return;
        // The folder it came from was open all along: going back can only fail
        // if it was removed meanwhile, and then there is nowhere to go back to.
        [[maybe_unused]] const int back = ::fchdir(saved);
        ::close(saved);
    }
};

}  // namespace

// Puts the working folder in front of a relative path without tidying it: "../a.txt" seen from
// /data/run becomes "/data/run/../a.txt". If the working folder cannot be determined, the path
// comes back as it was given.
std::string absolute(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    // With a null buffer and size 0, getcwd allocates the string itself, so it must be released
    // with free, once it has been copied into `out`.
    char* here = ::getcwd(nullptr, 0);
    if (here == nullptr) return path;
    std::string out = std::string(here) + "/" + path;
    std::free(here);
    return out;
}

namespace {

// The structs mark an unknown text by an empty string; Python sees None for it.
py::object optional_string(const std::string& s) { return s.empty() ? py::none() : py::object(py::str(s)); }

}  // namespace

// Never returns. The callers rely on that: they go on after it as if the failed case were ruled
// out. The translator registered in the module's init turns the InputFailure into a Python
// SurveyError with the same two parts.
void fail(const std::string& file, const std::string& problem) { throw InputFailure{file, problem}; }

// Names a file as seen from outside its folder: "runs" and "a.txt" give "runs/a.txt", while
// "/data/a.txt" stays as it is. An empty folder or "." adds no prefix, so messages show the name
// as the user wrote it.
std::string in_folder(const std::string& folder, const std::string& path) {
    if (folder.empty() || folder == "." || (!path.empty() && path[0] == '/')) return path;
    return folder + "/" + path;
}

// Fills the record the fit reads from a Python-side spectrum. The channel count is checked before
// the record is touched, but a count out of range throws midway, so after an exception the
// contents of `sample` must not be used.
void to_sample(const SpectrumData& s, float weight, records::AssaySample* sample) {
    if (s.counts.size() != static_cast<std::size_t>(SPECTRUM_CHANNELS))
        throw py::value_error("the spectrum has " + std::to_string(s.counts.size()) +
                              " channels; the fit takes 1024 (rebin it first)");
    // Clears the whole record, so that the fields not set below are 0 and nothing is left from an
    // earlier use of the same storage.
    std::memset(sample, 0, sizeof *sample);
    // Passed in by the caller, as a SpectrumData carries no weight.
    sample->weightF = weight;
    // Whole seconds as the assay processor forms them: the quotient in double, truncated.
    sample->spectrum.live_time = static_cast<uint64_t>(static_cast<double>(s.live_time_us) /
                                                       static_cast<double>(assay::MICROSECONDS_PER_SECOND));
    // For example, 1,500,000 microseconds become 1 second and 999,999 become 0.
    sample->spectrum.real_time = static_cast<uint64_t>(static_cast<double>(s.real_time_us) /
                                                       static_cast<double>(assay::MICROSECONDS_PER_SECOND));
    for (int i = 0; i < SPECTRUM_CHANNELS; ++i) {
        const int64_t c = s.counts[static_cast<std::size_t>(i)];
        // The test is made in 64 bits, before the cast, because narrowing first would turn a count
        // too large into some other plausible number. Negative counts within the range are let
        // through.
        if (c < INT32_MIN || c > INT32_MAX)
            throw py::value_error("channel " + std::to_string(i) + " holds " + std::to_string(c) +
                                  ", outside the 32-bit counts the fit reads");
        sample->spectrum.channel[i] = static_cast<int32_t>(c);
    }
}

// Reads a method file, with the names in it taken relative to `folder`, and prepares what its
// evaluations share. A file that cannot be opened throws; faults found later, in the preparation
// or the method check, are stored in `prepared` and `sound` and reach Python through the `fault`
// property, so a faulty method can still be looked at.
std::shared_ptr<MethodData> load_method(const std::string& path, const std::string& folder) {
    auto m = std::make_shared<MethodData>();
    m->path = path;
    m->folder = folder;
    std::vector<assay::Warning> warnings;
    // The sink holds a pointer to `warnings`, so the vector has to outlive the reading.
    const assay::Warnings sink{assay::collect_warning, &warnings};
    std::string echo;
    bool opened = false;
    {
        // The order of these two declarations matters: locals are destroyed in reverse, so the old
        // working folder is restored before the next reader gets the lock. It holds as well when
        // the reader throws.
        std::lock_guard<std::mutex> lock(folder_mutex);
        WorkingFolder here(folder);
        assay::read_calibration_text(path, &m->as_read, &m->labels, m->unit_divisor, &m->local_background_as_read,
                                     &m->console, &echo, &sink, &opened);
    }
    // The process is back in its old folder by now, so the path needs the folder in front of it.
    // The file is checked again to learn the reason; if this second look finds nothing wrong, the
    // message goes out without one.
    if (!opened) {
        scan::LoadFailure failure = scan::check_loadable(in_folder(folder, path), scan::METHOD_FILE_LIMIT);
        fail(in_folder(folder, path), "cannot open the method file" +
                                          (failure.status == scan::LOAD_OK ? std::string()
                                                                           : " (" + load_failure(failure) + ")"));
    }
    // The reader names files as seen from inside the folder. Joining the folder makes the names
    // valid for the caller, who never left his own.
    for (const assay::Warning& w : warnings) m->warnings.push_back(in_folder(folder, w.file) + ": " + w.problem);
    // The name is the first line of the reader's trace. Without a newline `line` is npos, and
    // substr then takes the whole text.
    std::size_t line = m->console.find('\n');
    m->name = m->console.substr(0, line);
    // Two copies are kept on purpose. The evaluator gets pointers to `calibration` and
    // `local_background` and may alter them, while the `_as_read` ones stay as the file gave them,
    // for the properties shown to Python and as the starting point of with_options().
    m->calibration = m->as_read;
    m->local_background = m->local_background_as_read;
    // Once here, so that no evaluation changes what they all share.
    m->prepared = assay::make_sample_evaluator(&m->calibration, &m->local_background, m->unit_divisor,
                                               assay::DoseCalibration{}, &m->evaluator);
    // Taken from the first region of each component, and from `calibration`, so after the
    // evaluator has been made from it.
    for (int k = 0; k < m->components(); ++k)
        m->count_region[k] = assay::count_rate_region(m->calibration.component[k].roi_list.roi[0]);
    // Uses the options the evaluator holds, so it has to follow make_sample_evaluator.
    m->sound = lsq::check_method(m->calibration, m->evaluator.options, &m->labels);
    return m;
}

// Registers the three classes and the functions that make them. Each class is held by shared_ptr,
// so an object built here with make_shared passes to Python without a copy, and C++ code that
// keeps the pointer shares the same object.
void register_readers(py::module_& m) {
    // ---- Spectrum ------------------------------------------------------------
    py::class_<SpectrumData, std::shared_ptr<SpectrumData>> spectrum(m, "Spectrum", R"doc(
One measured spectrum: its counts per channel, its times, its position and
what its file says about itself.

Read one with read_spectrum() or read_spectra(), or make one from counts:
Spectrum(counts, live_time_us, real_time_us).
)doc");
    spectrum.def(py::init([](py::object counts, uint64_t live_time_us, uint64_t real_time_us, py::object latitude,
                             py::object longitude, py::object altitude, py::object energy_calibration) {
                     // Lets numpy settle the element type, so lists and other sequences are
                     // accepted as well as arrays. An empty list becomes a float array and gives a
                     // spectrum without channels.
                     py::array given = py::module_::import("numpy").attr("asarray")(counts);
                     if (given.ndim() != 1) throw py::value_error("counts must be one-dimensional");
                     auto d = std::make_shared<SpectrumData>();
                     const char kind = given.dtype().kind();
                     if (kind == 'f') {
                         // Counts are whole numbers: a real that is none is refused, not cut.
                         auto reals = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(given);
                         for (py::ssize_t i = 0; i < reals.size(); ++i) {
                             const double v = reals.data()[i];
                             // NaN fails the comparison with its own floor, and an infinity, which
                             // equals its floor, fails the bound. The bound lies just below 2^63,
                             // about 9.22e18, so the cast that follows is defined for whatever
                             // passes. 12.0 is taken as 12 and 12.5 is refused.
                             if (!(v == std::floor(v)) || std::fabs(v) > 9.0e18)
                                 throw py::value_error("channel " + std::to_string(i) + " holds " + std::to_string(v) +
                                                       ", which is not a whole count");
                             d->counts.push_back(static_cast<int64_t>(v));
                         }
                     } else if (kind == 'i' || kind == 'u' || kind == 'b') {
                         auto whole = py::array_t<int64_t, py::array::c_style | py::array::forcecast>::ensure(given);
                         // Of these types just the 8-byte unsigned one can hold values beyond
                         // int64, and those would have wrapped to negative numbers in `whole`. The
                         // original values are therefore looked at before `whole` is used.
                         if (kind == 'u' && given.dtype().itemsize() == 8) {
                             auto unsigned_counts = py::array_t<uint64_t, py::array::c_style>::ensure(given);
                             for (py::ssize_t i = 0; i < unsigned_counts.size(); ++i)
                                 if (unsigned_counts.data()[i] > static_cast<uint64_t>(INT64_MAX))
                                     throw py::value_error("channel " + std::to_string(i) + " holds a count beyond int64");
                         }
                         d->counts.assign(whole.data(), whole.data() + whole.size());
                     } else {
                         // Complex numbers, strings and Python objects end here, instead of being
                         // forced into numbers.
                         throw py::type_error("counts must be whole numbers (an integer array)");
                     }
                     d->live_time_us = live_time_us;
                     d->real_time_us = real_time_us;
                     d->format = "array";
                     // Latitude and longitude come together or not at all. The altitude may be
                     // missing, which `has_altitude` records, so that an altitude of 0 can be told
                     // from an unknown one.
                     if (!latitude.is_none() || !longitude.is_none()) {
                         if (latitude.is_none() || longitude.is_none())
                             throw py::value_error("a position needs both latitude and longitude");
                         d->has_position = true;
                         d->latitude = latitude.cast<double>();
                         d->longitude = longitude.cast<double>();
                         d->has_altitude = !altitude.is_none();
                         d->altitude = d->has_altitude ? altitude.cast<double>() : 0.0;
                     }
                     if (!energy_calibration.is_none()) {
                         d->energy = energy_calibration.cast<std::vector<double>>();
                         // Coefficients given here are taken to be on the scale of the counts
                         // given with them, so energies() starts with a factor of 1.
                         d->energy_channels = d->counts.size();
                     }
                     return d;
                 }),
                 py::arg("counts"), py::arg("live_time_us"), py::arg("real_time_us"), py::kw_only(),
                 py::arg("latitude") = py::none(), py::arg("longitude") = py::none(),
                 py::arg("altitude") = py::none(), py::arg("energy_calibration") = py::none(),
                 "A spectrum from counts (one per channel) and its live and real time in microseconds.");
    spectrum.def_property_readonly(
        "counts",
        [](py::object self) {
            // Passing `self` as the base makes numpy use the vector's memory and keeps the
            // spectrum alive as long as the array. The array holds a bare pointer, so code added
            // here must not resize `counts` on a spectrum Python already has: older views would
            // point at freed memory. rebin() works on a copy for that matter.
            auto& d = self.cast<SpectrumData&>();
            // A view on the spectrum's own counts: changing it changes the spectrum.
            return py::array_t<int64_t>(static_cast<py::ssize_t>(d.counts.size()), d.counts.data(), self);
        },
        "Counts per channel (int64 array; a view, so writing to it changes the spectrum).");
    spectrum.def_property_readonly("channels", [](const SpectrumData& d) { return d.counts.size(); },
                                   "Number of channels.");
    spectrum.def_readonly("live_time_us", &SpectrumData::live_time_us, "Live time in microseconds, as the file states it.");
    spectrum.def_readonly("real_time_us", &SpectrumData::real_time_us, "Real (clock) time in microseconds.");
    // Keeps the fraction of a second, unlike the record made by to_sample: 1,500,000 microseconds
    // show as 1.5 here, while the fit works with 1.
    spectrum.def_property_readonly(
        "live_time", [](const SpectrumData& d) { return static_cast<double>(d.live_time_us) / 1e6; },
        "Live time in seconds (float).");
    spectrum.def_property_readonly(
        "real_time", [](const SpectrumData& d) { return static_cast<double>(d.real_time_us) / 1e6; },
        "Real time in seconds (float).");
    spectrum.def_property_readonly(
        "position",
        [](const SpectrumData& d) -> py::object {
            if (!d.has_position) return py::none();
            // The tuple has three entries even without an altitude, so it can be unpacked without
            // a test. The None is wrapped in py::object to give both branches of the conditional a
            // common type.
            return py::make_tuple(d.latitude, d.longitude, d.has_altitude ? py::float_(d.altitude) : py::object(py::none()));
        },
        "(latitude, longitude, altitude): degrees, degrees, metres (altitude None when unknown); None without a "
        "position.");
    spectrum.def_property_readonly(
        "energy_calibration",
        [](const SpectrumData& d) -> py::object {
            if (d.energy.empty()) return py::none();
            // A copy, unlike `counts`: writing to it does not change the calibration of the
            // spectrum.
            return array_of(d.energy.data(), d.energy.size());
        },
        "Polynomial coefficients c0, c1, ... of E = c0 + c1 x + c2 x^2 in keV at channel number x, or None when "
        "unknown.");
    spectrum.def_readonly("energy_unit", &SpectrumData::energy_unit, "Unit of the energy calibration (keV).");
    spectrum.def_readonly("energy_channels", &SpectrumData::energy_channels,
                          "Channel count of the scale the energy polynomial is on (0: that of the counts).");
    spectrum.def(
        "energies",
        [](const SpectrumData& d) -> py::object {
            if (d.energy.empty()) return py::none();
            py::array_t<double> out(static_cast<py::ssize_t>(d.counts.size()));
            // Channel i is converted to its place on the scale of the polynomial. After a rebin
            // from 8192 to 1024 channels `per` is 8192 / 1024 = 8, so channel 10 is evaluated at x
            // = 80. A scale of 0 stands for that of the counts and gives a factor of 1.
            const std::size_t scale = d.energy_channels == 0 ? d.counts.size() : d.energy_channels;
            // Avoids a division by zero for a spectrum without channels, which gives an empty
            // array.
            const double per = d.counts.empty() ? 1.0 : static_cast<double>(scale) / static_cast<double>(d.counts.size());
            for (std::size_t i = 0; i < d.counts.size(); ++i)
                out.mutable_data()[i] = polynomial(d.energy, static_cast<double>(i) * per);
            return out;
        },
        "Energy in keV at each channel (float64 array), or None without a calibration.");
    spectrum.def_readonly("path", &SpectrumData::path, "The file it was read from ('' when made from counts).");
    spectrum.def_readonly("format", &SpectrumData::format,
                          "'system', 'IAEA SPE', 'N42 2006', 'N42 2011' or 'array'.");
    spectrum.def_readonly("complete", &SpectrumData::complete,
                          "False when the file was short or damaged (its missing values read as 0).");
    spectrum.def_property_readonly(
        "metadata",
        [](const SpectrumData& d) {
            py::dict out;
            out["source"] = d.path;
            out["format"] = d.format;
            out["detector"] = optional_string(d.detector);
            out["measurement"] = optional_string(d.measurement);
            out["measurement_index"] = d.measurement_index;
            out["measurement_class"] = optional_string(d.measurement_class);
            out["start_time"] = optional_string(d.start_time);
            out["instrument"] = optional_string(d.instrument);
            out["live_time_us"] = d.live_time_us;
            out["real_time_us"] = d.real_time_us;
            out["channels"] = d.counts.size();
            // Left out for the other formats, whose readers here do not fill the trailer; code
            // that reads the dict has to allow for the missing key.
            if (d.format == "system") out["trailer"] = py::make_tuple(d.trailer[0], d.trailer[1], d.trailer[2], d.trailer[3]);
            return out;
        },
        "What the file says about itself: source, format, detector, measurement, measurement_index, "
        "measurement_class, start_time, instrument, times (microseconds), channels.");
    spectrum.def(
        "rebin",
        [](const SpectrumData& d, int channels) {
            // The library spreads unsigned 32-bit counts, so the int64 counts are checked and
            // narrowed first. Without the check a count of -1 would turn into 4294967295 and be
            // spread as if it had been measured.
            std::vector<uint32_t> in;
            in.reserve(d.counts.size());
            for (std::size_t i = 0; i < d.counts.size(); ++i) {
                const int64_t c = d.counts[i];
                if (c < 0 || static_cast<uint64_t>(c) > spectrum_import::MAX_COUNT)
                    throw py::value_error("channel " + std::to_string(i) + " holds " + std::to_string(c) +
                                          "; only counts from 0 to 2147483647 are spread");
                in.push_back(static_cast<uint32_t>(c));
            }
            if (channels <= 0) throw py::value_error("channels must be positive");
            std::vector<uint32_t> out;
            std::string error;
            if (spectrum_import::rebin(in, channels, &out, &error) != 0) fail(d.path, error);
            // Copying the whole struct carries over times, position, calibration and the texts
            // about the measurement; the original stays as it was.
            auto r = std::make_shared<SpectrumData>(d);
            r->counts.assign(out.begin(), out.end());
            // A scale of 0 means "as many channels as counts", which stops being true once the
            // counts are replaced. The old number is taken from `d`, as `r` already has the new
            // counts.
            if (r->energy_channels == 0) r->energy_channels = d.counts.size();
            return r;
        },
        py::arg("channels") = 1024,
        "A copy spread over `channels` channels by channel-edge overlap in integers (the total is kept "
        "exactly); the energy polynomial stays on the file's channel scale.");
    spectrum.def("__repr__", [](const SpectrumData& d) {
        // std::to_string prints a double with six decimals, so 300 s show as "300.000000 s".
        std::string out = "<Spectrum " + std::to_string(d.counts.size()) + " channels, live " +
                          std::to_string(static_cast<double>(d.live_time_us) / 1e6) + " s";
        if (!d.path.empty()) out += ", " + d.path;
        return out + ">";
    });

    m.def(
        "read_spectra",
        [](const std::string& path) {
            std::vector<SpectrumData> read = read_spectrum_file(path);
            // The system reader returns exactly one spectrum, and the one flag `complete` covers
            // the whole file. A short file is a warning and not a failure: the spectrum is still
            // handed out.
            if (read.size() == 1 && !read[0].complete)
                warn_python(path, "spectrum file is short or damaged; the values it lacks read as 0");
            std::vector<std::shared_ptr<SpectrumData>> out;
            // Moved, so the counts are not copied a second time; `read` is not used after this.
            for (auto& s : read) out.push_back(std::make_shared<SpectrumData>(std::move(s)));
            return out;
        },
        py::arg("path"),
        "Every spectrum of a file: a system spectrum file gives one, an N42 file one per detector and "
        "measurement in file order.");
    // Reads one spectrum and, for files of the import library, selects it by detector and
    // measurement. The file is loaded and parsed here rather than through read_spectrum_file,
    // because the two searches need the ParsedFile, which that function does not hand out.
    m.def(
        "_read_spectrum",
        [](const std::string& path, const std::string& detector, const std::string& measurement) {
            std::string bytes;
            scan::LoadFailure failure;
            if (!scan::load_file_bytes(path, &bytes, IMPORT_FILE_LIMIT, &failure)) fail(path, load_failure(failure));
            const char mark = first_mark(bytes);
            if (mark != '$' && mark != '<') {
                // Refused rather than ignored, so that nobody takes the one spectrum of the file
                // for the one he asked for.
                if (!detector.empty() || !measurement.empty())
                    throw py::value_error(path + ": a spectrum file of the system holds one spectrum; detector and "
                                                 "measurement select within an N42 file");
                // The mark is neither '$' nor '<', so this call takes the system branch and
                // returns exactly one element; read[0] exists.
                std::vector<SpectrumData> read = read_spectrum_bytes(path, bytes);
                if (!read[0].complete)
                    warn_python(path, "spectrum file is short or damaged; the values it lacks read as 0");
                return std::make_shared<SpectrumData>(std::move(read[0]));
            }
            spectrum_import::ParsedFile parsed;
            std::string error;
            if (spectrum_import::parse_spectrum_text(bytes.data(), bytes.size(), &parsed, &error) != 0)
                fail(path, error);
            if (parsed.spectra.empty()) fail(path, "holds no spectrum");
            // An empty selector is searched for as "1". The detector has to be found first, since
            // the search for the measurement takes its index. A negative result means not found,
            // with the reason in `error`.
            const int d = spectrum_import::find_detector(parsed, detector.empty() ? "1" : detector, &error);
            if (d < 0) fail(path, error);
            const int i = spectrum_import::find_spectrum(parsed, measurement.empty() ? "1" : measurement, d, &error);
            if (i < 0) fail(path, error);
            return std::make_shared<SpectrumData>(from_imported(parsed.spectra[static_cast<std::size_t>(i)], path,
                                                                parsed.format));
        },
        py::arg("path"), py::arg("detector"), py::arg("measurement"));
    // Changes the given spectrum in place. The three energy fields are set together, and only when
    // coefficients are given, since a polynomial means nothing without its unit and channel scale.
    m.def(
        "_attach_sidecar",
        [](SpectrumData& d, py::object energy, const std::string& unit, std::size_t channels, py::dict info) {
            if (!energy.is_none()) {
                d.energy = energy.cast<std::vector<double>>();
                d.energy_unit = unit;
                d.energy_channels = channels;
            }
            // A key that is absent or None gives an empty string, which replaces what the spectrum
            // held and shows as None in `metadata`. Other values go through str(), so a detector
            // given as the number 3 becomes "3".
            auto text = [&info](const char* key) {
                return info.contains(key) && !info[key].is_none() ? py::str(info[key]).cast<std::string>() : std::string();
            };
            d.detector = text("detector");
            d.measurement = text("measurement");
            d.measurement_class = text("measurement_class");
            d.start_time = text("start_time");
            d.instrument = text("instrument");
            // Unlike the texts, the index keeps its present value when the sidecar has none.
            if (info.contains("measurement_index") && !info["measurement_index"].is_none())
                d.measurement_index = info["measurement_index"].cast<int>();
        });

    // ---- Method ----------------------------------------------------------------
    py::class_<MethodData, std::shared_ptr<MethodData>> method(m, "Method", R"doc(
A method file: the labels and units of its components, the standards with
their activities, the regions of interest, the limits and the backgrounds.
Read one with read_method(). Activities are in the unit of each label
(`units`) after division by the unit divisor, as result.txt shows them.
)doc");
    // These properties show the method as it was read. Where a record has two versions they take
    // the `_as_read` one, because the working copy belongs to the evaluator and may have been
    // altered by it.
    method.def_readonly("path", &MethodData::path, "The method file.");
    method.def_readonly("folder", &MethodData::folder, "The folder its spectra's names are relative to.");
    method.def_readonly("name", &MethodData::name, "The method's name (its first word).");
    method.def_property_readonly("component_count", &MethodData::components, "Number of components.");
    method.def_property_readonly(
        "labels",
        [](const MethodData& d) {
            std::vector<std::string> out;
            for (int k = 0; k < d.components(); ++k) out.push_back(d.labels.label[k].name);
            return out;
        },
        "Component names, e.g. ['K', 'U', 'Th'].");
    method.def_property_readonly(
        "units",
        [](const MethodData& d) {
            std::vector<std::string> out;
            for (int k = 0; k < d.components(); ++k) out.push_back(d.labels.label[k].unit);
            return out;
        },
        "Unit of each component's activity, e.g. ['%', 'ppm', 'ppm'].");
    method.def_property_readonly(
        "standard_activities",
        [](const MethodData& d) {
            const int n = d.components();
            py::array_t<float> out({n, n});
            auto r = out.mutable_unchecked<2>();
            // The row is the standard measured and the column the component whose activity is
            // given: with components K, U, Th, entry (0, 2) is the activity of Th in the K
            // standard.
            for (int c = 0; c < n; ++c)
                for (int j = 0; j < n; ++j) r(c, j) = d.as_read.component[c].standard_activity[j];
            return out;
        },
        "(n, n) float32: row c is the standard of component c, entry j the activity of component j in it (in "
        "the unit of component j, correction applied).");
    method.def_property_readonly(
        "standards",
        [](const MethodData& d) {
            const int n = d.components();
            // Filled value by value into a new array, so writing to it does not reach the
            // standards the fits use.
            py::array_t<int64_t> out({n, SPECTRUM_CHANNELS});
            auto r = out.mutable_unchecked<2>();
            for (int c = 0; c < n; ++c)
                for (int i = 0; i < SPECTRUM_CHANNELS; ++i) r(c, i) = d.as_read.component[c].standard.channel[i];
            return out;
        },
        "(n, 1024) int64: the counts of each component's standard spectrum.");
    method.def_property_readonly(
        "standard_live_times",
        [](const MethodData& d) {
            std::vector<double> t;
            for (int k = 0; k < d.components(); ++k)
                t.push_back(static_cast<double>(d.as_read.component[k].standard.live_time));
            return array_of(t.data(), t.size());
        },
        "Live time of each standard in whole seconds (float64).");
    // Each component's record has a background field; the one shown, here and for its live time,
    // is that of component 0.
    method.def_property_readonly(
        "background", [](const MethodData& d) { return spectrum_counts(d.as_read.component[0].background); },
        "(1024,) int64: the background measured with the standards.");
    method.def_property_readonly(
        "background_live_time",
        [](const MethodData& d) { return static_cast<double>(d.as_read.component[0].background.live_time); },
        "Live time of the background in whole seconds.");
    method.def_property_readonly(
        "local_background", [](const MethodData& d) { return spectrum_counts(d.local_background_as_read); },
        "(1024,) int64: the local background taken off the measured samples.");
    method.def_property_readonly(
        "local_background_live_time",
        [](const MethodData& d) { return static_cast<double>(d.local_background_as_read.live_time); },
        "Live time of the local background in whole seconds.");
    method.def_property_readonly(
        "regions",
        [](const MethodData& d) {
            // A list of arrays and not one array, as the components may differ in their number of
            // regions.
            py::list out;
            for (int k = 0; k < d.components(); ++k) {
                const records::RoiList& list = d.as_read.component[k].roi_list;
                out.append(region_array(list, list.count));
            }
            return out;
        },
        "Regions of interest per component: a list of (m, 2) int32 arrays of first and last channel (both "
        "included), on the 1024-channel scale.");
    method.def_property(
        "energy_calibration",
        [](const MethodData& d) -> py::object {
            if (d.energy.empty()) return py::none();
            return array_of(d.energy.data(), d.energy.size());
        },
        [](MethodData& d, py::object value) {
            // None clears the scale, after which `regions_kev` gives None again. The value belongs
            // to this object: copies made earlier by with_options() keep theirs, and later ones
            // take over the new value.
            d.energy = value.is_none() ? std::vector<double>() : value.cast<std::vector<double>>();
        },
        "Energy scale of the 1024 channels (coefficients of E = c0 + c1 x + ... in keV), or None: the method "
        "file has none of its own.");
    method.def_property_readonly(
        "regions_kev",
        [](const MethodData& d) -> py::object {
            // Computed anew on each access, so a changed energy_calibration shows at once. With
            // coefficients (0, 3), a region of channels 450 to 500 runs from 449.5 * 3 = 1348.5 to
            // 500.5 * 3 = 1501.5 keV.
            if (d.energy.empty()) return py::none();
            py::list out;
            for (int k = 0; k < d.components(); ++k) {
                const records::RoiList& list = d.as_read.component[k].roi_list;
                py::array_t<double> a({static_cast<py::ssize_t>(list.count), static_cast<py::ssize_t>(2)});
                auto r = a.mutable_unchecked<2>();
                for (int i = 0; i < list.count; ++i) {
                    // From the lower edge of the first channel to the upper edge of the last.
                    r(i, 0) = polynomial(d.energy, static_cast<double>(list.roi[i].start) - 0.5);
                    r(i, 1) = polynomial(d.energy, static_cast<double>(list.roi[i].end) + 0.5);
                }
                out.append(a);
            }
            return out;
        },
        "The regions in keV, from the lower edge of their first channel to the upper edge of their last "
        "(channel x spans x - 0.5 to x + 0.5), or None without an energy_calibration.");
    method.def_property_readonly(
        "unit_divisors", [](const MethodData& d) { return array_of(d.unit_divisor, static_cast<std::size_t>(d.components())); },
        "Divisor of each activity and sd before output (0: none), float32.");
    method.def_property_readonly(
        "detection_limits",
        [](const MethodData& d) { return array_of(d.as_read.detection_limit, static_cast<std::size_t>(d.components())); },
        "Detection limit of each component (before the divisor), float32.");
    method.def_property_readonly(
        "activity_limits",
        [](const MethodData& d) { return array_of(d.as_read.activity_limit, static_cast<std::size_t>(d.components())); },
        "Activity limit of each component (the over-limit flags), float32.");
    method.def_property_readonly(
        "fault",
        [](const MethodData& d) {
            // A failed preparation comes first, as without an evaluator there is nothing to fit;
            // the result of the method check is reported when the preparation went well.
            return !d.prepared.ok ? d.prepared.reason : (d.sound.ok ? std::string() : d.sound.reason);
        },
        "A cause in the method that fails every fit alike, or that no evaluation can be made for ('' when "
        "there is none).");
    method.def_readonly("console", &MethodData::console, "The reader's trace, as the program prints it.");
    method.def_readonly("warnings", &MethodData::warnings, "What the reader warned of, one 'FILE: PROBLEM' each.");
    method.def("__repr__", [](const MethodData& d) {
        std::string out = "<Method " + d.name + ":";
        for (int k = 0; k < d.components(); ++k)
            out += std::string(" ") + d.labels.label[k].name + " [" + d.labels.label[k].unit + "]";
        return out + ">";
    });

    method.def(
        "with_options",
        [](const MethodData& d, bool two_pass, const std::string& compression, bool sum_limit, bool ratio_limit,
           int channel_count, py::object extra_regions) {
            // Starts from the default options and not from those of `d`, so an argument left out
            // goes back to its default. After with_options(two_pass=True), a further
            // with_options(sum_limit=True) on the result has two_pass off again.
            lsq::EvaluationOptions options;
            options.two_pass = two_pass;
            options.use_sum_limit = sum_limit;
            options.use_ratio_limit = ratio_limit;
            options.channel_count = channel_count;
            if (compression == "pairs")
                options.compression = lsq::COMPRESSION_PAIRS;
            else if (compression == "graded")
                options.compression = lsq::COMPRESSION_GRADED;
            else if (compression == "none")
                options.compression = lsq::COMPRESSION_NONE;
            else
                throw py::value_error("compression is 'pairs', 'graded' or 'none', not '" + compression + "'");
            if (!extra_regions.is_none()) {
                const auto regions = extra_regions.cast<std::vector<std::pair<int, int>>>();
                // Checked before the loop below, because the regions go into an array of fixed
                // capacity. The limit in the message is written out as a number, so it must be
                // changed along with the constant.
                if (regions.size() > static_cast<std::size_t>(records::ROI_LIST_CAPACITY))
                    throw py::value_error("at most 10 extra regions, not " + std::to_string(regions.size()));
                options.extra_rois.count = static_cast<int32_t>(regions.size());
                for (std::size_t i = 0; i < regions.size(); ++i)
                    options.extra_rois.roi[i] = records::Roi{regions[i].first, regions[i].second};
            }
            // The options are checked as a whole before the method is copied. Bad options are the
            // caller's mistake and raise ValueError, whereas a fault of the method itself is
            // stored and shown by `fault`.
            const records::Status checked = lsq::check_options(options);
            if (!checked.ok) throw py::value_error(checked.reason);
            // The new method is a full copy, so `d` and evaluations running on it are not
            // disturbed.
            auto m = std::make_shared<MethodData>(d);
            // Back to the state of the file: the copied `calibration` may carry changes from the
            // preparation with the old options, and preparing it again would build on those.
            m->calibration = m->as_read;
            m->local_background = m->local_background_as_read;
            // The copied evaluator was prepared from the records of `d` and with other options, so
            // it is dropped and its fields are filled again one by one.
            m->evaluator = assay::SampleEvaluator{};
            m->evaluator.options = options;
            m->evaluator.component_count = m->calibration.component_count;
            // The size is that of the method's array, so the evaluator's array must have the same
            // element type and at least the same length.
            std::memcpy(m->evaluator.unit_divisor, m->unit_divisor, sizeof m->unit_divisor);
            // Gets pointers to the records inside `m`, so it has to come after the copy and after
            // both resets. A failure is not thrown here but kept in `prepared`.
            m->prepared = lsq::make_evaluator(&m->calibration, &m->local_background, options, &m->evaluator.analysis);
            // Repeated because the verdict depends on the options: a method that is sound with one
            // set may fail with another.
            m->sound = lsq::check_method(m->calibration, options, &m->labels);
            return m;
        },
        py::kw_only(), py::arg("two_pass") = false, py::arg("compression") = "pairs", py::arg("sum_limit") = false,
        py::arg("ratio_limit") = false, py::arg("channel_count") = SPECTRUM_CHANNELS,
        py::arg("extra_regions") = py::none(),
        R"doc(The same method evaluated with other options of the analysis; the defaults are the program's.

two_pass: a second pass without the components below their detection limit.
compression: 'pairs' (512 fitted channels), 'graded' (282) or 'none'.
sum_limit, ratio_limit: the summary limit checks.
channel_count: channels 0 .. channel_count-1 take part.
extra_regions: up to ten (first, last) channel pairs pooled with the regions of every pass.
)doc");
    method.def_property_readonly(
        "options",
        [](const MethodData& d) {
            // Read from the evaluator, so it shows what evaluations really use. The keys are the
            // keyword names of with_options(), so other.with_options(**method.options) gives
            // another method the same analysis.
            const lsq::EvaluationOptions& o = d.evaluator.options;
            py::dict out;
            out["two_pass"] = o.two_pass;
            out["compression"] = o.compression == lsq::COMPRESSION_PAIRS    ? "pairs"
                                 : o.compression == lsq::COMPRESSION_GRADED ? "graded"
                                                                            : "none";
            out["sum_limit"] = o.use_sum_limit;
            out["ratio_limit"] = o.use_ratio_limit;
            out["channel_count"] = o.channel_count;
            py::list extra;
            for (int i = 0; i < o.extra_rois.count; ++i)
                extra.append(py::make_tuple(o.extra_rois.roi[i].start, o.extra_rois.roi[i].end));
            out["extra_regions"] = extra;
            return out;
        },
        "The options of the analysis its evaluations use (the program's unless with_options() changed them).");

    m.def(
        "_read_method",
        [](const std::string& path, const std::string& folder) {
            auto method = load_method(path, folder);
            for (const std::string& w : method->warnings) {
                // load_method stored each warning as one "FILE: PROBLEM" text, and warn_python
                // wants the parts. If the file name itself contains ": ", the cut falls too early,
                // but warn_python joins the parts with the same separator, so the text shown is
                // unchanged.
                const std::size_t colon = w.find(": ");
                warn_python(w.substr(0, colon), colon == std::string::npos ? "" : w.substr(colon + 2));
            }
            return method;
        },
        py::arg("path"), py::arg("folder"));

    // ---- Dose calibration ---------------------------------------------------------
    py::class_<DoseData, std::shared_ptr<DoseData>> dose(m, "DoseCalibration", R"doc(
The dose-rate calibration (dose.txt): the dose factor, the dead-time
correction and the conversion table.
)doc");
    dose.def(py::init([](float factor, float cubic, float quadratic, float linear, int table) {
                 auto d = std::make_shared<DoseData>();
                 // Filled by position, so the order must match the members of
                 // assay::DoseCalibration. The first four are all floats, and the compiler would
                 // not notice two of them swapped.
                 d->dose = assay::DoseCalibration{factor, cubic, quadratic, linear, table};
                 return d;
             }),
             py::arg("dose_factor"), py::arg("dead_time_cubic") = 0.0f, py::arg("dead_time_quadratic") = 0.0f,
             py::arg("dead_time_linear") = 0.0f, py::arg("table") = 0);
    dose.def_property_readonly("dose_factor", [](const DoseData& d) { return d.dose.dose_factor; },
                               "Multiplies the weighted channel sum into nGy/h.");
    dose.def_property_readonly("dead_time_cubic", [](const DoseData& d) { return d.dose.dead_time_cubic; },
                               "Cubic dead-time coefficient, in thousandths of the dead-time percentage cubed.");
    dose.def_property_readonly("dead_time_quadratic", [](const DoseData& d) { return d.dose.dead_time_quadratic; },
                               "Quadratic dead-time coefficient, in thousandths of the percentage squared.");
    dose.def_property_readonly("dead_time_linear", [](const DoseData& d) { return d.dose.dead_time_linear; },
                               "Linear dead-time coefficient, in thousandths of the percentage.");
    dose.def_property_readonly("table", [](const DoseData& d) { return d.dose.dose_table; },
                               "Conversion table (1 selects the second, anything else the first).");
    dose.def_readonly("path", &DoseData::path, "The file it was read from.");
    m.def(
        "read_dose",
        [](const std::string& path) {
            auto d = std::make_shared<DoseData>();
            d->path = path;
            std::vector<assay::Warning> problems;
            // The problems are collected to explain a failure: the first one becomes the `problem`
            // of the SurveyError. If the reader gives none, a general text stands in.
            const assay::Warnings sink{assay::collect_warning, &problems};
            if (!assay::read_dose_calibration(path, &d->dose, &sink))
                fail(path, problems.empty() ? "cannot be read" : problems[0].problem);
            return d;
        },
        py::arg("path"), "Reads a dose-rate calibration (dose.txt).");
}

}  // namespace python
