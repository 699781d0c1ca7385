#pragma once
// Rebuilding a run whose reporter died from what it left on disk: the state
// files and the write-ahead log. Recovery only reads (and, once, records an
// inferred crash); the replay sends.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cloud/batcher.hpp"
#include "common/json_write.hpp"
#include "common/result.hpp"
#include "socket/sdk_message.hpp"

namespace velmora {

// One `m` record with a copy of the metric names registered when it was read;
// names and values pair by position when rows are rendered.
struct RecoveredScalarRecord {
    std::vector<std::string> metric_names;
    std::vector<double> values;
    std::uint64_t step = 0;
    double time = 0.0;
};

struct RecoveredHistogramRecord {
    std::string name;
    std::vector<double> bin_edges;
    std::vector<std::uint64_t> counts;
    std::uint64_t step = 0;
    double time = 0.0;
    std::uint64_t step_watermark = 0;  // the record's `ns`, else its step
};

// What the log gave.
struct WalReplayed {
    InitMessage init;  // the last init, amended by later updates
    std::vector<RecoveredScalarRecord> scalar_records;
    std::vector<RecoveredHistogramRecord> histogram_records;
    std::uint64_t current_step = 0;
    std::uint64_t next_implicit_step = 0;
};
struct WalNoData {};  // missing, empty, or dropped after a committed replay
struct WalNoInit {};  // records, but none of them an init
using RecoveredWal = std::variant<WalReplayed, WalNoData, WalNoInit>;

// The paths of one run directory that recovery and replay use.
struct RunPaths {
    std::filesystem::path metadata;
    std::filesystem::path wal;
    std::filesystem::path pending_finish;
    std::filesystem::path pending_snapshot;
    std::filesystem::path histograms_prepared;
    std::filesystem::path histograms_committed;
    std::filesystem::path run_config_state;
    std::filesystem::path config_json;
    std::filesystem::path output_log;
    std::filesystem::path diff_patch;
    std::filesystem::path finish_record;     // the confirmed-finish record
    std::filesystem::path inflight_batches;  // batches a reporter had posted
};

RunPaths run_paths(const std::filesystem::path& run_dir, const std::filesystem::path& wal_path);

// The run's config: from its state file, from files/config.json, or none.
struct RunConfigFromStateFile {
    Json config;
    std::optional<Json> metric_definitions;
};
struct RunConfigFromConfigJson {
    Json config;
};
struct RunConfigMissing {};
using RecoveredRunConfig =
    std::variant<RunConfigFromStateFile, RunConfigFromConfigJson, RunConfigMissing>;

// Which histogram replay files a previous sync left behind.
enum class HistogramReplayState { CommittedWithoutWal, CommittedWithWal, NoReplay, PreparedWithWal };

struct RecoveredRun {
    RecoveredWal wal = WalNoData{};
    RunPaths paths;
    std::optional<std::string> storage_key;
    Json terminal_event;
    std::optional<Json> pending_snapshot;
    RecoveredRunConfig run_config = RunConfigMissing{};
    bool had_pending_snapshot = false;
    HistogramReplayState histogram_replay = HistogramReplayState::NoReplay;
    // The reporter pid of the metadata, kept for the confirmed-finish record.
    std::optional<std::int32_t> reporter_pid;
    // The service already confirmed `terminal_event`: the replay sends no
    // stop of its own (rows logged after a confirmed stop).
    bool stop_confirmed = false;
    // Log records that could not be placed: undecodable, or values logged
    // before any init. Emptying the log would lose them.
    std::size_t unreplayable_records = 0;
};

// Everything of one run directory, read in a fixed order. `pid` is the
// reporter pid from the metadata, when it names one. `confirmed_stop` is a
// stop the service already confirmed: without a pending finish it is the
// terminal event (no crash is inferred), and it is not sent again.
Result<RecoveredRun> recover_run_dir(const std::filesystem::path& run_dir,
                                     const std::filesystem::path& wal_path,
                                     std::optional<std::int32_t> pid,
                                     std::optional<std::string> storage_key,
                                     const std::string& run_id,
                                     const std::optional<Json>& confirmed_stop = std::nullopt);

// Replays decoded log records into the recovered log (the pure part of
// recovery). Undecodable records and data before the first init are
// skipped with a warning; `unreplayable` (when given) counts the
// undecodable records and the values (metrics, histograms) so skipped.
RecoveredWal replay_wal_payloads(const std::vector<std::string>& payloads,
                                 const std::string& run_id, std::size_t* unreplayable = nullptr);

// Whether a log record's payload decodes as a message: what tells damage in
// the middle of a log from a torn tail (read_wal_records, Wal::open).
bool wal_record_decodes(std::string_view payload);

// Empties the rows of a replayed log (after a committed histogram replay);
// the init and the next implicit step stay.
void clear_replayed_rows(RecoveredWal& wal);

// The log's records as the reporter's buffers would hold them, with their
// row and byte counts for `run_key`; scalar records that make no row are
// left out, as the reporter leaves them out of its buffer.
ScalarChunks replay_scalar_chunks(std::string_view run_key, const std::vector<RecoveredScalarRecord>& records);
HistogramRecords replay_histogram_records(std::string_view run_key,
                                          const std::vector<RecoveredHistogramRecord>& records);

// All point lines of the records (log order), with `run_key` in the first column.
std::string replay_scalar_rows_tsv(std::string_view run_key, const std::vector<RecoveredScalarRecord>& records);
std::string replay_histogram_rows_tsv(std::string_view run_key,
                                      const std::vector<RecoveredHistogramRecord>& records);

}  // namespace velmora
