#pragma once
// The batch flush: cutting the next batch from the buffers, keeping its
// exact body in `.velmora-inflight-batches.json` before it is posted,
// posting it from a detached task, and applying the result.
//
// A batch that failed is posted again unchanged before any newer rows; a
// backlog drains as a sequence of batches within the limits, the next one
// starting as soon as the previous one is confirmed.

#include <cstdint>
#include <filesystem>
#include <string>

#include "cloud/batcher.hpp"
#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "reporter/background_task.hpp"
#include "reporter/run_state.hpp"
#include "wal/wal.hpp"

namespace velmora {

// The next batch to post: the unconfirmed one when there is one, else a new
// cut from the front of the buffers (which becomes the unconfirmed one).
// Null when nothing is buffered. Points into the ledger: a batch of a
// megabyte is not copied on its way out.
const InflightBatch* next_batch(const std::string& run_id, RunState& state, const BatchLimits& limits);

// Rewrites the log to what is still unconfirmed; the confirmed batches then
// leave the ledger, since the log no longer holds their rows.
Status compact_wal(Wal& wal, RunState& state);

// Writes the inflight file from the ledger (removes it when the ledger is
// empty); a failure is logged.
void persist_inflight_batches(const HeldFolder& run_dir, const std::string& run_id,
                              const FlushLedger& ledger);

// Writes the inflight file with the unconfirmed batch, before it is posted.
// False when it could not be written: then nothing may be posted, and the
// flush counts as failed (a FlushFailed naming the file is sent, the flush
// marked out until it is applied), to be tried again on a later tick.
bool persist_before_post(const HeldFolder& run_dir, const std::string& run_id, RunState& state,
                         const TaskEnv& env);

// Starts a flush when something is buffered and none is in flight. Without
// a storage key it reports FlushFailed "run {} is missing storage_key".
void spawn_batch_flush(const std::string& run_id, const HeldFolder& run_dir,
                       const BatchLimits& limits, RunState& state, const TaskEnv& env);

void apply_flush_succeeded(const task_result::FlushSucceeded& result, TaskResultContext& ctx,
                           RunState& state);
void apply_flush_failed(const task_result::FlushFailed& result, TaskResultContext& ctx,
                        RunState& state);

// The answer to a flush (or a finish's final flush) that a run state a
// later init replaced had started. The new state took the batch over, with
// its rows at the front of the buffers: `applied` confirms the batch and
// trims those rows; otherwise the batch stays unconfirmed and goes again
// unchanged. The new state's back-off and counters are not its business.
void settle_stale_flush(std::uint64_t chunks, std::uint64_t histograms, bool applied,
                        TaskResultContext& ctx, RunState& state);

// The flush tick's decision (registered, nothing in flight, the back-off):
// true when a flush should start now; counts a skipped tick down.
bool flush_tick_due(RunState& state, const BatchLimits& limits);
// The early flush after a socket read: a limit reached, nothing in flight.
bool early_flush_due(const RunState& state, const BatchLimits& limits);

}  // namespace velmora
