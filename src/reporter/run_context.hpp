#pragma once
// What message handling needs besides the run state: who the run is, where
// its files go, whether it is offline, and the way to start the background
// work that some messages call for.

#include <string>

#include "files/held_folder.hpp"
#include "reporter/run_state.hpp"
#include "reporter/wal_spill.hpp"
#include "socket/sdk_message.hpp"

namespace velmora {

// Starts the reporter's background uploads. The loop owns the
// implementation (it holds the ingest client, the task-result sender, the
// media task set and its limiter); message handling only asks. Every call
// is made on the loop task and returns at once.
class TaskSpawner {
public:
    virtual ~TaskSpawner() = default;
    // Registers the run (init or resume); online only.
    virtual void spawn_run_start(RunState& state) = 0;
    // Uploads the config and metric definitions when they are dirty.
    virtual void spawn_config_upload(RunState& state) = 0;
    // Uploads the files of one media notice under the run's storage key.
    virtual void start_media_upload(MediaMessage notice, const std::string& storage_key) = 0;
};

struct RunContext {
    std::string run_id;
    // Everything below it is reached without following a link.
    HeldFolder run_dir;
    bool offline = false;
    TaskSpawner* tasks = nullptr;  // required online; never used offline
    // Point-line bytes the buffers may hold before values wait in the log
    // only (reporter/wal_spill.hpp).
    std::uint64_t buffer_cap = kBufferedBytesCap;
    // Where the record of the frame being handled starts in the log (with
    // the records the log puts in front of it), set by the loop.
    std::uint64_t frame_log_offset = 0;

    // When the frames being handled were read (Unix milliseconds), set by
    // the loop once per socket read: one read takes far less than a
    // millisecond, so its frames need not each ask the clock. 0: handling
    // reads the clock itself.
    std::uint64_t read_time_ms = 0;

    // Set by handling when the pending snapshot file should be rewritten.
    // The loop writes it once per batch of frames, after the batch is in the
    // write-ahead log, instead of once per message.
    bool pending_snapshot_due = false;
};

}  // namespace velmora
