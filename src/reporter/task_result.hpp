#pragma once
// The outcome of one background task of the reporter. Every task sends
// exactly one over the loop's event channel; only the loop (or a shutdown
// wait) applies it to the run state.

#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "json/json_view.hpp"
#include "json/json_write.hpp"

namespace velmora {

namespace task_result {
struct InitSucceeded {  // the init reply
    std::uint32_t generation = 0;
    std::string external_id;
    std::string storage_key;
};
// The resume reply, read in place and shared (reporter_ingest.hpp).
struct ResumeSucceeded { std::shared_ptr<const JsonView> reply; };
struct InitFailed { std::string message; };
struct FlushSucceeded {
    std::uint64_t elapsed_ms = 0;
    std::uint64_t chunks = 0;
    std::uint64_t scalar_rows = 0;
    std::uint64_t scalar_bytes = 0;
    std::uint64_t histograms = 0;
    std::uint64_t histogram_bytes = 0;
};
struct FlushFailed { std::string message; };
struct SnapshotSucceeded {};
struct SnapshotFailed { std::string message; };
struct StopSucceeded {
    Json stop;
    std::uint64_t chunks = 0;
    std::uint64_t histograms = 0;
    bool snapshot_accepted = true;
};
struct StopFailed {
    std::string message;
    Json stop;
    std::uint64_t chunks = 0;
    std::uint64_t histograms = 0;
    bool snapshot_accepted = false;
};
struct HeartbeatSucceeded {};
struct HeartbeatFailed { std::string message; };
struct ConsoleLogUploaded { std::uint64_t bytes = 0; };
struct ConsoleLogFailed {};
struct DiffUploaded {};
struct DiffFailed {};
struct ConfigUploaded {};
struct ConfigFailed {};
// The histogram replay a stopped sync committed, posted under its own batch
// ids by this reporter before it registers (reporter/replay_take_over.hpp).
struct ReplaySucceeded {
    // The snapshot sent with its rows, whose steps the run's own take up.
    Json snapshot;
};
struct ReplayFailed { std::string message; };
}  // namespace task_result

using ReporterTaskResult =
    std::variant<task_result::InitSucceeded, task_result::ResumeSucceeded, task_result::InitFailed,
                 task_result::FlushSucceeded, task_result::FlushFailed,
                 task_result::SnapshotSucceeded, task_result::SnapshotFailed,
                 task_result::StopSucceeded, task_result::StopFailed,
                 task_result::HeartbeatSucceeded, task_result::HeartbeatFailed,
                 task_result::ConsoleLogUploaded, task_result::ConsoleLogFailed,
                 task_result::DiffUploaded, task_result::DiffFailed,
                 task_result::ConfigUploaded, task_result::ConfigFailed,
                 task_result::ReplaySucceeded, task_result::ReplayFailed>;

}  // namespace velmora
