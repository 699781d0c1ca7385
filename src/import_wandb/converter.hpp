#pragma once
// W&B history into the platform's points. A run's history arrives as Parquet
// part files with one column per logged key and the bookkeeping columns
// `_step`, `_timestamp` and `_runtime`; numeric columns become scalar points
// and packed-histogram structs histogram points. The same reading rules feed
// three forms: Parquet point tables written as the history is read (bulk
// loads), TSV lines (history_tsv.hpp) and point lists (the import job).
//
// All of this is blocking code; callers run it on a blocking worker.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "import_wandb/history_part.hpp"
#include "import_wandb/history_rows.hpp"
#include "files/temp_file.hpp"
#include "formats/arrow_array.hpp"
#include "formats/parquet_reader.hpp"
#include "formats/parquet_writer.hpp"

namespace velmora {

struct ScalarPoint {
    std::string run_id;
    std::string metric;
    std::uint64_t step = 0;
    double value = 0;
    std::int64_t wall_time_ms = 0;  // 0 when the row has no usable time
};

struct HistogramPoint {
    std::string run_id;
    std::string metric;
    std::uint64_t step = 0;
    std::vector<double> bin_edges;  // one more than counts
    std::vector<std::uint64_t> counts;
    std::int64_t wall_time_ms = 0;
};

// A run's history as two complete Parquet files in unnamed temporary files
// (absent when a kind has no point), gone with this value.
struct ConvertedHistory {
    std::optional<TempFile> scalar_parquet;
    std::optional<TempFile> histogram_parquet;
    std::uint64_t scalar_rows = 0;
    std::uint64_t histogram_rows = 0;
    std::int64_t max_step = 0;
};

// What a history gave when written as point tables.
struct PointTableCounts {
    std::uint64_t scalar_rows = 0;
    std::uint64_t histogram_rows = 0;
    std::int64_t max_step = 0;
};

// A run's history as point lists.
struct HistoryPoints {
    std::vector<ScalarPoint> scalars;
    std::vector<HistogramPoint> histograms;
    std::uint64_t scalar_rows = 0;
    std::uint64_t histogram_rows = 0;
    std::int64_t max_step = 0;
};

Result<ConvertedHistory> convert_history_to_parquet(const std::string& run_id,
                                                    const std::vector<HistoryPart>& history_files);

// The same tables written into the given sinks while the history is read,
// a row group at a time: the conversion holds a row group's worth of points
// per table, however long the history. A sink gets its first bytes once
// its table has a point, and none when the table stays empty.
Result<PointTableCounts> write_history_parquet(const std::string& run_id,
                                               const std::vector<HistoryPart>& history_files,
                                               const formats::ByteSink& scalars,
                                               const formats::ByteSink& histograms);

Result<HistoryPoints> read_history_points(const std::string& run_id,
                                          const std::vector<HistoryPart>& history_files);
// The same for one part the caller holds open (the import job reads its
// downloads through their descriptor); `shown` names it in errors.
Result<HistoryPoints> read_history_points(const std::string& run_id, const std::filesystem::path& shown,
                                          std::shared_ptr<formats::ByteSource> source);

// W&B history rows given as JSON objects (the paged history of the W&B API),
// each read in place: members in the order the JSON library would hold them.
Result<HistoryPoints> history_rows_to_points(const std::string& run_id, const HistoryRows& rows);

}  // namespace velmora
