/*
 * Maps each format enum to its command-line text and back through one constant table per enum. The
 * enumerator's number is the table index in both directions: to_text indexes with it, and the
 * parse functions search for the text and cast the position found. Adding, removing or reordering
 * a format therefore has to be done in the enum and its table together.
 */
#include "cli/value_enums.hpp"

#include <array>
#include <string>

namespace velmora {

namespace {

constexpr std::array<std::string_view, 2> kOutput = {"text", "json"};
constexpr std::array<std::string_view, 6> kMetricOutput = {"text", "json", "csv", "parquet", "arrow", "arrow_stream"};
// With no "text" entry, positions here are one lower than in kMetricOutput: "csv" is 1 here and 2
// there. Casting one enum straight to the other would name the wrong format.
constexpr std::array<std::string_view, 5> kMetricsExport = {"json", "csv", "parquet", "arrow", "arrow_stream"};
constexpr std::array<std::string_view, 3> kWatch = {"text", "json", "ndjson"};

// The enumerators are declared in the order of their texts, so a member's
// index is its position in the list.
template <class E, size_t N>
std::optional<E> find_member(const std::array<std::string_view, N>& texts, std::string_view text) {
    for (size_t i = 0; i < N; ++i) {
        // For "ndjson" in kWatch the match is at i = 2, which becomes WatchFormat::Ndjson.
        if (texts[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

}  // namespace

// The spans view static tables, so they stay valid for the whole run.
std::span<const std::string_view> output_format_values() { return kOutput; }
std::span<const std::string_view> metric_output_format_values() { return kMetricOutput; }
std::span<const std::string_view> metrics_export_format_values() { return kMetricsExport; }
std::span<const std::string_view> watch_format_values() { return kWatch; }

// The index is not range-checked, so f has to be a declared enumerator.
std::string_view to_text(OutputFormat f) { return kOutput[static_cast<size_t>(f)]; }
std::string_view to_text(MetricOutputFormat f) { return kMetricOutput[static_cast<size_t>(f)]; }
std::string_view to_text(MetricsExportFormat f) { return kMetricsExport[static_cast<size_t>(f)]; }
std::string_view to_text(WatchFormat f) { return kWatch[static_cast<size_t>(f)]; }

std::optional<OutputFormat> parse_output_format(std::string_view t) { return find_member<OutputFormat>(kOutput, t); }
std::optional<MetricOutputFormat> parse_metric_output_format(std::string_view t) {
    return find_member<MetricOutputFormat>(kMetricOutput, t);
}
std::optional<MetricsExportFormat> parse_metrics_export_format(std::string_view t) {
    return find_member<MetricsExportFormat>(kMetricsExport, t);
}
std::optional<WatchFormat> parse_watch_format(std::string_view t) { return find_member<WatchFormat>(kWatch, t); }

}  // namespace velmora
