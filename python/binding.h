// The records the Python module hands out, and the pieces its sources share.
// Everything numeric stays in the precision the chain computes it in: counts
// and single-precision results are copied bit for bit into numpy arrays.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "assay/assay.h"
#include "lsq/lsq.h"

namespace python {

namespace py = pybind11;

// An input or a run that cannot go on: the file and the problem, in the
// programs' own words. Raised in Python as SurveyError.
struct InputFailure {
    std::string file;
    std::string problem;
};
[[noreturn]] void fail(const std::string& file, const std::string& problem);

// `path` from the root, against the working folder when it is relative.
std::string absolute(const std::string& path);

// `path` inside `folder`, unless it is absolute or the folder is the working one.
std::string in_folder(const std::string& folder, const std::string& path);

// One spectrum with what its file said about itself.
struct SpectrumData {
    std::vector<int64_t> counts;
    uint64_t live_time_us = 0;
    uint64_t real_time_us = 0;
    bool has_position = false;
    double latitude = 0, longitude = 0, altitude = 0;
    bool has_altitude = false;
    std::vector<double> energy;  // E = c0 + c1 x + ..., x the channel number; empty: unknown
    std::string energy_unit = "keV";
    std::size_t energy_channels = 0;  // the channel scale the polynomial is on (0: the counts')
    std::string path;
    std::string format;  // "system", "IAEA SPE", "N42 2006", "N42 2011", "array"
    std::string detector, measurement, measurement_class, start_time, instrument;
    int measurement_index = 0;
    bool complete = true;  // every value of the file was read
    std::array<float, 4> trailer{};
};

// The sample the fit sees: times in whole seconds as the assay processor
// keeps them, counts as signed 32-bit channels. ValueError when the
// spectrum cannot be one (not 1024 channels, a count out of range).
void to_sample(const SpectrumData& spectrum, float weight, records::AssaySample* sample);

// A method file as read, and the records its evaluations share.
struct MethodData {
    std::string path;
    std::string folder;  // its spectra's names are relative to it
    std::string name;
    records::Calibration as_read{};
    records::Spectrum local_background_as_read{};
    // Prepared once (empty backgrounds given a live time), then only read.
    records::Calibration calibration{};
    records::Spectrum local_background{};
    records::LabelTable labels{};
    float unit_divisor[records::MAX_COMPONENTS] = {};
    records::Roi count_region[records::MAX_COMPONENTS] = {};
    // What every evaluation shares (its dose calibration set per call).
    assay::SampleEvaluator evaluator;
    records::Status prepared;  // not ok: no evaluation can be made, for this reason
    records::Status sound;     // not ok: every fit fails alike, for this reason
    std::string console;
    std::vector<std::string> warnings;
    std::vector<double> energy;  // set by the caller: the scale of its regions in keV
    int components() const { return calibration.component_count; }
};

// Reads a method file whose spectra are named relative to `folder` (the
// process's working folder is that folder while it is read).
std::shared_ptr<MethodData> load_method(const std::string& path, const std::string& folder);

struct DoseData {
    assay::DoseCalibration dose{};
    std::string path;
};

// One sample's evaluation with everything it gives.
struct FitData {
    std::shared_ptr<const MethodData> method;
    int result = -1;
    records::AssaySample sample{};  // the result block as the evaluation left it (spectrum included)
    bool has_dose = false;
    float dose_rate = 0;
    float count_rate[records::MAX_COMPONENTS] = {};
    bool poisson_requested = false;
    lsq::PoissonFit poisson{-1, {}, {}, 0.0f, 0.0, 0};
    std::shared_ptr<lsq::FittedModel> model;  // null unless asked for
    std::string source;  // the file it was read from, when it was
    bool damaged_input = false;
};

// Evaluates `sample` (consumed) as the assay processor does; with `model`
// also the analysis library's fitted model. Any thread.
void evaluate_sample(const std::shared_ptr<const MethodData>& method, const assay::DoseCalibration* dose,
                     bool poisson, bool model, FitData* fit);

// The number of threads for `requested` (0: every CPU this process may use).
unsigned thread_count(int requested);

// Runs `work` on a thread of its own with the GIL released, calling
// `progress(done(), total)` on this thread about ten times a second and once
// at the end, and checking for Ctrl-C; `stop` is set when either asks to
// stop, and the Python error is raised once the work has ended.
void run_released(const std::function<void(const std::atomic<bool>& stop)>& work,
                  const std::function<std::size_t()>& done, std::size_t total, const py::object& progress,
                  std::atomic<bool>* stop);

void register_readers(py::module_& m);
void register_fits(py::module_& m);
void register_tables(py::module_& m);

}  // namespace python
