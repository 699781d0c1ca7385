#pragma once
// The run's snapshot (steps, changed run fields and warnings), its copy in
// .velmora-pending-snapshot.json while it is unconfirmed, and run warnings.

#include <filesystem>
#include <string>
#include <string_view>

#include "files/held_folder.hpp"
#include "json/json_write.hpp"
#include "reporter/run_state.hpp"

namespace velmora {

// {run_id, current_step, next_implicit_step, [name, tags, notes], warnings}
Json build_snapshot_payload(const std::string& run_id, const RunState& state);
// The same, with the run fields whenever `with_run_fields` is set.
Json build_snapshot_payload(const std::string& run_id, const RunState& state, bool with_run_fields);
Json serialize_run_warnings(const std::vector<RunWarning>& warnings);

// What is not yet confirmed: like the payload, but the run fields also while
// a snapshot that carries them is in flight, so that a crash before its reply
// cannot lose a name, tags or notes change.
Json build_pending_snapshot(const std::string& run_id, const RunState& state);

// True when the next snapshot has something to carry.
bool snapshot_changed(const RunState& state);

// Writes the pending snapshot file when the snapshot changed, removes it
// otherwise; failures are logged.
void persist_pending_snapshot(const HeldFolder& run_dir, const std::string& run_id,
                              const RunState& state);

// Adds a warning (a repeat of the last one only refreshes its time) and
// keeps the newest 100; the caller sees to the pending snapshot file.
void add_run_warning(RunState& state, std::string_view level, std::string message);
// The same, then rewrites the pending snapshot file.
void record_run_warning(const HeldFolder& run_dir, const std::string& run_id,
                        RunState& state, std::string_view level, std::string message);

}  // namespace velmora
