// The run of the assay processor: dose calibration, run list, method file,
// then every point of the run list evaluated and written (see pipeline.cpp),
// into RESULT and the console and, when asked for, the details table.
//
// Every input is read and checked before any output is touched, and every
// output is written beside its final name and renamed into place only when
// complete. The backgrounds are prepared once after the method file is read,
// so every evaluation only reads the calibration and they are independent.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>

#include "assay/run_steps.h"
#include "lsq/lsq.h"
#include "platform/workers.h"
#include "tables/fixed_text.h"

namespace assay {

namespace {

constexpr const char* VERSION = "1.3";
constexpr float SECONDS_PER_MINUTE = 60.0f;  // count rates are per minute

// -j, else CORVANE_THREADS, else the usable CPUs; never more than those.
unsigned thread_count(int requested, const Warnings* warnings) {
    if (requested > 0) return platform::thread_count(static_cast<unsigned>(requested));
    const char* text = std::getenv("CORVANE_THREADS");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 1) return platform::thread_count(static_cast<unsigned long long>(value));
        warn(warnings, "CORVANE_THREADS", "'" + std::string(text) + "' is not a positive whole number; it is ignored");
    }
    return platform::thread_count(0);
}

void print_banner() {
    std::printf("corvane ver. DR%s WIN32\n", VERSION);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::printf("Time NOW: %d-%02d-%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
}

// Reads the method file into the context and prints its trace; its echo
// into *echo. False, with one warning, when the method file cannot be read.
bool read_method(const std::string& method, RunContext* context, std::string* echo, const Warnings* warnings,
                 bool* complete, int* unopened) {
    std::string console;
    bool opened = false;
    // The method file is read whole before the echo is created, so that a
    // method file named like the echo is still read.
    read_calibration_text(method, &context->calibration, &context->labels, context->unit_divisor,
                          &context->local_background, &console, echo, warnings, &opened, complete,
                          unopened);
    std::fwrite(console.data(), 1, console.size(), stdout);
    if (!opened) warn(warnings, method, "cannot open the method file; nothing is evaluated");
    return opened;
}

// The first regions as the count rates use them, with a warning for each
// that reaches outside the spectrum.
void prepare_count_regions(const std::string& method, RunContext* context, const Warnings* warnings) {
    for (int k = 0; k < context->component_count; ++k) {
        const Roi& first = context->calibration.component[k].roi_list.roi[0];
        context->region[k] = count_rate_region(first);
        if (context->region[k].start == first.start && context->region[k].end == first.end) continue;
        std::string problem;
        append_format(&problem,
                      "the first region of component %s (%d to %d) reaches outside channels 0 to %d; its count rate "
                      "uses %d to %d",
                      context->labels.label[k].name, first.start, first.end, SPECTRUM_CHANNELS,
                      context->region[k].start, context->region[k].end);
        warn(warnings, method, problem);
    }
}

bool write_text(OutputFile* output, const std::string& text) { return write_output(output, text.data(), text.size()); }

bool missing(const char* path) {
    struct stat status {};
    return lstat(path, &status) != 0 && errno == ENOENT;
}

// The reason of a failed write, from the errno it left (a full disk, say).
std::string write_failure(int error) { return std::strerror(error != 0 ? error : EIO); }

}  // namespace

// "%f%f%f%f%d": fewer than five values is an error.
bool read_dose_calibration(const std::string& path, DoseCalibration* dose, const Warnings* warnings) {
    scan::TextInput text;
    if (!scan::load_text_file(path, &text, scan::DOSE_FILE_LIMIT)) {
        warn(warnings, path, "cannot open the dose-rate calibration");
        return false;
    }
    if (!(scan::read_float(&text, &dose->dose_factor) && scan::read_float(&text, &dose->dead_time_cubic) &&
          scan::read_float(&text, &dose->dead_time_quadratic) && scan::read_float(&text, &dose->dead_time_linear) &&
          scan::read_int32(&text, &dose->dose_table))) {
        warn(warnings, path, "holds fewer than five values (four reals and the table number)");
        return false;
    }
    return true;
}

Roi count_rate_region(const Roi& first) {
    auto clamp = [](int32_t v) { return v < 0 ? 0 : (v > SPECTRUM_CHANNELS ? SPECTRUM_CHANNELS : v); };
    return Roi{clamp(first.start), clamp(first.end)};
}

float count_rate(const Spectrum& spectrum, const Roi& region) {
    const float live = static_cast<float>(spectrum.live_time);
    float sum = 0.0f;
    for (int32_t i = region.start; i < region.end; ++i) sum += static_cast<float>(spectrum.channel[i]);
    return sum / live * SECONDS_PER_MINUTE;
}

std::string header_lines(const LabelTable& labels, int component_count, bool with_position) {
    std::string out = "Name\t";
    for (int k = 0; k < component_count; ++k) append_format(&out, "%s\t", labels.label[k].name);
    for (int k = 0; k < component_count; ++k)
        append_format(&out, "sd%s[%s]\t", labels.label[k].name, labels.label[k].unit);
    if (with_position)
        append_format(&out, "%s\t%s\t%s\t%s\t%s\t%s\t%s\t", "qfit", "gain", "longitude", "latitude", "altitude",
                      "weightF", " DRate");
    else
        append_format(&out, "%s\t%s\t%s\t%s\t", "qfit", "gain", "weightF", " DRate");
    for (int k = 0; k < component_count; ++k) append_format(&out, "%s[cpm]\t", labels.label[k].name);
    out += "\n";
    out += "\n\n";
    return out;
}

std::string result_line(const EvaluationJob& job, int component_count, bool with_position) {
    const AssaySample& s = job.sample;
    const bool failed = job.result != 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::string out = job.name;
    out += '\t';
    // Each field as "%W.Pf\t" prints it (floats widened to double, as
    // printf takes them).
    auto field = [&out](double value, int width, int precision) {
        tables::append_fixed(&out, value, width, precision);
        out += '\t';
    };
    for (int k = 0; k < component_count; ++k) field(failed ? nan : s.activity[k], 7, 2);
    for (int k = 0; k < component_count; ++k) field(failed ? nan : s.sd[k], 7, 2);
    const float qfit = failed ? nan : s.qfit;
    const float gain = failed ? nan : s.gain;
    field(qfit, 7, 2);
    field(gain, 7, 4);
    if (with_position) {
        field(job.longitude, 10, 7);
        field(job.latitude, 10, 7);
        field(job.altitude, 10, 7);
    }
    field(s.weightF, 7, 3);
    field(job.dose_rate, 4, 2);
    for (int k = 0; k < component_count; ++k) field(job.count_rate[k], 4, 1);
    out += '\n';
    return out;
}

namespace {

// What the steps of a run hand on to each other.
struct RunInputs {
    std::unique_ptr<RunContext> context = std::make_unique<RunContext>();  // zero-filled
    std::unique_ptr<RunList> list = std::make_unique<RunList>();
    std::string echo;  // of the method file
    EnergyScale energy_scale;
    bool method_complete = false;
    int method_unopened = 0;
};

// The run's outputs while they are written aside.
struct RunOutputs {
    OutputFile result, details, details_types;
    OutputFile smooth;  // the decomposition beside the details table (RunOptions::smooth)
};

// Reads dose.txt, the run list, the energy scale when it is asked for and
// the method file, with every check that stops a run before any output is
// touched. 0, or EXIT_ERROR with its warning.
int read_inputs(const RunOptions& options, RunInputs* in) {
    const Warnings* warnings = &options.warnings;
    // A folder with neither input is not a run folder at all: the line says
    // where to run instead.
    if (missing(DOSE) && missing(CONFIG)) {
        warn(warnings, DOSE,
             "cannot open the dose-rate calibration (No such file or directory); this folder holds no run (no "
             "dose.txt, no config.txt): run corvane in the run folder, or name it with -C DIR");
        return EXIT_ERROR;
    }
    RunContext* context = in->context.get();
    if (!read_dose_calibration(DOSE, &context->dose, warnings)) return EXIT_ERROR;
    std::printf("Dose Rate calibration OK\n");

    switch (open_run_list(CONFIG, in->list.get())) {
        case RUN_LIST_OK: break;
        case RUN_LIST_NO_METHOD:
            std::printf("Wrong method file name/n");
            warn(warnings, CONFIG, "holds no method file name; nothing is evaluated");
            return EXIT_ERROR;
        default:
            // The convertor writes the run list: missing, it has not run here yet.
            {
                // The cause as every reader of the run list names it.
                const scan::LoadFailure failure = scan::check_loadable(CONFIG, scan::RUN_LIST_LIMIT);
                const std::string cause =
                    failure.status == scan::LOAD_OK ? std::string() : " (" + scan::load_failure_text(failure) + ")";
                warn(warnings, CONFIG,
                     "cannot open the run list" + cause + "; nothing is evaluated" +
                         (missing(CONFIG) ? ": run Tesmoconvertor_v2 first, which writes it" : ""));
            }
            return EXIT_ERROR;
    }
    const std::string& method = in->list->method_file;
    std::printf("Reads Method %s\n", method.c_str());
    // The energy column needs the scale beside the method, checked before
    // any output is touched.
    if (options.energy_column && !options.details_path.empty()) {
        std::string problem;
        if (!read_energy_scale(method, &in->energy_scale, &problem)) {
            warn(warnings, problem.empty() ? energy_scale_path(method) : problem.substr(0, problem.find(": ")),
                 (problem.empty() ? std::string("is missing") : problem.substr(problem.find(": ") + 2)) +
                     "; --energy-column needs the energy scale beside the method file (method-build writes it)");
            return EXIT_ERROR;
        }
    }
    if (!read_method(method, context, &in->echo, warnings, &in->method_complete, &in->method_unopened))
        return EXIT_ERROR;
    const std::string refusal = method_refusal(context->calibration, context->labels, in->method_complete);
    if (!refusal.empty()) {
        warn(warnings, method, refusal + "; nothing is evaluated and no output is written: name a method file "
                                         "that fits in the run list's first word");
        return EXIT_ERROR;
    }
    return 0;
}

// The evaluator that every evaluation shares and what the writer checks:
// the method's fault, whether it fits the detector, the details table's
// columns. 0, or EXIT_ERROR with its warning.
int prepare_run(const RunOptions& options, RunInputs* in, PointWriter* writer) {
    const Warnings* warnings = &options.warnings;
    RunContext* context = in->context.get();
    const std::string& method = in->list->method_file;
    const int n = context->calibration.component_count;
    context->component_count = n;
    context->stand_in = options.stand_in;
    context->fit = options.fit;
    context->gain = options.fit == FitMode::poisson ? options.gain : GainMode::search;
    context->pool_route = context->gain != GainMode::search && !options.details_path.empty() &&
                          options.stand_in == nullptr;
    // Once here, so that no evaluation changes what they all share.
    const records::Status prepared = make_sample_evaluator(&context->calibration, &context->local_background,
                                                           context->unit_divisor, context->dose, &context->evaluator);
    if (!prepared.ok && options.stand_in == nullptr) {
        warn(warnings, method, prepared.reason + "; nothing is evaluated");
        return EXIT_ERROR;
    }
    prepare_count_regions(method, context, warnings);

    writer->context = context;
    writer->options = &options;
    writer->method_file = method;
    const records::Status method_check =
        lsq::check_method(context->calibration, context->evaluator.options, &context->labels);
    writer->method_fault = method_check.ok ? 0 : 1;
    writer->method_fault_text = method_check.reason;
    // Whether the method fits the detector is judged on the run's own fit,
    // and only for a whole method: a spectrum it names and lacks is named
    // already, and no fit can be judged against standards it does not have.
    if (options.stand_in == nullptr && method_check.ok && in->method_complete && in->method_unopened == 0)
        writer->misfit_ratio = misfit_threshold(&context->calibration, &context->local_background,
                                                context->unit_divisor, method);

    // The details table's columns are checked before any output is touched:
    // two of one name would be read as one (the second component's values
    // taken for the first's) by every reader of the table.
    if (!options.details_path.empty()) {
        writer->columns = details_columns(context->labels, n, options.fit, context->gain);
        writer->track_from = details_columns(context->labels, n, FitMode::defined).size();
        // The energy scale's column stands after the defined fit's, before the
        // Poisson fit's (which a tracked gain writes at the end of the run).
        if (options.energy_column) {
            writer->columns.insert(writer->columns.begin() + static_cast<std::ptrdiff_t>(writer->track_from),
                                   energy_scale_column(in->energy_scale));
            ++writer->track_from;
        }
        // The smoothed fit's columns end the table (held with the Poisson
        // columns when the gain is tracked).
        if (options.smooth) {
            writer->smooth_from = writer->columns.size();
            const std::vector<DetailsColumn> smooth = smooth_columns(context->labels, n);
            writer->columns.insert(writer->columns.end(), smooth.begin(), smooth.end());
        }
        if (const std::string clash = details_column_clash(writer->columns, context->labels, n); !clash.empty()) {
            warn(warnings, options.details_path, clash + "; nothing is written");
            return EXIT_ERROR;
        }
    }
    return 0;
}

// Removes what killed runs left aside, opens every output aside, puts the
// complete echo in place and writes the headers. 0, or EXIT_ERROR with its
// warning.
int open_outputs(const RunOptions& options, RunInputs* in, PointWriter* writer, RunOutputs* out) {
    const Warnings* warnings = &options.warnings;
    RunContext* context = in->context.get();
    const int n = context->component_count;
    {
        std::vector<std::string> outputs = {RESULT, METHOD};
        if (!options.details_path.empty()) {
            outputs.push_back(options.details_path);
            outputs.push_back(options.details_path + "t");
            if (options.smooth) outputs.push_back(smooth_sidecar_path(options.details_path));
        }
        for (const std::string& output : outputs)
            for (const std::string& stale : remove_stale_aside(output))
                warn(warnings, stale, "left by an interrupted run; removed");
    }
    std::string error;
    if (!open_output(RESULT, &out->result, &error)) {
        warn(warnings, RESULT, "cannot create the result file: " + error);
        return EXIT_ERROR;
    }
    writer->result = &out->result;
    if (!options.details_path.empty()) {
        const std::string types_path = options.details_path + "t";
        if (!open_output(options.details_path, &out->details, &error)) {
            warn(warnings, options.details_path, "cannot create the details table: " + error);
            return EXIT_ERROR;
        }
        if (!open_output(types_path, &out->details_types, &error)) {
            warn(warnings, types_path, "cannot create the type line of the details table: " + error);
            return EXIT_ERROR;
        }
        if (options.smooth && context->smooth) {
            const std::string smooth_path = smooth_sidecar_path(options.details_path);
            if (!open_output(smooth_path, &out->smooth, &error)) {
                warn(warnings, smooth_path, "cannot create the decomposition beside the details table: " + error);
                return EXIT_ERROR;
            }
            if (!write_text(&out->smooth, smooth_sidecar_text(*context->smooth)) && !writer->write_failed) {
                writer->write_failed = true;
                writer->write_errno = errno;
            }
        }
        writer->details = &out->details;
        context->columns = &writer->columns;
        if (!write_text(&out->details, details_header(writer->columns)) ||
            !write_text(&out->details_types, details_types(writer->columns))) {
            writer->write_failed = true;
            writer->write_errno = errno;
        }
    }
    // The echo is complete already: it goes into place once every output
    // could be created.
    {
        OutputFile output;
        bool opened = open_output(METHOD, &output, &error);
        if (opened && !write_text(&output, in->echo)) {
            error = write_failure(errno);
            opened = false;
        }
        if (!opened || !commit_output(&output, &error)) {
            warn(warnings, METHOD, "cannot write the echo of the method file: " + error);
            return EXIT_ERROR;
        }
    }
    const std::string console_header = header_lines(context->labels, n, false);
    std::fwrite(console_header.data(), 1, console_header.size(), stdout);
    if (!write_text(&out->result, header_lines(context->labels, n, true)) && !writer->write_failed) {
        writer->write_failed = true;
        writer->write_errno = errno;
    }
    return 0;
}

// Puts the written outputs in place: the details table first, result.txt
// last. EXIT_DONE, or EXIT_ERROR with its warning.
int commit_outputs(const RunOptions& options, PointWriter* writer, RunOutputs* out) {
    const Warnings* warnings = &options.warnings;
    std::string error;
    if (writer->write_failed) error = write_failure(writer->write_errno);
    if (!options.details_path.empty()) {
        if (writer->write_failed || !commit_output(&out->details_types, &error) ||
            (!out->smooth.aside.path.empty() && !commit_output(&out->smooth, &error)) || !commit_output(&out->details, &error)) {
            warn(warnings, options.details_path, "cannot write the details table: " + error);
            return EXIT_ERROR;
        }
    }
    if (writer->write_failed || !commit_output(&out->result, &error)) {
        warn(warnings, RESULT, "cannot write the result file: " + error);
        return EXIT_ERROR;
    }
    return EXIT_DONE;
}

}  // namespace

int run_assay(const RunOptions& options) {
    const Warnings* warnings = &options.warnings;
    InterruptCleanup cleanup;  // outputs written aside go with an interrupted run
    print_banner();

    RunInputs in;
    if (const int status = read_inputs(options, &in); status != 0) return status;
    PointWriter writer;
    if (const int status = prepare_run(options, &in, &writer); status != 0) return status;
    // The smoothed fit needs the whole run's components before the first point.
    if (options.smooth && !options.details_path.empty() && options.stand_in == nullptr) {
        const records::Status first = smooth_first_pass(options, in.context.get());
        if (!first.ok) {
            warn(warnings, CONFIG, first.reason + "; --smooth cannot reduce the noise of this run; nothing is written");
            return EXIT_ERROR;
        }
    }
    RunOutputs out;
    if (const int status = open_outputs(options, &in, &writer, &out); status != 0) return status;

    if (options.progress) writer.total = count_star_entries(*in.list);
    {
        // Fewer threads than asked when the system starts no more: said once.
        platform::Workers workers(thread_count(options.threads, warnings));
        if (const std::string shortfall = workers.shortfall(); !shortfall.empty()) warn(warnings, "threads", shortfall);
        run_points(in.list.get(), in.context.get(), &writer, &workers);
    }
    if (in.context->gain == GainMode::track && writer.details != nullptr)
        finish_tracked_rows(&writer);
    else if (in.context->smooth && writer.details != nullptr)
        finish_smoothed_rows(&writer);
    finish_writing(&writer);
    return commit_outputs(options, &writer, &out);
}

}  // namespace assay
