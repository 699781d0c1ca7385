#pragma once
// Everything the reporter knows about its run, in one value owned by the
// loop task. Absent until the first init message; a later init replaces it
// whole. Background tasks never touch it: they report over the task-result
// channel and the loop applies their results.

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "cloud/batcher.hpp"
#include "json/json_write.hpp"
#include "reporter/finish_progress.hpp"
#include "reporter/flush_state.hpp"
#include "reporter/registration_state.hpp"
#include "reporter/snapshot_state.hpp"
#include "socket/sdk_message.hpp"
#include "wal/wal_records.hpp"

namespace velmora {

// Statistics of the values an `m` message logged for one metric.
struct MetricStats {
    double min = 0.0;
    double max = 0.0;
    double last = 0.0;
    std::uint64_t count = 0;
    double sum = 0.0;
};

// Values that wait in the write-ahead log only (reporter/wal_spill.hpp).
struct WalSpill {
    // Log offset from which the values are not in the buffers.
    std::optional<std::uint64_t> from;
    // The metric names in effect at that offset.
    std::vector<std::string> names;
    // Value records from `from` on that are not read back: rows of batches
    // an earlier reporter had posted, either buffered at the front already
    // (a batch sent again unchanged) or confirmed by the service. Each run
    // is the log offsets of its first and last record, among the records of
    // its kind; runs in log order.
    struct SkippedRun {
        std::uint64_t first = 0;
        std::uint64_t last = 0;
    };
    std::vector<SkippedRun> skipped_scalars;
    std::vector<SkippedRun> skipped_histograms;

    bool active() const { return from.has_value(); }
};

// The init parameters (run start and the log's init record read them) are
// the fields of the log's init record.
struct RunState : WalInitFields {
    // Which init of this reporter made the state (1 for the first). A task
    // result names the state that started its task, so that a task of a
    // state a later init replaced settles only its own work.
    std::uint64_t epoch = 0;

    // Liveness: Unix ms of the last SDK message handled.
    std::optional<std::uint64_t> last_sdk_heartbeat_ms;

    Registration registration;

    // Steps.
    std::uint64_t current_step = 0;
    std::uint64_t next_implicit_step = 0;

    // Buffers and flush bookkeeping.
    MetricBuffers buffers;
    // The names list buffered values share while metric_names stays the same.
    SharedNames buffered_names;
    // Values beyond the buffers' cap, read back from the log as they drain.
    WalSpill spill;
    FlushState flush;
    std::uint64_t error_count = 0;

    // Summary inputs.
    std::unordered_map<std::string, MetricStats> metric_stats;
    // metric_stats entry of each position of metric_names, so a busy run
    // does not hash every name of every message. Rebuilt whenever
    // metric_names is another vector (or another size) than the one it was
    // built for; a copy or move of the state starts without it.
    struct StatsSlots {
        std::vector<MetricStats*> slots;
        const std::string* names = nullptr;
        StatsSlots() = default;
        StatsSlots(const StatsSlots&) {}
        StatsSlots(StatsSlots&&) noexcept {}
        StatsSlots& operator=(const StatsSlots&) { slots.clear(); names = nullptr; return *this; }
        StatsSlots& operator=(StatsSlots&&) noexcept { slots.clear(); names = nullptr; return *this; }
    } stats_slots;
    std::unordered_map<std::string, double> summary_values;

    // Config and metric definitions.
    std::unordered_map<std::string, Json> metric_definitions;
    std::uint64_t config_version = 0;
    std::optional<std::uint64_t> config_version_in_flight;
    std::uint32_t config_uploads_in_flight = 0;
    bool config_dirty = false;

    // Snapshot: the warnings it carries next, and its cycle.
    std::vector<RunWarning> warnings;
    SnapshotState snapshot;

    FinishProgress finish;

    // Heartbeat, console log.
    bool heartbeat_in_flight = false;
    std::uint64_t console_log_uploaded_bytes = 0;
    bool console_log_in_flight = false;

    // The key that starts every point line: the storage key once known,
    // the run id before.
    const std::string& run_key(const std::string& run_id) const {
        return registration.storage_key() ? *registration.storage_key() : run_id;
    }
};

// A fresh run state from an init message (registration left to the caller).
RunState run_state_from_init(const InitMessage& init, std::uint64_t now_ms);

// A later init makes a new run state, but what the earlier one still owes
// the service is not dropped with it: its unsent rows (which the log still
// holds), its batches not yet confirmed or compacted, and a flush of its
// still out move to the front of the new state, which counts one epoch on.
void take_over_unsent(RunState& earlier, RunState& next);

}  // namespace velmora
