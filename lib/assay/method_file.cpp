// The method file: labels, standard activities, regions of interest, limits
// and the background, standard and local-background spectra. It is read
// first, into the records and a note of the values as they stood; the
// console trace and the echo METHOD (every line ended by "\r\n") are then
// written from that note.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "assay/assay.h"
#include "scan/utf8.h"
#include "tables/text.h"

namespace assay {

namespace {

constexpr std::size_t LABEL_WORD_MAX = LABEL_FIELD - 1;
// The shorter second block of an inline spectrum entry.
constexpr int SECOND_BLOCK_CHANNELS = 256;
// The spectrum entries in file order: the background, the six standards,
// the local background.
constexpr int ENTRY_COUNT = MAX_COMPONENTS + 2;
constexpr int LOCAL_BACKGROUND_ENTRY = MAX_COMPONENTS + 1;

// One spectrum entry as read: its flag and, when it is not 0, where its
// spectrum came from and the values its echo shows.
struct EntryRead {
    int32_t flag = 0;
    bool names_file = false;  // `#` and a spectrum file's name
    std::string path;         // that name, cut at a NUL byte
    bool file_opened = false;
    SpectrumValues first{};   // the spectrum block as it stood
    SpectrumValues second{};  // the shorter block (an empty one for a spectrum file)
};

// What the console trace and the echo show beside the records a method file
// fills: the values as they stood before the reader changed them, and how
// the label list and the spectrum entries were read.
struct MethodRead {
    std::string name;             // the first word
    int label_count = 0;          // labels read
    bool label_list_ended = false;  // by a line break after a unit: the trace tells the count
    float read_activity[MAX_COMPONENTS][MAX_COMPONENTS] = {};  // standard activities before the correction
    float correction[MAX_COMPONENTS] = {};
    Roi read_roi[MAX_COMPONENTS][MAX_COMPONENTS] = {};  // region bounds before the division by 3
    int32_t unused[3] = {};
    EntryRead entry[ENTRY_COUNT];
};

// The records a method file fills.
struct MethodRecords {
    Calibration* calibration;
    LabelTable* labels;
    float* unit_divisor;
    Spectrum* local_background;
};

struct MethodReader {
    const std::string& file_name;
    const std::string& folder;  // where the spectrum files it names lie
    scan::TextInput in;
    const Warnings* warnings;
    bool short_read = false;
    bool scan_going = true;
    int unopened = 0;  // spectrum files named that could not be opened

    // One formatted scan of several values ("%f%f%f%f%f%f") stops at its
    // first failed value: the values after it in the scan are not read.
    void begin_scan() { scan_going = true; }
    void read_float(float* out) {
        if (scan_going && !scan::read_float(&in, out)) scan_going = false;
        if (!scan_going) short_read = true;
    }
    void read_int(int32_t* out) {
        if (scan_going && !scan::read_int32(&in, out)) scan_going = false;
        if (!scan_going) short_read = true;
    }

    // A label word into its 10-character field; a longer word is cut to 9
    // characters. A word that cannot be read leaves the field as it was.
    void read_label_word(char field[LABEL_FIELD]) {
        std::string word;
        if (!scan::read_word(&in, &word)) {
            short_read = true;
            return;
        }
        if (word.size() > LABEL_WORD_MAX) {
            std::string problem;
            // The line shows the cut as the project's tables keep it: whole
            // characters only.
            append_format(&problem, "label word '%s' is longer than %zu characters; cut to '%s'",
                          scan::printable(word).c_str(), LABEL_WORD_MAX,
                          scan::printable(scan::whole_utf8(word.substr(0, LABEL_WORD_MAX))).c_str());
            warn(warnings, file_name, problem);
            word.resize(LABEL_WORD_MAX);
        }
        std::memset(field, 0, LABEL_FIELD);
        std::memcpy(field, word.data(), word.size());
    }

    // The method file holds whole seconds, by unsigned integer division.
    static void store(const SpectrumValues& values, Spectrum* target) {
        target->live_time = values.live_time / MICROSECONDS_PER_SECOND;
        target->real_time = values.real_time / MICROSECONDS_PER_SECOND;
        std::memcpy(target->channel, values.channel, sizeof target->channel);
    }

    // The spectrum of an entry whose flag is not 0: a `#` right after the
    // flag names a spectrum file, anything else starts an inline block.
    void read_entry_spectrum(Spectrum* target, const char* role, EntryRead* entry) {
        const std::size_t mark = in.pos;
        char next = 0;
        if (scan::read_char(&in, &next) && next == '#') {
            entry->names_file = true;
            if (!scan::read_word(&in, &entry->path)) short_read = true;
            entry->path.resize(std::strlen(entry->path.c_str()));  // a C string: a NUL byte ends it
            scan::TextInput file;
            if (!scan::load_text_file(tables::in_folder(folder, entry->path), &file, scan::SPECTRUM_FILE_LIMIT)) {
                ++unopened;
                warn(warnings, entry->path,
                     std::string("cannot open the ") + role + " spectrum named in " + file_name + "; it stays empty");
                return;
            }
            entry->file_opened = true;
            if (!scan_spectrum_values(&file, SPECTRUM_CHANNELS, &entry->first))
                warn(warnings, entry->path, "spectrum file is short or damaged; the values it lacks read as 0");
            store(entry->first, target);
            // A spectrum file has no second block: its echo is an empty one.
            std::memset(&entry->second, 0, sizeof entry->second);
            return;
        }
        in.pos = mark;
        if (!scan_spectrum_values(&in, SPECTRUM_CHANNELS, &entry->first)) short_read = true;
        store(entry->first, target);
        // The second, shorter block is read and echoed, not kept.
        if (!scan_spectrum_values(&in, SECOND_BLOCK_CHANNELS, &entry->second)) short_read = true;
    }

    // Flag, then the spectrum when the flag is not 0. Returns whether a
    // spectrum entry was present.
    bool read_entry(Spectrum* target, const char* role, EntryRead* entry) {
        begin_scan();
        read_int(&entry->flag);
        if (entry->flag == 0) return false;
        read_entry_spectrum(target, role, entry);
        return true;
    }

    // Label list: pairs of words, each followed by one character. It ends
    // where the character after a unit is followed by a line break, or after
    // the sixth pair.
    void read_labels(LabelTable* labels, MethodRead* read) {
        int count = 0;
        for (;;) {
            ComponentLabel& label = labels->label[count];
            char taken = 0;
            read_label_word(label.name);
            scan::read_char(&in, &taken);
            read_label_word(label.unit);
            scan::read_char(&in, &taken);
            ++count;
            const std::size_t mark = in.pos;
            char first = 0, second = 0;
            const bool got_first = scan::read_char(&in, &first);
            scan::read_char(&in, &second);
            if (got_first && first == '\n') {
                read->label_list_ended = true;
                break;
            }
            in.pos = mark;
            if (count == MAX_COMPONENTS) break;
        }
        read->label_count = count;
        labels->label_count = count;
    }

    // The standard-activity rows and the correction added to every row; a
    // result below 0 becomes 0 (one that is not a number stays as it is).
    void read_standard_activities(Calibration* calibration, MethodRead* read) {
        for (Component& component : calibration->component) component.standard_weight = 1.0f;
        for (int c = 0; c < MAX_COMPONENTS; ++c) {
            begin_scan();
            for (float& activity : calibration->component[c].standard_activity) read_float(&activity);
            std::memcpy(read->read_activity[c], calibration->component[c].standard_activity,
                        sizeof read->read_activity[c]);
        }
        begin_scan();
        for (float& value : read->correction) read_float(&value);
        for (Component& component : calibration->component) {
            for (int j = 0; j < MAX_COMPONENTS; ++j) {
                float value = component.standard_activity[j] + read->correction[j];
                if (value < 0.0f) value = 0.0f;
                component.standard_activity[j] = value;
            }
        }
    }

    // Regions of interest: six pairs per component, the leading pairs that
    // are not 0 0 valid, converted to channel indices by division by 3.
    void read_regions(Calibration* calibration, MethodRead* read) {
        for (int c = 0; c < MAX_COMPONENTS; ++c) {
            RoiList& list = calibration->component[c].roi_list;
            begin_scan();
            for (int i = 0; i < MAX_COMPONENTS; ++i) {
                read_int(&list.roi[i].start);
                read_int(&list.roi[i].end);
            }
            int valid = 0;
            while (valid < MAX_COMPONENTS && !(list.roi[valid].start == 0 && list.roi[valid].end == 0)) ++valid;
            list.count = valid;
            for (int i = 0; i < MAX_COMPONENTS; ++i) read->read_roi[c][i] = list.roi[i];
            for (int i = 0; i < valid; ++i) {
                list.roi[i].start /= 3;
                list.roi[i].end /= 3;
            }
        }
    }

    // Six reals of one row of the method file.
    void read_six(float* values) {
        begin_scan();
        for (int k = 0; k < MAX_COMPONENTS; ++k) read_float(&values[k]);
    }

    // One background for all standards, copied into every slot (also when
    // its file cannot be opened); the standards; the local background.
    void read_spectra(Calibration* calibration, Spectrum* local_background, MethodRead* read) {
        if (read_entry(&calibration->component[0].background, "background", &read->entry[0])) {
            for (int c = 1; c < MAX_COMPONENTS; ++c)
                calibration->component[c].background = calibration->component[0].background;
        }
        for (int c = 0; c < MAX_COMPONENTS; ++c)
            read_entry(&calibration->component[c].standard, "standard", &read->entry[1 + c]);
        read_entry(local_background, "local background", &read->entry[LOCAL_BACKGROUND_ENTRY]);
    }
};

// Reads the loaded method file into the records and *read, in file order.
void parse_method(MethodReader* r, const MethodRecords& out, MethodRead* read) {
    if (!scan::read_word(&r->in, &read->name)) r->short_read = true;
    r->read_labels(out.labels, read);
    out.calibration->component_count = read->label_count;
    r->read_standard_activities(out.calibration, read);
    r->read_regions(out.calibration, read);
    r->read_six(out.unit_divisor);
    r->read_six(out.calibration->detection_limit);
    r->read_six(out.calibration->activity_limit);
    r->begin_scan();
    for (int32_t& value : read->unused) r->read_int(&value);
    r->read_spectra(out.calibration, out.local_background, read);
    if (r->short_read)
        warn(r->warnings, r->file_name,
             "the method file ends early or holds a value that is not a number; the values not read are 0");
}

void print_six_floats(std::string* console, const float* v) {
    append_format(console, "%f %f %f %f %f %f\n", v[0], v[1], v[2], v[3], v[4], v[5]);
}

// The console trace of a method file read: the name, the labels, the
// standard activities before and after the correction, and how each
// spectrum entry was found.
std::string method_trace(const MethodRead& read, const MethodRecords& records) {
    static const char* const absent[ENTRY_COUNT] = {
        "BG spectrum not present\n",          "Calibration spectrum not present\n",
        "Calibration spectrum not present\n", "Calibration spectrum not present\n",
        "Calibration spectrum not present\n", "Calibration spectrum not present\n",
        "Calibration spectrum not present\n", "Local BG spectrum not present\n"};
    std::string console;
    append_format(&console, "%s\n", read.name.c_str());
    for (int k = 0; k < read.label_count; ++k)
        append_format(&console, "%s %s\n", records.labels->label[k].name, records.labels->label[k].unit);
    if (read.label_list_ended) append_format(&console, "components total %d\n", read.label_count);
    for (const float* row : read.read_activity) print_six_floats(&console, row);
    print_six_floats(&console, read.correction);
    console.append("Stripped standards activities\n");
    for (const Component& component : records.calibration->component)
        print_six_floats(&console, component.standard_activity);
    for (int e = 0; e < ENTRY_COUNT; ++e) {
        const EntryRead& entry = read.entry[e];
        if (entry.flag == 0) {
            console.append(absent[e]);
        } else if (entry.names_file) {
            append_format(&console, "%s\n", entry.path.c_str());
            if (!entry.file_opened) console.append("Spectrum file damaged\n");
        } else {
            console.append("Reading from method file\n");
        }
    }
    return console;
}

void echo_six_floats(std::string* echo, const float* v) {
    append_format(echo, "%f\r\n%f\r\n%f\r\n%f\r\n%f\r\n%f\r\n", v[0], v[1], v[2], v[3], v[4], v[5]);
}

void echo_values(std::string* echo, const SpectrumValues& values, int channel_count) {
    append_format(echo, "%llu\r\n%llu\r\n", static_cast<unsigned long long>(values.live_time),
                  static_cast<unsigned long long>(values.real_time));
    for (int i = 0; i < channel_count; ++i) append_format(echo, "%d\r\n", values.channel[i]);
    append_format(echo, "%d %d %d %d\r\n", truncate_trailer(values.trailer[0]), truncate_trailer(values.trailer[1]),
                  truncate_trailer(values.trailer[2]), truncate_trailer(values.trailer[3]));
}

// The echo METHOD of a method file read: every value as it stood, each on a
// line ended by "\r\n" (a spectrum file that could not be opened echoes
// nothing but its entry's flag).
std::string method_echo(const MethodRead& read, const MethodRecords& records) {
    std::string echo;
    append_format(&echo, "%s\r\n", read.name.c_str());
    for (const ComponentLabel& label : records.labels->label) {
        if (label.name[0] != '\0')
            append_format(&echo, "%s\r\n%s\r\n", label.name, label.unit);
        else
            echo.append("\r\n\r\n");
    }
    for (const float* row : read.read_activity) echo_six_floats(&echo, row);
    echo_six_floats(&echo, read.correction);
    for (const auto& regions : read.read_roi)
        for (const Roi& roi : regions) append_format(&echo, "%d\r\n%d\r\n", roi.start, roi.end);
    echo_six_floats(&echo, records.unit_divisor);
    echo_six_floats(&echo, records.calibration->detection_limit);
    echo_six_floats(&echo, records.calibration->activity_limit);
    append_format(&echo, "%d\r\n%d\r\n%d\r\n", read.unused[0], read.unused[1], read.unused[2]);
    for (const EntryRead& entry : read.entry) {
        append_format(&echo, "%d\r\n", entry.flag);
        if (entry.flag == 0 || (entry.names_file && !entry.file_opened)) continue;
        echo_values(&echo, entry.first, SPECTRUM_CHANNELS);
        echo_values(&echo, entry.second, SECOND_BLOCK_CHANNELS);
    }
    return echo;
}

}  // namespace

int read_calibration_text(const std::string& method_file, Calibration* calibration, LabelTable* labels,
                          float unit_divisor[MAX_COMPONENTS], Spectrum* local_background, std::string* console,
                          std::string* echo, const Warnings* warnings, bool* opened, bool* complete,
                          int* unopened, const std::string& folder) {
    if (console != nullptr) console->clear();
    if (echo != nullptr) echo->clear();
    MethodReader r{method_file, folder, {}, warnings};
    const bool loaded = scan::load_text_file(method_file, &r.in, scan::METHOD_FILE_LIMIT);
    if (opened != nullptr) *opened = loaded;
    if (complete != nullptr) *complete = false;
    if (unopened != nullptr) *unopened = 0;
    if (!loaded) return 1;

    const MethodRecords records{calibration, labels, unit_divisor, local_background};
    auto read = std::make_unique<MethodRead>();
    parse_method(&r, records, read.get());
    if (console != nullptr) *console = method_trace(*read, records);
    if (echo != nullptr) *echo = method_echo(*read, records);
    if (complete != nullptr) *complete = !r.short_read;
    if (unopened != nullptr) *unopened = r.unopened;
    return 1;
}

int read_calibration(const std::string& method_file, Calibration* calibration, LabelTable* labels,
                     float unit_divisor[MAX_COMPONENTS], Spectrum* local_background) {
    std::string console, echo;
    // The method file is read whole before the echo is created, so that a
    // method file named like the echo is still read.
    bool opened = false;
    read_calibration_text(method_file, calibration, labels, unit_divisor, local_background, &console, &echo,
                          nullptr, &opened);
    if (!opened) warn(nullptr, method_file, "cannot open the method file");
    std::fwrite(console.data(), 1, console.size(), stdout);
    OutputFile output;
    std::string error;
    if (!open_output(METHOD, &output, &error) || !write_output(&output, echo.data(), echo.size()) ||
        !commit_output(&output, &error))
        warn(nullptr, METHOD, "cannot write the echo of the method file: " + error);
    return 1;
}

}  // namespace assay
