// W&B history rows in JSON form into point lists.

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "json/json_read.hpp"
#include "json/json_view.hpp"
#include "import_wandb/converter.hpp"
#include "import_wandb/history_walk.hpp"

namespace velmora {
namespace {

// Each element of a JSON array as its own text, read in place as a page's
// rows are.
HistoryRows rows(const char* text) {
    auto page = JsonView::parse(text);
    EXPECT_TRUE(page.ok());
    // A text that does not parse fails the test here and gives an empty page back, so the loop
    // below reads only a view that holds a document. A row that add refuses also fails the test,
    // but the rows after it are still added.
    HistoryRows out;
    if (!page.ok()) return out;
    for (JsonNode row : page->root().elements()) EXPECT_TRUE(out.add(row.dump(0)).ok());
    return out;
}

// The scalar points of one row as the JSON library's tree of its text holds
// them: its members in the tree's order, each number as the tree's double.
std::vector<std::pair<std::string, double>> library_scalars(const std::string& row) {
    std::vector<std::pair<std::string, double>> out;
    auto tree = parse_json(row);
    EXPECT_TRUE(tree.ok()) << row;
    // A row without a tree ends here with no points, since the iterators below need one.
    if (!tree.ok()) return out;
    // Filters with the converter's own bookkeeping test, so that _step and its like drop out on
    // both sides of a comparison. Whole numbers pass is_number as well, and get turns them into
    // doubles, rounding those that a double cannot hold.
    for (auto it = tree->begin(); it != tree->end(); ++it)
        if (!history::is_bookkeeping(it.key()) && it.value().is_number()) out.emplace_back(it.key(), it.value().get<double>());
    return out;
}

// One page mixes rows that give points, rows that are skipped and rows that only move the last
// step. A missing step, a step in quotes and a step of -1 each drop their row, so none of their
// loss values of 1 shows up in the points.
TEST(HistoryRows, PointsStepsAndTimes) {
    auto p = history_rows_to_points("r1", rows(R"([
        {"_step": 3, "loss": 0.5, "acc": "high", "_runtime": 9, "flag": true, "nothing": null, "list": [1]},
        {"loss": 1, "h": {"_type": "histogram"}},
        {"_step": "3", "loss": 1},
        {"_step": -1, "loss": 1},
        {"_step": 2.5, "_timestamp": 1700000000.5, "b": 18446744073709551615, "c": -7},
        {"_step": 9},
        {"_step": 4, "h": {"_type": "histogram", "bins": [0, 1, 2], "values": [4, 5]},
         "g": {"_type": "Histogram", "bins": "x"}, "z": {"_type": "histogram", "bins": [0], "values": []}},
        {"_step": 5, "h": {"_type": "histogram", "bins": [0, 1, 2], "values": [4.0, -0.0]}}
    ])"));
    ASSERT_TRUE(p.ok()) << p.error().display();
    // The row with nothing but _step 9 gives no point and still sets the last step; the highest
    // step of a point here is 5.
    EXPECT_EQ(p->max_step, 9);
    // The three points are loss from the first row and b and c from the row at step 2.5. Text,
    // booleans, null, lists and _runtime give none.
    ASSERT_EQ(p->scalar_rows, 3u);
    EXPECT_EQ(p->scalars[0].metric, "loss");
    EXPECT_EQ(p->scalars[0].step, 3u);
    EXPECT_EQ(p->scalars[0].value, 0.5);
    // Without a _timestamp the time of a point is 0.
    EXPECT_EQ(p->scalars[0].wall_time_ms, 0);
    // Step 2.5 becomes 2, and its _timestamp in seconds, 1700000000.5, becomes 1700000000500
    // milliseconds.
    EXPECT_EQ(p->scalars[1].step, 2u);
    EXPECT_EQ(p->scalars[1].wall_time_ms, 1700000000500);
    // The largest unsigned 64-bit integer has no double of its own: the parsed value and this
    // literal both round to 2^64.
    EXPECT_EQ(p->scalars[1].value, 18446744073709551615.0);
    EXPECT_EQ(p->scalars[2].value, -7.0);
    // These are h and z from step 4 and h from step 5. The member g spells its type with a capital
    // H, so it is passed over, and its bins being text is no error.
    ASSERT_EQ(p->histogram_rows, 3u);
    EXPECT_EQ(p->histograms[0].bin_edges, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(p->histograms[0].counts, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(p->histograms[1].metric, "z");
    // One edge with no counts keeps the rule of one more edge than counts, so z is a valid, empty
    // histogram.
    EXPECT_TRUE(p->histograms[1].counts.empty());
    // Counts written as 4.0 and -0.0 are whole numbers and are taken as 4 and 0.
    EXPECT_EQ(p->histograms[2].counts, (std::vector<std::uint64_t>{4, 0}));
}

// Compares the in-place reading of a row with the library's tree of the same text, so the expected
// points are computed, not written down. The cases cover number spellings, integers at and just
// past the 64-bit limits, escaped names, repeated names, and scalars that stand between nested
// values. In the row of repeated names the last one counts: k is 3, and j ends as text and gives
// no point.
TEST(HistoryRows, MembersAndNumbersAsTheLibraryReadsThem) {
    const std::string cases[] = {
        R"({"_step": 1, "a": 1E5, "b": -0, "c": -0.0, "d": 1e-320, "e": 0.1})",
        R"({"_step": 1, "big": 18446744073709551615, "bigger": 18446744073709551616, "neg": -9223372036854775808,
            "past": -9223372036854775809, "long": 123456789012345678901234567890})",
        R"({"_step": 1, "z": 1, "\u00e9t\u00e9": 2, "\ud83d\ude00": 3, "a\u0000b": 4, "A": 5})",
        R"({"_step": 1, "k": 1, "j": 2, "k": 3, "_step": 2, "j": "x"})",
        R"({"_step": 1, "n": {"deep": [1, {"x": 2}]}, "m": 7, "h": {"_type": "histogram", "bins": [0, 1],
            "values": [2]}, "s": "9"})",
    };
    for (const std::string& text : cases) {
        HistoryRows page;
        ASSERT_TRUE(page.add(text).ok()) << text;
        auto p = history_rows_to_points("r", page);
        ASSERT_TRUE(p.ok()) << text;
        std::vector<std::pair<std::string, double>> got;
        for (const ScalarPoint& s : p->scalars) got.emplace_back(s.metric, s.value);
        const auto want = library_scalars(text);
        // Equal sizes must be certain before the loop indexes both lists.
        ASSERT_EQ(got.size(), want.size()) << text;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first, want[i].first) << text;
            // Bit for bit: -0 stays negative, a big integer rounds alike.
            EXPECT_EQ(std::signbit(got[i].second), std::signbit(want[i].second)) << text;
            EXPECT_EQ(got[i].second, want[i].second) << text << " " << got[i].first;
        }
    }
    // A row the library refuses is refused in place too, with its words.
    for (const std::string text : {R"({"_step": 1, "a": 1e400})", R"({"_step": 1,})", "{\"a\": 1} x", ""}) {
        // The four texts fail for different reasons: a number beyond the range of a double, a
        // comma with no member after it, text after the object, and no text at all. Each gets a
        // new page, so that the check for emptiness speaks of this row alone.
        HistoryRows page;
        Status added = page.add(text);
        ASSERT_FALSE(added.ok()) << text;
        EXPECT_TRUE(page.empty());
        auto library = parse_json(text);
        ASSERT_FALSE(library.ok()) << text;
        EXPECT_EQ(added.error().display(), library.error().display());
    }
}

TEST(HistoryRows, Failures) {
    struct Case {
        const char* rows;
        const char* message;
    };
    // Some cases fix which fault is named. With a bad edge and a negative count together, the edge
    // is reported. A count of -1 is called negative, while -1.0, a number with a fraction part, is
    // called non-integer.
    const Case cases[] = {
        {R"([[1]])", "W&B history row was not a JSON object"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "values": []}}])", "History histogram metric h is missing a bins array"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "bins": [0]}}])", "History histogram metric h is missing a values array"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "bins": [0, 1, 2], "values": [1, 2, 3]}}])",
         "History histogram metric h had 3 bins for 3 values"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "bins": [0, "1"], "values": [-1]}}])",
         "History histogram metric h contained a non-numeric bin edge"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "bins": [0, 1], "values": [-1]}}])",
         "History histogram metric h contained a negative count"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "bins": [0, 1], "values": [4.5]}}])",
         "History histogram metric h contained a non-integer count"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "bins": [0, 1], "values": [-1.0]}}])",
         "History histogram metric h contained a non-integer count"},
        {R"([{"_step": 1, "h": {"_type": "histogram", "bins": [0, 1], "values": [null]}}])",
         "History histogram metric h contained a non-integer count"},
    };
    for (const Case& c : cases) {
        // The helper expects add to accept each of these rows, even the array [1], so the refusal
        // has to come from the conversion.
        auto p = history_rows_to_points("r", rows(c.rows));
        ASSERT_FALSE(p.ok()) << c.rows;
        EXPECT_EQ(p.error().display(), c.message);
    }
    // A row without a usable step is skipped before its members are looked at.
    EXPECT_TRUE(history_rows_to_points("r", rows(R"([{"h": {"_type": "histogram"}}])")).ok());
    // A page without rows is a success with no points, not an error.
    EXPECT_TRUE(history_rows_to_points("r", HistoryRows())->scalars.empty());
}

}  // namespace
}  // namespace velmora
