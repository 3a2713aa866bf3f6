#include "tables/run_list.h"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace tables {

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
    char kept[64];
    std::snprintf(kept, sizeof kept, "%g", static_cast<double>(r->weightF));
    point->entries.push_back(
        RunEntry{RunEntry::WARNING, "entry '" + word + "': no number after '^'; weightF stays " + kept});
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

void append_entries(std::vector<RunEntry>* to, std::vector<RunEntry>* from) {
    to->insert(to->end(), std::make_move_iterator(from->begin()), std::make_move_iterator(from->end()));
    from->clear();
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

Chained chain_run_point(RunCarry* carry, RunPoint* point, bool evaluated) {
    if (!evaluated) {
        append_entries(&carry->entries, &point->entries);
        return Chained::handed_on;
    }
    if (carry->entries.empty()) return Chained::evaluated;
    append_entries(&carry->entries, &point->entries);
    point->entries = std::move(carry->entries);
    carry->entries.clear();
    return Chained::read_again;
}

bool settle_run_point(RunCarry* carry, RunPoint* point, bool evaluated) {
    if (evaluated) return true;
    append_entries(&carry->entries, &point->entries);
    return false;
}

bool next_evaluated_point(RunList* list, RunCarry* carry, RunPoint* point,
                          const std::function<bool(const RunPoint&)>& read_point) {
    while (read_run_point(list, point)) {
        switch (chain_run_point(carry, point, read_point(*point))) {
            case Chained::handed_on: continue;
            case Chained::evaluated: return true;
            case Chained::read_again:
                if (settle_run_point(carry, point, read_point(*point))) return true;
                continue;
        }
    }
    return false;
}

}  // namespace tables
