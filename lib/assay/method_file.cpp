// The method file: labels, standard activities, regions of interest, limits
// and the background, standard and local-background spectra. The reader
// prints a trace on the console and echoes everything it read to METHOD,
// every line ended by "\r\n".
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "assay/assay.h"
#include "scan/utf8.h"

namespace assay {

namespace {
// Most formatted pieces fit here; longer ones are formatted again at length.
constexpr std::size_t FORMAT_BUFFER = 256;
}  // namespace

void append_format(std::string* out, const char* format, ...) {
    char small[FORMAT_BUFFER];
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int length = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    if (length < 0) {
        va_end(again);
        return;
    }
    if (static_cast<std::size_t>(length) < sizeof small) {
        out->append(small, static_cast<std::size_t>(length));
    } else {
        const std::size_t at = out->size();
        out->resize(at + static_cast<std::size_t>(length) + 1);
        std::vsnprintf(out->data() + at, static_cast<std::size_t>(length) + 1, format, again);
        out->resize(at + static_cast<std::size_t>(length));
    }
    va_end(again);
}

namespace {

constexpr std::size_t LABEL_WORD_MAX = LABEL_FIELD - 1;
// The shorter second block of an inline spectrum entry.
constexpr int SECOND_BLOCK_CHANNELS = 256;

struct MethodReader {
    const std::string& file_name;
    scan::TextInput in;
    std::string* console;
    std::string* echo;
    const Warnings* warnings;
    bool short_read = false;
    bool scan_going = true;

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

    void echo_six_floats(const float* v) {
        append_format(echo, "%f\r\n%f\r\n%f\r\n%f\r\n%f\r\n%f\r\n", v[0], v[1], v[2], v[3], v[4], v[5]);
    }
    void print_six_floats(const float* v) {
        append_format(console, "%f %f %f %f %f %f\n", v[0], v[1], v[2], v[3], v[4], v[5]);
    }

    void echo_values(const SpectrumValues& values, int channel_count) {
        append_format(echo, "%llu\r\n%llu\r\n", static_cast<unsigned long long>(values.live_time),
                      static_cast<unsigned long long>(values.real_time));
        for (int i = 0; i < channel_count; ++i) append_format(echo, "%d\r\n", values.channel[i]);
        append_format(echo, "%d %d %d %d\r\n", truncate_trailer(values.trailer[0]),
                      truncate_trailer(values.trailer[1]), truncate_trailer(values.trailer[2]),
                      truncate_trailer(values.trailer[3]));
    }

    // The method file holds whole seconds, by unsigned integer division.
    static void store(const SpectrumValues& values, Spectrum* target) {
        target->live_time = values.live_time / MICROSECONDS_PER_SECOND;
        target->real_time = values.real_time / MICROSECONDS_PER_SECOND;
        std::memcpy(target->channel, values.channel, sizeof target->channel);
    }

    // The spectrum of an entry whose flag is not 0: a `#` right after the
    // flag names a spectrum file, anything else starts an inline block.
    void read_entry_spectrum(Spectrum* target, const char* role) {
        const std::size_t mark = in.pos;
        char next = 0;
        if (scan::read_char(&in, &next) && next == '#') {
            std::string path;
            if (!scan::read_word(&in, &path)) short_read = true;
            path.resize(std::strlen(path.c_str()));  // a C string: a NUL byte ends it
            append_format(console, "%s\n", path.c_str());
            scan::TextInput file;
            if (!scan::load_text_file(path, &file, scan::SPECTRUM_FILE_LIMIT)) {
                console->append("Spectrum file damaged\n");
                warn(warnings, path,
                     std::string("cannot open the ") + role + " spectrum named in " + file_name + "; it stays empty");
                return;
            }
            SpectrumValues values;
            if (!scan_spectrum_values(&file, SPECTRUM_CHANNELS, &values))
                warn(warnings, path, "spectrum file is short or damaged; the values it lacks read as 0");
            store(values, target);
            echo_values(values, SPECTRUM_CHANNELS);
            // A spectrum file has no second block: its echo is an empty one.
            SpectrumValues empty;
            std::memset(&empty, 0, sizeof empty);
            echo_values(empty, SECOND_BLOCK_CHANNELS);
            return;
        }
        console->append("Reading from method file\n");
        in.pos = mark;
        SpectrumValues values;
        if (!scan_spectrum_values(&in, SPECTRUM_CHANNELS, &values)) short_read = true;
        store(values, target);
        echo_values(values, SPECTRUM_CHANNELS);
        // The second, shorter block is read and echoed, not kept.
        SpectrumValues second;
        if (!scan_spectrum_values(&in, SECOND_BLOCK_CHANNELS, &second)) short_read = true;
        echo_values(second, SECOND_BLOCK_CHANNELS);
    }

    // Flag, then the spectrum when the flag is not 0. Returns whether a
    // spectrum entry was present.
    bool read_entry(Spectrum* target, const char* role, const char* absent_message) {
        int32_t flag = 0;
        begin_scan();
        read_int(&flag);
        append_format(echo, "%d\r\n", flag);
        if (flag == 0) {
            console->append(absent_message);
            return false;
        }
        read_entry_spectrum(target, role);
        return true;
    }
};

}  // namespace

int read_calibration_text(const std::string& method_file, Calibration* calibration, LabelTable* labels,
                          float unit_divisor[MAX_COMPONENTS], Spectrum* local_background, std::string* console,
                          std::string* echo, const Warnings* warnings, bool* opened) {
    console->clear();
    echo->clear();
    MethodReader r{method_file, {}, console, echo, warnings};
    const bool loaded = scan::load_text_file(method_file, &r.in, scan::METHOD_FILE_LIMIT);
    if (opened != nullptr) *opened = loaded;
    if (!loaded) return 1;

    std::string method_name;
    if (!scan::read_word(&r.in, &method_name)) r.short_read = true;
    append_format(console, "%s\n", method_name.c_str());
    append_format(echo, "%s\r\n", method_name.c_str());

    // Label list: pairs of words, each followed by one character. It ends
    // where the character after a unit is followed by a line break, or after
    // the sixth pair.
    int count = 0;
    for (;;) {
        ComponentLabel& label = labels->label[count];
        char taken = 0;
        r.read_label_word(label.name);
        scan::read_char(&r.in, &taken);
        r.read_label_word(label.unit);
        scan::read_char(&r.in, &taken);
        append_format(console, "%s %s\n", label.name, label.unit);
        ++count;
        const std::size_t mark = r.in.pos;
        char first = 0, second = 0;
        const bool got_first = scan::read_char(&r.in, &first);
        scan::read_char(&r.in, &second);
        if (got_first && first == '\n') {
            append_format(console, "components total %d\n", count);
            break;
        }
        r.in.pos = mark;
        if (count == MAX_COMPONENTS) break;
    }
    labels->label_count = count;
    calibration->component_count = count;
    for (const ComponentLabel& label : labels->label) {
        if (label.name[0] != '\0')
            append_format(echo, "%s\r\n%s\r\n", label.name, label.unit);
        else
            echo->append("\r\n\r\n");
    }

    for (Component& component : calibration->component) component.standard_weight = 1.0f;

    for (Component& component : calibration->component) {
        r.begin_scan();
        for (float& activity : component.standard_activity) r.read_float(&activity);
        r.print_six_floats(component.standard_activity);
    }
    for (const Component& component : calibration->component) r.echo_six_floats(component.standard_activity);

    // The correction is added to every row; a result below 0 becomes 0 (one
    // that is not a number stays as it is).
    float correction[MAX_COMPONENTS] = {};
    r.begin_scan();
    for (float& value : correction) r.read_float(&value);
    r.print_six_floats(correction);
    r.echo_six_floats(correction);
    console->append("Stripped standards activities\n");
    for (Component& component : calibration->component) {
        for (int j = 0; j < MAX_COMPONENTS; ++j) {
            float value = component.standard_activity[j] + correction[j];
            if (value < 0.0f) value = 0.0f;
            component.standard_activity[j] = value;
        }
        r.print_six_floats(component.standard_activity);
    }

    // Regions of interest: six pairs per component, the leading pairs that
    // are not 0 0 valid, converted to channel indices by division by 3.
    for (Component& component : calibration->component) {
        RoiList& list = component.roi_list;
        r.begin_scan();
        for (int i = 0; i < MAX_COMPONENTS; ++i) {
            r.read_int(&list.roi[i].start);
            r.read_int(&list.roi[i].end);
        }
        int valid = 0;
        while (valid < MAX_COMPONENTS && !(list.roi[valid].start == 0 && list.roi[valid].end == 0)) ++valid;
        list.count = valid;
        for (int i = 0; i < MAX_COMPONENTS; ++i)
            append_format(echo, "%d\r\n%d\r\n", list.roi[i].start, list.roi[i].end);
        for (int i = 0; i < valid; ++i) {
            list.roi[i].start /= 3;
            list.roi[i].end /= 3;
        }
    }

    r.begin_scan();
    for (int k = 0; k < MAX_COMPONENTS; ++k) r.read_float(&unit_divisor[k]);
    r.echo_six_floats(unit_divisor);
    r.begin_scan();
    for (float& limit : calibration->detection_limit) r.read_float(&limit);
    r.echo_six_floats(calibration->detection_limit);
    r.begin_scan();
    for (float& limit : calibration->activity_limit) r.read_float(&limit);
    r.echo_six_floats(calibration->activity_limit);
    int32_t unused[3] = {};
    r.begin_scan();
    for (int32_t& value : unused) r.read_int(&value);
    append_format(echo, "%d\r\n%d\r\n%d\r\n", unused[0], unused[1], unused[2]);

    // One background for all standards, copied into every slot (also when
    // its file cannot be opened).
    if (r.read_entry(&calibration->component[0].background, "background", "BG spectrum not present\n")) {
        for (int c = 1; c < MAX_COMPONENTS; ++c)
            calibration->component[c].background = calibration->component[0].background;
    }
    for (Component& component : calibration->component)
        r.read_entry(&component.standard, "standard", "Calibration spectrum not present\n");
    r.read_entry(local_background, "local background", "Local BG spectrum not present\n");

    if (r.short_read)
        warn(warnings, method_file,
             "the method file ends early or holds a value that is not a number; the values not read are 0");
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
