// Text the tools write: UTF-8 cut on character boundaries, invalid bytes
// marked, control characters shown, formula cells kept as text. The cases
// are worked by hand from RFC 3629's table of well-formed sequences.
#include <gtest/gtest.h>

#include <string>

#include "scan/utf8.h"

namespace {

const std::string MARK = scan::REPLACEMENT_MARK;

TEST(Utf8, InvalidBytesAreMarkedOneByOne) {
    const struct {
        std::string in, out;
        std::size_t replaced;
    } cases[] = {
        {"plain", "plain", 0},
        {"K\xC3\xA4se", "K\xC3\xA4se", 0},                         // ä
        {"\xE2\x82\xAC \xF0\x9F\x98\x80", "\xE2\x82\xAC \xF0\x9F\x98\x80", 0},  // € and an emoji
        {"a\xFFz", "a" + MARK + "z", 1},
        {"\xC0\xAF", MARK + MARK, 2},                              // overlong '/'
        {"\xE0\x80\xAF", MARK + MARK + MARK, 3},                   // overlong in three bytes
        {"\xED\xA0\x80", MARK + MARK + MARK, 3},                   // a surrogate
        {"\xF4\x90\x80\x80", MARK + MARK + MARK + MARK, 4},        // above U+10FFFF
        {"\xC3", MARK, 1},                                          // cut at the end
        {"\x80x", MARK + "x", 1},                                   // a lone continuation
        {"na\xEFve\xCC", "na" + MARK + "ve" + MARK, 2},              // Latin-1 bytes
    };
    for (const auto& c : cases) {
        std::size_t replaced = 0;
        EXPECT_EQ(scan::valid_utf8(c.in, &replaced), c.out) << c.in;
        EXPECT_EQ(replaced, c.replaced) << c.in;
    }
}

TEST(Utf8, CutsFallOnCharacterBoundaries) {
    // "Kä€😀": 1, 2, 3 and 4 bytes
    const std::string text = "K\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80";
    const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 10};
    for (std::size_t max = 0; max < sizeof expected / sizeof expected[0]; ++max)
        EXPECT_EQ(scan::utf8_prefix_length(text, max), expected[max]) << max;
    EXPECT_EQ(scan::utf8_prefix("\xFF\xFE" "ab", 3), "\xFF\xFE" "a");  // stray bytes count one each

    // A label cut at 9 bytes inside its last character loses that character;
    // a whole one keeps everything.
    EXPECT_EQ(scan::whole_utf8("Kalium\xC3\xA4\xC3"), "Kalium\xC3\xA4");
    EXPECT_EQ(scan::whole_utf8("Kaliu\xE2\x82\xAC\xE2\x82"), "Kaliu\xE2\x82\xAC");
    EXPECT_EQ(scan::whole_utf8("Kal\xF0\x9F\x98"), "Kal");
    EXPECT_EQ(scan::whole_utf8("K\xC3\xA4"), "K\xC3\xA4");
    EXPECT_EQ(scan::whole_utf8("K\xFF"), "K" + MARK);  // not a cut: marked
}

TEST(Utf8, ControlCharactersArePrintedAsEscapes) {
    EXPECT_EQ(scan::printable("NaI\x1B]0;owned\x07 3x3"), "NaI\\x1B]0;owned\\x07 3x3");
    EXPECT_EQ(scan::printable("a\tb\nc\x7F"), "a\\x09b\\x0Ac\\x7F");
    EXPECT_EQ(scan::printable("\xC2\x9B" "2J \xC2\xA0"), "\\x9B2J \xC2\xA0");  // C1 CSI; no-break space kept
    EXPECT_EQ(scan::printable("K\xC3\xA4\xFF"), "K\xC3\xA4" + MARK);
}

TEST(Utf8, FormulaCellsBecomeText) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"=HYPERLINK(\"x\")", "'=HYPERLINK(\"x\")"}, {"+1", "'+1"}, {"-2+3", "'-2+3"}, {"@SUM(A1)", "'@SUM(A1)"},
        {"\tx", "'\tx"}, {"sum/a=b", "sum/a=b"}, {"", ""}, {"'quoted", "'quoted"},
    };
    for (const auto& c : cases) EXPECT_EQ(scan::formula_safe(c.in), c.out) << c.in;
}

}  // namespace
