// The pads' table and spectra, and the checks of their composition matrix.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>

#include <Eigen/SVD>

#include "assay/assay.h"
#include "calibration/calibration.h"
#include "scan/scan.h"
#include "spectrum_import/spectrum_import.h"
#include "tables/csv.h"

namespace calibration {

namespace {

// Far above any real pad file (an N42 file of many measurements included).
constexpr std::uint64_t PAD_FILE_LIMIT = 1024 * scan::MEGABYTE;

// The whole field must be one finite number. Blanks at both ends are cut first, so " 1.5 " passes
// while "1.5x", "1.5 2" and an empty field fail. On failure *out keeps its old value.
bool parse_number(const std::string& text, double* out) {
    std::string t = text;
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
    std::size_t start = t.find_first_not_of(" \t");
    if (start == std::string::npos) return false;
    t = t.substr(start);
    char* end = nullptr;
    // strtod sets errno only when a value is out of range and never clears it, so an ERANGE left
    // by an earlier call would refuse a good number.
    errno = 0;
    const double v = std::strtod(t.c_str(), &end);
    // The test on end makes sure that something was read and nothing is left over. strtod also
    // accepts the words "nan" and "inf", which isfinite turns away.
    if (end == t.c_str() || *end != '\0' || errno == ERANGE || !std::isfinite(v)) return false;
    *out = v;
    return true;
}

// Fields without the blanks around them, as a spreadsheet shows them.
void trim_fields(std::vector<std::string>* fields) {
    for (std::string& f : *fields) {
        const std::size_t a = f.find_first_not_of(" \t");
        const std::size_t b = f.find_last_not_of(" \t");
        // When a is npos the field is all blanks and b is npos too, so the subtraction is done
        // only when both are real positions.
        f = a == std::string::npos ? std::string() : f.substr(a, b - a + 1);
    }
}

// Counts the singular values that stand out from rounding noise. The limit is relative to the
// largest one, so scaling the whole matrix leaves the rank as it is. An all-zero matrix gives 0
// because the comparison is strict.
int rank_of(const Eigen::MatrixXd& m) {
    if (m.rows() == 0 || m.cols() == 0) return 0;
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(m);
    const Eigen::VectorXd s = svd.singularValues();
    const double largest = s.size() > 0 ? s(0) : 0.0;
    int rank = 0;
    for (int i = 0; i < s.size(); ++i)
        if (s(i) > largest * 1e-10) ++rank;
    return rank;
}

// The first row sets the column count, and the other rows are read to that length without a check,
// so they must not be shorter.
Eigen::MatrixXd to_matrix(const std::vector<std::vector<double>>& rows) {
    const std::size_t cols = rows.empty() ? 0 : rows[0].size();
    Eigen::MatrixXd m(static_cast<Eigen::Index>(rows.size()), static_cast<Eigen::Index>(cols));
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (std::size_t c = 0; c < cols; ++c) m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) = rows[r][c];
    return m;
}

}  // namespace

// The result is built in a local and copied out only after the last check, so *spectrum is
// unchanged when an error is returned.
int read_pad_spectrum(const std::string& path, PadSpectrum* spectrum, std::string* error) {
    std::string bytes;
    scan::LoadFailure failure;
    if (!scan::load_file_bytes(path, &bytes, PAD_FILE_LIMIT, &failure)) {
        *error = path + ": " + scan::load_failure_text(failure);
        return ERROR_EXIT;
    }
    // The first byte that isn't blank picks the reader: '$' opens an SPE file's first keyword and
    // '<' opens N42's XML. Anything else, an empty file included, goes to the system's own format.
    const std::size_t first = bytes.find_first_not_of(" \t\r\n");
    const char lead = first == std::string::npos ? '\0' : bytes[first];
    PadSpectrum read;
    if (lead == '$' || lead == '<') {
        spectrum_import::ParsedFile parsed;
        std::string problem;
        if (spectrum_import::parse_spectrum_text(bytes.data(), bytes.size(), &parsed, &problem) != 0) {
            *error = path + ": " + problem;
            return ERROR_EXIT;
        }
        if (parsed.spectra.empty()) {
            *error = path + ": holds no spectrum";
            return ERROR_EXIT;
        }
        const spectrum_import::ImportedSpectrum& s = parsed.spectra[0];
        std::vector<uint32_t> counts = s.counts;
        double stretch = 1.0;  // file channels per system channel
        if (counts.size() != static_cast<std::size_t>(CHANNELS)) {
            // Spread over the system's channels as the import tool's --rebin does.
            if (counts.empty() || spectrum_import::rebin(s.counts, CHANNELS, &counts, &problem) != 0) {
                *error = path + ": " + (problem.empty() ? "holds no channels" : problem);
                return ERROR_EXIT;
            }
            // A 2048-channel file gives 2048 / 1024 = 2, so a slope of 0.75 keV per file channel
            // becomes 1.5 keV per system channel below. The offset is kept as it is.
            stretch = static_cast<double>(s.counts.size()) / CHANNELS;
        }
        // A count of 2^31 or more turns negative in this cast, and the check after both branches
        // then refuses the file instead of passing on a wrong count.
        for (int c = 0; c < CHANNELS; ++c) read.counts[c] = static_cast<int32_t>(counts[c]);
        read.live_us = s.live_time_us;
        read.real_us = s.real_time_us;
        // A scale in another unit, or one without a positive slope, is no error: has_energy stays
        // false and the counts are still used. Terms above the linear one are dropped.
        if (s.energy_coefficients.size() >= 2 && s.energy_unit == "keV" && s.energy_coefficients[1] > 0.0) {
            read.has_energy = true;
            read.offset_kev = s.energy_coefficients[0];
            read.kev_per_channel = s.energy_coefficients[1] * stretch;
        }
    } else {
        scan::TextInput text;
        text.text = bytes;
        auto values = std::make_unique<assay::SpectrumValues>();
        if (!assay::scan_spectrum_values(&text, CHANNELS, values.get())) {
            *error = path + ": short or damaged spectrum file (not the system's format, SPE or N42?)";
            return ERROR_EXIT;
        }
        read.live_us = values->live_time;
        read.real_us = values->real_time;
        for (int c = 0; c < CHANNELS; ++c) read.counts[c] = values->channel[c];
    }
    for (int c = 0; c < CHANNELS; ++c) {
        if (read.counts[c] < 0) {
            *error = path + ": channel " + std::to_string(c) + " holds a negative count";
            return ERROR_EXIT;
        }
    }
    *spectrum = read;
    return 0;
}

int read_pad_table(const std::string& path, PadTable* table, std::string* error) {
    scan::TextInput text;
    scan::LoadFailure failure;
    if (!scan::load_text_file(path, &text, scan::METHOD_FILE_LIMIT, &failure)) {
        *error = path + ": " + scan::load_failure_text(failure);
        return ERROR_EXIT;
    }
    const std::string folder = std::filesystem::path(path).parent_path().string();
    // A table written by hand or by a spreadsheet: read by the lenient rules.
    tables::CsvReader reader = tables::csv_reader(text.text, tables::CsvMode::lenient);
    std::vector<std::vector<std::string>> records;
    std::vector<std::size_t> record_lines;
    std::vector<std::string> fields;
    std::string problem;
    // Blank lines are left out of records, so the index of a record is not its line in the file.
    // record_lines grows in step with records to let later messages name the true line.
    for (;;) {
        const int got = tables::read_csv_record(&reader, &fields, &problem);
        if (got == tables::CSV_END) break;
        if (got == tables::CSV_ERROR) {
            *error = path + ": line " + std::to_string(reader.record_line) + ": " + problem;
            return ERROR_EXIT;
        }
        trim_fields(&fields);
        if (fields.size() == 1 && fields[0].empty()) continue;
        records.push_back(fields);
        record_lines.push_back(reader.record_line);
    }
    if (records.empty()) {
        *error = path + ": empty; the first line names the columns: spectrum,K,U,Th";
        return ERROR_EXIT;
    }
    const std::vector<std::string>& header = records[0];
    if (header[0] != "spectrum") {
        *error = path + ": the first column must be 'spectrum' (header spectrum,K,U,Th)";
        return ERROR_EXIT;
    }
    PadTable read;
    // Both map a column to a component index, with -1 for none. For the header spectrum,K,K_sd,U
    // component_of is -1,0,-1,1 and sd_of is -1,-1,0,-1.
    std::vector<int> component_of(header.size(), -1), sd_of(header.size(), -1);
    for (std::size_t c = 1; c < header.size(); ++c) {
        const std::string& name = header[c];
        // The sd columns wait for the second pass, when all components are known, so K_sd may
        // stand before K.
        if (name.size() > 3 && name.compare(name.size() - 3, 3, "_sd") == 0) continue;
        if (name.empty() || name.size() > static_cast<std::size_t>(records::LABEL_FIELD - 1)) {
            *error = path + ": column '" + name + "' cannot be a component's label (1 to 9 characters)";
            return ERROR_EXIT;
        }
        if (static_cast<int>(read.components.size()) == MAX_COMPONENTS) {
            *error = path + ": more than " + std::to_string(MAX_COMPONENTS) + " components";
            return ERROR_EXIT;
        }
        component_of[c] = static_cast<int>(read.components.size());
        read.components.push_back(name);
    }
    for (std::size_t c = 1; c < header.size(); ++c) {
        const std::string& name = header[c];
        // A column without a component was skipped above for ending in "_sd" with more than three
        // characters, so the substr below can't underflow.
        if (component_of[c] >= 0) continue;
        const std::string base = name.substr(0, name.size() - 3);
        for (std::size_t k = 0; k < read.components.size(); ++k)
            if (read.components[k] == base) sd_of[c] = static_cast<int>(k);
        if (sd_of[c] < 0) {
            *error = path + ": column '" + name + "' is the sd of no component column";
            return ERROR_EXIT;
        }
    }
    if (read.components.empty()) {
        *error = path + ": no component columns after 'spectrum' (header spectrum,K,U,Th)";
        return ERROR_EXIT;
    }
    for (std::size_t l = 1; l < records.size(); ++l) {
        const std::vector<std::string>& fields = records[l];
        const std::string where = path + ": line " + std::to_string(record_lines[l]);
        // The counts must agree exactly because each field finds its meaning through the header's
        // column index.
        if (fields.size() != header.size()) {
            *error = where + ": " + std::to_string(fields.size()) + " fields where the header has " +
                     std::to_string(header.size());
            return ERROR_EXIT;
        }
        Pad pad;
        pad.spectrum = fields[0];
        if (pad.spectrum.empty()) {
            *error = where + ": no spectrum file named";
            return ERROR_EXIT;
        }
        // For a table at pads/PADS.csv the name k.spe becomes pads/k.spe. A table named without a
        // folder leaves the pad's name as written.
        pad.path = (pad.spectrum[0] == '/' || folder.empty()) ? pad.spectrum : folder + "/" + pad.spectrum;
        for (std::size_t c = 1; c < fields.size(); ++c) {
            double v = 0.0;
            // An empty cell is refused too, also in an sd column. To leave the sd at 0, the column
            // has to be absent.
            if (!parse_number(fields[c], &v)) {
                *error = where + " (pad " + pad.spectrum + "): '" + fields[c] + "' in column " + header[c] +
                         " is not a number";
                return ERROR_EXIT;
            }
            if (component_of[c] >= 0) pad.content[component_of[c]] = v;
            if (sd_of[c] >= 0) pad.content_sd[sd_of[c]] = v;
        }
        read.pads.push_back(pad);
    }
    *table = read;
    return 0;
}

double condition_number(const std::vector<std::vector<double>>& rows) {
    const Eigen::MatrixXd m = to_matrix(rows);
    if (m.size() == 0) return std::numeric_limits<double>::infinity();
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(m);
    const Eigen::VectorXd s = svd.singularValues();
    // Singular values come in decreasing order, and there are as many as the smaller of rows and
    // columns. With fewer rows than columns the result therefore tells only how independent the
    // rows are.
    const double smallest = s(s.size() - 1);
    // Written as a negation so that a NaN counts as singular, as does an all-zero matrix. Rows
    // {2,0} and {0,1} pass and give 2 / 1 = 2.
    if (!(smallest > s(0) * 1e-12)) return std::numeric_limits<double>::infinity();
    return s(0) / smallest;
}

// Leaves out one row at a time and compares ranks. For {1,0}, {2,0}, {0,1} the rank is 2. It stays
// 2 without row 0 or row 1 but falls to 1 without row 2, so the result is 0 and 1: both partners
// are named, not just the later one.
std::vector<int> dependent_rows(const std::vector<std::vector<double>>& rows) {
    const Eigen::MatrixXd m = to_matrix(rows);
    const int rank = rank_of(m);
    std::vector<int> dependent;
    for (Eigen::Index r = 0; r < m.rows(); ++r) {
        Eigen::MatrixXd without(m.rows() - 1, m.cols());
        for (Eigen::Index i = 0, k = 0; i < m.rows(); ++i)
            if (i != r) without.row(k++) = m.row(i);
        if (rank_of(without) == rank) dependent.push_back(static_cast<int>(r));
    }
    return dependent;
}

// Labels match exactly, case included, and *window is left alone when none does. The K, U and Th
// windows lie inside FIT_RANGE, while the Cs window lies below it.
bool usual_window(const std::string& component, Window* window) {
    if (component == "K") *window = Window{1370.0, 1570.0};
    else if (component == "U") *window = Window{1660.0, 1860.0};
    else if (component == "Th") *window = Window{2410.0, 2810.0};
    else if (component == "Cs") *window = Window{600.0, 720.0};
    else return false;
    return true;
}

}  // namespace calibration
