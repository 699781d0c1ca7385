#pragma once
// The finish protocol: the stop goes to the service only after the buffered
// metrics, the snapshot and the config have landed; until the service has
// it, it stays in .velmora-pending-finish.json for `sync`.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "reporter/background_task.hpp"
#include "reporter/reporter_uploads.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

class Wal;

// What the finish needs besides the run state.
struct FinishContext {
    std::string run_id;
    HeldFolder run_dir;
    BatchLimits limits;
    Wal* wal = nullptr;            // compaction after a stop result; none in tests
    std::uint64_t buffer_cap = kBufferedBytesCap;  // reporter/wal_spill.hpp
    const TaskEnv* env = nullptr;  // none: nothing is started
    std::shared_ptr<ReporterUploads> uploads;
};

// True while the finish work of the run is outstanding: a stop is pending or
// recorded, or a finish, flush, snapshot or console log upload is in flight.
bool finish_outstanding(const RunState& state);

// Starts the finish task when the run is ready for it: registered, nothing
// in flight, the config clean, and a stop to send. When the buffers hold more
// than one batch may carry (or a failed batch must go first), a plain flush
// starts instead and the finish follows its result.
void spawn_run_finish(FinishContext& ctx, RunState& state);

// The finish task's four steps; sends StopSucceeded or StopFailed.
struct FinishJob {
    std::string run_id;
    std::string storage_key;
    std::optional<Json> batch_body;  // none when nothing is buffered
    std::uint64_t chunks = 0;
    std::uint64_t histograms = 0;
    Json snapshot;
    Json stop;
    HeldFolder run_dir;  // where the console log is uploaded from
};
boost::asio::awaitable<ReporterTaskResult> run_finish(ReporterIngest& ingest,
                                                      ReporterUploads& uploads, FinishJob job);

// True when the service confirmed the run's stop and nothing arrived since
// that would need it sent again: shutdown then records no stop at all.
bool stop_already_confirmed(const RunState& state);

void apply_stop_succeeded(task_result::StopSucceeded result, FinishContext& ctx,
                          RunState& state);
void apply_stop_failed(task_result::StopFailed result, FinishContext& ctx, RunState& state);
// Dispatches the two stop results; other results are ignored.
void apply_stop_result(ReporterTaskResult&& result, FinishContext& ctx, RunState& state);

}  // namespace velmora
