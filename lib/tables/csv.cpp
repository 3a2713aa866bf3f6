/*
 * Splits comma-separated text into records, one per call, with the reader carrying position and
 * line number from call to call. The public read skips blank lines in the lenient mode, notes
 * where the record starts and hands over to the strict or the lenient parser. Both parsers work on
 * a local index and store it back in the reader at the record's end, while an error stores the
 * place of the problem instead.
 */
#include "tables/csv.h"

namespace tables {

namespace {

constexpr const char* NOT_CLOSED = "a quoted field is not closed";
constexpr const char* AFTER_QUOTE = "text after a quoted field";
constexpr const char* QUOTE_INSIDE = "a quote inside an unquoted field";
constexpr const char* LONE_CR = "a CR not followed by LF outside a quoted field";
constexpr const char* NUL_BYTE = "a NUL byte in a field";

// A CR as the last byte of the data is no CR LF, and the size test keeps the look ahead inside the
// buffer.
bool is_crlf(const CsvReader& r, std::size_t i) { return r.data[i] == '\r' && i + 1 < r.size && r.data[i + 1] == '\n'; }

// The record end at i (LF, CR LF, and in the lenient mode a lone CR): its
// length, 0 when there is none.
std::size_t line_end_at(const CsvReader& r, std::size_t i) {
    if (r.data[i] == '\n') return 1;
    if (r.data[i] != '\r') return 0;
    if (i + 1 < r.size && r.data[i + 1] == '\n') return 2;
    return r.mode == CsvMode::lenient ? 1 : 0;
}

// Counts a line break inside a quoted field for the line numbers.
void count_break(CsvReader* r, std::size_t i) {
    // A CR LF is counted once, at its LF, so its CR must not count in the lenient mode either.
    if (r->data[i] == '\n' || (r->mode == CsvMode::lenient && r->data[i] == '\r' && !is_crlf(*r, i))) ++r->line;
}

int fail(CsvReader* r, std::size_t i, const char* problem, std::string* error) {
    // An unclosed field leaves pos at the end of the data, so one more call would return CSV_END:
    // callers must act on the first CSV_ERROR.
    r->pos = i;
    *error = problem;
    return CSV_ERROR;
}

// A quoted field of the strict rules, from the character after its opening
// quote; i ends after the closing quote.
int strict_quoted(CsvReader* r, std::size_t* at, std::string* field, std::string* error) {
    std::size_t i = *at;
    for (;;) {
        if (i >= r->size) return fail(r, i, NOT_CLOSED, error);
        const char c = r->data[i];
        if (c == '\0') return fail(r, i, NUL_BYTE, error);
        if (c == '"') {
            // Doubled quotes are tested before a closing one: after the opening quote, a""b" gives
            // a"b and stops at the last quote.
            if (i + 1 < r->size && r->data[i + 1] == '"') {
                *field += '"';
                i += 2;
                continue;
            }
            *at = i + 1;
            return CSV_RECORD;
        }
        count_break(r, i);
        *field += c;
        ++i;
    }
}

int read_strict(CsvReader* r, std::vector<std::string>* fields, std::string* error) {
    std::size_t i = r->pos;
    std::string field;
    for (;;) {
        if (i < r->size && r->data[i] == '"') {
            ++i;
            if (strict_quoted(r, &i, &field, error) != CSV_RECORD) return CSV_ERROR;
            // A lone CR straight after the closing quote is reported here as text after a quoted
            // field, not as a lone CR.
            if (i < r->size && r->data[i] != ',' && r->data[i] != '\n' && !is_crlf(*r, i))
                return fail(r, i, AFTER_QUOTE, error);
        } else {
            for (; i < r->size && r->data[i] != ',' && r->data[i] != '\n' && !is_crlf(*r, i); ++i) {
                const char c = r->data[i];
                if (c == '"') return fail(r, i, QUOTE_INSIDE, error);
                if (c == '\0') return fail(r, i, NUL_BYTE, error);
                if (c == '\r') return fail(r, i, LONE_CR, error);
                field += c;
            }
        }
        fields->push_back(std::move(field));
        field.clear();
        if (i >= r->size) break;
        if (r->data[i] == ',') {
            // Going round again even at the end of the data gives "a," its second, empty field.
            ++i;
            continue;
        }
        // Commas and the end of the data are dealt with above, so a LF or CR LF stands here and
        // the step is 1 or 2.
        i += line_end_at(*r, i);
        ++r->line;
        break;
    }
    r->pos = i;
    return CSV_RECORD;
}

int read_lenient(CsvReader* r, std::vector<std::string>* fields, std::string* error) {
    std::size_t i = r->pos;
    std::string field;
    bool quoted = false;
    for (;;) {
        if (i >= r->size) {
            if (quoted) return fail(r, i, NOT_CLOSED, error);
            fields->push_back(std::move(field));
            break;
        }
        const char c = r->data[i];
        if (quoted) {
            if (c == '"' && i + 1 < r->size && r->data[i + 1] == '"') {
                field += '"';
                i += 2;
            } else if (c == '"') {
                // The closing quote ends only the quoting, not the field: later characters are
                // appended to the same text until a comma or record end.
                quoted = false;
                ++i;
            } else {
                count_break(r, i);
                field += c;
                ++i;
            }
            continue;
        }
        if (c == '"') {
            quoted = true;
            ++i;
        } else if (c == ',') {
            fields->push_back(std::move(field));
            field.clear();
            ++i;
        } else if (const std::size_t end = line_end_at(*r, i); end > 0) {
            fields->push_back(std::move(field));
            i += end;
            ++r->line;
            break;
        } else {
            field += c;
            ++i;
        }
    }
    r->pos = i;
    return CSV_RECORD;
}

}  // namespace

CsvReader csv_reader(const char* data, std::size_t size, CsvMode mode) {
    CsvReader reader;
    reader.data = data;
    reader.size = size;
    reader.mode = mode;
    return reader;
}

CsvReader csv_reader(const std::string& text, CsvMode mode) { return csv_reader(text.data(), text.size(), mode); }

int read_csv_record(CsvReader* reader, std::vector<std::string>* fields, std::string* error) {
    fields->clear();
    if (reader->mode == CsvMode::lenient) {
        // Blank lines are no records.
        while (reader->pos < reader->size) {
            const std::size_t end = line_end_at(*reader, reader->pos);
            if (end == 0) break;
            reader->pos += end;
            ++reader->line;
        }
    }
    if (reader->pos >= reader->size) return CSV_END;
    // Taken before parsing, because line breaks inside quoted fields advance line while the record
    // is read.
    reader->record_line = reader->line;
    const int status = reader->mode == CsvMode::lenient ? read_lenient(reader, fields, error)
                                                        : read_strict(reader, fields, error);
    // Fields gathered before the error are dropped, so a caller never sees part of a record.
    if (status != CSV_RECORD) fields->clear();
    return status;
}

bool read_csv_record(const std::string& text, std::size_t* pos, std::vector<std::string>* fields, CsvMode mode) {
    CsvReader reader = csv_reader(text, mode);
    reader.pos = *pos;
    std::string error;
    // *pos moves only after a whole record; at the end or on an error it keeps its value, and the
    // caller cannot tell the two apart.
    if (read_csv_record(&reader, fields, &error) != CSV_RECORD) return false;
    *pos = reader.pos;
    return true;
}

}  // namespace tables
