#pragma once
// A run's media files brought into the platform, each in a task of its own
// under the job-wide limits (64 transfers, 256 staged units of 8 MiB):
// unsupported types are skipped with a warning, the run's media progress is
// checkpointed, slow files are reported, and a timing summary closes the
// stage. The first failure stops new files; a cancellation does too.

#include <utility>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "basics/result.hpp"
#include "export_wandb/wandb_records.hpp"
#include "import_job/history_transfer.hpp"
#include "import_job/media_transfer.hpp"

namespace velmora {

// The stage's result when it did not fail: the skip warnings, or cancelled.
struct MediaStageOutcome {
    bool cancelled = false;
    std::vector<std::string> warnings;
};

// Moves `files` (the run's "media/" files in W&B's order); advances
// state.progress.media_completed and reads state.media_index.
boost::asio::awaitable<Result<MediaStageOutcome>> import_run_media_stage(const RunTransferContext& ctx,
                                                                         RunImportState& state,
                                                                         std::vector<WandbFile> files);

// One file's task: its upload permit, then its staged units (a file over
// the whole budget fails), its temporary file, the transfer.
struct MediaFileTask {
    WandbFile file;
    std::string entity;
    std::string project;
    std::string run_name;
    std::string external_id;
    std::optional<HistoryMediaEntry> history_entry;
    std::uint64_t index = 0;
    ImportJobLimits limits;
    IngestClient ingest;
    WandbClient wandb;
    JobTempDirHandle temp_dir;
    // Fires when the stage is dropped: ends the waits for permits.
    CancelToken abort;
    // The run's state in its listing: a running run's files may have grown
    // since.
    std::string run_state;
};
boost::asio::awaitable<Result<MediaUploadTiming>> stage_and_transfer_media_file(MediaFileTask task);

// The staged units a file of `size_bytes` needs: at least one.
std::uint64_t staged_media_units(std::uint64_t size_bytes);

struct MediaTimingSummary {
    std::optional<std::string> slowest_file_name;
    std::uint64_t file_count = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t download_ms_total = 0;
    std::uint64_t probe_ms_total = 0;
    std::uint64_t presign_ms_total = 0;
    std::uint64_t put_ms_total = 0;
    std::uint64_t register_ms_total = 0;
    std::uint64_t register_worker_ms_total = 0;
    std::uint64_t register_worker_presign_ms_total = 0;
    std::uint64_t register_worker_forward_convex_ms_total = 0;
    std::uint64_t register_convex_handler_ms_total = 0;
    std::uint64_t register_convex_mutation_ms_total = 0;
    std::uint64_t total_ms_total = 0;
    std::uint64_t slow_file_count = 0;
    std::optional<std::string> slowest_file_type;
    std::uint64_t slowest_file_size_bytes = 0;
    std::uint64_t slowest_file_total_ms = 0;
    std::optional<std::string> slowest_file_dominant_stage;
    std::uint64_t slowest_file_dominant_stage_ms = 0;
};

void record_media_timing(MediaTimingSummary& summary, const MediaUploadTiming& timing);

// A stage of 2000 ms or more, or a total of 5000 ms or more.
bool is_slow_media_file(const MediaUploadTiming& timing);

// The longest of download, probe, presign, put, register (ties: earlier).
std::pair<std::string, std::uint64_t> dominant_media_stage(std::uint64_t download, std::uint64_t probe,
                                                           std::uint64_t presign, std::uint64_t put,
                                                           std::uint64_t register_ms);

}  // namespace velmora
