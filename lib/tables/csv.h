// The one reader of the chain's comma-separated tables (the details table,
// truth.csv, a type line).
//
// The rules (RFC 4180), CsvMode::strict:
// - fields are separated by commas; a record ends at LF or CR LF, or at the
//   end of the data (a missing final line end is no fault); data that ends
//   in a line end has no empty record after it;
// - a field whose first character is a quote is quoted: inside it a doubled
//   quote is one quote, and commas, CR and LF are text; it must be closed,
//   and its closing quote must be followed by a comma, a line end or the end
//   of the data;
// - a quote anywhere else in a field, a CR not followed by LF outside a
//   quoted field and a NUL byte anywhere are errors;
// - a blank line is a record of one empty field (a table then finds it has
//   too few fields).
//
// CsvMode::lenient, for the tools that read tables written by hand or by
// spreadsheets (the QA report and the validation): every quote outside a
// quoted field opens one, wherever it stands (`a"b,c"d` is the field
// `ab,cd`); a lone CR ends a record as LF does; blank lines are no records;
// a NUL byte is text. An unclosed quote is an error here as well: the record
// it would cut off is not read.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tables {

enum class CsvMode { strict, lenient };

// A table being read, one record at a time, so that a table of a million
// rows is never held as fields. `data` must outlive the reader.
struct CsvReader {
    const char* data = nullptr;
    std::size_t size = 0;
    CsvMode mode = CsvMode::strict;
    std::size_t pos = 0;
    std::size_t line = 1;         // of the next record's first character
    std::size_t record_line = 0;  // of the record read last
};

CsvReader csv_reader(const char* data, std::size_t size, CsvMode mode);
CsvReader csv_reader(const std::string& text, CsvMode mode);

inline constexpr int CSV_RECORD = 1;
inline constexpr int CSV_END = 0;
inline constexpr int CSV_ERROR = -1;

// The next record into *fields (at least one field): CSV_RECORD, CSV_END at
// the end of the data, or CSV_ERROR with the problem in *error ("a quoted
// field is not closed"; the record's line is reader->record_line), after
// which the reader stays at the error.
int read_csv_record(CsvReader* reader, std::vector<std::string>* fields, std::string* error);

// The same on a text from *pos, for a caller that keeps only a position:
// false at the end of the text or on an error.
bool read_csv_record(const std::string& text, std::size_t* pos, std::vector<std::string>* fields, CsvMode mode);

}  // namespace tables
