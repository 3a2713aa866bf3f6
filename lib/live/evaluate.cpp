// Evaluating a live point as corvane evaluates its sum file: the sum's text
// as the convertor writes it, scanned as corvane reads a spectrum file, the
// position as the run list carries it, then the run's own evaluation.
#include <cmath>
#include <cstring>
#include <memory>

#include "assay/assay.h"
#include "convertor/convertor.h"
#include "live/live.h"
#include "lsq/lsq.h"
#include "scan/scan.h"
#include "spectrum_text/spectrum_text.h"
#include "tables/conv_config.h"
#include "tables/text.h"

namespace live {

// Turns a run folder's settings into a reusable evaluation state, then evaluates one survey point
// at a time with it. open_evaluation fills this struct once: settings first, since they name the
// method, then dose and method, then the evaluator built from them. evaluate_point needs that
// finished state; it sums the point's neighbourhood, passes the sum through text and back, and
// copies the fit's results into PointValues. Calls share this state, but each makes its own job
// and buffers. calibration must stay the first member, because open_evaluation clears it through
// the struct's address.
struct Evaluation {
    records::Calibration calibration;
    records::LabelTable labels;
    float unit_divisor[records::MAX_COMPONENTS];
    records::Spectrum local_background;
    assay::DoseCalibration dose;
    records::Roi region[records::MAX_COMPONENTS];
    int component_count = 0;
    assay::SampleEvaluator evaluator;
};

namespace {

// A position as the run list carries it: printed "%10.7f" and read back.
double as_run_list(double value) {
    // Only the rounding matters: 47.123456789 prints as 47.1234568, and the job gets that value
    // instead of the full digits of the measurement. read starts at 0, which is the result if the
    // scan stores nothing.
    char text[64];
    std::snprintf(text, sizeof text, "%10.7f", value);
    scan::TextInput input{text, 0};
    double read = 0;
    scan::read_double(&input, &read);
    return read;
}

}  // namespace

Status open_evaluation(const std::string& folder, EvaluationHandle* evaluation, double* radius_km,
                       std::vector<std::string>* labels, std::vector<std::string>* units) {
    tables::ConvConfig settings;
    scan::LoadFailure failure;
    if (const int status = tables::read_conv_config(folder + "/conv_config.txt", &settings, &failure);
        status != tables::CONV_CONFIG_OK)
        return Status::failure(folder + "/conv_config.txt: " + tables::conv_config_problem(status, failure));
    *radius_km = settings.radius_m / 1000;
    // From here on a failed return frees the half-built state through this pointer and leaves
    // *evaluation untouched, though *radius_km is already written.
    auto e = std::make_unique<Evaluation>();
    std::memset(static_cast<void*>(e.get()), 0, sizeof(records::Calibration));
    std::vector<assay::Warning> warnings;
    const assay::Warnings sink{assay::collect_warning, &warnings};
    if (!assay::read_dose_calibration(folder + "/dose.txt", &e->dose, &sink))
        return Status::failure(folder + "/dose.txt: " + (warnings.empty() ? "cannot be read" : warnings[0].problem));
    // The run list's method name and the spectra the method names are
    // relative to the run folder, as corvane reads them there; the messages
    // name the method as the run list does.
    const std::string& method = settings.method;
    std::string console, echo;
    bool opened = false;
    assay::read_calibration_text(tables::in_folder(folder, method), &e->calibration, &e->labels, e->unit_divisor,
                                 &e->local_background, &console, &echo, &sink, &opened, nullptr, nullptr, folder);
    if (!opened) return Status::failure(method + ": cannot open the method file (is this a run folder?)");
    e->component_count = e->calibration.component_count;
    // Appends to both lists without clearing them, so they must come in empty if entry k is to
    // belong to component k. The count rate uses just a component's first region.
    for (int k = 0; k < e->component_count; ++k) {
        e->region[k] = assay::count_rate_region(e->calibration.component[k].roi_list.roi[0]);
        labels->push_back(e->labels.label[k].name);
        units->push_back(e->labels.label[k].unit);
    }
    // The evaluator is given pointers into *e. Handing e over by release below moves no data, so
    // these addresses hold for as long as the handle owns the state.
    const records::Status prepared =
        assay::make_sample_evaluator(&e->calibration, &e->local_background, e->unit_divisor, e->dose, &e->evaluator);
    if (!prepared.ok) return Status::failure(method + ": " + prepared.reason);
    evaluation->reset(e.release());
    return {};
}

// Defined here because delete needs the complete type, which the header only declares.
void EvaluationEnd::operator()(Evaluation* evaluation) const { delete evaluation; }

PointValues evaluate_point(Evaluation* e, const Survey& survey, int i, bool with_model) {
    const Point& p = survey.points[i];
    auto channel = std::make_unique<uint32_t[]>(records::SPECTRUM_CHANNELS);
    int64_t live_us = 0, real_us = 0;
    int count = 0;
    point_sum(survey, i, channel.get(), &live_us, &real_us, &count);
    std::string text;
    spectrum_text::append_body(&text, live_us, real_us, channel.get());

    auto job = std::make_unique<assay::EvaluationJob>();
    job->name = "*sum/" + p.m.name;
    job->longitude = as_run_list(p.m.longitude);
    job->latitude = as_run_list(p.m.latitude);
    job->altitude = as_run_list(p.m.altitude);
    job->sample.weightF = 1.0f;
    auto values = std::make_unique<assay::SpectrumValues>();
    scan::TextInput input{text, 0};
    assay::scan_spectrum_values(&input, records::SPECTRUM_CHANNELS, values.get());
    // Whole seconds, as corvane forms them.
    job->sample.spectrum.live_time = static_cast<uint64_t>(static_cast<double>(values->live_time) / 1e6);
    // The cast drops the fraction instead of rounding: 12,900,000 microseconds gives 12.9 and then
    // 12.
    job->sample.spectrum.real_time = static_cast<uint64_t>(static_cast<double>(values->real_time) / 1e6);
    std::memcpy(job->sample.spectrum.channel, values->channel, sizeof job->sample.spectrum.channel);

    // The analysis's own model of the same evaluation, when asked for.
    std::unique_ptr<lsq::FittedModel> model;
    if (with_model) model = std::make_unique<lsq::FittedModel>();
    job->dose_rate = 0.0f;
    job->result = assay::evaluate(e->evaluator, &job->sample, &job->dose_rate, nullptr, model.get());
    for (int k = 0; k < e->component_count; ++k) job->count_rate[k] = assay::count_rate(job->sample.spectrum, e->region[k]);

    PointValues v;
    v.name = p.m.name;
    v.ok = job->result == 0;
    v.line = assay::result_line(*job, e->component_count, true);
    // Filled even when the fit failed, so readers have to test ok before using the values.
    for (int k = 0; k < e->component_count; ++k) {
        v.activity.push_back(job->sample.activity[k]);
        v.sd.push_back(job->sample.sd[k]);
        v.count_rate.push_back(job->count_rate[k]);
    }
    v.qfit = job->sample.qfit;
    v.gain = job->sample.gain;
    v.dose_rate = job->dose_rate;
    v.measurements = count;
    v.spectrum.assign(job->sample.spectrum.channel, job->sample.spectrum.channel + records::SPECTRUM_CHANNELS);
    // Without a model or a good fit, observed, model and regions stay empty, and the page draws no
    // spectrum for an empty observed list.
    if (model && v.ok) {
        {
            for (int c = 0; c < model->channel_count; ++c) {
                // Starts from the background and adds each finite component, so that one NaN does
                // not spoil the channel: background 3 with parts 2, NaN and 1 gives 6.
                double sum = model->background[c];
                for (int k = 0; k < model->component_count; ++k)
                    if (std::isfinite(model->component[k][c])) sum += model->component[k][c];
                v.observed.push_back(model->observed[c]);
                v.model.push_back(sum);
            }
            // Bounds are flattened in pairs, both inclusive: regions 10 to 20 and 30 to 42 become
            // 10, 20, 30, 42. The page steps through them by two.
            for (int r = 0; r < model->regions.count; ++r) {
                v.regions.push_back(model->regions.roi[r].start);
                v.regions.push_back(model->regions.roi[r].end);
            }
        }
    }
    return v;
}

}  // namespace live
