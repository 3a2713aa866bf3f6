// The run-list walker: the points as cut from the text, and the carry rule
// replayed with a stand-in for reading a point's files.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tables/run_list.h"
#include "tests/support/test_support.h"

namespace {

std::vector<std::string> words_of(const tables::RunPoint& point) {
    std::vector<std::string> words;
    for (const tables::RunEntry& e : point.entries) words.push_back(e.text);
    return words;
}

struct Walk {
    std::vector<std::vector<std::string>> evaluations;  // the entries of each evaluated point
    std::vector<std::string> left;                      // what no evaluation took
};

// Walks `config`, where a point is evaluated when its last `*` entry names
// a file in `readable`.
Walk walk(const std::string& config, const std::set<std::string>& readable) {
    test_support::ScratchDir dir;
    test_support::write_file(dir.file("config.txt"), config);
    tables::RunList list;
    EXPECT_EQ(tables::open_run_list(dir.file("config.txt"), &list), tables::RUN_LIST_OK);
    // Searches from the back, so only the last `*` entry decides: for +x, *a, *b it looks up "b",
    // the text without its star. A point with no `*` entry counts as unread.
    const auto read_point = [&](const tables::RunPoint& point) {
        for (auto e = point.entries.rbegin(); e != point.entries.rend(); ++e)
            if (e->kind == tables::RunEntry::EVALUATE_FILE) return readable.count(e->text.substr(1)) != 0;
        return false;
    };
    Walk out;
    tables::RunCarry carry;
    tables::RunPoint point;
    while (tables::next_evaluated_point(&list, &carry, &point, read_point)) out.evaluations.push_back(words_of(point));
    // The carry outlives the loop, and what it holds after the last point is what no evaluation
    // took, such as "*a" and "*b" when neither file is readable.
    for (const tables::RunEntry& e : carry.entries) out.left.push_back(e.text);
    return out;
}

TEST(TablesRunList, EntriesOfUnreadPointsGoToTheNextEvaluation) {
    // In the second row *a is unread, so +x and *a are carried to the front of *b and one
    // evaluation gets all three. In the third, +z follows the last `*` entry and has no later
    // point to join, so it stays left.
    const struct {
        const char* config;
        std::set<std::string> readable;
        std::vector<std::vector<std::string>> evaluations;
        std::vector<std::string> left;
    } cases[] = {
        {"m *a *b", {"a", "b"}, {{"*a"}, {"*b"}}, {}},
        {"m +x *a *b", {"b"}, {{"+x", "*a", "*b"}}, {}},
        {"m *a y *b +z", {"b"}, {{"*a", "y", "*b"}}, {"+z"}},
        {"m *a *b", {}, {}, {"*a", "*b"}},
        {"m *a +w", {"a"}, {{"*a"}}, {"+w"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.config);
        const Walk got = walk(c.config, c.readable);
        EXPECT_EQ(got.evaluations, c.evaluations);
        EXPECT_EQ(got.left, c.left);
    }
}

// A point that took entries is read again; when its `*` file went away
// meanwhile, its entries go on once more.
TEST(TablesRunList, APointWhoseFileWentAwayHandsItsEntriesOnAgain) {
    test_support::ScratchDir dir;
    test_support::write_file(dir.file("config.txt"), "m *a *b *c");
    tables::RunList list;
    ASSERT_EQ(tables::open_run_list(dir.file("config.txt"), &list), tables::RUN_LIST_OK);
    int reads_of_b = 0;
    const auto read_point = [&](const tables::RunPoint& point) {
        // *a is unread and hands its entry to *b. The first read of *b succeeds; the second, made
        // after it took *a, fails, so both entries pass to *c.
        if (point.name == "*b") return ++reads_of_b == 1;  // readable once only
        return point.name == "*c";
    };
    tables::RunCarry carry;
    tables::RunPoint point;
    ASSERT_TRUE(tables::next_evaluated_point(&list, &carry, &point, read_point));
    EXPECT_EQ(words_of(point), (std::vector<std::string>{"*a", "*b", "*c"}));
    EXPECT_EQ(reads_of_b, 2);
    EXPECT_FALSE(tables::next_evaluated_point(&list, &carry, &point, read_point));
}

TEST(TablesRunList, PointsCarryPositionWeightAndTheirCount) {
    test_support::ScratchDir dir;
    const char config[] = "m.mtd\0old\n^2.5 *a 14.1 50.2 300 ^x\n+b *c 9\n";
    // The explicit length keeps the zero byte inside the text, where a plain C string would end;
    // the -1 leaves out only the terminator.
    test_support::write_file(dir.file("config.txt"), std::string(config, sizeof config - 1));
    tables::RunList list;
    ASSERT_EQ(tables::open_run_list(dir.file("config.txt"), &list), tables::RUN_LIST_OK);
    EXPECT_EQ(list.method_file, "m.mtd");
    EXPECT_EQ(tables::count_star_entries(list), 2u);
    tables::RunPoint point;
    ASSERT_TRUE(tables::read_run_point(&list, &point));
    EXPECT_EQ(point.name, "*a");
    EXPECT_EQ(point.weightF, 2.5f);
    EXPECT_EQ(point.altitude, 300.0);
    EXPECT_EQ(point.star_entries, 1u);
    // The same object is passed again, because the second point keeps what its text does not give:
    // its single number 9 replaces the longitude 14.1, and the latitude stays 50.2.
    ASSERT_TRUE(tables::read_run_point(&list, &point));
    // The three entries are the warning, +b and *c: ^x stands after the numbers of *a, so its
    // warning opens the next point.
    ASSERT_EQ(point.entries.size(), 3u);
    EXPECT_EQ(point.entries[0].kind, tables::RunEntry::WARNING);
    EXPECT_EQ(point.entries[0].text, "entry '^x': no number after '^'; weightF stays 2.5");
    EXPECT_EQ(point.entries[1].kind, tables::RunEntry::ADD_FILE);
    EXPECT_EQ(point.longitude, 9.0);
    EXPECT_EQ(point.latitude, 50.2) << "a value not given keeps the one before";
    EXPECT_FALSE(tables::read_run_point(&list, &point));

    // Blank characters alone give no method name, which has a status of its own, apart from a file
    // that cannot be opened.
    test_support::write_file(dir.file("empty.txt"), " \n");
    EXPECT_EQ(tables::open_run_list(dir.file("empty.txt"), &list), tables::RUN_LIST_NO_METHOD);
    EXPECT_EQ(tables::open_run_list(dir.file("absent.txt"), &list), tables::RUN_LIST_CANNOT_OPEN);
}

}  // namespace
