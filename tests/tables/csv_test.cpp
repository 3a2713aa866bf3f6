// The one CSV reader: its rules in both modes, worked by hand, and every
// table a writer of the chain's quoting writes read back as written.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tables/csv.h"

namespace {

using Records = std::vector<std::vector<std::string>>;
using tables::CsvMode;

struct Read {
    Records records;
    std::string error;  // "" when the whole text was read
    std::size_t error_line = 0;
};

Read read_all(const std::string& text, CsvMode mode) {
    Read out;
    tables::CsvReader reader = tables::csv_reader(text, mode);
    std::vector<std::string> fields;
    for (;;) {
        const int status = tables::read_csv_record(&reader, &fields, &out.error);
        if (status == tables::CSV_END) return out;
        if (status == tables::CSV_ERROR) {
            out.error_line = reader.record_line;
            return out;
        }
        out.records.push_back(fields);
    }
}

struct Case {
    std::string text;
    Records strict;
    const char* strict_error;  // "" when read
    Records lenient;
    const char* lenient_error;
};

TEST(TablesCsv, BothModesFollowTheirRules) {
    using namespace std::string_literals;
    const Case cases[] = {
        {"a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}, "", {{"a", "b"}, {"1", "2"}}, ""},
        // CR LF ends a record, the last one needs no line end
        {"a,b\r\n1,2", {{"a", "b"}, {"1", "2"}}, "", {{"a", "b"}, {"1", "2"}}, ""},
        {"\"x, y\",\"say \"\"hi\"\"\",\n", {{"x, y", "say \"hi\"", ""}}, "", {{"x, y", "say \"hi\"", ""}}, ""},
        {"\"two\r\nlines\",2\n", {{"two\r\nlines", "2"}}, "", {{"two\r\nlines", "2"}}, ""},
        {",\n", {{"", ""}}, "", {{"", ""}}, ""},
        {"\"\"\n", {{""}}, "", {{""}}, ""},
        // a blank line: a record of one empty field, or none
        {"a\n\nb\n", {{"a"}, {""}, {"b"}}, "", {{"a"}, {"b"}}, ""},
        {"a\r\n\r\n", {{"a"}, {""}}, "", {{"a"}}, ""},
        // a lone CR: an error, or a record end
        {"a,b\rc\n", {}, "a CR not followed by LF outside a quoted field", {{"a", "b"}, {"c"}}, ""},
        {"\"a\"\rb\n", {}, "text after a quoted field", {{"a"}, {"b"}}, ""},
        // quotes elsewhere in a field
        {"a\"b,c\"d\n", {}, "a quote inside an unquoted field", {{"ab,cd"}}, ""},
        {"\"a\"b,c\n", {}, "text after a quoted field", {{"ab", "c"}}, ""},
        // NUL bytes
        {"a\0b,c\n"s, {}, "a NUL byte in a field", {{"a\0b"s, "c"}}, ""},
        {"\"a\0\",c\n"s, {}, "a NUL byte in a field", {{"a\0"s, "c"}}, ""},
        // an unclosed quote: the record it would cut off is not read
        {"a\n\"open,1\n", {{"a"}}, "a quoted field is not closed", {{"a"}}, "a quoted field is not closed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Read strict = read_all(c.text, CsvMode::strict);
        EXPECT_EQ(strict.records, c.strict);
        EXPECT_EQ(strict.error, c.strict_error);
        const Read lenient = read_all(c.text, CsvMode::lenient);
        EXPECT_EQ(lenient.records, c.lenient);
        EXPECT_EQ(lenient.error, c.lenient_error);
    }
}

// Line numbers count the line breaks inside quoted fields and, in the
// lenient mode, the blank lines and lone CRs passed over.
TEST(TablesCsv, ErrorsNameTheLineTheRecordStartsOn) {
    const struct {
        const char* text;
        CsvMode mode;
        std::size_t line;
    } cases[] = {
        {"h\n\"a\nb\"\nx\"y\n", CsvMode::strict, 4},
        {"h\r\n\"a\r\nb\"\r\nx\"\n", CsvMode::strict, 4},
        {"h\n\n\r\"a\nb\"\n\"open\n", CsvMode::lenient, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const Read read = read_all(c.text, c.mode);
        EXPECT_FALSE(read.error.empty());
        EXPECT_EQ(read.error_line, c.line);
    }
}

TEST(TablesCsv, PositionFormStopsAtTheEndAndAtAnError) {
    const std::string text = "a,b\n\"c\n";
    std::size_t pos = 0;
    std::vector<std::string> fields;
    ASSERT_TRUE(tables::read_csv_record(text, &pos, &fields, CsvMode::strict));
    EXPECT_EQ(pos, 4u);
    EXPECT_FALSE(tables::read_csv_record(text, &pos, &fields, CsvMode::strict));
    EXPECT_EQ(pos, 4u) << "a failed read leaves the position";
    pos = text.size();
    EXPECT_FALSE(tables::read_csv_record(text, &pos, &fields, CsvMode::lenient));
}

// A field quoted only when it holds a comma, a quote, CR or LF, as corvane
// writes the details table; a record of one empty field quoted, since a
// blank line would not read back.
std::string written(const Records& records, const char* line_end) {
    std::string out;
    for (const std::vector<std::string>& r : records) {
        for (std::size_t i = 0; i < r.size(); ++i) {
            if (i > 0) out += ',';
            const std::string& f = r[i];
            if (f.find_first_of(",\"\r\n") == std::string::npos && !(r.size() == 1 && f.empty())) {
                out += f;
                continue;
            }
            out += '"';
            for (const char c : f) {
                if (c == '"') out += '"';
                out += c;
            }
            out += '"';
        }
        out += line_end;
    }
    return out;
}

TEST(TablesCsv, WhatTheWriterWritesReadsBackInBothModes) {
    std::mt19937 random(20270101);
    const char alphabet[] = {'a', '1', ',', '"', '\n', '\r', ' ', '.'};
    std::uniform_int_distribution<int> letter(0, 7), length(0, 4), count(1, 4);
    for (int trial = 0; trial < 3000; ++trial) {
        Records records(static_cast<std::size_t>(count(random)));
        for (auto& r : records) {
            r.resize(static_cast<std::size_t>(count(random)));
            for (std::string& f : r)
                for (int i = length(random); i > 0; --i) f += alphabet[letter(random)];
        }
        for (const char* end : {"\n", "\r\n"}) {
            const std::string text = written(records, end);
            SCOPED_TRACE(text);
            for (const CsvMode mode : {CsvMode::strict, CsvMode::lenient}) {
                const Read read = read_all(text, mode);
                EXPECT_EQ(read.error, "");
                EXPECT_EQ(read.records, records);
            }
        }
    }
}

}  // namespace
