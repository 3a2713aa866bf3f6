// The fits: one sample as the assay processor evaluates it, many samples on
// every core, and a whole run folder point by point as the run replays its
// run list, with the details table's values and result.txt's lines.
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "binding.h"
#include "platform/workers.h"
#include "scan/scan.h"

namespace python {

namespace {

using records::MAX_COMPONENTS;
using records::SPECTRUM_CHANNELS;
// Stands in for results that a failed fit or an absent dose calibration cannot give, so that numpy
// code sees nan and not a plausible zero.
constexpr float NOT_A_NUMBER = std::numeric_limits<float>::quiet_NaN();

// The result owns its memory, so it may outlive `data`. The bytes are copied unconverted, which
// keeps the exact bits but needs a plain type T. Size 0 skips the copy, because the data pointer
// of an empty vector may be null.
template <typename T>
py::array_t<T> array_of(const T* data, std::size_t size) {
    py::array_t<T> out(static_cast<py::ssize_t>(size));
    if (size > 0) std::memcpy(out.mutable_data(), data, size * sizeof(T));
    return out;
}

// Anything but 0 counts as failed, including the -1 a FitData starts with before it is evaluated.
bool failed(const FitData& f) { return f.result != 0; }

// One float per component of the method, not MAX_COMPONENTS. With `when_fitted` false, `values` is
// not read and the whole array is nan; the caller decides which result code governs its values.
py::array_t<float> per_component(const FitData& f, const float* values, bool when_fitted) {
    const int n = f.method->components();
    py::array_t<float> out(n);
    for (int k = 0; k < n; ++k) out.mutable_data()[k] = when_fitted ? values[k] : NOT_A_NUMBER;
    return out;
}

// Turns 32-bit flags into numpy booleans, any non-zero value being true. Unlike per_component it
// has no failure switch, so after a failed fit it shows the flags as the evaluation left them.
py::array_t<bool> flags(const FitData& f, const int32_t* values) {
    const int n = f.method->components();
    py::array_t<bool> out(n);
    for (int k = 0; k < n; ++k) out.mutable_data()[k] = values[k] != 0;
    return out;
}

// A list of inputs for evaluate_many: a Spectrum, or a file to read.
struct ManyInput {
    // When null, `path` names the file to read instead; evaluate_many tests this pointer to tell
    // the two kinds of input apart.
    std::shared_ptr<SpectrumData> spectrum;
    std::string path;
    float weight = 1.0f;
};

}  // namespace

// Zero and negative requests are both passed on as 0, so a negative number cannot turn into a huge
// unsigned one.
unsigned thread_count(int requested) {
    return platform::thread_count(requested > 0 ? static_cast<unsigned long long>(requested) : 0);
}

// Expects fit->sample to hold the spectrum and the weight already and evaluates it in place, so
// the input block is also the result block. Touches no Python object, which lets evaluate_one and
// evaluate_many call it with the GIL released.
void evaluate_sample(const std::shared_ptr<const MethodData>& method, const assay::DoseCalibration* dose,
                     bool poisson, bool model, FitData* fit) {
    // The shared pointer keeps the method alive as long as the result, whose accessors go on
    // reading its component count and labels.
    fit->method = method;
    if (!method->prepared.ok) fail(method->path, method->prepared.reason);
    // The evaluator is shared and only read; this call's dose calibration
    // goes into a copy of its small record.
    assay::SampleEvaluator evaluator = method->evaluator;
    // Without a dose calibration a zeroed one replaces whatever the method's evaluator holds. The
    // dose rate computed from it is hidden by has_dose, which makes the accessor give nan.
    evaluator.dose = dose != nullptr ? *dose : assay::DoseCalibration{};
    fit->has_dose = dose != nullptr;
    fit->poisson_requested = poisson;
    // Left uncleared: the evaluation lays out every part the accessors read,
    // and clearing 110 kB a call is a cost a caller in C++ does not pay.
    if (model) fit->model = std::shared_ptr<lsq::FittedModel>(new lsq::FittedModel);
    // Null pointers stand for the parts that were not asked for. An unrequested Poisson fit keeps
    // its initial result of -1, and poisson_requested tells that apart from one that was tried and
    // failed.
    fit->result = assay::evaluate(evaluator, &fit->sample, &fit->dose_rate, poisson ? &fit->poisson : nullptr,
                                  fit->model.get());
    // Count rates come from the sample's spectrum and the method's count regions and not from the
    // fitted coefficients, so they are set after a failed fit too.
    for (int k = 0; k < method->components(); ++k)
        fit->count_rate[k] = assay::count_rate(fit->sample.spectrum, method->count_region[k]);
}

// The calling thread must hold the GIL on entry. It starts the worker, then alternates between
// waiting and reporting. Errors of both sides are stored where they occur and thrown at the end,
// after the worker is joined and the GIL is held again, so that nothing the work refers to goes
// away under it.
void run_released(const std::function<void(const std::atomic<bool>& stop)>& work,
                  const std::function<std::size_t()>& done, std::size_t total, const py::object& progress,
                  std::atomic<bool>* stop) {
    // Guards `finished` alone. `work_error` needs no lock, since the worker writes it before it
    // ends and this thread reads it after the join.
    std::mutex mutex;
    std::condition_variable finished_signal;
    bool finished = false;
    std::exception_ptr work_error;
    // Declared outside the block that releases the GIL, because a stored Python error must be
    // thrown and destroyed with the GIL held.
    std::unique_ptr<py::error_already_set> python_error;
    {
        py::gil_scoped_release release;
        std::thread worker([&] {
            // An exception that left a thread's function would end the whole process, so it is
            // caught here and carried over to the calling thread.
            try {
                work(*stop);
            } catch (...) {
                work_error = std::current_exception();
            }
            // Set under the lock, so that the change cannot fall between the waiting thread's test
            // of `finished` and its going to sleep, which would lose the signal.
            std::lock_guard<std::mutex> lock(mutex);
            finished = true;
            finished_signal.notify_all();
        });
        // One report to Python from the waiting thread, taking the GIL for its own duration. Once
        // an error is stored it does nothing more, so the first error is kept and the callback is
        // left alone while the work winds down.
        auto tell = [&](bool last) {
            py::gil_scoped_acquire acquire;
            if (python_error) return;
            // Signal handlers of Python run when the interpreter gets a chance, and during a long
            // native call this is that chance. A non-zero return means a handler raised, as Ctrl-C
            // does with KeyboardInterrupt; building error_already_set takes that error out of the
            // interpreter.
            if (PyErr_CheckSignals() != 0) {
                python_error = std::make_unique<py::error_already_set>();
                stop->store(true);
                return;
            }
            if (progress.is_none()) return;
            try {
                // The last report gives `total` itself and not the counter, so a progress bar ends
                // full even if the counter stopped short of it.
                progress(last ? total : done(), total);
            } catch (py::error_already_set& e) {
                python_error = std::make_unique<py::error_already_set>(std::move(e));
                stop->store(true);
            }
        };
        for (;;) {
            {
                // The lock's scope ends before tell() runs, so a slow callback does not keep the
                // worker from reporting its end. Work that finishes within the first 100 ms leaves
                // the loop without a report and gets just the closing one.
                std::unique_lock<std::mutex> lock(mutex);
                if (finished_signal.wait_for(lock, std::chrono::milliseconds(100), [&] { return finished; })) break;
            }
            tell(false);
        }
        worker.join();
        // The closing report is left out after a failure or a stop, since it would claim that
        // everything was done. It can itself raise, in which case the stored error is thrown
        // below.
        if (!work_error && !stop->load()) tell(true);
    }
    // The Python error goes first: when both exist, the work was being stopped on its account, and
    // the caller should see the interrupt or the callback's own exception.
    if (python_error) throw std::move(*python_error);
    if (work_error) std::rethrow_exception(work_error);
}

namespace {

// ---- A run folder ---------------------------------------------------------------

// The details table's columns kept in double precision; the other reals are
// single precision in the evaluation.
const std::set<std::string> DOUBLE_COLUMNS = {"longitude",     "latitude", "altitude",   "live_time_s",
                                              "real_time_s",   "dead_time_pct", "ml_deviance"};

// What one entry of the run list carries through the steps of run_points: the read step fills
// `point`, evaluate_point fills the rest, and take_point moves the outcome into the RunState.
struct RunPointJob {
    assay::RunPoint point;
    assay::EvaluationJob job;
    assay::RunFiles files;
    // Indexed like RunState::columns. Element 0 belongs to the name column and stays 0.0, because
    // names travel as text.
    std::vector<double> row;  // the details row's values (not-a-number for an empty field)
    std::string result_line;
};

// Shared by all steps of a run. evaluate_point just reads it (method, evaluator, columns, direct),
// so it may run on several threads at once; take_point alone appends to the output vectors and
// changes the carry, without a lock, so two calls of it must not overlap.
struct RunState {
    std::shared_ptr<MethodData> method;
    assay::DoseCalibration dose{};
    assay::SampleEvaluator evaluator;  // the method's, with the run's dose calibration
    std::string folder;       // as the caller named it, for the messages
    std::string read_folder;  // the same made absolute: files are read from there on other threads
    assay::FitMode fit = assay::FitMode::defined;
    std::vector<assay::DetailsColumn> columns;
    // The value of a column straight from the evaluation, where it is known
    // here; null: taken from the column's own writer through its text.
    std::vector<std::function<double(const assay::EvaluationJob&)>> direct;
    bool with_lines = false;
    // Output, in run-list order.
    std::vector<std::string> names;
    std::vector<std::vector<double>> values;  // per column (the name column's stays empty)
    std::vector<std::string> lines;
    std::vector<std::string> warnings;
    // Failures that the method itself explains (its `sound` status is not ok). They are counted
    // here and reported in one warning after the run, in place of one warning per entry.
    std::size_t failed_by_method = 0;
    assay::RunCarry carry;
    // Warnings of points that were handed on without a row. They wait here until a later point is
    // read again with the accumulated data, or until the run ends.
    std::vector<assay::Warning> held;
    // Counted in star entries of the run list, the unit of the total given to run_released. Atomic
    // because the reporting thread reads it while the run goes on.
    std::atomic<std::size_t> done{0};
};

void add_warning(RunState* s, const std::string& file, const std::string& problem) {
    // A file read from the absolute folder is named as the caller named its folder.
    const std::string prefix = s->read_folder + "/";
    // rfind from position 0 is a starts-with test. With read folder /data/run and caller's folder
    // run, /data/run/a.spe becomes a.spe and is then reported as run/a.spe. The slash at the end
    // of the prefix keeps /data/run2/a.spe from matching.
    const std::string inside = file.rfind(prefix, 0) == 0 ? file.substr(prefix.size()) : file;
    s->warnings.push_back(in_folder(s->folder, inside) + ": " + problem);
}

using Direct = std::function<double(const assay::EvaluationJob&)>;

// The columns whose values are read straight off the evaluation, by name.
std::vector<Direct> direct_values(const std::vector<assay::DetailsColumn>& columns, const records::LabelTable& labels,
                                  int n) {
    using Job = assay::EvaluationJob;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::map<std::string, Direct> known = {
        {"longitude", [](const Job& j) { return j.longitude; }},
        {"latitude", [](const Job& j) { return j.latitude; }},
        {"altitude", [](const Job& j) { return j.altitude; }},
        {"live_time_s", [](const Job& j) { return static_cast<double>(j.sample.spectrum.live_time); }},
        {"real_time_s", [](const Job& j) { return static_cast<double>(j.sample.spectrum.real_time); }},
        {"dead_time_pct",
         [](const Job& j) {
             const double live = static_cast<double>(j.sample.spectrum.live_time);
             const double real = static_cast<double>(j.sample.spectrum.real_time);
             // Real 100 and live 80 give 20 %. A real time of 0 divides by zero and gives an
             // infinity or nan; evaluate_point stores either one as nan.
             return (real - live) / real * 100.0;
         }},
        {"weightF", [](const Job& j) { return static_cast<double>(j.sample.weightF); }},
        {"qfit", [nan](const Job& j) { return j.result != 0 ? nan : static_cast<double>(j.sample.qfit); }},
        {"gain", [nan](const Job& j) { return j.result != 0 ? nan : static_cast<double>(j.sample.gain); }},
        {"dose_rate_nGy_h", [](const Job& j) { return static_cast<double>(j.dose_rate); }},
        {"fit_failed", [](const Job& j) { return j.result != 0 ? 1.0 : 0.0; }},
        {"partial_limit", [](const Job& j) { return (j.sample.limit_flags & lsq::LIMIT_PARTIAL) != 0 ? 1.0 : 0.0; }},
        {"summary_limit",
         [](const Job& j) { return (j.sample.limit_flags & (lsq::LIMIT_SUM | lsq::LIMIT_RATIO)) != 0 ? 1.0 : 0.0; }},
        {"unknown_radiation", [](const Job& j) { return j.sample.unknown_found != 0 ? 1.0 : 0.0; }},
        {"gain_at_edge", [](const Job& j) { return j.sample.gain_at_search_edge != 0 ? 1.0 : 0.0; }},
        {"dead_time_over_limit", [](const Job& j) { return assay::dead_time_over_limit(j.sample.spectrum) ? 1.0 : 0.0; }},
        {"damaged_input", [](const Job& j) { return j.damaged_input ? 1.0 : 0.0; }},
        {"ml_gain", [nan](const Job& j) { return j.poisson.result != 0 ? nan : static_cast<double>(j.poisson.gain); }},
        {"ml_deviance", [nan](const Job& j) { return j.poisson.result != 0 ? nan : j.poisson.deviance; }},
        {"ml_fit_failed", [](const Job& j) { return j.poisson.result != 0 ? 1.0 : 0.0; }},
    };
    // These names must match those of details_columns letter by letter. With label K and unit
    // token Bq the keys include K_Bq, K_sd_Bq, K_cpm and over_limit_K. A column that finds no key
    // is not lost: it falls back to its text writer.
    for (int k = 0; k < n; ++k) {
        const std::string label = labels.label[k].name;
        const std::string unit = assay::unit_token(labels.label[k].unit);
        // `k` and `nan` are captured by value because the functions are stored and called long
        // after this loop has ended.
        known[label + "_" + unit] = [k, nan](const Job& j) {
            return j.result != 0 ? nan : static_cast<double>(j.sample.activity[k]);
        };
        known[label + "_sd_" + unit] = [k, nan](const Job& j) {
            return j.result != 0 ? nan : static_cast<double>(j.sample.sd[k]);
        };
        // Not replaced by nan after a failed fit, in line with evaluate_sample: a count rate does
        // not come from the fit. The flags below are passed through in the same way.
        known[label + "_cpm"] = [k](const Job& j) { return static_cast<double>(j.count_rate[k]); };
        known["over_limit_" + label] = [k](const Job& j) { return j.sample.over_limit[k] != 0 ? 1.0 : 0.0; };
        known["not_detected_" + label] = [k](const Job& j) { return j.sample.not_detected[k] != 0 ? 1.0 : 0.0; };
        // The Poisson values follow the result code of the Poisson fit, not that of the defined
        // fit.
        known[label + "_ml_" + unit] = [k, nan](const Job& j) {
            return j.poisson.result != 0 ? nan : static_cast<double>(j.poisson.activity[k]);
        };
        known[label + "_ml_sd_" + unit] = [k, nan](const Job& j) {
            return j.poisson.result != 0 ? nan : static_cast<double>(j.poisson.sd[k]);
        };
    }
    // Entries start as empty functions, which evaluate_point takes as the sign to use the writer.
    // Entry 0, the name column, is left empty on purpose.
    std::vector<Direct> out(columns.size());
    // Two labels alike would give two columns of one name: their writers decide.
    std::map<std::string, int> seen;
    for (const auto& column : columns) ++seen[column.name];
    for (std::size_t c = 1; c < columns.size(); ++c) {
        auto it = known.find(columns[c].name);
        // Assigning by key keeps the last component of two that share a label, so for a repeated
        // column name the entry in `known` would give both columns the same component's value.
        if (it != known.end() && seen[columns[c].name] == 1) out[c] = it->second;
    }
    return out;
}

// Gathers a point's files, evaluates the sample and lays out its details row. It writes to `p`
// alone. take_point may call it a second time for the same point, so it must give a complete
// result from whatever state `p` is in.
void evaluate_point(RunState* s, RunPointJob* p) {
    assay::gather_run_point(p->point, s->read_folder, &p->job, &p->files);
    // Nothing to evaluate yet: the row and the result line stay as they were, and take_point
    // decides from this flag whether the point is handed on.
    if (!p->files.evaluated) return;
    assay::EvaluationJob& job = p->job;
    // Reset by hand, because a single-threaded run uses the same job for one point after another.
    job.dose_rate = 0.0f;
    job.result = assay::evaluate(s->evaluator, &job.sample, &job.dose_rate,
                                 s->fit == assay::FitMode::poisson ? &job.poisson : nullptr);
    for (int k = 0; k < s->method->components(); ++k)
        job.count_rate[k] = assay::count_rate(job.sample.spectrum, s->method->count_region[k]);
    // A column known here takes its value straight from the evaluation;
    // any other goes through its writer's text, which gives floats back
    // exactly with strtof and doubles with strtod. Either way the arrays
    // hold what the table holds (the tests hold them to corvane's table).
    p->row.assign(s->columns.size(), 0.0);
    std::string field;
    for (std::size_t c = 1; c < s->columns.size(); ++c) {
        if (s->direct[c]) {
            const double value = s->direct[c](job);
            // Infinities are turned into nan here, so the arrays hold no infinite value from this
            // path.
            p->row[c] = std::isfinite(value) ? value : std::numeric_limits<double>::quiet_NaN();
            continue;
        }
        // One buffer serves all columns, so the text of the column before has to go first; an
        // empty field is how a writer says that there is no value.
        field.clear();
        s->columns[c].write(job, &field);
        // Single-precision columns are parsed with strtof, as going through a double first could
        // round twice and miss the original float by one bit. Widening that float to double is
        // exact, and so is the narrowing back in evaluate_run.
        if (field.empty())
            p->row[c] = std::numeric_limits<double>::quiet_NaN();
        else if (DOUBLE_COLUMNS.count(s->columns[c].name) != 0)
            p->row[c] = std::strtod(field.c_str(), nullptr);
        else
            p->row[c] = static_cast<double>(std::strtof(field.c_str(), nullptr));
    }
    if (s->with_lines) p->result_line = assay::result_line(job, s->method->components(), true);
}

// In run-list order: chains the point to those before it whose `*` file
// could not be opened, and keeps its values and warnings.
void take_point(RunState* s, RunPointJob* p) {
    // The chain state depends on the points before, so this must see the points in run-list order.
    // A point that is handed on adds no row; the other outcomes reach the common part below the
    // switch.
    switch (tables::chain_run_point(&s->carry, &p->point, p->files.evaluated)) {
        case tables::Chained::handed_on:
            s->held.insert(s->held.end(), p->files.warnings.begin(), p->files.warnings.end());
            // Progress moves on although no row was added; otherwise the reported count would
            // stand still during a run of such points.
            s->done = p->point.star_entries;
            return;
        case tables::Chained::evaluated: break;
        case tables::Chained::read_again:
            // Read again with what the points before accumulated: their
            // warnings come anew with it.
            s->held.clear();
            // This second evaluation runs inside the write step, since the accumulated data is
            // known only once the points before have been taken.
            evaluate_point(s, p);
            if (!tables::settle_run_point(&s->carry, &p->point, p->files.evaluated)) {
                // Still without an evaluation, so the point is handed on again. Its fresh warnings
                // replace the held ones, which were cleared just before; appending the old ones
                // would report them twice.
                s->held = p->files.warnings;
                s->done = p->point.star_entries;
                return;
            }
            break;
    }
    for (const assay::Warning& w : p->files.warnings) add_warning(s, w.file, w.problem);
    const assay::EvaluationJob& job = p->job;
    if (job.result != 0) {
        // When the method makes every fit fail, a warning per entry would repeat one cause over
        // and over, so those failures are merely counted.
        if (!s->method->sound.ok)
            ++s->failed_by_method;
        else
            add_warning(s, assay::CONFIG,
                        "entry '" + job.name + "': the fit failed; its activity, sd, qfit and gain print as nan");
    }
    // True for nan alone, the one value that differs from itself. A real time of 0 with a positive
    // live time gets a message that names the cause.
    if (job.dose_rate != job.dose_rate) {
        const records::Spectrum& spectrum = job.sample.spectrum;
        if (spectrum.real_time == 0 && spectrum.live_time > 0)
            add_warning(s, assay::CONFIG,
                        "entry '" + job.name + "': real time 0 with a positive live time; the dose rate prints as nan");
        else
            add_warning(s, assay::CONFIG, "entry '" + job.name + "': the dose rate is not a number");
    }
    const std::string& name = job.name;
    // Strips one leading asterisk, so *soil is listed as soil; a name without one is kept whole,
    // and the test for empty guards the look at its first character.
    s->names.push_back(!name.empty() && name[0] == '*' ? name.substr(1) : name);
    // Turns the point's row into one more element of each column. Names and columns have to grow
    // together, because evaluate_run reads as many elements from each column as there are names.
    for (std::size_t c = 1; c < s->columns.size(); ++c) s->values[c].push_back(p->row[c]);
    if (s->with_lines) s->lines.push_back(std::move(p->result_line));
    s->done = p->point.star_entries;
}

// Drives the run as three steps over a fixed set of slots: read takes the next point of the list,
// work evaluates it, write takes its outcome. Reading advances the shared list and writing the
// shared RunState; the work step is the one that can overlap with others.
void run_points(RunState* s, assay::RunList* list, platform::Workers* workers, const std::atomic<bool>& stop) {
    const bool parallel = workers->threads() > 1;
    std::vector<std::unique_ptr<RunPointJob>> slots(platform::slots_for(*workers));
    platform::OrderedSteps steps;
    steps.read = [&](std::size_t slot) {
        if (stop.load()) return false;
        // With several threads each point gets a fresh job, freed again after the write step. With
        // one thread the slot's job is allocated once and refilled, so whatever the read and work
        // steps leave untouched carries over from the point before.
        if (parallel || !slots[slot]) slots[slot] = std::make_unique<RunPointJob>();
        return assay::read_run_point(list, &slots[slot]->point);
    };
    steps.work = [&](std::size_t slot) { evaluate_point(s, slots[slot].get()); };
    steps.write = [&](std::size_t slot) {
        take_point(s, slots[slot].get());
        if (parallel) slots[slot].reset();
        // The stop flag is looked at after the point has been taken, so a point that reached this
        // step is still recorded whole.
        return !stop.load();
    };
    platform::ordered_map(*workers, slots.size(), steps);
}

// Loads the dose calibration, the run list and the method in that order, and any of them failing
// ends the call before a thread starts. Then it runs the points with the GIL released and lastly
// builds the Python lists, which needs the GIL again.
py::dict evaluate_run(const std::string& folder, bool poisson, int threads, py::object progress, bool lines) {
    RunState s;
    s.folder = folder;
    // Reading a method file elsewhere moves the working folder for a moment:
    // the run's own reading never depends on it.
    s.read_folder = absolute(folder.empty() ? "." : folder);
    s.fit = poisson ? assay::FitMode::poisson : assay::FitMode::defined;
    s.with_lines = lines;
    {
        // Problems are collected into this vector and not printed, so that the first of them can
        // become the text of the error; an empty list falls back to a general phrase.
        std::vector<assay::Warning> problems;
        const assay::Warnings sink{assay::collect_warning, &problems};
        const std::string dose_path = in_folder(folder, assay::DOSE);
        if (!assay::read_dose_calibration(dose_path, &s.dose, &sink))
            fail(dose_path, (problems.empty() ? std::string("cannot be read") : problems[0].problem) +
                                "; nothing is evaluated");
    }
    auto list = std::make_unique<assay::RunList>();
    const std::string config = in_folder(folder, assay::CONFIG);
    switch (assay::open_run_list(config, list.get())) {
        case assay::RUN_LIST_OK: break;
        case assay::RUN_LIST_NO_METHOD: fail(config, "holds no method file name; nothing is evaluated");
        default: {
            // Asked after the failure merely to explain it. If this check finds nothing wrong, the
            // message goes without a reason in brackets.
            const scan::LoadFailure failure = scan::check_loadable(config, scan::RUN_LIST_LIMIT);
            fail(config, "cannot open the run list" +
                             (failure.status == scan::LOAD_OK ? std::string() : " (" + scan::load_failure_text(failure) + ")") +
                             "; nothing is evaluated");
        }
    }
    // Caught and raised again just to add that nothing is evaluated; the file and the problem stay
    // as load_method gave them.
    try {
        s.method = load_method(list->method_file, folder);
    } catch (const InputFailure& failure) {
        fail(failure.file, failure.problem + "; nothing is evaluated");
    }
    // A method that is not prepared stops the run here. One that is prepared but not sound goes
    // on: its fits fail, yet dose and count rates can still be given, and the reason follows in
    // one warning at the end.
    if (!s.method->prepared.ok)
        fail(in_folder(folder, list->method_file), s.method->prepared.reason + "; nothing is evaluated");
    // The copy comes first and the dose second, as copying the record overwrites its dose
    // calibration.
    s.evaluator = s.method->evaluator;
    s.evaluator.dose = s.dose;
    for (const std::string& w : s.method->warnings) s.warnings.push_back(w);
    const int n = s.method->components();
    for (int k = 0; k < n; ++k) {
        const records::Roi& first = s.method->calibration.component[k].roi_list.roi[0];
        const records::Roi& used = s.method->count_region[k];
        // Comparing both ends finds a region that was changed for counting. It is told once per
        // component before the run, because it concerns the method and not a single point.
        if (used.start != first.start || used.end != first.end)
            add_warning(&s, list->method_file,
                        "the first region of component " + std::string(s.method->labels.label[k].name) + " (" +
                            std::to_string(first.start) + " to " + std::to_string(first.end) +
                            ") reaches outside channels 0 to " + std::to_string(SPECTRUM_CHANNELS) +
                            "; its count rate uses " + std::to_string(used.start) + " to " + std::to_string(used.end));
    }
    s.columns = assay::details_columns(s.method->labels, n, s.fit);
    s.direct = direct_values(s.columns, s.method->labels, n);
    // `columns`, `direct` and `values` share one index and must have their final size before the
    // run starts, since the steps index them unchecked.
    s.values.resize(s.columns.size());
    const std::size_t total = assay::count_star_entries(*list);
    std::atomic<bool> stop{false};
    platform::Workers workers(thread_count(threads));
    if (!workers.shortfall().empty()) s.warnings.push_back(workers.shortfall());
    // The lambdas refer to locals of this function. That holds because run_released joins its
    // thread before it returns or throws.
    run_released([&](const std::atomic<bool>& halt) { run_points(&s, list.get(), &workers, halt); },
                 [&] { return s.done.load(); }, total, progress, &stop);
    // What is still held belongs to points that were handed on at the end of the list with no
    // later point to take them up, so it would otherwise go unreported.
    for (const assay::Warning& w : s.held) add_warning(&s, w.file, w.problem);
    if (s.failed_by_method > 0)
        add_warning(&s, list->method_file,
                    "the fit failed for " + std::to_string(s.failed_by_method) +
                        (s.failed_by_method == 1 ? " entry: " : " entries: ") + s.method->sound.reason + "; " +
                        (s.failed_by_method == 1 ? "its" : "their") + " activity, sd, qfit and gain print as nan");

    // `names`, `types` and `columns` run in parallel: entry c of each describes column c, and
    // every array has one element per recorded point.
    py::dict out;
    py::list names, types, columns;
    const std::size_t count = s.names.size();
    for (std::size_t c = 0; c < s.columns.size(); ++c) {
        const assay::DetailsColumn& column = s.columns[c];
        names.append(column.name);
        const std::string type = column.type;
        // The name column is taken from s.names, because its entry in s.values stays empty.
        if (c == 0) {
            types.append("str");
            columns.append(py::cast(s.names));
        } else if (type == "Integer(Boolean)") {
            types.append("bool");
            // Flags travel as 1.0 and 0.0 in the double rows and become numpy booleans here.
            py::array_t<bool> a(static_cast<py::ssize_t>(count));
            for (std::size_t i = 0; i < count; ++i) a.mutable_data()[i] = s.values[c][i] != 0.0;
            columns.append(a);
        } else if (DOUBLE_COLUMNS.count(column.name) != 0) {
            types.append("f8");
            columns.append(array_of(s.values[c].data(), count));
        } else {
            types.append("f4");
            py::array_t<float> a(static_cast<py::ssize_t>(count));
            // Loses nothing: the values of these columns were floats, or 0 and 1, before they were
            // widened to double.
            for (std::size_t i = 0; i < count; ++i) a.mutable_data()[i] = static_cast<float>(s.values[c][i]);
            columns.append(a);
        }
    }
    out["names"] = names;
    out["types"] = types;
    out["columns"] = columns;
    out["warnings"] = py::cast(s.warnings);
    out["method"] = s.method;
    out["method_file"] = list->method_file;
    if (lines) {
        out["header"] = assay::header_lines(s.method->labels, n, true);
        out["result_lines"] = py::cast(s.lines);
    }
    return out;
}

// Accepts a Spectrum or anything os.fspath understands; any other object raises TypeError there.
// The file is read with the GIL held, and just the evaluation runs without it.
std::shared_ptr<FitData> evaluate_one(py::object spectrum, const std::shared_ptr<MethodData>& method,
                                      py::object dose, bool poisson, float weight, bool model) {
    auto fit = std::make_shared<FitData>();
    if (py::isinstance<SpectrumData>(spectrum)) {
        to_sample(spectrum.cast<const SpectrumData&>(), weight, &fit->sample);
    } else {
        const std::string path = py::str(py::module_::import("os").attr("fspath")(spectrum));
        std::vector<assay::Warning> problems;
        const assay::Warnings sink{assay::collect_warning, &problems};
        bool complete = true;
        // The weight must be set after the clearing, which would wipe it out, and before the
        // sample is evaluated.
        std::memset(&fit->sample, 0, sizeof fit->sample);
        fit->sample.weightF = weight;
        if (assay::read_sample(path, &fit->sample, &sink, &complete) != 1) {
            // The reader has already failed, so this second look serves the message: it tells a
            // file that cannot be loaded, with the reason, from one that could not be opened.
            const scan::LoadFailure failure = scan::check_loadable(path, scan::SPECTRUM_FILE_LIMIT);
            fail(path, failure.status == scan::LOAD_OK ? "cannot open the spectrum file"
                                                        : scan::load_failure_text(failure));
        }
        fit->source = path;
        fit->damaged_input = !complete;
    }
    // Points into the record that the Python object owns. The `dose` argument holds a reference
    // until the function returns, so the pointer stays valid while the GIL is released.
    const assay::DoseCalibration* d = dose.is_none() ? nullptr : &dose.cast<const DoseData&>().dose;
    {
        // If the evaluation throws, leaving this block takes the GIL back before the exception is
        // turned into a Python error.
        py::gil_scoped_release release;
        evaluate_sample(method, d, poisson, model, fit.get());
    }
    return fit;
}

// Works in four phases: collect the inputs, check them all, evaluate them in parallel, then raise
// errors and warnings. Results are stored by index, so their order is that of the inputs whichever
// thread finishes first.
std::vector<std::shared_ptr<FitData>> evaluate_many(py::iterable spectra, const std::shared_ptr<MethodData>& method,
                                                    py::object dose, bool poisson, py::object weights, bool model,
                                                    int threads, py::object progress) {
    std::vector<ManyInput> inputs;
    py::object fspath = py::module_::import("os").attr("fspath");
    for (py::handle item : spectra) {
        ManyInput in;
        // Taking a shared pointer keeps the spectrum alive even when `spectra` is a generator that
        // drops its items as it goes.
        if (py::isinstance<SpectrumData>(item))
            in.spectrum = item.cast<std::shared_ptr<SpectrumData>>();
        else
            // Read on other threads, where a method file read meanwhile may move the working folder.
            in.path = absolute(py::str(fspath(item)));
        inputs.push_back(std::move(in));
    }
    if (!weights.is_none()) {
        std::vector<float> w = weights.cast<std::vector<float>>();
        // A list of another length is refused rather than cut or padded; without `weights` each
        // input keeps the weight 1.
        if (w.size() != inputs.size())
            throw py::value_error("weights has " + std::to_string(w.size()) + " values for " +
                                  std::to_string(inputs.size()) + " spectra");
        for (std::size_t i = 0; i < w.size(); ++i) inputs[i].weight = w[i];
    }
    const std::size_t count = inputs.size();
    std::vector<std::shared_ptr<FitData>> fits(count);
    // Every input is checked before anything is evaluated.
    for (std::size_t i = 0; i < count; ++i) {
        // The results are allocated here, before the threads start, so a worker merely looks up
        // its own. Spectrum objects are converted now as well, which lets their ValueError appear
        // before any fit has run.
        fits[i] = std::make_shared<FitData>();
        if (inputs[i].spectrum) {
            to_sample(*inputs[i].spectrum, inputs[i].weight, &fits[i]->sample);
            continue;
        }
        const scan::LoadFailure failure = scan::check_loadable(inputs[i].path, scan::SPECTRUM_FILE_LIMIT);
        if (failure.status != scan::LOAD_OK) fail(inputs[i].path, scan::load_failure_text(failure));
    }
    const assay::DoseCalibration* d = dose.is_none() ? nullptr : &dose.cast<const DoseData&>().dose;
    std::vector<std::vector<assay::Warning>> warnings(count);
    // One element per input, written by the one call that handles it, hence no lock. The type is
    // char because vector<bool> packs its elements into shared bytes, and threads writing
    // neighbouring ones would race.
    std::vector<char> unreadable(count, 0);
    std::atomic<std::size_t> done{0};
    std::atomic<bool> stop{false};
    auto one = [&](std::size_t i) {
        // A skipped input keeps its initial result of -1, but the caller does not get to see it:
        // the stop flag is set together with a Python error, which run_released raises.
        if (stop.load()) return;
        FitData* fit = fits[i].get();
        if (!inputs[i].spectrum) {
            const assay::Warnings sink{assay::collect_warning, &warnings[i]};
            bool complete = true;
            std::memset(&fit->sample, 0, sizeof fit->sample);
            fit->sample.weightF = inputs[i].weight;
            if (assay::read_sample(inputs[i].path, &fit->sample, &sink, &complete) != 1) {
                // Noted and not thrown, so that the other inputs go on. The input still counts as
                // done, or the progress would not reach the total.
                unreadable[i] = 1;
                ++done;
                return;
            }
            fit->source = inputs[i].path;
            fit->damaged_input = !complete;
        }
        evaluate_sample(method, d, poisson, model, fit);
        ++done;
    };
    platform::Workers workers(thread_count(threads));
    // The flag passed to the work is the same `stop` that `one` reads for itself, so the parameter
    // goes unnamed.
    run_released(
        [&](const std::atomic<bool>&) { platform::for_each_index(workers, count, one); },
        [&] { return done.load(); }, count, progress, &stop);
    // Errors and warnings are raised on the calling thread, which holds the GIL again, and in
    // input order. One unreadable input makes the whole call fail, and the finished fits are
    // dropped.
    for (std::size_t i = 0; i < count; ++i) {
        if (unreadable[i]) fail(inputs[i].path, "cannot open the spectrum file (it went away while the fits ran)");
        for (const assay::Warning& w : warnings[i]) {
            py::object category = py::module_::import("gamma_survey._native").attr("InputWarning");
            PyErr_WarnEx(category.ptr(), (w.file + ": " + w.problem).c_str(), 2);
        }
    }
    return fits;
}

}  // namespace

// Adds the result classes and the evaluating functions to the module. The classes are held by
// shared_ptr, as the C++ side holds them, so an accessor can hand out a record that outlives the
// FitResult it came from.
void register_fits(py::module_& m) {
    // ---- Fitted model ------------------------------------------------------------
    py::class_<lsq::FittedModel, std::shared_ptr<lsq::FittedModel>> model(m, "FittedModel", R"doc(
The fit laid out on the fitted channel scale (channel pairs: 512 channels,
each two channels of the spectrum), as the analysis library itself computes
it: the gain-corrected counts, the local background scaled to the sample's
live time, and each component's response times its fitted coefficient. All
in counts per fitted channel.
)doc");
    // Reorders rows from the order of the fit to that of the method's components. With
    // component_slot 0, 2 and n = 6, row 0 goes to 0 and row 1 to 2, and rows 1, 3, 4 and 5 stay
    // zero.
    auto slots = [](const lsq::FittedModel& f, const double (*rows)[SPECTRUM_CHANNELS], int n) {
        py::array_t<double> out({n, static_cast<int>(f.channel_count)});
        auto r = out.mutable_unchecked<2>();
        // A new numpy array is not cleared, so the rows that no fitted component fills have to be
        // zeroed first.
        for (int k = 0; k < n; ++k)
            for (int i = 0; i < f.channel_count; ++i) r(k, i) = 0.0;
        for (int j = 0; j < f.component_count; ++j) {
            const int slot = f.component_slot[j];
            // A slot outside the output is passed over, since the unchecked accessor would write
            // beyond the array.
            if (slot < 0 || slot >= n) continue;
            for (int i = 0; i < f.channel_count; ++i) r(slot, i) = rows[j][i];
        }
        return out;
    };
    model.def_readonly("channels", &lsq::FittedModel::channel_count, "Fitted channels (512 for channel pairs).");
    model.def_readonly("gain", &lsq::FittedModel::gain, "The gain, as the result shows it.");
    model.def_readonly("gain_factor", &lsq::FittedModel::gain_factor,
                       "The trial factor of the best fit, with which `observed` is corrected.");
    model.def_property_readonly(
        "observed", [](const lsq::FittedModel& f) { return array_of(f.observed, static_cast<std::size_t>(f.channel_count)); },
        "Gain-corrected sample counts per fitted channel (float64).");
    model.def_property_readonly(
        "background",
        [](const lsq::FittedModel& f) { return array_of(f.background, static_cast<std::size_t>(f.channel_count)); },
        "The local background scaled to the sample's live time, counts per fitted channel.");
    model.def_property_readonly(
        "components", [slots](const lsq::FittedModel& f) { return slots(f, f.component, MAX_COMPONENTS); },
        "(6, channels) float64: each component's response times its fitted coefficient, by component (rows of "
        "components the fit dropped or that do not exist are 0).");
    model.def_property_readonly(
        "responses", [slots](const lsq::FittedModel& f) { return slots(f, f.response, MAX_COMPONENTS); },
        "(6, channels) float64: counts per unit coefficient of each component (nan where its decomposition is "
        "singular).");
    model.def_property_readonly(
        "regions",
        [](const lsq::FittedModel& f) {
            py::array_t<int32_t> out({static_cast<py::ssize_t>(f.regions.count), static_cast<py::ssize_t>(2)});
            auto r = out.mutable_unchecked<2>();
            for (int i = 0; i < f.regions.count; ++i) {
                r(i, 0) = f.regions.roi[i].start;
                r(i, 1) = f.regions.roi[i].end;
            }
            return out;
        },
        "(m, 2) int32: the fitted regions, first and last fitted channel (both included).");
    model.def_property_readonly(
        "total",
        [](const lsq::FittedModel& f) {
            py::array_t<double> out(f.channel_count);
            for (int i = 0; i < f.channel_count; ++i) {
                // The rows are summed in fit order without looking at their slots, because the
                // order does not matter for which components enter the sum. Dropped components
                // have no row and so add nothing.
                double sum = f.background[i];
                for (int j = 0; j < f.component_count; ++j) sum += f.component[j][i];
                out.mutable_data()[i] = sum;
            }
            return out;
        },
        "The whole model: the background plus every component, counts per fitted channel.");

    // ---- Poisson fit ---------------------------------------------------------------
    py::class_<lsq::PoissonFit, std::shared_ptr<lsq::PoissonFit>>(m, "PoissonFit", R"doc(
The Poisson maximum-likelihood fit of the same sample, activities in the
output units of the defined fit, sd from the Fisher information.
)doc")
        .def_property_readonly("failed", [](const lsq::PoissonFit& p) { return p.result != 0; },
                               "True when it was not fitted: the defined fit failed, its gain lies at the edge of a "
                               "search pass, or the likelihood has no maximum.")
        .def_readonly("gain", &lsq::PoissonFit::gain, "The gain at which it fitted (the defined search's).")
        .def_readonly("deviance", &lsq::PoissonFit::deviance, "Poisson deviance of the fitted region channels.")
        .def_readonly("iterations", &lsq::PoissonFit::iterations, "Newton steps taken.");

    // ---- Fit result ----------------------------------------------------------------
    py::class_<FitData, std::shared_ptr<FitData>> fit(m, "FitResult", R"doc(
One sample's evaluation: activities and sd in the unit of each label
(`units`, after the unit divisor and the sample weight, as result.txt shows
them), qfit, gain, the dose rate in nGy/h, count rates in counts per
minute, the flags, and on request the fitted model and the Poisson fit.
Values a failed fit does not give are nan.
)doc");
    fit.def_property_readonly("labels", [](const FitData& f) {
        std::vector<std::string> out;
        for (int k = 0; k < f.method->components(); ++k) out.push_back(f.method->labels.label[k].name);
        return out;
    }, "Component names.");
    fit.def_property_readonly("units", [](const FitData& f) {
        std::vector<std::string> out;
        for (int k = 0; k < f.method->components(); ++k) out.push_back(f.method->labels.label[k].unit);
        return out;
    }, "Unit of each activity and sd.");
    fit.def_property_readonly("failed", &failed, "True when the fit failed.");
    fit.def_readonly("result", &FitData::result, "The analysis result code: 0, or -1 when the fit failed.");
    fit.def_property_readonly(
        "activity", [](const FitData& f) { return per_component(f, f.sample.activity, !failed(f)); },
        "Activity of each component in its unit (float32; nan after a failed fit).");
    fit.def_property_readonly(
        "sd", [](const FitData& f) { return per_component(f, f.sample.sd, !failed(f)); },
        "Standard deviation of each activity, same unit (float32).");
    fit.def_property_readonly("qfit", [](const FitData& f) { return failed(f) ? NOT_A_NUMBER : f.sample.qfit; },
                              "Fit quality: the weighted residual variance of the best gain trial (smaller is better).");
    fit.def_property_readonly("gain", [](const FitData& f) { return failed(f) ? NOT_A_NUMBER : f.sample.gain; },
                              "Stretch of the sample's channel scale that lines it up with the standards (1: none).");
    // Depends on the dose calibration alone and not on the fit's result code, so a failed fit can
    // still show a dose rate.
    fit.def_property_readonly("dose_rate", [](const FitData& f) { return f.has_dose ? f.dose_rate : NOT_A_NUMBER; },
                              "Dose rate in nGy/h (nan without a dose calibration).");
    // Passes true for `when_fitted`, as count rates are valid without a fit.
    fit.def_property_readonly(
        "count_rate", [](const FitData& f) { return per_component(f, f.count_rate, true); },
        "Counts per minute of live time in each component's first region (float32).");
    fit.def_property_readonly("live_time", [](const FitData& f) { return static_cast<double>(f.sample.spectrum.live_time); },
                              "Live time in whole seconds, as the fit uses it.");
    fit.def_property_readonly("real_time", [](const FitData& f) { return static_cast<double>(f.sample.spectrum.real_time); },
                              "Real time in whole seconds.");
    fit.def_property_readonly("weight", [](const FitData& f) { return f.sample.weightF; },
                              "The sample weight the activities were divided by.");
    fit.def_property_readonly("over_limit", [](const FitData& f) { return flags(f, f.sample.over_limit); },
                              "Per component: activity + sd above the activity limit.");
    fit.def_property_readonly("not_detected", [](const FitData& f) { return flags(f, f.sample.not_detected); },
                              "Per component: below the detection limit, below its own sd, or not fitted.");
    fit.def_property_readonly("partial_limit",
                              [](const FitData& f) { return (f.sample.limit_flags & lsq::LIMIT_PARTIAL) != 0; },
                              "Some component is over its activity limit.");
    // limit_flags is a sum of bits: 5 is 1 (partial) plus 4 (ratio), so both partial_limit and
    // summary_limit are true. The sum and the ratio check are not told apart here.
    fit.def_property_readonly(
        "summary_limit",
        [](const FitData& f) { return (f.sample.limit_flags & (lsq::LIMIT_SUM | lsq::LIMIT_RATIO)) != 0; },
        "The summary limit checks' flag.");
    fit.def_property_readonly("unknown_radiation", [](const FitData& f) { return f.sample.unknown_found != 0; },
                              "A peak that no component explains.");
    fit.def_property_readonly("gain_at_edge", [](const FitData& f) { return f.sample.gain_at_search_edge != 0; },
                              "The best gain lies at the edge of the search range.");
    fit.def_property_readonly("dead_time_over_limit",
                              [](const FitData& f) { return assay::dead_time_over_limit(f.sample.spectrum); },
                              "The dead time exceeds 85 % (the dose rate is then negative).");
    fit.def_readonly("damaged_input", &FitData::damaged_input, "The spectrum file read was short or damaged.");
    fit.def_readonly("source", &FitData::source, "The spectrum file it was read from ('' for a Spectrum).");
    fit.def_property_readonly(
        "model",
        [](const FitData& f) -> py::object {
            // The result code is tested as well as the pointer, because the model record is
            // allocated uncleared and a failed fit would expose values that were not written.
            if (!f.model || f.result != 0) return py::none();
            return py::cast(f.model);
        },
        "The FittedModel (None unless asked for, or when the fit failed).");
    fit.def_property_readonly(
        "poisson",
        [](const FitData& f) -> py::object {
            if (!f.poisson_requested) return py::none();
            // A copy, so the returned object does not depend on the FitResult; each access makes a
            // new one.
            return py::cast(std::make_shared<lsq::PoissonFit>(f.poisson));
        },
        "The PoissonFit (None unless asked for).");
    fit.def_property_readonly(
        "ml_activity",
        [](const FitData& f) -> py::object {
            // None says that the Poisson fit was not asked for, an array of nan that it was asked
            // for but gave no result.
            if (!f.poisson_requested) return py::none();
            return per_component(f, f.poisson.activity, f.poisson.result == 0);
        },
        "Poisson fit: activity of each component in its unit (float32; None unless asked for, nan when not fitted).");
    fit.def_property_readonly(
        "ml_sd",
        [](const FitData& f) -> py::object {
            if (!f.poisson_requested) return py::none();
            return per_component(f, f.poisson.sd, f.poisson.result == 0);
        },
        "Poisson fit: sd of each activity from the Fisher information, same unit.");
    fit.def("__repr__", [](const FitData& f) {
        std::string out = "<FitResult";
        // Returns early, so a failed fit does not show leftover numbers. A good one reads like
        // <FitResult K=12.34±0.46 Bq, gain 1.0020, qfit 1.05>.
        if (failed(f)) return out + " failed>";
        for (int k = 0; k < f.method->components(); ++k) {
            assay::append_format(&out, " %s=%.4g±%.2g %s", f.method->labels.label[k].name,
                                 static_cast<double>(f.sample.activity[k]), static_cast<double>(f.sample.sd[k]),
                                 f.method->labels.label[k].unit);
        }
        assay::append_format(&out, ", gain %.4f, qfit %.3g>", static_cast<double>(f.sample.gain),
                             static_cast<double>(f.sample.qfit));
        return out;
    });

    m.def("evaluate", &evaluate_one, py::arg("spectrum"), py::arg("method"), py::arg("dose") = py::none(),
          py::kw_only(), py::arg("poisson") = false, py::arg("weight") = 1.0f, py::arg("model") = true,
          R"doc(Evaluates one spectrum with a method exactly as the program evaluates a point.

spectrum: a Spectrum of 1024 channels, or the name of a spectrum file (read
    as the program reads it).
method: a Method (read_method()).
dose: a DoseCalibration for the dose rate (nan without one).
poisson: also fit by Poisson maximum likelihood (FitResult.poisson).
weight: the sample weight the activities are divided by.
model: also give the fitted model (FitResult.model), from the same evaluation.
)doc");
    // Unlike evaluate, this leaves the model out by default: at about 110 kB each, the models of
    // 1000 spectra would hold some 110 MB as long as the results live.
    m.def("evaluate_many", &evaluate_many, py::arg("spectra"), py::arg("method"), py::arg("dose") = py::none(),
          py::kw_only(), py::arg("poisson") = false, py::arg("weights") = py::none(), py::arg("model") = false,
          py::arg("threads") = 0, py::arg("progress") = py::none(),
          R"doc(Evaluates many spectra (Spectrum objects or file names) on every core.

Returns one FitResult per spectrum, in order. The GIL is released while the
fits run; progress(done, total) is called about ten times a second and at
the end. threads: 0 for every CPU this process may use.
)doc");
    // No argument has a default, so the caller has to pass all five. The result is a plain dict
    // that also carries the loaded method.
    m.def("_evaluate_run", &evaluate_run, py::arg("folder"), py::arg("poisson"), py::arg("threads"),
          py::arg("progress"), py::arg("lines"));
    m.def(
        "_time_native_fit",
        [](const SpectrumData& spectrum, const std::shared_ptr<MethodData>& method, int repeats, bool model) {
            // The C++ call alone, for the benchmark's comparison.
            auto sample = std::make_unique<records::AssaySample>();
            to_sample(spectrum, 1.0f, sample.get());
            const assay::DoseCalibration dose{};
            if (!method->prepared.ok) fail(method->path, method->prepared.reason);
            // The evaluation writes into its sample, so each repeat starts from a fresh copy of
            // the converted one. The model record is allocated once and reused; these allocations
            // lie outside the timed part.
            auto work = std::make_unique<records::AssaySample>();
            auto fitted = std::make_unique<lsq::FittedModel>();
            assay::SampleEvaluator evaluator = method->evaluator;
            evaluator.dose = dose;
            float dose_rate = 0.0f, rate = 0.0f;
            // Released until the lambda returns, so nothing below may touch a Python object.
            py::gil_scoped_release release;
            const auto start = std::chrono::steady_clock::now();
            for (int r = 0; r < repeats; ++r) {
                *work = *sample;
                assay::evaluate(evaluator, work.get(), &dose_rate, nullptr, model ? fitted.get() : nullptr);
                // The same count-rate work as in evaluate_sample, so that the timing covers it
                // too. Summing into `rate` gives the results a use, which keeps the calls from
                // being dropped as idle.
                for (int k = 0; k < method->components(); ++k)
                    rate += assay::count_rate(work->spectrum, method->count_region[k]);
            }
            const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            (void)rate;
            // The mean time in seconds of one repeat, the copying of the sample included.
            // `repeats` has to be positive, as it is the divisor.
            return seconds / repeats;
        },
        py::arg("spectrum"), py::arg("method"), py::arg("repeats"), py::arg("model") = false);
}

}  // namespace python
