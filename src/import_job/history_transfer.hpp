#pragma once
// A run's metric history moved from W&B into ClickHouse, batch by batch:
// one batch per Parquet segment (downloaded into the job's temporary
// folder, read, inserted, deleted) or, when W&B offers no segments, one per
// live-history window of 1000 steps. Each batch goes through the direct
// insert; the media the history mentions are collected for the media
// stage. After the media stage, report_history_shortfall says what a live
// run lost when W&B gave fewer rows than it reported.
//
// Also the inputs a run import shares between its stages: the job's
// clients, flags and limiters (RunTransferContext) and the run's working
// state (RunImportState), both owned by the run pipeline.

#include <utility>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "cloud/ingest_client.hpp"
#include "async/clock.hpp"
#include "json/json_view.hpp"
#include "json/json_write.hpp"
#include "basics/result.hpp"
#include "async/semaphore.hpp"
#include "export_wandb/client.hpp"
#include "import_job/axiom.hpp"
#include "import_job/client.hpp"
#include "import_job/direct_insert.hpp"
#include "import_job/discovered_run.hpp"
#include "import_job/job_flags.hpp"
#include "import_job/job_temp_dir.hpp"
#include "import_job/media_transfer.hpp"
#include "import_job/records.hpp"
#include "import_wandb/clickhouse_client.hpp"
#include "import_wandb/history_rows.hpp"

namespace velmora {

// The job-wide limits, made once per job and shared by every run.
struct ImportJobLimits {
    // Parquet segments between download and insert: 16.
    std::shared_ptr<Semaphore> history_segments;
    // Media transfers in flight: 64.
    std::shared_ptr<Semaphore> media_uploads;
    // Declared bytes of media staged on disk, in units of 8 MiB: 256.
    std::shared_ptr<Semaphore> media_staged_units;
};
inline constexpr std::size_t kHistorySegmentPermits = 16;
inline constexpr std::size_t kMediaUploadPermits = 64;
inline constexpr std::size_t kMediaStagedUnits = 256;
inline constexpr std::uint64_t kMediaStagedUnitBytes = 8388608;
ImportJobLimits new_import_job_limits();

// What one run's import works with; everything here outlives the run.
struct RunTransferContext {
    ControlPlaneClient control_plane;
    IngestClient ingest;
    WandbClient wandb;
    ClickHouseClient clickhouse;
    // The job's W&B entity.
    std::string entity;
    // The run being imported (its WandbRun, source project, external id).
    const DiscoveredRun* run = nullptr;
    JobFlag cancel;
    // Fired once the job's cancel flag is raised, for the waits that take a
    // token (the write gate).
    CancelToken cancel_token;
    ImportJobLimits limits;
    AxiomHandle axiom;
    JobTempDirHandle temp_dir;
    // Throttle times and retry waits; none means the real clock.
    std::shared_ptr<Clock> clock;
    Clock& time() const { return clock ? *clock : real_clock(); }
    // Whether the job's cancel flag is up.
    bool cancel_requested() const { return cancel && cancel->load(); }

    const std::string& external_id() const { return run->external_id; }
    const std::string& project() const { return run->source_project; }
    const std::string& run_name() const { return run->run.name; }
    // A fresh id of this attempt at the run: it keeps the deduplication
    // tokens of a replaced or retried import apart from the earlier import's.
    std::string attempt;
    // The attempt's inserts so far: each one's part of its query_id.
    std::shared_ptr<std::atomic<std::uint64_t>> inserts = std::make_shared<std::atomic<std::uint64_t>>(0);
    DirectInsertTargets insert_targets() const {
        return {clickhouse, ingest, control_plane, cancel_token, attempt, inserts};
    }
};

// The run's working state across its stages.
struct RunImportState {
    ImportRunProgress progress;
    // Raised by every batch insert to the highest step written.
    std::int64_t max_step = 0;
    HistoryMediaIndex media_index;
    std::vector<std::string> warnings;
    // The run task's last-progress slot: rewritten at every progress change.
    ImportRunProgress* last_progress = nullptr;
    // Set by the history transfer: how many segment URLs W&B listed, the
    // live rows imported, and whether any live window had rows.
    std::size_t parquet_url_count = 0;
    std::uint64_t live_rows_imported = 0;
    bool live_rows_seen = false;

    void publish_progress() {
        if (last_progress) *last_progress = progress;
    }
};

enum class HistoryMode { Parquet, LiveHistory, NoHistory };
// "parquet", "live-history", "no-history".
std::string_view history_mode_name(HistoryMode mode);
HistoryMode decide_history_mode(const WandbRun& run, std::size_t url_count);

enum class HistoryTransferEnd { Done, Cancelled };

// Posts the "history" progress, then moves every segment or window; the
// cancel flag is read before each. An error text ends the run.
boost::asio::awaitable<Result<HistoryTransferEnd>> transfer_run_history(const RunTransferContext& ctx,
                                                                        RunImportState& state,
                                                                        std::vector<std::string> parquet_urls);

// After the media stage: the warnings (and job events) of a live run whose
// history came back short or not at all. Never fails.
boost::asio::awaitable<void> report_history_shortfall(const RunTransferContext& ctx, RunImportState& state);

// Segment `index` of `working` downloaded to the file `name` of `folder`
// (the job's temporary folder): three attempts (waits 2 s and 4 s on the
// clock), up to two URL refreshes per attempt checked against `reference`;
// a refresh replaces `working` for later segments too.
boost::asio::awaitable<Status> download_history_segment(WandbClient wandb, std::string entity, std::string project,
                                                        std::string run_name, std::size_t index,
                                                        std::vector<std::string>& working,
                                                        const std::vector<std::string>& reference, HeldFolder folder,
                                                        std::filesystem::path name, Clock& clock);

// One live window's rows, each read in place from its JSON text.
boost::asio::awaitable<Result<HistoryRows>> fetch_live_history_page(WandbClient wandb, std::string entity,
                                                                     std::string project, std::string run_name,
                                                                     std::int64_t min_step, std::int64_t max_step,
                                                                     std::uint64_t page_size);
// The rows of a HistoryPage reply's `data`.
Result<HistoryRows> decode_live_history_page(JsonNode data);

// "velmora-wandb-{external_id}-{index}.parquet"
std::string history_segment_temp_name(std::string_view external_id, std::size_t index);

// Per path, the entry of the greatest step; the first seen among equals.
void merge_history_media_entries(HistoryMediaIndex& index, HistoryMediaIndex entries);

std::string history_row_not_string_error();

}  // namespace velmora
