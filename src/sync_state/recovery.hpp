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
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "socket/sdk_message.hpp"
#include "wal/wal_reader.hpp"

namespace velmora {

// One `m` record with a copy of the metric names registered when it was read;
// names and values pair by position when rows are rendered.
struct RecoveredScalarRecord {
    SharedNames metric_names;
    std::vector<double> values;
    std::uint64_t step = 0;
    double time = 0.0;
    std::uint64_t step_watermark = 0;  // the record's `ns`, else its step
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
    // The value records, in log order (replay_wal_payloads). Recovery of a
    // run directory leaves them in the log, which the replay reads again a
    // piece at a time (WalValueReader), and gives only their numbers.
    std::vector<RecoveredScalarRecord> scalar_records;
    std::vector<RecoveredHistogramRecord> histogram_records;
    std::uint64_t current_step = 0;
    std::uint64_t next_implicit_step = 0;
    // How many value records the log holds after its first init.
    std::size_t scalar_record_count = 0;
    std::size_t histogram_record_count = 0;

    bool has_values() const { return scalar_record_count > 0 || histogram_record_count > 0; }
};
struct WalNoData {};  // missing, empty, or dropped after a committed replay
struct WalNoInit {};  // records, but none of them an init
using RecoveredWal = std::variant<WalReplayed, WalNoData, WalNoInit>;

// Where recovery and replay find a run: its folder, held open, from which
// the log and every state file (by their fixed names, state_files.hpp) are
// reached, never through a link.
struct RunPaths {
    HeldFolder run_dir;
    std::filesystem::path wal;  // the log's name in it
};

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

// Which histogram replay files a previous sync left behind. A committed
// replay is WithWal when the log still holds its rows: it has records, and
// the file does not record that the log was emptied of them
// (empty_log_behind_committed_histograms), after which it holds only rows
// logged behind the replay. A prepared replay beside a log without records
// is one an earlier release's sync left once the log's rows were sent.
enum class HistogramReplayState {
    CommittedWithoutWal,
    CommittedWithWal,
    NoReplay,
    PreparedWithWal,
    PreparedWithoutWal
};

struct RecoveredRun {
    RecoveredWal wal = WalNoData{};
    RunPaths paths;
    std::optional<std::string> storage_key;
    Json terminal_event;
    std::optional<Json> pending_snapshot;
    RecoveredRunConfig run_config = RunConfigMissing{};
    bool had_pending_snapshot = false;
    HistogramReplayState histogram_replay = HistogramReplayState::NoReplay;
    // Why the committed replay there is not this run's to complete (its
    // bytes are not a replay, or it is another run's): recovery went on as
    // without one, and the replay keeps it aside before it sends anything
    // (keep_committed_histograms_aside).
    std::optional<Error> unusable_committed_replay;
    // The reporter pid of the metadata, kept for the confirmed-finish record.
    std::optional<std::int32_t> reporter_pid;
    // The service already confirmed `terminal_event`: the replay sends no
    // stop of its own (rows logged after a confirmed stop).
    bool stop_confirmed = false;
    // Log records that could not be placed: undecodable, or values logged
    // before any init. Emptying the log would lose them: they go aside
    // first (keep_unreplayable_records_aside).
    std::size_t unreplayable_records = 0;
};

// Everything of one run directory, read in a fixed order. `pid` is the
// reporter pid from the metadata, when it names one. `confirmed_stop` is a
// stop the service already confirmed: without a pending finish it is the
// terminal event (no crash is inferred), and it is not sent again.
Result<RecoveredRun> recover_run_dir(const HeldFolder& run_dir,
                                     const std::filesystem::path& wal_name,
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

// Pairs log records, one at a time, with the names registered when each
// was logged, keeping only the running state (the last init, the names, the
// step maxima): what replay_wal_payloads and the streaming passes share.
class WalReplayFold {
public:
    // With `quiet`, records that cannot be placed are counted without a
    // warning (a later pass over a log already read once).
    explicit WalReplayFold(std::string run_id, bool quiet = false);

    using Value = std::variant<std::monostate, RecoveredScalarRecord, RecoveredHistogramRecord>;
    // The value record one log record makes, if any.
    Value add(std::string_view payload);

    // The log read so far, without its value records (only their numbers).
    RecoveredWal summary() const;
    std::size_t unreplayable() const { return lost_; }

    // Reading starts in the middle of a log, after an init, where `names`
    // were in effect.
    void resume_after_init(std::vector<std::string> names);
    const std::vector<std::string>& names() const { return names_; }

private:
    std::string run_id_;
    bool quiet_ = false;
    std::size_t lost_ = 0;
    std::optional<InitMessage> init_;
    SharedNames names_;
    std::uint64_t current_step_ = 0;
    std::uint64_t next_implicit_step_ = 0;
    std::size_t scalars_ = 0;
    std::size_t histograms_ = 0;
};

// A log's value records in log order, read a piece at a time: the replay
// of a log of any length without holding it. Damage was reported by the
// pass that read the log first and is skipped without a word.
class WalValueReader {
public:
    static Result<WalValueReader> open(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                                       const std::string& run_id);
    // The next value record; monostate at the end.
    Result<WalReplayFold::Value> next();

private:
    WalValueReader(WalRecordReader records, WalReplayFold fold);
    WalRecordReader records_;
    WalReplayFold fold_;
};

// The log's summary, read once a piece at a time (damage reported and kept
// aside as read_wal_records does, unless `report_damage` is false: a log
// already read once); `unreplayable` as replay_wal_payloads.
Result<RecoveredWal> scan_wal(const HeldFolder& run_dir, const std::filesystem::path& wal_name,
                              const std::string& run_id,
                              std::size_t* unreplayable = nullptr, bool report_damage = true);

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

// The buffer entry of one recovered record, counted for `run_key` as the
// reporter counts a message when it arrives; none when it makes no line.
std::optional<ScalarChunk> buffered_chunk(std::string_view run_key, RecoveredScalarRecord record);
std::optional<HistogramRecord> buffered_histogram(std::string_view run_key, RecoveredHistogramRecord record);

// All point lines of the records (log order), with `run_key` in the first column.
std::string replay_scalar_rows_tsv(std::string_view run_key, const std::vector<RecoveredScalarRecord>& records);
std::string replay_histogram_rows_tsv(std::string_view run_key,
                                      const std::vector<RecoveredHistogramRecord>& records);

}  // namespace velmora
