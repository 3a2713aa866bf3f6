// The reading of the run list: every entry after the method file's name, in
// order, with its position. The entries are cut into points, each up to and
// with a `*` entry; the files of a point are then read and accumulated into
// its sample (on any thread), and the points are chained in order, so that
// what a point whose `*` file cannot be opened accumulated reaches the next.
#include <cstring>
#include <memory>

#include "assay/run_steps.h"

namespace assay {

namespace {

// A word is a C string: a NUL byte ends it, for the file opened and the name
// printed alike.
void cut_at_nul(std::string* word) { word->resize(std::strlen(word->c_str())); }

// Up to three numbers after the name word, each a whole decimal word; the
// first word that is not one is the next entry's name. The ones not given
// keep their values.
void read_position(RunList* r) {
    double value = 0.0;
    if (!scan::read_decimal_word(&r->text, &value)) return;
    r->longitude = value;
    if (!scan::read_decimal_word(&r->text, &value)) return;
    r->latitude = value;
    if (scan::read_decimal_word(&r->text, &value)) r->altitude = value;
}

// `^`: the weight factor of every later evaluation.
void set_weight(RunList* r, const std::string& word, RunPoint* point) {
    scan::TextInput rest = scan::text_input(word.substr(1));
    float weight = 0.0f;
    if (scan::read_float(&rest, &weight)) {
        r->weightF = weight;
        return;
    }
    std::string problem;
    append_format(&problem, "entry '%s': no number after '^'; weightF stays %g", word.c_str(),
                  static_cast<double>(r->weightF));
    point->entries.push_back(RunEntry{RunEntry::WARNING, problem});
}

// A `*` entry ends the point: its name, position and weight factor.
void cut_point(const RunList& r, const std::string& word, RunPoint* point) {
    point->name = word;
    point->longitude = r.longitude;
    point->latitude = r.latitude;
    point->altitude = r.altitude;
    point->weightF = r.weightF;
    point->star_entries = r.star_entries;
}

std::string in_folder(const std::string& folder, const std::string& path) {
    if (folder.empty() || folder == "." || (!path.empty() && path[0] == '/')) return path;
    return folder + "/" + path;
}

// `+` and `*`: the file is added; false when it cannot be opened (the entry
// is then skipped).
bool add_file(const std::string& folder, const std::string& word, AssaySample* sample, bool* damaged,
              RunFiles* files, const Warnings* warnings) {
    const std::string path = in_folder(folder, word.substr(1));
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
    const std::string path = in_folder(folder, word);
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

int open_run_list(const std::string& path, RunList* list) {
    *list = RunList{};
    if (!scan::load_text_file(path, &list->text, scan::RUN_LIST_LIMIT)) return RUN_LIST_CANNOT_OPEN;
    if (!scan::read_word(&list->text, &list->method_file)) return RUN_LIST_NO_METHOD;
    cut_at_nul(&list->method_file);
    return RUN_LIST_OK;
}

bool read_run_point(RunList* list, RunPoint* point) {
    point->entries.clear();
    point->name.clear();
    std::string word;
    while (scan::read_word(&list->text, &word)) {
        cut_at_nul(&word);
        read_position(list);
        switch (word[0]) {
            case '^': set_weight(list, word, point); break;
            case '+': point->entries.push_back(RunEntry{RunEntry::ADD_FILE, word}); break;
            case '*':
                ++list->star_entries;
                point->entries.push_back(RunEntry{RunEntry::EVALUATE_FILE, word});
                cut_point(*list, word, point);
                return true;
            default: point->entries.push_back(RunEntry{RunEntry::REPLACE_FILE, word}); break;
        }
    }
    // Entries after the last `*` entry: read for their warnings, never evaluated.
    cut_point(*list, std::string(), point);
    return !point->entries.empty();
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

bool chain_run_point(RunCarry* carry, RunPoint* point, bool evaluated, bool* took) {
    *took = false;
    if (!evaluated) {
        carry->entries.insert(carry->entries.end(), std::make_move_iterator(point->entries.begin()),
                              std::make_move_iterator(point->entries.end()));
        point->entries.clear();
        return false;
    }
    if (carry->entries.empty()) return true;
    // What the points before accumulated comes first: a plain entry of this
    // point still replaces it.
    carry->entries.insert(carry->entries.end(), std::make_move_iterator(point->entries.begin()),
                          std::make_move_iterator(point->entries.end()));
    point->entries = std::move(carry->entries);
    carry->entries.clear();
    *took = true;
    return true;
}

bool next_evaluation(RunList* list, RunCarry* carry, const std::string& folder, EvaluationJob* job,
                     RunFiles* files) {
    RunPoint point;
    while (read_run_point(list, &point)) {
        gather_run_point(point, folder, job, files);
        bool took = false;
        if (!chain_run_point(carry, &point, files->evaluated, &took)) continue;
        if (took) gather_run_point(point, folder, job, files);
        if (files->evaluated) return true;
        // Its `*` file went away since: what it gathered goes on.
        chain_run_point(carry, &point, false, &took);
    }
    // What no evaluation took: read once more for its warnings.
    point.entries = std::move(carry->entries);
    carry->entries.clear();
    gather_run_point(point, folder, job, files);
    return false;
}

std::size_t count_star_entries(const RunList& list) {
    const std::string& text = list.text.text;
    std::size_t count = 0;
    std::size_t i = list.text.pos;
    while (i < text.size()) {
        while (i < text.size() && scan::is_space(text[i])) ++i;
        if (i < text.size() && text[i] == '*') ++count;
        while (i < text.size() && !scan::is_space(text[i])) ++i;
    }
    return count;
}

}  // namespace assay
