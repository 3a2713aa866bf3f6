// The run of the assay processor: dose calibration, run list, method file,
// accumulation of the entries' spectra, evaluation at every `*` entry and the
// result lines on the console and in RESULT.
//
// Evaluations are independent of one another once the first has run (it
// gives empty backgrounds a live time of 1; after it the calibration is only
// read), so they run in parallel, and their lines are written in run-list
// order: the output is the same for any number of threads.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "assay/assay.h"

namespace assay {

namespace {

// Evaluations are gathered into batches of this many; one batch is being
// evaluated while the next fills, each holding one sample copy per entry.
constexpr std::size_t BATCH_SIZE = 4096;
constexpr int MAX_THREADS = 256;

// Everything the evaluations share. Read-only once the first evaluation of
// the run has returned.
struct RunContext {
    Calibration calibration;
    LabelTable labels;
    float unit_divisor[MAX_COMPONENTS];
    Spectrum local_background;
    DoseCalibration dose;
    lsq::Roi region[MAX_COMPONENTS];  // first regions, clamped, for the count rates
    int component_count;
};

int thread_count(int requested) {
    if (requested > 0) return requested < MAX_THREADS ? requested : MAX_THREADS;
    const char* text = std::getenv("CORVANE_THREADS");
    if (text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 1) return value < MAX_THREADS ? static_cast<int>(value) : MAX_THREADS;
        std::fprintf(stderr, "corvane: CORVANE_THREADS: '%s' is not a positive whole number; it is ignored\n",
                     text);
    }
    const unsigned cores = std::thread::hardware_concurrency();
    if (cores == 0) return 1;
    return cores < MAX_THREADS ? static_cast<int>(cores) : MAX_THREADS;
}

void evaluate_job(EvaluationJob* job, RunContext* context, Evaluator evaluate) {
    job->dose_rate = 0.0f;
    job->result = evaluate(&job->sample, &context->calibration, &context->local_background, context->unit_divisor,
                           &context->dose, &job->dose_rate);
    for (int k = 0; k < context->component_count; ++k)
        job->count_rate[k] = count_rate(job->sample.spectrum, context->region[k]);
}

struct Outputs {
    std::FILE* result;
    std::string console_text;
    std::string file_text;
};

// Writes the lines of evaluated jobs in run-list order, with a warning for
// each failed fit and each dose rate left not-a-number.
void write_lines(const std::vector<EvaluationJob>& jobs, int n, Outputs* out) {
    out->console_text.clear();
    out->file_text.clear();
    for (const EvaluationJob& job : jobs) {
        if (job.result != 0)
            std::fprintf(stderr,
                         "corvane: %s: entry '%s': the fit failed; its activity, sd, qfit and gain print as nan\n",
                         CONFIG, job.name.c_str());
        if (job.dose_rate != job.dose_rate) {
            const Spectrum& s = job.sample.spectrum;
            if (s.real_time == 0 && s.live_time > 0)
                std::fprintf(stderr,
                             "corvane: %s: entry '%s': real time 0 with a positive live time; "
                             "the dose rate prints as nan\n",
                             CONFIG, job.name.c_str());
            else
                std::fprintf(stderr, "corvane: %s: entry '%s': the dose rate is not a number\n", CONFIG,
                             job.name.c_str());
        }
        out->console_text += result_line(job, n, false);
        out->file_text += result_line(job, n, true);
    }
    std::fwrite(out->console_text.data(), 1, out->console_text.size(), stdout);
    std::fwrite(out->file_text.data(), 1, out->file_text.size(), out->result);
}

// The evaluations of the run, in batches: while the workers evaluate one
// batch, the run list's reading fills the next. The workers touch only
// `running`; the reading touches only `filling`.
struct Evaluations {
    RunContext* context = nullptr;
    Evaluator evaluate = nullptr;
    int threads = 1;
    Outputs* out = nullptr;
    bool first_done = false;
    std::vector<EvaluationJob> filling;
    std::vector<EvaluationJob> running;
    std::vector<std::thread> pool;
    std::atomic<std::size_t> next{0};
};

// Evaluates jobs of the running batch until none is left.
void work(Evaluations* e) {
    for (;;) {
        const std::size_t i = e->next.fetch_add(1);
        if (i >= e->running.size()) return;
        evaluate_job(&e->running[i], e->context, e->evaluate);
    }
}

void wait_for_workers(Evaluations* e) {
    for (std::thread& thread : e->pool) thread.join();
    e->pool.clear();
}

// Writes the finished batch, then starts evaluating the filled one; with
// `help` this thread works on it too, else it goes back to reading.
void hand_over(Evaluations* e, bool help) {
    wait_for_workers(e);
    write_lines(e->running, e->context->component_count, e->out);
    e->running.clear();
    std::swap(e->filling, e->running);
    std::size_t first = 0;
    if (!e->first_done && !e->running.empty()) {
        // The first evaluation may still change the calibration: alone.
        evaluate_job(&e->running[0], e->context, e->evaluate);
        e->first_done = true;
        first = 1;
    }
    e->next = first;
    if (e->threads <= 1 || e->running.size() - first < 2) {
        work(e);
        return;
    }
    const int workers = help ? e->threads - 1 : e->threads;
    try {
        for (int i = 0; i < workers; ++i) e->pool.emplace_back([e]() { work(e); });
    } catch (const std::system_error&) {
        // Fewer threads than asked for: the ones started share the work.
    }
    if (help || e->pool.empty()) work(e);
}

// A new job at the end of the run list's order; a full batch is handed over.
EvaluationJob* add_job(Evaluations* e) {
    if (e->filling.size() >= BATCH_SIZE) hand_over(e, false);
    e->filling.emplace_back();
    return &e->filling.back();
}

// Evaluates what is left, with this thread helping, and writes every line.
void finish_evaluations(Evaluations* e) {
    hand_over(e, true);
    wait_for_workers(e);
    write_lines(e->running, e->context->component_count, e->out);
    e->running.clear();
}

void add_spectrum(Spectrum* into, const Spectrum& from) {
    into->live_time += from.live_time;
    into->real_time += from.real_time;
    add_channels(into->channel, from.channel, SPECTRUM_CHANNELS);
}

// "%f%f%f%f%d": fewer than five values is an error.
bool read_dose_calibration(DoseCalibration* dose) {
    scan::TextInput text;
    if (!scan::load_text_file(DOSE, &text)) {
        std::fprintf(stderr, "corvane: %s: cannot open the dose-rate calibration\n", DOSE);
        return false;
    }
    if (!(scan::read_float(&text, &dose->dose_factor) && scan::read_float(&text, &dose->dead_time_cubic) &&
          scan::read_float(&text, &dose->dead_time_quadratic) && scan::read_float(&text, &dose->dead_time_linear) &&
          scan::read_int32(&text, &dose->dose_table))) {
        std::fprintf(stderr, "corvane: %s: holds fewer than five values (four reals and the table number)\n", DOSE);
        return false;
    }
    return true;
}

}  // namespace

lsq::Roi count_rate_region(const lsq::Roi& first) {
    auto clamp = [](int32_t v) { return v < 0 ? 0 : (v > SPECTRUM_CHANNELS ? SPECTRUM_CHANNELS : v); };
    return lsq::Roi{clamp(first.start), clamp(first.end)};
}

float count_rate(const Spectrum& spectrum, const lsq::Roi& region) {
    const float live = static_cast<float>(spectrum.live_time);
    float sum = 0.0f;
    for (int32_t i = region.start; i < region.end; ++i) sum += static_cast<float>(spectrum.channel[i]);
    return sum / live * 60.0f;
}

// The columns must stay in step with result_line, which takes the same two parameters. With three
// components there are 14 columns, or 17 with the position, whose three columns stand between gain
// and weightF.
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
    // Two empty lines set the header apart from the first result.
    out += "\n\n";
    return out;
}

// A failed evaluation keeps its line, so no point disappears from the results: activities,
// deviations, qfit and gain print as NaN, while position, weight factor, dose rate and count rates
// are printed from the job as usual.
std::string result_line(const EvaluationJob& job, int component_count, bool with_position) {
    const AssaySample& s = job.sample;
    const bool failed = job.result != 0;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    std::string out = job.name;
    out += '\t';
    for (int k = 0; k < component_count; ++k) append_format(&out, "%7.2f\t", failed ? nan : s.activity[k]);
    for (int k = 0; k < component_count; ++k) append_format(&out, "%7.2f\t", failed ? nan : s.sd[k]);
    const float qfit = failed ? nan : s.qfit;
    const float gain = failed ? nan : s.gain;
    if (with_position)
        append_format(&out, "%7.2f\t%7.4f\t%10.7f\t%10.7f\t%10.7f\t%7.3f\t", qfit, gain, job.longitude, job.latitude,
                      job.altitude, s.weightF);
    else
        append_format(&out, "%7.2f\t%7.4f\t%7.3f\t", qfit, gain, s.weightF);
    append_format(&out, "%4.2f\t", job.dose_rate);
    for (int k = 0; k < component_count; ++k) append_format(&out, "%4.1f\t", job.count_rate[k]);
    out += '\n';
    return out;
}

int run_assay(const RunOptions& options) {
    std::printf("corvane ver. DR%s WIN32\n", "1.3");
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    std::printf("Time NOW: %d-%02d-%02d %02d:%02d:%02d\n", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);

    auto context = std::make_unique<RunContext>();  // zero-filled
    if (!read_dose_calibration(&context->dose)) return 2;
    std::printf("Dose Rate calibration OK\n");

    scan::TextInput config;
    if (!scan::load_text_file(CONFIG, &config)) {
        std::fprintf(stderr, "corvane: %s: cannot open the run list; nothing is evaluated\n", CONFIG);
        return 0;
    }
    std::string method;
    if (!scan::read_word(&config, &method)) {
        std::printf("Wrong method file name/n");
        return 0;
    }
    std::printf("Reads Method %s\n", method.c_str());
    read_calibration(method, &context->calibration, &context->labels, context->unit_divisor,
                     &context->local_background);
    const int n = context->calibration.component_count;
    context->component_count = n;
    for (int k = 0; k < n; ++k) {
        // The count rates never read outside the spectrum.
        const lsq::Roi& first = context->calibration.component[k].roi_list.roi[0];
        context->region[k] = count_rate_region(first);
        if (context->region[k].start != first.start || context->region[k].end != first.end)
            std::fprintf(stderr,
                         "corvane: %s: the first region of component %s (%d to %d) reaches outside channels 0 to "
                         "%d; its count rate uses %d to %d\n",
                         method.c_str(), context->labels.label[k].name, first.start, first.end, SPECTRUM_CHANNELS,
                         context->region[k].start, context->region[k].end);
    }

    Outputs out{};
    out.result = std::fopen(RESULT, "wb");
    if (out.result == nullptr) {
        std::fprintf(stderr, "corvane: %s: cannot create the result file\n", RESULT);
        return 2;
    }
    const std::string console_header = header_lines(context->labels, n, false);
    const std::string file_header = header_lines(context->labels, n, true);
    std::fwrite(console_header.data(), 1, console_header.size(), stdout);
    std::fwrite(file_header.data(), 1, file_header.size(), out.result);

    const int threads = thread_count(options.threads);
    auto sample = std::make_unique<AssaySample>();   // the accumulating sample
    auto scratch = std::make_unique<AssaySample>();  // one entry's spectrum before it is added
    sample->weightF = 1.0f;
    // The position is 0, 0, 0 until an entry carries numbers.
    double longitude = 0.0, latitude = 0.0, altitude = 0.0;
    Evaluations evaluations;
    evaluations.context = context.get();
    evaluations.evaluate = options.evaluate;
    evaluations.threads = threads;
    evaluations.out = &out;
    evaluations.filling.reserve(BATCH_SIZE);
    evaluations.running.reserve(BATCH_SIZE);

    std::string word;
    while (scan::read_word(&config, &word)) {
        // Up to three numbers, each a whole decimal word; the first word that
        // is not one is the next entry's name.
        double value = 0.0;
        if (scan::read_decimal_word(&config, &value)) {
            longitude = value;
            if (scan::read_decimal_word(&config, &value)) {
                latitude = value;
                if (scan::read_decimal_word(&config, &value)) altitude = value;
            }
        }
        switch (word[0]) {
            case '^': {
                scan::TextInput rest = scan::text_input(word.substr(1));
                float weight = 0.0f;
                if (scan::read_float(&rest, &weight))
                    sample->weightF = weight;
                else
                    std::fprintf(stderr, "corvane: %s: entry '%s': no number after '^'; weightF stays %g\n", CONFIG,
                                 word.c_str(), static_cast<double>(sample->weightF));
                break;
            }
            case '+':
            case '*': {
                const std::string path = word.substr(1);
                if (!read_sample(path, scratch.get())) {
                    std::fprintf(stderr, "corvane: %s: cannot open the spectrum file of entry '%s'; entry skipped\n",
                                 path.c_str(), word.c_str());
                    break;
                }
                add_spectrum(&sample->spectrum, scratch->spectrum);
                if (word[0] == '+') break;
                EvaluationJob& job = *add_job(&evaluations);
                job.name = word;
                job.longitude = longitude;
                job.latitude = latitude;
                job.altitude = altitude;
                // The accumulating sample's result block is never written (the
                // evaluation works on this copy), so every evaluation starts
                // from the same fresh block whatever ran before it.
                job.sample = *sample;
                job.dose_rate = 0.0f;
                std::memset(job.count_rate, 0, sizeof job.count_rate);
                job.result = 0;
                std::memset(&sample->spectrum, 0, sizeof sample->spectrum);
                break;
            }
            default:
                if (!read_sample(word, sample.get()))
                    std::fprintf(stderr,
                                 "corvane: %s: cannot open the spectrum file of entry '%s'; the accumulated spectrum "
                                 "stays as it was\n",
                                 word.c_str(), word.c_str());
                break;
        }
    }
    finish_evaluations(&evaluations);

    const bool write_failed = std::ferror(out.result) != 0;
    if (std::fclose(out.result) != 0 || write_failed) {
        std::fprintf(stderr, "corvane: %s: cannot write the result file\n", RESULT);
        return 2;
    }
    return 0;
}

}  // namespace assay
