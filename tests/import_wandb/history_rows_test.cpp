// W&B history rows in JSON form into point lists.

#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "import_wandb/converter.hpp"

namespace velmora {
namespace {

std::vector<Json> rows(const char* text) {
    auto j = parse_json(text);
    EXPECT_TRUE(j.ok());
    return j->get<std::vector<Json>>();
}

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
    EXPECT_EQ(p->max_step, 9);
    ASSERT_EQ(p->scalar_rows, 3u);
    EXPECT_EQ(p->scalars[0].metric, "loss");
    EXPECT_EQ(p->scalars[0].step, 3u);
    EXPECT_EQ(p->scalars[0].value, 0.5);
    EXPECT_EQ(p->scalars[0].wall_time_ms, 0);
    EXPECT_EQ(p->scalars[1].step, 2u);
    EXPECT_EQ(p->scalars[1].wall_time_ms, 1700000000500);
    EXPECT_EQ(p->scalars[1].value, 18446744073709551615.0);
    EXPECT_EQ(p->scalars[2].value, -7.0);
    ASSERT_EQ(p->histogram_rows, 3u);
    EXPECT_EQ(p->histograms[0].bin_edges, (std::vector<double>{0, 1, 2}));
    EXPECT_EQ(p->histograms[0].counts, (std::vector<std::uint64_t>{4, 5}));
    EXPECT_EQ(p->histograms[1].metric, "z");
    EXPECT_TRUE(p->histograms[1].counts.empty());
    EXPECT_EQ(p->histograms[2].counts, (std::vector<std::uint64_t>{4, 0}));
}

TEST(HistoryRows, Failures) {
    struct Case {
        const char* rows;
        const char* message;
    };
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
        auto p = history_rows_to_points("r", rows(c.rows));
        ASSERT_FALSE(p.ok()) << c.rows;
        EXPECT_EQ(p.error().display(), c.message);
    }
    // A row without a usable step is skipped before its members are looked at.
    EXPECT_TRUE(history_rows_to_points("r", rows(R"([{"h": {"_type": "histogram"}}])")).ok());
    EXPECT_TRUE(history_rows_to_points("r", {})->scalars.empty());
}

}  // namespace
}  // namespace velmora
