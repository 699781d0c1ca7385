#pragma once
// The closed value lists of the --format options. Each member's text serves
// the parser (matching, help, errors) and the handlers (naming a format, a
// file extension).

#include <optional>
#include <span>
#include <string_view>

namespace velmora {

enum class OutputFormat { Text, Json };
enum class MetricOutputFormat { Text, Json, Csv, Parquet, Arrow, ArrowStream };
enum class MetricsExportFormat { Json, Csv, Parquet, Arrow, ArrowStream };
enum class WatchFormat { Text, Json, Ndjson };

// Members in their listed order, as typed on the command line.
std::span<const std::string_view> output_format_values();
std::span<const std::string_view> metric_output_format_values();
std::span<const std::string_view> metrics_export_format_values();
std::span<const std::string_view> watch_format_values();

std::string_view to_text(OutputFormat f);
std::string_view to_text(MetricOutputFormat f);
std::string_view to_text(MetricsExportFormat f);
std::string_view to_text(WatchFormat f);

// Exact match: case matters, nothing is trimmed.
std::optional<OutputFormat> parse_output_format(std::string_view text);
std::optional<MetricOutputFormat> parse_metric_output_format(std::string_view text);
std::optional<MetricsExportFormat> parse_metrics_export_format(std::string_view text);
std::optional<WatchFormat> parse_watch_format(std::string_view text);

}  // namespace velmora
