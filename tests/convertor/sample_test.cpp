// The convertor's spectrum reader and writer: edge cases, random texts
// against the scanners, write errors, sums of records.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <memory>
#include <random>
#include <string>

#include "convertor/convertor.h"
#include "scan/scan.h"
#include "spectrum_text/spectrum_text.h"
#include "tests/convertor/spectra.h"
#include "tests/support/test_support.h"

namespace {

using convertor::ConvertorSample;
using test_support::channels_of;
using convertor_test::spectrum_text;
using test_support::ScratchDir;
using test_support::write_file;

// A record full of leftovers of an earlier file.
std::unique_ptr<ConvertorSample> stale_sample() {
    // No field is 0, so a value the reader fails to set stands out where a case expects 0. The two
    // times differ so that they can be told apart.
    auto s = std::make_unique<ConvertorSample>();
    s->live_time = 77;
    s->real_time = 78;
    for (auto& c : s->channel) c = 9;
    for (auto& t : s->trailer) t = 9.0f;
    s->longitude = s->latitude = s->altitude = 9.0;
    return s;
}

// The rows are filled by position, so a new field must be added at the same place in every row.
// Channel 5 is the last count of the six-value short file, and channel 1023 the last of a full
// one.
struct ReaderCase {
    const char* what;
    std::string text;
    bool complete;
    uint32_t channel0, channel5, channel1023;
    float trailer0, trailer3;
    double latitude, longitude, altitude;
};

TEST(ConvertorReader, EdgeCases) {
    const auto ramp = channels_of([](int k) { return k; });
    // Counts are taken modulo 2^32 when negative, so -3 becomes 4294967293, while 99999999999 is
    // held at 4294967295. In "1 1 7.5" the count ends at the point: channel 0 is 7, no further
    // count can start at ".5", and the trailer reads it as 0.5.
    const ReaderCase cases[] = {
        {"times replaced, no position line", spectrum_text(ramp, "", "2000000\n2000000\n"), true, 0, 5, 1023, 0, 0, 0, 0, 0},
        {"position line: latitude first in the file",
         spectrum_text(ramp, "50.1 14.4 230", "2000000\n2000000\n", "1.5\n2\n3\n-4.25"), true, 0, 5, 1023,
         1.5f, -4.25f, 50.1, 14.4, 230},
        {"negative counts wrap, huge ones saturate",
         spectrum_text(channels_of([](int k) { return k == 0 ? -3LL : k == 5 ? 99999999999LL : 4294967295LL; })),
         true, 4294967293u, 4294967295u, 4294967295u, 0, 0, 0, 0, 0},
        {"CR LF line breaks",
         [] {
             // Turns each line feed into CR LF and leaves all else as it is, so the expected
             // values are those of the plain text.
             std::string t = spectrum_text(channels_of([](int k) { return k; }), "1 2 3");
             std::string crlf;
             for (char c : t) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
             return crlf;
         }(),
         true, 0, 5, 1023, 0, 0, 1, 2, 3},
        {"short file: the values it lacks are 0",
         spectrum_text(std::vector<long long>(6, 4), "", "1\n1\n", ""), false, 4, 4, 0, 0, 0, 0, 0, 0},
        {"empty file", "", false, 0, 0, 0, 0, 0, 0, 0, 0},
        {"a word among the counts stops the counts", "1 1 10 11 12 x 14 15", false, 10, 0, 0, 0, 0, 0, 0, 0},
        {"a decimal count: its fraction becomes the first trailer value",
         "1 1 7.5 ", false, 7, 0, 0, 0.5f, 0, 0, 0, 0},
        {"a position line of one value", spectrum_text(ramp, "50.1"), false, 0, 5, 1023, 0, 0, 50.1, 0, 0},
    };
    ScratchDir dir;
    for (const ReaderCase& c : cases) {
        const std::string path = dir.file("s.spc");
        write_file(path, c.text);
        auto s = stale_sample();
        convertor::SampleReport report;
        // Starts as the opposite of what is expected, so a reader that never sets it fails the
        // check.
        report.complete = !c.complete;
        ASSERT_EQ(convertor::read_sample(path, s.get(), &report), 1) << c.what;
        EXPECT_EQ(report.complete, c.complete) << c.what;
        // Both times are one second whatever the text says, be it 2000000, 1 or nothing at all.
        EXPECT_EQ(s->live_time, 1000000) << c.what;
        EXPECT_EQ(s->real_time, 1000000) << c.what;
        EXPECT_EQ(s->channel[0], c.channel0) << c.what;
        EXPECT_EQ(s->channel[5], c.channel5) << c.what;
        EXPECT_EQ(s->channel[1023], c.channel1023) << c.what;
        EXPECT_EQ(s->trailer[0], c.trailer0) << c.what;
        EXPECT_EQ(s->trailer[3], c.trailer3) << c.what;
        EXPECT_EQ(s->latitude, c.latitude) << c.what;
        EXPECT_EQ(s->longitude, c.longitude) << c.what;
        EXPECT_EQ(s->altitude, c.altitude) << c.what;
    }
}

// The reader as plain scans: scan's "%lld" twice, "%u" per channel, "%f"
// until one fails, "%lf" until one fails.
void scan_reference(const std::string& text, ConvertorSample* s) {
    scan::TextInput in = scan::text_input(text);
    int64_t time = 0;
    // The times are read only to move past them, and the second only if the first was there; their
    // values are dropped.
    if (scan::read_int64(&in, &time)) scan::read_int64(&in, &time);
    for (auto& c : s->channel) {
        // Cleared first, so a count that cannot be read is 0. The loop does not stop at a failure:
        // at a word such as x every further read fails on the same spot, and the remaining
        // channels become 0 too.
        c = 0;
        scan::read_uint32(&in, &c);
    }
    // All are cleared before any is read, because the loop below stops at the first failure and
    // would leave old values behind it.
    for (auto& t : s->trailer) t = 0;
    for (auto& t : s->trailer)
        if (!scan::read_float(&in, &t)) break;
    double* position[3] = {&s->latitude, &s->longitude, &s->altitude};
    for (double* p : position) *p = 0;
    for (double* p : position)
        if (!scan::read_double(&in, p)) break;
}

// The reader takes plain digit words itself and must read every text exactly
// as the scans do; here 400 random texts made of digit runs of every length,
// signs, points, exponents, tabs, CR LF, letters, NUL bytes and nan.
TEST(ConvertorReader, ReadsRandomTextsAsTheScansDo) {
    const char* pieces[] = {"0",  "7",  "123456789", "1234567890", "4294967295", "4294967296", "99999999999999999999",
                            "00000000012", "-3", "+4", "-", "+", ".5", "7.5", "1e3", "x", "nan", "inf", " ", "\n",
                            "\t", "\r\n", "\r", "\v", "NUL", "12x", "  ", "\n\n"};
    // A fixed seed gives the same 400 texts on every run, so the round number in a failure message
    // is enough to find the text again.
    std::mt19937_64 random(17);
    for (int round = 0; round < 400; ++round) {
        // Odd rounds begin with two good times, so their random words start at channel 0; in even
        // rounds the words stand where the times are read as well.
        std::string text = round % 2 ? "1000000\n1000000\n" : "";
        // Up to 1100 words, against two times and 1024 counts: some texts end among the channels,
        // others reach the trailer and the position.
        const int words = 1 + static_cast<int>(random() % 1100);
        for (int w = 0; w < words; ++w) {
            // 28 of the 120 values choose a special piece, the rest a plain number from 0 to 999,
            // so odd pieces stay rare enough for long stretches of counts.
            const std::size_t pick = random() % 120;
            if (pick < std::size(pieces)) {
                // Entry 24 is the placeholder "NUL", since a C string cannot hold a zero byte.
                // Adding a piece before it means changing this index.
                text += pick == 24 ? std::string(1, '\0') : std::string(pieces[pick]);
            } else {
                text += std::to_string(random() % 1000);
            }
            text += random() % 3 ? "\n" : " ";
        }
        auto fast = stale_sample(), reference = stale_sample();
        scan::TextInput in = scan::text_input(text);
        convertor::parse_sample(&in, fast.get(), nullptr);
        scan_reference(text, reference.get());
        for (int k = 0; k < 1024; ++k) ASSERT_EQ(fast->channel[k], reference->channel[k]) << "round " << round << " channel " << k;
        // Bytes are compared, not values: nan would differ from itself under ==, and 0 and -0
        // would pass as the same.
        ASSERT_EQ(std::memcmp(fast->trailer, reference->trailer, sizeof fast->trailer), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(&fast->latitude, &reference->latitude, sizeof(double)), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(&fast->longitude, &reference->longitude, sizeof(double)), 0) << "round " << round;
        ASSERT_EQ(std::memcmp(&fast->altitude, &reference->altitude, sizeof(double)), 0) << "round " << round;
    }
}

TEST(ConvertorReader, UnreadableFileLeavesTheRecordUnchanged) {
    ScratchDir dir;
    test_support::make_dir(dir.file("folder"));
    // Two ways to fail: the missing file cannot be opened, while a folder can be opened for
    // reading on Linux and fails only when read. The record must therefore stay untouched until
    // the content has been read.
    for (const std::string& path : {dir.file("missing.spc"), dir.file("folder")}) {
        auto s = stale_sample();
        convertor::SampleReport report;
        EXPECT_EQ(convertor::read_sample(path, s.get(), &report), 0) << path;
        EXPECT_EQ(s->live_time, 77);
        EXPECT_EQ(s->channel[100], 9u);
        EXPECT_EQ(s->trailer[2], 9.0f);
        EXPECT_EQ(s->altitude, 9.0);
    }
}

TEST(ConvertorWriter, ExactFormAndRoundTrip) {
    ScratchDir dir;
    std::vector<uint32_t> channels(1024);
    // Channel 7 holds the largest 32-bit count; the others are multiples of 3, up to 3069 in
    // channel 1023.
    for (int k = 0; k < 1024; ++k) channels[k] = k == 7 ? 4294967295u : static_cast<uint32_t>(k * 3);
    const std::string path = dir.file("out.spc");
    std::FILE* f = std::fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The second time needs more than 32 bits. The writer returns 0 on success and leaves the
    // stream open for the caller to close.
    EXPECT_EQ(spectrum_text::write_body(f, 6000000, 4294967296000000LL, channels.data()), 0);
    std::fclose(f);
    const std::string text = test_support::read_file(path);
    EXPECT_EQ(text, test_support::spectrum_text(6000000, 4294967296000000LL, channels));
    // 1030 lines, the last without a line break, and no position line
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1029);
    // Two trailer values of 8 characters and the line break between them make 17.
    EXPECT_EQ(text.substr(text.size() - 17), "0.000000\n0.000000");

    auto s = stale_sample();
    convertor::SampleReport report;
    ASSERT_EQ(convertor::read_sample(path, s.get(), &report), 1);
    // A missing position line does not make a spectrum incomplete.
    EXPECT_TRUE(report.complete);
    EXPECT_EQ(s->channel[7], 4294967295u);
    EXPECT_EQ(s->channel[1023], 3069u);
    EXPECT_EQ(s->latitude, 0.0);
    EXPECT_EQ(s->longitude, 0.0);
    EXPECT_EQ(s->altitude, 0.0);
}

TEST(ConvertorRecords, SumAndClear) {
    auto a = stale_sample(), b = stale_sample(), d = stale_sample();
    a->live_time = INT64_MAX;
    b->live_time = 1;
    // 4294967295 + 2 wraps to 1 in 32 bits.
    a->channel[3] = 4294967295u;
    b->channel[3] = 2;
    // Only the first source gets a position of its own; b keeps 9, so the checks below show which
    // of the two the sum takes.
    a->longitude = 14.4;
    a->latitude = 50.1;
    a->altitude = 230;
    // Neither source has 5.5 in its trailer, so finding it afterwards, both here and after
    // clear_sample, proves that the destination's trailer is left alone.
    d->trailer[1] = 5.5f;
    EXPECT_EQ(convertor::sum_sample(d.get(), a.get(), b.get()), 1);
    EXPECT_EQ(d->live_time, INT64_MIN);  // wraps, never overflows
    EXPECT_EQ(d->real_time, 156);
    EXPECT_EQ(d->channel[3], 1u);
    EXPECT_EQ(d->channel[4], 18u);
    EXPECT_EQ(d->longitude, 14.4);
    EXPECT_EQ(d->latitude, 50.1);
    EXPECT_EQ(d->altitude, 230.0);
    EXPECT_EQ(d->trailer[1], 5.5f);

    // the destination may be a source
    EXPECT_EQ(convertor::sum_sample(b.get(), a.get(), b.get()), 1);
    // The same 1 as before, so b's old count of 2 was read before it was overwritten.
    EXPECT_EQ(b->channel[3], 1u);
    EXPECT_EQ(b->latitude, 50.1);

    EXPECT_EQ(convertor::clear_sample(d.get()), 1);
    EXPECT_EQ(d->live_time, 0);
    EXPECT_EQ(d->real_time, 0);
    EXPECT_EQ(d->channel[3], 0u);
    EXPECT_EQ(d->channel[1023], 0u);
    EXPECT_EQ(d->latitude, 0.0);
    EXPECT_EQ(d->longitude, 0.0);
    EXPECT_EQ(d->altitude, 0.0);
    EXPECT_EQ(d->trailer[1], 5.5f);
}

}  // namespace
