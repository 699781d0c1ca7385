#pragma once
// W&B history as the tab-separated point lines that the ingest service and
// ClickHouse's TabSeparated input read:
//   scalar:    run id, metric, step, value, time
//   histogram: run id, metric, step, [edges], [counts], time
// Run ids and metric names are escaped as TabSeparated expects (backslash,
// tab, line feed, carriage return), so a name can never forge a row or
// shift a column; names without those characters keep their exact bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "basics/result.hpp"
#include "import_wandb/history_part.hpp"

namespace velmora {

struct HistoryTsv {
    std::string scalar_tsv;
    std::string histogram_tsv;
    std::vector<std::string> scalar_metrics;     // sorted by bytes
    std::vector<std::string> histogram_metrics;  // sorted by bytes
    std::uint64_t scalar_rows = 0;
    std::int64_t max_step = 0;
};

Result<HistoryTsv> convert_history_to_tsv(const std::string& run_id,
                                          const std::vector<HistoryPart>& history_files);

enum class HistoryTable { Scalars, Histograms };

// Receives the lines of one table: whole lines, in order, in pieces of at
// most kHistoryPieceBytes (a single longer line comes alone). The view lives
// only during the call: its memory is reused for the next piece.
using HistoryPieceSink = std::function<void(HistoryTable table, std::string_view lines)>;
inline constexpr std::size_t kHistoryPieceBytes = std::size_t(1) << 16;

// What a conversion found besides its lines.
struct HistorySummary {
    std::vector<std::string> scalar_metrics;     // sorted by bytes
    std::vector<std::string> histogram_metrics;  // sorted by bytes
    std::uint64_t scalar_rows = 0;
    std::int64_t max_step = 0;
};

// The same lines as convert_history_to_tsv, handed over piece by piece so
// that no text of the whole history is ever held. `run_field` is the first
// column exactly as written: the caller escapes it where needed.
Result<HistorySummary> stream_history_tsv(std::string_view run_field,
                                          const std::vector<HistoryPart>& history_files,
                                          const HistoryPieceSink& sink);

// Consecutive pieces of `text` holding at most `max_lines` lines each (0
// counts as 1); views into `text`, never empty, joining back to it.
std::vector<std::string_view> split_text_by_lines(std::string_view text, std::size_t max_lines);

// The number texts of a line, exposed for tests and the benchmark.
// The shortest text that reads back as the same double: 0.00001 -> "1e-5",
// 1234567 -> "1234567", 1e308 -> "1e308", -0 -> "-0", NaN -> "nan".
// Returns the length written (at most 32 bytes).
std::size_t format_tsv_value(double v, char* out);
// Seconds with three decimals; "0.000" when not finite.
std::size_t format_tsv_time(double seconds, char* out);
// Shortest round-trip text in plain notation (up to ~330 bytes).
std::string format_tsv_edge(double v);
// The same text appended to `out`.
void append_tsv_edge(std::string& out, double v);
// Appends a field with TabSeparated escaping.
void append_tsv_escaped(std::string& out, std::string_view field);

}  // namespace velmora
