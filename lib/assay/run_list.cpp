// The files of a run-list point read and accumulated into its sample (on
// any thread), and the run list replayed one evaluation at a time; the
// cutting into points and their carry rule are the run-list walker's.
#include <memory>

#include "assay/run_steps.h"
#include "tables/text.h"

namespace assay {

namespace {

// `+` and `*`: the file is added; false when it cannot be opened (the entry
// is then skipped).
bool add_file(const std::string& folder, const std::string& word, AssaySample* sample, bool* damaged,
              RunFiles* files, const Warnings* warnings) {
    const std::string path = tables::in_folder(folder, word.substr(1));
    auto scratch = std::make_unique<AssaySample>();
    bool complete = true;
    if (!read_sample(path, scratch.get(), warnings, &complete)) {
        warn(warnings, path, "cannot open the spectrum file of entry '" + word + "'; entry skipped");
        return false;
    }
    Spectrum& into = sample->spectrum;
    into.live_time += scratch->spectrum.live_time;
    into.real_time += scratch->spectrum.real_time;
    add_channels(into.channel, scratch->spectrum.channel, SPECTRUM_CHANNELS);
    if (!complete) *damaged = true;
    files->read.push_back(RunFile{path, complete});
    return true;
}

// A plain entry: the file replaces the accumulated spectrum, its damage
// included; false when it cannot be opened (nothing changes).
bool replace_with_file(const std::string& folder, const std::string& word, AssaySample* sample, bool* damaged,
                       RunFiles* files, const Warnings* warnings) {
    const std::string path = tables::in_folder(folder, word);
    bool complete = true;
    if (!read_sample(path, sample, warnings, &complete)) {
        warn(warnings, path,
             "cannot open the spectrum file of entry '" + word + "'; the accumulated spectrum stays as it was");
        return false;
    }
    *damaged = !complete;
    files->read.push_back(RunFile{path, complete});
    return true;
}

}  // namespace

bool point_evaluates(const RunPoint& point, const std::string& folder) {
    for (auto entry = point.entries.rbegin(); entry != point.entries.rend(); ++entry)
        if (entry->kind == RunEntry::EVALUATE_FILE)
            return spectrum_file_reads(tables::in_folder(folder, entry->text.substr(1)));
    return false;
}

void gather_run_point(const RunPoint& point, const std::string& folder, EvaluationJob* job, RunFiles* files) {
    files->evaluated = false;
    files->read.clear();
    files->warnings.clear();
    const Warnings warnings{collect_warning, &files->warnings};
    // A fresh job: the result block of an earlier evaluation never reaches
    // this one.
    *job = EvaluationJob{};
    job->name = point.name;
    job->longitude = point.longitude;
    job->latitude = point.latitude;
    job->altitude = point.altitude;
    AssaySample* sample = &job->sample;
    sample->weightF = point.weightF;
    bool damaged = false;
    for (const RunEntry& entry : point.entries) {
        switch (entry.kind) {
            case RunEntry::WARNING: files->warnings.push_back(Warning{CONFIG, entry.text}); break;
            case RunEntry::ADD_FILE: add_file(folder, entry.text, sample, &damaged, files, &warnings); break;
            case RunEntry::EVALUATE_FILE:
                // Only the last one counts: those before it are of points
                // whose `*` file could not be opened.
                files->evaluated = add_file(folder, entry.text, sample, &damaged, files, &warnings);
                break;
            case RunEntry::REPLACE_FILE:
                replace_with_file(folder, entry.text, sample, &damaged, files, &warnings);
                break;
        }
    }
    job->damaged_input = damaged;
}

bool next_evaluation(RunList* list, RunCarry* carry, const std::string& folder, EvaluationJob* job,
                     RunFiles* files) {
    RunPoint point;
    const auto read_point = [&](const RunPoint& p) {
        gather_run_point(p, folder, job, files);
        return files->evaluated;
    };
    if (tables::next_evaluated_point(list, carry, &point, read_point)) return true;
    // What no evaluation took: read once more for its warnings.
    point.entries = std::move(carry->entries);
    carry->entries.clear();
    gather_run_point(point, folder, job, files);
    return false;
}

}  // namespace assay
