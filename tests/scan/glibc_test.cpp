// The readers against the C library itself: every reader and fscanf with
// the reader's format, on the same text, must agree on success, the value
// and the position the next read starts at, also after a failed read. The
// library is asked through a memory stream, whose position after a failed
// scan shows what the scan consumed. Integers out of range are compared
// against the project's own rule instead (saturation; negative "%u" by its
// exact value modulo 2^32).
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "scan/scan.h"

namespace {

enum Reader { INT32, UINT32, UINT64, INT64, FLOAT, DOUBLE, WORD, CHAR };
const Reader ALL_READERS[] = {INT32, UINT32, UINT64, INT64, FLOAT, DOUBLE, WORD, CHAR};
const char* const FORMAT[] = {"%d", "%u", "%lu", "%lld", "%f", "%lf", "%s", "%c"};

// One read: whether it converted, where the next read starts, and the value
// as bytes (a word as its characters).
struct Read {
    bool ok = false;
    std::size_t pos = 0;
    std::string value;
};

template <typename T>
std::string bytes(const T& v) {
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
}

std::vector<Read> ours(Reader reader, const std::string& text, int reads) {
    scan::TextInput in;
    in.text = text;
    std::vector<Read> got;
    for (int i = 0; i < reads; ++i) {
        Read r;
        switch (reader) {
            case INT32: { int32_t v = 0; r.ok = scan::read_int32(&in, &v); r.value = bytes(v); break; }
            case UINT32: { uint32_t v = 0; r.ok = scan::read_uint32(&in, &v); r.value = bytes(v); break; }
            case UINT64: { uint64_t v = 0; r.ok = scan::read_uint64(&in, &v); r.value = bytes(v); break; }
            case INT64: { int64_t v = 0; r.ok = scan::read_int64(&in, &v); r.value = bytes(v); break; }
            case FLOAT: { float v = 0; r.ok = scan::read_float(&in, &v); r.value = bytes(v); break; }
            case DOUBLE: { double v = 0; r.ok = scan::read_double(&in, &v); r.value = bytes(v); break; }
            case WORD: { std::string v; r.ok = scan::read_word(&in, &v); r.value = v; break; }
            case CHAR: { char v = 0; r.ok = scan::read_char(&in, &v); r.value = bytes(v); break; }
        }
        if (!r.ok) r.value.clear();
        r.pos = in.pos;
        got.push_back(r);
    }
    return got;
}

// The project's value for an integer that the library converts in another
// way: the text the scan consumed, read by strtoll/strtoull, saturated at
// the type's limits, and a negative "%u" taken modulo 2^32 by its digits.
std::string decided_integer(Reader reader, const std::string& consumed, const std::string& library_value) {
    const char* text = consumed.c_str();
    errno = 0;
    if (reader == INT32) {
        const long long v = std::strtoll(text, nullptr, 10);
        const int32_t clamped = v > INT32_MAX ? INT32_MAX : (v < INT32_MIN ? INT32_MIN : static_cast<int32_t>(v));
        return bytes(clamped);
    }
    if (reader == UINT32) {
        const char* p = text;
        while (scan::is_space(*p)) ++p;
        const bool negative = *p == '-';
        if (negative) {
            uint32_t mod = 0;  // the magnitude modulo 2^32
            for (const char* d = p + 1; *d >= '0' && *d <= '9'; ++d) mod = mod * 10u + static_cast<uint32_t>(*d - '0');
            return bytes(static_cast<uint32_t>(0u - mod));
        }
        const unsigned long long v = std::strtoull(text, nullptr, 10);
        return bytes(v > UINT32_MAX || errno == ERANGE ? UINT32_MAX : static_cast<uint32_t>(v));
    }
    return library_value;  // "%lu" and "%lld" are the library's own values
}

std::vector<Read> library(Reader reader, const std::string& text, int reads) {
    std::vector<Read> got;
    // A memory stream of no bytes is refused by some libraries: use a
    // one-byte buffer with nothing in it.
    char empty = 0;
    std::FILE* f = text.empty() ? fmemopen(&empty, 1, "r") : fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    if (f == nullptr) return got;
    if (text.empty()) std::fgetc(f);  // at the end already
    std::vector<char> word(text.size() + 2, '\x7f');
    for (int i = 0; i < reads; ++i) {
        const long before = std::ftell(f);
        Read r;
        switch (reader) {
            case INT32: { int v = 0; r.ok = std::fscanf(f, "%d", &v) == 1; r.value = bytes(static_cast<int32_t>(v)); break; }
            case UINT32: { unsigned v = 0; r.ok = std::fscanf(f, "%u", &v) == 1; r.value = bytes(static_cast<uint32_t>(v)); break; }
            case UINT64: { unsigned long v = 0; r.ok = std::fscanf(f, "%lu", &v) == 1; r.value = bytes(static_cast<uint64_t>(v)); break; }
            case INT64: { long long v = 0; r.ok = std::fscanf(f, "%lld", &v) == 1; r.value = bytes(static_cast<int64_t>(v)); break; }
            case FLOAT: { float v = 0; r.ok = std::fscanf(f, "%f", &v) == 1; r.value = bytes(v); break; }
            case DOUBLE: { double v = 0; r.ok = std::fscanf(f, "%lf", &v) == 1; r.value = bytes(v); break; }
            case WORD: { r.ok = std::fscanf(f, "%s", word.data()) == 1; break; }
            case CHAR: { char v = 0; r.ok = std::fscanf(f, "%c", &v) == 1; r.value = bytes(v); break; }
        }
        const long after = std::ftell(f);
        r.pos = text.empty() ? 0 : static_cast<std::size_t>(after);
        if (r.ok && reader == WORD) {
            // %s stores every character it took, a NUL included: the word is
            // what lies between the white space and the position.
            std::size_t start = static_cast<std::size_t>(before);
            while (start < r.pos && scan::is_space(text[start])) ++start;
            r.value.assign(word.data(), r.pos - start);
        }
        if (r.ok && (reader == INT32 || reader == UINT32))
            r.value = decided_integer(reader, text.substr(static_cast<std::size_t>(before), r.pos - before), r.value);
        if (!r.ok) r.value.clear();
        got.push_back(r);
    }
    std::fclose(f);
    return got;
}

std::string printable(const std::string& text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
        } else {
            char code[8];
            std::snprintf(code, sizeof code, "\\x%02x", c);
            out += code;
        }
    }
    return out;
}

// Three reads in a row, so that what a failed read consumed shows in where
// the next one starts. Returns whether both agree; describes the first
// difference.
bool agree(Reader reader, const std::string& text, std::string* difference) {
    const std::vector<Read> a = ours(reader, text, 3);
    const std::vector<Read> b = library(reader, text, 3);
    if (b.size() != a.size()) {
        *difference = "no memory stream";
        return false;
    }
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].ok != b[i].ok || a[i].pos != b[i].pos || a[i].value != b[i].value) {
            *difference = std::string(FORMAT[reader]) + " on \"" + printable(text) + "\", read " +
                          std::to_string(i + 1) + ": ours ok=" + std::to_string(a[i].ok) + " pos=" +
                          std::to_string(a[i].pos) + " value=" + printable(a[i].value) + "; library ok=" +
                          std::to_string(b[i].ok) + " pos=" + std::to_string(b[i].pos) +
                          " value=" + printable(b[i].value);
            return false;
        }
    }
    return true;
}

TEST(ScanAgainstLibrary, AdversarialWords) {
    std::vector<std::string> words = {
        // signs, points, and what follows them
        "", " ", "\n\t ", "-", "+", "- 5", "+-3", "-+3", "--3", "+ 3", ".", "-.", "+.5", ".5", "5.", "..", "1.5.3",
        ".e1", "-.e", "0.0.", "-0", "+0", "-x", "+file",
        // exponents
        "1e", "1E", "1e+", "1e-", "1e-x", "1e+-3", "1ee", "1e5e", "1.e3", "50.1e", "50.1e3", "1.5e", "e5", "-e",
        "1e400", "1e-400", "1e-46", "3.4028235e38", "3.4028236e38", "1e99999999999999999999", "7e-46",
        // hexadecimal prefixes and hexadecimal reals
        "0x", "0X", "0xg", "0x.", "0x.p1", "0x.1", "0xp3", "0x1p", "0x1P", "0x1p+", "0x1p3", "0X1P3", "0x1.8p1",
        "0xe", "0x1e", "0x1e+3", "0xe+3", "0x1.ep-3", "-0x", "+0x1", "0xx", "00x1", "0x0", "0x1p99999999999",
        "0xffffffffffffffffffffffff",
        // infinity and not-a-number spellings
        "i", "in", "inf", "INF", "infx", "infi", "infin", "infinit", "infinity", "INFINITY", "infinityx", "infix",
        "infinx", "+inf", "-i", "-inf", "n", "na", "nx", "nax", "nan", "NaN", "NAN", "-nan", "+nan", "nanx",
        "nan(", "nan()", "nan(1)", "nan(1", "-nan(1)", "nan(abc)x", "nan(1 2)", "-n",
        // leading zeros, very long digit runs, integer limits
        "00012", "000000000000000000000000000000000000000042", "2147483647", "2147483648", "-2147483648",
        "-2147483649", "4294967295", "4294967296", "-4294967296", "-4294967297", "9223372036854775807",
        "9223372036854775808", "-9223372036854775808", "-9223372036854775809", "18446744073709551615",
        "18446744073709551616", "-18446744073709551615", "-18446744073709551616", "-99999999999999999999999",
        // either side of the nine digits a count is read by without the general way
        "999999999", "-999999999", "1000000000", "0000000001", "000000000", "123456789x", "12345678\n9",
        // either side of the 19 digits read without a saturation test
        "9999999999999999999", "-9999999999999999999", "10000000000000000000", "99999999999999999999",
        "0000000000000000000018446744073709551616", "1844674407370955161", "18446744073709551614",
        std::string(400, '9'), "-" + std::string(400, '9'), "0." + std::string(400, '0') + "1",
        std::string(300, '1') + "e-300", "0x" + std::string(300, 'f'), "1." + std::string(1000, '3'),
        // words glued to letters, separators of every kind, a NUL
        "12abc", "1x", "-3-4", "7+8", "5,5", "1 2 3", "word\tnext", "a\vb\fc\rd", "\r", std::string("1\0" "2", 3),
        std::string("\0" "5", 2), "\x80" "1", "1\xa0" "2",
    };
    for (const std::string& word : words) {
        for (Reader reader : ALL_READERS) {
            std::string difference;
            EXPECT_TRUE(agree(reader, word, &difference)) << difference;
        }
    }
}

// The cases the project's files meet most, by hand, as the library reads
// them: where it succeeds with what, and where the next read starts.
TEST(ScanAgainstLibrary, HandCheckedReads) {
    const struct {
        const char* text;
        Reader reader;
        bool ok;
        double value;
        std::size_t pos;
    } cases[] = {
        {"1e", FLOAT, true, 1.0, 2},
        {"50.1e", FLOAT, true, 50.099998474121094, 5},
        {"1e+", DOUBLE, true, 1.0, 3},
        {"0x", FLOAT, false, 0, 2},
        {"0xg", DOUBLE, false, 0, 2},
        {"0x.", DOUBLE, true, 0.0, 3},
        {"infinit", FLOAT, false, 0, 7},
        {"infinity", DOUBLE, true, HUGE_VAL, 8},
        {"nan(1)", DOUBLE, true, NAN, 3},
        {"-", FLOAT, false, 0, 1},
        {"-", INT32, false, 0, 1},
        {"- 5", INT32, false, 0, 1},
        {"+-3", INT32, false, 0, 1},
        {".", INT32, false, 0, 0},
        {".", DOUBLE, false, 0, 1},
        {"0x10", INT32, true, 0, 1},
        {"-0x", UINT32, true, 0, 2},
    };
    for (const auto& c : cases) {
        scan::TextInput in = scan::text_input(c.text);
        double value = -1;
        bool ok = false;
        if (c.reader == FLOAT) {
            float f = -1;
            ok = scan::read_float(&in, &f);
            value = f;
        } else if (c.reader == DOUBLE) {
            ok = scan::read_double(&in, &value);
        } else if (c.reader == INT32) {
            int32_t i = -1;
            ok = scan::read_int32(&in, &i);
            value = i;
        } else {
            uint32_t u = 1;
            ok = scan::read_uint32(&in, &u);
            value = u;
        }
        EXPECT_EQ(ok, c.ok) << c.text << " " << FORMAT[c.reader];
        EXPECT_EQ(in.pos, c.pos) << c.text << " " << FORMAT[c.reader];
        if (c.ok && std::isnan(c.value)) {
            EXPECT_TRUE(std::isnan(value)) << c.text;
        } else if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
    // After "- 5" fails on its sign, the next read takes the 5.
    scan::TextInput in = scan::text_input("- 5 +-3");
    int32_t v = 0;
    EXPECT_FALSE(scan::read_int32(&in, &v));
    EXPECT_TRUE(scan::read_int32(&in, &v));
    EXPECT_EQ(v, 5);
    EXPECT_FALSE(scan::read_int32(&in, &v));
    EXPECT_TRUE(scan::read_int32(&in, &v));
    EXPECT_EQ(v, -3);
}

// Random texts from the characters that make numbers hard. The suite reads
// 10^6 per reader; SCAN_DIFFERENTIAL_STRINGS sets another number.
TEST(ScanAgainstLibrary, RandomTexts) {
    std::size_t count = 1000000;
    if (const char* text = std::getenv("SCAN_DIFFERENTIAL_STRINGS")) count = std::strtoull(text, nullptr, 10);
    const std::string alphabet = "0123456789012345+-..exnaif() \t\n\rpEXNIty";
    for (Reader reader : ALL_READERS) {
        std::mt19937_64 random(12345 + static_cast<unsigned>(reader));
        std::uniform_int_distribution<std::size_t> length(0, 10), pick(0, alphabet.size() - 1);
        int failures = 0;
        for (std::size_t i = 0; i < count && failures < 10; ++i) {
            std::string text(length(random), ' ');
            for (char& c : text) c = alphabet[pick(random)];
            text = scan::text_input(text).text;  // as a file reads: CR LF folded
            std::string difference;
            if (!agree(reader, text, &difference)) {
                ADD_FAILURE() << difference;
                ++failures;
            }
        }
    }
}

}  // namespace

namespace {

// A run of counts read at once gives what the reads one by one give: the
// values (a failed read leaves its element as it was), whether all
// converted, and where the next read starts; the single reads are held to
// the library above.
TEST(ScanAgainstLibrary, CountsReadAtOnceAsOneByOne) {
    const std::string alphabet = "0123456789 0123456789\n\t+-x.e";
    std::mt19937_64 random(777);
    std::uniform_int_distribution<std::size_t> length(0, 60), pick(0, alphabet.size() - 1);
    std::uniform_int_distribution<int> count_of(0, 12);
    std::vector<std::string> texts = {"", "1 2 3", "999999999 1000000000 -5 +7", "12 x 3", "4294967296 2147483648",
                                      std::string(30, '9') + " 1", "0000000001\n0000000000012", "5 -", "- 5 6"};
    for (int i = 0; i < 20000; ++i) {
        std::string text(length(random), ' ');
        for (char& c : text) c = alphabet[pick(random)];
        texts.push_back(text);
    }
    for (const std::string& text : texts) {
        const int count = text.size() < 12 ? 6 : count_of(random);
        scan::TextInput at_once = scan::text_input(text);
        scan::TextInput one_by_one = at_once;
        std::vector<int32_t> got(count, -77), expected(count, -77);
        const bool all = scan::read_int32s(&at_once, got.data(), count);
        bool every = true;
        for (int k = 0; k < count; ++k) every = scan::read_int32(&one_by_one, &expected[k]) && every;
        EXPECT_EQ(all, every) << printable(text);
        EXPECT_EQ(at_once.pos, one_by_one.pos) << printable(text);
        EXPECT_EQ(got, expected) << printable(text);
    }
}

}  // namespace
