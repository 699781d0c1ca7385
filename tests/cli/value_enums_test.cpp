/*
 * Checks the lists of format names against their parsers and `to_text`: the lists fix which names
 * exist and in what order, and the round trips feed those same lists back through the parsers, so
 * a newly listed name is covered without a further test.
 */
#include <gtest/gtest.h>

#include "cli/value_enums.hpp"

namespace velmora {
namespace {

// Copies a span into a vector, because `std::span` has no equality operator.
std::vector<std::string_view> list(std::span<const std::string_view> s) { return {s.begin(), s.end()}; }

TEST(ValueEnums, MembersInTheirListedOrder) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(list(output_format_values()), (V{"text", "json"}));
    EXPECT_EQ(list(metric_output_format_values()), (V{"text", "json", "csv", "parquet", "arrow", "arrow_stream"}));
    EXPECT_EQ(list(metrics_export_format_values()), (V{"json", "csv", "parquet", "arrow", "arrow_stream"}));
    EXPECT_EQ(list(watch_format_values()), (V{"text", "json", "ndjson"}));
}

TEST(ValueEnums, TextRoundTripsForEveryMember) {
    for (auto t : metric_output_format_values()) EXPECT_EQ(to_text(*parse_metric_output_format(t)), t);
    for (auto t : metrics_export_format_values()) EXPECT_EQ(to_text(*parse_metrics_export_format(t)), t);
    for (auto t : output_format_values()) EXPECT_EQ(to_text(*parse_output_format(t)), t);
    for (auto t : watch_format_values()) EXPECT_EQ(to_text(*parse_watch_format(t)), t);
    // The loops compare text with text; this ties one name to its enumerator.
    EXPECT_EQ(parse_metrics_export_format("arrow_stream"), MetricsExportFormat::ArrowStream);
}

// Case, spaces and hyphens all matter, and a name valid for one format type is refused by another
// that does not list it.
TEST(ValueEnums, MatchingIsExact) {
    EXPECT_FALSE(parse_output_format("JSON"));
    EXPECT_FALSE(parse_output_format("Json"));
    EXPECT_FALSE(parse_output_format(""));
    EXPECT_FALSE(parse_output_format("csv"));
    EXPECT_FALSE(parse_output_format("ndjson"));
    EXPECT_FALSE(parse_metric_output_format("arrow-stream"));
    EXPECT_FALSE(parse_metrics_export_format("text"));
    EXPECT_FALSE(parse_watch_format(" text"));
}

}  // namespace
}  // namespace velmora
